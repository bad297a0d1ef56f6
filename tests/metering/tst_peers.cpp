// Real M-Bus and wireless M-Bus telegrams through the decoder, checked against
// the readings of two public decoders (telegrams and expected values from the
// test suites of rscada/libmbus, BSD-3-Clause, and lvogt/wireless-mbus-parser,
// MIT; see PEERS_DIR/README.md).
//
// The vectors keep the address in the order of a wired long frame
// (identification number first); our input is the wireless link-layer order,
// manufacturer first, so the test reorders the eight bytes.

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

#include <QtTest>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using ostrel::Ostrel;
using ostrel::ValueStruct;

namespace {

// One expected deviation from the other decoder: the vector id, the code our decoder must return
// for it, and a reason kept for readers of the list.
struct Known
{
    const char *vector;
    quint16 code;
    const char *reason;
};

// Packets that our rules refuse while the other decoder reads them.
const Known kRecordCodes[] = {
    {"libmbus/ELS_Elster-F96-Plus", 232,
     "record 3C 2B BDEBDDDD: BCD digits B and D are refused, which refuses the packet"},
    {"libmbus/abb_f95", 232, "record 3C 2A DDB4EBDD: BCD digits B, D and E are refused"},
    {"libmbus/abb_delta", 165,
     "VIF 0x84 followed by VIFE 0x00: a 0x00 VIFE outside an extension table is a forbidden byte"},
    {"libmbus/rel_padpuls2", 165, "record 0C 00: VIF 0x00 is a forbidden byte"},
    {"libmbus/example_binary16_lvar", 163,
     "LVAR 0xF0 (binary form) is not read: the record has no value"},
};

// Addresses that are not valid wireless M-Bus addresses; the records are then
// decoded with the vector's address fields.
const Known kAddressCodes[] = {
    {"libmbus/electricity-meter-1", 15, "identification number 0500023E has the nibble E"},
    {"libmbus/electricity-meter-2", 14, "manufacturer field 0x0000 is not three letters"},
};

// A record whose value may differ, matched by vector id and the record's own hex bytes.
struct KnownValue
{
    const char *vector;
    const char *raw; // the record's bytes
    const char *reason;
};

// Reason texts shared by several entries of the value list below.
#define FORWARD_ONLY "VIFE 0x3B (sum of positive contributions only) is in no table: the record is " \
                     "kept as technical values (titleId 48), not as a reading"
#define BACKWARD_ONLY "VIFE 0x3C (sum of negative contributions only) is in no table: technical values"
#define MANUFACTURER_VIFE "VIFE 0x7F (manufacturer-specific meaning) is in no table: technical values; " \
                          "libmbus drops the VIFE and shows a plain value"
#define PER_PULSE "VIFE 0x28 (increment per input pulse) is in no table: technical values; libmbus " \
                  "shows the pulse weight as a volume"

// Volume and energy records of storage 0 whose value differs from the other decoder's.
const KnownValue kValueDifferences[] = {
    {"libmbus/ACW_Itron-CYBLE-M-Bus-14", "04937F00000000", MANUFACTURER_VIFE},
    {"libmbus/EDC", "8400863B23000000", FORWARD_ONLY},
    {"libmbus/EDC", "8400863CD1010000", BACKWARD_ONLY},
    {"libmbus/EDC", "8440863B00000000", FORWARD_ONLY},
    {"libmbus/EDC", "8440863C00000000", BACKWARD_ONLY},
    {"libmbus/EFE_Engelmann-Elster-SensoStar-2", "0490280B000000", PER_PULSE},
    {"libmbus/EFE_Engelmann-WaterStar", "04902808000000", PER_PULSE},
    {"libmbus/SEN_Pollustat", "04863B979B0000", FORWARD_ONLY},
    {"libmbus/engelmann_sensostar2c", "049028A0860100", PER_PULSE},
    {"libmbus/filler", "04833B88130000", FORWARD_ONLY},
    {"libmbus/itron_cf_51", "04863C00000000", BACKWARD_ONLY},
    {"libmbus/itron_cyble_m-bus_v1.4_cold_water", "04957F00000000", MANUFACTURER_VIFE},
    {"libmbus/itron_cyble_m-bus_v1.4_gas", "04947F00000000", MANUFACTURER_VIFE},
    {"libmbus/itron_cyble_m-bus_v1.4_water", "04947F14000000", MANUFACTURER_VIFE},
    {"libmbus/nzr_dhz_5_63", "04837FFA040000", MANUFACTURER_VIFE},
    {"libmbus/wmbus-converted", "04833B88130000", FORWARD_ONLY},
};

// Reading times that differ from the other decoder's first current date.
const Known kTimeDifferences[] = {
    {"libmbus/REL-Relay-Padpuls2", 0,
     "type F date 17E915A1 has the time-invalid bit set: the bit is ignored and the meter's "
     "2015-07-09 21:33 is kept; libmbus writes 1900-01-00"},
};

// Every listed difference must still be met: a stale entry hides nothing.
QSet<const void *> g_used;

// Linear search by vector id that returns the first match. The matched entry's address goes into
// g_used so that cleanupTestCase can fail on any entry that no vector reached. nullptr means no
// deviation is listed, so the caller expects code 0.
const Known *findKnown(const Known *rows, int count, const QString &vector)
{
    for (int i = 0; i < count; ++i) {
        if (vector == QLatin1String(rows[i].vector)) {
            g_used.insert(&rows[i]);
            return &rows[i];
        }
    }
    return nullptr;
}

// The hex bytes are compared case-insensitively because the vector files and the list may spell
// hex digits in different case. A match is recorded in g_used like findKnown's.
const KnownValue *findKnownValue(const QString &vector, const QString &raw)
{
    for (const KnownValue &k : kValueDifferences) {
        if (vector == QLatin1String(k.vector) && raw.compare(QLatin1String(k.raw), Qt::CaseInsensitive) == 0) {
            g_used.insert(&k);
            return &k;
        }
    }
    return nullptr;
}

// Reads both JSON-lines files, one object per non-empty line. A missing file is skipped here and
// caught by the count check in initTestCase. A line that is not valid JSON becomes an empty
// object.
QVector<QJsonObject> loadPeers()
{
    QVector<QJsonObject> peers;
    for (const char *name : {"libmbus-wired.jsonl", "wireless-mbus-parser.jsonl"}) {
        QFile file(QStringLiteral(PEERS_DIR "/") + QLatin1String(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (!line.isEmpty())
                peers.append(QJsonDocument::fromJson(line).object());
        }
    }
    return peers;
}

// Identification number first (as in the vectors) -> manufacturer first (as on air).
QByteArray wireAddress(const QString &addressHex)
{
    // Splits the eight bytes as ident(4) manufacturer(2) version(1) type(1) and puts the
    // manufacturer first. For example, bytes 12 34 56 78 AA BB 01 02 become AA BB 12 34 56 78 01
    // 02. mid(6, 2) moves version and type together.
    const QByteArray a = QByteArray::fromHex(addressHex.toLatin1());
    return a.mid(4, 2) + a.mid(0, 4) + a.mid(6, 2);
}

// Our unit as a factor to the other decoder's base unit.
struct BaseUnit
{
    quint16 edId;
    const char *unit;
    double factor;
};

// The factor turns one of our units into the other decoder's base unit. For example, edId 2 with
// factor 1e3 turns our 1.5 into 1500 Wh, and edId 11 with 1e-3 makes one of our units 0.001 m^3.
const BaseUnit kBaseUnits[] = {
    {1, "Wh", 1},   {2, "Wh", 1e3}, {34, "Wh", 1e6}, {42, "Wh", 1e9}, {5, "J", 1},
    {6, "J", 1e3},  {35, "J", 1e6}, {36, "J", 1e9},  {10, "m^3", 1},  {11, "m^3", 1e-3},
};

// Returns nullptr for a unit not in the table, which makes the volume and energy comparison fail
// rather than be skipped.
const BaseUnit *baseUnit(quint16 edId)
{
    for (const BaseUnit &b : kBaseUnits) {
        if (b.edId == edId)
            return &b;
    }
    return nullptr;
}

// Relative tolerance of 1e-9 of the larger magnitude, but never tighter than 1e-9 absolute near
// zero. For example, 1500 against 1500.000001 differs by 1e-6, within 1.5e-6, so the values count
// as the same.
bool sameNumber(double a, double b)
{
    return std::fabs(a - b) <= 1e-9 * qMax(1.0, qMax(std::fabs(a), std::fabs(b)));
}

// Units of the real-valued records, in the other decoder's words.
const BaseUnit kRealUnits[] = {
    {21, "W", 1}, {25, "m^3/h", 1}, {29, "\u00C2\u00B0C", 1}, {30, "K", 1},
};

// The other decoder prints reals with 6 decimals; a float carries about 7 digits.
bool sameReal(double ours, double theirs)
{
    // The floor of 1e-6 covers the other decoder's six printed decimals, and 2e-7 relative covers
    // a float's precision. For theirs = 12345.678 the tolerance is about 2.5e-3.
    return std::fabs(ours - theirs) <= qMax(1e-6, 2e-7 * std::fabs(theirs));
}

// Result of decoding one record on its own: return code, readings, technical values and trace.
struct OneRecord
{
    quint16 code = 0;
    QVector<ValueStruct> values, tech;
    QString trace;
};

// Time and flags are discarded; callers of this helper look only at the code, readings and trace.
OneRecord decodeRecord(const QString &raw, const wmbus::DevStruct &dev)
{
    OneRecord one;
    QDateTime time;
    QVector<ostrel::FlagStruct> flags;
    one.code = Ostrel::readValuesFromArray(QByteArray::fromHex(raw.toLatin1()), dev, time, one.values, flags,
                                           one.trace, one.tech);
    return one;
}

// Everything a decoding gives but the trace, as one text.
QString decodedText(const QByteArray &records, const wmbus::DevStruct &dev, QString *trace)
{
    QDateTime time;
    QVector<ValueStruct> values, tech;
    QVector<ostrel::FlagStruct> flags;
    // This call takes the trace as a pointer, so nullptr decodes with no trace while the other
    // call sites pass a QString.
    const quint16 code = Ostrel::readValuesFromArray(records, dev, time, values, flags, trace, tech);
    // The time spec is included so that a result differing only in time zone still makes the texts
    // differ.
    QStringList parts{QStringLiteral("code %1, time %2 %3").arg(code).arg(time.toString(Qt::ISODate)).arg(time.timeSpec())};
    // A "--" line comes before each list, so a reading that moves from values to tech changes the
    // text even if every value stays the same.
    for (const QVector<ValueStruct> *list : {&values, &tech}) {
        parts << QStringLiteral("--");
        for (const ValueStruct &v : *list)
            parts << QStringLiteral("%1/%2/%3/%4/%5").arg(v.titleId).arg(v.edId).arg(v.val).arg(v.prefixNum).arg(v.postfixNum);
    }
    for (const ostrel::FlagStruct &f : flags)
        parts << QStringLiteral("flags %1/%2/%3").arg(f.errorCode).arg(f.prefixNum).arg(f.postfixNum);
    return parts.join(QLatin1Char('\n'));
}

} // namespace

// Runs each peer vector through address and record decoding and checks return codes, reading time,
// volume and energy values, archive records and real-valued records against the other decoder.
// Listed deviations are expected, and cleanupTestCase checks that each one still occurs.
class TestPeers : public QObject
{
    Q_OBJECT

private slots:
    // Both files together hold 86 objects. If a file is missing, the test fails here instead of
    // running with fewer rows and passing.
    void initTestCase()
    {
        QVERIFY2(loadPeers().size() == 86, "the vectors of " PEERS_DIR " are missing");
    }

