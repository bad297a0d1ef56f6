// The libpq handle under the SQL driver: notices to the request log, the watch
// that cuts a connection whose server stopped answering, the login probe.
#include "server/pq_link.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <libpq-events.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/database.h"

namespace ostrel {

namespace {

const char *const eventName = "ostrel watch";

// Read by the signal handler: lock-free atomics only.
std::atomic<PGconn *> watched{nullptr};
std::atomic<unsigned> answers{0};    // results made, statements started
std::atomic<int> limitTicks{0};
std::atomic<bool> cut{false};
static_assert(std::atomic<PGconn *>::is_always_lock_free, "the watch needs a lock-free pointer");

// Only the handler touches these.
unsigned seenAnswers = 0;
int waitingTicks = 0;

// While the driver opens a connection its handle is not known yet: stream
// sockets that were not open before the opening started are its own.
constexpr int knownFds = 1024;
bool openBefore[knownFds];
std::atomic<bool> opening{false};

timer_t watchTimer;
bool timerMade = false;

// Standard error while the driver opens, and the one it stands for.
int loginStderr = -1;
int savedStderr = -1;

void captureStderr()
{
    savedStderr = ::dup(STDERR_FILENO);
    loginStderr = savedStderr < 0 ? -1 : ::memfd_create("login notices", MFD_CLOEXEC);
    if (loginStderr >= 0 && ::dup2(loginStderr, STDERR_FILENO) >= 0)
        return;
    // Without a memory file standard error stays as it was.
    if (loginStderr >= 0)
        ::close(loginStderr);
    if (savedStderr >= 0)
        ::close(savedStderr);
    loginStderr = savedStderr = -1;
}

QString releaseStderr()
{
    if (loginStderr < 0)
        return QString();
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    QByteArray text(PqLink::loginNoticeBytes, '\0');
    const ssize_t got = ::pread(loginStderr, text.data(), size_t(text.size()), 0);
    ::close(loginStderr);
    loginStderr = savedStderr = -1;
    text.resize(got > 0 ? int(got) : 0);
    return QString::fromUtf8(text);
}

QHash<const PGconn *, QPointer<Database>> &noticeOwners()
{
    static QHash<const PGconn *, QPointer<Database>> owners;
    return owners;
}

// The opening ran out of time: its new sockets are shut down, on every tick
// until it ends (a host name of several addresses is tried address by address).
void cutOpening()
{
    for (int fd = 0; fd < knownFds; ++fd) {
        int type = 0;
        socklen_t size = sizeof(type);
        if (!openBefore[fd] && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM
            && ::shutdown(fd, SHUT_RDWR) == 0)
            cut = true;
    }
}

// Runs on every tick of the watch. A statement in progress (the server owes an
// answer) with no answer since the tick before counts a tick more; at the limit
// the socket is shut down, which the waiting libpq call sees as a lost
// connection. shutdown(2) is async-signal-safe; the libpq calls only read the
// connection's state.
void onTick(int)
{
    const int savedErrno = errno;
    if (opening.load())
        cutOpening();
    PGconn *conn = watched.load();
    if (conn && PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
        const unsigned now = answers.load();
        if (now != seenAnswers) {
            seenAnswers = now;
            waitingTicks = 0;
        }
        if (++waitingTicks >= limitTicks.load()) {
            const int fd = PQsocket(conn);
            if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0)
                cut = true;
            waitingTicks = 0;
        }
    } else {
        waitingTicks = 0;
    }
    errno = savedErrno;
}

// No more ticks, and no timer left: the process keeps none while nothing is
// watched. A tick already pending finds nothing to do.
void stopTicks()
{
    if (!timerMade)
        return;
    ::timer_delete(watchTimer);
    timerMade = false;
}

// The first tick after `firstMs`, then one every watchTickMs; 0: no more ticks.
bool tickAfter(qint64 firstMs)
{
    if (!timerMade) {
        struct sigaction action = {};
        action.sa_handler = onTick;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        // To this thread only: the one that runs the statements.
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which this libc does not name
        if (::sigaction(SIGALRM, &action, nullptr) != 0 || ::timer_create(CLOCK_MONOTONIC, &event, &watchTimer) != 0)
            return false;
        timerMade = true;
    }
    itimerspec spec = {};
    if (firstMs > 0) {
        spec.it_value.tv_sec = time_t(firstMs / 1000);
        spec.it_value.tv_nsec = long(firstMs % 1000) * 1000000L;
        spec.it_interval.tv_nsec = long(PqLink::watchTickMs) * 1000000L;
    }
    return ::timer_settime(watchTimer, 0, &spec, nullptr) == 0;
}

void onNotice(void *conn, const char *message)
{
    const QPointer<Database> owner = noticeOwners().value(static_cast<const PGconn *>(conn));
    if (owner)
        owner->logNotice(QString::fromUtf8(message));
}

// The event procedure's instance data on a connection is why it halted
// (null while it has not): the connection's own, and gone with it.
int onEvent(PGEventId id, void *info, void *)
{
    if (id == PGEVT_RESULTCREATE) {
        ++answers;
    } else if (id == PGEVT_CONNRESET) {
        PQsetInstanceData(static_cast<PGEventConnReset *>(info)->conn, onEvent, nullptr);
    } else if (id == PGEVT_CONNDESTROY) {
        PGconn *conn = static_cast<PGEventConnDestroy *>(info)->conn;
        noticeOwners().remove(conn);
        PGconn *expected = conn;
        if (watched.compare_exchange_strong(expected, nullptr))
            stopTicks();
    }
    return 1;
}

PGconn *handleOf(const QSqlDatabase &db)
{
    const QVariant v = db.driver() ? db.driver()->handle() : QVariant();
    if (!v.isValid() || qstrcmp(v.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(v.constData());
}

// Drives an asynchronous connection to its end within `timeoutMs`.
PostgresPollingStatusType finishConnecting(PGconn *conn, int timeoutMs)
{
    QElapsedTimer since;
    since.start();
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        const qint64 left = timeoutMs - since.elapsed();
        pollfd p{PQsocket(conn), short(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (left <= 0 || p.fd < 0)
            return PGRES_POLLING_FAILED;
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR)
            return PGRES_POLLING_FAILED;
        if (ready > 0)
            state = PQconnectPoll(conn);
    }
    return state;
}

} // namespace

void PqLink::watchOpening(qint64 limitMs)
{
    // Every request opens: one poll(2) tells the few open descriptors from the
    // closed ones (POLLNVAL), and only those are looked at. When poll fails (a
    // descriptor limit under knownFds), each descriptor is.
    static pollfd all[knownFds];
    for (int fd = 0; fd < knownFds; ++fd)
        all[fd] = pollfd{fd, 0, 0};
    const bool polled = ::poll(all, knownFds, 0) >= 0;
    for (int fd = 0; fd < knownFds; ++fd) {
        struct stat st;
        openBefore[fd] = (!polled || !(all[fd].revents & POLLNVAL)) && ::fstat(fd, &st) == 0
                         && S_ISSOCK(st.st_mode);
    }
    watched = nullptr;
    opening = true;
    tickAfter(limitMs);
    captureStderr();
}

QString PqLink::endOpening()
{
    opening = false;
    // attach() makes the timer again for the connection it watches; a failed
    // opening leaves none.
    stopTicks();
    return releaseStderr();
}

bool PqLink::attach(const QSqlDatabase &db, Database *owner, qint64 stallMs)
{
    PGconn *conn = handleOf(db);
    if (!conn)
        return false;
    noticeOwners().insert(conn, owner);
    PQsetNoticeProcessor(conn, onNotice, conn);
    if (!PQregisterEventProc(conn, onEvent, eventName, nullptr))
        return true;
    limitTicks = int((stallMs + watchTickMs - 1) / watchTickMs);
    ++answers;
    watched = conn;
    tickAfter(watchTickMs);
    return true;
}

void PqLink::progress()
{
    ++answers;
}

bool PqLink::takeCut()
{
    return cut.exchange(false);
}

const char *PqLink::halted(const QSqlDatabase &db)
{
    PGconn *conn = handleOf(db);
    return conn ? static_cast<const char *>(PQinstanceData(conn, onEvent)) : nullptr;
}

bool PqLink::halt(const QSqlDatabase &db, const char *why)
{
    PGconn *conn = handleOf(db);
    if (!conn)
        return false;
    void *data = const_cast<char *>(why);
    // A connection opened without attach() (a test's or a tool's own) gets
    // the event procedure now.
    return PQsetInstanceData(conn, onEvent, data)
           || (PQregisterEventProc(conn, onEvent, eventName, nullptr) && PQsetInstanceData(conn, onEvent, data));
}

QString PqLink::refusalState(const DbParams &params, int timeoutMs)
{
    const QByteArray host = params.host.toUtf8(), port = QByteArray::number(params.port),
                     dbname = params.database.toUtf8(), user = params.user.toUtf8(),
                     password = params.password.toUtf8();
    const char *const keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char *const values[] = {host.constData(), port.constData(), dbname.constData(), user.constData(),
                                  password.constData(), nullptr};
    PGconn *conn = PQconnectStartParams(keys, values, 0);
    if (!conn)
        return QString();
    QString state;
    if (PQstatus(conn) != CONNECTION_BAD) {
        // The code is in the message only when it is verbose.
        PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
        PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
        if (finishConnecting(conn, timeoutMs) == PGRES_POLLING_FAILED)
            state = sqlStateOf(QString::fromUtf8(PQerrorMessage(conn)));
    }
    PQfinish(conn);
    return state;
}

bool PqLink::mayPassLater(const QString &sqlState)
{
    return sqlState.isEmpty() || sqlState.startsWith(QLatin1String("08")) || sqlState == QLatin1String("57P03")
           || sqlState == QLatin1String("53300");
}

QString PqLink::sqlStateOf(const QString &verboseMessage)
{
    // libpq writes the severity, a colon and two blanks, then the code and a colon.
    static const QRegularExpression code(QStringLiteral(":  ([0-9A-Z]{5}): "));
    const QRegularExpressionMatch m = code.match(verboseMessage);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace ostrel
