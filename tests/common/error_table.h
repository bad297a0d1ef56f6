#pragma once
// The users' table of error codes (docs/error-codes.md), made from the code's
// own list: the names of ostrel::ErrorCode as metering/ostrel_errors.h declares
// them and the texts of Ostrel::getErrorText. tool_error_table prints it and
// tst_error_table fails when the file in docs/ is not what it prints.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>

#include "metering/ostrel_global.h"

namespace errortable {

const QString headerPath = QStringLiteral("metering/ostrel_errors.h");
const QString docPath = QStringLiteral("docs/error-codes.md");

// Code -> name of every enumerator of the header's text; a code declared twice
// keeps its names joined by ", " so that the check below can see it.
inline QMap<int, QString> codeNames(const QString &header)
{
    QMap<int, QString> names;
    const QRegularExpression entry(QStringLiteral("^\\s*(Err\\w+)\\s*=\\s*(\\d+)\\s*,?"),
                                   QRegularExpression::MultilineOption);
    for (auto it = entry.globalMatch(header); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString &name = names[m.captured(2).toInt()];
        name += (name.isEmpty() ? QString() : QStringLiteral(", ")) + m.captured(1);
    }
    return names;
}

inline bool readHeader(const QString &sourceRoot, QString &text)
{
    QFile f(sourceRoot + QLatin1Char('/') + headerPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    text = QString::fromUtf8(f.readAll());
    return true;
}

// The codes that have a text, up to the first one past the table's end (whose
// text is that of an unknown code).
inline QList<int> textCodes()
{
    const QString unknown = ostrel::Ostrel::getErrorText(0xFFFF);
    QList<int> codes;
    for (int code = 0; code < 0xFFFF; ++code) {
        const QString text = ostrel::Ostrel::getErrorText(quint16(code));
        if (text == unknown)
            break;
        if (!text.isEmpty())
            codes << code;
    }
    return codes;
}

// When a command answers each code, in the users' words, by the code's name.
// Every code the programs' sources name has a line (tst_error_table checks it);
// a code they do not name answers nowhere and has none.
struct Meaning
{
    const char *name;
    const char *text;
};

const Meaning meanings[] = {
    {"ErrOk", "Success."},
    {"ErrUnknownCmd", "`CMD` names no command of the program."},
    {"ErrNoCmd", "The request has no `CMD`."},
    {"ErrNoDate", "Get_DeviceValuesPeriod without `DateEnd` (the text names `Date`)."},
    {"ErrNoWmbMan", "devval: technical parameters name a device without `wmbMan`."},
    {"ErrNoWmbId", "devval: technical parameters name a device without `wmbId`."},
    {"ErrNoWmbDev", "devval: technical parameters name a device without `wmbDev`."},
    {"ErrNoWmbVer", "devval: technical parameters name a device without `wmbVer`."},
    {"ErrBadWmbMan", "A device address whose manufacturer is not three letters A to Z: a devval block, devadd entry, "
                     "devstat or taskresult packet, or `wmbMan`."},
    {"ErrBadWmbId", "An identification number that is not eight BCD digits (a devval block, devadd entry, devstat "
                    "or taskresult packet, `wmbId`); Add_Abonent_Extended: an element's `identNum` missing or out of "
                    "range."},
    {"ErrBadWmbVer", "Add_Abonent_Extended: an element's `ver` missing or not 0 to 255."},
    {"ErrNoDatabase", "The database cannot be reached (refused, timed out, wrong role or password)."},
    {"ErrNoDbConnection", "gettask or taskresult, or the storing of a block or uplink, found no open database "
                          "connection."},
    {"ErrGetForbidden", "A GET request while `get_enable=false`."},
    {"ErrDeviceQuery", "The look-up of a device failed (a devadd entry, a devval block or uplink: send it again; "
                       "Get_ObjectsValue)."},
    {"ErrDeviceNotInDb", "The device is not registered: a devval block (its reading is kept 30 days in "
                         "\"TmpDevTable\"), technical parameters, devstat, a pulse counter without channel rows."},
    {"ErrArchiveRecordExists", "A reading of this device and minute is stored already (devval block, uplink); the "
                               "first one stays."},
    {"ErrArchiveQuery", "Storing a reading failed: send the block or uplink again."},
    {"ErrBadQueryResult", "A stored device row cannot be read: its \"IdentNum\" is not eight decimal digits (a "
                          "negative one) or its \"Id\" not a number; Get_DeviceValue and Get_DeviceValuesPeriod "
                          "of such a meter."},
    {"ErrBadDevType", "Add_Abonent_Extended: an element's `devType` missing or not 0 to 255."},
    {"ErrBadIdentNum", "Not answered: only written to the log when an unregistered device's number has no decimal "
                       "form."},
    {"ErrBadManId", "Add_Abonent_Extended: an element's `manId` missing, or neither three capital letters nor a "
                    "valid packed code."},
    {"ErrQuery", "A statement could not be run for want of a database query: a fault of the program."},
    {"ErrDeviceExists", "devadd: the entry's device is registered already (`6B`)."},
    {"ErrDeviceInsert", "devadd: adding the entry's device failed (`6D`): send it again."},
    {"ErrNoDeviceId", "A reading command or Upd_DeviceName without `DevId`."},
    {"ErrAbonentQuery", "The caller check failed in the database (never read as no such subscriber); Upd_Abonent "
                        "or Upd_AbonentPass: the change failed."},
    {"ErrTimeTooOld", "A reading dated more than 6 calendar months before the server's time (devval block, "
                      "uplink)."},
    {"ErrAbonentExists", "Add_Abonent_Extended: a subscriber with that e-mail exists; Upd_Abonent: the new login "
                         "or e-mail is another subscriber's login or e-mail."},
    {"ErrTimeInFuture", "A reading dated more than 300 seconds after the server's time (devval block, uplink); "
                        "Get_ObjectsValue: the report day is in the future."},
    {"ErrNoTimeShift", "A reading command: the meter's address has no time shift."},
    {"ErrBadTimeShift", "Add_Abonent_Extended: `timeShift` is not a whole number."},
    {"ErrHttpsOnly", "The subscriber program with `https_only=true`, and the request did not come over HTTPS."},
    {"ErrBadJson", "A stored reading (\"JsonVal\", reading commands) or task list (\"JsonTask\", taskresult) is "
                   "not the JSON the program expects."},
    {"ErrQueryFailed", "A database statement failed (logged with the database's message, never its values)."},
    {"ErrDecrypt", "`Auth` cannot be decrypted: its hex digits (`0-9`, `a-f`, `A-F`; every other character "
                   "is skipped), paired from the end with a lone first digit a byte of its own, make no whole "
                   "number of 16-byte blocks. 31 or 32 digits make one block, 63 or 64 two, 95 or 96 three; any "
                   "other count, none included, answers 134, and so does every token while the server's `key` "
                   "is empty. An `Auth` of blanks only is there and has no digit: 134, for every `CMD`, "
                   "Get_AbonentData without `Login` included."},
    {"ErrBadDecrypted", "`Auth` decrypts, but not to the one form the server makes: a login without control "
                        "characters, `:` and the password's MD5 as 32 lower-case hex digits (the decrypted text is "
                        "read up to its first zero byte, and white space at its ends is dropped, before its form is "
                        "checked). A token made under another key, random hex, or a hash in capitals or of other "
                        "characters answers 135."},
    {"ErrNoAuthData", "No `Auth` (or an empty one), and `CMD` is neither Get_AbonentData nor Get_UserData (those answer 284 "
                      "without `Login`); a request without `CMD` too. An `Auth` of blanks only is not missing: it "
                      "answers 134."},
    {"ErrBadAuthData", "`Auth` decrypts to nothing."},
    {"ErrUserQuery", "Not answered: the device program checks no caller."},
    {"ErrBadLogin", "No registered subscriber with the token's (or `Login`'s) login or e-mail and password."},
    {"ErrUserDisabled", "The caller's account is disabled."},
    {"ErrCommandDenied", "Get_ObjDeviceList: the object is another subscriber's; Get_ObjectsValue: no such object, "
                         "or another subscriber's."},
    {"ErrAbonentNotFound", "Get_ObjDeviceList: no meter on the object (or no such object); the meter of a reading "
                           "command, or the object of Get_ObjectsValue, belongs to no subscriber; Upd_Abonent or "
                           "Upd_AbonentPass changed no row (the built-in root user has none)."},
    {"ErrNoObjectId", "Get_ObjDeviceList or Get_ObjectsValue without `ObjectId`."},
    {"ErrDeviceDuplicate", "Add_Abonent_Extended: a meter of that radio address is installed already."},
    {"ErrNoKortan", "gettask or taskresult without `KORTAN`."},
    {"ErrBadKortan", "gettask or taskresult: `KORTAN` is not 8 characters holding a number of at least 0."},
    {"ErrIdQuery", "A statement that adds a row gave no usable id back."},
    {"ErrNoData", "A device command without `DATA` (bindata: also an empty one)."},
    {"ErrUnknownDataFormat", "importtarsa: no uplink of the request reached a decoder (every DevEUI unknown, or "
                             "every block skipped)."},
    {"ErrBadDateTime", "A date and time that is no valid date: devstat's clock, the time of a LoRa payload of "
                       "format 4 or 6 to 9, a devval block's or uplink's date record."},
    {"ErrBadDev", "devstat: a concentrator model above 3."},
    {"ErrBadStatus", "devstat: an event above 8."},
    {"ErrDataSize", "`DATA` too short for its packet, or more blocks or entries than `max_blocks`; a devval block "
                    "or uplink: fewer bytes left than a block needs, parsing stops."},
    {"ErrChecksum", "The CRC differs in both byte orders (a devval block, devstat)."},
    {"ErrBadDif", "A data record that carries no value: data field 0 or 8, a special function, or a "
                  "variable-length field with an LVAR of 00, C0, D0, or E0 and up."},
    {"ErrBadVif", "LoRa format 2: the payload ends inside a record's VIF."},
    {"ErrUnexpectedEnd", "The data end inside a record (a devval block, an uplink of format 1 or 2)."},
    {"ErrBadReading", "A negative main reading (energy, volume or mass) in a devval block or uplink; LoRa format 2: "
                      "a record without a value."},
    {"ErrPacketLength", "A block's L is too small, or the block runs past the end of `DATA` (devval, importtarsa)."},
    {"ErrFileOpen", "bindata: the dump file could not be opened or written, or `DATA` is over 16 MiB."},
    {"ErrBadContent", "Add_Abonent_Extended: `address`, `obj` or a coordinate too long."},
    {"ErrBadNumberParam", "A numeric parameter that is not a whole number in its range (`DevId`, `ObjectId`, `Id` "
                          "filters, `Day`, `Month`)."},
    {"ErrTooManyDife", "A data record with more than eleven DIFEs."},
    {"ErrTooManyVife", "A data record with more than eleven VIFEs."},
    {"ErrBadNumber", "A sum of tariffs or pipes over a value that is no number (a text value)."},
    {"ErrNoDateTime", "A devval block without a date and time record; LoRa formats 3 and 5: the payload's time is "
                      "no valid date."},
    {"ErrPacketSize", "A LoRa payload shorter than its format needs (formats 4, 6 to 9)."},
    {"ErrInvalidDateTime", "Not answered: an uplink whose reception time is no date is skipped without a code."},
    {"ErrRecordExists", "devstat or technical parameters: a technical row of this device and minute is stored "
                        "already."},
    {"ErrSomeDevicesNotStored", "devval or importtarsa: some block or uplink was not stored."},
    {"ErrRequestRead", "The request cannot be read (a broken body, over the size limit, too many parameters), or a "
                       "text parameter without a check of its own holds a NUL or bytes that are not UTF-8."},
    {"ErrAccountNotActivated", "The caller's account is not activated."},
    {"ErrBadId", "Add_Abonent_Extended: an element's `modelId` missing or not a whole number."},
    {"ErrNoPassword", "No password, in any body form: Add_Abonent_Extended `password`, Get_AbonentData (with "
                      "`Login`) `Password` or Upd_AbonentPass `Password` absent, empty or of blanks only, or in a "
                      "JSON body `true`, `false`, `null`, an object or an array."},
    {"ErrNoObjType", "Add_Abonent_Extended without `objType`."},
    {"ErrBadObjType", "Add_Abonent_Extended: `objType` not a whole number from 0 to 32767."},
    {"ErrNoObj", "Add_Abonent_Extended without `obj`."},
    {"ErrBadBcd", "A BCD value with a digit above 9 (devval block, uplink)."},
    {"ErrUnknownUserStatus", "Not answered: the device program checks no caller."},
    {"ErrNoName", "Add_Abonent_Extended without `name`; Upd_DeviceName without `Name`."},
    {"ErrRecordNotFound", "Not answered: no command looks up a device's company."},
    {"ErrDeviceNotFound", "A reading command or Upd_DeviceName: no such meter in service, or another subscriber's; "
                          "Add_Abonent_Extended: a stored meter it takes over was deleted meanwhile."},
    {"ErrBadFieldDevType", "A stored device row whose \"DevType\" is not a number."},
    {"ErrBadFieldVer", "A stored device row whose \"Ver\" is not a number."},
    {"ErrBadDate", "`DateEnd` (Get_DeviceValuesPeriod) or `Date` (Get_ObjectsValue) is not a date `yyyy-MM-dd`."},
    {"ErrBadPeriod", "Get_DeviceValuesPeriod: `Period` is none of hour, day, month and year."},
    {"ErrBadFieldId", "Not answered: no command looks up a device's company."},
    {"ErrNoTable", "Not answered: only the frame's queries that no command calls use it."},
    {"ErrCompanyQuery", "Not answered: the device program checks no caller."},
    {"ErrBadFieldArcDate", "Get_DeviceValue: the meter has no reading stored yet; any reading command: a stored "
                           "reading without a readable time."},
    {"ErrBadFieldRecDate", "Not answered: only the frame's queries that no command calls use it."},
    {"ErrBadEdTeplo", "`EdTeplo` is none of the heat units."},
    {"ErrBadEdElectro", "`EdElectro` is none of the energy units."},
    {"ErrBadEdVoda", "`EdVoda` is neither 10 nor 11."},
    {"ErrBadEdGas", "`EdGas` is neither 10 nor 11."},
    {"ErrBadPostIndex", "Add_Abonent_Extended: `postIndex` longer than 10 characters."},
    {"ErrNoLogin", "Get_AbonentData (or Get_UserData) without `Auth` and without `Login`, or with `Login` "
                   "empty."},
    {"ErrBadDateStart", "Get_DeviceValuesPeriod: `DateStart` missing or not a date `yyyy-MM-dd`."},
    {"ErrNoConcentratorDevices", "gettask: no \"TaskTable\" row of a status-0 meter for this concentrator; "
                                 "taskresult: none of this meter."},
    {"ErrNoEmail", "Add_Abonent_Extended without `email`, or with one that is empty or of white space only (blanks, "
                   "tabs, NBSP, U+3000: what a login loses at its ends)."},
    {"ErrNoAddress", "Add_Abonent_Extended without `address`."},
    {"ErrNoDevicesParam", "Add_Abonent_Extended without `devices`."},
    {"ErrBadDeviceList", "Add_Abonent_Extended: `devices` is not a JSON array of 1 to 100 objects, or a `zavNum` "
                         "is too long."},
    {"ErrModelNotFound", "Add_Abonent_Extended: no model with an element's `modelId`."},
    {"ErrObjectExists", "Add_Abonent_Extended: the address has an object of that name and type already."},
    {"ErrBadPrecise", "A `Precise...` parameter that is not 0 to 10."},
    {"ErrInvalidName", "A name too long or with a character not allowed (Add_Abonent_Extended `name`, Upd_Abonent "
                       "`Name`, Upd_DeviceName `Name`)."},
    {"ErrInvalidLogin", "Upd_Abonent: a `Login` too long, with a character not allowed, or of white space only."},
    {"ErrInvalidMail", "An e-mail too long or holding a colon or a control character (Add_Abonent_Extended "
                       "`email`, Upd_Abonent `Mail`), or not of the form name@domain.tld or of white space only "
                       "(Upd_Abonent `Mail`). White space at an e-mail's ends is dropped first."},
    {"ErrInvalidPhone", "A phone too long or not of the allowed form (Add_Abonent_Extended `phone`, Upd_Abonent "
                        "`Phone`)."},
    {"ErrInvalidPassword", "Upd_AbonentPass: a `Password` over 100 characters or with white space (one of blanks "
                           "alone is no password: 218)."},
    {"ErrInvalidNote", "Add_Abonent_Extended: an element's `name` longer than 200 characters."},
    {"ErrUnknownFormat", "importtarsa: the model's format has no decoder (0, 100, another), a format 7 payload of "
                         "another packet type, or a format 3 or 5 payload shorter than 8 bytes."},
};

inline QString meaningOf(const QString &name)
{
    for (const Meaning &m : meanings)
        if (name == QLatin1String(m.name))
            return QString::fromUtf8(m.text);
    return QString();
}

// The names of ErrorCode that the programs' sources use: every file of their
// folders but the header that declares them.
inline QStringList usedNames(const QString &sourceRoot)
{
    QStringList names;
    const QRegularExpression word(QStringLiteral("\\b(Err[A-Z]\\w*)\\b"));
    for (const char *folder : {"foundation", "metering", "server", "device_api", "subscriber_api"}) {
        QDirIterator it(sourceRoot + QLatin1Char('/') + QLatin1String(folder),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1Char('/') + headerPath))
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (auto m = word.globalMatch(QString::fromUtf8(f.readAll())); m.hasNext();) {
                const QString name = m.next().captured(1);
                if (!names.contains(name))
                    names << name;
            }
        }
    }
    return names;
}

