// The schema against a throwaway PostgreSQL: created whole on an empty
// database, untouched on later connections, upgraded where a column or a
// table is missing, and created once when eight processes connect at once.
#include <QtTest>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/stat.h>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/test_logs.h"
#include "common/testdb.h"
#include "device_api/device_env.h"
#include "device_api/devval_packets.h"
#include "foundation/crypto.h"
#include "server/http_ostrel_server.h"
#include "server/schema.h"

using ostrel::Schema;
using ostrel::SchemaResult;

namespace {

// The schema as the database must show it: per table its comment, columns
// (name, type, default, NOT NULL, comment) and indexes (name, columns in order).
const char *const expectedSchema = R"(T UserTable | Пользователи
C Id | bigint | nextval('"UserTable_Id_seq"'::regclass) | NN | идентификатор
C Login | character varying(40) |  | NN | логин
C PasHash | character varying(35) |  | NN | хэш пароля
C Mail | character varying(50) | ''::character varying | - | почта
C Phone | character varying(15) | ''::character varying | - | телефон
C Status | smallint | 0 | NN | статус
C UserType | smallint | 0 | NN | тип
C DateReg | timestamp without time zone | statement_timestamp() | NN | дата регистрации
C CompanyId | bigint |  | - | ид компании
C Note | character varying(200) | ''::character varying | - | информация
I UserTable_CompanyId_idx | CompanyId
I UserTable_UserType_idx | UserType
I UserTable_pkey | Id

T SessionTable | Сессии пользователей
C UserId | bigint |  | NN | ид пользователя
C SessionId | bigint |  | NN | ид сессии
C DateStart | timestamp without time zone |  | NN | дата входа
C DateUpd | timestamp without time zone |  | NN | дата обновления
C Addr | character varying(50) |  | - | адрес
I SessionTable_pkey | UserId

T AbonentTable | Абоненты
C Id | bigint | nextval('"AbonentTable_Id_seq"'::regclass) | NN | идентификатор
C Name | character varying(100) |  | NN | имя
C Login | character varying(40) |  | - | логин
C PasHash | character varying(35) |  | NN | хэш пароля
C Mail | character varying(40) |  | - | почта
C Phone | character varying(15) |  | - | телефон
C Status | smallint | 0 | NN | статус
C JsonData | json | '{}'::json | NN | данные
I AbonentTable_Login_idx | Login
I AbonentTable_Mail_idx | Mail
I AbonentTable_pkey | Id

T CompanyTable | Компании
C Id | bigint | nextval('"CompanyTable_Id_seq"'::regclass) | NN | идентификатор
C Name | character varying(60) |  | NN | название
C Address | character varying(100) | ''::character varying | - | адрес
C Mail | character varying(40) | ''::character varying | - | почта
C Phone | character varying(20) | ''::character varying | - | телефон
C Note | character varying(200) | ''::character varying | - | информация
C JsonData | json | '{}'::json | NN | данные
I CompanyTable_pkey | Id

T ManufTable | Производители ПУ
C Id | integer | nextval('"ManufTable_Id_seq"'::regclass) | NN | идентификатор
C Name | character varying(50) |  | NN | название
C Note | character varying(200) | ''::character varying | - | информация
I ManufTable_pkey | Id

T ModelTable | Модели ПУ
C Id | integer | nextval('"ModelTable_Id_seq"'::regclass) | NN | идентификатор
C Name | character varying(50) |  | NN | название
C ManufId | integer |  | NN | ид производителя
C ResCode | smallint | 0 | NN | код ресурса
C PovInterval | smallint | 0 | NN | межповерочный интервал
C Photo | character varying(40) | ''::character varying | - | фото
C Note | character varying(200) | ''::character varying | - | информация
C JsonData | json | '{}'::json | NN | данные
I ModelTable_ManufId_idx | ManufId
I ModelTable_ResCode_idx | ResCode
I ModelTable_pkey | Id

T AddressTable | Адреса домов
C Id | bigint | nextval('"AddressTable_Id_seq"'::regclass) | NN | идентификатор
C Name | character varying(100) |  | NN | название
C PostIndex | character varying(10) | ''::character varying | - | индекс
C CompanyId | bigint |  | - | ид компании
C CoordLat | character varying(20) | ''::character varying | - | широта
C CoordLong | character varying(20) | ''::character varying | - | долгота
C TimeShift | integer | 0 | NN | сдвиг минут относительно UTC
C Note | character varying(200) | ''::character varying | - | информация
C JsonData | json | '{}'::json | NN | данные
I AddressTable_CompanyId_idx | CompanyId
I AddressTable_pkey | Id

T ObjectTable | Объекты (адреса)
C Id | bigint | nextval('"ObjectTable_Id_seq"'::regclass) | NN | идентификатор
C AddressId | bigint |  | NN | ид адреса дома
C ObjType | smallint | 0 | NN | тип объекта
C Obj | character varying(40) | ''::character varying | - | объект
C AbonentId | bigint |  | - | ид абонента
C Sq | character varying(8) | ''::character varying | - | площадь
C AbonentCode | character varying(15) | ''::character varying | - | код абонента
C Note | character varying(200) | ''::character varying | - | информация
I ObjectTable_AbonentId_idx | AbonentId
I ObjectTable_AddressId_idx | AddressId
I ObjectTable_ObjType_idx | ObjType
I ObjectTable_pkey | Id

T DeviceTable | Приборы учета
C Id | bigint | nextval('"DeviceTable_Id_seq"'::regclass) | NN | идентификатор
C DevType | smallint | 0 | NN | тип
C ManId | character varying(3) | 'QZV'::character varying | NN | аббревиатура производителя
C IdentNum | numeric(8,0) | 0 | NN | номер
C Ver | smallint | 0 | NN | версия
C ZavNum | character varying(20) | ''::character varying | - | заводской номер
C DateProizv | date |  | - | дата производства
C ModelId | integer |  | NN | ид модели
C Status | smallint | 0 | NN | статус
C ConnectType | smallint | 0 | NN | тип подключения
C TransKoef | integer | 1 | NN | коэффициент трансформации
C JsonData | json | '{}'::json | NN | данные
C Note | character varying(200) | ''::character varying | - | информация
I DeviceTable_DevType_idx | DevType
I DeviceTable_IdentNum_ManId_DevType_Ver_idx | IdentNum,ManId,DevType,Ver
I DeviceTable_IdentNum_idx | IdentNum
I DeviceTable_ManId_idx | ManId
I DeviceTable_ModelId_idx | ModelId
I DeviceTable_Ver_idx | Ver
I DeviceTable_pkey | Id

T ConcTable | Концентраторы
C Id | bigint | nextval('"ConcTable_Id_seq"'::regclass) | NN | идентификатор
C MasterId | bigint |  | - | ид концентратора
C DeviceId | bigint |  | NN | ид устройства
C Deveui | character varying(16) | NULL::character varying | - | ид LoRa
C Channel | smallint | 0 | NN | канал
C JsonData | json | '{}'::json | NN | данные
I ConcTable_DeviceId_idx | DeviceId
I ConcTable_MansterId_idx | MasterId
I ConcTable_pkey | Id

T TaskTable | Команды для ПУ
C Id | bigint | nextval('"TaskTable_Id_seq"'::regclass) | NN | идентификатор
C DeviceId | bigint |  | NN | ид прибора
C KortanNum | character varying(20) | ''::character varying | - | номер концентратора
C JsonTask | json |  | NN | данные
I TaskTable_DeviceId_idx | DeviceId
I TaskTable_pkey | Id

T LicAccountTable | Лицевые счета
C Id | bigint | nextval('"LicAccountTable_Id_seq"'::regclass) | NN | идентификатор
C ResCode | smallint |  | NN | код ресурса
C ObjectId | bigint |  | NN | ид объекта
C Name | character varying(20) |  | NN | лицевой счет
I LicAccountTable_ObjectId_idx | ObjectId
I LicAccountTable_ResCode_idx | ResCode
I LicAccountTable_pkey | Id

T InstallTable | Установка ПУ
C Id | bigint | nextval('"InstallTable_Id_seq"'::regclass) | NN | идентификатор
C DeviceId | bigint |  | NN | ид прибора
C ObjectId | bigint |  | NN | ид объекта
C DateInstall | date |  | NN | дата установки
C ArchiveId | bigint |  | - | ид показаний
C Actual | smallint | 0 | NN | признак актуальности
C Note | character varying(200) | ''::character varying | - | информация
I InstallTable_DeviceId_idx | DeviceId
I InstallTable_ObjectId_idx | ObjectId
I InstallTable_pkey | Id

T PoverkaTable | Поверка ПУ
C Id | bigint | nextval('"PoverkaTable_Id_seq"'::regclass) | NN | идентификатор
C DeviceId | bigint |  | NN | ид прибора
C DatePov | date |  | NN | дата поверки
C ArchiveId | bigint |  | - | ид показаний
C Actual | smallint | 0 | NN | признак актуальности
C Note | character varying(200) | ''::character varying | - | информация
I PoverkaTable_DeviceId_idx | DeviceId
I PoverkaTable_pkey | Id

T ResCompanyTable | Ресурсные организации
C Id | bigint | nextval('"ResCompanyTable_Id_seq"'::regclass) | NN | идентификатор
C EMail | character varying(50) | ''::character varying | - | почта
C Name | character varying(200) |  | NN | название
I ResCompanyTable_pkey | Id

T LicResCompanyTable | Лицевые счета ресурсников
C Id | bigint | nextval('"LicResCompanyTable_Id_seq"'::regclass) | NN | идентификатор
C ResCompanyId | bigint |  | NN | ид ресурсной орг-ции
C ObjectId | bigint |  | NN | ид объекта
C DeviceId | bigint |  | NN | ид устройства
C Name | character varying(200) |  | NN | лицевой счет
I LicResCompanyTable_DeviceId_idx | DeviceId
I LicResCompanyTable_ObjectId_idx | ObjectId
I LicResCompanyTable_ResCompanyId_idx | ResCompanyId
I LicResCompanyTable_pkey | Id

T TmpDevTable | Приборы учета
C Id | bigint | nextval('"TmpDevTable_Id_seq"'::regclass) | NN | идентификатор
C DevType | smallint | 0 | NN | тип
C ManId | character varying(3) | 'QZV'::character varying | NN | аббревиатура производителя
C IdentNum | numeric(8,0) | 0 | NN | номер
C Ver | smallint | 0 | NN | версия
C ArcDate | timestamp without time zone |  | NN | дата показаний
C RecDate | timestamp without time zone | statement_timestamp() | NN | дата записи
C JsonErr | json |  | NN | флаги ошибок json
C JsonVal | json |  | NN | показания json
I TmpDevTable_DevType_idx | DevType
I TmpDevTable_IdentNum_idx | IdentNum
I TmpDevTable_ManId_idx | ManId
I TmpDevTable_Ver_idx | Ver
I TmpDevTable_pkey | Id

T AppeuiTable | Справочник AppEUI
C Id | bigint | nextval('"AppeuiTable_Id_seq"'::regclass) | NN | идентификатор
C Appeui | character varying(16) | '0000000000000000'::character varying | NN | AppEUI
C DataFormat | smallint | 0 | NN | формат данных
C ManufId | integer |  | - | -
C JsonData | json | '{}'::json | NN | доп.данные json
I AppeuiTable_Appeui_idx | Appeui
I AppeuiTable_DataFormat_idx | DataFormat
I AppeuiTable_ManufId_idx | ManufId
I AppeuiTable_pkey | Id

T ArchiveTable%YEAR% | Архив показаний %YEAR%
C Id | bigint | nextval('"ArchiveTable%YEAR%_Id_seq"'::regclass) | NN | идентификатор
C DeviceId | bigint |  | NN | ид прибора
C ArcDate | timestamp without time zone |  | NN | дата показаний
C RecDate | timestamp without time zone | statement_timestamp() | NN | дата записи
C JsonErr | json |  | NN | флаги ошибок json
C JsonVal | json |  | NN | показания json
I ArchiveTable%YEAR%_ArcDate_idx | ArcDate
I ArchiveTable%YEAR%_DeviceId_ArcDate_idx | DeviceId,ArcDate
I ArchiveTable%YEAR%_DeviceId_idx | DeviceId
I ArchiveTable%YEAR%_pkey | Id

T TechnicalTable%YEAR% | Технологические данные %YEAR%
C Id | bigint | nextval('"TechnicalTable%YEAR%_Id_seq"'::regclass) | NN | идентификатор
C DeviceId | bigint |  | NN | ид прибора
C TechDate | timestamp without time zone |  | NN | дата
C RecDate | timestamp without time zone | statement_timestamp() | NN | дата записи
C JsonVal | json |  | NN | данные
I TechnicalTable%YEAR%_DeviceId_TechDate_idx | DeviceId,TechDate
I TechnicalTable%YEAR%_DeviceId_idx | DeviceId
I TechnicalTable%YEAR%_TechDate_idx | TechDate
I TechnicalTable%YEAR%_pkey | Id
)";

