// SPDX-License-Identifier: MIT
// drav, the command-line face of the engine, as a user runs it: a drav process against a simulated head
// in this process. What goes over the wire, what drav prints (text, JSON, CSV), its exit status and its
// one line on stderr; the log block it appends, held against the window's own Save Log; signals.
//
// The frames below were built by hand (python3) from the framing rule: SOH, the body length in three hex
// digits, the sequence digit (counter mod 7, plus 1), the body, and the sum of all of it in four hex
// digits. A drav process starts its counter at 0, so its first frame is always SOH "0051+000101B3".
#include "ConsoleFixture.h"
#include "Ipv6Relay.h"
#include "support/SessionProbe.h"

#include "cli/Formatting.h"
#include "protocol/MeasurementDecode.h"
#include "sim/FrameParser.h"
#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"
#include "window/MeasurementView.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

// The environment posix_spawn hands to each drav process. logFileMatchesSaveLog changes HOME in it
// for a while, but starts no drav until the old value is back.
extern char** environ;

namespace {

// Kept as a string of its own because a C++ hex escape takes every hex digit that follows:
// "\x010051" would be one escape, not SOH and then "0051".
const QString kSoh = QStringLiteral("\x01");

// Puts SOH in front of a frame written out by hand. It computes neither length, sequence digit nor
// sum, so the expected frames don't lean on the code under test. In "0051+000101B3" the length is
// 005, the sequence digit 1, the body "+0001", and the bytes from SOH on add up to 435, which is
// 01B3.
QString frame(const char* afterSoh)
{
    return kSoh + QString::fromLatin1(afterSoh);
}

// What finish() hands back. The status also stays -1 when the process could not be started or a
// signal killed it, so no expected exit code can match by accident.
struct DravRun {
    int status = -1; // the exit code, or -1 when drav did not exit by itself
    QByteArray out;
    QByteArray err;
};

// A drav process. posix_spawn rather than QProcess: Qt 6.4 starts a child with a clone that shares this
// process's memory until the exec, which ThreadSanitizer cannot follow; posix_spawn runs none of our code
// in the child.
class DravProcess {
public:
    // `environment`: the child's whole environment, or null for this process's.
    explicit DravProcess(const QStringList& arguments, const QByteArray& program = QByteArrayLiteral(DRAV_CLI),
                         const QList<QByteArray>* environment = nullptr)
    {
        QList<QByteArray> argumentBytes{program};
        for (const QString& argument : arguments)
            argumentBytes << argument.toUtf8();
        std::vector<char*> argv;
        for (QByteArray& argument : argumentBytes)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0)
            return;
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        QList<QByteArray> environmentBytes = environment ? *environment : QList<QByteArray>{};
        std::vector<char*> envp;
        for (QByteArray& entry : environmentBytes)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int spawned
            = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        m_fds[1] = {outPipe[0], POLLIN, 0};
        m_fds[2] = {errPipe[0], POLLIN, 0};
        if (spawned != 0) {
            m_pid = -1;
            return;
        }
        // By its system call: the C library's header of this release lacks C linkage for C++.
        m_fds[0] = {int(::syscall(SYS_pidfd_open, m_pid, 0)), POLLIN, 0};
    }
    ~DravProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (const pollfd& fd : m_fds)
            if (fd.fd >= 0)
                ::close(fd.fd);
    }
    DravProcess(const DravProcess&) = delete;
    DravProcess& operator=(const DravProcess&) = delete;

    // It is -1 when drav could not be started, so check it before handing it to kill().
    pid_t pid() const { return m_pid; }

    // Stops reading drav's standard output and closes it, as `head` does when it has had enough.
    void closeOutput()
    {
        if (m_fds[1].fd >= 0)
            ::close(m_fds[1].fd);
        m_fds[1].fd = -1;
    }

    // Reads what drav writes until its standard output holds `marker`, or it ends, or `limitMs` pass.
    bool waitForOutput(const QByteArray& marker, int limitMs)
    {
        // What is read stays in m_out, so a later finish() still returns the output from its
        // beginning.
        pump(limitMs, [&] { return m_out.contains(marker); });
        // Looked up again because pump() also returns at the limit and at drav's end; in both
        // cases the marker may have come or not.
        return m_out.contains(marker);
    }

    // Waits for drav's end; past the limit (a hang: every wait of drav has a limit of its own) it is killed.
    DravRun finish(int limitMs = 60000)
    {
        // Returned as it is, with status -1 and no output, when there is no process to wait for.
        DravRun run;
        if (m_pid <= 0)
            return run;
        // A condition that never holds: pump() then stops only once drav has ended and both pipes
        // are at end of file, or at the limit. Output written just before the exit is therefore
        // read too.
        pump(limitMs, [] { return false; });
        // pump() closes the process descriptor and sets it to -1 when drav ends, so a descriptor
        // still open here means that the limit passed.
        const bool ended = m_fds[0].fd < 0;
        if (!ended)
            ::kill(m_pid, SIGKILL);
        // Cannot hang: drav has either ended or just been sent SIGKILL. It also collects the exit
        // status, after which the pid must not be used again.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Tells the destructor to leave this pid alone.
        m_reaped = true;
        // WIFEXITED is false for a process killed by a signal. A drav that died of SIGINT thus
        // gives -1, while one that caught it and exited with 130 gives 130.
        if (ended && WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        run.out = m_out;
        run.err = m_err;
        return run;
    }

private:
    // Reads both outputs as drav writes them, until `done`, or until drav has ended and closed both.
    void pump(int limitMs, const std::function<bool()>& done)
    {
        // Indexed like m_fds. Entry 0 is the process descriptor, which carries no data and so has
        // no sink.
        QByteArray* sinks[3] = {nullptr, &m_out, &m_err};
        // One deadline for the whole call, on a clock that adjustments of the system time do not
        // move. A drav that keeps writing cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done() && (m_fds[0].fd >= 0 || m_fds[1].fd >= 0 || m_fds[2].fd >= 0)) {
            // Worked out anew on each pass, since a poll may return early for a few bytes. The
            // cast drops fractions, so less than one millisecond left counts as none.
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            // poll() skips entries whose descriptor is negative, so closed ones can stay in the
            // array and the indices keep their meaning.
            pollfd polled[3] = {m_fds[0], m_fds[1], m_fds[2]};
            if (::poll(polled, 3, int(left.count())) < 0 && errno != EINTR)
                return;
            for (int i = 0; i < 3; ++i)
                m_fds[i].revents = polled[i].revents;
            // A process descriptor turns readable when the process ends. Only this entry is closed
            // here; the pipes may still hold output and are read on until their own end of file.
            if (m_fds[0].revents != 0) {
                ::close(m_fds[0].fd);
                m_fds[0].fd = -1;
            }
            for (int i = 1; i < 3; ++i) {
                // Any event leads to a read, POLLHUP included: a pipe whose writer has gone first
                // gives up its remaining bytes and then returns 0.
                if (m_fds[i].fd < 0 || m_fds[i].revents == 0)
                    continue;
                char buffer[65536];
                // One read per pass is enough. Whatever does not fit the buffer makes the next
                // poll() return at once.
                const ssize_t got = ::read(m_fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, got);
                } else if (got == 0 || errno != EINTR) {
                    ::close(m_fds[i].fd);
                    // Stops the polling of this output; the loop ends when all three entries have
                    // come to -1.
                    m_fds[i].fd = -1;
                }
            }
        }
    }

    // Positive once drav has been started, -1 before that and after a failed spawn.
    pid_t m_pid = -1;
    // Set once waitpid has collected the process; from then on the number in m_pid may be reused
    // by the system.
    bool m_reaped = false;
    // 0: the process descriptor, 1: drav's standard output, 2: its standard error. A descriptor of
    // -1 means not open, which the initial values give for every failure in the constructor.
    pollfd m_fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    // Everything read so far. pump() only appends, so the two outputs are complete over several
    // calls but their order relative to each other is not kept.
    QByteArray m_out;
    QByteArray m_err;
};

// Runs drav from start to end. The calling thread sits in poll() meanwhile and runs no Qt event
// loop, so nothing that needs this thread's events can happen during a run.
DravRun runDrav(const QStringList& arguments)
{
    DravProcess process(arguments);
    return process.finish();
}

QStringList headArguments(int port)
{
    return {QStringLiteral("--head"), QStringLiteral("127.0.0.1:%1").arg(port)};
}

// A command line's time stamp ("9:5:7") made "T", so that lines compare whatever the clock said.
QString withoutStamp(QString text)
{
    // "(Read) 9:5:7: " becomes "(Read) T: " and "Command 12:30:05: " becomes "Command T: "; the
    // captured part is put back by \1. Labels that carry no stamp, such as "(Remote Mode off): ",
    // pass unchanged, so a stamp that turned up there would fail the comparison.
    static const QRegularExpression stamp(QStringLiteral("(\\)|Command) \\d{1,2}:\\d{1,2}:\\d{1,2}: "));
    return text.replace(stamp, QStringLiteral("\\1 T: "));
}

// Cuts text output into lines that can be compared with a fixed list.
QStringList normalizedLines(const QByteArray& out)
{
    QStringList lines = QString::fromUtf8(out).split(u'\n');
    // The final line end leaves one empty string after the split. Just that one is dropped, so an
    // additional blank line at the end of drav's output still shows up as a difference.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines)
        line = withoutStamp(line);
    return lines;
}

// Reads output in which each line is a JSON object of its own.
QList<QJsonObject> jsonLines(const QByteArray& out)
{
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        // The split leaves an empty piece after the last line end.
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // One bad line discards the whole result. The callers compare a count of objects, so
        // broken output fails there instead of being passed over.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        objects << document.object();
    }
    return objects;
}

// The reply of the simulated head to its `readNumber`th read, as the console keeps it (from SOH on).
QString measurementReplyText(unsigned readNumber)
{
    // The byte before SOH is left out. Latin-1 maps each byte to one character, so the text
    // compares byte for byte.
    const std::string bytes = drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(readNumber)).bytes;
    return QString::fromLatin1(bytes.data() + 1, qsizetype(bytes.size() - 1));
}

