#include "device_api/api.h"

#include <QCoreApplication>

#include "device_api/device_frame.h"
#include "server/program_start.h"

namespace kvel {

namespace {

// One row of the command table: the name sent as "CMD" (trimmed, lower case),
// its code, what runs before and after the handler, and how success is answered.
struct CommandRow
{
    const char *name;
    int code;
    void (Api::*before)();
    bool (Api::*handler)();
    bool (Api::*after)();  // runs only when the handler succeeded; its result counts
    bool tableAnswer;      // sendTable on success, else sendOK
    const char *logText;
};

const CommandRow commandTable[] = {
    {"devval", 0, &Api::deleteOldTmpDev, &Api::cmd_DevVal, nullptr, false,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи показаний от устройства.")},
    {"devstat", 1, nullptr, &Api::cmd_DevStat, nullptr, false,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи статуса от устройства.")},
    {"devadd", 2, nullptr, &Api::cmd_DevAdd, nullptr, false,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда добавления устройства.")},
    {"rssival", 3, nullptr, &Api::cmd_RSSIVal, nullptr, false,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи данных RSSI от устройства.")},
    {"bindata", 4, nullptr, &Api::cmd_BinData, nullptr, false,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи бинарных данных от устройства.")},
    {"gettask", 5, nullptr, &Api::cmd_GetTask, nullptr, true,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда запроса списка заданий для приборов.")},
    {"taskresult", 6, nullptr, &Api::cmd_TaskResult, &Api::cmd_GetTask, true,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи результатов выполнения заданий для приборов.")},
    {"importtarsa", 7, nullptr, &Api::cmd_ImportTarsa, nullptr, false,
     QT_TRANSLATE_NOOP("kvel::Api", "Команда импорта показаний с сервера Тарса LoRaWan.")},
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
    ostrel::ProgramStart::serveRequest<DeviceFrame>(*this);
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
    if (!server->readHttpRequest(false) || server->simpleCmdAnswered)
        return;
    const QString cmd = server->requestParameter(QStringLiteral("CMD")).toString().trimmed().toLower();
    if (!cmdExists(cmd))
        return;
    if (!server->connectDataBase())
        return;

    const CommandRow *row = ostrel::ProgramStart::findRow(commandTable, cmdList.value(cmd));
    if (!row) {
        server->setErrorCode(1);
        server->sendError(0xFFFF);
        return;
    }
    emit server->toLog(velk::LogInf, tr(row->logText));
    if (row->before)
        (this->*row->before)();
    bool ok = (this->*row->handler)();
    if (ok && row->after)
        ok = (this->*row->after)();

    if (!ok)
        server->sendError(0xFFFF);
    else if (row->tableAnswer)
        server->sendTable();
    else
        server->sendOK();
}

} // namespace kvel
