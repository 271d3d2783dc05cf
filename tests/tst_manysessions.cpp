// SPDX-License-Identifier: MIT
// Many sessions on the test's one thread against one simulated head process serving a fleet: the good
// heads' exchanges go on while a silent head, a head that stops reading and a head that sends garbage
// misbehave; the process's threads do not grow with the sessions; a connection whose queue is full is
// held back on its own, without spinning, and loses nothing.
//
// Built twice: with the process's receiver thread (as the window and the gateway run), and with
// DRAV_RECEIVE_ON_ENGINE_THREAD, where the test's own thread serves the receiver pool and no receiver
// thread runs at all (as drav runs).
#include "engine/HeadLink.h"
#include "engine/ReceiverPool.h"
#include "engine/ReplyQueue.h"
#include "engine/Session.h"
#include "sim/HeadReply.h"
#include "support/SessionProbe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>

#include <memory>
#include <vector>

using drav::HeadLink;
using drav::ReceivedItem;
using drav::ReplyQueue;
using drav::Session;

namespace {

// A command frame: SOH, length, sequence digit, body, checksum.
QByteArray Frame(const QByteArray& body, int digit)
{
    QByteArray text = "\x01" + QByteArray::number(body.size(), 16).toUpper().rightJustified(3, '0')
        + QByteArray::number(digit) + body;
    quint32 sum = 0;
    for (char c : text)
        sum += static_cast<unsigned char>(c);
    return text + QByteArray::number(sum, 16).toUpper().rightJustified(4, '0');
}

// Generous: the ThreadSanitizer build runs many times slower.
constexpr int kWaitMs = 60000;

// The threads that receiving adds to the process while a connection is received.
#ifdef DRAV_RECEIVE_ON_ENGINE_THREAD
constexpr int kReceiverThreads = 0;
#else
constexpr int kReceiverThreads = 1;
#endif

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The CPU time of this whole process, in seconds.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One drav-head-sim process serving `heads` heads on free ports; its extra arguments say which misbehave.
class FleetProcess {
public:
    FleetProcess(int heads, const QStringList& extra)
    {
        m_process.start(QStringLiteral(DRAV_HEAD_SIM),
                        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--heads"), QString::number(heads), QStringLiteral("--quiet")}
                            + extra);
        if (!m_process.waitForStarted(kWaitMs))
            return;
        QElapsedTimer waited;
        waited.start();
        while (ports.size() < heads && waited.elapsed() < kWaitMs) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(1000))
                continue;
            while (m_process.canReadLine() && ports.size() < heads) {
                const QByteArray line = m_process.readLine().trimmed();
                ports << line.mid(line.lastIndexOf(':') + 1).toInt();
            }
        }
    }
    ~FleetProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }
    FleetProcess(const FleetProcess&) = delete;
    FleetProcess& operator=(const FleetProcess&) = delete;

    QList<int> ports;

private:
    QProcess m_process;
};

// A session with short pauses, and what it has seen.
struct Probe {
    Probe()
    {
        session.timings.settleAfterStopMs = 300;
        session.timings.cleanStepPauseMs = 20;
        session.timings.closePauseMs = 20;
        session.timings.downloadPauseMs = 0;
        session.timings.connectTimeoutMs = 10000;
        session.timings.sendStallMs = 1000;
        session.timings.cleanReplyLimitMs = 10000;
        session.initCommandList();
        QObject::connect(&session, &Session::headConnected, [this] { connected = true; });
        QObject::connect(&session, &Session::connectionLost, [this](const QString& why) { lost = why; });
        QObject::connect(&session, &Session::logged, [this](const drav::LogLine& line) {
            skipped += line.formatted().contains(QStringLiteral("(skipped "));
        });
        QObject::connect(&session, &Session::exchangeFinished, [this](const drav::Exchange& exchange) {
            if (!exchange.replied())
                return;
            ++replies;
            whole += exchange.reply.startsWith(QChar(u'\x01'));
            if (!exchange.reading)
                return;
            ++readings;
            roundTrips << exchange.roundTripMs();
            if (readsLeft > 0) {
                --readsLeft;
                drav::SessionProbe(session).sendRead();
            }
        });
        QObject::connect(&session, &Session::cleanlinessFinished, [this](bool completed) {
            cleanliness << completed;
            if (completed)
                cleanedAt = readings;
        });
    }

