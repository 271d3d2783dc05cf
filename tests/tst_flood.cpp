// SPDX-License-Identifier: MIT
// A head that sends faster than the console takes: replies at full speed while the window falls behind,
// noise without any SOH, and drav against a head that answers and then streams. Memory stays bounded
// during and after the flood (read from VmRSS), the head is held back by its own flow control, the window
// goes on answering, every reply is logged once and in order, a stretch of noise is one line, and drav's
// reply limit fires whatever arrives meanwhile.
#include "ConsoleFixture.h"

#include "sim/HeadReply.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr int kWaitMs = 60000;
constexpr qint64 kMiB = 1024 * 1024;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr qint64 kScale = 8; // the sanitizers run many times slower: the same flood, smaller
#else
constexpr qint64 kScale = 1;
#endif
// What a sanitizer adds to the resident memory of a busy process: AddressSanitizer keeps freed blocks in a
// 256 MiB quarantine before reuse, ThreadSanitizer keeps shadow memory for every byte touched. The bounds
// below are the product's; under a sanitizer they get this much more.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kSanitizerSlack = 512 * kMiB;
#elif defined(__SANITIZE_THREAD__)
constexpr qint64 kSanitizerSlack = 1024 * kMiB;
#else
constexpr qint64 kSanitizerSlack = 0;
#endif

// The flood's volume: DRAV_FLOOD_MIB when set (a longer run by hand), else `normalMiB` scaled down under
// a sanitizer.
qint64 floodBytes(qint64 normalMiB)
{
    bool ok = false;
    const qint64 asked = qEnvironmentVariable("DRAV_FLOOD_MIB").toLongLong(&ok);
    return (ok && asked > 0 ? asked : normalMiB / kScale) * kMiB;
}

