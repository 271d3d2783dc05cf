// SPDX-License-Identifier: MIT
// The console against a sensor head that misbehaves: garbage ahead of replies, a length field that is
// not hexadecimal, one byte every 50 ms, a mebibyte of replies at once, a connection reset or closed in
// the middle of a reply, a head that never answers and a connect that nobody answers. In every case the
// console must not crash or hang, must log each reply it can cut exactly once, must end or go on with
// its receiver as the case asks, must keep its window working, and must not spin while it waits.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "sim/HeadReply.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using drav::sim::Options;

namespace {

// Waits for events are generous: the ThreadSanitizer build runs many times slower.
constexpr int kWaitMs = 30000;

// The share of the wall-clock time that the receiver may spend on the processor while the test waits. A
// receiver that waits in the kernel uses a few thousandths of it, also while replies arrive; one that
// asks the socket in a loop uses nearly a whole core, and still a third of one on a machine whose two
// cores are shared by five busy processes. This detects spinning; it is no speed test.
constexpr double kIdleCpuBound = 0.1;

const QChar kSoh(u'\x01');

QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The threads of this process that carry its own name: the window thread, the receiver, the head's
// thread and the relay's (Qt names the threads of its pools and its watchdog). A receiver that has
// ended is gone from this count even while its thread object still waits to be joined, which is all
// that IsReceiverRunning() tells.
QSet<QString> ownThreads()
{
    const QByteArray processName = readProcFile(QStringLiteral("/proc/self/comm"));
    QSet<QString> threads;
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (readProcFile(tasks + task + QStringLiteral("/comm")) == processName)
            threads.insert(task);
    return threads;
}

int threadCount()
{
    return int(ownThreads().size());
}

// From its start on, the share of the wall-clock time that one thread of this process spends on the
// processor: its own CPU clock against the wall clock, over the same stretch of the test.
class SpinMeter {
public:
    // The receiver that the last Connect started: the one thread of our own that was not there before.
    explicit SpinMeter(const QSet<QString>& threadsBefore)
    {
        const QSet<QString> added = ownThreads() - threadsBefore;
        if (added.size() != 1)
            return;
        // The kernel's clock of a thread by its id, as the C library makes it for pthread_getcpuclockid.
        m_clock = (~clockid_t(added.begin()->toInt()) << 3) | 6;
        m_startCpu = cpuSeconds();
        m_wall.start();
    }

    bool valid() const { return m_startCpu >= 0; }

