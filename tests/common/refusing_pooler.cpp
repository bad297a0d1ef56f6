#include "refusing_pooler.h"

#include <QByteArray>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The request codes a client may send before its startup packet: TLS and GSS
// encryption, both declined with 'N'.
const quint32 encryptionRequests[] = {80877103, 80877104};

bool readExactly(int fd, char *into, int size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, into, size_t(size), 0);
        if (n <= 0)
            return false;
        into += n;
        size -= int(n);
    }
    return true;
}

// Reads one untyped packet (length, then code and body); its code, or 0 on failure.
quint32 readStartupPacket(int fd)
{
    char head[8];
    if (!readExactly(fd, head, 8))
        return 0;
    const quint32 length = qFromBigEndian<quint32>(head);
    if (length < 8 || length > 10000)
        return 0;
    QByteArray rest(int(length - 8), '\0');
    return readExactly(fd, rest.data(), rest.size()) ? qFromBigEndian<quint32>(head + 4) : 0;
}

QByteArray message(char type, const QByteArray &body)
{
    char length[4];
    qToBigEndian<quint32>(quint32(body.size() + 4), length);
    return type + QByteArray(length, 4) + body;
}

QByteArray parameter(const char *name, const char *value)
{
    return message('S', QByteArray(name) + '\0' + value + '\0');
}

// The login accepted from what the pooler knows of the server, as PgBouncer
// answers a client before it looks for a server connection.
QByteArray login()
{
    return message('R', QByteArray(4, '\0')) + parameter("server_version", "15.0")
           + parameter("client_encoding", "UTF8") + message('K', QByteArray(8, '\1'))
           + message('Z', QByteArray("I"));
}

// PgBouncer's refusal, sent in answer to the client's first statement.
QByteArray refusal()
{
    return RefusingPooler::errorMessage("FATAL", "FATAL", "08P01",
                                        "server login has been failing, try again later (server_login_retry)");
}

// Reads one typed message; false when none came.
bool readMessage(int fd)
{
    char head[5];
    if (!readExactly(fd, head, 5))
        return false;
    const quint32 length = qFromBigEndian<quint32>(head + 1);
    if (length < 4 || length > 100000)
        return false;
    QByteArray rest(int(length - 4), '\0');
    return readExactly(fd, rest.data(), rest.size());
}

bool send(int fd, const QByteArray &data)
{
    return ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
}

void refuse(int fd, const QByteArray &loginRefusal)
{
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    quint32 code = readStartupPacket(fd);
    while (code == encryptionRequests[0] || code == encryptionRequests[1]) {
        if (!send(fd, QByteArray("N")))
            return;
        code = readStartupPacket(fd);
    }
    if (code != 0 && !loginRefusal.isEmpty())
        send(fd, loginRefusal);
    else if (code != 0 && send(fd, login()) && readMessage(fd))
        send(fd, refusal());
}

QByteArray report(char type, const QByteArray &severity, const QByteArray &plainSeverity, const QByteArray &sqlState,
                  const QByteArray &text)
{
    return message(type, 'S' + severity + '\0' + 'V' + plainSeverity + '\0' + 'C' + sqlState + '\0' + 'M' + text
                             + '\0' + '\0');
}

} // namespace

QByteArray RefusingPooler::errorMessage(const QByteArray &severity, const QByteArray &plainSeverity,
                                        const QByteArray &sqlState, const QByteArray &text)
{
    return report('E', severity, plainSeverity, sqlState, text);
}

QByteArray RefusingPooler::loginNotice(const QByteArray &text)
{
    return message('R', QByteArray(4, '\0')) + report('N', "WARNING", "WARNING", "01000", text);
}

RefusingPooler::RefusingPooler(const QByteArray &loginRefusal)
    : m_loginRefusal(loginRefusal)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(m_fd, 16) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
}

RefusingPooler::~RefusingPooler()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void RefusingPooler::serve()
{
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Counted before the answer: the client may be done as soon as it has it.
        ++m_refused;
        refuse(client, m_loginRefusal);
        ::close(client);
    }
}