// Resident memory of a process, in bytes (this one by default); -1 when it cannot be read.
qint64 residentBytes(const QString& status = QStringLiteral("/proc/self/status"))
{
    QFile file(status);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// The bytes of reply `number` of the flood: a 100-byte reply whose text carries its number, or a
// measurement reply (274-character body) that carries it in its first value.
std::string floodReply(std::uint32_t number, bool reading = false)
{
    return drav::sim::BuildFloodReply(number, reading ? 274 : 90, 0);
}

// Noise without any SOH (and without zero bytes, so that nothing in it looks like a text end).
QByteArray noiseChunk()
{
    QByteArray noise;
    for (int i = 0; noise.size() < 256 * 1024; ++i)
        noise.append(char('A' + i % 26));
    return noise;
}

// A head that first answers the console's frame (when asked), then sends `total` bytes as fast as the
// console takes them (endless for -1), counting what left, and then closes or stays quiet until stopped.
class FloodHead {
public:
    enum class Stream { Replies, Readings, Noise };

    FloodHead(Stream stream, qint64 total, bool answerFirst, bool closeAfter, QByteArray tail = {})
        : m_stream(stream)
        , m_total(total)
        , m_answerFirst(answerFirst)
        , m_closeAfter(closeAfter)
        , m_tail(std::move(tail))
        , m_peer([this](drav::sim::LoopbackPeer& peer) { serve(peer); })
    {}

    int port() const { return m_peer.port(); }
    qint64 sent() const { return m_sent.load(); }
    bool finished() const { return m_finished.load(); }
    std::uint32_t repliesSent() const { return m_replies.load(); }
    ~FloodHead() { stop(); }
    FloodHead(const FloodHead&) = delete;
    FloodHead& operator=(const FloodHead&) = delete;
    void stop()
    {
        m_stopping.store(true);
        m_peer.stop();
    }

private:
    QByteArray nextChunk()
    {
        if (m_stream == Stream::Noise) {
            static const QByteArray noise = noiseChunk();
            return noise;
        }
        QByteArray chunk;
        while (chunk.size() < 256 * 1024) {
            const std::string reply = floodReply(m_nextReply++, m_stream == Stream::Readings);
            chunk.append(reply.data(), qsizetype(reply.size()));
        }
        return chunk;
    }

    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int fd = peer.acceptConsole();
        if (fd < 0)
            return;
        if (m_answerFirst) {
            // The console's first frame (remote mode on) gets its answer before the stream begins.
            if (!peer.waitReadable(fd)) {
                ::close(fd);
                return;
            }
            char frame[256];
            [[maybe_unused]] const ssize_t got = ::recv(fd, frame, sizeof frame, 0);
            const std::string answer = drav::sim::BuildReply('0', "ok");
            [[maybe_unused]] const ssize_t out = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        QByteArray chunk;
        qsizetype offset = 0;
        std::uint32_t repliesInChunk = 0;
        while (m_total < 0 || m_sent.load() < m_total) {
            if (offset == chunk.size()) {
                const std::uint32_t before = m_nextReply;
                chunk = nextChunk();
                repliesInChunk = m_nextReply - before;
                offset = 0;
            }
            qsizetype size = chunk.size() - offset;
            if (m_total >= 0)
                size = qMin(size, m_total - m_sent.load());
            if (!waitWritable(peer, fd))
                break;
            const ssize_t sent = ::send(fd, chunk.constData() + offset, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (sent <= 0)
                break;
            offset += sent;
            m_sent.fetch_add(sent);
            if (offset == chunk.size())
                m_replies.fetch_add(repliesInChunk);
        }
        for (qsizetype at = 0; at < m_tail.size() && waitWritable(peer, fd);) {
            const ssize_t sent = ::send(fd, m_tail.constData() + at, size_t(m_tail.size() - at), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            at += sent;
        }
        m_finished.store(true);
        if (m_closeAfter) {
            // Closed only once the console has read everything and closed its end: a close with the
            // console's frames unread would reset the connection and throw away what it has not read yet.
            ::shutdown(fd, SHUT_WR);
            char unread[4096];
            while (peer.waitReadable(fd) && ::recv(fd, unread, sizeof unread, 0) > 0) {}
        } else {
            peer.waitForStop();
        }
        ::close(fd);
    }

    // Waits until `fd` takes bytes; false when the peer is stopping or the console went away.
    bool waitWritable(const drav::sim::LoopbackPeer&, int fd) const
    {
        for (;;) {
            pollfd fds[1] = {{fd, POLLOUT, 0}};
            const int ready = ::poll(fds, 1, 50);
            if (ready > 0)
                return (fds[0].revents & (POLLERR | POLLHUP)) == 0;
            if (ready < 0 && errno != EINTR)
                return false;
            if (m_stopping.load())
                return false;
        }
    }

    const Stream m_stream;
    const qint64 m_total;
    const bool m_answerFirst;
    const bool m_closeAfter;
    const QByteArray m_tail;
    std::uint32_t m_nextReply = 0;
    std::atomic<qint64> m_sent{0};
    std::atomic<std::uint32_t> m_replies{0};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_stopping{false};
    drav::sim::LoopbackPeer m_peer;
};

// What the window thread does meanwhile: a timer that should fire every 10 ms, its largest gap, and the
// largest resident memory seen.
class WindowWatch {
public:
    WindowWatch()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_largestGapMs = qMax(m_largestGapMs, m_sinceTick.restart());
            m_largestResident = qMax(m_largestResident, residentBytes());
        });
        m_timer.start(10);
        m_sinceTick.start();
    }
    qint64 largestGapMs() const { return m_largestGapMs; }
    qint64 largestResident() const { return m_largestResident; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_largestGapMs = 0;
    qint64 m_largestResident = 0;
};

// A drav process whose standard output goes nowhere and whose standard error is kept.
class Drav {
public:
    explicit Drav(const QStringList& arguments)
    {
        QList<QByteArray> bytes{QByteArrayLiteral(DRAV_CLI)};
        for (const QString& argument : arguments)
            bytes << argument.toUtf8();
        std::vector<char*> argv;
        for (QByteArray& argument : bytes)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(errPipe[1]);
        m_err = errPipe[0];
        ::fcntl(m_err, F_SETFL, O_NONBLOCK);
        if (m_pid > 0)
            m_pidFd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~Drav()
    {
        if (m_pid > 0 && m_status == -2) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_err);
        ::close(m_pidFd);
    }
    Drav(const Drav&) = delete;
    Drav& operator=(const Drav&) = delete;

    // Waits for the end, sampling drav's resident memory every 20 ms; past the limit it is killed (-1).
    int finish(int limitMs)
    {
        const QString statusFile = QStringLiteral("/proc/%1/status").arg(m_pid);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limitMs) {
            readErr();
            m_largestResident = qMax(m_largestResident, residentBytes(statusFile));
            pollfd ended{m_pidFd, POLLIN, 0};
            if (::poll(&ended, 1, 20) > 0)
                break;
        }
        int status = 0;
        if (clock.elapsed() >= limitMs)
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        readErr();
        m_status = clock.elapsed() < limitMs && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }
    QByteArray err() const { return m_errText; }
    qint64 largestResident() const { return m_largestResident; }

private:
    void readErr()
    {
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_err, buffer, sizeof buffer)) > 0;)
            m_errText.append(buffer, got);
    }

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_err = -1;
    int m_status = -2;
    QByteArray m_errText;
    qint64 m_largestResident = 0;
};