    // CPU time over wall time since the start; 1 when the thread ended or was never found. A stretch
    // shorter than `shortestMs` says little (a wake-up or two fill it), so the events of the test go on
    // being handled until it is that long.
    double share(int shortestMs = 250) const
    {
        const qint64 left = shortestMs - m_wall.elapsed();
        if (left > 0)
            QTest::qWait(int(left));
        const double cpu = cpuSeconds();
        const double wall = double(m_wall.nsecsElapsed()) / 1e9;
        if (m_startCpu < 0 || cpu < 0 || wall <= 0)
            return 1;
        return (cpu - m_startCpu) / wall;
    }

private:
    double cpuSeconds() const
    {
        timespec now{};
        if (clock_gettime(m_clock, &now) != 0)
            return -1;
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

    clockid_t m_clock = 0;
    double m_startCpu = -1;
    QElapsedTimer m_wall;
};

// The replies in `stream` as the receiver has to cut them, independently of the console's code: a
// reply is L + 10 bytes, L being bytes 2 to 4 read as "%x" reads a three-character text (a negative
// value counts as 0); its text runs from byte 1 up to its first zero byte. An incomplete tail is no reply.
// The replies that the console must find in a stream, written out from the head's reply layout: a
// start whose second byte is SOH and whose three length bytes hold a number (as strtoul reads them)
// is a reply of L + 10 bytes; any other start is skipped up to the byte before the next SOH.
QStringList cutReplies(const QByteArray& stream)
{
    QStringList texts;
    qsizetype start = 0;
    while (stream.size() - start >= 8) {
        const char field[4] = {stream[start + 2], stream[start + 3], stream[start + 4], '\0'};
        char* end = nullptr;
        const unsigned long value = std::strtoul(field, &end, 16);
        const bool number = end != field;
        if (stream[start + 1] != '\x01' || !number) {
            const qsizetype soh = stream.indexOf('\x01', start + 2);
            if (soh < 0)
                break;
            start = soh - 1;
            continue;
        }
        const char* first = field;
        while (std::isspace(static_cast<unsigned char>(*first)))
            ++first;
        const qsizetype length = *first == '-' ? 0 : qsizetype(value);
        if (stream.size() - start < length + 10)
            break;
        QByteArray text = stream.mid(start + 1, length + 9);
        if (const qsizetype zero = text.indexOf('\0'); zero >= 0)
            text.truncate(zero);
        texts << QString::fromLatin1(text);
        start += length + 10;
    }
    return texts;
}

// A reply text as the log shows it: one line, the leading SOH kept, every other control character (C0,
// DEL and C1) written as \r, \n, \t or \xHH; and the view's plain text has a space for a no-break space.
QString asShown(const QString& text)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const ushort c = text[i].unicode();
        if (i == 0 && c == 1)
            shown += text[i];
        else if (c == '\r')
            shown += QStringLiteral("\\r");
        else if (c == '\n')
            shown += QStringLiteral("\\n");
        else if (c == '\t')
            shown += QStringLiteral("\\t");
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            shown += QStringLiteral("\\x") + QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else if (c == 0xA0)
            shown += QLatin1Char(' ');
        else
            shown += text[i];
    }
    return shown;
}

QStringList asShown(const QStringList& texts)
{
    QStringList shown;
    for (const QString& text : texts)
        shown << asShown(text);
    return shown;
}

struct LogEntry {
    int number = 0;
    QString content; // what follows "N-> ", without the line end
};

// The entries of the log view, split where a line starts with "N-> ". A reply's text may hold line
// ends of its own, so an entry can span several lines of the view.
QList<LogEntry> logEntries(const CTest_DRAVDlg& dlg)
{
    static const QRegularExpression start(QStringLiteral("(?:^|\\n)(\\d+)-> "));
    const QString text = viewText(dlg);
    QList<LogEntry> entries;
    QRegularExpressionMatchIterator it = start.globalMatch(text);
    qsizetype contentStart = -1;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (!entries.isEmpty())
            entries.last().content = text.mid(contentStart, match.capturedStart() - contentStart);
        entries.append(LogEntry{match.captured(1).toInt(), QString()});
        contentStart = match.capturedEnd();
    }
    if (!entries.isEmpty()) {
        entries.last().content = text.mid(contentStart);
        if (entries.last().content.endsWith(u'\n'))
            entries.last().content.chop(1);
    }
    return entries;
}

// The reply texts in the log, in order: a reply's entry is a tab, the text and a space.
QStringList loggedReplies(const CTest_DRAVDlg& dlg)
{
    QStringList replies;
    for (const LogEntry& entry : logEntries(dlg)) {
        if (entry.content.startsWith(u'\t') && entry.content.endsWith(u' '))
            replies << entry.content.mid(1).chopped(1);
    }
    return replies;
}

int loggedCommandCount(const CTest_DRAVDlg& dlg)
{
    int commands = 0;
    for (const LogEntry& entry : logEntries(dlg))
        commands += entry.content.startsWith(u'\t') || entry.content.startsWith(u"(skipped ") ? 0 : 1;
    return commands;
}

// The head's answer to a command that it echoes, as text from SOH on, built here from the reply
// layout: SOH, three length digits, the frame's sequence character, the body, the 16-bit byte sum.
QString echoText(QChar sequence, const QString& body)
{
    QString text = kSoh + QStringLiteral("%1").arg(body.size(), 3, 16, QLatin1Char('0')).toUpper() + sequence + body;
    uint sum = 0;
    for (const QChar c : text)
        sum += c.unicode();
    return text + QStringLiteral("%1").arg(sum & 0xFFFFU, 4, 16, QLatin1Char('0')).toUpper();
}