// Built from the same curve as measurementReplyText() for the same number, so values and text
// belong to one reading. Numbers start at 0 for a new head.
std::array<float, drav::sim::kMeasurementValueCount> measurementValues(unsigned readNumber)
{
    return drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(readNumber)).values;
}

// A port on 127.0.0.1 where nothing listens (it was free a moment ago and nobody took it since).
int closedPort()
{
    // The address below keeps port 0, with which bind() picks a free port; getsockname() then
    // tells which. listen() is never called, and the socket is closed before the number is used,
    // so a connection to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Passed in as the room available and overwritten with the size used.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is held in network byte order; the command line needs it in the host's.
    return ntohs(address.sin_port);
}

// Bodies and checks of the frames one connection brought.
struct Wire {
    QStringList bodies;
    // True for a connection without frames too, so it says something only together with a
    // comparison of the bodies.
    bool allChecksPassed = true;
};

// Copies what the head has recorded up to now. Call it after drav has ended, or after waiting for
// the frames, or the last ones may be absent.
Wire wireOf(const drav::sim::HeadSimulator& head)
{
    Wire wire;
    for (const auto& received : head.frames()) {
        // Taken with its length, so a zero byte would not cut the body short.
        wire.bodies << QString::fromLatin1(received.body.data(), qsizetype(received.body.size()));
        // One bad frame turns it false, and no later good one can turn it back.
        wire.allChecksPassed = wire.allChecksPassed && received.ok();
    }
    return wire;
}

enum class HeadKind { Normal, Silent, CloseMid, Refusing, Unanswered, None, BadLength };

// A head whose measurement run was on before drav came: right behind each answer it sends a reading of
// the run, in the same write, so the reading always comes after the reply it follows and before the
// console's next frame can have left.
class RunningHead {
public:
    RunningHead() : m_peer([this](drav::sim::LoopbackPeer& peer) { serve(peer); }) {}
    RunningHead(const RunningHead&) = delete;
    RunningHead& operator=(const RunningHead&) = delete;

    int port() const { return m_peer.port(); }
    // What the head got, in order, once drav has ended.
    QStringList bodies() const
    {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    // The reply to the frame with `body` and the reading streamed right after it, as the console keeps
    // them (from SOH on).
    QString replyTo(const QString& body) const
    {
        std::lock_guard lock(m_mutex);
        return m_replies.value(body);
    }
    QString readingAfter(const QString& body) const
    {
        std::lock_guard lock(m_mutex);
        return m_readings.value(body);
    }

private:
    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int fd = peer.acceptConsole();
        if (fd < 0)
            return;
        drav::sim::FrameParser parser;
        drav::sim::HeadState state;
        std::array<char, 4096> buffer{};
        std::uint64_t streamed = 0;
        while (peer.waitReadable(fd)) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            for (const drav::sim::ReceivedFrame& frame : parser.feed(buffer.data(), std::size_t(got))) {
                if (frame.garbage)
                    continue;
                const std::string reply = drav::sim::ReplyFor(frame, state);
                const std::string reading
                    = drav::sim::BuildMeasurementReply(drav::sim::StreamReading(double(streamed), streamed + 1, 0))
                          .bytes;
                ++streamed;
                {
                    const QString body = QString::fromLatin1(frame.body.data(), qsizetype(frame.body.size()));
                    std::lock_guard lock(m_mutex);
                    m_bodies << body;
                    m_replies.insert(body, QString::fromLatin1(reply.data() + 1, qsizetype(reply.size() - 1)));
                    m_readings.insert(body, QString::fromLatin1(reading.data() + 1, qsizetype(reading.size() - 1)));
                }
                const std::string both = reply + reading;
                for (std::size_t sent = 0; sent < both.size();) {
                    const ssize_t n = ::send(fd, both.data() + sent, both.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += std::size_t(n);
                }
            }
        }
        ::close(fd);
    }

    mutable std::mutex m_mutex;
    QStringList m_bodies;
    QHash<QString, QString> m_replies;
    QHash<QString, QString> m_readings;
    drav::sim::LoopbackPeer m_peer; // last: its thread starts once everything above is built
};

} // namespace

// Lets HeadKind be a column of a test table. The macro specializes a template of Qt's and has to
// stand at global scope, which is why the unnamed namespace ends before it.
Q_DECLARE_METATYPE(HeadKind)

class TestDrav : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before all other slots and runs none of them if it fails.
    void initTestCase();

    void commands_data();
    void commands();
    void failures_data();
    void failures();
    void unknownLabelNamesTheClosest();
    void readingsAsCsv();
    void readingsAsJson();
    void logFileMatchesSaveLog();
    void signalsTakeTheHeadOutOfRemoteMode_data();
    void signalsTakeTheHeadOutOfRemoteMode();
    void logFolderGoesWhateverEndsDrav_data();
    void logFolderGoesWhateverEndsDrav();
    void scriptEndsMidWait_data();
    void scriptEndsMidWait();
    void closedOutputTakesTheHeadOutOfRemoteMode_data();
    void closedOutputTakesTheHeadOutOfRemoteMode();
    void scriptSyntaxErrorConnectsNowhere_data();
    void scriptSyntaxErrorConnectsNowhere();
    void scriptOverTheMemoryBound_data();
    void scriptOverTheMemoryBound();
    void helpListsEverything();
    void consoleAnswersWithoutADisplay_data();
    void consoleAnswersWithoutADisplay();
    void valuesAsTheMeasurementViewShowsThem_data();
    void valuesAsTheMeasurementViewShowsThem();
    void headByNameOrIpv6_data();
    void headByNameOrIpv6();
    void missedReadingsAreSkipped();
    void withHeadNamesTheHead_data();
    void withHeadNamesTheHead();
    void endBeforeConnectingSaysNothingOfRemoteMode_data();
    void endBeforeConnectingSaysNothingOfRemoteMode();
    void voltageOnAHeadMidRun_data();
    void voltageOnAHeadMidRun();

private:
    QString writeScript(const QString& name, const QByteArray& source);

    // Shared by all tests and removed with the test object, so each file written into it needs a
    // name of its own.
    QTemporaryDir m_dir;
};

void TestDrav::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Without the executable each later test would fail with status -1 and no hint of the reason.
    QVERIFY(QFileInfo(QStringLiteral(DRAV_CLI)).isExecutable());
}

// Returns the path because drav's messages name the script, and the expected errors are put
// together from it.
QString TestDrav::writeScript(const QString& name, const QByteArray& source)
{
    const QString path = m_dir.filePath(name);
    // Closed and flushed when it goes out of scope, before any drav is started to read it.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(source);
    return path;
}

// --- Each command: its frames on the wire, its lines in text and JSON, its status ---