// A table cell: a line break or a bar would end the cell early.
inline QString cell(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// The whole file, for the names of `names`.
inline QString markdown(const QMap<int, QString> &names)
{
    QList<int> codes = textCodes();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (!codes.contains(it.key()))
            codes << it.key();
    std::sort(codes.begin(), codes.end());

    QString out = QStringLiteral(
        "# Error codes\n"
        "\n"
        "Every answer of both programs carries a code in `\"info\".\"errorCode\"`: 0 for success, any other for the\n"
        "reason of a refusal. The subscriber program adds the code's text as `\"info\".\"errorText\"`. The device\n"
        "program answers without texts: it reports the code of each block or uplink as four hexadecimal digits\n"
        "followed by a blank in `\"text\"` (`001C` is 28) and the code of each `devadd` entry as two or four\n"
        "hexadecimal digits (`6B` is 107); the **Hex** column gives these forms.\n"
        "\n"
        "The texts are the programs' own, in Russian, exactly as the subscriber program answers them; the **Name**\n"
        "column is the code's name in the source. A code between 0 and the last one listed that has no row here\n"
        "answers an empty `\"errorText\"`; a code beyond it answers \"Неизвестная ошибка.\". The **When** column\n"
        "says when a command answers the code (see the commands in subscriber-api.md and device-api.md); a code\n"
        "without it is named nowhere in the programs and never answered.\n"
        "\n"
        "This file is generated from the programs' list of codes and the meanings in `tests/common/error_table.h`.\n"
        "Do not edit it: after a change to either, run from the repository root (the tool is built with the tests)\n"
        "\n"
        "    build/test/tests/tool_error_table > docs/error-codes.md\n"
        "\n"
        "and the test `metering/tst_error_table` checks that the two agree.\n"
        "\n"
        "| Code | Hex | Name | Text | When |\n"
        "|---:|---|---|---|---|\n");
    for (const int code : qAsConst(codes)) {
        // Upper-case, as the device program writes the codes.
        const QString hex = QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0'));
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                   .arg(QString::number(code), hex, cell(names.value(code)),
                        cell(ostrel::Ostrel::getErrorText(quint16(code))), cell(meaningOf(names.value(code))));
    }
    return out;
}

} // namespace errortable
