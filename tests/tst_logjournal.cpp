// SPDX-License-Identifier: MIT
// The log's journal on disk: where it lives and with what rights, that a console killed in the middle
// of a session leaves its lines behind for the next one (a real child process, killed with SIGKILL),
// that a normal end and a clear leave nothing behind, that running consoles never take each other's
// journal, and that a folder the journal must not or cannot use gives one message and a console that
// goes on without it.
#include "engine/LogJournal.h"
#include "engine/LogStore.h"
#include "protocol/LogFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

// Set in the environment of the child that plays the console which gets killed: its journal folder.
constexpr char kChildFolder[] = "DRAV_TEST_JOURNAL_CHILD_FOLDER";

// The lines the killed console logs, numbered from 0; an accented letter keeps the bytes honest.
QString ChildLine(qint64 n)
{
    return QStringLiteral("%1-> (Read) 1:2:3: ").arg(n) + QChar(1) + QStringLiteral("0091H4268 caf") + QChar(0xE9)
        + QStringLiteral(" %1").arg(n);
}

// The console that gets killed: it logs lines, says how many were on the disk at the first sync,
// and keeps logging a line every few milliseconds until the kill comes.
int RunChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    auto* store = new drav::LogStore(drav::LogStore::Tuning{4096, 2, 200});
    if (const QString why = store->openJournal(qEnvironmentVariable(kChildFolder)); !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 2;
    }
    qint64 next = 0;
    for (; next < 3000; ++next)
        store->appendLine(ChildLine(next));
    bool told = false;
    QObject::connect(store, &drav::LogStore::journalSynced, store, [&told](qint64 lines) {
        if (told)
            return;
        told = true;
        std::printf("synced %lld\n", static_cast<long long>(lines));
        std::fflush(stdout);
    });
    auto* more = new QTimer(store);
    QObject::connect(more, &QTimer::timeout, store, [store, &next] { store->appendLine(ChildLine(next++)); });
    more->start(2);
    return app.exec();
}

QStringList JournalFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("journal-*.log")}, QDir::Files);
}