// The head's answers on connection `connection`, rebuilt from the frames it received and its own
// reply rule, each with its length field replaced by "0G2" when `badLength`.
QList<QByteArray> headReplies(const drav::sim::HeadSimulator& head, int connection, bool badLength)
{
    QList<QByteArray> replies;
    drav::sim::HeadState state;
    for (const drav::sim::ReceivedFrame& frame : head.frames()) {
        std::string reply = drav::sim::ReplyFor(frame, state);
        if (frame.connection != connection || reply.empty())
            continue;
        if (badLength)
            reply.replace(2, 3, "0G2");
        replies << QByteArray::fromStdString(reply);
    }
    return replies;
}

// Whether every one of `replies` has arrived whole in `stream`, each found by its lead byte and SOH
// (the head's garbage never holds an SOH, so nothing else looks like the start of a reply).
bool allArrived(const QByteArray& stream, const QList<QByteArray>& replies)
{
    const QByteArray start("\x06\x01", 2);
    qsizetype from = 0;
    for (const QByteArray& reply : replies) {
        const qsizetype at = stream.indexOf(start, from);
        if (at < 0 || stream.size() - at < reply.size() || stream.mid(at, reply.size()) != reply)
            return false;
        from = at + reply.size();
    }
    return true;
}

// Sits between the console and the head on 127.0.0.1 and keeps a copy of every byte the head sends,
// one stream per connection, so that a test can cut the stream itself and compare with the log.
// The end of the head's stream is passed on as a close, a reset as a reset.
class TapRelay {
public:
    explicit TapRelay(int headPort) : m_headPort(headPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }
    ~TapRelay()
    {
        m_stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        ::close(m_listener);
        ::close(m_wake);
    }
    TapRelay(const TapRelay&) = delete;
    TapRelay& operator=(const TapRelay&) = delete;

