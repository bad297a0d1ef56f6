#pragma once
// The process's one PostgreSQL connection and the one way to run SQL on it:
// statements with bound "?" values, locked transactions with savepoints inside,
// the row getters, and the one error line of a failed statement.
// Every value reaches the database bound; a statement without values is run
// as the fixed text it is.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVector>

#include <functional>

#include "foundation/log.h"
#include "metering/ostrel_errors.h"
#include "server/lookup.h"

namespace ostrel {

// Where and as whom the connection is opened.
struct DbParams
{
    QString host;
    QString database;
    QString user;
    QString password;
    int port = 5432;
    int queryTimeoutSecs = 900;  // a statement running longer fails; 0 or less: the default
};

// The spellings of the error line of a failed statement that the commands keep.
enum class DbErrorLine {
    PostgreSql,  // "Ошибка при выполнении запроса PostgreSql: "
    Plain,       // "Ошибка при выполнении запроса: "
    PostgeSql,   // "Ошибка при выполнении запроса PostgeSql: "
    Indented,    // "   Ошибка при выполнении запроса: " (a step of one uplink)
    Silent,      // no line: the caller decides what a failure means and logs it
};

// What the connection knows of its open transaction, in one place. It changes
// only by the steps below, each of which ends by checking these rules, as far
// as the state shows them (holds(), debug builds):
//  - outside a transaction everything is at its start: no savepoint, none to
//    release, no locked transaction running inside, no key held, neither
//    deferred nor lost;
//  - the savepoints are those open on the server, in the order of their
//    making, each a plain name; `nested` counts the locked transactions
//    running inside the open one and is never negative;
//  - the savepoint waiting for its release is the newest one: the savepoint of
//    a nested locked transaction whose steps succeeded. Its RELEASE goes with
//    the next savepoint statement, so none is made over it;
//  - a key is held when it was locked outside any savepoint but the one
//    waiting for its release: no rollback to a savepoint lets it go before
//    the transaction ends;
//  - deferred: nested locked transactions run without savepoints; lost: a
//    statement failed while they were deferred, or one of them failed after
//    another step of it succeeded. A lost transaction sends nothing more and
//    stays lost until it ends, however the deferral ends.
// A step out of balance with the ones before it (a savepoint released that is
// not open, a locked transaction left that was not entered, a release put off
// for one that is not the newest) fails an assertion in debug builds; release
// builds go on with the state the server is left in, as far as it is known.
class TransactionState
{
public:
    bool open() const { return m_open; }
    int nested() const { return m_nested; }
    bool deferred() const { return m_deferred; }
    bool lost() const { return m_lost; }
    bool held(qint64 key) const { return m_heldKeys.contains(key); }
    // Savepoints made and neither released nor waiting for their release.
    int savepoints() const { return m_savepoints.size() - (m_releasePending ? 1 : 0); }

    // BEGIN succeeded.
    void begin();
    // COMMIT or ROLLBACK, or the connection was reset: back to the start.
    void end();
    // Locks taken by the open transaction, held to its end outside any savepoint.
    void locked(const QVector<qint64> &keys);
    // SAVEPOINT, ROLLBACK TO SAVEPOINT and RELEASE SAVEPOINT of `name` succeeded.
    void savepointMade(const QString &name);
    void savepointRolledBack(const QString &name);
    void savepointReleased(const QString &name);
    // The savepoint waiting for its release, no longer waiting; empty when none.
    QString takePendingRelease();
    // The savepoint of a nested locked transaction whose steps succeeded.
    void releaseLater(const QString &name);
    void enterNested();
    void leaveNested();
    void setDeferred(bool deferred);
    void lose();

private:
    bool holds() const;
    void check() const { Q_ASSERT_X(holds(), "TransactionState", "a rule of the transaction's state is broken"); }
    // Where `name` is among the savepoints not waiting for their release, the
    // newest of that name; -1 when it is not one of them.
    int unreleased(const QString &name) const;
    // The savepoints made after the one at `at` are gone.
    void dropAfter(int at);