mode_t Mode(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Sets an environment variable for one test and puts the old value back afterwards.
class Environment {
public:
    Environment(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~Environment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// A journal written and closed without the normal end: what a crash leaves.
QString MakeLeftover(const QString& folder, const QByteArray& bytes)
{
    drav::LogJournal journal;
    if (!journal.create(folder).isEmpty() || !journal.write(bytes.constData(), bytes.size()).isEmpty())
        return {};
    return journal.path();
}

// Another process that appends to a journal left behind: `early` lines at once, then, once its input
// is closed, `late` lines more through the same descriptor, and it ends.
const char kWriterScript[] = "exec 3>>\"$1\"\n"
                             "seq \"$2\" | sed 's/^/1-> early /' >&3\n"
                             "echo ready\n"
                             "read go\n"
                             "seq \"$3\" | sed 's/^/2-> late /' >&3\n";

QStringList WriterLines(int early, int late)
{
    QStringList lines;
    for (int n = 1; n <= early; ++n)
        lines << QStringLiteral("1-> early %1").arg(n);
    for (int n = 1; n <= late; ++n)
        lines << QStringLiteral("2-> late %1").arg(n);
    return lines;
}

} // namespace

class TestLogJournal : public QObject {
    Q_OBJECT

private slots:
    void defaultFolder_data();
    void defaultFolder();
    void createdPrivate();
    void killedConsoleLeavesItsLines();
    void normalEndLeavesNothing();
    void keptAtEndIsLeftForTheNextStart_data();
    void keptAtEndIsLeftForTheNextStart();
    void recoveredLinesAreMadeSafe_data();
    void recoveredLinesAreMadeSafe();
    void randomBytesRecoverSafely();
    void clearStartsAfresh();
    void runningConsolesKeepTheirOwn();
    void leftoverRules();
    void leftoverOpenForWritingIsLeftAlone();
    void writerArrivingDuringRecoveryKeepsTheJournal();
    void refusedFolder_data();
    void refusedFolder();
    void syncedWithinTheInterval();
    void longBurstStillSyncs();
};

void TestLogJournal::defaultFolder_data()
{
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QString>("folder");

    QTest::newRow("XDG_STATE_HOME set") << QByteArray("/var/tmp/state") << QStringLiteral("/var/tmp/state/Test_DRAV");
    QTest::newRow("XDG_STATE_HOME with a trailing slash")
        << QByteArray("/var/tmp/state/") << QStringLiteral("/var/tmp/state/Test_DRAV");
    QTest::newRow("XDG_STATE_HOME unset") << QByteArray() << QStringLiteral("/home/tester/.local/state/Test_DRAV");
    QTest::newRow("XDG_STATE_HOME empty") << QByteArray("") << QStringLiteral("/home/tester/.local/state/Test_DRAV");
    QTest::newRow("XDG_STATE_HOME relative, so ignored")
        << QByteArray("state") << QStringLiteral("/home/tester/.local/state/Test_DRAV");
}

void TestLogJournal::defaultFolder()
{
    QFETCH(QByteArray, state);
    QFETCH(QString, folder);

    const Environment home("HOME", "/home/tester");
    const Environment xdg("XDG_STATE_HOME", state);
    QCOMPARE(drav::LogJournal::defaultFolder(), folder);
}

void TestLogJournal::createdPrivate()
{
    // A loose umask must not open the folder or the file to others.
    const mode_t oldMask = ::umask(0);
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/state/deeper/Test_DRAV");
    drav::LogStore store;
    const QString opened = store.openJournal(folder);
    ::umask(oldMask);
    QCOMPARE(opened, QString());
    QVERIFY(store.hasJournal());
    QCOMPARE(Mode(root.path() + QStringLiteral("/state")), mode_t(0700));
    QCOMPARE(Mode(root.path() + QStringLiteral("/state/deeper")), mode_t(0700));
    QCOMPARE(Mode(folder), mode_t(0700));
    QCOMPARE(Mode(store.journalPath()), mode_t(0600));
    QCOMPARE(QFileInfo(store.journalPath()).absolutePath(), folder);
    QVERIFY2(QFileInfo(store.journalPath()).fileName().startsWith(QStringLiteral("journal-%1-").arg(::getpid())),
             qPrintable(store.journalPath()));

    // The console holds its journal: nobody else can take the lock.
    const int fd = ::open(QFile::encodeName(store.journalPath()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), -1);
    ::close(fd);
}

void TestLogJournal::killedConsoleLeavesItsLines()
{
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/Test_DRAV");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildFolder), folder);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    const qint64 pid = child.processId();
    while (!child.canReadLine())
        QVERIFY2(child.waitForReadyRead(30000), "the child never reported a sync");
    const QByteArray said = child.readLine().trimmed();
    QVERIFY2(said.startsWith("synced "), said.constData());
    const qint64 synced = said.mid(7).toLongLong();
    QVERIFY(synced >= 3000);

    // While it runs, its journal is its own: nothing to recover, nothing to discard.
    QVERIFY(drav::LogJournal::leftoverJournals(folder).isEmpty());
    const QStringList running = JournalFiles(folder);
    QCOMPARE(running.size(), 1);
    QString refused;
    QVERIFY(drav::LogJournal::recover(folder + u'/' + running.first(), &refused).isEmpty());
    QVERIFY(refused.contains(QStringLiteral("still running")));
    QVERIFY(!drav::LogJournal::discard(folder + u'/' + running.first()).isEmpty());

    child.kill(); // SIGKILL: no destructor, no clean-up
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    const QList<drav::LogJournal::Leftover> leftovers = drav::LogJournal::leftoverJournals(folder);
    QCOMPARE(leftovers.size(), 1);
    QCOMPARE(leftovers.first().pid, pid);
    QString error;
    const QStringList lines = drav::LogJournal::recover(leftovers.first().path, &error);
    QCOMPARE(error, QString());
    // Every line up to the sync is there; what came after may be there too, in order, the last one
    // perhaps cut short by the kill.
    QVERIFY2(lines.size() >= synced, qPrintable(QStringLiteral("%1 of %2").arg(lines.size()).arg(synced)));
    for (qint64 n = 0; n < lines.size(); ++n) {
        if (lines[n] == ChildLine(n))
            continue;
        QVERIFY2(n == lines.size() - 1 && n >= synced && ChildLine(n).startsWith(lines[n]),
                 qPrintable(QStringLiteral("line %1: %2").arg(n).arg(lines[n])));
    }
    QCOMPARE(leftovers.first().bytes, QFileInfo(leftovers.first().path).size());

    // The next console takes the leftover as the start of its own log and goes on in the same file.
    {
        drav::LogStore store(drav::LogStore::Tuning{4096, 1, 1000});
        QCOMPARE(store.openJournal(folder), QString());
        QSignalSpy appended(&store, &drav::LogStore::appended);
        QCOMPARE(store.adoptLeftover(leftovers.first().path), QString());
        QCOMPARE(appended.size(), 1);
        QCOMPARE(store.journalPath(), leftovers.first().path);
        QCOMPARE(store.lineCount(), qint64(lines.size()));
        QVERIFY(!store.lastLineOpen());
        QCOMPARE(store.lines(0, store.lineCount()), lines);
        store.appendLine(u"after the crash");
        QCOMPARE(store.line(store.lineCount() - 1), QStringLiteral("after the crash"));
        QCOMPARE(JournalFiles(folder), QStringList{QFileInfo(leftovers.first().path).fileName()});
        QVERIFY(drav::LogJournal::leftoverJournals(folder).isEmpty());
        store.syncJournal();
        QFile file(leftovers.first().path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().endsWith("\nafter the crash\n"));
    }
    // Its normal end takes the journal with it.
    QCOMPARE(JournalFiles(folder), QStringList());
}

void TestLogJournal::keptAtEndIsLeftForTheNextStart_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("openLine"); // the last text has no line end yet

    QTest::newRow("kept") << true << false;
    QTest::newRow("kept, last line open") << true << true;
    QTest::newRow("not kept") << false << false;
}

// A store told to keep its journal leaves every line on the disk when it goes, even those the timer had
// not written yet, with the lock given up: the next start finds it as a leftover. Otherwise nothing stays.
void TestLogJournal::keptAtEndIsLeftForTheNextStart()
{
    QFETCH(bool, keep);
    QFETCH(bool, openLine);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.path() + QStringLiteral("/Test_DRAV");
    QStringList expected;
    QString path;
    {
        // A sync interval far beyond the test: only the end can put the last lines on the disk.
        drav::LogStore store(drav::LogStore::Tuning{4096, 1, 600000});
        QCOMPARE(store.openJournal(folder), QString());
        path = store.journalPath();
        for (int n = 0; n < 500; ++n) {
            expected << QStringLiteral("%1-> (Read) 1:2:3: ").arg(n) + QChar(1) + QStringLiteral("0091H4268");
            store.appendLine(expected.last());
        }
        if (openLine) {
            store.append(u"500-> open");
            expected << QStringLiteral("500-> open");
        }
        store.keepJournalAtEnd(keep);
        QVERIFY(drav::LogJournal::leftoverJournals(folder).isEmpty()); // held while the store lives
    }
    const QList<drav::LogJournal::Leftover> leftovers = drav::LogJournal::leftoverJournals(folder);
    if (!keep) {
        QVERIFY(leftovers.isEmpty());
        QCOMPARE(JournalFiles(folder), QStringList());
        return;
    }
    // Renamed to say how its console ended.
    QCOMPARE(leftovers.size(), 1);
    QCOMPARE(leftovers.first().path, path.chopped(4) + QStringLiteral(".unsaved.log"));
    QVERIFY(leftovers.first().closedUnsaved);
    QCOMPARE(JournalFiles(folder), QStringList{QFileInfo(leftovers.first().path).fileName()});
    QString error;
    QCOMPARE(drav::LogJournal::recover(leftovers.first().path, &error), expected);
    QCOMPARE(error, QString());
}

void TestLogJournal::recoveredLinesAreMadeSafe_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<QByteArray>("safe");

    // The console's own lines, with the tab and SOH they hold and Latin-1 letters, come through as they are.
    const QByteArray own("1-> Command 1:2:3: \x01"
                         "0051+000101B3 \n2-> \t\x01"
                         "00A2+0001ABCD caf\xE9 \n");
    QTest::newRow("the console's own lines") << own << own;
    QTest::newRow("a bare CR stays inside its line")
        << QByteArray("1-> a\rb\r\n2-> c\n") << QByteArray("1-> a\\rb\\r\n2-> c\n");
    QTest::newRow("C0 controls and DEL") << QByteArray("1-> nul ", 8) + QByteArray(1, '\0')
            + QByteArray(" bell \a vt \v ff \f esc \x1B del \x7F\n")
                                         << QByteArray(
                                                "1-> nul \\x00 bell \\x07 vt \\x0B ff \\x0C esc \\x1B del \\x7F\n");
    QTest::newRow("forged end line")
        << QByteArray("<-------------------------End Of Log -Monday, January 01, 2024 ------------------------->\n")
        << QByteArray(
               "\\x3C-------------------------End Of Log -Monday, January 01, 2024 ------------------------->\n");
    QTest::newRow("forged start line behind blanks")
        << QByteArray(" \t<------------------Start Of Log -Monday, January 01, 2024 -------------------------->\n")
        << QByteArray(" \t\\x3C------------------Start Of Log -Monday, January 01, 2024 -------------------------->\n");
    QTest::newRow("< inside a line stays") << QByteArray("1-> a < b\n<\n") << QByteArray("1-> a < b\n\\x3C\n");
    QTest::newRow("last line cut short") << QByteArray("1-> a\n2-> b\r") << QByteArray("1-> a\n2-> b\\r");
    // The C1 controls and the other Latin-1 characters go as a reply's text goes.
    const QByteArray high("1-> \x85\x9B\xA0\xFF");
    QTest::newRow("bytes above 0x7F") << high
            + '\n' << QByteArray("1-> ") + drav::EscapeReplyText(QString::fromLatin1(high.mid(4))).toLatin1() + '\n';
}

