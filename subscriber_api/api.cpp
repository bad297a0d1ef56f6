// The subscriber program's request handler: its table of commands and the
// request driver from the checks to the one answer.
#include "subscriber_api/api.h"

#include <QCoreApplication>

#include "server/program_start.h"

namespace abon {

namespace {

using Row = ostrel::CommandRow<Api>;
constexpr ostrel::CallerCheck callerChecked = ostrel::CallerCheck::Before;

// The name sent as "CMD" is taken as sent (exact, case kept). The update
// commands answer OK, the others their table. "Get_DeviceValue" checks its
// caller itself, in the statement that checks the device.
const Row commandTable[] = {
    {"Get_AbonentData", 0, QT_TRANSLATE_NOOP("abon::Api", "Команда чтения данных от абонента."),
     &Api::cmd_Get_AbonentData, ostrel::AnswerTable, callerChecked},
    {"Add_Abonent_Extended", 1, QT_TRANSLATE_NOOP("abon::Api", "Команда добавления данных абонента."),
     &Api::cmd_Add_Abonent_Extended, ostrel::AnswerTable},
    {"Get_ManufTable", 2, QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы производителей приборов."),
     &Api::cmd_Get_ManufTable, ostrel::AnswerTable},
    {"Get_ModelTable", 3, QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы моделей устройств."),
     &Api::cmd_Get_ModelTable, ostrel::AnswerTable},
    {"Get_Objects", 132, QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы объектов абонента."),
     &Api::cmd_Get_Objects, ostrel::AnswerTable, callerChecked},
    {"Get_ObjDeviceList", 133, QT_TRANSLATE_NOOP("abon::Api", "Команда получения таблицы приборов по Id объекта."),
     &Api::cmd_Get_ObjDeviceList, ostrel::AnswerTable, callerChecked},
    {"Get_DeviceValue", 134,
     QT_TRANSLATE_NOOP("abon::Api", "Команда получения последнего показания прибора учета."),
     &Api::cmd_Get_DeviceValue, ostrel::AnswerTable},
    {"Get_DeviceValuesPeriod", 135,
     QT_TRANSLATE_NOOP("abon::Api", "Команда выборки показаний прибора учета за указанный период."),
     &Api::cmd_Get_DeviceValuesPeriod, ostrel::AnswerTable, callerChecked},
    {"Get_ObjectsValue", 136,
     QT_TRANSLATE_NOOP("abon::Api",
                       "Команда выборки показаний приборов учета на объекте за определенный месяц."),
     &Api::cmd_Get_ObjectsValue, ostrel::AnswerTable, callerChecked},
    {"Upd_Abonent", 137, QT_TRANSLATE_NOOP("abon::Api", "Команда редактирования профиля абонента"),
     &Api::cmd_Upd_Abonent, ostrel::AnswerOK, callerChecked},
    {"Upd_AbonentPass", 144, QT_TRANSLATE_NOOP("abon::Api", "Команда изменения пароля абонента"),
     &Api::cmd_Upd_AbonentPass, ostrel::AnswerOK, callerChecked},
    {"Upd_DeviceName", 145, QT_TRANSLATE_NOOP("abon::Api", "Команда изменения названия прибора"),
     &Api::cmd_Upd_DeviceName, ostrel::AnswerOK, callerChecked},
};

// The caller comes with the request; a bad unit is answered even when the
// database is down.
const ostrel::CommandRules rules = {ostrel::CallerData::InRequest, ostrel::CommandName::AsSent,
                                    &ostrel::HttpOstrelServer::checkEdRecalcParameters};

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
    return ostrel::ProgramStart::commandExists(*server, commandTable, cmdList, cmd);
}

void Api::runProcess()
{
    ostrel::ProgramStart::runCommand(*this, commandTable, rules);
}

} // namespace abon