    int port() const { return m_port; }
    QList<QByteArray> streams() const
    {
        // Deep copies: no byte array is shared with the relay thread, which goes on appending.
        std::lock_guard lock(m_mutex);
        QList<QByteArray> copies;
        for (const QByteArray& stream : m_streams)
            copies.append(QByteArray(stream.constData(), stream.size()));
        return copies;
    }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        return address;
    }

    // Waits until `fd` has `events`; false when the relay is stopping.
    bool waitFor(int fd, short events) const
    {
        pollfd fds[2] = {{fd, events, 0}, {m_wake, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {}
        return fds[1].revents == 0 && !m_stopping;
    }

    bool sendAll(int fd, const char* data, size_t size) const
    {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                data += sent;
                size -= size_t(sent);
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!waitFor(fd, POLLOUT))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    void run()
    {
        while (waitFor(m_listener, POLLIN)) {
            const int console = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (console < 0)
                continue;
            const int head = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(m_headPort);
            if (::connect(head, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                const int yes = 1;
                ::setsockopt(console, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                ::setsockopt(head, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                {
                    std::lock_guard lock(m_mutex);
                    m_streams.append(QByteArray());
                }
                relay(console, head);
            }
            ::close(head);
            ::close(console);
        }
    }

    void relay(int console, int head)
    {
        std::vector<char> buffer(65536);
        for (;;) {
            pollfd fds[3] = {{console, POLLIN, 0}, {head, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[2].revents != 0)
                return;
            if (fds[0].revents != 0) {
                const ssize_t got = ::recv(console, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    return;
                if (got > 0 && !sendAll(head, buffer.data(), size_t(got)))
                    return;
            }
            if (fds[1].revents != 0) {
                const ssize_t got = ::recv(head, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    {
                        // Kept before it is passed on, so the console never has a byte the copy lacks.
                        std::lock_guard lock(m_mutex);
                        m_streams.last().append(buffer.data(), got);
                    }
                    if (!sendAll(console, buffer.data(), size_t(got)))
                        return;
                } else if (got == 0) {
                    return;
                } else if (errno != EAGAIN && errno != EINTR) {
                    const linger abort{1, 0};
                    ::setsockopt(console, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    return;
                }
            }
        }
    }

    const int m_headPort;
    int m_listener = -1;
    int m_wake = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QList<QByteArray> m_streams;
};

void sendFreeCommand(CTest_DRAVDlg& dlg, const QString& command)
{
    if (dlg.m_bUsePredefined)
        click(dlg, IDC_CHK_PREDEFINED);
    dlg.m_editCommand.SetWindowText(command);
    click(dlg, IDC_BTN_BUILD_SEND);
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void garbageAheadOfReplies();
    void lengthFieldNotHex();
    void oneByteEvery50Ms();
    void burstOfOneMebibyte();
    void connectionEndsInsideReply_data();
    void connectionEndsInsideReply();
    void headClosesAfterWholeReplies();
    void silentHead();
    void connectNobodyAnswers();
};

// Garbage ahead of every reply, seen through the relay. The console cuts by the length field alone,
// so garbage shifts every cut that follows; whatever the bytes, the log holds exactly the replies that
// the length fields cut from the stream, each once and in order, and the window goes on.
void TestFaults::garbageAheadOfReplies()
{
    Options options;
    options.garbage = true;
    HeadFixture fixture(options);
    TapRelay relay(fixture.port);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    const QSet<QString> withoutReceiver = ownThreads();

    // The console reads the first connection up to its replacement; what the head sends after that (the
    // answer to the remote-mode-off frame) reaches a closed connection.
    qsizetype firstStreamRead = -1;
    const auto expectedReplies = [&relay, &firstStreamRead] {
        QStringList texts;
        const QList<QByteArray> streams = relay.streams();
        for (qsizetype i = 0; i < streams.size(); ++i)
            texts << cutReplies(i == 0 && firstStreamRead >= 0 ? streams[i].left(firstStreamRead) : streams[i]);
        return asShown(texts);
    };
    // Waits until the head has answered `frames` frames and the relay has passed every answer on.
    const auto settled = [&](int connection, int frames) {
        return fixture.head->waitForFrames(size_t(frames), kWaitMs)
            && QTest::qWaitFor(
                   [&] {
                       const QList<QByteArray> streams = relay.streams();
                       return streams.size() == connection
                           && allArrived(streams.last(), headReplies(*fixture.head, connection, false));
                   },
                   kWaitMs);
    };

    connectConsole(*dlg, relay.port());
    const SpinMeter receiver(withoutReceiver);
    QVERIFY(receiver.valid());
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
    QVERIFY(settled(1, 1));
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg), expectedReplies(), kWaitMs);
    for (int command : {IDC_BTN_READ, IDC_BTN_VOL_TEMP, IDC_BTN_READ}) {
        click(*dlg, command);
        QVERIFY(settled(1, loggedCommandCount(*dlg)));
        QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg), expectedReplies(), kWaitMs);
    }
    QCOMPARE(headReplies(*fixture.head, 1, false).size(), 4);
    // The window goes on: each command is logged whatever became of the replies.
    QCOMPARE(loggedCommandCount(*dlg), 4);
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);

    // Whether the receiver waits for the rest of a long reply or for the next reply, it waits idle.
    {
        const double share = receiver.share();
        QVERIFY2(
            share < kIdleCpuBound,
            qPrintable(QStringLiteral("the receiver used the processor %1 of the time while it waited").arg(share)));
    }

    // A new Connect replaces the connection; the new stream is cut from its own start.
    firstStreamRead = relay.streams().first().size();
    connectConsole(*dlg, relay.port());
    QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    QVERIFY(fixture.head->waitForConnections(2, kWaitMs));
    // Six frames: the replaced connection's remote-mode-off is among them, and logged.
    QVERIFY(settled(2, 6));
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg), expectedReplies(), kWaitMs);
    QCOMPARE(loggedCommandCount(*dlg), 6);
    QCOMPARE(boxes.boxes.size(), 2);
    // The first connection's receiver was stopped before the new one started.
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
}