    void connectTo(int port) { session.connectToHead(QStringLiteral("127.0.0.1"), port); }
    // Reads `count` times, each read once the previous reading came.
    void readInTurn(int count)
    {
        readsLeft = count - 1;
        drav::SessionProbe(session).sendRead();
    }

    Session session;
    bool connected = false;
    QString lost;
    int replies = 0;
    int whole = 0;   // replies that start as a reply of the head does
    int skipped = 0; // lines of bytes passed over, not a reply of the head
    int readings = 0;
    int readsLeft = 0;
    QList<qint64> roundTrips;
    QList<bool> cleanliness;
    int cleanedAt = -1;
};

} // namespace

class TestManySessions : public QObject {
    Q_OBJECT
private slots:
    void fiftySessionsOnOneThread();
    void fullQueueHoldsBackOnlyItsConnection();
    void stopInTheMiddleOfAFlood();
    void closePauseDelaysNoOtherSession();
};

// Fifty sessions on this thread against one fleet of fifty heads, three of them hostile: a silent head
// (head 8), one that stops reading after its first reply (head 21), one that puts garbage before every
// reply (head 37). Every good session reads in turn, runs a cleanliness test and closes; the hostile
// ones change nothing for them.
void TestManySessions::fiftySessionsOnOneThread()
{
    constexpr int kSessions = 50;
    constexpr int kSilent = 7;
    constexpr int kDeaf = 20;
    constexpr int kGarbage = 36;
    constexpr int kReads = 20;
    // The deaf head's session is held this long before its connection counts as stalled; no good
    // exchange may take as long.
    constexpr int kDeafStallMs = 3000;
    FleetProcess fleet(kSessions,
                       {QStringLiteral("--silent-heads"), QString::number(kSilent + 1), QStringLiteral("--deaf-heads"),
                        QString::number(kDeaf + 1), QStringLiteral("--garbage-heads"), QString::number(kGarbage + 1)});
    QCOMPARE(fleet.ports.size(), kSessions);
    const int threadsWithNone = threadCount();

    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kSessions; ++i)
        probes.push_back(std::make_unique<Probe>());
    probes[kDeaf]->session.timings.sendStallMs = kDeafStallMs;
    const auto isGood = [&](int i) { return i != kSilent && i != kDeaf && i != kGarbage; };

    // One session open and receiving (its remote-mode reply came), then all fifty: the same threads.
    probes[0]->connectTo(fleet.ports[0]);
    QTRY_VERIFY_WITH_TIMEOUT(probes[0]->replies == 1, kWaitMs);
    QVERIFY(probes[0]->session.receiverRunning());
    const int threadsWithOne = threadCount();
    QCOMPARE(threadsWithOne, threadsWithNone + kReceiverThreads);
    for (int i = 1; i < kSessions; ++i)
        probes[size_t(i)]->connectTo(fleet.ports[i]);
    for (int i = 0; i < kSessions; ++i) {
        Probe& p = *probes[size_t(i)];
        QTRY_VERIFY2_WITH_TIMEOUT(p.connected, qPrintable(QStringLiteral("session %1 never connected").arg(i)),
                                  kWaitMs);
        if (i != kSilent)
            QTRY_VERIFY_WITH_TIMEOUT(p.replies >= 1, kWaitMs);
        QVERIFY(p.session.receiverRunning());
    }
    QCOMPARE(threadCount(), threadsWithOne);

    // The deaf head gets more than its socket buffers hold; the silent one gets reads it never answers.
    const QString big(1 << 20, QLatin1Char('A'));
    for (int n = 0; n < 8; ++n)
        QVERIFY(drav::SessionProbe(probes[kDeaf]->session).sendFreeCommand(big).isEmpty());
    for (int n = 0; n < 3; ++n)
        drav::SessionProbe(probes[kSilent]->session).sendRead();

    for (int i = 0; i < kSessions; ++i)
        if (i != kSilent && i != kDeaf)
            probes[size_t(i)]->readInTurn(kReads);
    for (int i = 0; i < kSessions; ++i) {
        if (i == kSilent || i == kDeaf)
            continue;
        Probe& p = *probes[size_t(i)];
        QTRY_VERIFY2_WITH_TIMEOUT(p.readings == kReads,
                                  qPrintable(QStringLiteral("session %1 has %2 readings").arg(i).arg(p.readings)),
                                  kWaitMs);
        QCOMPARE(p.roundTrips.size(), kReads);
        for (qint64 roundTrip : std::as_const(p.roundTrips)) {
            QVERIFY(roundTrip >= 0);
            QVERIFY2(roundTrip < kDeafStallMs,
                     qPrintable(QStringLiteral("session %1 waited %2 ms for a reply").arg(i).arg(roundTrip)));
        }
        QCOMPARE(p.lost, QString());
    }
    // The garbage head's replies come whole, each after the bytes passed over ahead of it.
    QVERIFY(probes[kGarbage]->skipped >= kReads);
    // Every session that read saw its remote-mode reply and its readings, whole, and nothing else.
    for (int i = 0; i < kSessions; ++i) {
        if (i == kSilent || i == kDeaf)
            continue;
        QCOMPARE(probes[size_t(i)]->replies, kReads + 1);
        QCOMPARE(probes[size_t(i)]->whole, kReads + 1);
        if (i != kGarbage)
            QCOMPARE(probes[size_t(i)]->skipped, 0);
    }
    QCOMPARE(probes[kSilent]->replies, 0);
    QCOMPARE(drav::SessionProbe(probes[kSilent]->session).unansweredFrames(), 4);

    // A cleanliness test on every good session at once, each completed.
    for (int i = 0; i < kSessions; ++i)
        if (isGood(i))
            probes[size_t(i)]->session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
    for (int i = 0; i < kSessions; ++i) {
        if (!isGood(i))
            continue;
        Probe& p = *probes[size_t(i)];
        QTRY_VERIFY2_WITH_TIMEOUT(!p.cleanliness.isEmpty(),
                                  qPrintable(QStringLiteral("session %1's cleanliness test never ended").arg(i)),
                                  kWaitMs);
        QCOMPARE(p.cleanliness, QList<bool>{true});
    }

    // The deaf head's session is lost on its own, and only it.
    QTRY_VERIFY_WITH_TIMEOUT(!probes[kDeaf]->lost.isEmpty(), kWaitMs);
    QVERIFY2(probes[kDeaf]->lost.contains(QStringLiteral("took no data")), qPrintable(probes[kDeaf]->lost));
    QVERIFY(!probes[kDeaf]->session.receiverRunning());

    // Every good session closes on its own, all of them at once: each close returns at once and its pause
    // runs on a timer, and each session says closed() when its own pause ended.
    std::vector<std::unique_ptr<QSignalSpy>> closed(static_cast<size_t>(kSessions));
    for (int i = 0; i < kSessions; ++i) {
        if (!isGood(i))
            continue;
        Session& session = probes[size_t(i)]->session;
        closed[size_t(i)] = std::make_unique<QSignalSpy>(&session, &Session::closed);
        session.closeConnection();
        QCOMPARE(session.state(), Session::ConnectionState::Closing);
    }
    for (int i = 0; i < kSessions; ++i) {
        if (!isGood(i))
            continue;
        Probe& p = *probes[size_t(i)];
        QTRY_COMPARE_WITH_TIMEOUT(closed[size_t(i)]->size(), 1, kWaitMs);
        QVERIFY(!p.session.isConnected());
        QCOMPARE(p.session.state(), Session::ConnectionState::Idle);
        QVERIFY(!p.session.receiverRunning());
        QCOMPARE(p.lost, QString());
    }
    QVERIFY(probes[kGarbage]->session.receiverRunning());
    QVERIFY(probes[kSilent]->session.receiverRunning());
    QVERIFY(threadCount() <= threadsWithOne);
}

