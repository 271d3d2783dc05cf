// SPDX-License-Identifier: MIT
// The ways the main window closes: OK with its questions, the remote-mode-off frame and the shut-down
// connection; Esc, the close box and the system menu's Close, which end at once; and a failed
// read-back that keeps the window open. In process against a simulated head, and out of process
// through a driver that runs the application object as the program does.
//
// The frames below were summed by hand (python3): SOH "0051+0001" and SOH "0052+0000" both sum to
// 0x1B3.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "protocol/LogFormat.h"
#include "sim/HeadReply.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

const QByteArray kRemoteOnFrame("\x01"
                                "0051+000101B3");
const QByteArray kRemoteOffFrame("\x01"
                                 "0052+000001B3");

QByteArray dateText(QDate day)
{
    return QLocale::c().toString(day, QStringLiteral("dddd, MMMM dd, yyyy")).toLatin1();
}

QString logFile(const QString& home)
{
    return home + QStringLiteral("/Aldervane/DRAVLog.txt");
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<no file>");
    return file.readAll();
}

// The block one save appends for a view that held `view` (lines ending in a line feed), with either
// day a save across midnight may carry.
bool isBlockOf(const QByteArray& actual, const QString& view, QDate before, QDate after)
{
    QByteArray lines = view.toLatin1();
    lines.replace("\n", "\r\r\n");
    for (const QDate day : {before, after}) {
        const QByteArray date = QLocale::c().toString(day, QStringLiteral("dddd, MMMM dd, yyyy")).toLatin1();
        const QByteArray block = "\r\r\n\r\r\n<------------------Start Of Log -" + date
            + " -------------------------->\r\r\n" + lines + "<-------------------------End Of Log -" + date
            + " ------------------------->\r\r\n";
        if (actual == block)
            return true;
    }
    return false;
}

// The head serves one console at a time: another client is answered only once the console's
// connection has been closed and all that it sent has been read.
bool headServesAnotherClient(const HeadFixture& fixture)
{
    const std::size_t before = fixture.head->frames().size();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(fixture.port));
    bool served = ::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(other, kRemoteOnFrame.constData(), size_t(kRemoteOnFrame.size()), MSG_NOSIGNAL)
            == ssize_t(kRemoteOnFrame.size());
    served = served && fixture.head->waitForFrames(before + 1, 5000);
    ::close(other);
    return served;
}

// What the console sent on its own connection (the first one the head accepted).
QByteArray consoleBytes(const HeadFixture& fixture)
{
    QByteArray bytes;
    for (const auto& frame : fixture.head->frames()) {
        if (frame.connection != 1)
            continue;
        bytes += '\x01';
        bytes += QByteArray::fromStdString(frame.lengthField);
        bytes += frame.sequenceChar;
        bytes += QByteArray::fromStdString(frame.body);
        bytes += QByteArray::fromStdString(frame.checksumField);
    }
    return bytes;
}

// A console beside a simulated head, its boxes answered; connected on demand, with the remote-mode
// reply logged and the connect box forgotten.
struct Session {
    HeadFixture fixture;
    BoxRecorder boxes;
    std::unique_ptr<CTest_DRAVDlg> dlg = makeConsole();

    bool connect()
    {
        connectConsole(*dlg, fixture.port);
        if (!fixture.head->waitForFrames(1, 5000))
            return false;
        if (!QTest::qWaitFor([this] { return logLines(*dlg).size() == 3; }, 5000))
            return false;
        const bool ok = boxes.texts() == QStringList{QStringLiteral("Successfully Connected")};
        boxes.boxes.clear();
        return ok;
    }
};

// One run of the driver: how it ended and what it printed.
struct DriverRun {
    bool finished = false;   // it ended within the time allowed; otherwise it was killed
    bool normalExit = false; // it returned from main (or called exit), no signal ended it
    int exitCode = -1;
    QString out;
    QString err;
};

// The driver as a child process with HOME at `home` and the journal folder under `state`, its output
// collected as it writes. posix_spawn rather than QProcess: Qt 6.4 starts a child with a clone that
// shares this process's memory until the exec, and ThreadSanitizer's handling of that clone rewrites
// its own record of this process's threads; posix_spawn runs none of its code in the child.
class Driver {
public:
    Driver(const QStringList& arguments, const QString& home, const QString& state)
    {
        QList<QByteArray> argumentBytes{QByteArrayLiteral(DRAV_CLOSE_DRIVER)};
        for (const QString& argument : arguments)
            argumentBytes << argument.toUtf8();
        QList<QByteArray> environmentBytes;
        for (char** entry = environ; *entry; ++entry) {
            const QByteArray text(*entry);
            if (!text.startsWith("HOME=") && !text.startsWith("QT_QPA_PLATFORM=")
                && !text.startsWith("XDG_STATE_HOME="))
                environmentBytes << text;
        }
        environmentBytes << "HOME=" + QFile::encodeName(home) << "XDG_STATE_HOME=" + QFile::encodeName(state)
                         << QByteArrayLiteral("QT_QPA_PLATFORM=offscreen");
        const auto pointers = [](QList<QByteArray>& texts) {
            std::vector<char*> out;
            for (QByteArray& text : texts)
                out.push_back(text.data());
            out.push_back(nullptr);
            return out;
        };
        std::vector<char*> argv = pointers(argumentBytes);
        std::vector<char*> envp = pointers(environmentBytes);

        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            m_err = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (spawned != 0) {
            ::close(outPipe[0]);
            ::close(errPipe[0]);
            m_pid = -1;
            m_err = "cannot start the driver: " + QByteArray(std::strerror(spawned));
            return;
        }
        // By its system call: the C library's header of this release lacks C linkage for C++.
        m_fds[0] = {int(::syscall(SYS_pidfd_open, m_pid, 0)), POLLIN, 0};
        m_fds[1] = {outPipe[0], POLLIN, 0};
        m_fds[2] = {errPipe[0], POLLIN, 0};
        if (m_fds[0].fd < 0)
            m_err = "pidfd_open failed; the wait runs into its time limit\n";
    }
    ~Driver()
    {
        if (m_pid > 0)
            finish(0);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The next whole line of output that `wanted` accepts, read as the driver writes; empty when none
    // came within `timeoutMs` or the driver ended first.
    QString waitForLine(const std::function<bool(const QString&)>& wanted, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (qsizetype end; (end = m_out.indexOf('\n', m_looked)) >= 0;) {
                const QString line = QString::fromUtf8(m_out.mid(m_looked, end - m_looked));
                m_looked = end + 1;
                if (wanted(line))
                    return line;
            }
            if ((m_ended && m_fds[1].fd < 0) || !pump(deadline))
                return {};
        }
    }