void TestDrav::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("bodies");  // what the head received, in order
    QTest::addColumn<QStringList>("labels");  // each command line's text before its frame
    QTest::addColumn<QStringList>("frames");  // each frame as it left
    QTest::addColumn<QStringList>("replies"); // the reply that follows each one; "read N": the head's Nth reading

    // The line that turns remote mode on carries a time stamp and the one that turns it off does
    // not; withoutStamp() keeps that difference visible.
    const QString on = QStringLiteral("(Remote Mode) T: ");
    const QString off = QStringLiteral("(Remote Mode off): ");
    const QString onFrame = frame("0051+000101B3");
    // Remote mode on (counter 0), the command's frames, remote mode off.
    const auto row = [&](const char* name, const QStringList& arguments, const QStringList& bodies,
                         const QStringList& labels, const QStringList& frames, const QString& offFrame,
                         QStringList replies = {}) {
        // The usual case: the simulated head answers with the very frame it received. Rows that
        // read a measurement name their replies instead.
        if (replies.isEmpty())
            replies = frames;
        // Adds the remote-mode frames at both ends, so a row lists only what its own command
        // sends. A row with one frame thus expects three exchanges, numbered 1 to 3.
        QTest::newRow(name) << arguments
                            << (QStringList{QStringLiteral("+0001")} + bodies + QStringList{QStringLiteral("+0000")})
                            << (QStringList{on} + labels + QStringList{off})
                            << (QStringList{onFrame} + frames + QStringList{offFrame})
                            << (QStringList{onFrame} + replies + QStringList{offFrame});
    };
    // The third frame of the process: the counter is 2, so the digit is 3. Against the first frame
    // the digit adds 2 to the sum and the body takes 1 away, 01B3 + 1 = 01B4.
    const QString offAfterOne = frame("0053+000001B4");

    // The body has nine characters, hence 009, and the digit is 2 because the remote-mode frame
    // took 1. SOH and the digits give 204, the body 476, together 680 or 02A8.
    row("read", {QStringLiteral("read")}, {QStringLiteral("H42680000")}, {QStringLiteral("(Read) T: ")},
        {frame("0092H4268000002A8")}, offAfterOne, {QStringLiteral("read 0")});
    // Each argument is a frame of its own within one connection; the digits run 2 and 3, and
    // remote mode off gets 4.
    row("send two bodies", {QStringLiteral("send"), QStringLiteral("D0000"), QStringLiteral("R0")},
        {QStringLiteral("D0000"), QStringLiteral("R0")}, {QStringLiteral("Command T: "), QStringLiteral("Command T: ")},
        {frame("0052D000001CC"), frame("0023R00148")}, frame("0054+000001B5"));
    row("run-start", {QStringLiteral("run-start")}, {QStringLiteral("R1000020")}, {QStringLiteral("(StartRun) T: ")},
        {frame("0082R10000200270")}, offAfterOne);
    // The remote-mode-off reply waits out the settle pause after the stop-run reply.
    row("run-stop", {QStringLiteral("run-stop")}, {QStringLiteral("R0")}, {QStringLiteral("(StopRun) T: ")},
        {frame("0022R00147")}, offAfterOne);
    row("voltage", {QStringLiteral("voltage")}, {QStringLiteral("D0000")}, {QStringLiteral("(TEmp&Vol) T: ")},
        {frame("0052D000001CC")}, offAfterOne);
    row("black", {QStringLiteral("black")}, {QStringLiteral("I0427C0000")}, {QStringLiteral("(DoBlack) T: ")},
        {frame("00A2I0427C000002ED")}, offAfterOne);
    // Differs from black in one digit of the body, which raises the sum by one, from 02ED to 02EE.
    row("white", {QStringLiteral("white")}, {QStringLiteral("I1427C0000")}, {QStringLiteral("(DoWhite) T: ")},
        {frame("00A2I1427C000002EE")}, offAfterOne);
    row("green", {QStringLiteral("green")}, {QStringLiteral("H427C0000")}, {QStringLiteral("(DoGreen) T: ")},
        {frame("0092H427C000002B4")}, offAfterOne);
    row("units metric", {QStringLiteral("units"), QStringLiteral("metric")}, {QStringLiteral("Q000010002")},
        {QStringLiteral("(Units) T: ")}, {frame("00A2Q00001000202D8")}, offAfterOne);
    row("units inches", {QStringLiteral("units"), QStringLiteral("inches")}, {QStringLiteral("Q000010001")},
        {QStringLiteral("(Units) T: ")}, {frame("00A2Q00001000102D7")}, offAfterOne);
    // The label reaches drav as a single argument with its blank inside. The body it stands for
    // has 19 characters, so the length is 013 in hex.
    row("command by a label with blanks", {QStringLiteral("command"), QStringLiteral("Height Compensation")},
        {QStringLiteral("@P00001200140647AE1")}, {QStringLiteral("Command T: ")},
        {frame("0132@P00001200140647AE104C7")}, offAfterOne);
    // Eleven frames in all, enough for the sequence digit to wrap: 1 for remote mode on, 2 to 7
    // and then 1 to 3 for the nine steps, and 4 for remote mode off (counter 10, 10 mod 7 is 3,
    // plus 1). The steps contain a "+0001" of their own, so that body is sent twice. Only the
    // fifth step brings a measurement; the labels are compared letter for letter.
    row("cleanliness: nine steps, one per reply", {QStringLiteral("cleanliness")},
        {QStringLiteral("+0001"), QStringLiteral("D0000"), QStringLiteral("D10017000"), QStringLiteral("D10017200"),
         QStringLiteral("H42680000"), QStringLiteral("@P10001A012"), QStringLiteral("D10010000"),
         QStringLiteral("D10010200"), QStringLiteral("@P10001A012")},
        {QStringLiteral("(REmote ON): "), QStringLiteral("(TEmp&Vol): "), QStringLiteral("(PaddleIn Enable): "),
         QStringLiteral("(PaddleIn Disable): "), QStringLiteral("(Single Read): "),
         QStringLiteral("(SWM_Cleanliness_afterread_height): "), QStringLiteral("(PaddleOut-Enable): "),
         QStringLiteral("(PaddleOut- Disable): "), QStringLiteral("(SWM_Cleanliness_height After paddle Out): ")},
        {frame("0052+000101B4"), frame("0053D000001CD"), frame("0094D10017000029B"), frame("0095D10017200029E"),
         frame("0096H4268000002AC"), frame("00B7@P10001A0120330"), frame("0091D100100000291"),
         frame("0092D100102000294"), frame("00B3@P10001A012032C")},
        frame("0054+000001B5"),
        {frame("0052+000101B4"), frame("0053D000001CD"), frame("0094D10017000029B"), frame("0095D10017200029E"),
         QStringLiteral("read 0"), frame("00B7@P10001A0120330"), frame("0091D100100000291"), frame("0092D100102000294"),
         frame("00B3@P10001A012032C")});

    // No remote-mode frames at all: the command's frame is the first of the process.
    QTest::newRow("--keep-mode read") << QStringList{QStringLiteral("--keep-mode"), QStringLiteral("read")}
                                      << QStringList{QStringLiteral("H42680000")}
                                      << QStringList{QStringLiteral("(Read) T: ")}
                                      << QStringList{frame("0091H4268000002A7")}
                                      << QStringList{QStringLiteral("read 0")};
}

void TestDrav::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, bodies);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, frames);
    QFETCH(QStringList, replies);
    // The loops below index both lists with one counter; a row with unequal lists is stopped here.
    QCOMPARE(labels.size(), frames.size());
    // "read 0" is replaced by the text of the head's reading 0. Real replies begin with SOH and
    // are left alone.
    for (QString& reply : replies)
        if (reply.startsWith(QStringLiteral("read ")))
            reply = measurementReplyText(reply.mid(5).toUInt());

    // The window's log: a command line and its blank continuation line, then the reply under the same number.
    QStringList expectedText;
    // For the first exchange: "1-> (Remote Mode) T: " and its frame, then a line of one blank,
    // then "1-> ", a tab, the reply and a trailing blank. The number is filled in first and label
    // and frame together, so a percent sign in either would not be taken for a placeholder.
    for (qsizetype i = 0; i < frames.size(); ++i)
        expectedText << QStringLiteral("%1-> %2%3").arg(i + 1).arg(labels[i], frames[i]) << QStringLiteral(" ")
                     << QStringLiteral("%1-> \t%2 ").arg(i + 1).arg(replies[i]);

    // Each format gets a head of its own: the recorded frames and the count of readings start
    // afresh, so "read 0" holds for both.
    for (const QString& format : {QStringLiteral("text"), QStringLiteral("json")}) {
        HeadFixture fixture;
        QVERIFY(fixture.port > 0);
        const DravRun run
            = runDrav(headArguments(fixture.port) + QStringList{QStringLiteral("--format"), format} + arguments);
        QVERIFY2(run.status == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());

        // Taken after drav has ended, so the list holds the whole run.
        const Wire wire = wireOf(*fixture.head);
        QCOMPARE(wire.bodies, bodies);
        QVERIFY(wire.allChecksPassed);

        if (format == u"text") {
            QCOMPARE(normalizedLines(run.out), expectedText);
            continue;
        }
        const QList<QJsonObject> objects = jsonLines(run.out);
        // Each exchange gives two objects, the sent line and then the received one. Checked before
        // the loop, which takes elements by index.
        QCOMPARE(objects.size(), 2 * frames.size());
        static const QRegularExpression isoTime(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"));
        // Exchange i is at 2i and 2i + 1; for i = 1 that is objects 2 and 3, both with line number
        // 2.
        for (qsizetype i = 0; i < frames.size(); ++i) {
            const QJsonObject sent = objects[2 * i];
            const QJsonObject received = objects[2 * i + 1];
            QCOMPARE(sent.value(u"direction").toString(), QStringLiteral("sent"));
            QCOMPARE(sent.value(u"line").toInt(), int(i + 1));
            QCOMPARE(sent.value(u"frame").toString(), frames[i]);
            // Here the text is the line without its number, which has a field of its own, and the
            // frame is followed by CR LF.
            QCOMPARE(withoutStamp(sent.value(u"text").toString()), labels[i] + frames[i] + QStringLiteral("\r\n"));
            QVERIFY2(isoTime.match(sent.value(u"time").toString()).hasMatch(),
                     qPrintable(sent.value(u"time").toString()));
            QCOMPARE(received.value(u"direction").toString(), QStringLiteral("received"));
            QCOMPARE(received.value(u"line").toInt(), int(i + 1));
            QCOMPARE(received.value(u"reply").toString(), replies[i]);
            QCOMPARE(received.value(u"text").toString(), u'\t' + replies[i]);
            // Asked first because a field that is absent or not a number would convert to 0 and
            // pass the next check.
            QVERIFY(received.value(u"roundTripMs").isDouble());
            QVERIFY(received.value(u"roundTripMs").toDouble() >= 0);
            // Only a measurement reply carries values.
            QCOMPARE(received.contains(u"values"), replies[i].startsWith(kSoh + QStringLiteral("1120H")));
        }
    }
}

// --- Errors: one line on stderr, and the status that says what went wrong ---