// Whatever a journal holds, what comes out of it is one line per LF, with every control character
// escaped as a reply's are, and no line that could stand as a block's start or end line. The same
// however the bytes are split, and the same through recover().
void TestLogJournal::recoveredLinesAreMadeSafe()
{
    QFETCH(QByteArray, journal);
    QFETCH(QByteArray, safe);

    QByteArray whole;
    drav::RecoveredText().append(journal, whole);
    QCOMPARE(whole, safe);
    QByteArray bytewise;
    drav::RecoveredText pieces;
    for (const char c : journal)
        pieces.append(QByteArrayView(&c, 1), bytewise);
    QCOMPARE(bytewise, safe);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.path() + QStringLiteral("/journal-1-1.log");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(journal), journal.size());
    file.close();
    QString error;
    QStringList expected = QString::fromLatin1(safe).split(u'\n');
    if (expected.last().isEmpty())
        expected.removeLast();
    QCOMPARE(drav::LogJournal::recover(path, &error), expected);
    QCOMPARE(error, QString());
}

// A journal of random bytes: every LF stays a line end and nothing else ends a line; no control
// character but the tab and SOH comes out as it is; no line can stand as a block's line; and every byte
// that is not a control character, and not a line's first "<", comes out as it was, in order.
void TestLogJournal::randomBytesRecoverSafely()
{
    std::uint32_t state = 2463534242u; // xorshift32, fixed seed: the same bytes on every run
    QByteArray journal;
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // A line end or a "<" now and then, so that lines are short and many begin with one.
        const auto byte = char(state % 7 == 0 ? '\n' : state % 11 == 0 ? '<' : char(state >> 24));
        journal += byte;
    }
    QByteArray safe;
    drav::RecoveredText().append(journal, safe);

    QCOMPARE(safe.count('\n'), journal.count('\n'));
    const QList<QByteArray> in = journal.split('\n');
    const QList<QByteArray> out = safe.split('\n');
    QCOMPARE(out.size(), in.size());
    const QString escapedControl = drav::EscapeReplyText(QStringLiteral("\x01") + QChar(0x85)).mid(1);
    const bool c1Escaped = escapedControl != QString(QChar(0x85));
    for (qsizetype n = 0; n < out.size(); ++n) {
        const QByteArray& line = out[n];
        for (const char c : line) {
            const auto byte = uchar(c);
            QVERIFY2(byte >= 0x20 || c == '\t' || c == '\x01', qPrintable(QStringLiteral("line %1").arg(n)));
            QVERIFY(byte != 0x7F);
            if (c1Escaped)
                QVERIFY(byte < 0x80 || byte > 0x9F);
        }
        QVERIFY2(!line.trimmed().startsWith('<'), line.constData());
        // Taking the escapes out again gives the line back.
        QByteArray plain = in[n];
        QByteArray restored;
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char kind = line[i + 1];
                if (kind == 'r' || kind == 'n' || kind == 't') {
                    restored += kind == 'r' ? '\r' : kind == 'n' ? '\n' : '\t';
                    ++i;
                    continue;
                }
                if (kind == 'x' && i + 3 < line.size()) {
                    const QByteArray hex = line.mid(i + 2, 2);
                    bool ok = false;
                    const int value = hex.toInt(&ok, 16);
                    // A backslash in the journal followed by "x" and two hex digits reads the same way.
                    if (ok && hex == hex.toUpper()) {
                        restored += char(value);
                        i += 3;
                        continue;
                    }
                }
            }
            restored += line[i];
        }
        // Backslashes of the journal are not escaped (as in a reply), so a journal's own "\x41" reads
        // back as "A": compare only lines without a backslash of their own.
        if (!plain.contains('\\'))
            QCOMPARE(restored, plain);
    }
}