// The skipped line's count: "(skipped N bytes, not a reply) ...".
qint64 skippedCount(const QByteArray& line)
{
    const qsizetype at = line.indexOf("(skipped ");
    if (at < 0)
        return -1;
    const qsizetype from = at + 9;
    return line.mid(from, line.indexOf(' ', from) - from).toLongLong();
}

} // namespace

Q_DECLARE_METATYPE(FloodHead::Stream)

class TestFlood : public QObject {
    Q_OBJECT
private slots:
    void noiseStretch_data();
    void noiseStretch();
    void repliesFasterThanTheWindow();
    void stopWhileTheQueueIsFull_data();
    void stopWhileTheQueueIsFull();
    void noiseWithoutSoh_data();
    void noiseWithoutSoh();
    void dravUnderAFlood_data();
    void dravUnderAFlood();
};

void TestFlood::noiseStretch_data()
{
    // A stream as the assembler cuts it; the items that come out, each "R:<bytes>" for a reply or
    // "S<count>:<shown bytes>" for a stretch of noise.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QStringList>("items");
    const QByteArray reply("X\x01"
                           "000"
                           "0"
                           "0000",
                           10);
    const QByteArray n4105(drav::ReplyAssembler::kMaxReplySize, 'N');
    QTest::newRow("reply alone") << reply << false << QStringList{QStringLiteral("R:10")};
    QTest::newRow("short noise, then a reply")
        << QByteArray("abc") + reply << false << QStringList{QStringLiteral("S3:abc"), QStringLiteral("R:10")};
    QTest::newRow("three parts of noise are one stretch")
        << n4105 + n4105 + QByteArray("zz") + reply << false
        << QStringList{QStringLiteral("S8212:") + QString::fromLatin1(n4105), QStringLiteral("R:10")};
    QTest::newRow("two stretches around a reply") << QByteArray("ab") + reply + QByteArray("cd") + reply << false
                                                  << QStringList{QStringLiteral("S2:ab"), QStringLiteral("R:10"),
                                                                 QStringLiteral("S2:cd"), QStringLiteral("R:10")};
    QTest::newRow("noise with no end waits") << n4105 + n4105 + QByteArray("zz") << false << QStringList{};
    QTest::newRow("noise at the end of the stream") << n4105 + n4105
            + QByteArray("zz") << true << QStringList{QStringLiteral("S8210:") + QString::fromLatin1(n4105)};
}