    bool m_open = false;
    QStringList m_savepoints;
    bool m_releasePending = false;  // the newest savepoint waits for its release
    int m_nested = 0;
    bool m_deferred = false;
    bool m_lost = false;
    QSet<qint64> m_heldKeys;
};

class Database : public QObject
{
    Q_OBJECT

public:
    static constexpr int connectTimeoutSecs = 10;
    // An opening whose connection is refused, or closed as it is set up, is
    // tried again a few times: a pooler whose last login to the server failed
    // refuses a client that finds no server connection, however long ago that
    // was, and only then tries the server again. No attempt starts after the
    // window, so a stopped server is still answered within the connect time-out.
    static constexpr int openAttempts = 5;
    static constexpr int openPauseMs = 250;
    static constexpr int openWindowMs = 2000;
    static constexpr int defaultQueryTimeoutSecs = 900;

    // One step of a transaction: 0 to go on, else the code that ends it.
    using Step = std::function<quint16()>;

    explicit Database(const QString &connectionName, QObject *parent = nullptr);
    // Closes the connection when this object opened it (a unit made only to
    // run statements on a connection opened elsewhere leaves it open).
    ~Database() override;

    // ---- connection ------------------------------------------------------------
    QString connectionName() const;
    void setConnectionName(const QString &name);
    // The named connection (not opened by this call).
    QSqlDatabase connection() const;
    bool isOpen() const;
    // Registers the connection (once per process) and opens it with a connect
    // time-out and the statement time-out, in up to openAttempts attempts;
    // false with the last attempt's text in lastError().
    bool open(const DbParams &params);
    // Ends the connection, its libpq handle and the watch on it, whatever the
    // driver reports of it (a connection the watch cut reads as closed).
    // True when it was open.
    bool close();

    // ---- statements --------------------------------------------------------------
    // A statement cancelled for time (SQLSTATE 57014, or cut by the stall
    // watch) or refused a lock (55P03, 40P01) halts the connection until it
    // is opened again or closed, which is the rest of a request: every later
    // exec, firstRow, begin, lock and savepoint of every unit on it fails at
    // once with ErrQueryFailed, unsent, and the first of them in each unit
    // logs one line saying why.
    // So a request waits out query_timeout once, however many statements it
    // has left. COMMIT, ROLLBACK, ROLLBACK TO and RELEASE SAVEPOINT still run:
    // what was stored before is kept or rolled back as its transaction says.

    // Runs `sql` with `values` bound to its "?" in order: for `query` when
    // given (made on this connection), else on a statement prepared once per
    // connection and text and reused.
    // The rows are read whole as the statement runs and `query` holds them:
    // it reads them by index or name, seeks, and may stay open while other
    // statements run, and reading it sends nothing to the server. A statement
    // that fails after its first rows, or a text one of whose statements
    // fails, fails (`query` then holds no rows).
    // No values: the text runs as it is. 0, or ErrQueryFailed with the error line logged.
    quint16 exec(const QString &sql, const QVariantList &values = {}, QSqlQuery *query = nullptr,
                 DbErrorLine line = DbErrorLine::PostgreSql);
    // The first row of a selection in `row`, empty when nothing matched: 0 or ErrQueryFailed.
    // Statements with values are prepared once per connection and reused.
    quint16 firstRow(const QString &sql, const QVariantList &values, QSqlRecord &row,
                     DbErrorLine line = DbErrorLine::PostgreSql);
    // The same as one of three outcomes: the first row, no row, or failed
    // (ErrQueryFailed, logged as firstRow logs it).
    Lookup lookup(const QString &sql, const QVariantList &values, DbErrorLine line = DbErrorLine::PostgreSql);