void TestLogJournal::normalEndLeavesNothing()
{
    QTemporaryDir root;
    {
        drav::LogStore store(drav::LogStore::Tuning{256, 1, 1000});
        QCOMPARE(store.openJournal(root.path()), QString());
        for (int n = 0; n < 100; ++n)
            store.appendLine(ChildLine(n));
        store.syncJournal();
        QCOMPARE(JournalFiles(root.path()).size(), 1);
    }
    QCOMPARE(JournalFiles(root.path()), QStringList());
    QVERIFY(drav::LogJournal::leftoverJournals(root.path()).isEmpty());
}

void TestLogJournal::clearStartsAfresh()
{
    QTemporaryDir root;
    drav::LogStore store(drav::LogStore::Tuning{256, 1, 1000});
    QCOMPARE(store.openJournal(root.path()), QString());
    for (int n = 0; n < 100; ++n)
        store.appendLine(ChildLine(n));
    store.syncJournal();
    store.clear();
    // The lines before the clear are gone from the disk too; a crash now would recover only what follows.
    QCOMPARE(JournalFiles(root.path()).size(), 1);
    QCOMPARE(QFileInfo(store.journalPath()).size(), 0);
    store.appendLine(u"1-> after ");
    store.syncJournal();
    QFile file(store.journalPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("1-> after \n"));
}