// One session's close pause holds up no other session: while A's pause runs, B's reads are answered
// one after another; A's closed() comes only when its own pause has ended.
void TestManySessions::closePauseDelaysNoOtherSession()
{
    constexpr int kPauseMs = 1500;
    constexpr int kReads = 5;
    FleetProcess fleet(2, {});
    QCOMPARE(fleet.ports.size(), 2);
    Probe a;
    Probe b;
    a.session.timings.closePauseMs = kPauseMs;
    a.connectTo(fleet.ports[0]);
    b.connectTo(fleet.ports[1]);
    QTRY_VERIFY_WITH_TIMEOUT(a.replies == 1 && b.replies == 1, kWaitMs);

    QSignalSpy closed(&a.session, &Session::closed);
    QElapsedTimer pause;
    pause.start();
    a.session.closeConnection();
    QCOMPARE(a.session.state(), Session::ConnectionState::Closing);
    b.readInTurn(kReads);
    QTRY_VERIFY_WITH_TIMEOUT(b.readings == kReads || !closed.isEmpty(), kWaitMs);
    // Every one of B's exchanges ended before A's pause did.
    QCOMPARE(b.readings, kReads);
    QVERIFY(closed.isEmpty());
    QCOMPARE(a.session.state(), Session::ConnectionState::Closing);

    QVERIFY(closed.wait(kWaitMs));
    QVERIFY2(pause.elapsed() >= kPauseMs, qPrintable(QStringLiteral("closed after %1 ms").arg(pause.elapsed())));
    QCOMPARE(a.session.state(), Session::ConnectionState::Idle);
    QVERIFY(!a.session.receiverRunning());
    QVERIFY(b.session.isConnected());
    QVERIFY(b.session.receiverRunning());
}

