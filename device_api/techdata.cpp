// Technical values that a device or gateway sends as plain request parameters
// next to its packets: versions, state, battery, signal and any named value.
// Names and values are stored as they came, inside the bound JSON text of the
// technical row; one that is not the text it was sent as (bytes that are not
// UTF-8, a NUL) refuses the row.
#include "device_api/api.h"

#include <iterator>

#include "foundation/convert.h"
#include "foundation/http_server.h"
#include "metering/wmbus.h"

namespace kvel {

namespace {

// Quantity and unit of a parameter, by its name upper-cased.
struct TechParameter
{
    const char *name;
    quint16 titleId;
    quint16 edId;
};

const TechParameter techParameters[] = {
    {"DEV", 18, 0},          {"HARDVER", 20, 0}, {"SOFTVER", 19, 0},
    {"STATE", 21, 0},        {"DATE", 24, 0},    {"TIME", 25, 0},
    {"CHARGELEVEL", 26, 40}, {"RSSI", 27, 41},   {"TEMPERATURE", 17, 29},
};

// Parameters that name the request or the device, never values.
const char *const skippedParameters[] = {"CMD",   "DATA",   "DEVICEID", "WMBMAN",  "WMBID",
                                         "WMBDEV", "WMBVER", "AUTH",     "AUTHDATA"};

const TechParameter *findTechParameter(const QString &upperName)
{
    for (const TechParameter &row : techParameters)
        if (upperName == QLatin1String(row.name))
            return &row;
    return nullptr;
}

bool isSkipped(const QString &upperName)
{
    for (const char *name : skippedParameters)
        if (upperName == QLatin1String(name))
            return true;
    return false;
}

// A name as read from the request: bytes that were not UTF-8 arrive as U+FFFD,
// which a name therefore may not hold; nor a NUL.
bool isSentName(const QString &name)
{
    return velk::HttpServer::isCleanText(name) && !name.contains(QChar::ReplacementCharacter);
}

// Address values are hexadecimal whether or not they carry "0x".
QString asHex(const QString &text)
{
    return text.left(2).toUpper() == QLatin1String("0X") ? text : QStringLiteral("0x") + text;
}

// The address parameters, each code standing for the one that is missing.
struct AddressParameter
{
    const char *name;
    quint16 missingCode;
};

const AddressParameter addressParameters[] = {{"wmbMan", ostrel::ErrNoWmbMan},
                                              {"wmbId", ostrel::ErrNoWmbId},
                                              {"wmbDev", ostrel::ErrNoWmbDev},
                                              {"wmbVer", ostrel::ErrNoWmbVer}};

} // namespace

bool Api::readAndSaveTechData()
{
    TechParams params;
    quint16 code = readTechData(params);
    if (code == 0 && params.present)
        code = saveTechData(params);
    server->setErrorCode(code);
    return code == 0;
}

quint16 Api::readTechData(TechParams &params)
{
    wmbus::DevStruct dev;
    const QString deviceIdText = server->requestParameter(QStringLiteral("DeviceId")).toString();
    if (deviceIdText.isEmpty()) {
        QVariant sent[std::size(addressParameters)];
        bool anyPresent = false;
        for (size_t i = 0; i < std::size(addressParameters); ++i) {
            sent[i] = server->requestParameter(QLatin1String(addressParameters[i].name));
            anyPresent = anyPresent || sent[i].isValid();
        }
        if (!anyPresent) {
            emit server->toLog(velk::LogInf, tr("Технологические данные не найдены."));
            return ostrel::ErrOk;
        }
        for (size_t i = 0; i < std::size(addressParameters); ++i) {
            if (!sent[i].isValid())
                return addressParameters[i].missingCode;
            if (i == 0 && sent[0].toString().size() != 3)
                return ostrel::ErrBadWmbMan;
        }
        dev.manId = wmbus::WMBus::manIdToWord(sent[0].toString());
        dev.identNum = velk::Convert::strToIntDef<quint32>(asHex(sent[1].toString()), 0);
        dev.devType = velk::Convert::strToIntDef<quint8>(asHex(sent[2].toString()), 0);
        dev.version = velk::Convert::strToIntDef<quint8>(asHex(sent[3].toString()), 0);
    } else {
        emit server->toLog(velk::LogWrn,
                           tr("   ВНИМАНИЕ! Устаревший формат идентификации устройства (параметр DeviceId)."));
        // MMMM IIIIIIII TT VV, most significant first.
        const quint64 packed = velk::Convert::strToIntDef<quint64>(asHex(deviceIdText), 0);
        dev.manId = quint16(packed >> 48);
        dev.identNum = quint32(packed >> 16);
        dev.devType = quint8(packed >> 8);
        dev.version = quint8(packed);
    }

    emit server->toLog(velk::LogInf, tr("   wmbManId: ") + QStringLiteral("0x") + velk::Convert::intToHex(dev.manId, 4)
                                         + QStringLiteral(" (") + wmbus::WMBus::wordToManId(dev.manId)
                                         + QLatin1Char(')'));
    if (!wmbus::WMBus::itsCorrectManId(dev.manId))
        return ostrel::ErrBadWmbMan;
    emit server->toLog(velk::LogInf, tr("   wmbIdentNum: ") + velk::Convert::intToTextZero(dev.identNum, 8));
    bool bcd = false;
    velk::Convert::bcdDecodeUnsigned(dev.identNum, &bcd);
    if (!bcd)
        return ostrel::ErrBadWmbId;
    emit server->toLog(velk::LogInf, tr("   wmbVer: ") + QStringLiteral("0x") + velk::Convert::intToHex(dev.version, 2));
    emit server->toLog(velk::LogInf, tr("   wmbDevType: ") + QStringLiteral("0x") + velk::Convert::intToHex(dev.devType, 2)
                                         + QStringLiteral(" - ") + wmbus::WMBus::getDevTypeNameText(dev.devType));

    // Posted parameters only, in the order of their names.
    QVector<ostrel::ValueStruct> values;
    const QMap<QString, QString> &posted = server->postParameters();
    for (auto it = posted.cbegin(); it != posted.cend(); ++it) {
        const QString upperName = it.key().toUpper();
        if (isSkipped(upperName))
            continue;
        if (!isSentName(it.key()) || server->requestParameterMalformed(it.key()))
            return ostrel::ErrRequestRead;
        ostrel::ValueStruct value;
        if (const TechParameter *known = findTechParameter(upperName)) {
            value.titleId = known->titleId;
            value.edId = known->edId;
            value.val = it.value();
        } else {
            value.val = it.key() + QStringLiteral(": ") + it.value();
        }
        values.append(value);
        server->debugLine(QStringLiteral("   ") + ostrel::Ostrel::getTitleText(value.titleId)
                          + (value.titleId != 0 ? QStringLiteral(": ") : QString()) + value.val
                          + QLatin1Char(' ') + ostrel::Ostrel::getEdText(value.edId));
    }

    emit server->toLog(velk::LogInf, tr("   Проверка наличия устройства в БД."));
    const quint16 code = server->getDeviceId(dev, params.deviceId);
    if (code != 0)
        return code;
    params.values = values;
    params.present = true;
    return ostrel::ErrOk;
}

quint16 Api::saveTechData(const TechParams &params)
{
    const quint16 code = saveTechnicalValues(params.deviceId, QDateTime::currentDateTimeUtc(), params.values);
    if (code == 0)
        emit server->toLog(velk::LogInf, tr("Технологические данные успешно сохранены."));
    return code;
}

} // namespace kvel