void TestLogJournal::runningConsolesKeepTheirOwn()
{
    QTemporaryDir root;
    drav::LogStore first;
    drav::LogStore second;
    QCOMPARE(first.openJournal(root.path()), QString());
    QCOMPARE(second.openJournal(root.path()), QString());
    QVERIFY(first.journalPath() != second.journalPath());
    first.appendLine(u"first console");
    second.appendLine(u"second console");
    first.syncJournal();
    second.syncJournal();
    QVERIFY(drav::LogJournal::leftoverJournals(root.path()).isEmpty());
    QVERIFY(!drav::LogJournal::discard(first.journalPath()).isEmpty());
    drav::LogStore third;
    QVERIFY(!third.adoptLeftover(first.journalPath()).isEmpty());
    QCOMPARE(JournalFiles(root.path()).size(), 2);
    QCOMPARE(first.line(0), QStringLiteral("first console"));
    QCOMPARE(second.line(0), QStringLiteral("second console"));
}

void TestLogJournal::leftoverRules()
{
    QTemporaryDir root;
    const QString withLines = MakeLeftover(root.path(), "1-> one \n1-> cut sh");
    const QString empty = MakeLeftover(root.path(), QByteArray());
    QVERIFY(!withLines.isEmpty());
    QVERIFY(!empty.isEmpty());
    QVERIFY(QFile::exists(empty));
    // A stranger's file of another name is neither offered nor deleted.
    const QString other = root.path() + QStringLiteral("/notes.log");
    QFile stranger(other);
    QVERIFY(stranger.open(QIODevice::WriteOnly));
    stranger.write("keep me\n");
    stranger.close();

    const QList<drav::LogJournal::Leftover> leftovers = drav::LogJournal::leftoverJournals(root.path());
    QCOMPARE(leftovers.size(), 1);
    QCOMPARE(leftovers.first().path, withLines);
    QCOMPARE(leftovers.first().bytes, qint64(19));
    QCOMPARE(leftovers.first().pid, qint64(::getpid()));
    // An empty journal holds nothing to recover: it is gone.
    QVERIFY(!QFile::exists(empty));

    QString error;
    QCOMPARE(drav::LogJournal::recover(withLines, &error),
             (QStringList{QStringLiteral("1-> one "), QStringLiteral("1-> cut sh")}));
    QCOMPARE(error, QString());

    QVERIFY(!drav::LogJournal::discard(other).isEmpty());
    QVERIFY(QFile::exists(other));
    QCOMPARE(drav::LogJournal::discard(withLines), QString());
    QVERIFY(!QFile::exists(withLines));
    QVERIFY(drav::LogJournal::leftoverJournals(root.path()).isEmpty());

    // A symbolic link named like a journal is not followed, whatever it points at.
    QVERIFY(QFile::link(other, root.path() + QStringLiteral("/journal-1-1.log")));
    QVERIFY(drav::LogJournal::leftoverJournals(root.path()).isEmpty());
    QVERIFY(drav::LogJournal::recover(root.path() + QStringLiteral("/journal-1-1.log"), &error).isEmpty());
    QVERIFY(!error.isEmpty());
    QVERIFY(!drav::LogJournal::discard(root.path() + QStringLiteral("/journal-1-1.log")).isEmpty());
    QCOMPARE(QFile(other).size(), qint64(8));
}