void TestDrav::failures_data()
{
    QTest::addColumn<HeadKind>("head");
    QTest::addColumn<QStringList>("arguments"); // after --head, when there is a head
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");      // stderr's one line, as a regular expression
    QTest::addColumn<QStringList>("bodies"); // what the head received

    const QString syntax = writeScript(QStringLiteral("syntax.js"), "log(\"first\");\n\nvar x = ;\n");
    const QString failing = writeScript(QStringLiteral("failing.js"),
                                        "var r = head.send(\"D0000\");\ncheck(r.body === \"D0000\", \"echo\");\n"
                                        "check(r.body === \"nope\", \"the body is \" + r.body);\nhead.send(\"X1\");\n");
    const QString throwing = writeScript(QStringLiteral("throwing.js"), "head.send(\"A1\");\nnoSuchFunction();\n");
    const QStringList on{QStringLiteral("+0001")};
    const QStringList onOff{QStringLiteral("+0001"), QStringLiteral("+0000")};
    const QString timeout = QStringLiteral("--timeout");

    QTest::newRow("unknown command") << HeadKind::Normal << QStringList{QStringLiteral("frobnicate")} << 2
                                     << QStringLiteral(
                                            "^drav: unknown command \"frobnicate\"; the commands are: send, read")
                                     << QStringList{};
    QTest::newRow("unknown option") << HeadKind::Normal
                                    << QStringList{QStringLiteral("--no-such-option"), QStringLiteral("read")} << 2
                                    << QStringLiteral("^drav: Unknown option 'no-such-option'") << QStringList{};
    QTest::newRow("no command") << HeadKind::Normal << QStringList{} << 2 << QStringLiteral("^drav: no command given")
                                << QStringList{};
    QTest::newRow("read takes no arguments")
        << HeadKind::Normal << QStringList{QStringLiteral("read"), QStringLiteral("now")} << 2
        << QStringLiteral("^drav: read takes no arguments$") << QStringList{};
    QTest::newRow("units neither inches nor metric")
        << HeadKind::Normal << QStringList{QStringLiteral("units"), QStringLiteral("furlongs")} << 2
        << QStringLiteral("^drav: units expects inches or metric; \"furlongs\" is neither$") << QStringList{};
    QTest::newRow("a character the link cannot carry")
        << HeadKind::Normal << QStringList{QStringLiteral("send"), QStringLiteral("D\u20AC")} << 2
        << QStringLiteral("^drav: send: the character U\\+20AC") << QStringList{};
    QTest::newRow("--count with another command")
        << HeadKind::Normal << QStringList{QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("voltage")}
        << 2 << QStringLiteral("^drav: --count and --every go with the read command only$") << QStringList{};
    QTest::newRow("bad address") << HeadKind::None
                                 << QStringList{QStringLiteral("--head"), QStringLiteral("10.0.0.256"),
                                                QStringLiteral("read")}
                                 << 2
                                 << QStringLiteral("^drav: --head: \"10\\.0\\.0\\.256\" is neither a host name nor an "
                                                   "IPv4 or IPv6 address$")
                                 << QStringList{};
    QTest::newRow("IPv6 address and port without brackets")
        << HeadKind::None << QStringList{QStringLiteral("--head"), QStringLiteral("::1:10001"), QStringLiteral("read")}
        << 2
        << QStringLiteral("^drav: --head: \"::1:10001\" is not an IPv6 address \\(write an IPv6 address with a port "
                          "as \\[ADDRESS\\]:PORT\\)$")
        << QStringList{};
    // Looked up like any name, and refused by the resolver: a connect that failed, in the resolver's words.
    QTest::newRow("a name that does not resolve")
        << HeadKind::None
        << QStringList{QStringLiteral("--head"), QStringLiteral("no-such-head.invalid:10001"), QStringLiteral("read")}
        << 3
        << QStringLiteral("^drav: could not connect to no-such-head\\.invalid:10001: %1$")
               .arg(QRegularExpression::escape(QString::fromLocal8Bit(gai_strerror(EAI_NONAME))))
        << QStringList{};
    QTest::newRow("--with-head with text output")
        << HeadKind::Normal << QStringList{QStringLiteral("--with-head"), QStringLiteral("read")} << 2
        << QStringLiteral("^drav: --with-head goes with --format csv or json$") << QStringList{};
    QTest::newRow("port 0") << HeadKind::None
                            << QStringList{QStringLiteral("--head"), QStringLiteral("127.0.0.1:0"),
                                           QStringLiteral("read")}
                            << 2
                            << QStringLiteral("^drav: --head: the port must be a number from 1 to 65535; \"0\" is not$")
                            << QStringList{};
    QTest::newRow("port 65536")
        << HeadKind::None
        << QStringList{QStringLiteral("--head"), QStringLiteral("127.0.0.1:65536"), QStringLiteral("read")} << 2
        << QStringLiteral("^drav: --head: the port must be a number from 1 to 65535; \"65536\" is not$")
        << QStringList{};
    QTest::newRow("unreadable script")
        << HeadKind::Normal << QStringList{QStringLiteral("script"), m_dir.filePath(QStringLiteral("none.js"))} << 2
        << QStringLiteral("^drav: script: cannot read the script \".*none\\.js\": no such file$") << QStringList{};
    QTest::newRow("no head listening") << HeadKind::Refusing << QStringList{QStringLiteral("read")} << 3
                                       << QStringLiteral(
                                              "^drav: could not connect to 127\\.0\\.0\\.1:\\d+: Connection refused")
                                       << QStringList{};
    QTest::newRow("connect that nobody answers")
        << HeadKind::Unanswered << QStringList{timeout, QStringLiteral("300"), QStringLiteral("read")} << 3
        << QStringLiteral("^drav: could not connect to 127\\.0\\.0\\.1:\\d+: ") << QStringList{};
    QTest::newRow("silent head: the remote-mode reply")
        << HeadKind::Silent << QStringList{timeout, QStringLiteral("300"), QStringLiteral("read")} << 4
        << QStringLiteral("^drav: no reply from the head to RemoteMode ON within 300 ms$") << onOff;
    QTest::newRow("silent head: the command, --keep-mode")
        << HeadKind::Silent
        << QStringList{timeout, QStringLiteral("300"), QStringLiteral("--keep-mode"), QStringLiteral("read")} << 4
        << QStringLiteral("^drav: no reply from the head to Read within 300 ms$")
        << QStringList{QStringLiteral("H42680000")};
    // A composite command names the step that got no reply.
    QTest::newRow("silent head: the cleanliness test's first step, --keep-mode")
        << HeadKind::Silent
        << QStringList{timeout, QStringLiteral("300"), QStringLiteral("--keep-mode"), QStringLiteral("cleanliness")}
        << 4 << QStringLiteral("^drav: no reply from the head to cleanliness step 1 \\(RemoteMode ON\\) within 300 ms$")
        << QStringList{QStringLiteral("+0001")};
    QTest::newRow("head closes in the middle of a reply")
        << HeadKind::CloseMid << QStringList{QStringLiteral("read")} << 5
        << QStringLiteral(
               "^drav: the connection to the head was lost during RemoteMode ON: The head closed the connection\\.$")
        << on;
    // Compiled before anything connects: the head hears nothing.
    QTest::newRow("script with a syntax error")
        << HeadKind::Normal << QStringList{QStringLiteral("script"), syntax} << 2
        << QStringLiteral("^drav: %1:3: SyntaxError: ").arg(QRegularExpression::escape(syntax)) << QStringList{};
    // A reply that holds no reading ends a series there, with what came instead.
    const QStringList readOnce{QStringLiteral("+0001"), QStringLiteral("H42680000"), QStringLiteral("+0000")};
    QTest::newRow("read: the reply is not a reading")
        << HeadKind::BadLength << QStringList{QStringLiteral("read")} << 6
        << QStringLiteral("^drav: the reply to Read is not a reading: \\\\x010G2\\d") << readOnce;
    QTest::newRow("read series: the first reply is not a reading")
        << HeadKind::BadLength
        << QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read"),
                       QStringLiteral("--count"),  QStringLiteral("5"),   QStringLiteral("--every"),
                       QStringLiteral("0")}
        << 6 << QStringLiteral("^drav: the reply to Read is not a reading: \\\\x010G2\\d") << readOnce;
    QTest::newRow("script whose check fails")
        << HeadKind::Normal << QStringList{QStringLiteral("script"), failing} << 1
        << QStringLiteral("^drav: %1:3: check failed: the body is D0000$").arg(QRegularExpression::escape(failing))
        << QStringList{QStringLiteral("+0001"), QStringLiteral("D0000"), QStringLiteral("+0000")};
    QTest::newRow("script that throws") << HeadKind::Normal << QStringList{QStringLiteral("script"), throwing} << 1
                                        << QStringLiteral("^drav: %1:2: ReferenceError: noSuchFunction is not defined$")
                                               .arg(QRegularExpression::escape(throwing))
                                        << QStringList{QStringLiteral("+0001"), QStringLiteral("A1"),
                                                       QStringLiteral("+0000")};
    QTest::newRow("script on a silent head, --keep-mode")
        << HeadKind::Silent
        << QStringList{timeout, QStringLiteral("300"), QStringLiteral("--keep-mode"), QStringLiteral("script"),
                       throwing}
        << 4 << QStringLiteral("^drav: no reply from the head to \"A1\" within 300 ms$")
        << QStringList{QStringLiteral("A1")};
}

void TestDrav::failures()
{
    QFETCH(HeadKind, head);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QStringList, bodies);

    drav::sim::Options options;
    options.silent = head == HeadKind::Silent;
    options.closeMid = head == HeadKind::CloseMid;
    options.badLength = head == HeadKind::BadLength;
    HeadFixture fixture(options);
    QVERIFY(fixture.port > 0);
    std::unique_ptr<UnansweredListener> unanswered;
    int port = fixture.port;
    if (head == HeadKind::Refusing)
        port = closedPort();
    if (head == HeadKind::Unanswered) {
        unanswered = std::make_unique<UnansweredListener>();
        port = unanswered->port;
    }
    const QStringList all = head == HeadKind::None ? arguments : headArguments(port) + arguments;
    const DravRun run = runDrav(all);

    QCOMPARE(run.status, status);
    const QStringList errorLines = QString::fromUtf8(run.err).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(errorLines.size() == 1, run.err.constData());
    QVERIFY2(QRegularExpression(error).match(errorLines.first()).hasMatch(), qPrintable(errorLines.first()));
    // Nothing is left waiting in the head's backlog either: what it received is all there is.
    QCOMPARE(wireOf(*fixture.head).bodies, bodies);
}

// An unknown label is refused before anything connects; the message's first line says so, the closest
// labels follow, one a line.
void TestDrav::unknownLabelNamesTheClosest()
{
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const DravRun run
        = runDrav(headArguments(fixture.port) + QStringList{QStringLiteral("command"), QStringLiteral("Read Twice")});
    QCOMPARE(run.status, 2);
    QCOMPARE(QString::fromUtf8(run.err),
             QStringLiteral("drav: command: no predefined command is labelled \"Read Twice\"; the closest labels are:\n"
                            "  \"Read\"\n"
                            "  \"StartRun\"\n"
                            "  \"Capabitites\"\n"));
    QCOMPARE(wireOf(*fixture.head).bodies, QStringList{});
}

// --- Readings ---

void TestDrav::readingsAsCsv()
{
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const int readings = 4;
    const DravRun run = runDrav(headArguments(fixture.port)
                                + QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read"),
                                              QStringLiteral("--count"), QString::number(readings),
                                              QStringLiteral("--every"), QStringLiteral("20")});
    QVERIFY2(run.status == 0, run.err.constData());

    const QStringList lines = QString::fromLatin1(run.out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + readings);
    QStringList header{QStringLiteral("time"), QStringLiteral("round_trip_ms")};
    for (int i = 0; i < 34; ++i)
        header << QStringLiteral("value%1").arg(i);
    QCOMPARE(lines.first().split(u','), header);
    for (int n = 0; n < readings; ++n) {
        const QStringList cells = lines[n + 1].split(u',');
        QCOMPARE(cells.size(), 36);
        // Local time with milliseconds and the offset always written as hours and minutes, never "Z".
        static const QRegularExpression timeForm(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
        QVERIFY2(timeForm.match(cells[0]).hasMatch(), qPrintable(cells[0]));
        QVERIFY(QDateTime::fromString(cells[0], Qt::ISODateWithMs).isValid());
        QVERIFY(cells[1].toInt() >= 0);
        const auto values = measurementValues(unsigned(n));
        for (int i = 0; i < 34; ++i) {
            drav::MeasurementValue expected;
            expected.value = double(values[size_t(i)]);
            expected.valid = true;
            QCOMPARE(cells[i + 2], MeasurementView::valueText(expected));
        }
    }
    QCOMPARE(wireOf(*fixture.head).bodies.count(QStringLiteral("H42680000")), readings);
}