void TestFlood::noiseStretch()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, finished);
    QFETCH(QStringList, items);
    drav::ReplyAssembler assembler;
    drav::NoiseStretch noise;
    QStringList out;
    const auto takeAll = [&] {
        while (auto item = noise.take())
            out << (item->skipped
                        ? QStringLiteral("S%1:%2").arg(item->skippedCount).arg(QString::fromLatin1(item->bytes))
                        : QStringLiteral("R:%1").arg(item->bytes.size()));
    };
    // Byte by byte and all at once give the same items.
    for (const qsizetype step : {qsizetype(1), stream.size()}) {
        out.clear();
        assembler.clear();
        for (qsizetype at = 0; at < stream.size(); at += step) {
            assembler.append(stream.constData() + at, qMin(step, stream.size() - at));
            while (auto cut = assembler.takeReply())
                noise.add(std::move(*cut));
            takeAll();
        }
        if (finished)
            noise.finish();
        takeAll();
        QCOMPARE(out, items);
        noise.finish();
        while (noise.take()) {}
    }
}

void TestFlood::repliesFasterThanTheWindow()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const qint64 total = floodBytes(200);
    FloodHead head(FloodHead::Stream::Replies, total, false, false);
    const qint64 residentAtStart = residentBytes();
    QVERIFY(residentAtStart > 0);

    connectConsole(*dlg, head.port());
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});

    // The window falls behind: its thread is held for two seconds. A receiver without a bound reads on
    // meanwhile; with it, the head can only fill the queue and the sockets' buffers, then waits.
    const auto held = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - held < std::chrono::seconds(2) && head.sent() < 64 * kMiB)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const qint64 sentWhileHeld = head.sent();
    QVERIFY2(sentWhileHeld < 32 * kMiB,
             qPrintable(QStringLiteral("the head sent %1 bytes while the window was held").arg(sentWhileHeld)));
    // The normal build grows by 11 to 12 MiB here; AddressSanitizer, whose quarantine keeps freed memory,
    // by 41 to 80 MiB.
    const qint64 grewWhileHeld = residentBytes() - residentAtStart;
    QVERIFY2(grewWhileHeld < 64 * kMiB + kSanitizerSlack,
             qPrintable(QStringLiteral("memory grew by %1 MiB while the window was held (the head sent %2 MiB)")
                            .arg(grewWhileHeld / kMiB)
                            .arg(sentWhileHeld / kMiB)));

    // Then it goes on: the timer keeps firing between slices of replies until the flood is logged.
    const qint64 replies = total / 100;
    // The remote-mode line (a command's text ends with its own line end, so an empty line follows it),
    // then every reply.
    constexpr qint64 kFirstReply = 2;
    const qint64 lines = kFirstReply + replies;
    {
        WindowWatch watch;
        QTRY_COMPARE_WITH_TIMEOUT(dlg->m_logStore.lineCount(), lines, kWaitMs);
        QVERIFY(head.finished());
        QVERIFY2(watch.largestGapMs() < 1000,
                 qPrintable(QStringLiteral("the window did not answer for %1 ms").arg(watch.largestGapMs())));
        QVERIFY2(watch.largestResident() - residentAtStart < 300 * kMiB + kSanitizerSlack,
                 qPrintable(QStringLiteral("resident memory grew by %1 MiB during the flood")
                                .arg((watch.largestResident() - residentAtStart) / kMiB)));
        std::printf("flood of %lld MiB: largest gap of the window's timer %lld ms, resident memory +%lld MiB at "
                    "most\n",
                    total / kMiB, watch.largestGapMs(), (watch.largestResident() - residentAtStart) / kMiB);
    }
    // Every reply once, in order.
    qint64 wrong = -1;
    dlg->m_logStore.forEachLine(kFirstReply, replies, [&](qint64 index, QByteArrayView bytes) {
        const std::string reply = floodReply(std::uint32_t(index - kFirstReply));
        // The line holds the reply's text after its SOH (the lead byte is no text), with its own number.
        if (!QByteArrayView(bytes).contains(QByteArrayView(reply.data() + 2, qsizetype(reply.size()) - 2))) {
            wrong = index;
            return false;
        }
        return true;
    });
    QCOMPARE(wrong, qint64(-1));
    QCOMPARE(dlg->m_logStore.lineCount(), lines);

    // Memory returns after the flood: what stays is the store's sparse index and a little heap.
    QTest::qWait(100);
    const qint64 after = residentBytes() - residentAtStart;
    std::printf("after the flood: resident memory +%lld MiB\n", after / kMiB);
    QVERIFY2(after < 100 * kMiB + kSanitizerSlack,
             qPrintable(QStringLiteral("%1 MiB stayed after the flood").arg(after / kMiB)));
    head.stop();
}

