// Meters moved between subscribers' objects, through the built subscriber
// program: every command shows a meter to the subscriber of its current
// installation only, the lists of an object as much as the commands of one
// device.
#include <QtTest>
#include <QTemporaryDir>

#include "common/subscriber_env.h"
#include "common/testdb.h"

namespace {

// Wraps one reading in the value text that SeedRows::values takes, so the archive rows of every
// device here differ only in the reading itself.
QString water(const QString &val)
{
    return SeedRows::values(QStringLiteral("5,10,%1").arg(val));
}

} // namespace

class TestMovedDevice : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SubscriberCgi cgi;
    // Object names mapped to their ids, filled by seed() and read by the tests to build
    // "ObjectId".
    QMap<QString, qint64> objects;
    // Device names mapped to their ids; names() looks ids back up through this map, so a device
    // must be inserted here to show by name.
    QMap<QString, qint64> devices;

    // The names of the devices in `ids`, in their order, joined by ",".
    QString names(const QList<qint64> &ids) const
    {
        // An id missing from `devices` becomes "?", so an unexpected device still shows up in the
        // compared string instead of being dropped.
        QStringList out;
        for (qint64 id : ids)
            out << devices.key(id, QStringLiteral("?"));
        return out.join(QLatin1Char(','));
    }

    // Every device starts at ivanov's flat and only the moves below change where it ends up; `ok
    // &&` stops seeding at the first step that fails.
    bool seed(QSqlDatabase db)
    {
        const qint64 ivanov = SeedRows::abonent(db, "ivanov");
        const qint64 petrov = SeedRows::abonent(db, "petrov");
        objects.insert("ivanovFlat", SeedRows::object(db, SeedRows::address(db, 0), ivanov));
        objects.insert("petrovFlat", SeedRows::object(db, SeedRows::address(db, 0), petrov));
        const qint64 ivanovFlat = objects.value("ivanovFlat");
        const qint64 petrovFlat = objects.value("petrovFlat");
        // Four devices are created at ivanov's, one for each case a move can produce.
        for (const char *name : {"stays", "moved", "sameDay", "returned"})
            devices.insert(name, SeedRows::device(db, 7, ivanovFlat));
        // Moved to petrov in March; its readings since are his.
        bool ok = SeedRows::move(db, devices.value("moved"), petrovFlat, "2021-03-01") > 0;
        // Installed at ivanov's and moved on that same day.
        ok = ok && TestDb::exec(db, "UPDATE \"InstallTable\" SET \"DateInstall\" = '2021-03-01' WHERE \"DeviceId\" = ?",
                                {devices.value("sameDay")});
        // The installation date was set to the move date first, so the device is installed and
        // moved away on the same day and must still be listed at petrov's only.
        ok = ok && SeedRows::move(db, devices.value("sameDay"), petrovFlat, "2021-03-01") > 0;
        // Lent to petrov for a while, then back at ivanov's.
        ok = ok && SeedRows::move(db, devices.value("returned"), petrovFlat, "2021-02-01") > 0;
        // Two moves: the last one, back to ivanov, decides its current owner although the February
        // reading fell in petrov's time.
        ok = ok && SeedRows::move(db, devices.value("returned"), ivanovFlat, "2021-03-01") > 0;
        // Each device gets the same two readings, 100.000 on 10 February and 777.000 on 20 March;
        // only the March one falls after every move date.
        for (const QString &name : devices.keys())
            ok = ok && SeedRows::archive(db, devices.value(name),
                                         {{"2021-02-10 12:00:00", water("100.000")},
                                          {"2021-03-20 12:00:00", water("777.000")}});
        return ok;
    }

    // The "Auth" token of `login` is put in front of the given parameters, so the tests pass only
    // the command and its arguments.
    SubscriberAnswer ask(const QString &login, const Params &params)
    {
        return cgi.ask("main", Params{{"Auth", SubscriberCgi::token(login)}} + params);
    }

