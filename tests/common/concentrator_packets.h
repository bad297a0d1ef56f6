#pragma once
// What a concentrator posts about itself and its meters: the 26-byte status
// packet of "devstat", the 20-byte signal-strength blocks of "rssival", the
// 8-byte address entries of "devadd" and the 13-byte task result of "taskresult". Written from the layouts, independently
// of the program.
#include <QByteArray>

#include "common/frames.h"

namespace packets {

// The status packet, field by field; every field can be set to a wrong value.
struct Status
{
    quint8 day = 5;
    quint8 month = 3;
    quint16 year = 2025;
    quint8 hour = 7;
    quint8 minute = 8;
    quint8 second = 9;
    quint8 model = 1;            // concentrator model 0..3
    quint8 devType = 0x31;
    QByteArray man = "QZV";      // three ASCII letters (not the packed word)
    quint32 identBcd = 0x12345678;
    quint8 version = 1;
    quint16 hardVer = 0x0201;    // sent little-endian: 01 02
    quint16 softVer = 0x1A0B;
    quint8 status = 2;           // concentrator event 0..8
    quint16 length = 22;         // the length field
    Crc crc = Crc::MsbFirst;

    QByteArray bytes() const
    {
        const QByteArray body = QByteArray(1, char(day)) + char(month) + littleEndian(year, 2) + char(hour)
                                + char(minute) + char(second) + char(model) + char(devType) + man.left(3)
                                + littleEndian(identBcd, 4) + char(version) + littleEndian(hardVer, 2)
                                + littleEndian(softVer, 2) + char(status);
        return littleEndian(length, 2) + body + crcBytes(body, crc);
    }
};

// A signal-strength block: four bytes of the concentrator's own, the meter's
// 8-byte address, eight more bytes; `tag` fills the bytes around the address.
inline QByteArray signalBlock(const QByteArray &address, quint8 tag)
{
    return QByteArray(4, char(tag)) + address.left(8).leftJustified(8, '\0') + QByteArray(8, char(tag ^ 0x5A));
}

// The outcome of one task: the meter's 8-byte address, the task id
// (little-endian, unsigned) and the result byte.
inline QByteArray taskResult(const QByteArray &address, quint32 taskId, quint8 result)
{
    return address + littleEndian(taskId, 4) + char(result);
}

// A form with "CMD" and "DATA" (`withData` false leaves "DATA" out).
inline Form commandForm(const QByteArray &cmd, const QByteArray &data, bool withData = true)
{
    Form form;
    form.texts << qMakePair(QByteArrayLiteral("CMD"), cmd);
    form.data = data;
    form.withData = withData;
    return form;
}

} // namespace packets