void TestFlood::stopWhileTheQueueIsFull_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("the connection is dropped") << false;
    QTest::newRow("Connect replaces the connection") << true;
}

// The receiver waits for room in the queue while the window is held; a stop still ends it (a receiver
// that waited in a way the stop cannot reach would hang the join, and the test with it), and the replies
// it had read are still logged.
void TestFlood::stopWhileTheQueueIsFull()
{
    QFETCH(bool, replace);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    FloodHead head(FloodHead::Stream::Replies, -1, false, false);
    FloodHead second(FloodHead::Stream::Replies, 0, false, false);
    connectConsole(*dlg, head.port());
    QVERIFY(dlg->m_session.receiverRunning());
    // Held until the head can send no more: the queue is full and the receiver waits for room.
    qint64 sent = -1;
    while (sent != head.sent()) {
        sent = head.sent();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (replace) {
        connectConsole(*dlg, second.port());
        QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    } else {
        dlg->m_session.dropConnection();
        QVERIFY(!dlg->m_session.receiverRunning());
    }
    // The replies taken before the stop are in the log, in order, none of them twice. They are logged a
    // slice at a time, so a busy machine takes a while to show them all.
    QTRY_VERIFY2_WITH_TIMEOUT(dlg->m_logStore.lineCount() >= 2 + drav::ReplyQueue::kMaxItems,
                              qPrintable(QString::number(dlg->m_logStore.lineCount())), kWaitMs);
    const qint64 lines = dlg->m_logStore.lineCount();
    qint64 wrong = -1;
    dlg->m_logStore.forEachLine(
        2, qMin<qint64>(lines - 2, drav::ReplyQueue::kMaxItems), [&](qint64 index, QByteArrayView bytes) {
            const std::string reply = floodReply(std::uint32_t(index - 2));
            if (!bytes.contains(QByteArrayView(reply.data() + 2, qsizetype(reply.size()) - 2))) {
                wrong = index;
                return false;
            }
            return true;
        });
    QCOMPARE(wrong, qint64(-1));
}

void TestFlood::noiseWithoutSoh_data()
{
    QTest::addColumn<bool>("replyAfter");
    QTest::newRow("noise, then the head closes") << false;
    QTest::newRow("noise, then a reply") << true;
}

// Noise without SOH holds no reply: it is one line however long it is, counted whole, showing only its
// first bytes, and memory stays bounded while it comes.
void TestFlood::noiseWithoutSoh()
{
    QFETCH(bool, replyAfter);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const qint64 total = floodBytes(200);
    const std::string reply = floodReply(7);
    FloodHead noise(FloodHead::Stream::Noise, total, false, !replyAfter,
                    replyAfter ? QByteArray(reply.data(), qsizetype(reply.size())) : QByteArray());
    const qint64 residentAtStart = residentBytes();
    WindowWatch watch;
    connectConsole(*dlg, noise.port());
    QTRY_VERIFY_WITH_TIMEOUT(noise.finished(), kWaitMs);
    // The noise is over once the reply after it is logged, or the connection has ended.
    QTRY_VERIFY_WITH_TIMEOUT(replyAfter ? dlg->m_logStore.lineCount() >= 4 : !dlg->m_session.isConnected(), kWaitMs);
    QVERIFY2(
        watch.largestResident() - residentAtStart < 300 * kMiB + kSanitizerSlack,
        qPrintable(
            QStringLiteral("resident memory grew by %1 MiB").arg((watch.largestResident() - residentAtStart) / kMiB)));
    QVERIFY2(watch.largestGapMs() < 1000,
             qPrintable(QStringLiteral("the window did not answer for %1 ms").arg(watch.largestGapMs())));

    // The remote-mode line and its empty line, one line for all the noise, and the reply after it.
    QCOMPARE(dlg->m_logStore.lineCount(), replyAfter ? 4 : 3);
    const QByteArray line = dlg->m_logStore.lineBytes(2);
    const qint64 count = skippedCount(line);
    if (replyAfter) {
        // The reply's lead byte, ahead of its SOH, is no noise.
        QCOMPARE(count, total);
        QVERIFY(dlg->m_logStore.lineBytes(3).contains(QByteArray(reply.data() + 2, qsizetype(reply.size()) - 2)));
    } else {
        // The end of the stream cuts the last bytes off before they are decided; the rest is counted.
        QVERIFY2(count > total - drav::ReplyAssembler::kMaxReplySize && count <= total,
                 qPrintable(QStringLiteral("%1 of %2 bytes counted").arg(count).arg(total)));
    }
    // The line shows the first bytes of the noise, no more than the largest reply.
    QVERIFY(line.contains(") " + noiseChunk().left(100)));
    QVERIFY2(line.size() < 2 * drav::ReplyAssembler::kMaxReplySize,
             qPrintable(QStringLiteral("the line holds %1 bytes").arg(line.size())));
    noise.stop();
}

void TestFlood::dravUnderAFlood_data()
{
    QTest::addColumn<FloodHead::Stream>("stream");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");
    // The reply limit fires although bytes arrive all the time.
    QTest::newRow("noise after the answer, read") << FloodHead::Stream::Noise << QStringList{QStringLiteral("read")}
                                                  << 4 << QByteArray("drav: no reply from the head to ");
    // The head answers, then streams readings faster than drav prints them.
    QTest::newRow("readings after the answer, read --count 3")
        << FloodHead::Stream::Readings
        << QStringList{QStringLiteral("read"), QStringLiteral("--count"), QStringLiteral("3"),
                       QStringLiteral("--every"), QStringLiteral("1500")}
        << 0 << QByteArray();
}

void TestFlood::dravUnderAFlood()
{
    QFETCH(FloodHead::Stream, stream);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    FloodHead head(stream, -1, true, false);
    Drav drav(QStringList{QStringLiteral("--head"), QStringLiteral("127.0.0.1:%1").arg(head.port())} + arguments);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(drav.finish(kWaitMs), status);
    const qint64 tookMs = clock.elapsed();
    if (error.isEmpty())
        QVERIFY2(drav.err().isEmpty(), drav.err().constData());
    else
        QVERIFY2(drav.err().startsWith(error), drav.err().constData());
    // The limit is 5 s per reply (its timer may fire up to 5 % early), counted from the Read frame.
    if (status == 4)
        QVERIFY2(tookMs >= 4750, qPrintable(QString::number(tookMs)));
    QVERIFY2(drav.largestResident() < 200 * kMiB + kSanitizerSlack,
             qPrintable(QStringLiteral("drav's resident memory reached %1 MiB").arg(drav.largestResident() / kMiB)));
    QVERIFY2(head.sent() > 0, "the head streamed nothing");
    std::printf("%s: drav ended after %lld ms, resident memory at most %lld MiB, head sent %lld MiB\n",
                QTest::currentDataTag(), tookMs, drav.largestResident() / kMiB, head.sent() / kMiB);
    head.stop();
}

QTEST_MAIN(TestFlood)
#include "tst_flood.moc"