// "0G2" reads as L = 0: every reply is cut after ten bytes, and the rest of its bytes, which cannot
// start a reply, are skipped up to the next reply's lead byte and logged as skipped. Worked out by
// hand for the remote-mode answer (15 bytes, checksum 01B3) followed by measurement answers (284
// bytes each), and compared in full with the cut of the stream that the head's reply rule gives.
void TestFaults::lengthFieldNotHex()
{
    Options options;
    options.badLength = true;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    const QSet<QString> withoutReceiver = ownThreads();
    const auto expectedReplies = [&fixture] { return asShown(cutReplies(headReplies(*fixture.head, 1, true).join())); };
    const auto skippedLines = [&dlg] {
        QStringList lines;
        for (const QString& line : logLines(*dlg))
            if (line.contains(QStringLiteral("(skipped ")))
                lines << line.section(QStringLiteral("-> "), 1);
        return lines;
    };

    connectConsole(*dlg, fixture.port);
    // Bytes 0 to 9 of 06 01 "0G2" "1" "+0001" "01B3": the text is SOH "0G21+000"; "1" "01B3" stays.
    const QString first = kSoh + QStringLiteral("0G21+000");
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg), QStringList{first}, kWaitMs);
    // From here on the receiver waits for the rest of a reply that never comes whole.
    const SpinMeter receiver(withoutReceiver);
    QVERIFY(receiver.valid());

    // The five bytes left cannot start a reply ("0" where SOH must be): once the read's answer brings
    // the next SOH they are skipped, and the answer's own first ten bytes make the next reply.
    click(*dlg, IDC_BTN_READ);
    QVERIFY(fixture.head->waitForFrames(2, kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(loggedReplies(*dlg).size() >= 2, kWaitMs);
    QCOMPARE(skippedLines().value(0), QStringLiteral("(skipped 5 bytes, not a reply) 101B3 "));
    QCOMPARE(loggedReplies(*dlg).at(1).left(6), kSoh + QStringLiteral("0G20H"));
    QCOMPARE(loggedReplies(*dlg).at(1).size(), 9);

    click(*dlg, IDC_BTN_VOL_TEMP);
    QVERIFY(fixture.head->waitForFrames(3, kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg), expectedReplies(), kWaitMs);
    // Skipped bytes are never taken for a reply: no cleanliness step, no derived command, no reading.
    QCOMPARE(dlg->m_strWhiteStdCmd, QString());
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
    QCOMPARE(loggedCommandCount(*dlg), 3);
    QCOMPARE(boxes.boxes.size(), 1);
    {
        const double share = receiver.share();
        QVERIFY2(
            share < kIdleCpuBound,
            qPrintable(QStringLiteral("the receiver used the processor %1 of the time while it waited").arg(share)));
    }
}

// One byte every 50 ms: the receiver sleeps between bytes and logs each reply once, whole.
void TestFaults::oneByteEvery50Ms()
{
    Options options;
    options.byteIntervalMs = 50;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    const QSet<QString> withoutReceiver = ownThreads();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg), QStringList{echoText(u'1', QStringLiteral("+0001"))}, kWaitMs);

    // A 40-character command: its echo of 50 bytes takes some 2.5 s to arrive.
    const QString body = QStringLiteral("D1001700012345678901234567890123456789AB");
    QCOMPARE(body.size(), 40);
    const SpinMeter receiver(withoutReceiver);
    QVERIFY(receiver.valid());
    sendFreeCommand(*dlg, body);
    QVERIFY(fixture.head->waitForFrames(2, kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg).size(), 2, kWaitMs);
    {
        const double share = receiver.share();
        QVERIFY2(share < kIdleCpuBound,
                 qPrintable(QStringLiteral("the receiver used the processor %1 of the time while the bytes trickled in")
                                .arg(share)));
    }
    QCOMPARE(loggedReplies(*dlg), (QStringList{echoText(u'1', QStringLiteral("+0001")), echoText(u'2', body)}));
    QCOMPARE(logEntries(*dlg).last().number, 2);
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
}

