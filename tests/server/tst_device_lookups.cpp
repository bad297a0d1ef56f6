// Device lookups and table getters of the frame against the throwaway PostgreSQL.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "common/builders.h"
#include "common/testdb.h"
#include "server/caller_check.h"
#include "server/http_ostrel_server.h"

using ostrel::HttpOstrelServer;

Q_DECLARE_METATYPE(wmbus::DevStruct)

namespace {

wmbus::DevStruct dev(const char *manId, quint32 identNum, quint8 version, quint8 devType)
{
    wmbus::DevStruct d;
    d.manId = wmbus::WMBus::manIdToWord(QString::fromLatin1(manId));
    d.identNum = identNum;
    d.version = version;
    d.devType = devType;
    return d;
}

} // namespace

class TestDeviceLookups : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString mainDir;
    HttpOstrelServer *frame = nullptr;
    QStringList errors;  // error lines of the frame

    QString makeDatabase(const QString &prefix)
    {
        const QString db = TestDb::create(prefix);
        if (db.isEmpty())
            return QString();
        const QString dir = tmp.path() + "/" + prefix;
        QDir().mkpath(dir + "/cnf");
        QFile f(dir + "/cnf/server.cnf");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        f.write(QStringLiteral("[ostrel]\nserver=%1\nport=%2\nuser=%3\ndb=%4\nlog=false\n")
                    .arg(TestDb::host()).arg(TestDb::port()).arg(TestDb::user(), db).toUtf8());
        return dir;
    }

    void openFrame(const QString &dir)
    {
        delete frame;
        errors.clear();
        frame = new HttpOstrelServer(dir, nullptr);
        connect(frame, &velk::HttpServer::toLog, this, [this](velk::LogType type, const QString &text) {
            if (type == velk::LogErr)
                errors << text;
        });
        QVERIFY(frame->connectDataBase());
    }

    // Runs a statement of the test's own; the first column of the first row.
    QVariant sql(const QString &text, const QVariantList &values = {})
    {
        QSqlQuery q(frame->database());
        bool ok = values.isEmpty() ? q.exec(text) : q.prepare(text);
        if (ok && !values.isEmpty()) {
            for (const QVariant &v : values)
                q.addBindValue(v);
            ok = q.exec();
        }
        if (!ok) {
            qWarning() << q.lastError().text();
            return QVariant();
        }
        return q.next() ? q.value(0) : QVariant(0);
    }

    qint64 addDevice(const QString &manId, qint64 identNum, int ver, int type, int modelId = 0)
    {
        return sql("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ModelId\") "
                   "VALUES (?, ?, ?, ?, ?) RETURNING \"Id\"",
                   {type, manId, identNum, ver, modelId})
            .toLongLong();
    }

    // An address of a company with a time shift, an object on it and the
    // device installed there.
    qint64 install(qint64 deviceId, const QVariant &companyId, int timeShift, int actual = 1)
    {
        const qint64 address = sql("INSERT INTO \"AddressTable\" (\"Name\", \"CompanyId\", \"TimeShift\") "
                                   "VALUES ('a', ?, ?) RETURNING \"Id\"",
                                   {companyId, timeShift})
                                   .toLongLong();
        const qint64 object = sql("INSERT INTO \"ObjectTable\" (\"AddressId\") VALUES (?) RETURNING \"Id\"",
                                  {address})
                                  .toLongLong();
        sql("INSERT INTO \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\", \"Actual\") "
            "VALUES (?, ?, '2021-01-01', ?) RETURNING \"Id\"",
            {deviceId, object, actual});
        return address;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        mainDir = makeDatabase("lookups");
        QVERIFY(!mainDir.isEmpty());
    }

    void init() { openFrame(mainDir); }

    void cleanup()
    {
        delete frame;
        frame = nullptr;
    }

    // The stored number is the decimal number of the BCD digits; the
    // address comes back whole.
    void addFindAndReadBack_data()
    {
        QTest::addColumn<wmbus::DevStruct>("address");
        QTest::addColumn<qint64>("stored");
        QTest::newRow("QZV 00012345 v1 t7") << dev("QZV", 0x00012345, 1, 7) << qint64(12345);
        QTest::newRow("all nines") << dev("ABC", 0x99999999, 255, 255) << qint64(99999999);
        QTest::newRow("zero") << dev("XYZ", 0, 0, 0) << qint64(0);
    }
    void addFindAndReadBack()
    {
        QFETCH(wmbus::DevStruct, address);
        QFETCH(qint64, stored);
        qint64 id = -1;
        QCOMPARE(frame->addDeviceToDBSimple(address, &id), quint16(0));
        QVERIFY(id > 0);
        QCOMPARE(sql("SELECT \"IdentNum\"::bigint FROM \"DeviceTable\" WHERE \"Id\"=?", {id}).toLongLong(), stored);
        QCOMPARE(sql("SELECT \"ManId\" FROM \"DeviceTable\" WHERE \"Id\"=?", {id}).toString(),
                 wmbus::WMBus::wordToManId(address.manId));

        qint64 found = -1;
        qint32 connectType = -1;
        QCOMPARE(frame->getDeviceId(address, found, &connectType), quint16(0));
        QCOMPARE(found, id);
        QCOMPARE(connectType, 0);
        sql("UPDATE \"DeviceTable\" SET \"ConnectType\"=1 WHERE \"Id\"=? RETURNING \"Id\"", {id});
        QCOMPARE(frame->getDeviceId(address, found, &connectType), quint16(0));
        QCOMPARE(connectType, 1);

        wmbus::DevStruct back;
        QCOMPARE(frame->getDeviceWMBusData(id, back), quint16(0));
        QCOMPARE(back.identNum, address.identNum);
        QCOMPARE(back.manId, address.manId);
        QCOMPARE(back.version, address.version);
        QCOMPARE(back.devType, address.devType);
        sql("DELETE FROM \"DeviceTable\" WHERE \"Id\"=? RETURNING \"Id\"", {id});
        QVERIFY(errors.isEmpty());
    }

    // Each part of the address must match; a number that is not eight BCD
    // digits is no device, even where devices with the numbers 0 and 123450 exist.
    void notFound_data()
    {
        QTest::addColumn<wmbus::DevStruct>("address");
        QTest::newRow("other version") << dev("LKP", 0x00054321, 2, 7);
        QTest::newRow("other type") << dev("LKP", 0x00054321, 1, 6);
        QTest::newRow("other manufacturer") << dev("LKQ", 0x00054321, 1, 7);
        QTest::newRow("other number") << dev("LKP", 0x00054322, 1, 7);
        QTest::newRow("nibbles 1234ABCD") << dev("LKP", 0x1234ABCD, 1, 7);
        QTest::newRow("nibbles 12345E01") << dev("LKP", 0x12345E01, 1, 7);
        QTest::newRow("nibbles 0000000F") << dev("LKP", 0x0000000F, 1, 7);
    }
    void notFound()
    {
        QFETCH(wmbus::DevStruct, address);
        addDevice("LKP", 54321, 1, 7);
        addDevice("LKP", 0, 1, 7);
        addDevice("LKP", 123450, 1, 7);
        qint64 id = -5;
        QCOMPARE(frame->getDeviceId(address, id), quint16(27));
        QCOMPARE(id, qint64(-5));
        sql("DELETE FROM \"DeviceTable\" WHERE \"ManId\"='LKP' RETURNING \"Id\"");
    }

    // One statement for many addresses answers each as its own lookup would,
    // manufacturer texts with the array literal's special characters included;
    // the answers hold until a device is added.
    void prefetchedLookups()
    {
        wmbus::DevStruct odd = dev("PFA", 0x00000013, 1, 7);
        odd.manId = quint16(28 << 10 | 27 << 5 | 2);  // "\\[B"
        QCOMPARE(wmbus::WMBus::wordToManId(odd.manId), QStringLiteral("\\[B"));
        const QVector<wmbus::DevStruct> addresses{dev("PFA", 0x00000011, 1, 7), dev("PFA", 0x00000012, 1, 7), odd,
                                                  dev("PFA", 0x00000014, 1, 7), dev("PFA", 0x1234ABCD, 1, 7),
                                                  dev("PFA", 0x00000011, 1, 7)};
        const qint64 first = addDevice("PFA", 11, 1, 7);
        sql("UPDATE \"DeviceTable\" SET \"ConnectType\"=1 WHERE \"Id\"=? RETURNING \"Id\"", {addDevice("PFA", 12, 1, 7)});
        qint64 oddId = -1;
        QCOMPARE(frame->addDeviceToDBSimple(odd, &oddId), quint16(0));

        struct Answer
        {
            quint16 code;
            qint64 id;
            qint32 connectType;
            bool operator==(const Answer &o) const { return code == o.code && id == o.id && connectType == o.connectType; }
        };
        const auto answers = [&] {
            QVector<Answer> out;
            for (const wmbus::DevStruct &a : addresses) {
                Answer r{0, -1, -1};
                r.code = frame->getDeviceId(a, r.id, &r.connectType);
                out << r;
            }
            return out;
        };
        const QVector<Answer> alone = answers();
        QCOMPARE(alone.at(0).id, first);
        QCOMPARE(alone.at(1).connectType, 1);
        QCOMPARE(alone.at(2).id, oddId);
        QCOMPARE(alone.at(3).code, quint16(27));
        QCOMPARE(alone.at(4).code, quint16(27));
        QVERIFY(frame->prefetchDeviceIds(addresses));
        QVERIFY(answers() == alone);

        // Answered from the prefetch: a row gone since is still found, until a device is added.
        sql("DELETE FROM \"DeviceTable\" WHERE \"Id\"=? RETURNING \"Id\"", {first});
        qint64 id = -1;
        QCOMPARE(frame->getDeviceId(addresses.at(0), id), quint16(0));
        QCOMPARE(id, first);
        QCOMPARE(frame->addDeviceToDBSimple(dev("PFA", 0x00000015, 1, 7)), quint16(0));
        QCOMPARE(frame->getDeviceId(addresses.at(0), id), quint16(27));
        sql("DELETE FROM \"DeviceTable\" WHERE \"ManId\" IN ('PFA', ?) RETURNING \"Id\"", {QStringLiteral("\\[B")});
        QVERIFY(errors.isEmpty());
    }

    // The manufacturer text is a value, whatever it holds.
    void textForm()
    {
        const qint64 id = addDevice("TXF", 777, 3, 4);
        qint64 found = -1;
        QCOMPARE(frame->getDeviceId("TXF", 777, 3, 4, found), quint16(0));
        QCOMPARE(found, id);
        QCOMPARE(frame->getDeviceId("TXF' OR '1'='1", 777, 3, 4, found), quint16(27));
        QCOMPARE(frame->getDeviceId("') OR 1=1 --", 777, 3, 4, found), quint16(27));
        QVERIFY(errors.isEmpty());
    }

    // Non-BCD numbers are refused before the database sees them; nothing is stored.
    void addRefused_data()
    {
        QTest::addColumn<quint32>("identNum");
        QTest::newRow("1234ABCD") << quint32(0x1234ABCD);
        QTest::newRow("12345E01") << quint32(0x12345E01);
        QTest::newRow("FFFFFFFF") << quint32(0xFFFFFFFF);
    }
    void addRefused()
    {
        QFETCH(quint32, identNum);
        const qint64 before = sql("SELECT count(*) FROM \"DeviceTable\"").toLongLong();
        qint64 id = -5;
        QCOMPARE(frame->addDeviceToDBSimple(dev("ADR", identNum, 1, 7), &id), quint16(109));
        QCOMPARE(id, qint64(-5));
        QCOMPARE(sql("SELECT count(*) FROM \"DeviceTable\"").toLongLong(), before);
        QCOMPARE(errors.size(), 1);
    }

    void addWithoutId()
    {
        QCOMPARE(frame->addDeviceToDBSimple(dev("NID", 0x42, 1, 7)), quint16(0));
        QCOMPARE(sql("SELECT count(*) FROM \"DeviceTable\" WHERE \"ManId\"='NID' AND \"IdentNum\"=42").toLongLong(), 1);
    }

    void readBackRefused()
    {
        wmbus::DevStruct d;
        QCOMPARE(frame->getDeviceWMBusData(987654321, d), quint16(246));
        // A stored number outside the eight digits gives no address.
        const qint64 id = addDevice("NEG", -5, 1, 7);
        QCOMPARE(frame->getDeviceWMBusData(id, d), quint16(81));
    }

    void idFromTableWhere()
    {
        const qint64 a = sql("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('Альфа') RETURNING \"Id\"").toLongLong();
        qint64 id = 0;
        QCOMPARE(frame->getIdFromTableWhere("ManufTable", "\"Name\"=?", {QString::fromUtf8("Альфа")}, id), quint16(0));
        QCOMPARE(id, a);
        id = 0;
        QCOMPARE(frame->getIdFromTableWhere("ManufTable", "\"Name\"=?", {"x' OR '1'='1"}, id), quint16(0));
        QCOMPARE(id, qint64(-1));
        QVERIFY(errors.isEmpty());
        // A table name that could leave its quotes is refused unread.
        QCOMPARE(frame->getIdFromTableWhere("ManufTable\" --", "true", {}, id), quint16(132));
        QCOMPARE(id, qint64(-1));
        QCOMPARE(frame->getIdFromTableWhere("ManufTable", "\"Absent\"=?", {1}, id), quint16(132));
        QCOMPARE(errors.size(), 2);
        QVERIFY(errors.last().startsWith("Ошибка при выполнении запроса PostgreSql: "));
        // An "Id" that is not a number.
        QVERIFY(sql("CREATE TABLE \"OddTable\" (\"Id\" text)").isValid());
        sql("INSERT INTO \"OddTable\" VALUES ('abc') RETURNING \"Id\"");
        QCOMPARE(frame->getIdFromTableWhere("OddTable", "true", {}, id), quint16(177));
        QCOMPARE(id, qint64(-1));
    }

    void stringFromTable()
    {
        sql("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('Бета') RETURNING \"Id\"");
        quint16 code = 99;
        QCOMPARE(frame->getStringFromTable("ManufTable", "Name", "\"Name\"=?", {QString::fromUtf8("Бета")}, &code),
                 QString::fromUtf8("Бета"));
        QCOMPARE(code, quint16(0));
        QCOMPARE(frame->getStringFromTable("ManufTable", "Name", "\"Name\"=?", {"none"}, &code), QString());
        QCOMPARE(code, quint16(132));
        QCOMPARE(frame->getStringFromTableIfExist("ManufTable", "Name", "\"Name\"=?", {"none"}, &code), QString());
        QCOMPARE(code, quint16(0));
        QVERIFY(errors.isEmpty());
        QCOMPARE(frame->getStringFromTableIfExist("ManufTable", "Absent", "true", {}, &code), QString());
        QCOMPARE(code, quint16(132));
        QCOMPARE(frame->getStringFromTableIfExist("ManufTable", "Name\" FROM x --", "true", {}, &code), QString());
        QCOMPARE(code, quint16(132));
        QCOMPARE(errors.size(), 2);
    }

    void companyAndTimeShift()
    {
        const qint64 installed = addDevice("CTS", 1, 1, 7);
        install(installed, 77, 180);
        const qint64 noCompany = addDevice("CTS", 2, 1, 7);
        install(noCompany, QVariant(QVariant::LongLong), -120);
        const qint64 notActual = addDevice("CTS", 3, 1, 7);
        install(notActual, 78, 60, 0);

        qint64 company = -1;
        QCOMPARE(frame->getCompanyIdToDevice(installed, company), quint16(0));
        QCOMPARE(company, qint64(77));
        QCOMPARE(frame->getCompanyIdToDevice(noCompany, company), quint16(258));
        QCOMPARE(frame->getCompanyIdToDevice(notActual, company), quint16(235));

        quint16 code = 99;
        QCOMPARE(frame->getTimeShiftForDevice(installed, code), 180);
        QCOMPARE(code, quint16(0));
        QCOMPARE(frame->getTimeShiftForDevice(noCompany, code), -120);
        code = 99;
        QCOMPARE(frame->getTimeShiftForDevice(notActual, code), 0);
        QCOMPARE(code, quint16(0));
        QVERIFY(errors.isEmpty());
    }

    // A device's current installation, whatever the order of its rows: the
    // latest date, of one day the row made last; "Actual" is not asked.
    void currentInstall_data()
    {
        QTest::addColumn<QStringList>("rows");  // "object date actual", in the order made
        QTest::addColumn<int>("current");       // the object of the current row; 0 none
        QTest::newRow("one row") << QStringList{"1 2020-01-01 0"} << 1;
        QTest::newRow("moved, the old row no longer actual") << QStringList{"1 2020-01-01 0", "2 2021-03-01 1"} << 2;
        QTest::newRow("moved, no row actual") << QStringList{"1 2020-01-01 0", "2 2021-03-01 0"} << 2;
        QTest::newRow("moved on the day it came") << QStringList{"1 2021-03-01 1", "2 2021-03-01 1"} << 2;
        QTest::newRow("a later date made earlier") << QStringList{"2 2021-03-01 1", "1 2020-01-01 1"} << 2;
        QTest::newRow("moved and back") << QStringList{"1 2020-01-01 0", "2 2021-03-01 0", "1 2021-06-01 1"} << 1;
        QTest::newRow("never installed") << QStringList{} << 0;
    }
    void currentInstall()
    {
        QFETCH(QStringList, rows);
        QFETCH(int, current);
        const qint64 device = addDevice("CUR", 1, 1, 7);
        QMap<int, qint64> objects;
        for (int o = 1; o <= 2; ++o)
            objects.insert(o, sql("INSERT INTO \"ObjectTable\" (\"AddressId\") VALUES (0) RETURNING \"Id\"").toLongLong());
        for (const QString &row : rows) {
            const QStringList f = row.split(' ');
            sql("INSERT INTO \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\", \"Actual\") "
                "VALUES (?, ?, ?::date, ?) RETURNING \"Id\"",
                {device, objects.value(f.at(0).toInt()), f.at(1), f.at(2).toInt()});
        }
        const QString condition = ostrel::CurrentInstall::condition("i");
        // By device, and on each object as the lists of an object ask.
        QCOMPARE(sql("SELECT count(*) FROM \"InstallTable\" i WHERE i.\"DeviceId\" = ? AND " + condition, {device})
                     .toInt(),
                 current ? 1 : 0);
        for (int o = 1; o <= 2; ++o)
            QCOMPARE(sql("SELECT count(*) FROM \"InstallTable\" i WHERE i.\"ObjectId\" = ? AND " + condition,
                         {objects.value(o)})
                         .toInt(),
                     o == current ? 1 : 0);
    }

    // The rule is read through the indexes of the installations, by device and by object.
    void currentInstallPlan_data()
    {
        QTest::addColumn<QString>("column");
        QTest::newRow("by device") << "DeviceId";
        QTest::newRow("by object") << "ObjectId";
    }
    void currentInstallPlan()
    {
        QFETCH(QString, column);
        QSqlQuery q(frame->database());
        QVERIFY(q.exec("SET enable_seqscan = off"));
        QVERIFY(q.exec("EXPLAIN SELECT i.\"DeviceId\" FROM \"InstallTable\" i WHERE i.\"" + column + "\" = 5 AND "
                       + ostrel::CurrentInstall::condition("i")));
        QStringList plan;
        while (q.next())
            plan << q.value(0).toString();
        QVERIFY(q.exec("RESET enable_seqscan"));
        const QString text = plan.join('\n');
        QVERIFY2(!text.contains("Seq Scan"), qPrintable(text));
        QVERIFY2(text.contains("InstallTable_" + column + "_idx"), qPrintable(text));
        QVERIFY2(text.contains("InstallTable_DeviceId_idx"), qPrintable(text));
    }

    void modelStr()
    {
        const qint64 model = sql("INSERT INTO \"ModelTable\" (\"Name\", \"ManufId\", \"ResCode\") "
                                 "VALUES ('СВК-15', 1, 2) RETURNING \"Id\"")
                                 .toLongLong();
        frame->setErrorCode(5);
        qint32 res = -1;
        const QString resText = ostrel::Ostrel::getResCodeText(2);
        QVERIFY(!resText.isEmpty());
        QCOMPARE(frame->getModelStr(model, -1, &res), resText + "\n" + QString::fromUtf8("СВК-15"));
        QCOMPARE(res, 2);
        QCOMPARE(frame->errorCode, quint16(0));
        QCOMPARE(frame->getModelStr(model, 2), resText + "\n" + QString::fromUtf8("СВК-15"));
        QCOMPARE(frame->getModelStr(model, 3, &res), QString());
        QCOMPARE(res, 0);
        QCOMPARE(frame->getModelStr(model + 1000), QString());
        QCOMPARE(frame->errorCode, quint16(0));
    }

    void datePov()
    {
        const qint64 device = addDevice("POV", 1, 1, 7);
        QDate date;
        quint16 code = 99;
        QVERIFY(!frame->getDatePov(device, date, &code));
        QCOMPARE(code, quint16(0));
        sql("INSERT INTO \"PoverkaTable\" (\"DeviceId\", \"DatePov\", \"Actual\") VALUES "
            "(?, '2020-05-01', 1), (?, '2023-02-03', 1), (?, '2024-01-01', 0) RETURNING \"Id\"",
            {device, device, device});
        QVERIFY(frame->getDatePov(device, date, &code));
        QCOMPARE(date, QDate(2023, 2, 3));
        QCOMPARE(code, quint16(0));
    }

    void manIdLists()
    {
        const qint64 a1 = install(addDevice("MNA", 1, 1, 7), 501, 0);
        install(addDevice("MNB", 1, 1, 7), 502, 0);
        QStringList list{"kept"};
        QCOMPARE(frame->getManIdListForCompany(501, list), quint16(0));
        QCOMPARE(list, QStringList{"MNA"});
        QCOMPARE(frame->getManIdListForAddress(a1, list), quint16(0));
        QCOMPARE(list, QStringList{"MNA"});
        QCOMPARE(frame->getManIdListForCompany(0, list), quint16(0));
        QVERIFY(list.contains("MNA") && list.contains("MNB"));
        QVERIFY(list.size() <= 10);
        QCOMPARE(frame->getManIdListForCompany(999999, list), quint16(0));
        QVERIFY(list.isEmpty());
    }

    void taskList_data()
    {
        QTest::addColumn<QString>("task");  // JSON; @N@ is the date N days back
        QTest::addColumn<bool>("kept");
        QTest::newRow("recent, not kept") << "{\"id\":1,\"dateStart\":\"@30@\",\"flags\":0}" << true;
        QTest::newRow("60 days, not kept") << "{\"id\":1,\"dateStart\":\"@60@\",\"flags\":0}" << true;
        QTest::newRow("61 days, not kept") << "{\"id\":1,\"dateStart\":\"@61@\",\"flags\":0}" << false;
        QTest::newRow("90 days, kept by bit 0") << "{\"id\":1,\"dateStart\":\"@90@\",\"flags\":1}" << true;
        QTest::newRow("90 days, bit 1 only") << "{\"id\":1,\"dateStart\":\"@90@\",\"flags\":2}" << false;
        QTest::newRow("90 days, flags 3") << "{\"id\":1,\"dateStart\":\"@90@\",\"flags\":3}" << true;
        QTest::newRow("no id") << "{\"dateStart\":\"@1@\",\"flags\":1}" << false;
        QTest::newRow("no dateStart") << "{\"id\":1,\"flags\":1}" << false;
        QTest::newRow("no flags") << "{\"id\":1,\"dateStart\":\"@1@\"}" << false;
        QTest::newRow("invalid date") << "{\"id\":1,\"dateStart\":\"2021-13-01 00:00:00\",\"flags\":1}" << false;
        QTest::newRow("other date form") << "{\"id\":1,\"dateStart\":\"2021-01-01T00:00:00\",\"flags\":1}" << false;
        QTest::newRow("date as number") << "{\"id\":1,\"dateStart\":20210101,\"flags\":1}" << false;
        QTest::newRow("not an object") << "5" << false;
    }
    void taskList()
    {
        QFETCH(QString, task);
        QFETCH(bool, kept);
        static const QRegularExpression days("@(\\d+)@");
        const QRegularExpressionMatch m = days.match(task);
        if (m.hasMatch())
            task.replace(m.captured(0),
                         TestRecords::text(QDateTime::currentDateTimeUtc().addDays(-m.captured(1).toInt())));
        const QJsonObject keep{{"id", 9}, {"dateStart", "2000-01-01 00:00:00"}, {"flags", 1}};
        QJsonArray tasks = QJsonDocument::fromJson(("[" + task + "]").toUtf8()).array();
        QCOMPARE(tasks.size(), 1);
        tasks.prepend(keep);
        tasks.append(keep);
        QVERIFY(frame->checkTaskList(tasks));
        QCOMPARE(tasks.size(), kept ? 3 : 2);
        QCOMPARE(tasks.first().toObject(), keep);
        QCOMPARE(tasks.last().toObject(), keep);
    }

    // Failing statements: each operation gives its own code and logs the
    // database's text; nothing is changed.
    void failingQueries()
    {
        const QString dir = makeDatabase("lookups_broken");
        QVERIFY(!dir.isEmpty());
        openFrame(dir);
        const qint64 device = addDevice("BRK", 1, 1, 7);
        install(device, 5, 30);
        for (const char *alter : {"ALTER TABLE \"DeviceTable\" RENAME COLUMN \"IdentNum\" TO \"IdentNum2\"",
                                  "ALTER TABLE \"AddressTable\" RENAME COLUMN \"TimeShift\" TO \"TimeShift2\"",
                                  "ALTER TABLE \"AddressTable\" RENAME COLUMN \"CompanyId\" TO \"CompanyId2\"",
                                  "ALTER TABLE \"PoverkaTable\" RENAME COLUMN \"DatePov\" TO \"DatePov2\"",
                                  "ALTER TABLE \"ModelTable\" RENAME COLUMN \"ResCode\" TO \"ResCode2\""}) {
            QSqlQuery q(frame->database());
            QVERIFY2(q.exec(QString::fromUtf8(alter)), qPrintable(q.lastError().text()));
        }
        errors.clear();

        qint64 id = -5;
        QCOMPARE(frame->getDeviceId(dev("BRK", 1, 1, 7), id), quint16(26));
        QCOMPARE(id, qint64(-5));
        QCOMPARE(frame->addDeviceToDBSimple(dev("BRK", 2, 1, 7), &id), quint16(109));
        QCOMPARE(id, qint64(-5));
        wmbus::DevStruct d;
        QCOMPARE(frame->getDeviceWMBusData(device, d), quint16(26));
        quint16 code = 99;
        QCOMPARE(frame->getTimeShiftForDevice(device, code), 0);
        QCOMPARE(code, quint16(26));
        qint64 company = -5;
        QCOMPARE(frame->getCompanyIdToDevice(device, company), quint16(132));
        QCOMPARE(company, qint64(-5));
        QStringList list{"kept"};
        QCOMPARE(frame->getManIdListForCompany(5, list), quint16(132));
        QCOMPARE(list, QStringList{"kept"});
        frame->setErrorCode(0);
        QCOMPARE(frame->getModelStr(1), QString());
        QCOMPARE(frame->errorCode, quint16(132));
        QCOMPARE(errors.size(), 7);
        for (const QString &e : errors)
            QVERIFY2(e.startsWith("Ошибка при выполнении запроса PostgreSql: "), qPrintable(e));

        QDate date;
        QVERIFY(!frame->getDatePov(device, date, &code));
        QCOMPARE(code, quint16(132));
        QVERIFY2(errors.last().startsWith("Ошибка при выполнении запроса PostgeSql: "), qPrintable(errors.last()));
        QCOMPARE(sql("SELECT count(*) FROM \"DeviceTable\"").toLongLong(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDeviceLookups)
#include "tst_device_lookups.moc"