    // SIGKILL: no destructor runs, nothing is cleaned up, as when a crash or the OOM killer ends it.
    void kill()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
    }

    // Waits for the end of the process and of both outputs, killing it after `timeoutMs`.
    DriverRun finish(int timeoutMs)
    {
        DriverRun run;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while ((!m_ended || m_fds[1].fd >= 0 || m_fds[2].fd >= 0) && m_pid > 0 && pump(deadline)) {}
        run.finished = m_ended;
        if (m_pid > 0) {
            if (!m_ended)
                ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            run.normalExit = WIFEXITED(status);
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (WIFSIGNALED(status))
                m_err += "\n(ended by signal " + QByteArray::number(WTERMSIG(status)) + ")";
        }
        for (pollfd& entry : m_fds) {
            if (entry.fd >= 0)
                ::close(entry.fd);
            entry.fd = -1;
        }
        run.out = QString::fromUtf8(m_out);
        run.err = QString::fromUtf8(m_err);
        return run;
    }

private:
    // One wait for the process's end or its output; false once the deadline has passed.
    bool pump(std::chrono::steady_clock::time_point deadline)
    {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (::poll(m_fds, 3, int(left.count())) < 0 && errno != EINTR)
            return false;
        if (m_fds[0].fd >= 0 && m_fds[0].revents != 0) {
            m_ended = true;
            ::close(m_fds[0].fd);
            m_fds[0].fd = -1;
        }
        QByteArray* sinks[3] = {nullptr, &m_out, &m_err};
        for (int i = 1; i < 3; ++i) {
            if (m_fds[i].fd < 0 || m_fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(m_fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, got);
            } else if (got == 0 || errno != EINTR) {
                ::close(m_fds[i].fd);
                m_fds[i].fd = -1;
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    pollfd m_fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    bool m_ended = false;
    QByteArray m_out;
    QByteArray m_err;
    qsizetype m_looked = 0;
};

// Runs the driver to its end.
DriverRun runDriver(const QStringList& arguments, const QString& home, const QString& state, int timeoutMs)
{
    Driver driver(arguments, home, state);
    return driver.finish(timeoutMs);
}

// What a run of the driver printed.
struct DriverOutput {
    QStringList boxes; // caption and text of each box
    QList<UINT> boxTypes;
    QString view;
    int result = -1;
    QString journal;                         // the window's journal as it started ("": none)
    QList<std::pair<qint64, QString>> syncs; // lines on the disk and their checksum, at each sync
    QStringList problems;                    // errors and boxes that had no answer
};

DriverOutput parseOutput(const QString& out)
{
    DriverOutput parsed;
    QStringList lines = out.split(u'\n');
    lines.removeLast(); // empty, or a line that a kill cut short
    for (const QString& line : std::as_const(lines)) {
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(u'\t');
        if (fields.first() == u"error" || line.endsWith(u"\tunanswered"))
            parsed.problems << line;
        if (fields.first() == u"box" && fields.size() >= 4) {
            QString box = fields[1] + u'\t' + fields.mid(3).join(u'\t');
            parsed.boxes << box.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            parsed.boxTypes << fields[2].toUInt();
        } else if (fields.first() == u"view" && fields.size() == 2) {
            parsed.view = QString::fromLatin1(QByteArray::fromPercentEncoding(fields[1].toLatin1()));
        } else if (fields.first() == u"result" && fields.size() == 2) {
            parsed.result = fields[1].toInt();
        } else if (fields.first() == u"journal" && fields.size() == 2) {
            parsed.journal = fields[1];
        } else if (fields.first() == u"synced" && fields.size() == 3) {
            parsed.syncs.append({fields[1].toLongLong(), fields[2]});
        }
    }
    return parsed;
}

// The journal files in a console's journal folder.
QStringList journalFiles(const QString& state)
{
    return QDir(state + QStringLiteral("/Test_DRAV")).entryList({QStringLiteral("journal-*.log")}, QDir::Files);
}

// The 64-bit FNV-1a of the first `count` lines, each followed by LF: the driver's checksum of the lines
// it had on the disk.
QString linesChecksum(const QList<QByteArray>& lines, qsizetype count)
{
    quint64 hash = 14695981039346656037ULL;
    for (qsizetype i = 0; i < count && i < lines.size(); ++i) {
        for (const char c : lines[i] + '\n') {
            hash ^= quint8(c);
            hash *= 1099511628211ULL;
        }
    }
    return QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
}

enum Prepare { AsIs, AddLine, AddLineThenSave, AddLineSaveThenClear };
enum FileAfter { NoFile, EmptyFile, BlockOfView };

const QString kCloseQuestion = QStringLiteral("Do you want to Close?");
const QString kSaveQuestion = QStringLiteral("Do you want save the log and Close?");

} // namespace

class TestCloseFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void okAsksThenCloses_data();
    void okAsksThenCloses();
    void cancelPathsEndAtOnce_data();
    void cancelPathsEndAtOnce();
    void enterInFieldPressesOk_data();
    void enterInFieldPressesOk();
    void failedSaveStillCloses();
    void escInClosePauseKeepsTheDecision_data();
    void escInClosePauseKeepsTheDecision();
    void failedReadBackKeepsWindowOpen();
    void programEndsCleanly_data();
    void programEndsCleanly();
    void killedConsoleLeavesItsLog();
    void endingKeepsOnlyAnUnsavedLog_data();
    void endingKeepsOnlyAnUnsavedLog();
    void leftoversOfferedInOneQuestion_data();
    void leftoversOfferedInOneQuestion();
    void leftoverStillWrittenIsNotOffered();

private:
    QByteArray m_savedHome;
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestCloseFlow::initTestCase()
{
    m_savedHome = qgetenv("HOME");
}

void TestCloseFlow::init()
{
    // Every case saves, if at all, into a home of its own.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
}

void TestCloseFlow::cleanup()
{
    m_home.reset();
    qputenv("HOME", m_savedHome);
}

void TestCloseFlow::okAsksThenCloses_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("prepare");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("question");
    QTest::addColumn<UINT>("type");
    QTest::addColumn<bool>("ends");

    QTest::newRow("idle, empty log, OK") << false << int(AsIs) << IDOK << kCloseQuestion << MB_OKCANCEL << true;
    QTest::newRow("idle, empty log, Cancel")
        << false << int(AsIs) << IDCANCEL << kCloseQuestion << MB_OKCANCEL << false;
    QTest::newRow("idle, unsaved log, Yes")
        << false << int(AddLine) << IDYES << kSaveQuestion << MB_YESNOCANCEL << true;
    QTest::newRow("idle, unsaved log, No") << false << int(AddLine) << IDNO << kSaveQuestion << MB_YESNOCANCEL << true;
    QTest::newRow("idle, unsaved log, Cancel")
        << false << int(AddLine) << IDCANCEL << kSaveQuestion << MB_YESNOCANCEL << false;
    QTest::newRow("idle, saved log, OK") << false << int(AddLineThenSave) << IDOK << kCloseQuestion << MB_OKCANCEL
                                         << true;
    QTest::newRow("idle, saved then cleared log, OK")
        << false << int(AddLineSaveThenClear) << IDOK << kCloseQuestion << MB_OKCANCEL << true;
    QTest::newRow("connected, unsaved log, Yes")
        << true << int(AsIs) << IDYES << kSaveQuestion << MB_YESNOCANCEL << true;
    QTest::newRow("connected, unsaved log, No") << true << int(AsIs) << IDNO << kSaveQuestion << MB_YESNOCANCEL << true;
    QTest::newRow("connected, unsaved log, Cancel")
        << true << int(AsIs) << IDCANCEL << kSaveQuestion << MB_YESNOCANCEL << false;
    QTest::newRow("connected, saved log, OK")
        << true << int(AddLineThenSave) << IDOK << kCloseQuestion << MB_OKCANCEL << true;
    QTest::newRow("connected, saved log, Cancel")
        << true << int(AddLineThenSave) << IDCANCEL << kCloseQuestion << MB_OKCANCEL << false;
    QTest::newRow("connected, saved then cleared log, OK")
        << true << int(AddLineSaveThenClear) << IDOK << kCloseQuestion << MB_OKCANCEL << true;
}

