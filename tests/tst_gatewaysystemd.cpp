// SPDX-License-Identifier: MIT
// drav-gateway under systemd's notify protocol, with the test as the service manager: a unix datagram
// socket of its own named in $NOTIFY_SOCKET, and $WATCHDOG_USEC; what the gateway sends on start, around a
// reload, as its watchdog and on stop. And the configuration the package installs, which starts with no
// head and waits for a reload that adds them.
#include "support/GatewayServiceRig.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

using namespace gwrig;

namespace {

// The service manager's end of $NOTIFY_SOCKET: every datagram, with when it came (CLOCK_MONOTONIC, µs).
class NotifySocket {
public:
    explicit NotifySocket(const QString& path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(),
                    size_t(qMin(name.size(), qsizetype(sizeof address.sun_path - 1))));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    }
    ~NotifySocket()
    {
        m_notifier.reset();
        ::close(m_fd);
    }
    bool bound() const { return m_bound; }
    QString path() const { return m_path; }
    struct Message {
        QByteArray text;
        quint64 atUs = 0;
    };
    std::vector<Message> messages;
    // The indexes of the messages holding the line `line` ("READY=1"), or starting with it ("STATUS=").
    QList<int> with(const QByteArray& line, bool prefix = false) const
    {
        QList<int> out;
        for (int i = 0; i < int(messages.size()); ++i)
            for (const QByteArray& each : messages[size_t(i)].text.split('\n'))
                if (prefix ? each.startsWith(line) : each == line) {
                    out << i;
                    break;
                }
        return out;
    }
    // The value of `key` in message `index`.
    QByteArray value(int index, const QByteArray& key) const
    {
        for (const QByteArray& each : messages[size_t(index)].text.split('\n'))
            if (each.startsWith(key + '='))
                return each.mid(key.size() + 1);
        return {};
    }
    QString all() const
    {
        QStringList out;
        for (const Message& m : messages)
            out << QString::fromUtf8(m.text).replace(u'\n', QStringLiteral(" | "));
        return out.join(u'\n');
    }

private:
    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0)
                return;
            messages.push_back({QByteArray(buffer, n), MonotonicUs()});
        }
    }
    static quint64 MonotonicUs()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return quint64(now.tv_sec) * 1000000u + quint64(now.tv_nsec) / 1000u;
    }
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

quint64 NowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return quint64(now.tv_sec) * 1000000u + quint64(now.tv_nsec) / 1000u;
}

int Readings(const Subscriber& subscriber, const QString& head)
{
    return subscriber.count(kPrefix + u'/' + head + QStringLiteral("/reading"));
}

} // namespace

class TestGatewaySystemd : public QObject {
    Q_OBJECT
private slots:
    void notifyProtocol();
    void packagedConfigurationWaitsForAReload();
};