// Tables by name, each as its lines in the form above; the yearly ones for
// the years the check keeps around `year` and for `olderYear` when given.
QMap<QString, QStringList> expectedTables(int year, int olderYear = 0)
{
    // Blocks of the schema text are separated by one blank line. Each block's first line gives the
    // table name. A name holding the %YEAR% placeholder is expanded into one copy per year. With
    // olderYear left at 0, the 18 fixed tables plus 2 yearly templates × 4 years give 26 entries,
    // which is the count emptyDatabaseGetsWholeSchema asserts. QMap keeps the keys sorted, so
    // loops over the result visit tables in name order.
    QMap<QString, QStringList> out;
    const QString text = QString::fromUtf8(expectedSchema);
    // SkipEmptyParts drops any empty piece. trimmed() then strips the newline the raw literal ends
    // with, so the last block's final line is not followed by an empty string.
    for (const QString &block : text.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const QStringList lines = block.trimmed().split('\n');
        // mid(2) skips the "T " tag, and section keeps the text before the first " | ". For
        // example, "T ArchiveTable%YEAR% | ..." yields "ArchiveTable%YEAR%".
        const QString name = lines.first().mid(2).section(" | ", 0, 0);
        if (name.contains("%YEAR%")) {
            // This is the window of yearly tables one check keeps: the year before, the current
            // year and the two after. For year Y that is Y-1..Y+2. olderYear is added only when
            // non-zero, for a table outside that window.
            QVector<int> years{year - 1, year, year + 1, year + 2};
            if (olderYear)
                years << olderYear;
            for (const int y : years) {
                // replaceInStrings substitutes the year in every line of the copy. That covers the
                // table comment, the sequence named in the Id default and each index name, not
                // only the T line.
                QStringList copy = lines;
                copy.replaceInStrings("%YEAR%", QString::number(y));
                // name is const, and QString::replace works in place, so a copy is replaced to
                // build the key.
                out.insert(QString(name).replace("%YEAR%", QString::number(y)), copy);
            }
        } else {
            out.insert(name, lines);
        }
    }
    return out;
}

