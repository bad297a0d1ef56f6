#pragma once
// What the SQL driver does not give: the connection's own libpq handle for its
// notices and for a watch that cuts it when the server stops answering, and a
// login probe that reads the SQLSTATE of a refused connection.
#include <QSqlDatabase>
#include <QString>

namespace ostrel {

class Database;
struct DbParams;

class PqLink
{
public:
    // Margin over the statement time-out before the watch cuts a statement
    // that got no answer: a live server's own time-out answers first.
    static constexpr int stallMarginMs = 2000;
    // How often the watch looks at the connection.
    static constexpr int watchTickMs = 250;

    // The driver opens a connection, whose handle is not known until it is
    // open: when that takes `limitMs`, the sockets it made are shut down, so a
    // server that stopped answering after the connection was made (the
    // driver's own statements wait without bound) fails the opening.
    // endOpening() when the driver returned. Meanwhile standard error is a
    // memory file: libpq writes a notice of the login there before its
    // processor can be set. endOpening() gives what was written (at most
    // `loginNoticeBytes`) and restores standard error.
    static void watchOpening(qint64 limitMs);
    static QString endOpening();
    static constexpr int loginNoticeBytes = 4096;
    // After `db` opened: what libpq says about the connection outside a
    // statement's result (notices, an error that came while it was idle) goes
    // to `owner`'s log instead of standard error, and the connection is
    // watched: a statement that has waited `stallMs` without any answer of the
    // server gets its socket shut down, so that it and every later statement
    // fail at once. One connection of the process is watched, the newest.
    // False when the driver gives no libpq handle (nothing changed then).
    static bool attach(const QSqlDatabase &db, Database *owner, qint64 stallMs);
    // A statement starts: whatever waited before it has got its answer.
    static void progress();
    // True once after the watch cut a connection.
    static bool takeCut();

    // Why `db` halted (see Database::exec), or null. The halt is kept with the
    // connection's own libpq handle, beside the watch's state: every unit on
    // the connection sees it, and it ends with the handle (closed, opened
    // again, reset).
    static const char *halted(const QSqlDatabase &db);
    // Halts `db` for `why` (a text that lives as long as the process); false
    // when the driver gives no libpq handle.
    static bool halt(const QSqlDatabase &db, const char *why);

    // Connects once more as `params` say, within `timeoutMs`, only to learn why
    // the server refused: its SQLSTATE, or empty when nothing answered (nothing
    // listened, the time ran out, the connection was cut) or it let us in.
    static QString refusalState(const DbParams &params, int timeoutMs);
    // A refusal that may pass on a later attempt: none at all, class 08
    // (connection exception), 57P03 (cannot connect now) and 53300 (too many
    // connections). A wrong password, an unknown role or database do not.
    static bool mayPassLater(const QString &sqlState);
    // The SQLSTATE in a verbose libpq message ("<severity>:  <code>: <text>"),
    // whatever language the severity and the text are in; empty when none.
    static QString sqlStateOf(const QString &verboseMessage);
};

} // namespace ostrel
