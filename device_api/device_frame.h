#pragma once
// The server frame in the device program's own forms: a shorter envelope with
// the text always present, a "DateTime" cookie, no cross-origin header, no
// HTTPS-only rule, and the caller check over users with companies.
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include "server/http_ostrel_server.h"

namespace kvel {

class DeviceFrame : public ostrel::HttpOstrelServer
{
    Q_OBJECT

public:
    explicit DeviceFrame(QObject *parent = nullptr);
    // The same with the executable's directory given (a test).
    DeviceFrame(const QString &exeDir, QObject *parent);

    // Not called by the device program; kept for the user table's companies.
    bool checkAuthData() override;

    // "<DateTime>yyyy-MM-dd HH:mm:ss</DateTime>": the text of an answer without one.
    static QString defaultText(const QDateTime &now);

    // "DATA" of up to this many bytes reaches a command ("bindata" stores it
    // whole); the body may exceed it by the form around it, and no more.
    static constexpr qint64 maxDataSize = 16 * 1024 * 1024;
    static constexpr qint64 maxFormOverhead = 64 * 1024;

protected:
    void setResponseHeaders(const QDateTime &now) override;
    QJsonObject buildEnvelope(const QDateTime &now) override;

private:
    // No HTTPS-only rule, the device program's body bound.
    void setDeviceRules();
};

} // namespace kvel