// The same description read back from the catalog.
QStringList catalogTable(QSqlDatabase &db, const QString &name)
{
    // Builds the same line format as expectedSchema from the live catalog, so one QCOMPARE checks
    // the comment, every column in physical order and every index at once.
    QStringList out;
    QSqlQuery q(db);
    // quote_ident adds double quotes to a mixed-case name, so the lookup is case-sensitive and
    // resolves through the connection's search_path. to_regclass gives NULL for a missing relation
    // instead of raising an error. A missing table or comment therefore reads as "-", the same
    // mark expectedSchema uses for an absent comment.
    q.prepare("SELECT coalesce(obj_description(to_regclass(quote_ident(?)), 'pg_class'), '-')");
    q.addBindValue(name);
    // A failed query yields a one-line list carrying the server's error. Comparing it with the
    // expected lines then fails and shows that error.
    if (!q.exec() || !q.next())
        return {"query failed: " + q.lastError().text()};
    out << "T " + name + " | " + q.value(0).toString();

    // pg_get_expr renders each default as PostgreSQL prints it, for example the
    // nextval(...::regclass) form. attnum > 0 skips system columns. attisdropped hides dropped
    // columns, which keep their slot. Ordering by attnum gives physical order, so a column dropped
    // and added again shows up last.
    q.prepare("SELECT a.attname, format_type(a.atttypid, a.atttypmod), "
              "coalesce(pg_get_expr(d.adbin, d.adrelid), ''), a.attnotnull, "
              "coalesce(col_description(a.attrelid, a.attnum), '-') "
              "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
              "WHERE a.attrelid = to_regclass(quote_ident(?)) AND a.attnum > 0 AND NOT a.attisdropped "
              "ORDER BY a.attnum");
    q.addBindValue(name);
    if (!q.exec())
        return {"query failed: " + q.lastError().text()};
    // attnotnull maps to "NN" or "-", matching the fourth field of the expected lines.
    while (q.next())
        out << QStringLiteral("C %1 | %2 | %3 | %4 | %5")
                   .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                        q.value(3).toBool() ? "NN" : "-", q.value(4).toString());

    // indkey is cast to an int2 array and unnested WITH ORDINALITY, so the key columns are joined
    // in index order, as in "IdentNum,ManId,DevType,Ver". Index names sort under the "C"
    // collation, byte order: "DeviceTable_IdentNum_ManId..." comes before
    // "DeviceTable_IdentNum_idx" because 'M' < 'i', and every "_pkey" sorts after the capitalised
    // suffixes.
    q.prepare("SELECT c.relname, (SELECT string_agg(a.attname, ',' ORDER BY k.n) "
              "FROM unnest(x.indkey::int2[]) WITH ORDINALITY AS k(attnum, n) "
              "JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum) FROM pg_index x "
              "JOIN pg_class c ON c.oid = x.indexrelid "
              "WHERE x.indrelid = to_regclass(quote_ident(?)) ORDER BY c.relname COLLATE \"C\"");
    q.addBindValue(name);
    if (!q.exec())
        return {"query failed: " + q.lastError().text()};
    while (q.next())
        out << "I " + q.value(0).toString() + " | " + q.value(1).toString();
    return out;
}

// pg_tables lists tables only, not sequences, views or types. Names are in "C" order, which
// matches QStringList::sort on these ASCII names, so the result can be compared directly with a
// sorted list. A failed exec is not reported and leaves the list empty.
QStringList tablesInSchema(QSqlDatabase &db, const QString &schema)
{
    QSqlQuery q(db);
    q.prepare("SELECT tablename FROM pg_tables WHERE schemaname = ? ORDER BY tablename COLLATE \"C\"");
    q.addBindValue(schema);
    q.exec();
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

// -1 is the failure value; a count can never equal it, so any QCOMPARE on a count fails visibly
// after the warning.
qint64 scalar(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next()) {
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return -1;
    }
    return q.value(0).toLongLong();
}

// Lets the test bodies call exec(db, sql) unqualified, next to scalar and the other helpers here.
bool exec(QSqlDatabase &db, const QString &sql)
{
    return TestDb::exec(db, sql);
}

// A fingerprint of everything the check could change: relations, columns,
// defaults, comments, the function's row version and the user rows.
QString fingerprint(QSqlDatabase &db)
{
    // Each part carries xmin, the transaction that last wrote that catalog row. So even an ALTER,
    // COMMENT or CREATE OR REPLACE that rewrites an object into an identical definition changes
    // the hash. ORDER BY x makes the aggregate independent of scan order. The relation part spans
    // every non-system schema, while columns are taken from public only. The user count catches a
    // default user inserted twice.
    QSqlQuery q(db);
    q.exec("SELECT md5(string_agg(x, ',' ORDER BY x)) FROM ("
           " SELECT c.relname || ':' || c.relkind::text || ':' || c.xmin::text || ':' || coalesce(obj_description(c.oid, 'pg_class'), '') AS x"
           " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')"
           " UNION ALL SELECT a.attrelid::regclass::text || '.' || a.attname || ':' || a.attnum || ':' || a.xmin::text"
           " FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace"
           " WHERE n.nspname = 'public' AND a.attnum > 0"
           " UNION ALL SELECT 'proc:' || p.oid || ':' || p.xmin::text FROM pg_proc p WHERE p.proname = 'get_archive'"
           " UNION ALL SELECT 'desc:' || d.objoid || ':' || d.objsubid || ':' || d.xmin::text FROM pg_description d"
           " UNION ALL SELECT 'users:' || count(*) FROM \"UserTable\") s");
    // On error the result starts with "failed: ", which nextCheckChangesNothing rejects before
    // comparing. A missing UserTable, for instance, makes the whole query fail.
    return q.next() ? q.value(0).toString() : QStringLiteral("failed: ") + q.lastError().text();
}

// BUILD_DIR is a string literal macro pasted next to the path literal at compile time. The program
// is run as "<dir> connect" and prints a "connected=N code=N" line that the tests compare.
QString toolPath() { return QStringLiteral(BUILD_DIR "/tests/tool_frame"); }

// Writes <dir>/cnf/server.cnf with the host, port, user and database of the throwaway cluster.
// `extra` is appended verbatim after "log=false\n", so it must end with its own newline, as every
// caller's "dbg=...\n" does. QVERIFY here returns from this helper only, but the failure is still
// recorded for the running test.
void writeServerCnf(const QString &dir, const QString &db, const QString &extra = QString(),
                    const QString &user = TestDb::user())
{
    QDir().mkpath(dir + "/cnf");
    QFile f(dir + "/cnf/server.cnf");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Chained arg() fills the lowest remaining placeholder: host fills %1, then port %2, and the
    // three-string overload fills %3, %4 and %5 with user, db and extra.
    f.write(QStringLiteral("[ostrel]\nserver=%1\nport=%2\nuser=%3\ndb=%4\nlog=false\n%5")
                .arg(TestDb::programHost()).arg(TestDb::programPort()).arg(user, db, extra).toUtf8());
}

} // namespace

// Each slot creates its own database through freshDb, so no slot depends on what another left
// behind. `year` is read once, when the object is constructed, and every check and expectation in
// a slot uses it.
class TestSchema : public QObject
{
    Q_OBJECT

    int year = QDate::currentDate().year();
    // The counter only grows, so every connection opened in one run gets a distinct name: schema1,
    // schema2 and so on.
    int connections = 0;

    // A new empty database and a connection to it.
    QSqlDatabase freshDb(const QString &prefix, QString *name = nullptr)
    {
        // TestDb::create takes a prefix, and the name it returns is what later connections and the
        // tool's config refer to. Hence the optional out-parameter.
        const QString db = TestDb::create(prefix);
        if (name)
            *name = db;
        // Pre-increment makes the first name "schema1".
        QSqlDatabase out = TestDb::open(db, QStringLiteral("schema%1").arg(++connections));
        // get_archive announces each statement it runs.
        QSqlQuery(out).exec("SET client_min_messages = warning");
        // The session setting applies to this connection only; connections opened later by name
        // start without it.
        return out;
    }