    // ---- transactions -----------------------------------------------------------
    // BEGIN; ErrQueryFailed when it fails or a transaction is already open.
    quint16 begin();
    // pg_advisory_xact_lock on each key once, in ascending order, so that two
    // transactions taking the same keys never wait on each other in a circle.
    // One statement for all keys; a key that the transaction took outside any
    // savepoint is held to its end and not asked for again.
    // Inside a transaction only; ErrQueryFailed when a lock fails (a time-out included).
    quint16 lock(QVector<qint64> keys);
    // Savepoints of the open transaction; `name` is a plain identifier.
    // Rolling back to or releasing one ends those made after it.
    quint16 savepoint(const QString &name);
    quint16 rollbackTo(const QString &name);
    quint16 release(const QString &name);
    // COMMIT; ErrQueryFailed when it fails, the transaction being over either way.
    quint16 commit();
    void rollback();
    bool inTransaction() const;

    // BEGIN, the locks, the steps in order, COMMIT. A failed BEGIN or lock gives
    // `openFailCode`, a step its own code, a failed COMMIT ErrQueryFailed; every
    // rolls back and nothing of the steps stays. Inside an open transaction the
    // same runs in a savepoint of its own, so a failure undoes only these steps;
    // while a SavepointsDeferred guard of that transaction lives, it runs
    // without one (see there), and a failure undoes nothing by itself.
    quint16 lockedTransaction(const QVector<qint64> &keys, const QVector<Step> &steps,
                              quint16 openFailCode = ErrQueryFailed);

    // ---- row getters -------------------------------------------------------------
    // A whole number (`out` untouched otherwise); false when null or not one.
    static bool intValue(const QVariant &value, qint64 &out);
    // The same for a column of a row; a missing column is null.
    static bool intValue(const QSqlRecord &row, const QString &column, qint64 &out);
    // "Id" of the first row of `query`: 0, or ErrIdQuery when there is no row, or it is
    // null or not a number (`id` untouched then).
    static quint16 rowId(QSqlQuery &query, qint64 &id);
    // An array literal ("{...}") of these values, bound as one value and cast
    // in the statement (?::bigint[], ?::text[]); texts are quoted and escaped.
    static QString arrayLiteral(const QVector<qint64> &values);
    static QString arrayLiteral(const QStringList &texts);
    // A name that cannot leave its double quotes in a statement.
    static bool isPlainIdentifier(const QString &name);
    // A stored time as UTC: a "timestamp without time zone" comes from the
    // driver as local time, a text ("yyyy-MM-dd[ T]HH:mm:ss[.zzz]") as it is;
    // invalid for anything else.
    static QDateTime utcDateTime(const QVariant &value);

    // The database's text (as errorText gives it) and the statement of the last failure.
    QString lastError() const;
    QString lastStatement() const;

    // The one error line of a failed statement.
    void logFailure(const QString &error, DbErrorLine line = DbErrorLine::PostgreSql);

