#pragma once
// A listener on 127.0.0.1 that answers every client as PgBouncer does while its
// last login to the server failed and it holds no server connection: the
// client's login succeeds, its first statement is answered with a FATAL
// refusal and the connection closed. It counts the connections it refused.
// Given a login refusal, it answers the client's startup with that instead, as a
// server refusing the login does.
#include <QByteArray>

#include <atomic>
#include <thread>

class RefusingPooler
{
public:
    explicit RefusingPooler(const QByteArray &loginRefusal = QByteArray());
    // An error message of the protocol: the severity as the server words it
    // (its language), the same untranslated, the SQLSTATE and the text.
    static QByteArray errorMessage(const QByteArray &severity, const QByteArray &plainSeverity,
                                   const QByteArray &sqlState, const QByteArray &text);
    // The password accepted, then a warning with this text: what a server may
    // send before it refuses the login in its last step (an unknown database).
    static QByteArray loginNotice(const QByteArray &text);
    ~RefusingPooler();
    RefusingPooler(const RefusingPooler &) = delete;
    RefusingPooler &operator=(const RefusingPooler &) = delete;

    // 0 when it could not listen.
    int port() const { return m_port; }
    int refused() const { return m_refused; }

private:
    void serve();

    QByteArray m_loginRefusal;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_refused{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