void TestCloseFlow::okAsksThenCloses()
{
    QFETCH(bool, connected);
    QFETCH(int, prepare);
    QFETCH(int, answer);
    QFETCH(QString, question);
    QFETCH(UINT, type);
    QFETCH(bool, ends);

    Session s;
    CTest_DRAVDlg& dlg = *s.dlg;
    if (connected)
        QVERIFY(s.connect());
    if (prepare != AsIs) {
        drav::SessionProbe(dlg.m_session).setLogLine(drav::SessionProbe(dlg.m_session).logLine() + 1);
        dlg.AddLog(QStringLiteral("(Read) 1:2:3: FRAME\r\n"));
    }
    if (prepare == AddLineThenSave || prepare == AddLineSaveThenClear)
        click(dlg, IDC_BTN_SAVE_LOG);
    if (prepare == AddLineSaveThenClear) {
        s.boxes.answers = {IDYES};
        click(dlg, IDC_BTN_CLEAR_LOG);
        QVERIFY(viewText(dlg).isEmpty());
    }
    s.boxes.boxes.clear();

    const QString home = m_home->path();
    const QByteArray fileBefore = readFile(logFile(home));
    const QString viewBefore = viewText(dlg);
    const int lineBefore = drav::SessionProbe(dlg.m_session).logLine();
    const int frameSeqBefore = drav::SessionProbe(dlg.m_session).frameSeq();

    s.boxes.answers = {answer};
    const QDate dayBefore = QDate::currentDate();
    click(dlg, IDOK);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsClosing(), 5000); // the close pause is a timer
    const QDate dayAfter = QDate::currentDate();

    // The one question and no other box: a socket call that failed would have shown an "Error" box.
    QCOMPARE(s.boxes.texts(), QStringList{question});
    QCOMPARE(s.boxes.boxes.first().caption, QStringLiteral("Notice"));
    QCOMPARE(s.boxes.boxes.first().type, type); // no icon
    QCOMPARE(dlg.isVisible(), !ends);
    QCOMPARE(dlg.result(), ends ? IDOK : 0);

    // Yes saves the view as it stood before the remote-mode-off line; otherwise the file is as it was.
    const QByteArray file = readFile(logFile(home));
    if (answer == IDYES)
        QVERIFY2(isBlockOf(file, viewBefore, dayBefore, dayAfter), file.constData());
    else
        QCOMPARE(file, fileBefore);

    if (connected && ends) {
        const QString offLine = QStringLiteral("%1-> (Remote Mode off): %2\n \n")
                                    .arg(lineBefore + 1)
                                    .arg(QString::fromLatin1(kRemoteOffFrame));
        QCOMPARE(viewText(dlg), viewBefore + offLine);
        QCOMPARE(dlg.m_bLogSaved, FALSE);
        QVERIFY(s.fixture.head->waitForFrames(2, 5000));
        QCOMPARE(consoleBytes(s.fixture), kRemoteOnFrame + kRemoteOffFrame);
        QCOMPARE(drav::SessionProbe(dlg.m_session).frameSeq(), frameSeqBefore + 1);
        QVERIFY(!dlg.IsReceiverRunning());
        QCOMPARE(drav::SessionProbe(dlg.m_session).socketDescriptor(), INVALID_SOCKET);
        QVERIFY(headServesAnotherClient(s.fixture));
        QCOMPARE(consoleBytes(s.fixture), kRemoteOnFrame + kRemoteOffFrame);
        QCOMPARE(dlg.m_session.isConnected(), false); // the connection ended with the close flow
    } else {
        QCOMPARE(viewText(dlg), viewBefore);
        QCOMPARE(drav::SessionProbe(dlg.m_session).frameSeq(), frameSeqBefore);
        QCOMPARE(drav::SessionProbe(dlg.m_session).logLine(), lineBefore);
    }
    if (connected && !ends) {
        // The connection is still up: the head answers a Read, and its reply is logged.
        QVERIFY(dlg.IsReceiverRunning());
        click(dlg, IDC_BTN_READ);
        QVERIFY(s.fixture.head->waitForFrames(2, 5000));
        QCOMPARE(receivedBodies(*s.fixture.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));
        QTRY_VERIFY_WITH_TIMEOUT(logLines(dlg).last().startsWith(QStringLiteral("%1-> \t").arg(lineBefore + 1)), 5000);
        QCOMPARE(s.boxes.boxes.size(), 1);
    }
}

void TestCloseFlow::cancelPathsEndAtOnce_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Esc") << QStringLiteral("esc");
    QTest::newRow("close box") << QStringLiteral("close");
    QTest::newRow("system menu Close") << QStringLiteral("sysclose");
}

void TestCloseFlow::cancelPathsEndAtOnce()
{
    QFETCH(QString, how);

    Session s;
    CTest_DRAVDlg& dlg = *s.dlg;
    QVERIFY(s.connect());
    drav::SessionProbe(dlg.m_session).setLogLine(drav::SessionProbe(dlg.m_session).logLine() + 1);
    dlg.AddLog(QStringLiteral("(Read) 1:2:3: FRAME\r\n")); // unsaved: OK would ask about saving
    const QString viewBefore = viewText(dlg);
    const int socket = drav::SessionProbe(dlg.m_session).socketDescriptor();

    if (how == u"esc")
        QTest::keyClick(&dlg, Qt::Key_Escape);
    else if (how == u"close")
        dlg.close();
    else
        dlg.OnSysCommand(SC_CLOSE, 0);

    QVERIFY2(s.boxes.boxes.isEmpty(), qPrintable(s.boxes.texts().join(u'|')));
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), IDCANCEL);
    QCOMPARE(viewText(dlg), viewBefore);
    QVERIFY(!QFileInfo::exists(logFile(m_home->path())));
    // No remote-mode-off frame and no shut-down: the connection is as it was until the window goes.
    QCOMPARE(drav::SessionProbe(dlg.m_session).socketDescriptor(), socket);
    QVERIFY(dlg.IsReceiverRunning());

    s.dlg.reset();
    QVERIFY(headServesAnotherClient(s.fixture));
    QCOMPARE(consoleBytes(s.fixture), kRemoteOnFrame);
}