void TestDrav::readingsAsJson()
{
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const DravRun run = runDrav(headArguments(fixture.port)
                                + QStringList{QStringLiteral("--format"), QStringLiteral("json"),
                                              QStringLiteral("read"), QStringLiteral("--count"), QStringLiteral("2"),
                                              QStringLiteral("--every"), QStringLiteral("0")});
    QVERIFY2(run.status == 0, run.err.constData());
    // Counts the readings seen and is at the same time the number of the next one expected.
    int readings = 0;
    for (const QJsonObject& object : jsonLines(run.out)) {
        // Passes over the sent lines and the remote-mode replies, which carry no values.
        if (!object.contains(u"values"))
            continue;
        const QJsonArray values = object.value(u"values").toArray();
        QCOMPARE(values.size(), 34);
        const auto expected = measurementValues(unsigned(readings));
        // The single-precision value widened to double goes out exactly.
        for (int i = 0; i < 34; ++i)
            QCOMPARE(values[i].toDouble(), double(expected[size_t(i)]));
        QCOMPARE(object.value(u"reply").toString(), measurementReplyText(unsigned(readings)));
        ++readings;
    }
    // Also catches output that could not be parsed: jsonLines() then gives no objects and the loop
    // checks nothing.
    QCOMPARE(readings, 2);
}

// --- --log: the block the window's Save Log would write for the same lines ---

void TestDrav::logFileMatchesSaveLog()
{
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const QString logPath = m_dir.filePath(QStringLiteral("drav-log.txt"));
    QFile::remove(logPath);
    const DravRun run
        = runDrav(headArguments(fixture.port)
                  + QStringList{QStringLiteral("--format"), QStringLiteral("json"), QStringLiteral("--log"), logPath,
                                QStringLiteral("send"), QStringLiteral("D0000"), QStringLiteral("Q12002")});
    QVERIFY2(run.status == 0, run.err.constData());
    QFile dravFile(logPath);
    QVERIFY(dravFile.open(QIODevice::ReadOnly));
    const QByteArray dravBytes = dravFile.readAll();

    // The same lines into the window's log, saved by the window into a home of its own.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const QList<QJsonObject> objects = jsonLines(run.out);
    QCOMPARE(objects.size(), 8);
    for (const QJsonObject& object : objects) {
        drav::SessionProbe(dlg->m_session).setLogLine(object.value(u"line").toInt());
        dlg->AddLog(object.value(u"text").toString());
    }
    dlg->SaveLog();
    qputenv("HOME", oldHome);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    QFile windowFile(home.filePath(QStringLiteral("Aldervane/DRAVLog.txt")));
    QVERIFY(windowFile.open(QIODevice::ReadOnly));
    QByteArray windowBytes = windowFile.readAll();

    // Apart from the date in the start and end lines (the clock), the bytes are the same.
    static const QRegularExpression date(QStringLiteral("-[A-Z][a-z]+day, [A-Z][a-z]+ \\d\\d, \\d{4} -"));
    const auto undated = [](const QByteArray& bytes) {
        return QString::fromLatin1(bytes).replace(date, QStringLiteral("-DATE -")).toLatin1();
    };
    QVERIFY(date.match(QString::fromLatin1(dravBytes)).hasMatch());
    QCOMPARE(undated(dravBytes), undated(windowBytes));
    // The block holds CR CR LF line ends and every line of the run.
    QVERIFY(dravBytes.startsWith("\r\r\n\r\r\n<------------------Start Of Log -"));
    QVERIFY(dravBytes.contains("\r\r\n3-> \t\x01"
                               "00A3Q427C80001"));
    QCOMPARE(dravBytes.count("\r\r\n"), 2 + 2 + 4 * 3);

    // A second run appends a second block; the first stays.
    const DravRun again = runDrav(
        headArguments(fixture.port)
        + QStringList{QStringLiteral("--quiet"), QStringLiteral("--log"), logPath, QStringLiteral("voltage")});
    QCOMPARE(again.status, 0);
    QVERIFY(again.out.isEmpty());
    dravFile.close();
    QVERIFY(dravFile.open(QIODevice::ReadOnly));
    const QByteArray both = dravFile.readAll();
    QVERIFY(both.startsWith(dravBytes));
    QCOMPARE(both.count("Start Of Log"), 2);
}

// --- Signals: the head leaves remote mode, and drav ends with 128 + the signal ---

void TestDrav::signalsTakeTheHeadOutOfRemoteMode_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("waitFor"); // drav's output that shows it is where the signal should find it
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("bodies");

    const QString spin = writeScript(QStringLiteral("spin.js"), "log(\"spinning\");\nwhile (true) {}\n");
    const QString waiting
        = writeScript(QStringLiteral("waiting.js"), "head.send(\"A1\");\nlog(\"waiting\");\nwait(600000);\n");
    QTest::newRow("SIGINT while a reply is awaited")
        << true << QStringList{QStringLiteral("--timeout"), QStringLiteral("600000"), QStringLiteral("read")}
        << QByteArray("1-> (Remote Mode)") << int(SIGINT)
        << QStringList{QStringLiteral("+0001"), QStringLiteral("+0000")};
    QTest::newRow("SIGTERM in a script's endless loop")
        << false << QStringList{QStringLiteral("script"), spin} << QByteArray("spinning") << int(SIGTERM)
        << QStringList{QStringLiteral("+0001"), QStringLiteral("+0000")};
    QTest::newRow("SIGINT in a script's wait")
        << false << QStringList{QStringLiteral("script"), waiting} << QByteArray("waiting") << int(SIGINT)
        << QStringList{QStringLiteral("+0001"), QStringLiteral("A1"), QStringLiteral("+0000")};
    // The other signals that ask a process to end end drav in the same order.
    for (const int number : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        QTest::newRow(
            qPrintable(QStringLiteral("SIG%1 in a script's wait").arg(QString::fromLatin1(sigabbrev_np(number)))))
            << false << QStringList{QStringLiteral("script"), waiting} << QByteArray("waiting") << number
            << QStringList{QStringLiteral("+0001"), QStringLiteral("A1"), QStringLiteral("+0000")};
    // The engine cannot stop a sort of millions of elements in the middle; the frame leaves all the same,
    // long before the sort would end (tens of seconds) and before drav's own 10 s limit.
    const QString sorting = writeScript(
        QStringLiteral("sorting.js"),
        "var a = [];\nfor (var i = 0; i < 1500000; ++i) a.push((i * 7919) % 1500007);\nlog(\"sorting\");\na.sort();\n");
    QTest::newRow("SIGTERM in a script's long native call")
        << false << QStringList{QStringLiteral("script"), sorting} << QByteArray("sorting") << int(SIGTERM)
        << QStringList{QStringLiteral("+0001"), QStringLiteral("+0000")};
}

void TestDrav::signalsTakeTheHeadOutOfRemoteMode()
{
    QFETCH(bool, silent);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, waitFor);
    QFETCH(int, signalNumber);
    QFETCH(QStringList, bodies);

    drav::sim::Options options;
    options.silent = silent;
    HeadFixture fixture(options);
    QVERIFY(fixture.port > 0);
    DravProcess process(headArguments(fixture.port) + arguments);
    QVERIFY(process.pid() > 0);
    QVERIFY2(process.waitForOutput(waitFor, 120000), waitFor.constData());
    QCOMPARE(::kill(process.pid(), signalNumber), 0);
    const DravRun run = process.finish();
    QVERIFY2(run.status == 128 + signalNumber,
             qPrintable(QStringLiteral("status %1; output:\n%2\nerrors:\n%3")
                            .arg(run.status)
                            .arg(QString::fromUtf8(run.out.right(2000)), QString::fromUtf8(run.err.right(2000)))));
    const QByteArray said = QByteArrayLiteral("drav: ended by SIG") + sigabbrev_np(signalNumber)
        + QByteArrayLiteral("; the head was taken out of remote mode\n");
    QVERIFY2(run.err == said, run.err.constData());
    QVERIFY(fixture.head->waitForFrames(size_t(bodies.size()), 5000));
    QCOMPARE(wireOf(*fixture.head).bodies, bodies);
    // The remote-mode-off line is the last line shown.
    QVERIFY2(run.out.contains("-> (Remote Mode off): \x01"), run.out.constData());
}

// --- drav --log keeps its lines in a temporary folder, which goes however drav ends ---

void TestDrav::logFolderGoesWhateverEndsDrav_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
    // SIGKILL leaves no chance: the next drav --log removes the folder.
    QTest::newRow("SIGKILL") << int(SIGKILL);
}

