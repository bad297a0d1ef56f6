// Payload formats whose decoder is not served yet: the uplink is refused with
// the code of a format without decoder, so the network server learns it was not stored.
#include "device_api/api.h"

namespace kvel {

namespace {

quint16 notServed(QVector<quint16> &codes)
{
    codes.append(ostrel::ErrUnknownFormat);
    return 0;
}

} // namespace

quint16 Api::readAndSaveWMBusDev(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveWMBusImpulseCounter(const DeveuiList &, QDateTime, const QByteArray &,
                                            QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveVarnoLora(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveLuremWaterLora(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveLuremGasLora(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveSelvinLora(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveTaluLora(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

quint16 Api::readAndSaveDorvanLora(const DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &codes)
{
    return notServed(codes);
}

} // namespace kvel