// A connection whose queue is at its bound (nobody takes its items) is no longer read: the head's flood
// waits in the sockets, the receiver does not spin, and two sessions next to it go on exchanging. Once
// its items are taken the rest comes, in order, none lost or doubled.
void TestManySessions::fullQueueHoldsBackOnlyItsConnection()
{
    constexpr int kFlood = 20000;
    constexpr int kReads = 50;
    FleetProcess fleet(3,
                       {QStringLiteral("--bad-heads"), QStringLiteral("1"), QStringLiteral("--flood"),
                        QStringLiteral("%1:200").arg(kFlood)});
    QCOMPARE(fleet.ports.size(), 3);

    HeadLink flooded;
    QSignalSpy opened(&flooded, &HeadLink::opened);
    flooded.open(htonl(INADDR_LOOPBACK), quint16(fleet.ports[0]), kWaitMs);
    QVERIFY(opened.wait(kWaitMs));
    flooded.useOpened();
    flooded.startReceiver();
    // Any frame starts the flood after its reply.
    QCOMPARE(flooded.send(Frame("+0001", 1)), 0);

    Probe first;
    Probe second;
    first.connectTo(fleet.ports[1]);
    second.connectTo(fleet.ports[2]);
    QTRY_VERIFY_WITH_TIMEOUT(first.replies == 1 && second.replies == 1, kWaitMs);

    // The flooded queue fills to its bound and stays there.
    QTRY_COMPARE_WITH_TIMEOUT(flooded.postedCount(), ReplyQueue::kMaxItems, kWaitMs);
    first.readInTurn(kReads);
    second.readInTurn(kReads);
    QTRY_VERIFY_WITH_TIMEOUT(first.readings == kReads && second.readings == kReads, kWaitMs);
    QCOMPARE(flooded.postedCount(), ReplyQueue::kMaxItems);
    QVERIFY(flooded.receiverRunning());

    // Held back, nothing spins: the process waits in the kernel (a receiver that polled the full
    // connection's socket would take most of a core).
    {
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(400);
        const double share = (processCpuSeconds() - cpuBefore) / (double(wall.nsecsElapsed()) / 1e9);
        QVERIFY2(share < 0.1, qPrintable(QStringLiteral("the process used %1 of a core while idle").arg(share)));
    }
    QCOMPARE(flooded.postedCount(), ReplyQueue::kMaxItems);

    // Taking the items lets the receiver read on: the rest arrives, in order.
    std::vector<std::uint32_t> numbers;
    int others = 0;
    QElapsedTimer waited;
    waited.start();
    while (numbers.size() < size_t(kFlood) && waited.elapsed() < kWaitMs) {
        if (!flooded.hasPosted()) {
            QTest::qWait(5);
            continue;
        }
        for (const ReceivedItem& item : flooded.takePosted()) {
            QCOMPARE(item.kind, ReceivedItem::Kind::Reply);
            QVERIFY(!item.reply.skipped);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const auto stamp = drav::sim::ReadFloodStamp(
                item.reply.text.toStdString(), std::uint64_t(now.tv_sec) * 1000000000U + std::uint64_t(now.tv_nsec));
            if (stamp)
                numbers.push_back(stamp->number);
            else
                ++others;
        }
    }
    QCOMPARE(others, 1); // the reply to the frame that started the flood
    QCOMPARE(numbers.size(), size_t(kFlood));
    for (size_t i = 1; i < numbers.size(); ++i)
        QCOMPARE(numbers[i], numbers[i - 1] + 1);
    QVERIFY(flooded.receiverRunning());

    // A stop while the head may still send: when it returns nothing more is posted.
    flooded.stopReceiver();
    QVERIFY(!flooded.receiverRunning());
    flooded.takePosted();
    QTest::qWait(50);
    QVERIFY(!flooded.hasPosted());
}

