#include "subscriber_api/api.h"

#include <QCoreApplication>

#include "server/program_start.h"

namespace abon {

namespace {

// One row of the command table: the name sent as "CMD" (exact), its code, its
// handler, whether the caller must be a subscriber of the database, and how a
// success is answered.
struct CommandRow
{
    const char *name;
    int code;
    bool (Api::*handler)();
    bool checkCaller;
    bool okAnswer;  // sendOK on success, else sendTable
    const char *logText;
};

const CommandRow commandTable[] = {
    {"Get_AbonentData", 0, &Api::cmd_Get_AbonentData, true, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда чтения данных от абонента.")},
    {"Add_Abonent_Extended", 1, &Api::cmd_Add_Abonent_Extended, false, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда добавления данных абонента.")},
    {"Get_ManufTable", 2, &Api::cmd_Get_ManufTable, false, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы производителей приборов.")},
    {"Get_ModelTable", 3, &Api::cmd_Get_ModelTable, false, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы моделей устройств.")},
    {"Get_Objects", 132, &Api::cmd_Get_Objects, true, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы объектов абонента.")},
    {"Get_ObjDeviceList", 133, &Api::cmd_Get_ObjDeviceList, true, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы приборов по Id объекта.")},
    {"Get_DeviceValue", 134, &Api::cmd_Get_DeviceValue, true, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда получения последнего показания прибора учета.")},
    {"Get_DeviceValuesPeriod", 135, &Api::cmd_Get_DeviceValuesPeriod, true, false,
     QT_TRANSLATE_NOOP("abon::Api", "Команда выборки показаний прибора учета за указанный период.")},
    {"Get_ObjectsValue", 136, &Api::cmd_Get_ObjectsValue, true, false,
     QT_TRANSLATE_NOOP("abon::Api",
                       "Команда выборки показаний приборов учета на объекте за определенный месяц.")},
    {"Upd_Abonent", 137, &Api::cmd_Upd_Abonent, true, true,
     QT_TRANSLATE_NOOP("abon::Api", "Команда редактирования профиля абонента")},
    {"Upd_AbonentPass", 144, &Api::cmd_Upd_AbonentPass, true, true,
     QT_TRANSLATE_NOOP("abon::Api", "Команда изменения пароля абонента")},
    {"Upd_DeviceName", 145, &Api::cmd_Upd_DeviceName, true, true,
     QT_TRANSLATE_NOOP("abon::Api", "Команда изменения названия прибора")},
};

} // namespace

Api::Api(QObject *parent)
    : QObject(parent)
{
}

Api::~Api()
{
    delete server;
    server = nullptr;
}

void Api::startProcess()
{
    ostrel::ProgramStart::serveRequest<ostrel::HttpOstrelServer>(*this);
}

bool Api::cmdExists(const QString &cmd)
{
    for (const CommandRow &row : commandTable)
        cmdList.insert(QLatin1String(row.name), row.code);
    if (cmdList.contains(cmd))
        return true;
    server->sendError(1);
    return false;
}

void Api::runProcess()
{
    if (!server->readHttpRequest(true) || server->simpleCmdAnswered)
        return;
    // Taken as sent: not trimmed, case kept.
    const QString cmd = server->requestParameter(QStringLiteral("CMD")).toString();
    if (!cmdExists(cmd))
        return;
    // Before the database: a bad unit is answered even when it is down.
    if (!server->checkEdRecalcParameters())
        return;
    if (!server->connectDataBase())
        return;
    const CommandRow *row = ostrel::ProgramStart::findRow(commandTable, cmdList.value(cmd));
    if (!row) {
        server->sendError(1);
        return;
    }
    if (row->checkCaller && !server->checkAuthData())
        return;

    emit server->toLog(velk::LogInf, tr(row->logText));
    if (!(this->*row->handler)())
        server->sendError(0xFFFF);
    else if (row->okAnswer)
        server->sendOK();
    else
        server->sendTable();
}

void Api::debugLine(const QString &text)
{
    if (server->settings.dbg)
        emit server->toLog(velk::LogDbg, text);
}

} // namespace abon