// After the first answer the head sends a mebibyte of well-formed replies at once: every one is
// logged, once, on its own line, in order.
void TestFaults::burstOfOneMebibyte()
{
    constexpr std::size_t kBurst = 1 << 20;
    Options options;
    options.burstBytes = kBurst;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    const QSet<QString> withoutReceiver = ownThreads();

    const std::string burst = drav::sim::BuildBurst(kBurst);
    QCOMPARE(burst.size(), kBurst);
    QStringList expected{echoText(u'1', QStringLiteral("+0001"))};
    expected << cutReplies(QByteArray::fromStdString(burst));
    // The burst is made of replies of the largest size, so some 256 of them.
    QVERIFY(expected.size() > 250);

    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg).size(), expected.size(), kWaitMs);
    QCOMPARE(loggedReplies(*dlg), expected);
    const QList<LogEntry> entries = logEntries(*dlg);
    QCOMPARE(entries.size(), expected.size() + 1);
    for (const LogEntry& entry : entries)
        QCOMPARE(entry.number, 1);

    // The burst is cut and logged; from here on the receiver waits (its work on a mebibyte would say
    // nothing about waiting, and takes long under a sanitizer).
    const SpinMeter receiver(withoutReceiver);
    QVERIFY(receiver.valid());

    // The window goes on, and so does the link.
    click(*dlg, IDC_BTN_READ);
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg).size(), expected.size() + 1, kWaitMs);
    QVERIFY(loggedReplies(*dlg).last().startsWith(kSoh + QStringLiteral("1120H")));
    QCOMPARE(logEntries(*dlg).last().number, 2);
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
    {
        const double share = receiver.share();
        QVERIFY2(
            share < kIdleCpuBound,
            qPrintable(QStringLiteral("the receiver used the processor %1 of the time after the burst").arg(share)));
    }
}

// Half of the first reply, then the head resets or closes the connection: the receiver ends, the half
// reply is never logged, the window goes on and Connect opens a new connection.
void TestFaults::connectionEndsInsideReply_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("reset (RST)") << true;
    QTest::newRow("close (FIN)") << false;
}

void TestFaults::connectionEndsInsideReply()
{
    QFETCH(bool, reset);
    Options options;
    options.resetMid = reset;
    options.closeMid = !reset;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();

    connectConsole(*dlg, fixture.port);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
    QVERIFY(fixture.head->waitForFrames(1, kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsWithoutReceiver, kWaitMs);
    QCOMPARE(loggedReplies(*dlg), QStringList());
    QCOMPARE(loggedCommandCount(*dlg), 1);

    // The window answers: the command is logged before its send, which may fail on the dead link.
    click(*dlg, IDC_BTN_READ);
    QCOMPARE(loggedCommandCount(*dlg), 2);
    for (const RecordedBox& box : boxes.boxes.mid(1))
        QCOMPARE(box.caption, QStringLiteral("Error"));

    // Connect again: the same head accepts; its first reply is cut short again and never logged.
    connectConsole(*dlg, fixture.port);
    QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    QVERIFY(fixture.head->waitForConnections(2, kWaitMs));
    QVERIFY(fixture.head->waitForFrames(2, kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsWithoutReceiver, kWaitMs);
    QCOMPARE(loggedReplies(*dlg), QStringList());

    // And a head that behaves gets its reply logged, once, by a receiver that stays.
    HeadFixture sound;
    connectConsole(*dlg, sound.port);
    QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg).size(), 1, kWaitMs);
    QVERIFY(loggedReplies(*dlg).first().startsWith(kSoh + QStringLiteral("005")));
    QCOMPARE(threadCount(), threadsWithoutReceiver + 2); // the second head's thread and the receiver
}