// A journal that another process still has open for writing is not the leftover of a console that is
// gone: it is neither read nor deleted, and once that process has finished, every line is there.
void TestLogJournal::leftoverOpenForWritingIsLeftAlone()
{
    QTemporaryDir root;
    const QString path = MakeLeftover(root.path(), "0-> first\n");
    QVERIFY(!path.isEmpty());
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QString::fromLatin1(kWriterScript), QStringLiteral("sh"), path,
                  QStringLiteral("10"), QStringLiteral("20000")});
    QVERIFY(writer.waitForStarted());
    while (!writer.canReadLine())
        QVERIFY(writer.waitForReadyRead(30000));
    QCOMPARE(writer.readLine(), QByteArray("ready\n"));

    QString error;
    QCOMPARE(drav::LogJournal::recover(path, &error), QStringList());
    QVERIFY2(error.contains(QStringLiteral("open for writing in another process")), qPrintable(error));
    QVERIFY(!drav::LogJournal::discard(path).isEmpty());
    drav::LogJournal held;
    QVERIFY(!held.openForRecovery(path).isEmpty());
    QVERIFY(!held.isOpen());
    QVERIFY(QFile::exists(path));

    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    const QStringList lines = drav::LogJournal::recover(path, &error);
    QCOMPARE(error, QString());
    QCOMPARE(lines, QStringList{QStringLiteral("0-> first")} + WriterLines(10, 20000));
    QCOMPARE(drav::LogJournal::discard(path), QString());
}

// A process that opens the journal to write while it is being recovered waits for the recovery, and the
// recovery sees it came: the journal is not removed, so the lines it then writes are not lost.
void TestLogJournal::writerArrivingDuringRecoveryKeepsTheJournal()
{
    QTemporaryDir root;
    const QString path = MakeLeftover(root.path(), "0-> first\n0-> second\n");
    QVERIFY(!path.isEmpty());
    auto held = std::make_unique<drav::LogJournal>();
    QCOMPARE(held->openForRecovery(path), QString());
    QVERIFY(!held->writerCame());

    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QString::fromLatin1(kWriterScript), QStringLiteral("sh"), path,
                  QStringLiteral("0"), QStringLiteral("20000")});
    QVERIFY(writer.waitForStarted());
    writer.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(held->writerCame(), 20000);

    // The block holds what the file held (with a lease the writer waits; without one, what it wrote too);
    // the journal must stay for what comes after.
    QByteArray block;
    QVERIFY(drav::LogStore::writeLogBlock(*held, QStringLiteral("Monday, January 01, 2024"),
                                          [&block](QByteArrayView piece) {
                                              block += piece.toByteArray();
                                              return true;
                                          }));
    QVERIFY(block.contains("0-> first\r\r\n0-> second\r\r\n"));
    QVERIFY(held->writerCame());
    held.reset(); // closed, not removed: the writer goes on

    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QString error;
    QCOMPARE(drav::LogJournal::recover(path, &error),
             (QStringList{QStringLiteral("0-> first"), QStringLiteral("0-> second")} + WriterLines(0, 20000)));
    QCOMPARE(error, QString());
}