void TestDrav::logFolderGoesWhateverEndsDrav()
{
    QFETCH(int, signalNumber);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QList<QByteArray> environment;
    for (char** entry = environ; *entry; ++entry)
        if (!QByteArray(*entry).startsWith("TMPDIR="))
            environment << QByteArray(*entry);
    environment << QByteArray("TMPDIR=") + QFile::encodeName(temp.path());
    const auto folders = [&temp] {
        return QDir(temp.path()).entryList({QStringLiteral("drav-log-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    };
    // A folder of another drav that still runs stays (this process stands in for it).
    QVERIFY(QDir(temp.path()).mkdir(QStringLiteral("drav-log-%1-alive").arg(qint64(::getpid()))));
    const QString logPath = temp.filePath(QStringLiteral("DRAVLog.txt"));
    const QString waiting
        = writeScript(QStringLiteral("logwait.js"), "head.send(\"A1\");\nlog(\"waiting\");\nwait(600000);\n");

    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const QByteArray program = QByteArrayLiteral(DRAV_CLI);
    {
        DravProcess process(headArguments(fixture.port)
                                + QStringList{QStringLiteral("--log"), logPath, QStringLiteral("script"), waiting},
                            program, &environment);
        QVERIFY(process.pid() > 0);
        QVERIFY(process.waitForOutput("waiting", 30000));
        QCOMPARE(folders().size(), 2);
        QVERIFY(::kill(process.pid(), signalNumber) == 0);
        const DravRun run = process.finish();
        QCOMPARE(run.status, signalNumber == SIGKILL ? -1 : 128 + signalNumber);
    }
    if (signalNumber == SIGKILL) {
        QCOMPARE(folders().size(), 2);
        const DravRun next = [&] {
            DravProcess process(headArguments(fixture.port)
                                    + QStringList{QStringLiteral("--log"), logPath, QStringLiteral("voltage")},
                                program, &environment);
            return process.finish();
        }();
        QCOMPARE(next.status, 0);
    } else {
        // The log was written before drav ended.
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("(Remote Mode off)"));
    }
    QCOMPARE(folders(), QStringList{QStringLiteral("drav-log-%1-alive").arg(qint64(::getpid()))});
}

// --- A script that waits for a head that does not answer ends when something else happens ---

void TestDrav::scriptEndsMidWait_data()
{
    QTest::addColumn<QString>("how"); // "SIGTERM", "SIGINT" or "closed" (the head closes the connection)
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // stderr's one line, as a regular expression

    QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM") << 128 + SIGTERM
                             << QStringLiteral("^drav: ended by SIGTERM$");
    QTest::newRow("SIGINT") << QStringLiteral("SIGINT") << 128 + SIGINT << QStringLiteral("^drav: ended by SIGINT$");
    QTest::newRow("the head closes the connection")
        << QStringLiteral("closed") << 5
        << QStringLiteral(
               "^drav: the connection to the head was lost during \"A1\": The head closed the connection\\.$");
}

void TestDrav::scriptEndsMidWait()
{
    QFETCH(QString, how);
    QFETCH(int, status);
    QFETCH(QString, error);

    const QString path
        = writeScript(QStringLiteral("midwait.js"), "log(\"sending\");\nhead.send(\"A1\");\nhead.send(\"A2\");\n");
    drav::sim::Options options;
    options.silent = true;
    HeadFixture fixture(options);
    QVERIFY(fixture.port > 0);
    // A limit that the test would notice: the end must come from what happens, not from the limit.
    DravProcess process(headArguments(fixture.port)
                        + QStringList{QStringLiteral("--timeout"), QStringLiteral("600000"),
                                      QStringLiteral("--keep-mode"), QStringLiteral("script"), path});
    QVERIFY(process.pid() > 0);
    QVERIFY(process.waitForOutput("sending", 30000));
    QVERIFY(fixture.head->waitForFrames(1, 30000));
    if (how == u"closed")
        fixture.head->closeClient();
    else
        QCOMPARE(::kill(process.pid(), how == u"SIGTERM" ? SIGTERM : SIGINT), 0);
    const DravRun run = process.finish();
    QVERIFY2(run.status == status,
             qPrintable(QStringLiteral("status %1; errors:\n%2").arg(run.status).arg(QString::fromUtf8(run.err))));
    const QStringList errorLines = QString::fromUtf8(run.err).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(errorLines.size() == 1, run.err.constData());
    QVERIFY2(QRegularExpression(error).match(errorLines.first()).hasMatch(), qPrintable(errorLines.first()));
    // Nothing after the frame that was waiting: --keep-mode sends no remote-mode frames.
    QCOMPARE(wireOf(*fixture.head).bodies, QStringList{QStringLiteral("A1")});
}

// --- A standard output that nobody reads any more ends drav like a signal ---

void TestDrav::closedOutputTakesTheHeadOutOfRemoteMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("waitFor"); // on standard output, before it is closed; empty: at once
    QTest::addColumn<int>("status");

    const QString logging = writeScript(QStringLiteral("logging.js"),
                                        "for (var i = 0; ; ++i) {\n    head.send(\"A\" + i);\n"
                                        "    log(\"answered \" + i);\n    wait(20);\n}\n");
    const QString spinning = writeScript(QStringLiteral("spinning-output.js"), "log(\"spinning\");\nwhile (true) {}\n");
    // As `drav --format csv read --count 50 --every 20 | head -2`: the header and one row.
    QTest::newRow("csv readings") << QStringList{QStringLiteral("--format"), QStringLiteral("csv"),
                                                 QStringLiteral("read"),     QStringLiteral("--count"),
                                                 QStringLiteral("50"),       QStringLiteral("--every"),
                                                 QStringLiteral("20")}
                                  << QByteArray("\n2") << 128 + SIGPIPE;
    QTest::newRow("text readings") << QStringList{QStringLiteral("read"), QStringLiteral("--count"),
                                                  QStringLiteral("50"), QStringLiteral("--every"), QStringLiteral("20")}
                                   << QByteArray("1-> (Read)") << 128 + SIGPIPE;
    QTest::newRow("a script that logs between commands")
        << QStringList{QStringLiteral("script"), logging} << QByteArray("answered 0") << 128 + SIGPIPE;
    QTest::newRow("a script in an endless loop")
        << QStringList{QStringLiteral("script"), spinning} << QByteArray("spinning") << 128 + SIGPIPE;
    // --quiet writes nothing there: nobody reading it changes nothing, and the series runs to its end.
    QTest::newRow("--quiet readings") << QStringList{QStringLiteral("--quiet"), QStringLiteral("read"),
                                                     QStringLiteral("--count"), QStringLiteral("3"),
                                                     QStringLiteral("--every"), QStringLiteral("20")}
                                      << QByteArray() << 0;
}

void TestDrav::closedOutputTakesTheHeadOutOfRemoteMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, waitFor);
    QFETCH(int, status);

    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    DravProcess process(headArguments(fixture.port) + arguments);
    QVERIFY(process.pid() > 0);
    if (!waitFor.isEmpty())
        QVERIFY2(process.waitForOutput(waitFor, 30000), waitFor.constData());
    process.closeOutput();
    const DravRun run = process.finish();
    if (status == 0) {
        QVERIFY2(run.status == 0 && run.err.isEmpty(), run.err.constData());
        QCOMPARE(wireOf(*fixture.head).bodies,
                 (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000"), QStringLiteral("H42680000"),
                              QStringLiteral("H42680000"), QStringLiteral("+0000")}));
        return;
    }
    QVERIFY2(run.status == status,
             qPrintable(
                 QStringLiteral("status %1; errors:\n%2").arg(run.status).arg(QString::fromUtf8(run.err.right(2000)))));
    QCOMPARE(QString::fromUtf8(run.err),
             QStringLiteral("drav: standard output was closed; the head was taken out of remote mode\n"));
    // The last frame the head saw takes it out of remote mode, and no frame of the command follows it.
    const QStringList bodies = wireOf(*fixture.head).bodies;
    QVERIFY(bodies.size() >= 2);
    QCOMPARE(bodies.first(), QStringLiteral("+0001"));
    QCOMPARE(bodies.last(), QStringLiteral("+0000"));
    QCOMPARE(bodies.count(QStringLiteral("+0000")), 1);
    QVERIFY(wireOf(*fixture.head).allChecksPassed);
}

// --- A script with a syntax error reaches no head ---

void TestDrav::scriptSyntaxErrorConnectsNowhere_data()
{
    QTest::addColumn<bool>("headListens");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("line");
    QTest::newRow("head listening") << true << QByteArray("head.send(\"A1\");\nlog(\"one\";\n") << 2;
    QTest::newRow("no head listening") << false << QByteArray("head.send(\"A1\");\nlog(\"one\";\n") << 2;
    QTest::newRow("strict mode, head listening")
        << true << QByteArray("'use strict';\nhead.send(\"A1\");\nwith (head) { read(); }\n") << 3;
}

void TestDrav::scriptSyntaxErrorConnectsNowhere()
{
    QFETCH(bool, headListens);
    QFETCH(QByteArray, source);
    QFETCH(int, line);

    const QString path = writeScript(QStringLiteral("broken.js"), source);
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const DravRun run = runDrav(headArguments(headListens ? fixture.port : closedPort())
                                + QStringList{QStringLiteral("script"), path});
    // A usage error, not "could not connect": the head was never tried.
    QCOMPARE(run.status, 2);
    const QStringList errorLines = QString::fromUtf8(run.err).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines.first().startsWith(QStringLiteral("drav: %1:%2: SyntaxError").arg(path).arg(line)),
             qPrintable(errorLines.first()));
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    // drav has ended: a connection it had made would have been accepted by now.
    QVERIFY(!fixture.head->waitForConnections(1, 300));
    QVERIFY(wireOf(*fixture.head).bodies.isEmpty());
}

// --- The script memory bound ---

void TestDrav::scriptOverTheMemoryBound_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("boundMiB");      // DRAV_SCRIPT_MEMORY_MIB
    QTest::addColumn<qint64>("addressLimitBytes"); // ulimit -v for drav; 0: none
    QTest::addColumn<QString>("error");            // after "drav: FILE: "
    QTest::addColumn<QStringList>("bodies");       // empty: any number of the script's frames

    const QByteArray pureLoop("head.send(\"A1\");\nvar keep = [];\nfor (;;) keep.push(new Array(100000).fill(1.5));\n");
    const QString over32 = QStringLiteral("the script used more than the script memory bound of 32 MiB");
    QTest::newRow("a pure allocation loop")
        << pureLoop << QByteArray("32") << qint64(0) << over32
        << QStringList{QStringLiteral("+0001"), QStringLiteral("A1"), QStringLiteral("+0000")};
    QTest::newRow("allocation between commands")
        << QByteArray("var keep = [];\nfor (var i = 0; ; ++i) {\n"
                      "    for (var j = 0; j < 10; ++j) keep.push(new Array(100000).fill(j));\n"
                      "    head.send(\"B\");\n}\n")
        << QByteArray("32") << qint64(0) << over32 << QStringList{};
    // Under an address-space limit the engine would crash long before a large bound: the room left counts.
    QTest::newRow("a pure allocation loop under ulimit -v 400 MiB")
        << pureLoop << QByteArray("100000") << qint64(400) * 1024 * 1024
        << QStringLiteral("the script used more than the script memory bound: \\d+ MiB, three quarters of the room "
                          "left under the process's address-space limit")
        << QStringList{QStringLiteral("+0001"), QStringLiteral("A1"), QStringLiteral("+0000")};
}

