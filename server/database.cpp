// The frame's database unit: opening the connection, bound statements,
// transactions and savepoints, and logging a failure without its values.
#include "server/database.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlResult>

#include <algorithm>

#include "server/pq_link.h"

namespace ostrel {

namespace {

// Indexed by DbErrorLine.
const char *const errorLines[] = {
    "Ошибка при выполнении запроса PostgreSql: ",
    "Ошибка при выполнении запроса: ",
    "Ошибка при выполнении запроса PostgeSql: ",
    "   Ошибка при выполнении запроса: ",
    nullptr,
};

// Volatile calls run after the sort: the keys are taken in ascending order.
const QString lockSql =
    QStringLiteral("SELECT pg_advisory_xact_lock(k) FROM unnest(?::bigint[]) AS k ORDER BY k;");
const QString nestedSavepoint = QStringLiteral("ostrel_nested_%1");

// Why a connection sends no more work of its request (see Database::exec).
const char *const timedOut = QT_TRANSLATE_NOOP("ostrel::Database", "СУБД не ответила вовремя");
const char *const lockRefused = QT_TRANSLATE_NOOP("ostrel::Database", "СУБД отказала в блокировке");

// The SQLSTATEs that halt a connection: a statement cancelled for time, a
// lock not available at once or within lock_timeout, a deadlock broken.
struct HaltingState
{
    const char *code;
    const char *why;
};
const HaltingState haltingStates[] = {
    {"57014", timedOut},
    {"55P03", lockRefused},
    {"40P01", lockRefused},
};

// The rows of a statement, read whole as it ran. The caller reads them as it
// likes (back and forth, by column name, while other statements run), and
// none of it reaches the server: the driver asks the catalogue for a
// column's table when a query that can seek is read by name, and a query
// read row by row loses its rows to the next statement on the connection.
class ReadRows : public QSqlResult
{
public:
    ReadRows(const QSqlQuery &ran, QVector<QVariant> values)
        : QSqlResult(ran.driver()),
          m_columns(ran.record()),
          m_values(std::move(values)),
          m_rows(m_columns.isEmpty() ? 0 : m_values.size() / m_columns.count()),
          m_affected(ran.numRowsAffected())
    {
        m_columns.clearValues();
        setSelect(ran.isSelect());
        setActive(true);
        setAt(QSql::BeforeFirstRow);
    }

protected:
    QVariant data(int column) override
    {
        if (at() < 0 || at() >= m_rows || column < 0 || column >= m_columns.count())
            return QVariant();
        return m_values.at(at() * m_columns.count() + column);
    }
    bool isNull(int column) override { return data(column).isNull(); }
    bool reset(const QString &) override { return false; }
    bool fetch(int row) override
    {
        if (row < 0 || row >= m_rows)
            return false;
        setAt(row);
        return true;
    }
    bool fetchFirst() override { return fetch(0); }
    bool fetchLast() override { return fetch(m_rows - 1); }
    int size() override { return isSelect() ? m_rows : -1; }
    int numRowsAffected() override { return m_affected; }
    QSqlRecord record() const override { return m_columns; }

private:
    QSqlRecord m_columns;
    QVector<QVariant> m_values;  // row after row
    int m_rows;
    int m_affected;
};

// Words after which a quoted text in a database message names an object, not a
// value of the statement: "column \"x\" of relation \"y\"", "constraint \"z\"".
const char *const objectWords[] = {
    "column",   "relation", "table",     "constraint", "index",    "type",     "function",
    "schema",   "database", "role",      "sequence",   "view",     "trigger",  "savepoint",
    "statement", "cursor",  "portal",    "encoding",   "operator", "extension", "domain",
    "attribute", "tablespace", "collation", "parameter",
};

bool isObjectWord(const QString &word)
{
    for (const char *w : objectWords)
        if (word == QLatin1String(w))
            return true;
    return false;
}

// The text from the first quoted value (or byte list after ": 0x") on becomes "…".
QString withoutValues(const QString &line)
{
    const QString cut = QStringLiteral("\"…\"");
    int from = 0;
    for (;;) {
        const int quote = line.indexOf(QLatin1Char('"'), from);
        const int bytes = line.indexOf(QLatin1String(": 0x"), from);
        if (bytes >= 0 && (quote < 0 || bytes < quote))
            return line.left(bytes) + QStringLiteral(": …");
        if (quote < 0)
            return line;
        int wordEnd = quote;
        while (wordEnd > 0 && line.at(wordEnd - 1) == QLatin1Char(' '))
            --wordEnd;
        int wordStart = wordEnd;
        while (wordStart > 0 && line.at(wordStart - 1).isLetter())
            --wordStart;
        const int close = line.indexOf(QLatin1Char('"'), quote + 1);
        if (close < 0 || !isObjectWord(line.mid(wordStart, wordEnd - wordStart).toLower()))
            return line.left(quote) + cut;
        from = close + 1;
    }
}

// The rows of a statement that succeeded, read to the end, as a query that
// holds them. A statement that fails after its first rows leaves its error
// in `ran`.
QSqlQuery readRows(QSqlQuery &ran)
{
    QVector<QVariant> values;
    const int columns = ran.record().count();
    while (ran.next())
        for (int i = 0; i < columns; ++i)
            values.append(ran.value(i));
    return QSqlQuery(new ReadRows(ran, std::move(values)));
}

} // namespace

// ---- the transaction's state --------------------------------------------------------

void TransactionState::begin()
{
    end();
    m_open = true;
    check();
}

void TransactionState::end()
{
    *this = TransactionState();
    check();
}

void TransactionState::locked(const QVector<qint64> &keys)
{
    // A lock taken in a savepoint goes when the savepoint is rolled back.
    if (savepoints() == 0)
        for (const qint64 key : keys)
            m_heldKeys.insert(key);
    check();
}

void TransactionState::savepointMade(const QString &name)
{
    // Release builds: the one that waited stays open until the transaction ends.
    Q_ASSERT_X(!m_releasePending, "TransactionState::savepointMade",
               "a savepoint made over the one waiting for its release");
    m_releasePending = false;
    m_savepoints.append(name);
    check();
}

void TransactionState::savepointRolledBack(const QString &name)
{
    const int at = unreleased(name);
    Q_ASSERT_X(at >= 0, "TransactionState::savepointRolledBack", "rolled back to a savepoint that is not open");
    // It stays open; those made after it are gone.
    if (at >= 0)
        dropAfter(at);
    check();
}

void TransactionState::savepointReleased(const QString &name)
{
    const int at = unreleased(name);
    Q_ASSERT_X(at >= 0, "TransactionState::savepointReleased", "released a savepoint that is not open");
    // Release builds: a savepoint that is not open leaves the others as they are.
    if (at >= 0) {
        dropAfter(at);
        m_savepoints.removeLast();
    }
    check();
}

QString TransactionState::takePendingRelease()
{
    if (!m_releasePending)
        return QString();
    m_releasePending = false;
    const QString name = m_savepoints.takeLast();
    check();
    return name;
}

void TransactionState::releaseLater(const QString &name)
{
    // Steps that ended the transaction themselves leave nothing to release.
    if (!m_open)
        return;
    // One waiting already was made after it and goes with its release.
    const int at = unreleased(name);
    Q_ASSERT_X(at >= 0 && at == savepoints() - 1, "TransactionState::releaseLater",
               "the savepoint to release later is not the newest open one");
    if (at >= 0) {
        dropAfter(at);
        m_releasePending = true;
    }
    check();
}

void TransactionState::enterNested()
{
    ++m_nested;
    check();
}

void TransactionState::leaveNested()
{
    // Steps that ended the transaction themselves leave nothing to leave.
    if (!m_open)
        return;
    Q_ASSERT_X(m_nested > 0, "TransactionState::leaveNested", "left a locked transaction that was not entered");
    if (m_nested > 0)
        --m_nested;
    check();
}

void TransactionState::setDeferred(bool deferred)
{
    m_deferred = deferred && m_open;
    check();
}

void TransactionState::lose()
{
    // Steps that ended the transaction themselves leave nothing to lose.
    if (m_open)
        m_lost = true;
    check();
}

int TransactionState::unreleased(const QString &name) const
{
    for (int i = savepoints() - 1; i >= 0; --i)
        if (m_savepoints.at(i) == name)
            return i;
    return -1;
}

void TransactionState::dropAfter(int at)
{
    m_savepoints.erase(m_savepoints.begin() + at + 1, m_savepoints.end());
    m_releasePending = false;
}

bool TransactionState::holds() const
{
    if (m_nested < 0 || (m_releasePending && m_savepoints.isEmpty()))
        return false;
    for (const QString &name : m_savepoints)
        if (!Database::isPlainIdentifier(name))
            return false;
    return m_open
           || (m_savepoints.isEmpty() && !m_releasePending && m_nested == 0 && m_heldKeys.isEmpty() && !m_deferred
               && !m_lost);
}

Database::Database(const QString &connectionName, QObject *parent)
    : QObject(parent),
      m_name(connectionName)
{
}

Database::~Database()
{
    if (m_opened)
        close();
}

// ---- connection -------------------------------------------------------------------

QString Database::connectionName() const
{
    return m_name;
}

void Database::setConnectionName(const QString &name)
{
    if (name == m_name)
        return;
    reset();
    m_name = name;
}

void Database::reset()
{
    freeAborted();
    m_prepared.clear();
    m_tx.end();
    m_haltLogged = false;
}

const char *Database::halted() const
{
    return PqLink::halted(connection());
}

void Database::halt(const char *why)
{
    // The first reason stays: it is what the rest of the request waited on.
    if (!halted())
        PqLink::halt(connection(), why);
}

quint16 Database::gate(const QString &statement, DbErrorLine line, Sent sent)
{
    // A lost transaction sends nothing and says nothing: its owner runs it again.
    if (m_tx.lost())
        return ErrQueryFailed;
    if (sent == Sent::Work && halted())
        return refuse(statement, line);
    return 0;
}

quint16 Database::refuse(const QString &statement, DbErrorLine line)
{
    const bool first = !m_haltLogged && line != DbErrorLine::Silent;
    m_haltLogged = m_haltLogged || first;
    return fail(statement, tr("Запрос не отправлен: ранее при обработке этого обращения %1.").arg(tr(halted())),
                first ? line : DbErrorLine::Silent);
}

QSqlDatabase Database::connection() const
{
    return QSqlDatabase::database(m_name, false);
}

bool Database::isOpen() const
{
    return QSqlDatabase::contains(m_name) && connection().isOpen();
}

bool Database::open(const DbParams &params)
{
    // A second frame in one process reuses the registration instead of replacing it.
    QSqlDatabase db = QSqlDatabase::contains(m_name) ? connection()
                                                     : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
    db.setHostName(params.host);
    db.setDatabaseName(params.database);
    db.setUserName(params.user);
    db.setPassword(params.password);
    db.setPort(params.port);
    // A stalled server fails the request instead of holding it: the connection
    // gives up after the connect time-out, every statement after the query time-out.
    const qint64 timeoutMs =
        qint64(params.queryTimeoutSecs > 0 ? params.queryTimeoutSecs : defaultQueryTimeoutSecs) * 1000;
    db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(connectTimeoutSecs));
    reset();
    m_opened = false;
    QElapsedTimer since;
    since.start();
    for (int attempt = 1;; ++attempt) {
        const OpenResult result = openAttempt(db, params, timeoutMs);
        if (result == OpenResult::Open) {
            m_opened = true;
            return true;
        }
        if (result == OpenResult::Failed || attempt == openAttempts || since.elapsed() + openPauseMs > openWindowMs) {
            if (attempt > 1)
                m_lastError += tr(" (попыток: %1)").arg(attempt);
            return false;
        }
        QThread::msleep(openPauseMs);
    }
}