void TestCloseFlow::enterInFieldPressesOk_data()
{
    QTest::addColumn<int>("field");

    QTest::newRow("port field") << IDC_EDIT_PORT;
    QTest::newRow("interval field") << IDC_EDIT_INTERVAL;
}

void TestCloseFlow::enterInFieldPressesOk()
{
    QFETCH(int, field);

    Session s;
    CTest_DRAVDlg& dlg = *s.dlg;
    QWidget* edit = dlg.GetDlgItem(field);
    QVERIFY(edit);
    s.boxes.answers = {IDCANCEL, IDOK};

    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(s.boxes.texts(), QStringList{kCloseQuestion});
    QVERIFY(dlg.isVisible());

    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(s.boxes.texts(), (QStringList{kCloseQuestion, kCloseQuestion}));
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), IDOK);
}

void TestCloseFlow::failedSaveStillCloses()
{
    // A home that is a file: the log folder cannot be made, the box says so, and the close goes on.
    const QString home = m_home->path() + QStringLiteral("/file");
    QFile file(home);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("HOME", QFile::encodeName(home));

    Session s;
    CTest_DRAVDlg& dlg = *s.dlg;
    QVERIFY(s.connect());
    s.boxes.answers = {IDYES, IDOK};
    click(dlg, IDOK);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsClosing(), 5000); // the close pause is a timer

    // The box names the folder and the system's reason.
    QCOMPARE(s.boxes.texts(),
             (QStringList{kSaveQuestion,
                          QStringLiteral("Failed to Create Log File %1/Aldervane: Not a directory.").arg(home)}));
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), IDOK);
    QCOMPARE(dlg.m_bLogSaved, FALSE);
    QVERIFY(headServesAnotherClient(s.fixture));
    QCOMPARE(consoleBytes(s.fixture), kRemoteOnFrame + kRemoteOffFrame);
}

// Esc during OK's close pause ends the window at once, but the close flow has already settled what
// becomes of the journal: a log the user chose not to save, or saved, is not offered at the next start.
void TestCloseFlow::escInClosePauseKeepsTheDecision_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("saveFails");
    QTest::addColumn<bool>("kept");

    QTest::newRow("No, then Esc") << IDNO << false << false;
    QTest::newRow("Yes, saved, then Esc") << IDYES << false << false;
    QTest::newRow("Yes, save failed, then Esc") << IDYES << true << true;
}

void TestCloseFlow::escInClosePauseKeepsTheDecision()
{
    QFETCH(int, answer);
    QFETCH(bool, saveFails);
    QFETCH(bool, kept);

    if (saveFails) {
        // A home that is a file: the log folder cannot be made.
        const QString home = m_home->path() + QStringLiteral("/file");
        QFile file(home);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("HOME", QFile::encodeName(home));
    }
    Session s;
    CTest_DRAVDlg& dlg = *s.dlg;
    QVERIFY(s.connect());
    drav::SessionProbe(dlg.m_session).setLogLine(drav::SessionProbe(dlg.m_session).logLine() + 1);
    dlg.AddLog(QStringLiteral("(Read) 1:2:3: FRAME\r\n"));
    const QString journal = dlg.m_logStore.journalPath();
    QVERIFY(QFileInfo::exists(journal));

    s.boxes.answers = {answer, IDOK};
    click(dlg, IDOK);
    QVERIFY(dlg.IsClosing());
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.m_logStore.journalKeptAtEnd(), kept);

    s.dlg.reset();
    const QString unsaved = journal.chopped(4) + QStringLiteral(".unsaved.log");
    QVERIFY(!QFileInfo::exists(journal));
    QCOMPARE(QFileInfo::exists(unsaved), kept);
    QFile::remove(unsaved);
}

void TestCloseFlow::failedReadBackKeepsWindowOpen()
{
    Session s;
    CTest_DRAVDlg& dlg = *s.dlg;
    QVERIFY(s.connect());
    setPortField(dlg, QString());

    s.boxes.answers = {IDNO};
    click(dlg, IDOK);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsClosing(), 5000); // the close pause is a timer
    QCOMPARE(s.boxes.texts(), (QStringList{kSaveQuestion, QStringLiteral("Enter an integer.")}));
    QCOMPARE(s.boxes.boxes.last().caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(s.boxes.boxes.last().type, MB_ICONEXCLAMATION | MB_OK);
    QVERIFY(dlg.isVisible());
    // The connection was closed before the read-back stopped the close.
    QVERIFY(!dlg.IsReceiverRunning());
    QVERIFY(headServesAnotherClient(s.fixture));
    QCOMPARE(consoleBytes(s.fixture), kRemoteOnFrame + kRemoteOffFrame);
    // The close flow ended the connection, so the console no longer counts itself connected.
    QCOMPARE(dlg.m_session.isConnected(), false);
    QCOMPARE(drav::SessionProbe(dlg.m_session).socketDescriptor(), INVALID_SOCKET);

    // A second OK finds no connection: no frame, no line, no shut-down or close on a closed socket,
    // only the question and the read-back again; the window stays.
    s.boxes.boxes.clear();
    s.boxes.answers = {IDNO};
    const int lineBefore = drav::SessionProbe(dlg.m_session).logLine();
    const QStringList linesBefore = logLines(dlg);
    click(dlg, IDOK);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsClosing(), 5000); // the close pause is a timer
    QCOMPARE(s.boxes.texts(), (QStringList{kSaveQuestion, QStringLiteral("Enter an integer.")}));
    QVERIFY(dlg.isVisible());
    QCOMPARE(drav::SessionProbe(dlg.m_session).logLine(), lineBefore);
    QCOMPARE(logLines(dlg), linesBefore);
    QCOMPARE(consoleBytes(s.fixture), kRemoteOnFrame + kRemoteOffFrame);

    // With a port again, OK ends the window, still without touching a socket.
    setPortField(dlg, QStringLiteral("10001"));
    s.boxes.boxes.clear();
    s.boxes.answers = {IDNO};
    click(dlg, IDOK);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsClosing(), 5000); // the close pause is a timer
    QCOMPARE(s.boxes.texts(), (QStringList{kSaveQuestion}));
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), IDOK);
}

