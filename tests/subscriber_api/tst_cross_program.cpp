// Both programs against one database: a meter's packet posted to the device
// program with "devval" is the reading the subscriber program answers with
// "Get_DeviceValue", and a registration and a devadd of one new address at once
// store it once. Each program has its own program and working directory, both
// settings files naming the same throwaway database.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/concentrator_packets.h"
#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "device_api/device_env.h"
#include "device_api/devval_packets.h"
#include "foundation/crypto.h"
#include "server/http_ostrel_server.h"
#include "server/schema.h"

namespace {

const QString key = QStringLiteral("dravik");
const QString login = QStringLiteral("sidorov");
const QString password = QStringLiteral("secret");
const char *const seedConnection = "cross_seed";

// DIF 0x04 (32-bit integer) with a one-byte energy VIF: 0x04 is 0.01 kWh, 0x06 is kWh.
QByteArray energyRecord(quint8 vif, quint32 value)
{
    return QByteArray(1, '\x04') + char(vif) + packets::littleEndian(value, 4);
}

// One value object of the answer, keys as the program orders them.
QString value(int titleId, const char *title, int edId, const char *ed, const char *val)
{
    return QString::fromUtf8("{\"ed\":\"%1\",\"edId\":%2,\"postfixNum\":0,\"prefixNum\":0,\"title\":\"%3\","
                             "\"titleId\":%4,\"val\":\"%5\"}")
        .arg(QString::fromUtf8(ed))
        .arg(edId)
        .arg(QString::fromUtf8(title))
        .arg(titleId)
        .arg(QLatin1String(val));
}

// The latest UTC time of day `hhmm` at least five minutes past: inside the
// device program's window, and far enough from midnight to tell the zones apart.
QDateTime latestUtc(const QString &hhmm)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDateTime t(now.date(), QTime::fromString(hhmm, QStringLiteral("HH:mm")), Qt::UTC);
    if (t > now.addSecs(-300))
        t = t.addDays(-1);
    return t;
}

} // namespace