Database::OpenResult Database::openAttempt(QSqlDatabase &db, const DbParams &params, qint64 statementTimeoutMs)
{
    m_lastStatement.clear();
    const qint64 stallMs = statementTimeoutMs + PqLink::stallMarginMs;
    QElapsedTimer took;
    took.start();
    // The driver's own statements after the login wait without bound on a
    // server that stopped: the opening as a whole is cut after the connect
    // time-out and one statement's.
    PqLink::watchOpening(qint64(connectTimeoutSecs) * 1000 + stallMs);
    const bool opened = db.open();
    const QString loginNotices = PqLink::endOpening();
    for (const QString &line : loginNotices.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        logNotice(line);
    const bool cut = PqLink::takeCut();
    if (!opened) {
        m_lastError = db.lastError().text() + stallNote(cut);
        return cut ? OpenResult::Refused : refusal(params, connectTimeoutSecs * 1000 - int(took.elapsed()));
    }
    // The driver reports success when the connection closed while it set its
    // own options: a pooler refusing the client after its login. The reason
    // is in the pooler's log; the driver keeps no text of it.
    if (!db.isOpen()) {
        m_lastError = tr("соединение закрыто сразу после входа (пул соединений отказал или СУБД недоступна)")
                      + stallNote(cut);
        db.close();
        return OpenResult::Refused;
    }
    PqLink::attach(db, this, stallMs);
    // Set after connecting, not as a startup option: a pooler in front of the
    // server may refuse or drop startup options. The text holds only a number.
    QSqlQuery set(db);
    const QString statement = QStringLiteral("SET statement_timeout = %1").arg(statementTimeoutMs);
    if (set.exec(statement))
        return OpenResult::Open;
    m_lastError = errorText(set.lastError()) + stallNote(PqLink::takeCut());
    m_lastStatement = statement;
    const bool lost = !db.isOpen();
    set = QSqlQuery();
    db.close();
    return lost ? OpenResult::Refused : OpenResult::Failed;
}

Database::OpenResult Database::refusal(const DbParams &params, int leftMs)
{
    // The server's words depend on its language: the decision is taken by the
    // code of its refusal, asked again since the driver keeps none. Nothing
    // answered in the time left: it may answer later.
    if (leftMs <= 0)
        return OpenResult::Refused;
    return PqLink::mayPassLater(PqLink::refusalState(params, leftMs)) ? OpenResult::Refused : OpenResult::Failed;
}

QString Database::stallNote(bool cut)
{
    return cut ? tr(" (СУБД не ответила вовремя, соединение прервано)") : QString();
}

bool Database::close()
{
    const bool wasOpen = isOpen();
    // Prepared statements are freed on the server while the connection lasts;
    // an open transaction ends first, since an aborted one refuses to free them.
    if (m_tx.open() && wasOpen)
        rollback();
    reset();
    m_opened = false;
    // The driver's close() finishes its libpq handle whatever its state, and
    // the handle's end ends the watch on it. A connection that was lost (the
    // watch cut it, the server ended it) reads as closed but still has one.
    if (QSqlDatabase::contains(m_name))
        connection().close();
    return wasOpen;
}

// ---- statements -------------------------------------------------------------------

quint16 Database::exec(const QString &sql, const QVariantList &values, QSqlQuery *query, DbErrorLine line)
{
    if (!query && !values.isEmpty())
        return execPrepared(sql, values, line, nullptr);
    if (const quint16 refused = gate(sql, line, Sent::Work))
        return refused;
    return send(sql, values, query, line);
}

quint16 Database::send(const QString &sql, const QVariantList &values, QSqlQuery *query, DbErrorLine line)
{
    // Forward-only: the rows come as the server sends them and reading them
    // asks the server nothing more.
    QSqlQuery ran(connection());
    ran.setForwardOnly(true);
    if (query)
        ran.setNumericalPrecisionPolicy(query->numericalPrecisionPolicy());
    PqLink::progress();
    bool ok;
    if (values.isEmpty()) {
        ok = ran.exec(sql);
    } else {
        ok = ran.prepare(sql);
        if (ok) {
            for (const QVariant &v : values)
                ran.addBindValue(v);
            ok = ran.exec();
        }
    }
    if (ok) {
        // Rows nobody reads are only drained.
        QSqlQuery rows = query ? readRows(ran) : QSqlQuery();
        while (!query && ran.next()) {
        }
        // A statement may fail after its first rows, and one of a text after
        // the first statement: the text failed.
        while (!ran.lastError().isValid() && ran.nextResult()) {
        }
        if (!ran.lastError().isValid()) {
            if (query)
                *query = rows;
            return 0;
        }
    }
    // No rows of an earlier statement stay readable.
    if (query)
        query->clear();
    if (m_tx.open())
        m_aborted.append(ran);
    return failed(sql, ran.lastError(), line);
}

quint16 Database::execPrepared(const QString &sql, const QVariantList &values, DbErrorLine line, QSqlRecord *row)
{
    if (const quint16 refused = gate(sql, line, Sent::Work))
        return refused;
    auto it = m_prepared.find(sql);
    if (it == m_prepared.end()) {
        QSqlQuery query(connection());
        query.setForwardOnly(true);
        // A statement that cannot be prepared leaves nothing on the server to
        // free. Preparing locks the tables it names: it may wait out its time.
        if (!query.prepare(sql))
            return failed(sql, query.lastError(), line);
        it = m_prepared.insert(sql, query);
    }
    QSqlQuery &query = it.value();
    PqLink::progress();
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    // A failed run keeps its prepared statement: freeing it now could fail in
    // an aborted transaction, and the next run uses it again.
    if (!query.exec())
        return failed(sql, query.lastError(), line);
    if (row && query.next())
        *row = query.record();
    // Read to the end: the connection is free for the next statement. A
    // statement may fail after its first rows: it failed.
    while (query.next()) {
    }
    const QSqlError error = query.lastError();
    query.finish();
    if (error.isValid()) {
        if (row)
            row->clear();
        return failed(sql, error, line);
    }
    return 0;
}

quint16 Database::firstRow(const QString &sql, const QVariantList &values, QSqlRecord &row, DbErrorLine line)
{
    row.clear();
    if (!values.isEmpty())
        return execPrepared(sql, values, line, &row);
    QSqlQuery query(connection());
    const quint16 code = exec(sql, values, &query, line);
    if (code == 0 && query.next())
        row = query.record();
    return code;
}

Lookup Database::lookup(const QString &sql, const QVariantList &values, DbErrorLine line)
{
    QSqlRecord row;
    if (firstRow(sql, values, row, line) != 0)
        return Lookup::failed();
    return row.isEmpty() ? Lookup::missing() : Lookup::found(row);
}

// ---- transactions -----------------------------------------------------------------

quint16 Database::begin()
{
    const QString statement = QStringLiteral("BEGIN");
    if (m_tx.open())
        return fail(statement, tr("Транзакция уже открыта."));
    if (!isOpen())
        return fail(statement, tr("Соединение с СУБД не открыто."));
    if (const quint16 refused = gate(statement, DbErrorLine::PostgreSql, Sent::Work))
        return refused;
    QSqlDatabase db = connection();
    PqLink::progress();
    if (!db.transaction())
        return failed(statement, db.lastError());
    m_tx.begin();
    return 0;
}

quint16 Database::lock(QVector<qint64> keys)
{
    // Outside a transaction the lock would end with its own statement.
    if (!m_tx.open())
        return fail(lockSql, tr("Транзакция не открыта."));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    QVector<qint64> wanted;
    for (const qint64 key : keys)
        if (!m_tx.held(key))
            wanted.append(key);
    if (wanted.isEmpty())
        return 0;
    const quint16 code = exec(lockSql, {arrayLiteral(wanted)});
    if (code == 0)
        m_tx.locked(wanted);
    return code;
}

quint16 Database::savepointStatement(const char *verb, const QString &name, Sent sent)
{
    const QString statement = QLatin1String(verb) + QLatin1Char(' ') + name;
    if (!m_tx.open())
        return fail(statement, tr("Транзакция не открыта."));
    if (!isPlainIdentifier(name))
        return fail(statement, tr("Недопустимое имя точки сохранения."));
    // Refused before the release waiting for this round trip is taken from
    // the state: it still waits, unsent.
    if (const quint16 refused = gate(statement, DbErrorLine::PostgreSql, sent))
        return refused;
    // The pending savepoint is the newest one: rolling back to or releasing an
    // older one ends it as well, and a new one goes in the same round trip.
    const QString pending = m_tx.takePendingRelease();
    if (pending.isEmpty() || qstrcmp(verb, "SAVEPOINT") != 0)
        return send(statement, {}, nullptr, DbErrorLine::PostgreSql);
    return send(QStringLiteral("RELEASE SAVEPOINT ") + pending + QStringLiteral("; ") + statement, {}, nullptr,
                DbErrorLine::PostgreSql);
}

quint16 Database::savepoint(const QString &name)
{
    const quint16 code = savepointStatement("SAVEPOINT", name, Sent::Work);
    if (code == 0)
        m_tx.savepointMade(name);
    return code;
}

quint16 Database::rollbackTo(const QString &name)
{
    const quint16 code = savepointStatement("ROLLBACK TO SAVEPOINT", name, Sent::Control);
    if (code == 0) {
        m_tx.savepointRolledBack(name);
        freeAborted();
    }
    return code;
}

quint16 Database::release(const QString &name)
{
    const quint16 code = savepointStatement("RELEASE SAVEPOINT", name, Sent::Control);
    if (code == 0)
        m_tx.savepointReleased(name);
    return code;
}

quint16 Database::commit()
{
    const QString statement = QStringLiteral("COMMIT");
    if (!m_tx.open())
        return fail(statement, tr("Транзакция не открыта."));
    // The server answers the COMMIT of a failed transaction with a rollback,
    // not an error: it must not pass for stored.
    if (m_tx.lost()) {
        rollback();
        return fail(statement, tr("Транзакция прервана ошибкой запроса."));
    }
    // A failed COMMIT ends the transaction as well: nothing is left to roll back.
    m_tx.end();
    QSqlDatabase db = connection();
    PqLink::progress();
    const bool ok = db.commit();
    const QSqlError error = db.lastError();
    freeAborted();
    return ok ? 0 : failed(statement, error);
}

void Database::rollback()
{
    if (!m_tx.open())
        return;
    m_tx.end();
    PqLink::progress();
    connection().rollback();
    freeAborted();
}

void Database::freeAborted()
{
    m_aborted.clear();
}

bool Database::inTransaction() const
{
    return m_tx.open();
}

SavepointsDeferred::SavepointsDeferred(Database &db)
    : m_db(db)
{
    m_db.m_tx.setDeferred(true);
}

SavepointsDeferred::~SavepointsDeferred()
{
    // A lost transaction stays lost until it is rolled back.
    m_db.m_tx.setDeferred(false);
}

bool SavepointsDeferred::lost() const
{
    return m_db.m_tx.lost();
}

quint16 Database::lockedTransaction(const QVector<qint64> &keys, const QVector<Step> &steps,
                                    quint16 openFailCode)
{
    if (!m_tx.open())
        return ownTransaction(keys, steps, openFailCode);
    if (m_tx.deferred())
        return withoutSavepoint(keys, steps, openFailCode);
    return inSavepoint(keys, steps, openFailCode);
}

Database::StepsRun Database::runSteps(const QVector<qint64> &keys, const QVector<Step> &steps,
                                      quint16 openFailCode)
{
    StepsRun run;
    if (lock(keys) != 0) {
        run.code = openFailCode;
        return run;
    }
    for (const Step &step : steps) {
        run.code = step();
        if (run.code != 0)
            return run;
        ++run.done;
    }
    return run;
}

quint16 Database::ownTransaction(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode)
{
    if (begin() != 0)
        return openFailCode;
    const quint16 code = runSteps(keys, steps, openFailCode).code;
    if (code != 0) {
        rollback();
        return code;
    }
    return commit();
}

quint16 Database::inSavepoint(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode)
{
    // A savepoint of its own keeps a failure to these steps.
    const QString name = nestedSavepoint.arg(m_tx.nested() + 1);
    if (savepoint(name) != 0)
        return openFailCode;
    m_tx.enterNested();
    const quint16 code = runSteps(keys, steps, openFailCode).code;
    if (code == 0) {
        // Nothing can roll back to it any more: its RELEASE waits for the next
        // SAVEPOINT's round trip, or for the COMMIT that ends it anyway.
        m_tx.releaseLater(name);
    } else {
        rollbackTo(name);
        release(name);
    }
    m_tx.leaveNested();
    return code;
}

quint16 Database::withoutSavepoint(const QVector<qint64> &keys, const QVector<Step> &steps, quint16 openFailCode)
{
    m_tx.enterNested();
    const StepsRun run = runSteps(keys, steps, openFailCode);
    m_tx.leaveNested();
    // Without a savepoint nothing undoes what the steps before the failed one wrote.
    if (run.code != 0 && run.done > 0)
        m_tx.lose();
    return run.code;
}

// ---- row getters ------------------------------------------------------------------

QString Database::arrayLiteral(const QVector<qint64> &values)
{
    QString out = QStringLiteral("{");
    for (int i = 0; i < values.size(); ++i)
        out += (i ? QStringLiteral(",") : QString()) + QString::number(values.at(i));
    return out + QLatin1Char('}');
}

QString Database::arrayLiteral(const QStringList &texts)
{
    QString out = QStringLiteral("{");
    for (int i = 0; i < texts.size(); ++i) {
        QString item = texts.at(i);
        item.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        out += (i ? QStringLiteral(",\"") : QStringLiteral("\"")) + item + QLatin1Char('"');
    }
    return out + QLatin1Char('}');
}

bool Database::intValue(const QVariant &value, qint64 &out)
{
    if (value.isNull())
        return false;
    bool ok = false;
    const qint64 v = value.toLongLong(&ok);
    if (ok)
        out = v;
    return ok;
}

bool Database::intValue(const QSqlRecord &row, const QString &column, qint64 &out)
{
    return intValue(row.value(column), out);
}

quint16 Database::rowId(QSqlQuery &query, qint64 &id)
{
    if (!query.first())
        return ErrIdQuery;
    return intValue(query.record().value(QStringLiteral("Id")), id) ? ErrOk : ErrIdQuery;
}

bool Database::isPlainIdentifier(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return re.match(name).hasMatch();
}

QDateTime Database::utcDateTime(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QDateTime();
    if (value.type() == QVariant::DateTime) {
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return QDateTime();
        return QDateTime(dt.date(), dt.time(), Qt::UTC);
    }
    const QString text = value.toString().trimmed();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        return QDateTime();
    QTime time(0, 0);
    if (text.size() > 10) {
        const QChar sep = text.at(10);
        if (sep != QLatin1Char('T') && sep != QLatin1Char(' '))
            return QDateTime();
        time = QTime::fromString(text.mid(11), Qt::ISODateWithMs);
        if (!time.isValid())
            return QDateTime();
    }
    // Built from date and time: no local clock is involved, so no gap of a
    // daylight-saving change can move it.
    return QDateTime(date, time, Qt::UTC);
}

QString Database::lastError() const
{
    return m_lastError;
}

QString Database::lastStatement() const
{
    return m_lastStatement;
}

void Database::logFailure(const QString &error, DbErrorLine line)
{
    if (!errorLines[int(line)])
        return;
    emit toLog(velk::LogErr, tr(errorLines[int(line)]) + error);
}

void Database::logNotice(const QString &message)
{
    emit toLog(velk::LogWrn, tr("Сообщение СУБД: ") + messageLine(message));
}

QString Database::messageLine(const QString &message)
{
    return withoutValues(message.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed());
}

QString Database::errorText(const QSqlError &error)
{
    // The driver's message is the server's, with the excerpt and details on lines of their own.
    QString message = error.databaseText().trimmed();
    if (message.isEmpty())
        message = error.driverText().trimmed();
    message = messageLine(message);
    const QString code = error.nativeErrorCode();
    if (!code.isEmpty())
        message += QStringLiteral(" (") + code + QLatin1Char(')');
    return message;
}

quint16 Database::failed(const QString &statement, const QSqlError &error, DbErrorLine line)
{
    const QString code = error.nativeErrorCode();
    for (const HaltingState &state : haltingStates)
        if (code == QLatin1String(state.code))
            halt(state.why);
    return fail(statement, errorText(error), line);
}

quint16 Database::fail(const QString &statement, const QString &error, DbErrorLine line)
{
    const bool cut = PqLink::takeCut();
    if (cut)
        halt(timedOut);
    m_lastStatement = statement;
    m_lastError = error + stallNote(cut);
    if (m_tx.deferred())
        m_tx.lose();
    logFailure(m_lastError, line);
    return ErrQueryFailed;
}

} // namespace ostrel