void TestCloseFlow::programEndsCleanly_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("answers");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("boxes"); // caption and text of each box, $HOME for the home folder
    QTest::addColumn<QByteArray>("sent");   // what the head received from the console
    QTest::addColumn<int>("file");
    QTest::addColumn<bool>("journalFolderIsFile"); // the journal cannot be kept
    QTest::addColumn<bool>("journalKept");         // the unsaved log stays in its journal for the next start

    const QString connected = QStringLiteral("Test_DRAV\tSuccessfully Connected");
    const QString close = QStringLiteral("Notice\t") + kCloseQuestion;
    const QString save = QStringLiteral("Notice\t") + kSaveQuestion;
    const QString readBack = QStringLiteral("Test_DRAV\tEnter an integer.");
    const QString steps = QStringLiteral("connect,wait-lines:3,addline,");

    QTest::newRow("OK, not connected") << QStringLiteral("ok") << QStringLiteral("1") << IDOK << QStringList{close}
                                       << QByteArray() << int(NoFile) << false << false;
    QTest::newRow("OK, connected, unsaved, Yes")
        << steps + QStringLiteral("ok") << QStringLiteral("1,6") << IDOK << QStringList{connected, save}
        << kRemoteOnFrame + kRemoteOffFrame << int(BlockOfView) << false << false;
    QTest::newRow("OK, connected, unsaved, No")
        << steps + QStringLiteral("ok") << QStringLiteral("1,7") << IDOK << QStringList{connected, save}
        << kRemoteOnFrame + kRemoteOffFrame << int(NoFile) << false << false;
    QTest::newRow("OK, connected, Cancel, then Esc")
        << steps + QStringLiteral("ok,esc") << QStringLiteral("1,2") << IDCANCEL << QStringList{connected, save}
        << kRemoteOnFrame << int(NoFile) << false << true;
    QTest::newRow("Esc, connected") << steps + QStringLiteral("esc") << QStringLiteral("1") << IDCANCEL
                                    << QStringList{connected} << kRemoteOnFrame << int(NoFile) << false << true;
    QTest::newRow("close box, connected") << steps + QStringLiteral("close") << QStringLiteral("1") << IDCANCEL
                                          << QStringList{connected} << kRemoteOnFrame << int(NoFile) << false << true;
    // The first OK ends the connection before its read-back fails; the second finds none to close.
    QTest::newRow("OK, connected, empty port, OK again, Esc")
        << steps + QStringLiteral("empty-port,ok,ok,esc") << QStringLiteral("1,7,1,7,1") << IDCANCEL
        << QStringList{connected, save, readBack, save, readBack} << kRemoteOnFrame + kRemoteOffFrame << int(NoFile)
        << false << true;
    // A user's file-size limit stops the save in the middle of the block: the program reports it, cuts
    // the file back and closes, instead of being ended by the limit's signal.
    QTest::newRow("OK, unsaved, Yes, file-size limit")
        << QStringLiteral("addline,file-limit:100,ok") << QStringLiteral("6,1") << IDOK
        << QStringList{save,
                       QStringLiteral("Test_DRAV\tThe log could not be saved to "
                                      "$HOME/Aldervane/DRAVLog.txt: File too large.")}
        << QByteArray() << int(EmptyFile) << false << true;
    // A journal folder the console cannot use is said once, at start-up; the log is kept in memory, and
    // the console connects, logs and saves as ever.
    QTest::newRow("OK, journal folder unusable, connected, unsaved, Yes")
        << steps + QStringLiteral("ok") << QStringLiteral("1,1,6") << IDOK
        << QStringList{QStringLiteral("Test_DRAV\tThe log cannot be kept on disk: $STATE/Test_DRAV: Not a directory. "
                                      "The console goes on with the log in memory alone, where a crash would lose it."),
                       connected, save}
        << kRemoteOnFrame + kRemoteOffFrame << int(BlockOfView) << true << false;
}