// The head closes right after its second whole reply: both are logged once, then the receiver ends.
void TestFaults::headClosesAfterWholeReplies()
{
    Options options;
    options.closeAfter = 2;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg).size(), 1, kWaitMs);
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
    click(*dlg, IDC_BTN_VOL_TEMP);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsWithoutReceiver, kWaitMs);
    // The receiver posts its last reply before it ends; the window logs it on its next pass.
    QTRY_COMPARE_WITH_TIMEOUT(
        loggedReplies(*dlg),
        (QStringList{echoText(u'1', QStringLiteral("+0001")), echoText(u'2', QStringLiteral("D0000"))}), kWaitMs);
}

// A head that never answers: nothing is logged but the commands, the receiver waits without using
// the processor, and the window goes on.
void TestFaults::silentHead()
{
    Options options;
    options.silent = true;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    const QSet<QString> withoutReceiver = ownThreads();
    // Each command waits this long for its reply, so that the one behind it does not wait the product's.
    dlg->m_session.setReplyLimitMs(300);
    connectConsole(*dlg, fixture.port);
    const SpinMeter receiver(withoutReceiver);
    QVERIFY(receiver.valid());
    int framesSent = 0;
    QObject::connect(&dlg->m_session, &drav::Session::frameSent, [&framesSent] { ++framesSent; });
    std::optional<drav::CommandResult> read;
    int sentWhenReadEnded = 0;
    QObject::connect(&dlg->m_session, &drav::Session::commandFinished, [&](const drav::CommandResult& result) {
        if (!read && result.request.operation == drav::HeadOperation::Read) {
            read = result;
            sentWhenReadEnded = framesSent;
        }
    });
    click(*dlg, IDC_BTN_READ);
    click(*dlg, IDC_BTN_VOL_TEMP);
    // One command at a time: Get Vol && Temp's frame leaves only once Read has had its reply limit.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.head->frames().size() >= 3, kWaitMs);
    QVERIFY(read);
    QCOMPARE(read->outcome, drav::CommandResult::Outcome::TimedOut);
    QCOMPARE(sentWhenReadEnded, 1); // Read's own frame; the remote-mode frame left before the counting

    {
        const double share = receiver.share();
        QVERIFY2(
            share < kIdleCpuBound,
            qPrintable(
                QStringLiteral("the receiver used the processor %1 of the time while the head was silent").arg(share)));
    }
    QTest::qWait(50); // a hand-off that was waiting runs now
    QCOMPARE(loggedReplies(*dlg), QStringList());
    QCOMPARE(loggedCommandCount(*dlg), 3);
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});

    connectConsole(*dlg, fixture.port);
    QVERIFY(fixture.head->waitForConnections(2, kWaitMs));
    // The replaced connection's remote-mode-off frame is the fourth, and logged; the new remote-mode the fifth.
    QVERIFY(fixture.head->waitForFrames(5, kWaitMs));
    QCOMPARE(threadCount(), threadsWithoutReceiver + 1);
    QCOMPARE(loggedCommandCount(*dlg), 5);
}

// A connect that nobody answers gives up with the system's time-out text; the window stays usable.
void TestFaults::connectNobodyAnswers()
{
    UnansweredListener listener;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const int threadsWithoutReceiver = threadCount();
    dlg->m_session.timings.connectTimeoutMs = 500;
    connectConsole(*dlg, listener.port);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Connection timed out.")});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Error"));
    QCOMPARE(dlg->m_session.isConnected(), false);
    QVERIFY(!dlg->IsReceiverRunning());
    QCOMPARE(threadCount(), threadsWithoutReceiver);
    QCOMPARE(drav::SessionProbe(dlg->m_session).socketDescriptor(), INVALID_SOCKET);

    // A command is still logged (and its send fails with the system's text)...
    click(*dlg, IDC_BTN_READ);
    QCOMPARE(loggedCommandCount(*dlg), 1);
    QCOMPARE(boxes.boxes.last().caption, QStringLiteral("Error"));

    // ...and a new Connect to a head that answers works.
    HeadFixture fixture;
    connectConsole(*dlg, fixture.port);
    QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    QTRY_COMPARE_WITH_TIMEOUT(loggedReplies(*dlg).size(), 1, kWaitMs);
    QCOMPARE(threadCount(), threadsWithoutReceiver + 2); // the head's thread and the receiver
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