void TestDrav::scriptOverTheMemoryBound()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, boundMiB);
    QFETCH(qint64, addressLimitBytes);
    QFETCH(QString, error);
    QFETCH(QStringList, bodies);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of address space for its shadow: no address-space limit can hold.
    if (addressLimitBytes > 0)
        QSKIP("an address-space limit cannot be set under a sanitizer");
#endif

    const QString path = writeScript(QStringLiteral("memory.js"), source);
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    // The bound is set for the test; the default is 256 MiB.
    const QByteArray old = qgetenv("DRAV_SCRIPT_MEMORY_MIB");
    qputenv("DRAV_SCRIPT_MEMORY_MIB", boundMiB);
    const QStringList arguments = headArguments(fixture.port) + QStringList{QStringLiteral("script"), path};
    DravRun run;
    if (addressLimitBytes > 0) {
        DravProcess limited(QStringList{QStringLiteral("--as=%1").arg(addressLimitBytes), QStringLiteral(DRAV_CLI)}
                                + arguments,
                            QByteArrayLiteral("/usr/bin/prlimit"));
        run = limited.finish();
    } else {
        run = runDrav(arguments);
    }
    if (old.isNull())
        qunsetenv("DRAV_SCRIPT_MEMORY_MIB");
    else
        qputenv("DRAV_SCRIPT_MEMORY_MIB", old);

    QVERIFY2(run.status == 7,
             qPrintable(QStringLiteral("status %1: %2").arg(run.status).arg(QString::fromUtf8(run.err))));
    const QRegularExpression expected(QStringLiteral("^drav: %1: %2\n$").arg(QRegularExpression::escape(path), error));
    QVERIFY2(expected.match(QString::fromUtf8(run.err)).hasMatch(), run.err.constData());
    const Wire wire = wireOf(*fixture.head);
    QVERIFY(wire.allChecksPassed);
    QVERIFY(wire.bodies.size() >= 2);
    QCOMPARE(wire.bodies.first(), QStringLiteral("+0001"));
    // The head is taken out of remote mode, as after any script.
    QCOMPARE(wire.bodies.last(), QStringLiteral("+0000"));
    if (!bodies.isEmpty())
        QCOMPARE(wire.bodies, bodies);
    // The remote-mode-off line is the last line shown.
    QVERIFY2(run.out.contains("-> (Remote Mode off): \x01"), run.out.constData());
}

// --- The console's --help and --version, in a shell without a display ---

void TestDrav::consoleAnswersWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // the start of standard output; empty: nothing
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("Usage: Test_DRAV ");
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0 << QStringLiteral("Usage: Test_DRAV ");
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("Test_DRAV 1.0.0.1\n");
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << 0 << QStringLiteral("Test_DRAV 1.0.0.1\n");
    QTest::newRow("--version after a Qt option")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--version")} << 0
        << QStringLiteral("Test_DRAV 1.0.0.1\n");
    // Without either, the window is wanted: the missing display is said on standard error.
    QTest::newRow("no option") << QStringList{} << 2 << QString();
}

void TestDrav::consoleAnswersWithoutADisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);

    // This process's environment without anything that names a display or a Qt platform.
    QList<QByteArray> environment;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray text(*entry);
        if (!text.startsWith("DISPLAY=") && !text.startsWith("WAYLAND_DISPLAY=")
            && !text.startsWith("QT_QPA_PLATFORM="))
            environment << text;
    }
    DravProcess process(arguments, QByteArrayLiteral(DRAV_CONSOLE), &environment);
    QVERIFY(process.pid() > 0);
    const DravRun run = process.finish();
    QCOMPARE(run.status, status);
    if (out.isEmpty()) {
        QVERIFY(run.out.isEmpty());
        QVERIFY2(run.err.startsWith("Test_DRAV needs a graphical display"), run.err.constData());
        return;
    }
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QVERIFY2(run.out.startsWith(out.toUtf8()), run.out.constData());
    if (out.startsWith(QStringLiteral("Usage"))) {
        // The help names the options, the variables and the menu's parts that the manual describes.
        for (const char* word : {"--help", "--version", "XDG_STATE_HOME", "DRAV_SCRIPT_MEMORY_MIB", "Run Script",
                                 "Record Readings", "Ctrl+F", "Test_DRAV(1)"})
            QVERIFY2(run.out.contains(word), word);
    }
}

// --- Help and the manual ---

void TestDrav::helpListsEverything()
{
    const DravRun help = runDrav({QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    const DravRun version = runDrav({QStringLiteral("--version")});
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, QByteArray("drav 1.0.0.1\n"));

    QFile manual(QStringLiteral(DRAV_SOURCE_DIR "/man/drav.1"));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    // roff writes a minus in an option as "\-".
    QString manText = QString::fromUtf8(manual.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    manText.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    const QString helpText = QString::fromUtf8(help.out);
    const QStringList words{
        QStringLiteral("send"),        QStringLiteral("read"),
        QStringLiteral("run-start"),   QStringLiteral("run-stop"),
        QStringLiteral("voltage"),     QStringLiteral("black"),
        QStringLiteral("white"),       QStringLiteral("green"),
        QStringLiteral("units"),       QStringLiteral("command"),
        QStringLiteral("cleanliness"), QStringLiteral("script"),
        QStringLiteral("--head"),      QStringLiteral("--timeout"),
        QStringLiteral("--format"),    QStringLiteral("--log"),
        QStringLiteral("--quiet"),     QStringLiteral("--keep-mode"),
        QStringLiteral("--count"),     QStringLiteral("--every"),
        QStringLiteral("--help"),      QStringLiteral("--version"),
        QStringLiteral("head.send"),   QStringLiteral("head.command"),
        QStringLiteral("head.read"),   QStringLiteral("head.cleanliness"),
        QStringLiteral("check"),
    };
    for (const QString& word : words) {
        const QRegularExpression whole(
            QStringLiteral("(^|[^\\w.-])%1($|[^\\w-])").arg(QRegularExpression::escape(word)),
            QRegularExpression::MultilineOption);
        if (!word.startsWith(QStringLiteral("head.")) && word != u"check")
            QVERIFY2(whole.match(helpText).hasMatch(), qPrintable(word));
        QVERIFY2(whole.match(manText).hasMatch(), qPrintable(word));
    }
    for (const auto& entry : drav::PredefinedCommands(drav::kUnitsInches))
        QVERIFY2(helpText.contains(entry.strName), qPrintable(entry.strName));
    // Every exit status drav gives, and the variable that sets the script memory bound, in both.
    for (const QString& text : {helpText, manText}) {
        QVERIFY(text.contains(QStringLiteral("DRAV_SCRIPT_MEMORY_MIB")));
        for (const char* status : {"0", "1", "2", "3", "4", "5", "6", "7", "141"}) {
            const QRegularExpression listed(QStringLiteral("(^|[\\s,:])%1([\\s,]|$)").arg(QLatin1String(status)),
                                            QRegularExpression::MultilineOption);
            QVERIFY2(listed.match(text).hasMatch(), status);
        }
    }
}

// --- Values as the window's Measurement View shows them ---

void TestDrav::valuesAsTheMeasurementViewShowsThem_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonValue>("json");

    const double inf = std::numeric_limits<double>::infinity();
    // The text has two decimals, while the JSON value keeps the full number.
    QTest::newRow("ordinary") << 0.123456 << true << QStringLiteral("0.12") << QJsonValue(0.123456);
    QTest::newRow("just below a half rounds down")
        << 2.675 << true << QStringLiteral("2.67") << QJsonValue(2.675); // 2.67499999...
    QTest::newRow("negative zero keeps its sign") << -0.0 << true << QStringLiteral("-0.00") << QJsonValue(-0.0);
    // Written out in full without an exponent, so the text can be far longer than an ordinary
    // value.
    QTest::newRow("largest float") << double(std::numeric_limits<float>::max()) << true
                                   << QStringLiteral("340282346638528859811704183484516925440.00")
                                   << QJsonValue(double(std::numeric_limits<float>::max()));
    // JSON has no number for nan or the infinities, so they go out as strings, in the same
    // spelling as in the text.
    QTest::newRow("nan") << std::nan("") << true << QStringLiteral("nan") << QJsonValue(QStringLiteral("nan"));
    QTest::newRow("inf") << inf << true << QStringLiteral("inf") << QJsonValue(QStringLiteral("inf"));
    QTest::newRow("-inf") << -inf << true << QStringLiteral("-inf") << QJsonValue(QStringLiteral("-inf"));
    // The value 0.0 must not come through: the valid flag decides first, and JSON gets null.
    QTest::newRow("invalid") << 0.0 << false << QStringLiteral("invalid") << QJsonValue(QJsonValue::Null);
}

void TestDrav::valuesAsTheMeasurementViewShowsThem()
{
    QFETCH(double, value);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    QFETCH(QJsonValue, json);

    drav::MeasurementValue v;
    v.value = value;
    v.valid = valid;
    QCOMPARE(drav::ReadingValueText(v), text);
    QCOMPARE(drav::ReadingValueText(v), MeasurementView::valueText(v));
    const QJsonValue got = drav::cli::ValueJson(v);
    QCOMPARE(got.type(), json.type());
    if (json.isDouble())
        QCOMPARE(std::signbit(got.toDouble()), std::signbit(json.toDouble()));
    QCOMPARE(got, json);
}

// --- Heads named by host name or reached over IPv6 ---

void TestDrav::headByNameOrIpv6_data()
{
    QTest::addColumn<QString>("head"); // %1: the port
    QTest::addColumn<bool>("ipv6");

    QTest::newRow("localhost:PORT") << QStringLiteral("localhost:%1") << false;
    QTest::newRow("[::1]:PORT") << QStringLiteral("[::1]:%1") << true;
}

void TestDrav::headByNameOrIpv6()
{
    QFETCH(QString, head);
    QFETCH(bool, ipv6);

    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    std::unique_ptr<Ipv6Relay> relay;
    int port = fixture.port;
    if (ipv6) {
        relay = std::make_unique<Ipv6Relay>(fixture.port);
        if (relay->port() == 0)
            QSKIP("this machine has no IPv6 loopback");
        port = relay->port();
    }
    const DravRun run = runDrav({QStringLiteral("--head"), head.arg(port), QStringLiteral("read")});
    QVERIFY2(run.status == 0, run.err.constData());
    QVERIFY(run.err.isEmpty());
    QVERIFY(fixture.head->waitForFrames(3, 5000));
    QCOMPARE(wireOf(*fixture.head).bodies,
             (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000"), QStringLiteral("+0000")}));
    QVERIFY(run.out.contains("2-> (Read)"));
}

// --- A series that was held up (SIGSTOP, a slow machine) skips the readings it missed ---

void TestDrav::missedReadingsAreSkipped()
{
    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    const int count = 14;
    const int everyMs = 100;
    DravProcess process(headArguments(fixture.port)
                        + QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read"),
                                      QStringLiteral("--count"), QString::number(count), QStringLiteral("--every"),
                                      QString::number(everyMs)});
    QVERIFY(process.pid() > 0);
    // The remote-mode frame and two readings, then drav is held for about seven periods.
    QVERIFY(fixture.head->waitForFrames(3, 30000));
    QCOMPARE(::kill(process.pid(), SIGSTOP), 0);
    QTest::qWait(7 * everyMs);
    QCOMPARE(::kill(process.pid(), SIGCONT), 0);
    const DravRun run = process.finish();
    QVERIFY2(run.status == 0, run.err.constData());

    const QStringList rows = QString::fromLatin1(run.out).split(u'\n', Qt::SkipEmptyParts).mid(1);
    QCOMPARE(wireOf(*fixture.head).bodies.count(QStringLiteral("H42680000")), rows.size());
    // The series still ends on time: the readings that fell in the pause are not made up for.
    QVERIFY2(rows.size() <= count - 4, qPrintable(QString::number(rows.size())));
    QVERIFY(rows.size() >= 4);
    // At most one reading starts in each period, so no three readings come within one period, as a burst
    // of the missed ones would (half a period of slack for the round trips).
    QList<qint64> times;
    for (const QString& row : rows)
        times << QDateTime::fromString(row.section(u',', 0, 0), Qt::ISODateWithMs).toMSecsSinceEpoch();
    for (qsizetype i = 2; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 2] >= everyMs / 2,
                 qPrintable(
                     QStringLiteral("readings %1 to %2 within %3 ms").arg(i - 2).arg(i).arg(times[i] - times[i - 2])));
}

// --- --with-head: each row and object names its head, so that the output of many heads can be merged ---

void TestDrav::withHeadNamesTheHead_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("ipv6");

    QTest::newRow("csv") << QStringLiteral("csv") << false;
    QTest::newRow("json") << QStringLiteral("json") << false;
    QTest::newRow("csv, IPv6") << QStringLiteral("csv") << true;
}