void TestCloseFlow::programEndsCleanly()
{
    QFETCH(QString, steps);
    QFETCH(QString, answers);
    QFETCH(int, result);
    QFETCH(QStringList, boxes);
    QFETCH(QByteArray, sent);
    QFETCH(int, file);
    QFETCH(bool, journalFolderIsFile);
    QFETCH(bool, journalKept);

    HeadFixture fixture;
    const QString home = m_home->path();
    const QString state = home + QStringLiteral("/state");
    if (journalFolderIsFile) {
        QFile blocker(state);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QDate dayBefore = QDate::currentDate();
    // Generous: the close flow pauses two seconds, and a sanitizer build starts slowly. A hang fails.
    const QStringList arguments{QStringLiteral("--port"),    QString::number(fixture.port),
                                QStringLiteral("--answers"), answers,
                                QStringLiteral("--steps"),   steps};
    const DriverRun run = runDriver(arguments, home, state, 120000);
    const QDate dayAfter = QDate::currentDate();
    QVERIFY2(run.finished, qPrintable(QStringLiteral("the program did not end\n") + run.out + run.err));
    QVERIFY2(run.normalExit, qPrintable(run.err));
    QVERIFY2(run.exitCode == 0, qPrintable(QStringLiteral("exit code %1\n").arg(run.exitCode) + run.err));
    const DriverOutput out = parseOutput(run.out);
    QVERIFY2(out.problems.isEmpty(), qPrintable(out.problems.join(u'\n')));
    const QString& view = out.view;

    boxes.replaceInStrings(QStringLiteral("$HOME"), home);
    boxes.replaceInStrings(QStringLiteral("$STATE"), state);
    QCOMPARE(out.boxes, boxes);
    QCOMPARE(out.result, result);

    // Everything the console sent has been read once the head serves the next client.
    QCOMPARE(fixture.head->connectionCount(), sent.isEmpty() ? 0 : 1);
    if (!sent.isEmpty()) {
        QVERIFY(headServesAnotherClient(fixture));
        QCOMPARE(consoleBytes(fixture), sent);
    }

    const QString path = logFile(home);
    switch (file) {
    case NoFile:
        QVERIFY(!QFileInfo::exists(path));
        break;
    case EmptyFile:
        QCOMPARE(readFile(path), QByteArray());
        break;
    case BlockOfView:
        QVERIFY2(view.contains(QStringLiteral("-> (Remote Mode) ")) && view.contains(QStringLiteral("(Driver) mark"))
                     && !view.contains(QStringLiteral("Remote Mode off")),
                 qPrintable(view));
        QVERIFY2(isBlockOf(readFile(path), view, dayBefore, dayAfter), readFile(path).constData());
        break;
    }

    // The console kept its log in a journal while it ran. An end that saved the log, or where the user
    // chose not to, took the journal with it; Esc, the close box and a save that failed leave it, holding
    // every line the view held.
    if (journalFolderIsFile) {
        QCOMPARE(out.journal, QString());
    } else if (journalKept) {
        QCOMPARE(QFileInfo(out.journal).absolutePath(), state + QStringLiteral("/Test_DRAV"));
        const QString kept = out.journal.chopped(4) + QStringLiteral(".unsaved.log");
        QCOMPARE(journalFiles(state), QStringList{QFileInfo(kept).fileName()});
        QCOMPARE(QString::fromLatin1(readFile(kept)), view);
    } else {
        QCOMPARE(QFileInfo(out.journal).absolutePath(), state + QStringLiteral("/Test_DRAV"));
        QVERIFY(!QFileInfo::exists(out.journal));
        QCOMPARE(journalFiles(state), QStringList());
    }
}

void TestCloseFlow::killedConsoleLeavesItsLog()
{
    // A head that floods the console with replies after its answer to the remote-mode frame, for longer
    // than this test lets the console live.
    drav::sim::Options flood;
    flood.floodCount = 2'000'000;
    flood.floodBodyLength = 40;
    HeadFixture fixture(flood);
    const QString home = m_home->path();
    const QString state = home + QStringLiteral("/state");

    // The console connects, logs the flood, and is killed once thousands of replies are on the disk.
    QString journal;
    qint64 synced = 0;
    QString checksum;
    {
        Driver console({QStringLiteral("--port"), QString::number(fixture.port), QStringLiteral("--answers"),
                        QStringLiteral("1"), QStringLiteral("--steps"), QStringLiteral("connect")},
                       home, state);
        const QString started
            = console.waitForLine([](const QString& line) { return line.startsWith(u"journal\t"); }, 120000);
        if (started.isEmpty())
            QFAIL(qPrintable(QStringLiteral("the console did not start\n") + console.finish(0).err));
        journal = started.section(u'\t', 1);
        const QString sync = console.waitForLine(
            [](const QString& line) {
                return line.startsWith(u"synced\t") && line.section(u'\t', 1, 1).toLongLong() >= 5000;
            },
            120000);
        if (sync.isEmpty()) {
            const DriverRun run = console.finish(0);
            QFAIL(qPrintable(QStringLiteral("no sync of 5000 lines was reported\n") + run.out.right(2000) + run.err));
        }
        console.kill();
        const DriverRun run = console.finish(30000);
        QVERIFY(run.finished);
        QVERIFY2(!run.normalExit, "the console ended by itself before it was killed");
        // The last sync it reported before the kill.
        const DriverOutput out = parseOutput(run.out);
        QVERIFY(!out.syncs.isEmpty());
        synced = out.syncs.last().first;
        checksum = out.syncs.last().second;
        QVERIFY(synced >= 5000);
    }
    // Killed in the middle of the flood: its journal is left behind, as the lines it held.
    QCOMPARE(journalFiles(state), QStringList{QFileInfo(journal).fileName()});
    const QByteArray left = readFile(journal);
    const QDateTime written = QFileInfo(journal).lastModified();
    const QString question
        = QStringLiteral("The console did not end normally on %1 at %2, and its log was kept in %3.\n\n"
                         "Append that log to the log file %4 as one block?\n\n"
                         "No keeps it, and it is offered again at the next start.")
              .arg(QString::fromLatin1(dateText(written.date())), written.toString(QStringLiteral("HH:mm:ss")), journal,
                   logFile(home));

    // The next start says so. No keeps the journal for later and writes nothing; the console runs.
    {
        // OK, and No to saving: this console's own log goes, so that only the old one is offered next.
        const DriverRun run = runDriver({QStringLiteral("--answers"), QStringLiteral("7,7"), QStringLiteral("--steps"),
                                         QStringLiteral("addline,ok")},
                                        home, state, 120000);
        QVERIFY2(run.finished && run.normalExit && run.exitCode == 0, qPrintable(run.out + run.err));
        const DriverOutput out = parseOutput(run.out);
        QVERIFY2(out.problems.isEmpty(), qPrintable(out.problems.join(u'\n')));
        QCOMPARE(out.boxes,
                 (QStringList{QStringLiteral("Test_DRAV\t") + question, QStringLiteral("Notice\t") + kSaveQuestion}));
        QCOMPARE(out.boxTypes, (QList<UINT>{MB_ICONQUESTION | MB_YESNO, MB_YESNOCANCEL}));
        QCOMPARE(out.result, IDOK);
        QVERIFY(out.view.contains(QStringLiteral("(Driver) mark")));
        QVERIFY(!QFileInfo::exists(logFile(home)));
        QCOMPARE(journalFiles(state), QStringList{QFileInfo(journal).fileName()});
        QCOMPARE(readFile(journal), left);
    }

    // Asked again at the start after, Yes appends the journal as one block, and then it is gone.
    {
        const DriverRun run = runDriver(
            {QStringLiteral("--answers"), QStringLiteral("6"), QStringLiteral("--steps"), QStringLiteral("esc")}, home,
            state, 120000);
        QVERIFY2(run.finished && run.normalExit && run.exitCode == 0, qPrintable(run.out + run.err));
        const DriverOutput out = parseOutput(run.out);
        QVERIFY2(out.problems.isEmpty(), qPrintable(out.problems.join(u'\n')));
        QCOMPARE(out.boxes, QStringList{QStringLiteral("Test_DRAV\t") + question});
        QCOMPARE(journalFiles(state), QStringList());
    }

    // The block: start and end lines with the day the lines were logged, each line ended CR CR LF.
    const QByteArray saved = readFile(logFile(home));
    const QByteArray date = dateText(written.date());
    const QByteArray start
        = "\r\r\n\r\r\n<------------------Start Of Log -" + date + " -------------------------->\r\r\n";
    const QByteArray end = "<-------------------------End Of Log -" + date + " ------------------------->\r\r\n";
    QVERIFY2(saved.startsWith(start) && saved.endsWith(end), saved.left(300).constData());
    QList<QByteArray> lines = saved.mid(start.size(), saved.size() - start.size() - end.size()).split('\r');
    QCOMPARE(lines.takeLast(), QByteArray("\n")); // behind the last line's CR CR LF
    // Every line is followed by CR CR LF: a CR, then a CR LF before the next line.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (i % 2 == 1)
            QVERIFY2(lines[i].isEmpty(), lines[i].constData());
        else
            QVERIFY2(lines[i].startsWith('\n'), lines[i].constData());
    }
    QList<QByteArray> blockLines;
    for (qsizetype i = 0; i < lines.size(); i += 2)
        blockLines << (i == 0 ? lines[i] : lines[i].mid(1));
    // It holds every line of the journal, the last one ended even if the kill cut it short...
    QList<QByteArray> journalLines = left.split('\n');
    if (journalLines.last().isEmpty())
        journalLines.removeLast();
    QCOMPARE(blockLines, journalLines);
    // ...and so every line that the view held at the last sync before the kill, byte for byte.
    QVERIFY2(blockLines.size() >= synced, qPrintable(QStringLiteral("%1 of %2").arg(blockLines.size()).arg(synced)));
    QCOMPARE(linesChecksum(blockLines, synced), checksum);
    // Those lines are the remote-mode command, the blank line behind it, the head's answer and the
    // flood replies in order, none lost or doubled.
    QVERIFY2(blockLines[0].startsWith("1-> (Remote Mode) "), blockLines[0].constData());
    QCOMPARE(blockLines[1], QByteArray(" "));
    for (qint64 i = 3; i < synced; ++i) {
        const QByteArray& line = blockLines[i];
        QVERIFY2(line.startsWith("1-> \t\x01") && line.endsWith(' '), line.constData());
        const std::string_view reply(line.constData() + 5, size_t(line.size() - 6)); // from its SOH on
        const auto stamp = drav::sim::ReadFloodStamp(reply, 0);
        QVERIFY2(stamp && stamp->number == quint32(i - 2), line.constData());
    }
}