    // The database's message of a failure with its SQLSTATE code, without the
    // statement or its values: only the first line (no "LINE n:" excerpt, no
    // DETAIL with the key values of other rows), and a quoted text that does not
    // follow the word naming a database object, with the rest of the line, as "…".
    static QString errorText(const QSqlError &error);
    // The first line of a database message, its quoted values cut as errorText does.
    static QString messageLine(const QString &message);
    // What libpq says of the connection outside a statement's result (a notice,
    // an error that came while it was idle): a warning line of the log.
    void logNotice(const QString &message);

signals:
    void toLog(velk::LogType type, QString text);

private:
    friend class SavepointsDeferred;
    // How one attempt to open ended; Refused: the connection could not be made
    // (nothing listened, it was cut, it timed out) or was closed before it could
    // be used, so a later attempt may succeed.
    enum class OpenResult { Open, Refused, Failed };
    OpenResult openAttempt(QSqlDatabase &db, const DbParams &params, qint64 statementTimeoutMs);
    // How a failed opening ends, by the code of the server's refusal asked for
    // within `leftMs`.
    OpenResult refusal(const DbParams &params, int leftMs);
    // Appended to a failure's error: empty unless the stall watch `cut` it.
    static QString stallNote(bool cut);
    quint16 fail(const QString &statement, const QString &error, DbErrorLine line = DbErrorLine::PostgreSql);
    // The failure of a statement the database answered with `error`: a
    // halting SQLSTATE halts the connection.
    quint16 failed(const QString &statement, const QSqlError &error, DbErrorLine line = DbErrorLine::PostgreSql);
    // Why the connection halted (untranslated), or null while it has not.
    // Kept with the connection's libpq handle: every unit on the connection
    // sees it, and it ends with the handle (closed, or opened again).
    const char *halted() const;
    void halt(const char *why);
    // The failure of a statement not sent since the connection halted; the
    // first that has a line logs why, the others only fail.
    quint16 refuse(const QString &statement, DbErrorLine line);
    // What a statement is to the gate: work, or transaction control that
    // still runs on a halted connection (ROLLBACK TO, RELEASE SAVEPOINT).
    enum class Sent { Work, Control };
    // The one gate of every statement, before anything is sent, in this
    // order: a lost transaction sends nothing and says nothing (its owner
    // runs it again); a halted connection refuses work with refuse().
    // 0 to send it, else ErrQueryFailed.
    quint16 gate(const QString &statement, DbErrorLine line, Sent sent);
    // Runs a statement past the gate on a forward-only query of its own and
    // reads its rows to the end; `query` (when given) gets them, readable
    // as the caller likes with nothing more sent.
    quint16 send(const QString &sql, const QVariantList &values, QSqlQuery *query, DbErrorLine line);
    // SAVEPOINT, ROLLBACK TO SAVEPOINT or RELEASE SAVEPOINT of a plain name.
    quint16 savepointStatement(const char *verb, const QString &name, Sent sent);

    // Failed statements of the open transaction; freeing a prepared statement
    // fails while the transaction is aborted, so they go after the rollback.
    void freeAborted();
    // Runs a statement with values on its prepared statement of this
    // connection (prepared at its first use); the first row goes to `row`.
    quint16 execPrepared(const QString &sql, const QVariantList &values, DbErrorLine line, QSqlRecord *row);
    // Frees the prepared statements (the connection still open) and forgets
    // the transaction's state.
    void reset();

    // The three ways of lockedTransaction: a transaction of its own, a
    // savepoint of the open one, or straight in the open one while deferred.
    quint16 ownTransaction(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode);
    quint16 inSavepoint(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode);
    quint16 withoutSavepoint(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode);
    // What a run of steps came to: the code of the first that failed (0 none),
    // and how many succeeded before it.
    struct StepsRun
    {
        quint16 code = 0;
        int done = 0;
    };
    // The locks, then the steps in order up to the first that fails. A failed
    // lock gives `openFailCode`.
    StepsRun runSteps(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode);

    QString m_name;
    bool m_opened = false;  // by open(), until close()
    bool m_haltLogged = false;  // this unit said why the connection halted
    QVector<QSqlQuery> m_aborted;
    // Forward-only, so that reading a row's column names costs no catalog query.
    QHash<QString, QSqlQuery> m_prepared;
    TransactionState m_tx;
    QString m_lastError;
    QString m_lastStatement;
};

// While it lives, the locked transactions inside the open transaction of `db`
// run without savepoints of their own: a round trip less each. Only for steps
// that write nothing themselves when they fail without a failed statement (a
// refused row is one whose insert found the row there and wrote nothing): such
// a failure has no savepoint to undo it. The first failed statement loses the
// whole transaction (lost()), and so does a step that fails after another
// step of its locked transaction succeeded; nothing more is sent, its COMMIT
// fails, and the owner rolls back and runs it again without the guard. Made
// outside a transaction, it changes nothing.
class SavepointsDeferred
{
public:
    explicit SavepointsDeferred(Database &db);
    ~SavepointsDeferred();
    SavepointsDeferred(const SavepointsDeferred &) = delete;
    SavepointsDeferred &operator=(const SavepointsDeferred &) = delete;

    // A statement failed: the transaction must be rolled back.
    bool lost() const;

private:
    Database &m_db;
};

} // namespace ostrel