void TestGatewaySystemd::notifyProtocol()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    NotifySocket manager(QDir(folder.path()).filePath(QStringLiteral("notify")));
    QVERIFY(manager.bound());
    SimHead a;
    Subscriber subscriber(broker.port());
    const QString config = ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"));
    GatewayProcess gateway(folder.path(), config);
    gateway.environment.insert(QStringLiteral("NOTIFY_SOCKET"), manager.path());
    constexpr quint64 kWatchdogUs = 600000;
    gateway.environment.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(kWatchdogUs));
    gateway.start();

    // READY=1 once the state is open and the heads set up, with a status that says what runs.
    QTRY_VERIFY2_WITH_TIMEOUT(!manager.with("READY=1").isEmpty(), qPrintable(manager.all() + gateway.stderrText()),
                              10000);
    const int ready = manager.with("READY=1").first();
    QCOMPARE(manager.value(ready, "STATUS"), "driving 1 head, broker 127.0.0.1:" + QByteArray::number(broker.port()));
    QVERIFY2(manager.with("STOPPING=1").isEmpty() && manager.with("RELOADING=1").isEmpty(), qPrintable(manager.all()));

    // The watchdog beats at half of WATCHDOG_USEC.
    QTRY_VERIFY_WITH_TIMEOUT(manager.with("WATCHDOG=1").size() >= 4, 10000);
    const QList<int> beats = manager.with("WATCHDOG=1");
    QList<quint64> gaps;
    for (int i = 1; i < beats.size(); ++i)
        gaps << manager.messages[size_t(beats[i])].atUs - manager.messages[size_t(beats[i - 1])].atUs;
    std::sort(gaps.begin(), gaps.end());
    // Never early; late only now and then (a busy machine), so the middle gap is the beat.
    QVERIFY2(gaps.first() >= kWatchdogUs / 2 * 8 / 10,
             qPrintable(QStringLiteral("beats %1 µs apart").arg(gaps.first())));
    QVERIFY2(gaps[gaps.size() / 2] < kWatchdogUs * 3 / 4,
             qPrintable(QStringLiteral("beats %1 µs apart").arg(gaps[gaps.size() / 2])));

    // A reload: RELOADING=1 with the monotonic time it began, then READY=1 again.
    QTRY_VERIFY_WITH_TIMEOUT(Readings(subscriber, QStringLiteral("a")) >= 2, 10000);
    const size_t beforeReload = manager.messages.size();
    const quint64 sentAt = NowUs();
    gateway.send(SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(manager.with("READY=1").size() == 2, qPrintable(manager.all()), 10000);
    const QList<int> reloading = manager.with("RELOADING=1");
    QCOMPARE(reloading.size(), 1);
    QVERIFY(size_t(reloading.first()) >= beforeReload);
    QVERIFY(reloading.first() < manager.with("READY=1").last());
    const quint64 monotonic = manager.value(reloading.first(), "MONOTONIC_USEC").toULongLong();
    QVERIFY2(monotonic >= sentAt && monotonic <= manager.messages[size_t(reloading.first())].atUs,
             qPrintable(manager.all()));

    // A file with a mistake: still READY=1 (the running configuration goes on), the status says why.
    gateway.rewrite(config + QStringLiteral("[head b]\naddress = 127.0.0.1\n"));
    gateway.send(SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(manager.with("READY=1").size() == 3, qPrintable(manager.all()), 10000);
    QCOMPARE(manager.with("RELOADING=1").size(), 2);
    const QByteArray refused = manager.value(manager.with("READY=1").last(), "STATUS");
    QVERIFY2(refused.startsWith(
                 "reload refused, the running configuration is kept: " + QFile::encodeName(gateway.configPath()) + ':'),
             refused.constData());
    QVERIFY2(refused.endsWith("; driving 1 head, broker 127.0.0.1:" + QByteArray::number(broker.port())),
             refused.constData());

    // The file mended: the next reload is good again, and the status no longer speaks of the refusal.
    gateway.rewrite(config);
    gateway.send(SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(manager.with("READY=1").size() == 4, qPrintable(manager.all()), 10000);
    QCOMPARE(manager.value(manager.with("READY=1").last(), "STATUS"),
             "driving 1 head, broker 127.0.0.1:" + QByteArray::number(broker.port()));

    // SIGTERM: STOPPING=1 before the gateway ends.
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(manager.with("STOPPING=1").size() == 1, qPrintable(manager.all()), 5000);
    const int stopping = manager.with("STOPPING=1").first();
    QCOMPARE(manager.value(stopping, "STATUS"), QByteArray("stopping on SIGTERM: taking the heads out of remote mode"));
    QVERIFY(manager.with("READY=1").last() < stopping);
}

void TestGatewaySystemd::packagedConfigurationWaitsForAReload()
{
    // The file the package installs under /etc/drav-gateway/, with what an administrator writes first: the
    // broker's user and password, and this test's broker port and topic prefix.
    QFile packaged(QStringLiteral(DRAV_SOURCE_DIR "/packaging/drav-gateway.conf"));
    QVERIFY(packaged.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(packaged.readAll());
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    for (const auto& [from, to] :
         {std::pair{QStringLiteral("port = 1883"), QStringLiteral("port = %1").arg(broker.port())},
          std::pair{QStringLiteral("# user = gateway"), QStringLiteral("user = %1").arg(kUser)},
          std::pair{QStringLiteral("# password-credential = drav-gateway-password"),
                    QStringLiteral("password-env = GATEWAY_TEST_PASSWORD")},
          std::pair{QStringLiteral("prefix = drav"), QStringLiteral("prefix = %1").arg(kPrefix)}}) {
        QVERIFY2(text.contains(from), qPrintable(from));
        text.replace(from, to);
    }
    NotifySocket manager(QDir(folder.path()).filePath(QStringLiteral("notify")));
    QVERIFY(manager.bound());
    Subscriber subscriber(broker.port());
    GatewayProcess gateway(folder.path(), text);
    gateway.environment.insert(QStringLiteral("NOTIFY_SOCKET"), manager.path());
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(!manager.with("READY=1").isEmpty(), qPrintable(manager.all() + gateway.stderrText()),
                              10000);
    QCOMPARE(manager.value(manager.with("READY=1").first(), "STATUS"),
             QByteArray("no [head NAME] section in " + QFile::encodeName(gateway.configPath())
                        + ": waiting for a reload that adds heads"));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(kPrefix + QStringLiteral("/gateway/status")), QByteArray("online"),
                              10000);
    // No watchdog asked for, none sent.
    QVERIFY(manager.with("WATCHDOG=1").isEmpty());

    // The administrator adds a head and reloads: it starts, nothing restarts.
    SimHead a;
    gateway.rewrite(text
                    + QStringLiteral("\n[head a]\naddress = 127.0.0.1\nport = %1\ninterval = 100ms\n").arg(a.port));
    gateway.send(SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(subscriber, QStringLiteral("a")) >= 3, qPrintable(gateway.stderrText()), 15000);
    QCOMPARE(subscriber.state(QStringLiteral("a")), QStringLiteral("online"));
    QTRY_VERIFY_WITH_TIMEOUT(manager.with("READY=1").size() == 2, 5000);
    QCOMPARE(manager.value(manager.with("READY=1").last(), "STATUS"),
             "driving 1 head, broker 127.0.0.1:" + QByteArray::number(broker.port()));
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("a")), QStringLiteral("stopped"), 5000);
}

QTEST_GUILESS_MAIN(TestGatewaySystemd)

#include "tst_gatewaysystemd.moc"