    // Runs after every row, so g_used has gathered the matches of all telegram rows. An entry that
    // was never matched means a stale deviation, which fails the test.
    void cleanupTestCase()
    {
        for (const Known &k : kRecordCodes)
            QVERIFY2(g_used.contains(&k), k.vector);
        for (const Known &k : kAddressCodes)
            QVERIFY2(g_used.contains(&k), k.vector);
        for (const Known &k : kTimeDifferences)
            QVERIFY2(g_used.contains(&k), k.vector);
        for (const KnownValue &k : kValueDifferences)
            QVERIFY2(g_used.contains(&k), qPrintable(QLatin1String(k.vector) + QLatin1Char(' ') + QLatin1String(k.raw)));
    }

    // Without a trace the decoder gives the same: the whole telegram and each record.
    void traceOff_data() { telegram_data(); }

    // Decodes the address and each record input once with a trace and once without, and requires
    // identical results. The two DevStructs are compared as raw bytes, which devStructLayout keeps
    // valid by pinning 8 bytes with no padding.
    void traceOff()
    {
        QFETCH(QJsonObject, peer);
        const QByteArray address = wireAddress(peer.value(QStringLiteral("address_hex")).toString());
        wmbus::DevStruct dev, devNoTrace;
        QString trace;
        const quint16 addrCode = Ostrel::readDeviceFromArray(address, dev, &trace);
        // If the traced call produced no trace, the comparison would not show that tracing leaves
        // results unchanged.
        QVERIFY(!trace.isEmpty());
        QCOMPARE(Ostrel::readDeviceFromArray(address, devNoTrace, nullptr), addrCode);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&devNoTrace), sizeof devNoTrace),
                 QByteArray(reinterpret_cast<const char *>(&dev), sizeof dev));

        // The inputs are the whole record block plus each expected record's raw bytes on their
        // own.
        QStringList inputs{peer.value(QStringLiteral("records_hex")).toString()};
        for (const QJsonValue rv : peer.value(QStringLiteral("expected_records")).toArray()) {
            const QString raw = rv.toObject().value(QStringLiteral("raw")).toString();
            if (!raw.isEmpty())
                inputs << raw;
        }
        for (const QString &hex : inputs) {
            const QByteArray records = QByteArray::fromHex(hex.toLatin1());
            // Cleared for each input so that every decoding starts from an empty trace.
            trace.clear();
            const QString withTrace = decodedText(records, dev, &trace);
            QCOMPARE(decodedText(records, dev, nullptr), withTrace);
        }
    }

    // One row per vector, named by its vector_id, so a failure names the telegram.
    void telegram_data()
    {
        QTest::addColumn<QJsonObject>("peer");
        for (const QJsonObject &p : loadPeers())
            QTest::newRow(p.value(QStringLiteral("vector_id")).toString().toUtf8().constData()) << p;
    }

    // Three stages share dev and trace: decode the address, decode the whole record block with its
    // time, then check records one at a time against the other decoder's readings.
    void telegram()
    {
        QFETCH(QJsonObject, peer);
        const QString id = peer.value(QStringLiteral("vector_id")).toString();
        const QJsonObject address = peer.value(QStringLiteral("address")).toObject();

        // Address.
        wmbus::DevStruct dev;
        QString trace;
        const quint16 addrCode = Ostrel::readDeviceFromArray(
            wireAddress(peer.value(QStringLiteral("address_hex")).toString()), dev, trace);
        // The expected address code is 0 unless the vector is listed. For example,
        // electricity-meter-2 must give 14.
        const Known *addrKnown = findKnown(kAddressCodes, int(std::size(kAddressCodes)), id);
        QCOMPARE(addrCode, quint16(addrKnown ? addrKnown->code : 0));
        QCOMPARE(wmbus::WMBus::wordToManId(dev.manId),
                 address.value(QStringLiteral("manufacturer")).toString());
        // With code 14 the ident is not compared. Code 15, like 0, must still give the vector's
        // ident, and the manufacturer is compared in every case.
        if (addrCode != 14)
            QCOMPARE(dev.identNum,
                     address.value(QStringLiteral("id")).toString().toUInt(nullptr, 16));
        // Version and type are checked only when the address is accepted. Otherwise all three
        // fields are overwritten from the vector's JSON so that the records still decode with the
        // vector's address.
        if (addrCode == 0) {
            QCOMPARE(int(dev.version), address.value(QStringLiteral("version")).toInt());
            QCOMPARE(int(dev.devType), address.value(QStringLiteral("device_type")).toInt());
        } else {
            dev.identNum = address.value(QStringLiteral("id")).toString().toUInt(nullptr, 16);
            dev.version = quint8(address.value(QStringLiteral("version")).toInt());
            dev.devType = quint8(address.value(QStringLiteral("device_type")).toInt());
        }

        // Records.
        const QByteArray records =
            QByteArray::fromHex(peer.value(QStringLiteral("records_hex")).toString().toLatin1());
        QDateTime time;
        QVector<ValueStruct> values, tech;
        QVector<ostrel::FlagStruct> flags;
        // The whole block must give 0 or the listed refusal code. The trace is printed on failure
        // to show where decoding stopped.
        const quint16 code = Ostrel::readValuesFromArray(records, dev, time, values, flags, trace, tech);
        const Known *known = findKnown(kRecordCodes, int(std::size(kRecordCodes)), id);
        QVERIFY2(code == (known ? known->code : 0),
                 qPrintable(QStringLiteral("code %1\n%2").arg(code).arg(trace)));

        // The reading time is the meter's current date, as the other decoder read it.
        for (const QJsonValue rv : peer.value(QStringLiteral("expected_records")).toArray()) {
            const QJsonObject r = rv.toObject();
            const QString q = r.value(QStringLiteral("quantity")).toString()
                              + r.value(QStringLiteral("description")).toString();
            // Only the first storage-0 instantaneous "Time point" record is used. If the packet
            // was refused, no time is checked.
            if (code != 0 || !q.startsWith(QLatin1String("Time point"))
                || r.value(QStringLiteral("storage")).toInt() != 0
                || r.value(QStringLiteral("function")).toString() != QLatin1String("Instantaneous value"))
                continue;
            QString expected = r.value(QStringLiteral("value")).toString();
            // For example, "2015-07-09T21:33:00Z" becomes "2015-07-09 21:33:00", the form our
            // formatted time uses.
            expected.remove(QLatin1Char('Z')).replace(QLatin1Char('T'), QLatin1Char(' '));
            QVERIFY(time.isValid());
            // For a listed time difference, our time must not start with theirs; the list entry
            // stays in use only while the times still differ.
            if (findKnown(kTimeDifferences, int(std::size(kTimeDifferences)), id)) {
                QVERIFY(!time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).startsWith(expected));
                break;
            }
            QCOMPARE(time.timeSpec(), Qt::UTC);
            // Only as many characters as theirs are compared, so a value without seconds is
            // checked to the minute.
            QCOMPARE(time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).left(expected.size()), expected);
            break;
        }

        // Volume and energy of storage 0: record by record.
        for (const QJsonValue rv : peer.value(QStringLiteral("expected_records")).toArray()) {
            const QJsonObject r = rv.toObject();
            const QString q = r.value(QStringLiteral("quantity")).toString()
                              + r.value(QStringLiteral("description")).toString();
            const QString raw = r.value(QStringLiteral("raw")).toString();
            // Only storage-0 instantaneous volume and energy records with raw bytes are compared.
            if ((q != QLatin1String("Volume") && q != QLatin1String("Energy")) || raw.isEmpty()
                || r.value(QStringLiteral("storage")).toInt() != 0
                || r.value(QStringLiteral("function")).toString() != QLatin1String("Instantaneous value"))
                continue;
            QString unit = r.value(QStringLiteral("unit")).toString();
            // The unit is respelled to the "m^3" form used in kBaseUnits.
            unit.replace(QStringLiteral("m³"), QStringLiteral("m^3"));
            const QJsonValue ev = r.value(QStringLiteral("value"));
            // The other decoder writes some values as strings and others as numbers.
            const double expected = ev.isString() ? ev.toString().toDouble() : ev.toDouble();

            QVector<ValueStruct> one, oneTech;
            QVector<ostrel::FlagStruct> oneFlags;
            QString oneTrace;
            QDateTime oneTime;
            const quint16 oneCode = Ostrel::readValuesFromArray(QByteArray::fromHex(raw.toLatin1()), dev,
                                                                oneTime, one, oneFlags, oneTrace, oneTech);
            // The record that gives the packet's listed refusal code is skipped, because its cause
            // is already recorded in kRecordCodes.
            if (known && oneCode == known->code)
                continue; // the record that refuses the packet, explained above
            const KnownValue *kv = findKnownValue(id, raw);
            const BaseUnit *base = one.isEmpty() ? nullptr : baseUnit(one.first().edId);
            // Agreement needs code 0, a known unit spelled as theirs, and a matching scaled value.
            // For example, "1.5" with edId 2 gives 1.5 × 1e3 = 1500, which matches 1500 Wh.
            const bool same = oneCode == 0 && base && unit == QLatin1String(base->unit)
                              && sameNumber(one.first().val.toDouble() * base->factor, expected);
            // A listed difference must still differ. If it now agrees, the test fails so that the
            // entry is removed from the list.
            if (kv) {
                QVERIFY2(!same, qPrintable(QStringLiteral("%1 %2 now agrees: drop it from the list")
                                               .arg(id, raw)));
                continue;
            }
            QVERIFY2(same, qPrintable(QStringLiteral("%1 record %2: ours %3 (ed %4, code %5), theirs %6 %7\n%8")
                                          .arg(id, raw, one.isEmpty() ? QString() : one.first().val)
                                          .arg(one.isEmpty() ? 0 : one.first().edId)
                                          .arg(oneCode)
                                          .arg(expected, 0, 'g', 17)
                                          .arg(unit, oneTrace)));
            // The same reading is part of the whole packet's readings.
            if (code == 0) {
                // True if any reading of the whole packet has the same val, edId and titleId as
                // the single-record reading. same being true guarantees that one is not empty.
                bool found = false;
                for (const ValueStruct &v : values)
                    found = found || (v.val == one.first().val && v.edId == one.first().edId
                                      && v.titleId == one.first().titleId);
                QVERIFY2(found, qPrintable(id + QLatin1Char(' ') + raw));
            }
        }

        // The third pass covers every record with raw bytes, whatever its quantity.
        for (const QJsonValue rv : peer.value(QStringLiteral("expected_records")).toArray()) {
            const QJsonObject r = rv.toObject();
            const QString raw = r.value(QStringLiteral("raw")).toString();
            if (raw.isEmpty())
                continue;
            // Decoded alone with the possibly overwritten dev, as in the traceOff inputs.
            const OneRecord one = decodeRecord(raw, dev);

            // An archive value (storage number not 0, in the DIF or the DIFEs) is
            // never a reading, and never the reason a packet fails.
            if (r.value(QStringLiteral("storage")).toInt() != 0) {
                // An archive record must give no reading at all, though it may still yield
                // technical values.
                QVERIFY2(one.values.isEmpty(),
                         qPrintable(QStringLiteral("%1 record %2 of storage %3 became a reading\n%4")
                                        .arg(id, raw)
                                        .arg(r.value(QStringLiteral("storage")).toInt())
                                        .arg(one.trace)));
                // An archive record may fail only with the packet's listed refusal code.
                QVERIFY2(one.code == 0 || (known && one.code == known->code),
                         qPrintable(QStringLiteral("%1 record %2: code %3").arg(id, raw).arg(one.code)));
                continue;
            }

            // A 32-bit real keeps the float's digits through the scaling.
            if ((QByteArray::fromHex(raw.toLatin1()).at(0) & 0x0F) != 0x05 || one.values.size() != 1)
                continue;
            // Picks the entry for the reading's edId; the loop keeps the last match and leaves
            // nullptr if there is none.
            const BaseUnit *unit = nullptr;
            for (const BaseUnit &b : kRealUnits)
                unit = b.edId == one.values.first().edId ? &b : unit;
            QVERIFY2(unit, qPrintable(QStringLiteral("%1 record %2: unit %3").arg(id, raw).arg(one.values.first().edId)));
            // The unit must also match the other decoder's spelling exactly, byte for byte after
            // UTF-8 decoding.
            QCOMPARE(r.value(QStringLiteral("unit")).toString(), QString::fromUtf8(unit->unit));
            const QJsonValue ev = r.value(QStringLiteral("value"));
            const double theirs = ev.isString() ? ev.toString().toDouble() : ev.toDouble();
            // The factor is 1 for every real unit, so this compares the value itself with the
            // float-aware tolerance.
            QVERIFY2(sameReal(one.values.first().val.toDouble() * unit->factor, theirs),
                     qPrintable(QStringLiteral("%1 record %2: ours %3, theirs %4")
                                    .arg(id, raw, one.values.first().val)
                                    .arg(theirs, 0, 'g', 17)));
        }
    }
};

// Creates a QCoreApplication without a GUI and runs every private slot in order, with the data
// rows of each _data slot.
QTEST_GUILESS_MAIN(TestPeers)
#include "tst_peers.moc"