class TestCrossProgram : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    QString deviceProgram;
    QString subscriberProgram;
    qint64 subscriberId = 0;
    quint32 nextIdent = 31000001;  // decimal; sent as its BCD digits

    QSqlDatabase seedDb() const { return QSqlDatabase::database(QLatin1String(seedConnection)); }

    qint64 insert(const QString &sql, const QVariantList &values)
    {
        return TestDb::insert(seedDb(), sql, values);
    }

    // A meter of the subscriber on an object of its own, at an address with
    // this time shift (minutes); registered under "QZV", `identDecimal`, version 1.
    qint64 registerMeter(int devType, qint64 identDecimal, int shift, int transKoef)
    {
        const qint64 address = insert("INSERT INTO \"AddressTable\" (\"Name\", \"TimeShift\") VALUES ('addr', ?)", {shift});
        const qint64 object =
            insert("INSERT INTO \"ObjectTable\" (\"AddressId\", \"AbonentId\") VALUES (?, ?)", {address, subscriberId});
        const qint64 device = insert("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", "
                                     "\"ModelId\", \"Status\", \"ConnectType\", \"TransKoef\") "
                                     "VALUES (?, 'QZV', ?, 1, 1, 0, 0, ?)",
                                     {devType, identDecimal, transKoef});
        if (address < 0 || object < 0 || device < 0
            || insert("INSERT INTO \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\") VALUES (?, ?, ?)",
                      {device, object, QStringLiteral("2020-01-01")})
                   < 0)
            return -1;
        return device;
    }

    devtest::Answer devval(const QByteArray &data, const QString &zone)
    {
        packets::Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"))
                   << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
        form.data = data;
        const QByteArray body = form.body();
        const CgiResult r = CgiRun::run(
            deviceProgram,
            CgiRun::postEnv("/device_api", QString::fromLatin1(form.contentType()), body, {{"TZ", zone}}), body);
        return devtest::answerOf(r);
    }

    devtest::Answer deviceValue(qint64 deviceId, const QString &params, const QString &zone)
    {
        QList<QPair<QString, QString>> list{{"CMD", "Get_DeviceValue"},
                                            {"Auth", TestRequests::token(login, password, key)},
                                            {"DevId", QString::number(deviceId)}};
        for (const QString &item : params.split(QLatin1Char('&'), Qt::SkipEmptyParts))
            list << qMakePair(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1));
        const QByteArray body = TestRequests::urlEncoded(list);
        const CgiResult r = CgiRun::run(
            subscriberProgram,
            CgiRun::postEnv("/subscriber_api", "application/x-www-form-urlencoded", body, {{"TZ", zone}}), body);
        return devtest::answerOf(r);
    }

    // Sessions of the test database waiting for a lock.
    int lockWaits() const
    {
        return TestDb::scalar(seedDb(), "SELECT count(*) FROM pg_stat_activity WHERE datname=? AND "
                                        "wait_event_type='Lock'", {dbName})
            .toInt();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("cross_program"));
        QVERIFY(!dbName.isEmpty());
        QSqlDatabase db = TestDb::open(dbName, QLatin1String(seedConnection));
        QVERIFY(db.isOpen());
        QCOMPARE(ostrel::Schema::check(db, QDateTime::currentDateTimeUtc().date().year()).code, quint16(0));
        subscriberId = insert("INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"PasHash\", \"Mail\", \"Status\") "
                              "VALUES (?, ?, ?, ?, 1)",
                              {login, login, velk::Crypto::md5(password), login + QStringLiteral("@example.org")});
        QVERIFY(subscriberId > 0);

        const QByteArray cnf = devtest::serverCnf(dbName, "log=true\ndbg=true\nkey=" + key.toUtf8() + "\n");
        const QString deviceBase = dir.path() + QStringLiteral("/device");
        const QString subscriberBase = dir.path() + QStringLiteral("/subscriber");
        QVERIFY(devtest::layoutPrograms(deviceBase, cnf, dbName));
        QVERIFY(devtest::layoutPrograms(subscriberBase, cnf, dbName));
        deviceProgram = deviceBase + QStringLiteral("/app/bin/device_api");
        subscriberProgram = subscriberBase + QStringLiteral("/app/bin/subscriber_api");
    }

    void cleanupTestCase()
    {
        seedDb().close();
        QSqlDatabase::removeDatabase(QLatin1String(seedConnection));
    }

    void storedThenAnswered_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<int>("transKoef");
        QTest::addColumn<QByteArray>("records");  // after the date record
        QTest::addColumn<QString>("at");          // UTC time of day ("" a few minutes ago)
        QTest::addColumn<int>("shift");           // minutes of the address
        QTest::addColumn<int>("dayDelta");        // answered date against the UTC date
        QTest::addColumn<QString>("deviceZone");
        QTest::addColumn<QString>("subscriberZone");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("values");

        const QByteArray water = packets::volumeRecord(12399);
        const auto waterVolume = [](int edId, const char *ed, const char *val) {
            return value(44, "Объем воды", edId, ed, val);
        };
        QTest::newRow("water as stored") << 7 << 1 << water << "" << 0 << 0 << "UTC" << "UTC" << ""
                                         << waterVolume(10, "м³", "12.399");
        // Cut, not rounded.
        QTest::newRow("water, precision 1") << 7 << 1 << water << "" << 0 << 0 << "UTC" << "UTC" << "PreciseVoda=1"
                                            << waterVolume(10, "м³", "12.3");
        QTest::newRow("water in litres") << 7 << 1 << water << "" << 0 << 0 << "UTC" << "UTC" << "EdVoda=11"
                                         << waterVolume(11, "л", "12399.00");
        QTest::newRow("water in litres, precision 0") << 7 << 1 << water << "" << 0 << 0 << "UTC" << "UTC"
                                                      << "EdVoda=11&PreciseVoda=0" << waterVolume(11, "л", "12399");

        // Heat: the energy is the main reading; the carrier's volume stays as stored.
        const QByteArray heat = energyRecord(0x06, 1744) + packets::volumeRecord(25500);
        const QString carrier = value(28, "Объем теплоносителя", 10, "м³", "25.500");
        QTest::newRow("heat as stored") << 4 << 1 << heat << "" << 0 << 0 << "UTC" << "UTC" << ""
                                        << value(4, "Тепловая энергия", 2, "кВт⋅час", "1744") + "," + carrier;
        // 1744 kWh = 6.2784 GJ: two decimals, then padded.
        QTest::newRow("heat in GJ") << 4 << 1 << heat << "" << 0 << 0 << "UTC" << "UTC"
                                    << "EdTeplo=36&PreciseTeplo=3"
                                    << value(4, "Тепловая энергия", 36, "ГДж", "6.280") + "," + carrier;

        // Electricity: the meter's ratio only when asked for, before the unit.
        const QByteArray electro = energyRecord(0x04, 1250);
        QTest::newRow("electricity without ratio") << 2 << 100 << electro << "" << 0 << 0 << "UTC" << "UTC" << ""
                                                   << value(2, "Электроэнергия", 2, "кВт⋅час", "12.50");
        QTest::newRow("electricity, ratio") << 2 << 100 << electro << "" << 0 << 0 << "UTC" << "UTC" << "TransKoef=1"
                                            << value(2, "Электроэнергия", 2, "кВт⋅час", "1250.00");
        QTest::newRow("electricity, ratio then MWh")
            << 2 << 100 << electro << "" << 0 << 0 << "UTC" << "UTC" << "TransKoef=1&EdElectro=34&PreciseElectro=3"
            << value(2, "Электроэнергия", 34, "МВт⋅час", "1.250");

        // The date is the stored UTC time plus the address's shift. Each time is
        // chosen so that reading it as the zone's local time moves the date.
        const QString stored = waterVolume(10, "м³", "12.399");
        QTest::newRow("22:30 + 3 h, subscriber at UTC+5") << 7 << 1 << water << "22:30" << 180 << 1 << "UTC"
                                                          << "Asia/Yekaterinburg" << "" << stored;
        QTest::newRow("22:30 + 3 h, both at UTC+5") << 7 << 1 << water << "22:30" << 180 << 1 << "Asia/Yekaterinburg"
                                                    << "Asia/Yekaterinburg" << "" << stored;
        QTest::newRow("12:00 + 3 h, subscriber at UTC-10") << 7 << 1 << water << "12:00" << 180 << 0 << "UTC"
                                                           << "Pacific/Honolulu" << "" << stored;
        QTest::newRow("01:00 - 160 min, subscriber at UTC-10") << 7 << 1 << water << "01:00" << -160 << -1 << "UTC"
                                                               << "Pacific/Honolulu" << "" << stored;
        QTest::newRow("22:30 + 3 h in litres, subscriber at UTC+5")
            << 7 << 1 << water << "22:30" << 180 << 1 << "UTC" << "Asia/Yekaterinburg" << "EdVoda=11&PreciseVoda=1"
            << waterVolume(11, "л", "12399.0");
    }

    void storedThenAnswered()
    {
        QFETCH(int, devType);
        QFETCH(int, transKoef);
        QFETCH(QByteArray, records);
        QFETCH(QString, at);
        QFETCH(int, shift);
        QFETCH(int, dayDelta);
        QFETCH(QString, deviceZone);
        QFETCH(QString, subscriberZone);
        QFETCH(QString, params);
        QFETCH(QString, values);

        const qint64 identDecimal = nextIdent++;
        const quint32 identBcd = QString::number(identDecimal).toUInt(nullptr, 16);
        const qint64 deviceId = registerMeter(devType, identDecimal, shift, transKoef);
        QVERIFY(deviceId > 0);

        // Whole seconds: the date record carries none finer.
        const QDateTime t = at.isEmpty()
                                ? QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 180, Qt::UTC)
                                : latestUtc(at);
        const QByteArray block = packets::block(packets::address("QZV", identBcd, 1, quint8(devType)),
                                                packets::dateTimeRecord(t) + records);
        const devtest::Answer stored = devval(block, deviceZone);
        QVERIFY2(stored.finished, stored.raw.constData());
        QCOMPARE(stored.type(), QStringLiteral("OK"));
        QCOMPARE(stored.code(), 0);
        QCOMPARE(stored.text(), QStringLiteral("0000 "));

        const devtest::Answer a = deviceValue(deviceId, params, subscriberZone);
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.exitCode, 0);
        QCOMPARE(a.type(), QStringLiteral("TABLE"));
        QCOMPARE(a.code(), 0);
        QVERIFY(!a.json.contains("text"));
        // The row's expected date is the stored time plus the shift.
        const QDate date = t.date().addDays(dayDelta);
        QCOMPARE(t.addSecs(qint64(shift) * 60).date(), date);
        QCOMPARE(QString::fromUtf8(QJsonDocument(a.json.value("data").toArray()).toJson(QJsonDocument::Compact)),
                 "[{\"dateValues\":\"" + date.toString(QStringLiteral("yyyy-MM-dd")) + "\",\"values\":[" + values
                     + "]}]");
    }

    // A registration and a concentrator's devadd of one new address at once
    // leave one device row: both take the address's lock. The registration is
    // held after its look-up of the address (the subscriber table locked
    // against writes); the devadd then either waits for the address or, were
    // the two keyed apart, adds the device before the registration does.
    void registrationAndDevaddOfOneAddress()
    {
        const qint64 identDecimal = nextIdent++;
        const quint32 identBcd = QString::number(identDecimal).toUInt(nullptr, 16);
        const qint64 model = SeedRows::model(seedDb(), "Демо", "ВСХ-15", 2);
        QVERIFY(model > 0);
        const QByteArray registration = TestRequests::urlEncoded(
            {{"CMD", "Add_Abonent_Extended"},
             {"Auth", TestRequests::token("guest", "guest", key)},
             {"name", "Reg"},
             {"email", "together@example.org"},
             {"password", "secret1"},
             {"address", "Together 1"},
             {"obj", "1"},
             {"objType", "3"},
             {"devices", QStringLiteral("[{\"devType\":7,\"manId\":\"QZV\",\"identNum\":%1,\"ver\":1,\"modelId\":%2}]")
                             .arg(identDecimal)
                             .arg(model)}});
        const packets::Form devadd = packets::commandForm("devadd", packets::address("QZV", identBcd, 1, 7));

        QSqlDatabase holder = TestDb::open(dbName, QStringLiteral("cross_holder"));
        QVERIFY(holder.transaction());
        QVERIFY(TestDb::exec(holder, "LOCK TABLE \"AbonentTable\" IN EXCLUSIVE MODE"));
        auto subscriber = CgiRun::start(
            subscriberProgram, CgiRun::postEnv("/subscriber_api", "application/x-www-form-urlencoded", registration),
            registration);
        QVERIFY(subscriber);
        for (int i = 0; i < 600 && lockWaits() < 1; ++i)
            QThread::msleep(100);
        QCOMPARE(lockWaits(), 1);
        auto device = devtest::startForm(deviceProgram, devadd);
        QVERIFY(device);
        for (int i = 0; i < 600 && lockWaits() < 2 && !device->waitForFinished(100); ++i) {
        }
        QVERIFY(holder.commit());
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("cross_holder"));

        const devtest::Answer registered = devtest::answerOf(CgiRun::finish(*subscriber));
        const devtest::Answer added = devtest::answerOf(CgiRun::finish(*device));
        QVERIFY2(registered.finished, registered.raw.constData());
        QCOMPARE(registered.code(), 0);
        QCOMPARE(added.code(), 0);
        QCOMPARE(added.json.value("data").toArray(), QJsonArray{"6B"});
        QCOMPARE(TestDb::scalar(seedDb(), "SELECT count(*) FROM \"DeviceTable\" WHERE \"DevType\"=7 AND \"ManId\"='QZV' "
                                          "AND \"IdentNum\"=? AND \"Ver\"=1",
                                {identDecimal})
                     .toInt(),
                 1);
    }
};

QTEST_GUILESS_MAIN(TestCrossProgram)
#include "tst_cross_program.moc"