void TestLogJournal::refusedFolder_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("message");

    QTest::newRow("folder is a symbolic link") << QStringLiteral("symlink") << QStringLiteral("symbolic link");
    QTest::newRow("folder is a file") << QStringLiteral("file") << QStringLiteral("Not a directory");
    QTest::newRow("a parent is a file") << QStringLiteral("parent file") << QStringLiteral("Not a directory");
    QTest::newRow("folder writable by all") << QStringLiteral("open to all") << QStringLiteral("other users");
    QTest::newRow("folder of another user") << QStringLiteral("stranger") << QStringLiteral("another user");
}

void TestLogJournal::refusedFolder()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, message);

    QTemporaryDir root;
    const QString target = root.path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(target));
    QString folder = root.path() + QStringLiteral("/Test_DRAV");
    if (obstacle == u"symlink") {
        QVERIFY(QFile::link(target, folder));
    } else if (obstacle == u"file" || obstacle == u"parent file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (obstacle == u"parent file")
            folder += QStringLiteral("/inner");
    } else if (obstacle == u"open to all") {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    } else if (obstacle == u"stranger") {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    }

    drav::LogStore store(drav::LogStore::Tuning{128, 1, 1000});
    QSignalSpy failed(&store, &drav::LogStore::journalFailed);
    const QString said = store.openJournal(folder);
    QVERIFY2(said.contains(message), qPrintable(said));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), said);
    QVERIFY(!store.hasJournal());

    // The console goes on with the log in memory: every line is there, and no second message comes,
    // not even when a clear tries the folder again.
    for (int n = 0; n < 500; ++n)
        store.appendLine(ChildLine(n));
    store.syncJournal();
    store.clear();
    for (int n = 0; n < 500; ++n)
        store.appendLine(ChildLine(n));
    QCOMPARE(store.lineCount(), qint64(500));
    QCOMPARE(store.line(0), ChildLine(0));
    QCOMPARE(store.line(499), ChildLine(499));
    QCOMPARE(failed.size(), 1);
    // Nothing was put where the link points.
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestLogJournal::syncedWithinTheInterval()
{
    QTemporaryDir root;
    drav::LogStore store(drav::LogStore::Tuning{qint64(1) << 20, 4, 300});
    QCOMPARE(store.openJournal(root.path()), QString());
    QSignalSpy synced(&store, &drav::LogStore::journalSynced);
    QByteArray expected;
    for (int n = 0; n < 10; ++n) {
        store.appendLine(ChildLine(n));
        expected += ChildLine(n).toLatin1() + '\n';
    }
    // The lines reach the file once the event loop has run, and the disk within the interval.
    QTRY_COMPARE(QFileInfo(store.journalPath()).size(), qint64(expected.size()));
    QVERIFY(synced.wait(5000));
    QCOMPARE(synced.first().first().toLongLong(), qint64(10));
    QFile file(store.journalPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
}

void TestLogJournal::longBurstStillSyncs()
{
    // A burst that keeps the event loop from running still reaches the disk within the interval: the
    // appends themselves look at the clock.
    QTemporaryDir root;
    drav::LogStore store(drav::LogStore::Tuning{qint64(1) << 20, 4, 20});
    QCOMPARE(store.openJournal(root.path()), QString());
    QSignalSpy synced(&store, &drav::LogStore::journalSynced);
    qint64 n = 0;
    for (; synced.isEmpty() && n < 50'000'000; ++n)
        store.appendLine(ChildLine(n));
    QVERIFY(!synced.isEmpty());
    const qint64 lines = synced.first().first().toLongLong();
    QCOMPARE(lines, n);
    QFile file(store.journalPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(qint64(file.readAll().count('\n')), lines);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kChildFolder))
        return RunChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogJournal test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logjournal.moc"