// Stops while a head floods, again and again: when stopReceiver() returns nothing more is posted for
// that connection, and with no connection left the receiver's thread is gone, as the one thread of a
// single connection always was; the next start brings it back.
void TestManySessions::stopInTheMiddleOfAFlood()
{
    constexpr int kRounds = 12;
    FleetProcess fleet(kRounds, {QStringLiteral("--flood"), QStringLiteral("1000000:100")});
    QCOMPARE(fleet.ports.size(), kRounds);
    const int threadsWithout = threadCount();
    for (int round = 0; round < kRounds; ++round) {
        HeadLink link;
        QSignalSpy opened(&link, &HeadLink::opened);
        link.open(htonl(INADDR_LOOPBACK), quint16(fleet.ports[round]), kWaitMs);
        QVERIFY(opened.wait(kWaitMs));
        link.useOpened();
        link.startReceiver();
        QCOMPARE(threadCount(), threadsWithout + kReceiverThreads);
        QCOMPARE(link.send(Frame("+0001", 1)), 0);
        // Taken as they come, until the flood is well under way; the stop lands at a different point of
        // the stream each round.
        qsizetype taken = 0;
        const qsizetype stopAfter = 500 + 700 * round;
        QElapsedTimer waited;
        waited.start();
        while (taken < stopAfter && waited.elapsed() < kWaitMs) {
            if (!link.hasPosted())
                QTest::qWait(1);
            taken += qsizetype(link.takePosted().size());
        }
        QVERIFY(taken >= stopAfter);
        link.stopReceiver();
        QVERIFY(!link.receiverRunning());
        // Joined; the kernel takes an exited thread off the process's task list a moment after the join.
        QTRY_COMPARE(threadCount(), threadsWithout);
        // What was posted before the stop is there to take, replies only (a stop posts no end of the
        // stream); then nothing more comes.
        for (const ReceivedItem& item : link.takePosted())
            QCOMPARE(item.kind, ReceivedItem::Kind::Reply);
        QTest::qWait(20);
        QCOMPARE(link.postedCount(), 0);
        QCOMPARE(link.close(), 0);
    }
}

int main(int argc, char** argv)
{
#ifdef DRAV_RECEIVE_ON_ENGINE_THREAD
    drav::ReceiverPool::ServeOnEngineThread();
#endif
    QCoreApplication app(argc, argv);
    TestManySessions test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_manysessions.moc"
