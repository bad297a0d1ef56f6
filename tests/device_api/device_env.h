#pragma once
// Settings files and small helpers of the device program's tests.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "common/testdb.h"

namespace devtest {

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

// "server.cnf" for database `db` on the throwaway cluster (or on `port`), with
// the further keys of `extra` ("log", "dbg", "get_enable" ...).
inline QByteArray serverCnf(const QString &db, const QByteArray &extra = "log=false\n", int port = 0)
{
    return "[ostrel]\nserver=" + TestDb::host().toUtf8() + "\nport="
           + QByteArray::number(port ? port : TestDb::port()) + "\ndb=" + db.toUtf8() + "\nuser="
           + TestDb::user().toUtf8() + "\npassword=\n" + extra;
}

} // namespace devtest
