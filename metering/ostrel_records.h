#pragma once

// Inside the metering core: the record decoder and the VIF tables share views of
// a record's bytes and value text, so that a telegram is read without copying it.
// A null trace pointer means the trace is off: no trace text is built at all.

#include "metering/ostrel_global.h"

#include <QStringView>

namespace ostrel {
namespace records {

// Bytes of a record inside the telegram (DIB or VIB).
struct Bytes
{
    const quint8 *data = nullptr;
    int size = 0;

    quint8 operator[](int i) const { return data[i]; }
    static Bytes of(const QByteArray &bytes)
    {
        return Bytes{reinterpret_cast<const quint8 *>(bytes.constData()), bytes.size()};
    }
};

// The VIF tables (see Ostrel::wmbus_pokazan and its extensions).
bool primary(QStringView valueText, Bytes dib, quint8 vif, const wmbus::DevStruct &dev,
             ValueStruct &value, QString *trace);
bool extendedFB(QStringView valueText, Bytes dib, quint8 vife, const wmbus::DevStruct &dev,
                ValueStruct &value, bool &technical, QString *trace);
bool extendedFD(QStringView valueText, Bytes dib, quint8 vife, const wmbus::DevStruct &dev,
                ValueStruct &value, bool &technical, QString *trace);
bool extendedFF(QStringView valueText, quint8 vife, ValueStruct &value, bool &technical,
                QString *trace);
void channelNumber(Bytes dib, ValueStruct &value);

// An unknown VIB and the value it came with, as technical values.
void saveUnknownVib(QStringView valueText, Bytes vib, QVector<ValueStruct> &techValues);

// The sums of tariffs or pipes; the trace may be off.
quint16 sumTariffs(const wmbus::DevStruct &dev, QVector<ValueStruct> &values, QString *trace);

} // namespace records
} // namespace ostrel