// Esc, the close box and OK against a saved, an unsaved and a cleared log: only an unsaved log that the
// user did not decline to save survives the end in its journal, and the next start offers exactly that.
void TestCloseFlow::endingKeepsOnlyAnUnsavedLog_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("answers");
    QTest::addColumn<bool>("kept");

    const QString unsaved = QStringLiteral("addline,addline,");
    const QString saved = QStringLiteral("addline,addline,save,");
    const QString cleared = QStringLiteral("addline,addline,clear,");
    // Clear Log asks first (Yes: 6); OK asks to close (OK: 1) or to save and close (Yes: 6, No: 7).
    QTest::newRow("Esc, unsaved") << unsaved + QStringLiteral("esc") << QString() << true;
    QTest::newRow("close box, unsaved") << unsaved + QStringLiteral("close") << QString() << true;
    QTest::newRow("Esc, saved") << saved + QStringLiteral("esc") << QString() << false;
    QTest::newRow("close box, saved") << saved + QStringLiteral("close") << QString() << false;
    QTest::newRow("Esc, cleared") << cleared + QStringLiteral("esc") << QStringLiteral("6") << false;
    QTest::newRow("close box, cleared") << cleared + QStringLiteral("close") << QStringLiteral("6") << false;
    QTest::newRow("OK, unsaved, Yes") << unsaved + QStringLiteral("ok") << QStringLiteral("6") << false;
    QTest::newRow("OK, unsaved, No") << unsaved + QStringLiteral("ok") << QStringLiteral("7") << false;
    QTest::newRow("OK, saved") << saved + QStringLiteral("ok") << QStringLiteral("1") << false;
    QTest::newRow("OK, cleared") << cleared + QStringLiteral("ok") << QStringLiteral("6,1") << false;
    // Saved, then more lines: unsaved again.
    QTest::newRow("Esc, saved, then a line") << saved + QStringLiteral("addline,esc") << QString() << true;
    // Cleared, then a line: that line alone is the unsaved log.
    QTest::newRow("Esc, cleared, then a line")
        << cleared + QStringLiteral("addline,esc") << QStringLiteral("6") << true;
}

void TestCloseFlow::endingKeepsOnlyAnUnsavedLog()
{
    QFETCH(QString, steps);
    QFETCH(QString, answers);
    QFETCH(bool, kept);

    const QString home = m_home->path();
    const QString state = home + QStringLiteral("/state");
    const DriverRun first
        = runDriver({QStringLiteral("--answers"), answers, QStringLiteral("--steps"), steps}, home, state, 120000);
    QVERIFY2(first.finished && first.normalExit && first.exitCode == 0, qPrintable(first.out + first.err));
    const DriverOutput ended = parseOutput(first.out);
    QVERIFY2(ended.problems.isEmpty(), qPrintable(ended.problems.join(u'\n')));
    QVERIFY(!ended.journal.isEmpty());
    const QByteArray savedBefore = readFile(logFile(home));

    // Clear Log starts a journal of its own: the one left is in the folder the window's journal was in.
    const QString folder = QFileInfo(ended.journal).absolutePath();
    QString journal;
    if (!kept) {
        QCOMPARE(journalFiles(state), QStringList());
    } else {
        // One journal, holding the view as it was when the window went, every line of it.
        // Under a name that says how its console ended.
        QCOMPARE(journalFiles(state).size(), 1);
        journal = folder + u'/' + journalFiles(state).first();
        QVERIFY2(journal.endsWith(QStringLiteral(".unsaved.log")), qPrintable(journal));
        QVERIFY(ended.view.contains(QStringLiteral("(Driver) mark")));
        QCOMPARE(QString::fromLatin1(readFile(journal)), ended.view);
    }
    const QDateTime written = QFileInfo(journal).lastModified();

    // The next start: an offer only for a kept journal; Yes appends it as one block and deletes it. Then
    // OK on an empty log asks only whether to close.
    const QDate dayBefore = QDate::currentDate();
    const DriverRun next = runDriver({QStringLiteral("--answers"), kept ? QStringLiteral("6,1") : QStringLiteral("1"),
                                      QStringLiteral("--steps"), QStringLiteral("ok")},
                                     home, state, 120000);
    const QDate dayAfter = QDate::currentDate();
    QVERIFY2(next.finished && next.normalExit && next.exitCode == 0, qPrintable(next.out + next.err));
    const DriverOutput started = parseOutput(next.out);
    QVERIFY2(started.problems.isEmpty(), qPrintable(started.problems.join(u'\n')));
    QStringList boxes;
    if (kept) {
        boxes << QStringLiteral(
                     "Test_DRAV\tThe console was closed on %1 at %2 without saving its log, which was kept in %3.\n\n"
                     "Append that log to the log file %4 as one block?\n\n"
                     "No keeps it, and it is offered again at the next start.")
                     .arg(QString::fromLatin1(dateText(written.date())), written.toString(QStringLiteral("HH:mm:ss")),
                          journal, logFile(home));
    }
    boxes << QStringLiteral("Notice\t") + kCloseQuestion;
    QCOMPARE(started.boxes, boxes);
    QCOMPARE(journalFiles(state), QStringList());
    const QByteArray savedAfter = readFile(logFile(home));
    if (kept) {
        const QByteArray before = savedBefore == "<no file>" ? QByteArray() : savedBefore;
        QVERIFY(savedAfter.startsWith(before));
        QVERIFY2(isBlockOf(savedAfter.mid(before.size()), ended.view, dayBefore, dayAfter), savedAfter.constData());
    } else {
        QCOMPARE(savedAfter, savedBefore);
    }
}

void TestCloseFlow::leftoversOfferedInOneQuestion_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("content"); // of every journal
    QTest::addColumn<QByteArray>("lines");   // what each block holds between its start and end lines

    const QByteArray ordinary("1-> Command 1:2:3: \x01"
                              "0051+000101B3 \n2-> \t\x01"
                              "00A2+0001ABCD \n");
    QTest::newRow("one journal of the console's own lines")
        << 1 << ordinary << QByteArray(ordinary).replace("\n", "\r\r\n");
    QTest::newRow("40 journals, one question") << 40 << ordinary << QByteArray(ordinary).replace("\n", "\r\r\n");
    // Bare CRs, a forged end line and a forged start line, control bytes, C1 controls and bytes that are
    // no text at all: every line comes out as one line, escaped as a reply's text is, and none can stand
    // as a block's line. A "<" inside a line stays.
    const QByteArray c1Line("\x85 nel \x9B csi \xA0 nbsp \xE9 kept");
    const QByteArray crafted
        = QByteArray("1-> ok\rforged\r\n"
                     "<-------------------------End Of Log -Monday, January 01, 2024 ------------------------->\n"
                     "  <------------------Start Of Log -Monday, January 01, 2024 -------------------------->\n"
                     "2-> nul ")
        + QByteArray(1, '\0') + QByteArray(" bell \a esc \x1B del \x7F end\n3-> ") + c1Line
        + QByteArray("\n4-> a < b inside stays");
    const QByteArray craftedLines
        = QByteArray(
              "1-> ok\\rforged\\r\r\r\n"
              "\\x3C-------------------------End Of Log -Monday, January 01, 2024 ------------------------->\r\r\n"
              "  \\x3C------------------Start Of Log -Monday, January 01, 2024 -------------------------->\r\r\n"
              "2-> nul \\x00 bell \\x07 esc \\x1B del \\x7F end\r\r\n3-> ")
        + drav::EscapeReplyText(QString::fromLatin1(c1Line)).toLatin1()
        + QByteArray("\r\r\n4-> a < b inside stays\r\r\n");
    QTest::newRow("crafted journal") << 1 << crafted << craftedLines;
    QTest::newRow("40 crafted journals") << 40 << crafted << craftedLines;
}

