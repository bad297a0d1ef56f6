// The device program's request handler: its table of commands, the request
// driver and the bounds every device request is checked against first.
#include "device_api/api.h"

#include <QCoreApplication>

#include "device_api/device_frame.h"
#include "server/program_start.h"

namespace kvel {

namespace {

using Row = ostrel::CommandRow<Api>;

// The name sent as "CMD" is trimmed and lower-cased before the lookup.
const Row commandTable[] = {
    Row{"devval", 0, QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи показаний от устройства."), &Api::cmd_DevVal,
        ostrel::AnswerOK}
        .withBefore(&Api::deleteOldTmpDev),
    {"devstat", 1, QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи статуса от устройства."), &Api::cmd_DevStat,
     ostrel::AnswerOK},
    {"devadd", 2, QT_TRANSLATE_NOOP("kvel::Api", "Команда добавления устройства."), &Api::cmd_DevAdd,
     ostrel::AnswerOK},
    {"rssival", 3, QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи данных RSSI от устройства."),
     &Api::cmd_RSSIVal, ostrel::AnswerOK},
    {"bindata", 4, QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи бинарных данных от устройства."),
     &Api::cmd_BinData, ostrel::AnswerOK},
    {"gettask", 5, QT_TRANSLATE_NOOP("kvel::Api", "Команда запроса списка заданий для приборов."),
     &Api::cmd_GetTask, ostrel::AnswerTable},
    Row{"taskresult", 6,
        QT_TRANSLATE_NOOP("kvel::Api", "Команда передачи результатов выполнения заданий для приборов."),
        &Api::cmd_TaskResult, ostrel::AnswerTable}
        .withAfter(&Api::cmd_GetTask),
    {"importtarsa", 7, QT_TRANSLATE_NOOP("kvel::Api", "Команда импорта показаний с сервера Тарса LoRaWan."),
     &Api::cmd_ImportTarsa, ostrel::AnswerOK},
};

// No caller from the request, no check before the database.
const ostrel::CommandRules rules = {ostrel::CallerData::None, ostrel::CommandName::Folded, nullptr};

// True when `count` keeps to `limit`; else the request is refused whole, so
// that the sender can split it and send it again: ErrDataSize and a log line.
bool countAllowed(ostrel::HttpOstrelServer &server, int count, int limit, const QString &countLine)
{
    if (count <= limit)
        return true;
    emit server.toLog(velk::LogErr, countLine.arg(count).arg(limit)
                                        + Api::tr("Запрос не обработан, его следует разделить на части."));
    server.setErrorCode(ostrel::ErrDataSize);
    return false;
}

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
    return ostrel::ProgramStart::commandExists(*server, commandTable, cmdList, cmd);
}

void Api::runProcess()
{
    ostrel::ProgramStart::runCommand(*this, commandTable, rules);
}

bool Api::blockCountAllowed(int count)
{
    return countAllowed(*server, count, server->settings.max_blocks,
                        tr("Блоков данных в запросе: %1, допускается не более %2. "));
}

bool Api::recordCountAllowed(int count)
{
    return countAllowed(*server, count, server->settings.max_records,
                        tr("Записей данных в блоках запроса может быть до %1, допускается не более %2. "));
}

bool Api::requireData(QByteArray &data, int minSize)
{
    const QString name = QStringLiteral("DATA");
    if (!server->hasBinParameter(name)) {
        server->setErrorCode(ostrel::ErrNoData);
        return false;
    }
    data = server->requestBinParameter(name);
    if (data.size() < minSize) {
        server->setErrorCode(ostrel::ErrDataSize);
        return false;
    }
    return true;
}

} // namespace kvel