private slots:
    // The database is built and seeded through the callback before the program layout is written
    // for it; any failed step stops the whole test case.
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        const QString dbName =
            SeedRows::database(QStringLiteral("moved_device"), [this](QSqlDatabase db) { return seed(db); });
        QVERIFY(!dbName.isEmpty());
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));
    }

    // The devices each subscriber's object lists, in the device list and in the month report.
    void objectLists_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("listed");
        QTest::newRow("former owner") << "ivanov" << "ivanovFlat" << "stays,returned";
        QTest::newRow("new owner") << "petrov" << "petrovFlat" << "moved,sameDay";
    }
    // Both the device list and the month report must give the same devices in the same order for
    // the object's own subscriber.
    void objectLists()
    {
        QFETCH(QString, login);
        QFETCH(QString, object);
        QFETCH(QString, listed);
        const QString objectId = QString::number(objects.value(object));

        const SubscriberAnswer list = ask(login, {{"CMD", "Get_ObjDeviceList"}, {"ObjectId", objectId}});
        QCOMPARE(list.code(), 0);
        QList<qint64> ids;
        for (const QJsonValue &d : list.data())
            ids << qint64(d.toObject().value("devId").toDouble());
        QCOMPARE(names(ids), listed);

        const SubscriberAnswer report =
            ask(login, {{"CMD", "Get_ObjectsValue"}, {"ObjectId", objectId}, {"Date", "2021-03-25"}});
        QCOMPARE(report.code(), 0);
        ids.clear();
        for (const QJsonValue &d : report.first().value("devList").toArray()) {
            const QJsonObject o = d.toObject();
            ids << qint64(o.value("devId").toDouble());
            // Every listed device reports the 20 March reading, the one after the moves.
            QCOMPARE(o.value("dateValues").toString(), QString("2021-03-20"));
        }
        QCOMPARE(names(ids), listed);
    }

    // The commands of one device: the former owner is refused, the new one answered.
    void deviceCommands_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("code");
        // The two devices whose current installation is petrov's; every other one must answer
        // ivanov and refuse petrov with 246.
        const QStringList movedAway{"moved", "sameDay"};
        // `devices` is filled by initTestCase, which runs before this data function; QMap keys
        // come sorted, so the rows are in name order.
        for (const QString &device : devices.keys()) {
            const bool petrovs = movedAway.contains(device);
            QTest::addRow("%s, ivanov", qPrintable(device)) << "ivanov" << device << (petrovs ? 246 : 0);
            QTest::addRow("%s, petrov", qPrintable(device)) << "petrov" << device << (petrovs ? 0 : 246);
        }
    }
    void deviceCommands()
    {
        QFETCH(QString, login);
        QFETCH(QString, device);
        QFETCH(int, code);
        const QString devId = QString::number(devices.value(device));

        // The current value, the March period and the rename must all give the same code, so a
        // refusal holds for reading and writing alike.
        const SubscriberAnswer value = ask(login, {{"CMD", "Get_DeviceValue"}, {"DevId", devId}});
        QCOMPARE(value.code(), code);
        if (code == 0)
            QCOMPARE(value.first().value("values").toArray().at(0).toObject().value("val").toString(),
                     QString("777.000"));

        const SubscriberAnswer period = ask(login, {{"CMD", "Get_DeviceValuesPeriod"},
                                                    {"DevId", devId},
                                                    {"Period", "month"},
                                                    {"DateStart", "2021-03-01"},
                                                    {"DateEnd", "2021-03-31"}});
        QCOMPARE(period.code(), code);
        if (code == 0)
            QCOMPARE(QString::fromUtf8(QJsonDocument(period.data()).toJson(QJsonDocument::Compact)).count("777.000"), 1);

        const SubscriberAnswer rename = ask(login, {{"CMD", "Upd_DeviceName"}, {"DevId", devId}, {"Name", "x"}});
        QCOMPARE(rename.code(), code);
    }
};

QTEST_GUILESS_MAIN(TestMovedDevice)
#include "tst_moved_device.moc"