void TestDrav::withHeadNamesTheHead()
{
    QFETCH(QString, format);
    QFETCH(bool, ipv6);

    HeadFixture fixture;
    QVERIFY(fixture.port > 0);
    std::unique_ptr<Ipv6Relay> relay;
    QString head = QStringLiteral("127.0.0.1:%1").arg(fixture.port);
    if (ipv6) {
        relay = std::make_unique<Ipv6Relay>(fixture.port);
        if (relay->port() == 0)
            QSKIP("this machine has no IPv6 loopback");
        head = QStringLiteral("[::1]:%1").arg(relay->port());
    }
    const QStringList arguments{QStringLiteral("--format"), format,
                                QStringLiteral("read"),     QStringLiteral("--count"),
                                QStringLiteral("2"),        QStringLiteral("--every"),
                                QStringLiteral("0")};
    const DravRun run = runDrav(QStringList{QStringLiteral("--head"), head, QStringLiteral("--with-head")} + arguments);
    QVERIFY2(run.status == 0, run.err.constData());

    if (format == u"csv") {
        const QStringList lines = QString::fromLatin1(run.out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.first().startsWith(QStringLiteral("head,time,round_trip_ms,value0,")));
        QCOMPARE(lines.first().split(u',').size(), 37);
        for (const QString& row : lines.mid(1)) {
            const QStringList cells = row.split(u',');
            QCOMPARE(cells.size(), 37);
            QCOMPARE(cells.first(), head);
            QVERIFY(QDateTime::fromString(cells[1], Qt::ISODateWithMs).isValid());
        }
        return;
    }
    const QList<QJsonObject> objects = jsonLines(run.out);
    QVERIFY(objects.size() >= 6); // remote mode on, two reads, remote mode off: commands and replies
    for (const QJsonObject& object : objects)
        QCOMPARE(object.value(u"head").toString(), head);
}

// --- drav ended before it ever connected has no head to take out of remote mode ---

void TestDrav::endBeforeConnectingSaysNothingOfRemoteMode_data()
{
    QTest::addColumn<QString>("how"); // "SIGINT", or "closed" (standard output)
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");

    QTest::newRow("SIGINT during the connect")
        << QStringLiteral("SIGINT") << 128 + SIGINT << QStringLiteral("drav: ended by SIGINT\n");
    QTest::newRow("standard output closed before connecting")
        << QStringLiteral("closed") << 128 + SIGPIPE << QStringLiteral("drav: standard output was closed\n");
}

void TestDrav::endBeforeConnectingSaysNothingOfRemoteMode()
{
    QFETCH(QString, how);
    QFETCH(int, status);
    QFETCH(QString, error);

    UnansweredListener unanswered;
    DravProcess process(headArguments(unanswered.port)
                        + QStringList{QStringLiteral("--timeout"), QStringLiteral("600000"), QStringLiteral("read")});
    QVERIFY(process.pid() > 0);
    // drav is in its connect once it holds a socket (it has none before).
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(process.pid()));
    const auto hasSocket = [&fds] {
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const QByteArray link = QFile::encodeName(fds.filePath(fd));
            if (::readlink(link.constData(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(hasSocket(), 30000);
    if (how == u"closed")
        process.closeOutput();
    else
        QCOMPARE(::kill(process.pid(), SIGINT), 0);
    const DravRun run = process.finish();
    QCOMPARE(run.status, status);
    QCOMPARE(QString::fromUtf8(run.err), error);
}

// Supplies main() with an application object and runs the slots. The class is declared with
// Q_OBJECT in this source file, so its moc output has to be included after it.
QTEST_MAIN(TestDrav)
#include "tst_drav.moc"

void TestDrav::voltageOnAHeadMidRun_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("bodies"); // what the head received, in order

    QTest::newRow("remote mode around it")
        << QStringList{} << QStringList{QStringLiteral("+0001"), QStringLiteral("D0000"), QStringLiteral("+0000")};
    QTest::newRow("--keep-mode") << QStringList{QStringLiteral("--keep-mode")} << QStringList{QStringLiteral("D0000")};
}

// The head's run was started before drav came, so drav's connection knows of no run: voltage sends the
// query alone (no stop-run or start-run that nobody asked for), its reply is the query's answer and not
// the reading streamed behind it, and drav ends done with every line in the order it came.
void TestDrav::voltageOnAHeadMidRun()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, bodies);

    for (const QString& format : {QStringLiteral("text"), QStringLiteral("json")}) {
        RunningHead head;
        const DravRun run = runDrav(
            headArguments(head.port())
            + QStringList{QStringLiteral("--timeout"), QStringLiteral("2000"), QStringLiteral("--format"), format}
            + options + QStringList{QStringLiteral("voltage")});
        QVERIFY2(run.status == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QCOMPARE(head.bodies(), bodies);

        const QString query = QStringLiteral("D0000");
        const QString reply = head.replyTo(query);
        QVERIFY(!reply.isEmpty());
        if (format == u"text") {
            // Each frame's line, its reply under the same number, then the run's reading as it came.
            const QStringList lines = normalizedLines(run.out);
            const qsizetype at = lines.indexOf(QRegularExpression(QStringLiteral("\\d+-> \\(TEmp&Vol\\) T: .*")));
            QVERIFY2(at >= 0, run.out.constData());
            const QString number = lines[at].section(u'-', 0, 0);
            QVERIFY(at + 3 < lines.size());
            QCOMPARE(lines[at + 2], QStringLiteral("%1-> \t%2 ").arg(number, reply));
            QVERIFY2(lines[at + 3].endsWith(head.readingAfter(query) + u' '), qPrintable(lines[at + 3]));
            continue;
        }
        const QList<QJsonObject> objects = jsonLines(run.out);
        qsizetype at = -1;
        for (qsizetype i = 0; i < objects.size(); ++i)
            if (objects[i].value(u"direction").toString() == u"sent"
                && withoutStamp(objects[i].value(u"text").toString()).startsWith(QStringLiteral("(TEmp&Vol) T: ")))
                at = i;
        QVERIFY2(at >= 0 && at + 2 < objects.size(), run.out.constData());
        const QJsonObject answer = objects[at + 1];
        QCOMPARE(answer.value(u"direction").toString(), QStringLiteral("received"));
        QCOMPARE(answer.value(u"line").toInt(), objects[at].value(u"line").toInt());
        QCOMPARE(answer.value(u"reply").toString(), reply);
        QVERIFY(!answer.contains(u"values"));
        const QJsonObject streamed = objects[at + 2];
        QCOMPARE(streamed.value(u"reply").toString(), head.readingAfter(query));
        QVERIFY(streamed.contains(u"values"));
    }
}
