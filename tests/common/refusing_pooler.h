#pragma once
// A listener on 127.0.0.1 that answers every client as PgBouncer does while its
// last login to the server failed and it holds no server connection: the
// client's login succeeds, its first statement is answered with a FATAL
// refusal and the connection closed. It counts the connections it refused.
#include <atomic>
#include <thread>

class RefusingPooler
{
public:
    RefusingPooler();
    ~RefusingPooler();
    RefusingPooler(const RefusingPooler &) = delete;
    RefusingPooler &operator=(const RefusingPooler &) = delete;

    // 0 when it could not listen.
    int port() const { return m_port; }
    int refused() const { return m_refused; }

private:
    void serve();

    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_refused{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