    // A check on a new connection to database `name` finds the schema up to
    // date in its one catalog query and changes nothing.
    void nextCheckChangesNothing(QSqlDatabase &db, const QString &name)
    {
        // The fingerprint is taken on the old connection both before and after. The check runs on
        // a new one, as a program starting afresh would.
        const QString before = fingerprint(db);
        QVERIFY2(!before.startsWith("failed"), qPrintable(before));
        QSqlDatabase next = TestDb::open(name, QStringLiteral("schema%1").arg(++connections));
        // upToDate must already say yes before check is called; otherwise the later "changed"
        // assertion would only show that check had nothing left to repair.
        QVERIFY(Schema::upToDate(next, year));
        const SchemaResult r = Schema::check(next, year);
        // Code 0 is success throughout these tests; 132 is the code for a failed step.
        QCOMPARE(r.code, quint16(0));
        QVERIFY(!r.changed);
        QCOMPARE(fingerprint(db), before);
    }

private slots:
    // Failing here skips every other slot, so a missing cluster gives one clear message instead of
    // many.
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
    }

    void emptyDatabaseGetsWholeSchema()
    {
        // An empty database: the check must create everything and report changed.
        QSqlDatabase db = freshDb("schema_empty");
        QVERIFY(db.isOpen());
        const SchemaResult r = Schema::check(db, year);
        QCOMPARE(r.code, quint16(0));
        QVERIFY(r.changed);

        // 26 expected tables plus "WatchTable" give 27 names. WatchTable's columns are not in
        // expectedSchema, so it is checked separately by the insert below.
        const QMap<QString, QStringList> expected = expectedTables(year);
        QStringList names = expected.keys();
        names << "WatchTable";
        names.sort();
        QStringList present = tablesInSchema(db, "public");
        QCOMPARE(present, names);
        // 18 fixed tables + 2 yearly templates × 4 years = 26. This fails if the window or the
        // template list changes size.
        QCOMPARE(expected.size(), 18 + 8);
        // Each table must match line for line: comment, column names, types, defaults, NOT NULL,
        // column comments, and indexes with their key order.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(catalogTable(db, it.key()), it.value());

        // "WatchTable" holds what the signal-strength command writes.
        QSqlQuery w(db);
        // RETURNING "Id" also checks that the table has an Id column filled by a default.
        QVERIFY(w.exec("INSERT INTO \"WatchTable\" (\"WatchDate\", \"JsonVal\") VALUES "
                       "('2024-01-02 03:04:05'::timestamp, '[1,2,255]'::json) RETURNING \"Id\""));

        // The default user, inserted with the table.
        QSqlQuery u(db);
        // Exactly one row is expected; the final next() after the checks must fail.
        QVERIFY(u.exec("SELECT \"Login\", \"PasHash\", \"Status\", \"UserType\", \"Mail\", \"DateReg\" IS NOT NULL FROM \"UserTable\""));
        QVERIFY(u.next());
        // Only the form of the login is fixed: five lowercase letters. The value itself is not.
        QVERIFY(QRegularExpression("^[a-z]{5}$").match(u.value(0).toString()).hasMatch());
        // The stored hash is compared as a fixed value.
        QCOMPARE(u.value(1).toString(), QString("84a5c3069f1a49b0ed91564bbbeaffd9"));
        QCOMPARE(u.value(2).toInt(), 1);
        QCOMPARE(u.value(3).toInt(), 2);
        // Mail is empty, the column's '' default, not NULL.
        QCOMPARE(u.value(4).toString(), QString(""));
        QVERIFY(u.value(5).toBool());
        QVERIFY(!u.next());

        // The function: its declared form...
        QSqlQuery f(db);
        // procost 100 and prorows 1000 are PostgreSQL's defaults for a non-C function and for a
        // set-returning one. provolatile 'v' means volatile. A single row means no overload of
        // get_archive exists.
        QVERIFY(f.exec("SELECT pg_get_function_identity_arguments(p.oid), pg_get_function_result(p.oid), "
                       "l.lanname, p.procost, p.prorows, p.provolatile, n.nspname "
                       "FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang JOIN pg_namespace n ON n.oid = p.pronamespace "
                       "WHERE p.proname = 'get_archive'"));
        QVERIFY(f.next());
        QCOMPARE(f.value(0).toString(), QString("object_id bigint, date_time_from timestamp without time zone, "
                                                "date_time_to timestamp without time zone"));
        QCOMPARE(f.value(1).toString(), QString("TABLE(\"Id\" bigint, \"DeviceId\" bigint, \"ArcDate\" timestamp without time zone, "
                                                "\"RecDate\" timestamp without time zone, \"JsonErr\" json, \"JsonVal\" json)"));
        QCOMPARE(f.value(2).toString(), QString("plpgsql"));
        QCOMPARE(f.value(3).toDouble(), 100.0);
        QCOMPARE(f.value(4).toDouble(), 1000.0);
        QCOMPARE(f.value(5).toString(), QString("v"));
        QCOMPARE(f.value(6).toString(), QString("public"));
        QVERIFY(!f.next());
    }

    // ...and what it returns: rows of several years in year order, bounds inclusive
    // to the second, an exception for reversed bounds, an error for a missing year.
    void getArchiveReturnsRowsOfEveryYear()
    {
        // Trace with prev = Y-1 and cur = Y. Device 5 has [0] in June of prev, [1] at prev's last
        // second, [2] at cur's first second and [3] at 00:00:01.5. Device 6's [9] is excluded by
        // device. With the bounds cut to whole seconds, [0] is before the start and [3] after the
        // end, leaving [1] then [2], prev's table first.
        QSqlDatabase db = freshDb("schema_func");
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        const QString prev = QString::number(year - 1), cur = QString::number(year);
        QVERIFY(exec(db, "INSERT INTO \"ArchiveTable" + prev + "\" (\"DeviceId\", \"ArcDate\", \"JsonErr\", \"JsonVal\") VALUES "
                         "(5, '" + prev + "-12-31 23:59:59', '[]', '[1]'), (6, '" + prev + "-12-31 23:00:00', '[]', '[9]'), "
                         "(5, '" + prev + "-06-01 00:00:00', '[]', '[0]')"));
        QVERIFY(exec(db, "INSERT INTO \"ArchiveTable" + cur + "\" (\"DeviceId\", \"ArcDate\", \"JsonErr\", \"JsonVal\") VALUES "
                         "(5, '" + cur + "-01-01 00:00:00', '[]', '[2]'), (5, '" + cur + "-01-01 00:00:01.5', '[]', '[3]')"));
        QSqlQuery q(db);
        // Only JsonVal is collected below, so the assertion checks both which rows come back and
        // their order.
        q.prepare("SELECT \"DeviceId\", \"JsonVal\"::text FROM get_archive(?, ?::timestamp, ?::timestamp)");
        q.addBindValue(5);
        q.addBindValue(prev + "-12-31 23:59:59.700");
        q.addBindValue(cur + "-01-01 00:00:01.900");
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QStringList rows;
        while (q.next())
            rows << q.value(1).toString();
        // The bounds lose their fractions: 23:59:59 and 00:00:01 (so 00:00:01.5 is out).
        QCOMPARE(rows, QStringList({"[1]", "[2]"}));

        QSqlQuery bad(db);
        // From later than to: the function raises, and the message text is matched.
        QVERIFY(!bad.exec("SELECT * FROM get_archive(5, '" + cur + "-01-01', '" + prev + "-01-01')"));
        QVERIFY2(bad.lastError().text().contains("datetime_from is greater than datetime_to"),
                 qPrintable(bad.lastError().text()));
        // Only the yearly tables the check created exist, so a range in a year with no table is an
        // error, not an empty result.
        QVERIFY(!bad.exec("SELECT * FROM get_archive(5, '1990-01-01', '1990-02-01')"));
    }

    // Running the check twice on one database must leave the catalog untouched and not add a
    // second default user.
    void secondCheckChangesNothing()
    {
        QString name;
        QSqlDatabase db = freshDb("schema_second", &name);
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        nextCheckChangesNothing(db, name);
        QCOMPARE(scalar(db, "SELECT count(*) FROM \"UserTable\""), 1);
    }

    // Each row breaks an up-to-date database in one way; the check repairs
    // exactly that and leaves the rest as it was.
    void upgrade_data()
    {
        // An empty `table` skips the catalog comparison; an empty `mustExist` skips the existence
        // check. columnsAtEnd lists the columns the check adds back, in the order it is expected
        // to append them.
        QTest::addColumn<QStringList>("damage");
        QTest::addColumn<QString>("table");   // the table to compare with the schema afterwards
        QTest::addColumn<QStringList>("columnsAtEnd");  // columns re-added at the end, in order
        QTest::addColumn<QString>("mustExist");

        // Dropping two columns at once shows that the check re-adds each missing one, not just the
        // first.
        QTest::newRow("DeviceTable without ConnectType and JsonData")
            << QStringList{"ALTER TABLE \"DeviceTable\" DROP COLUMN \"ConnectType\", DROP COLUMN \"JsonData\""}
            << "DeviceTable" << QStringList{"ConnectType", "JsonData"} << "DeviceTable";
        QTest::newRow("AbonentTable without JsonData")
            << QStringList{"ALTER TABLE \"AbonentTable\" DROP COLUMN \"JsonData\""} << "AbonentTable"
            << QStringList{"JsonData"} << "AbonentTable";
        QTest::newRow("AddressTable without JsonData")
            << QStringList{"ALTER TABLE \"AddressTable\" DROP COLUMN \"JsonData\""} << "AddressTable"
            << QStringList{"JsonData"} << "AddressTable";
        // year + 2 is the last year of the window, so this table must be there after a check.
        QTest::newRow("a yearly table missing")
            << QStringList{QString("DROP TABLE \"TechnicalTable%1\"").arg(QDate::currentDate().year() + 2)}
            << QString("TechnicalTable%1").arg(QDate::currentDate().year() + 2) << QStringList()
            << QString("TechnicalTable%1").arg(QDate::currentDate().year() + 2);
        QTest::newRow("a table missing")
            << QStringList{"DROP TABLE \"ConcTable\""} << "ConcTable" << QStringList() << "ConcTable";
        QTest::newRow("WatchTable missing")
            << QStringList{"DROP TABLE \"WatchTable\""} << "" << QStringList() << "WatchTable";
        // After the rename only "tasktable" exists. Because names are matched with case, the check
        // must still see "TaskTable" as missing and create it.
        QTest::newRow("a table named in another case")
            << QStringList{"ALTER TABLE \"TaskTable\" RENAME TO \"tasktable\""} << "" << QStringList() << "TaskTable";
        // Same signature and result as the real function, but a body that returns nothing, so only
        // the body differs. upToDate must tell it apart and the check must replace it.
        QTest::newRow("the function in another form")
            << QStringList{"CREATE OR REPLACE FUNCTION public.get_archive(object_id bigint, date_time_from timestamp without time zone, "
                           "date_time_to timestamp without time zone) RETURNS TABLE(\"Id\" bigint, \"DeviceId\" bigint, "
                           "\"ArcDate\" timestamp without time zone, \"RecDate\" timestamp without time zone, \"JsonErr\" json, "
                           "\"JsonVal\" json) LANGUAGE plpgsql AS $$ BEGIN RETURN; END; $$"}
            << "" << QStringList() << "";
        // "timestamp" in a signature is timestamp without time zone, so this names the one
        // get_archive overload.
        QTest::newRow("the function missing")
            << QStringList{"DROP FUNCTION public.get_archive(bigint, timestamp, timestamp)"} << "" << QStringList() << "";
    }
    void upgrade()
    {
        // One database per row: it is built up to date, seeded, damaged, then checked.
        QFETCH(QStringList, damage);
        QFETCH(QString, table);
        QFETCH(QStringList, columnsAtEnd);
        QFETCH(QString, mustExist);
        QString name;
        QSqlDatabase db = freshDb("schema_upgrade", &name);
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        // One device row and one archive row are seeded so that, after the repair, the counts of 1
        // show no table holding data was recreated.
        QVERIFY(exec(db, "INSERT INTO \"DeviceTable\" (\"ModelId\") VALUES (1)"));
        QVERIFY(exec(db, QString("INSERT INTO \"ArchiveTable%1\" (\"DeviceId\", \"ArcDate\", \"JsonErr\", \"JsonVal\") "
                                 "VALUES (1, '%1-03-04 05:06:00', '[]', '[]')").arg(year)));
        for (const QString &sql : damage)
            QVERIFY(exec(db, sql));
        // The damage must be visible to upToDate, otherwise the row would not exercise an upgrade.
        QVERIFY(!Schema::upToDate(db, year));

        const SchemaResult r = Schema::check(db, year);
        QCOMPARE(r.code, quint16(0));
        QVERIFY(r.changed);
        QVERIFY(Schema::upToDate(db, year));
        QCOMPARE(scalar(db, "SELECT count(*) FROM \"UserTable\""), 1);
        QCOMPARE(scalar(db, "SELECT count(*) FROM \"DeviceTable\""), 1);
        QCOMPARE(scalar(db, QString("SELECT count(*) FROM \"ArchiveTable%1\"").arg(year)), 1);
        // Repaired once.
        nextCheckChangesNothing(db, name);

        // Schema::tableExist is given the exact name; isFound() fails for a case-folded copy such
        // as "tasktable".
        if (!mustExist.isEmpty())
            QVERIFY(Schema::tableExist(db, mustExist).isFound());
        // Rows about a missing table compare it in full. Rows about dropped columns compare it
        // after moving those columns' expected lines.
        if (!table.isEmpty()) {
            QStringList want = expectedTables(year).value(table);
            QStringList got = catalogTable(db, table);
            // Added columns land at the end of the table.
            for (const QString &c : columnsAtEnd) {
                // Finds the expected line for column c. The "C name |" prefix keeps, for example,
                // "C Id |" from matching "C IdentNum |".
                const int at = [&] {
                    for (int i = 0; i < want.size(); ++i)
                        if (want.at(i).startsWith("C " + c + " |"))
                            return i;
                    return -1;
                }();
                // Index 0 is the "T" line, so a real column is always above 0; -1 means the name
                // is absent from the expected lines.
                QVERIFY(at > 0);
                // ADD COLUMN gives a new, highest attnum. For DeviceTable, ConnectType moves after
                // Note, then JsonData after ConnectType: ..., TransKoef, Note, ConnectType,
                // JsonData.
                const QString line = want.takeAt(at);
                int lastColumn = 0;
                for (int i = 0; i < want.size(); ++i)
                    if (want.at(i).startsWith("C "))
                        lastColumn = i;
                // Inserting after the last "C " line keeps the "I " index lines after all columns.
                want.insert(lastColumn + 1, line);
            }
            QCOMPARE(got, want);
        }
        // The function works in its current form.
        QSqlQuery q(db);
        // A range within the current year reads only that year's table; the query must run in the
        // function's restored form.
        QVERIFY2(q.exec(QString("SELECT count(*) FROM get_archive(1, '%1-01-01', '%1-02-01')").arg(year)),
                 qPrintable(q.lastError().text()));
    }

    // A database made by the scripts before the index over a device's address
    // and the one over a device's rows by time, with a yearly table of a year
    // the check no longer keeps: the first check adds them to every table,
    // rows untouched; the next finds nothing to do.
    void formerScriptsGetTheAddedIndexes()
    {
        // The database is built as older scripts would build it: every piece of today's scripts,
        // minus those naming one of the added indexes.
        QString name;
        QSqlDatabase db = freshDb("schema_former", &name);
        // Entries starting with "_" match that index in every yearly table, whatever its year
        // prefix; the AbonentTable entries are full names.
        const QStringList added{"_IdentNum_ManId_DevType_Ver_idx", "_DeviceId_ArcDate_idx", "_DeviceId_TechDate_idx",
                                "AbonentTable_Mail_idx", "AbonentTable_Login_idx"};
        const auto former = [&](const QString &script, int y) {
            // splitScript cuts at each ';'. The pieces are run one by one so that only the index
            // statements are left out.
            for (QString piece : Schema::splitScript(script)) {
                piece.replace("%YEAR%", QString::number(y));
                if (std::none_of(added.begin(), added.end(), [&](const QString &a) { return piece.contains(a); }))
                    QVERIFY(exec(db, piece));
            }
        };
        // The fixed scripts get y = 0, used only in the %YEAR% replace above.
        for (const QString &script : dbconst::sqlCreateTablesList)
            former(script, 0);
        former(dbconst::sqlCreateWatchTable, 0);
        // year - 5 is outside the check's window. Its tables must still receive the added indexes,
        // which is why expectedTables is later called with it.
        for (const int y : {year - 5, year - 1, year, year + 1, year + 2})
            for (const QString &script : dbconst::sqlCreateTablesYearList)
                former(script, y);
        // Functions run whole, not through splitScript, which would cut a body at its ';'.
        for (const QString &f : dbconst::sqlFunctionsList)
            QVERIFY(exec(db, f));
        const qint64 device = TestDb::insert(db, "INSERT INTO \"DeviceTable\" (\"ModelId\") VALUES (1)");
        // One reading in the old year's table and one in the current year's, to show afterwards
        // that adding indexes kept the rows.
        for (const int y : {year - 5, year})
            QVERIFY(TestDb::exec(db, QString("INSERT INTO \"ArchiveTable%1\" (\"DeviceId\", \"ArcDate\", \"JsonErr\", \"JsonVal\") "
                                     "VALUES (?, '%1-03-04 05:06:00', '[]', '[]')").arg(y), {device}));
        // Confirms the composite device index is really absent before the check, so its presence
        // afterwards is the check's work.
        QVERIFY(!catalogTable(db, "DeviceTable").join('\n').contains("IdentNum_ManId"));
        QVERIFY(!Schema::upToDate(db, year));

        const SchemaResult r = Schema::check(db, year);
        QCOMPARE(r.code, quint16(0));
        QVERIFY(r.changed);
        QVERIFY(Schema::upToDate(db, year));
        // Compares all 26 window tables plus the two tables of year - 5, each with its full index
        // list.
        const QMap<QString, QStringList> expected = expectedTables(year, year - 5);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(catalogTable(db, it.key()), it.value());
        QCOMPARE(scalar(db, "SELECT count(*) FROM \"UserTable\""), 1);
        for (const int y : {year - 5, year})
            QCOMPARE(scalar(db, QString("SELECT count(*) FROM \"ArchiveTable%1\"").arg(y)), 1);

        nextCheckChangesNothing(db, name);
    }

    // A UserTable or SessionTable without JsonData is not upgraded: only six tables are.
    void tablesOutsideTheUpgradeKeepTheirColumns()
    {
        // Dropping ManufTable gives the second check something to do, so it really runs its
        // upgrade pass. UserTable must come out unchanged all the same.
        QSqlDatabase db = freshDb("schema_no_jsondata");
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        const QString before = catalogTable(db, "UserTable").join('\n');
        QVERIFY(!before.contains("JsonData"));
        QVERIFY(exec(db, "DROP TABLE \"ManufTable\""));
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        QCOMPARE(catalogTable(db, "UserTable").join('\n'), before);
        QVERIFY(!catalogTable(db, "SessionTable").join('\n').contains("JsonData"));
    }

    // The first connection of a new year adds the year after next only.
    void newYearAddsOneYearOfTables()
    {
        // After a check for Y, the yearly tables cover Y-1..Y+2. A check for Y+1 wants Y..Y+3, so
        // only Y+3's two tables are new, and Y-1's are kept.
        QSqlDatabase db = freshDb("schema_year");
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        const QStringList before = tablesInSchema(db, "public");
        const SchemaResult r = Schema::check(db, year + 1);
        QCOMPARE(r.code, quint16(0));
        QVERIFY(r.changed);
        QStringList after = tablesInSchema(db, "public");
        // removeOne fails for any earlier table that went missing. What remains afterwards is
        // exactly the set of new tables.
        for (const QString &t : before)
            QVERIFY(after.removeOne(t));
        after.sort();
        QCOMPARE(after, QStringList({QString("ArchiveTable%1").arg(year + 3),
                                     QString("TechnicalTable%1").arg(year + 3)}));
    }

    // Tables are looked for where the connection creates them: its search_path.
    void schemaOtherThanPublic()
    {
        // ALTER DATABASE ... SET takes effect in sessions started afterwards. The admin connection
        // keeps its old path, so the checks run on new connections.
        QString name;
        QSqlDatabase admin = freshDb("schema_path", &name);
        QVERIFY(exec(admin, "CREATE SCHEMA meter"));
        QVERIFY(exec(admin, QString("ALTER DATABASE \"%1\" SET search_path = meter, public").arg(name)));
        for (int i = 0; i < 2; ++i) {
            QSqlDatabase db = TestDb::open(name, QStringLiteral("schema%1").arg(++connections));
            const SchemaResult r = Schema::check(db, year);
            QCOMPARE(r.code, quint16(0));
            // The first connection creates everything in "meter"; the second must find it there
            // and change nothing.
            QCOMPARE(r.changed, i == 0);
            db.close();
        }
        // 18 fixed tables + WatchTable + 8 yearly tables, all in "meter" and none in public.
        QCOMPARE(tablesInSchema(admin, "meter").size(), 18 + 1 + 8);
        QCOMPARE(tablesInSchema(admin, "public").size(), 0);
        // The schema-qualified name works on the admin connection, whose search_path was fixed
        // before the ALTER.
        QCOMPARE(scalar(admin, "SELECT count(*) FROM meter.\"UserTable\""), 1);
    }

    // A step that fails stops the check with 132; whole tables created before
    // it stay, the failed one leaves nothing behind.
    void failingCreationStopsAndKeepsEarlierTables()
    {
        QSqlDatabase db = freshDb("schema_fail");
        // A type of the same name blocks "ConcTable" (its indexes cannot be made).
        QVERIFY(exec(db, "CREATE TYPE \"ConcTable\" AS (a int)"));
        const SchemaResult r = Schema::check(db, year);
        // 132 marks the failed creation. upgradeFailed stays false because the failure was not in
        // the upgrade pass.
        QCOMPARE(r.code, quint16(132));
        QVERIFY(!r.upgradeFailed);
        QVERIFY(!r.errorText.isEmpty());
        const QStringList tables = tablesInSchema(db, "public");
        // DeviceTable exists while ConcTable and TaskTable do not, so the check stopped at the
        // first failed table without going on to later ones.
        QVERIFY(tables.contains("DeviceTable"));
        QVERIFY(!tables.contains("ConcTable"));
        QVERIFY(!tables.contains("TaskTable"));
        // relkind 'c' is the composite type's own pg_class row. Excluding it, zero rows means no
        // table, sequence or index with a ConcTable prefix was left.
        QCOMPARE(scalar(db, "SELECT count(*) FROM pg_class WHERE relname LIKE 'ConcTable%' AND relkind <> 'c'"), 0);
        // A table created before the failure is complete, indexes and comments included.
        QCOMPARE(catalogTable(db, "DeviceTable"), expectedTables(year).value("DeviceTable"));

        QVERIFY(exec(db, "DROP TYPE \"ConcTable\""));
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        // Once the blocking type is gone, a new check finishes the 27 tables without a second
        // default user.
        QCOMPARE(tablesInSchema(db, "public").size(), 18 + 1 + 8);
        QCOMPARE(scalar(db, "SELECT count(*) FROM \"UserTable\""), 1);
    }

    // Through the frame: a failed upgrade step is an error line even without
    // debugging, and its code stays in the frame; the connection is still open.
    void frameLogsAFailedUpgrade()
    {
        // The schema starts up to date, then loses one column, so the tool's connection must
        // attempt an upgrade step.
        QString name;
        QSqlDatabase db = freshDb("schema_frame_fail", &name);
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        QVERIFY(exec(db, "ALTER TABLE \"AbonentTable\" DROP COLUMN \"JsonData\""));
        // A role that may not read the tables cannot learn their columns.
        const QString role = name + "_reader";
        // Roles belong to the cluster, not the database, so the role is named after the database
        // to be unique and is dropped at the end.
        QVERIFY(exec(db, QString("CREATE ROLE \"%1\" LOGIN").arg(role)));
        QTemporaryDir tmp;
        writeServerCnf(tmp.path(), name, "dbg=false\n", role);
        QProcess p;
        p.start(toolPath(), {tmp.path(), "connect"});
        // Up to 60 seconds for the tool to connect, check and exit.
        QVERIFY(p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // "connected=1" together with code 132: the failed upgrade neither closes the connection
        // nor loses its code.
        QCOMPARE(out, QString("connected=1 code=132\n"));
        QVERIFY2(err.contains("2|   Ошибка при запросе в БД PostgreSql: ")
                     && err.contains("AbonentTable"), qPrintable(err));
        // With dbg=false no line tagged "6|" may appear, so the "2|" error line must not depend on
        // debugging.
        QVERIFY2(!err.contains("6|"), qPrintable(err));
        QVERIFY(exec(db, QString("DROP ROLE \"%1\"").arg(role)));
    }

    // A failed creation step is an error line too, and leaves the frame's code alone.
    void frameLogsAFailedCreation()
    {
        QString name;
        QSqlDatabase db = freshDb("schema_frame_create", &name);
        // The same blocking type as in failingCreationStopsAndKeepsEarlierTables, here seen
        // through the tool.
        QVERIFY(exec(db, "CREATE TYPE \"ConcTable\" AS (a int)"));
        QTemporaryDir tmp;
        writeServerCnf(tmp.path(), name, "dbg=false\n");
        QProcess p;
        p.start(toolPath(), {tmp.path(), "connect"});
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // Unlike a failed upgrade, a failed creation step leaves the reported code at 0.
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString("connected=1 code=0\n"));
        QVERIFY2(err.contains("2|Ошибка при выполнении запроса PostgreSql: ") && err.contains("ConcTable"),
                 qPrintable(err));
        // Server notices must not reach standard error.
        QVERIFY2(!err.contains("NOTICE"), qPrintable(err));
    }

    void frameConnectsAndChecks()
    {
        // With dbg=true the "6|" lines appear: connection parameters and the finished table check.
        // All log texts are compared verbatim.
        QString name;
        QSqlDatabase db = freshDb("schema_frame", &name);
        QTemporaryDir tmp;
        writeServerCnf(tmp.path(), name, "dbg=true\n");
        QProcess p;
        p.start(toolPath(), {tmp.path(), "connect"});
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString("connected=1 code=0\n"));
        QVERIFY2(err.contains("0|Установлено подключение к СУБД PostgeSql.\n"), qPrintable(err));
        QVERIFY2(err.contains(QString("6|host=%1; port=%2; base=%3; user=%4\n")
                                  .arg(TestDb::programHost()).arg(TestDb::programPort()).arg(name, TestDb::user())),
                 qPrintable(err));
        QVERIFY2(err.contains("6|Проверка таблиц БД выполнена.\n"), qPrintable(err));
        QVERIFY2(err.contains("0|Завершение соединения с СУБД PostreSql.\n"), qPrintable(err));
        // The tool's own check brought the database fully up to date.
        QVERIFY(Schema::upToDate(db, year));
    }

    // Eight first requests at once on an empty database.
    void concurrentFirstConnections()
    {
        // Eight tool processes start on the same empty database without waiting for each other, so
        // their checks overlap.
        QString name;
        QSqlDatabase db = freshDb("schema_race", &name);
        QTemporaryDir tmp;
        writeServerCnf(tmp.path(), name);
        QList<QProcess *> procs;
        for (int i = 0; i < 8; ++i) {
            // Parenting to this lets Qt delete the remaining processes if an assertion returns
            // early; otherwise each is deleted once checked.
            auto *p = new QProcess(this);
            p->start(toolPath(), {tmp.path(), "connect"});
            procs << p;
        }
        for (QProcess *p : procs) {
            // Up to 120 seconds each, since eight checks compete for the same tables.
            QVERIFY(p->waitForFinished(120000));
            const QString err = QString::fromUtf8(p->readAllStandardError());
            QCOMPARE(p->exitCode(), 0);
            QCOMPARE(QString::fromUtf8(p->readAllStandardOutput()), QString("connected=1 code=0\n"));
            // No process may log a "2|" error line, whether at the very start of its output or
            // after a newline.
            QVERIFY2(!err.contains("\n2|") && !err.startsWith("2|"), qPrintable(err));
            delete p;
        }
        // One default user and 27 tables show the schema was created once despite eight concurrent
        // checks.
        QCOMPARE(scalar(db, "SELECT count(*) FROM \"UserTable\""), 1);
        QCOMPARE(tablesInSchema(db, "public").size(), 18 + 1 + 8);
        QVERIFY(Schema::upToDate(db, year));
    }

    // Freshly loaded tables without statistics (as after a bulk import, until
    // autovacuum reaches them), every meter of one manufacturer, type and
    // version, and many subscribers: the statements of a reading stored and
    // of a reading and a period answered, for a caller by login and by
    // e-mail, read the added indexes, neither a whole table nor an index of
    // one column that every row shares. The plans are the database's
    // own, written by auto_explain to the cluster's log.
    void requestsOnTablesWithoutStatisticsReadTheAddedIndexes()
    {
        QString name;
        QSqlDatabase db = freshDb("schema_plans", &name);
        QCOMPARE(Schema::check(db, year).code, quint16(0));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Readings span the last 100 days, which can reach into the previous year. Every yearly
        // table from that year on is loaded and watched.
        const int first = now.addDays(-100).date().year();
        QStringList loaded{"DeviceTable", "AbonentTable"};
        for (int y = first; y <= year; ++y)
            loaded << QString("ArchiveTable%1").arg(y);
        // With autovacuum off for these tables, auto-analyze never runs on them either, so the
        // planner works without statistics for the whole test.
        for (const QString &table : loaded)
            QVERIFY(exec(db, QString("ALTER TABLE \"%1\" SET (autovacuum_enabled = false)").arg(table)));

        const QString login = "plans", mail = "plans@example.org", password = "secret", key = "dravik";
        // 100000 other subscribers first.
        QVERIFY(exec(db, "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"PasHash\", \"Mail\", \"Status\") "
                         "SELECT 's' || n, 'login' || n, md5(n::text), 'mail' || n || '@example.org', 1 "
                         "FROM generate_series(1, 100000) AS n"));
        const qint64 abonent = TestDb::insert(db, "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"PasHash\", "
                                                  "\"Mail\", \"Status\") VALUES (?, ?, ?, ?, 1)",
                                              {login, login, velk::Crypto::md5(password), mail});
        const qint64 address = TestDb::insert(db, "INSERT INTO \"AddressTable\" (\"Name\", \"TimeShift\") VALUES ('a', 0)");
        const qint64 object = TestDb::insert(db, "INSERT INTO \"ObjectTable\" (\"AddressId\", \"AbonentId\") VALUES (?, ?)",
                                             {address, abonent});
        // 20000 meters QZV 7/1, then the subscriber's own.
        QVERIFY(exec(db, "INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ModelId\") "
                         "SELECT 7, 'QZV', 20000000 + n, 1, 0 FROM generate_series(0, 19999) AS n"));
        const qint64 own = TestDb::insert(db, "INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", "
                                              "\"ModelId\") VALUES (7, 'QZV', 30000000, 1, 0)");
        QVERIFY(TestDb::insert(db, "INSERT INTO \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\") "
                                   "VALUES (?, ?, '2020-01-01')", {own, object}) > 0);
        // 60000 readings of the others over 100 days in the order they came,
        // the subscriber's meter every hour among them.
        for (int y = first; y <= year; ++y)
            QVERIFY(TestDb::exec(db, QString("INSERT INTO \"ArchiveTable%1\" (\"DeviceId\", \"ArcDate\", \"JsonErr\", \"JsonVal\") "
                                             "SELECT CASE WHEN n % 25 = 0 THEN ? ELSE 1 + (n * 7919) % 20000 END, t, '[]', ? "
                                             "FROM generate_series(0, 59999) AS n, LATERAL (SELECT ?::timestamp + "
                                             "n * interval '144 seconds' AS t) s WHERE extract(year FROM t) = %1").arg(y),
                                 {own, "[" + TestRecords::readingJson(44, 10, "1.000") + "]",
                                  TestRecords::text(now.addDays(-100))}));
        // These settings apply to sessions opened afterwards, that is the programs' connections.
        // Every statement's plan goes to the cluster log at level LOG.
        QVERIFY(exec(db, QString("ALTER DATABASE \"%1\" SET session_preload_libraries = 'auto_explain'").arg(name)));
        QVERIFY(exec(db, QString("ALTER DATABASE \"%1\" SET auto_explain.log_min_duration = 0").arg(name)));
        QVERIFY(exec(db, QString("ALTER DATABASE \"%1\" SET auto_explain.log_level = 'log'").arg(name)));
        // The programs keep what the server says to their connection off
        // standard error, and log its first line only.
        const qint64 logStart = TestLogs::clusterSize(db);
        QVERIFY(logStart >= 0);

        QTemporaryDir layout;
        QVERIFY(layout.isValid());
        // Permissions on the temporary directory are set to 0755 before the programs are laid out
        // in it.
        QVERIFY(::chmod(QFile::encodeName(layout.path()).constData(), 0755) == 0);
        // The key given here is the one the tokens below are built with.
        QVERIFY(devtest::layoutPrograms(layout.path(), devtest::serverCnf(name, "log=false\nkey=" + key.toUtf8() + "\n"), name));
        const QString bin = layout.path() + "/app/bin/";

        // Three meters' readings of a minute ago: looked up and stored together.
        packets::Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"));
        // Three meters of the same manufacturer, version and type, each with a reading dated a
        // minute ago.
        for (const quint32 ident : {0x20000005u, 0x20010007u, 0x20019999u})
            form.data += packets::block(packets::address("QZV", ident, 1, 7),
                                        packets::dateTimeRecord(now.addSecs(-60)) + packets::volumeRecord(1234));
        const QByteArray devval = form.body();
        const CgiResult stored = CgiRun::run(
            bin + "device_api", CgiRun::postEnv("/device_api", QString::fromLatin1(form.contentType()), devval), devval);
        QCOMPARE(devtest::answerOf(stored).code(), 0);
        // The readings are looked for in the table of their own year. The latest loaded reading is
        // at now - 144 s, earlier than now - 100 s, so exactly the 3 new rows are counted.
        QCOMPARE(TestDb::scalar(db, QString("SELECT count(*) FROM \"ArchiveTable%1\" WHERE \"ArcDate\" > ?::timestamp")
                                        .arg(now.addSecs(-60).date().year()),
                                {TestRecords::text(now.addSecs(-100))})
                     .toInt(),
                 3);

        // Each request names the caller by login or by mail, adds a token from caller, password
        // and key, and asks about the subscriber's own meter.
        const auto ask = [&](const QString &caller, const QList<QPair<QString, QString>> &params) {
            QList<QPair<QString, QString>> all{{"Auth", TestRequests::token(caller, password, key)},
                                               {"DevId", QString::number(own)}};
            const QByteArray body = TestRequests::urlEncoded(params + all);
            const CgiResult r = CgiRun::run(
                bin + "subscriber_api", CgiRun::postEnv("/subscriber_api", "application/x-www-form-urlencoded", body), body);
            QCOMPARE(devtest::answerOf(r).code(), 0);
        };
        ask(login, {{"CMD", "Get_DeviceValue"}});
        // A daily series over 90 days, asked by mail, so the mail index must serve the caller
        // lookup.
        ask(mail, {{"CMD", "Get_DeviceValuesPeriod"}, {"Period", "day"},
             {"DateStart", now.addDays(-90).toString("yyyy-MM-dd")}, {"DateEnd", now.toString("yyyy-MM-dd")}});
        const QString plans = QString::fromUtf8(TestLogs::clusterSince(db, logStart));

        // Storing readings must find meters through the four-column index.
        QVERIFY2(plans.contains("Index Scan using \"DeviceTable_IdentNum_ManId_DevType_Ver_idx\""), qPrintable(plans));
        for (const char *index : {"AbonentTable_Login_idx", "AbonentTable_Mail_idx"})
            QVERIFY2(plans.contains(QRegularExpression(QString("Scan (using|on) \"%1\"").arg(index))), qPrintable(plans));
        // Both a forward and a backward scan of the current year's device-and-time index must
        // appear among the plans.
        QVERIFY2(plans.contains(QString("Scan using \"ArchiveTable%1_DeviceId_ArcDate_idx\"").arg(year)),
                 qPrintable(plans));
        QVERIFY2(plans.contains(QString("Scan Backward using \"ArchiveTable%1_DeviceId_ArcDate_idx\"").arg(year)),
                 qPrintable(plans));
        // No loaded table may be read whole.
        const QRegularExpression whole(QString("Seq Scan on \"(%1)\"").arg(loaded.join('|')));
        QVERIFY2(!whole.match(plans).hasMatch(), qPrintable(plans));
        // The single-column indexes are ruled out too: every meter shares their value, so reading
        // one would touch nearly every row.
        const QRegularExpression narrow(QString("\"(%1)_(DevType|ManId|IdentNum|Ver|DeviceId|ArcDate)_idx\"").arg(loaded.join('|')));
        QVERIFY2(!narrow.match(plans).hasMatch(), qPrintable(plans));
    }

    void scriptPieces()
    {
        // Blank pieces after the last ";" are not statements.
        QCOMPARE(Schema::splitScript("A;\n B ;\n\n;  \n"), QStringList({"A", "\n B "}));
        // findScript matches the whole table name; "Model" is only a prefix and finds nothing.
        QCOMPARE(Schema::findScript(dbconst::sqlCreateTablesList, "ModelTable").left(40),
                 QString("CREATE TABLE IF NOT EXISTS \"ModelTable\" "));
        QCOMPARE(Schema::findScript(dbconst::sqlCreateTablesList, "Model"), QString());
        // Both lists must agree on the 18 fixed tables.
        QCOMPARE(dbconst::tablesList.size(), 18);
        QCOMPARE(dbconst::sqlCreateTablesList.size(), 18);
        // No piece may be blank or still contain a ';', so every piece is exactly one statement.
        for (const QString &script : dbconst::sqlCreateTablesList + dbconst::sqlCreateTablesYearList)
            for (const QString &piece : Schema::splitScript(script))
                QVERIFY2(!piece.trimmed().isEmpty() && !piece.contains(';'), qPrintable(piece));
    }
};

// A QCoreApplication-based main, with no GUI, that runs every private slot of TestSchema.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