void TestCloseFlow::leftoversOfferedInOneQuestion()
{
    QFETCH(int, count);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, lines);

    const QString home = m_home->path();
    const QString state = home + QStringLiteral("/state");
    const QString folder = state + QStringLiteral("/Test_DRAV");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    QCOMPARE(::chmod(QFile::encodeName(state).constData(), 0700), 0);
    QStringList names;
    const QDateTime oldest = QDateTime::currentDateTime().addDays(-3);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("journal-%1-%2.log").arg(100000 + i).arg(1700000000000LL + i);
        QFile file(folder + u'/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        QVERIFY(file.flush());
        // A minute apart, oldest first.
        QVERIFY(file.setFileTime(oldest.addSecs(60 * i), QFileDevice::FileModificationTime));
        names << name;
    }

    const DriverRun run = runDriver(
        {QStringLiteral("--answers"), QStringLiteral("6,1"), QStringLiteral("--steps"), QStringLiteral("ok")}, home,
        state, 120000);
    QVERIFY2(run.finished && run.normalExit && run.exitCode == 0, qPrintable(run.out + run.err));
    const DriverOutput out = parseOutput(run.out);
    QVERIFY2(out.problems.isEmpty(), qPrintable(out.problems.join(u'\n')));

    // One question, whatever the number, then OK's own.
    QCOMPARE(out.boxes.size(), 2);
    QCOMPARE(out.boxTypes.first(), UINT(MB_ICONQUESTION | MB_YESNO));
    QCOMPARE(out.boxes.last(), QStringLiteral("Notice\t") + kCloseQuestion);
    const auto when = [](const QDateTime& time) {
        return QStringLiteral("on %1 at %2")
            .arg(QString::fromLatin1(dateText(time.date())), time.toString(QStringLiteral("HH:mm:ss")));
    };
    if (count == 1) {
        QVERIFY2(out.boxes.first().contains(folder + u'/' + names.first()), qPrintable(out.boxes.first()));
    } else {
        QCOMPARE(out.boxes.first(),
                 QStringLiteral("Test_DRAV\t%1 consoles ended without saving their logs (closed at once, or did not "
                                "end normally), the first %2, the last %3; their logs were kept in %4.\n\n"
                                "Append those logs to the log file %5, each as one block, oldest first?\n\n"
                                "No keeps them, and they are offered again at the next start.")
                     .arg(count)
                     .arg(when(oldest), when(oldest.addSecs(60 * (count - 1))), folder, logFile(home)));
    }

    // Yes: every journal is one block in the log file, oldest first, and gone from the folder.
    QCOMPARE(journalFiles(state), QStringList());
    const QByteArray saved = readFile(logFile(home));
    QByteArray expected;
    for (int i = 0; i < count; ++i) {
        const QByteArray date = dateText(oldest.addSecs(60 * i).date());
        expected += "\r\r\n\r\r\n<------------------Start Of Log -" + date + " -------------------------->\r\r\n"
            + lines + "<-------------------------End Of Log -" + date + " ------------------------->\r\r\n";
    }
    QCOMPARE(saved, expected);
    // Line by line: only the console's own block lines begin with "<", and no line holds a bare CR.
    qsizetype blockLines = 0;
    for (const QByteArray& line : saved.split('\n')) {
        if (line.isEmpty())
            continue;
        QVERIFY2(line.endsWith("\r\r") && !line.chopped(2).contains('\r'), line.constData());
        if (line.trimmed().startsWith('<')) {
            QVERIFY2(line.startsWith("<------------------Start Of Log -")
                         || line.startsWith("<-------------------------End Of Log -"),
                     line.constData());
            ++blockLines;
        }
    }
    QCOMPARE(blockLines, qsizetype(2 * count));
}

// A journal that another process still has open and writes to is not offered: the next start leaves it
// alone, the log file gets nothing, and once that process is done every line it wrote is there.
void TestCloseFlow::leftoverStillWrittenIsNotOffered()
{
    const QString home = m_home->path();
    const QString state = home + QStringLiteral("/state");
    const QString folder = state + QStringLiteral("/Test_DRAV");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    QCOMPARE(::chmod(QFile::encodeName(state).constData(), 0700), 0);
    const QString journal = folder + QStringLiteral("/journal-100000-1700000000000.log");

    // The writer: ten lines at once, the rest when its input closes, all through one descriptor.
    int input[2];
    QCOMPARE(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    const QByteArray path = QFile::encodeName(journal);
    const char* argv[] = {"sh",
                          "-c",
                          "exec 3>>\"$1\"; seq 10 | sed 's/^/1-> early /' >&3; read go; "
                          "seq 20000 | sed 's/^/2-> late /' >&3",
                          "sh",
                          path.constData(),
                          nullptr};
    pid_t writer = -1;
    QCOMPARE(::posix_spawnp(&writer, "sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    const auto finishWriter = [&writer, &input] {
        if (input[1] >= 0)
            ::close(std::exchange(input[1], -1));
        int status = -1;
        if (writer > 0)
            ::waitpid(std::exchange(writer, -1), &status, 0);
        return status;
    };
    const auto cleanup = qScopeGuard(finishWriter);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(journal).count('\n') == 10, 20000);

    const DriverRun run = runDriver(
        {QStringLiteral("--answers"), QStringLiteral("1,1"), QStringLiteral("--steps"), QStringLiteral("ok")}, home,
        state, 120000);
    QVERIFY2(run.finished && run.normalExit && run.exitCode == 0, qPrintable(run.out + run.err));
    const DriverOutput out = parseOutput(run.out);
    QVERIFY2(out.problems.isEmpty(), qPrintable(out.problems.join(u'\n')));
    QCOMPARE(out.boxes, QStringList{QStringLiteral("Notice\t") + kCloseQuestion});
    QCOMPARE(readFile(logFile(home)), QByteArrayLiteral("<no file>"));

    const int status = finishWriter();
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QByteArray expected;
    for (int n = 1; n <= 10; ++n)
        expected += "1-> early " + QByteArray::number(n) + '\n';
    for (int n = 1; n <= 20000; ++n)
        expected += "2-> late " + QByteArray::number(n) + '\n';
    QCOMPARE(readFile(journal), expected);
}

QTEST_MAIN(TestCloseFlow)
#include "tst_closeflow.moc"
