// Load generator for the CGI programs behind a web server: `concurrency`
// workers post "devval" requests (each a new device and minute, so every one
// stores a row) for a bounded time and one line of figures is printed.
//
//   bench_load [--blocks <n>] <host> <port> <path> <concurrency> <seconds> <first device> <devices> [label [form file]]
//   bench_load --token <login> <password> <key>
//
// Request i carries n framed wireless M-Bus blocks (default 1), block b of
// reading k = i * n + b: device "QZV" / (10000000 + first device + k % devices) /
// version 1 / type 7, dated (1 + k / devices) minutes before the start, with one
// volume reading. With devices >= n the blocks of a request are of n different
// devices, so the request takes the locks of n devices.
// With a form file every request posts its bytes as an url-encoded form instead.
// The answer counts as good when it is HTTP 200 with "errorCode":0.
// --token prints the subscriber token of a login and password under a key.
#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/crypto.h"
#include "metering/wmbus.h"
#include "server/http_ostrel_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const QByteArray boundary = QByteArrayLiteral("----benchBoundaryq7Tz2XkR");

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

// Type I date and time record (6 bytes), UTC.
QByteArray dateRecord(const QDateTime &t)
{
    const quint64 year = quint64(t.date().year() % 100);
    const quint64 bits = quint64(t.time().second()) | quint64(t.time().minute()) << 8
                         | quint64(t.time().hour()) << 16 | quint64(t.date().day()) << 24 | (year & 0x07) << 29
                         | quint64(t.date().month()) << 32 | (year >> 3) << 36;
    return QByteArray("\x06\x6D", 2) + littleEndian(bits, 6);
}

QByteArray block(quint32 device, const QDateTime &time, quint32 litres)
{
    const quint32 bcd = QString::number(10000000u + device).toUInt(nullptr, 16);
    const quint16 man = wmbus::WMBus::manIdToWord(QStringLiteral("QZV"));
    const QByteArray payload = littleEndian(man, 2) + littleEndian(bcd, 4) + char(1) + char(7) + dateRecord(time)
                               + QByteArray("\x04\x13", 2) + littleEndian(litres, 4);
    const quint16 crc = wmbus::WMBus::crc16(payload);
    return littleEndian(quint64(payload.size()), 2) + payload + char(crc >> 8) + char(crc & 0xFF);
}

// Request `i`: its `blocks` readings of devices first + k % devices, k = i * blocks + b.
QByteArray request(const QByteArray &host, const QByteArray &path, quint32 i, quint32 blocks, quint32 first,
                   quint32 devices, const QDateTime &start)
{
    QByteArray data;
    for (quint32 b = 0; b < blocks; ++b) {
        const quint32 k = i * blocks + b;
        data += block(first + k % devices, start.addSecs(-60 * qint64(1 + k / devices)), k);
    }
    const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"CMD\"\r\n\r\ndevval\r\n--"
                            + boundary
                            + "\r\nContent-Disposition: form-data; name=\"DATA\"; filename=\"data.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n"
                            + data + "\r\n--" + boundary + "--\r\n";
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: multipart/form-data; boundary="
           + boundary + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
           + body;
}

QByteArray formRequest(const QByteArray &host, const QByteArray &path, const QByteArray &form)
{
    return "POST " + path + " HTTP/1.1\r\nHost: " + host
           + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
           + QByteArray::number(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
}

// One exchange on a new connection; the whole answer, empty on failure.
QByteArray exchange(const sockaddr_in &address, const QByteArray &out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return QByteArray();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    QByteArray in;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        qint64 sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            in.append(buffer, int(n));
        }
    }
    ::close(fd);
    return in;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && QByteArray(argv[1]) == "--token") {
        QString token;
        if (!ostrel::HttpOstrelServer::encryptToken(QString::fromUtf8(argv[2]) + QLatin1Char(':')
                                                        + velk::Crypto::md5(QString::fromUtf8(argv[3])),
                                                    QString::fromUtf8(argv[4]), token))
            return 1;
        printf("%s\n", qPrintable(token));
        return 0;
    }
    const char *program = argv[0];
    quint32 blocks = 1;
    if (argc > 2 && QByteArray(argv[1]) == "--blocks") {
        blocks = quint32(std::max(1L, atol(argv[2])));
        argv += 2;
        argc -= 2;
    }
    if (argc < 8) {
        fprintf(stderr, "usage: %s [--blocks n] host port path concurrency seconds first-device devices [label [form file]]\n"
                        "       %s --token login password key\n",
                program, program);
        return 2;
    }
    const QByteArray host = argv[1];
    const int port = atoi(argv[2]);
    const QByteArray path = argv[3];
    const int concurrency = std::max(1, atoi(argv[4]));
    const double seconds = std::max(0.1, atof(argv[5]));
    const quint32 firstDevice = quint32(atol(argv[6]));
    const quint32 devices = quint32(std::max(1L, atol(argv[7])));
    const char *label = argc > 8 ? argv[8] : argv[3];
    QByteArray form;
    if (argc > 9) {
        QFile file(QString::fromLocal8Bit(argv[9]));
        if (!file.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "cannot read %s\n", argv[9]);
            return 2;
        }
        form = file.readAll().trimmed();
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    if (::inet_pton(AF_INET, host.constData(), &address.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", host.constData());
        return 2;
    }

    const QDateTime start = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    std::atomic<quint32> next{0};
    std::atomic<int> bad{0};
    std::mutex lock;
    std::vector<double> latencies;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w) {
        workers.emplace_back([&] {
            std::vector<double> mine;
            while (Clock::now() < end) {
                const quint32 i = next++;
                const QByteArray out = form.isEmpty() ? request(host, path, i, blocks, firstDevice, devices, start)
                                                      : formRequest(host, path, form);
                const Clock::time_point t0 = Clock::now();
                const QByteArray in = exchange(address, out);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!in.startsWith("HTTP/1.1 200") || !in.contains("\"errorCode\":0,"))
                    ++bad;
            }
            std::lock_guard<std::mutex> guard(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread &t : workers)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * (latencies.size() - 1))]; };
    printf("%-8s concurrency %2d  requests %6zu  failed %4d  median %7.2f ms  p90 %7.2f ms  %8.1f req/s\n", label,
           concurrency, latencies.size(), bad.load(), at(0.5), at(0.9), latencies.size() / elapsed);
    return bad.load() == 0 ? 0 : 1;
}
