// SPDX-License-Identifier: MIT
// Save Log and Clear Log of the main window: the block that the log file gains, read back byte by
// byte from a home directory of the test's own, the saves that must fail and leave everything as it
// was, and the question before the view is cleared; the journal that keeps the log on the disk while
// the console runs, and what the window does when the journal cannot be kept.
//
// The start and end lines below are typed out from the console's description of the file; the date is
// formed by Qt's calendar in the C locale, not by the console's own formatter.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "protocol/LogFile.h"
#include "support/LogFileTestSupport.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

// The start and end lines of a block as they reach the disk: every line end is CR CR LF.
QByteArray startLine(const QByteArray& date)
{
    return "\r\r\n\r\r\n<------------------Start Of Log -" + date + " -------------------------->\r\r\n";
}

QByteArray endLine(const QByteArray& date)
{
    return "<-------------------------End Of Log -" + date + " ------------------------->\r\r\n";
}

QByteArray dateText(QDate day)
{
    return QLocale::c().toString(day, QStringLiteral("dddd, MMMM dd, yyyy")).toLatin1();
}

QString logFolder(const QString& home)
{
    return home + QStringLiteral("/Aldervane");
}

QString logFile(const QString& home)
{
    return home + QStringLiteral("/Aldervane/DRAVLog.txt");
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<cannot read>");
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Everything below `root`: each name with its kind, mode and, for a file, a digest of its bytes.
// A save that fails must leave this exactly as it was.
QStringList snapshot(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        QString entry = QStringLiteral("%1 mode %2").arg(path).arg(info.st_mode, 0, 8);
        if (S_ISREG(info.st_mode)) {
            const QByteArray digest = QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256);
            entry += u' ' + QString::fromLatin1(digest.toHex());
        }
        out << entry;
    }
    out.sort();
    return out;
}

// A Save Log click with the day read before and after it: a save that runs across midnight may
// carry either day, any other save carries the day of the test.
struct Save {
    QDate before;
    QDate after;
};

Save clickSave(CTest_DRAVDlg& dlg)
{
    Save save{QDate::currentDate(), {}};
    click(dlg, IDC_BTN_SAVE_LOG);
    save.after = QDate::currentDate();
    return save;
}

// True when `actual` is the blocks of `saves`, each one formed by `block` from the date it may carry.
bool matchesBlocks(const QByteArray& actual, const QByteArray& earlier, const QList<Save>& saves,
                   const std::function<QByteArray(const QByteArray&)>& block)
{
    QList<QByteArray> candidates{earlier};
    for (const Save& save : saves) {
        QList<QByteArray> next;
        for (const QByteArray& prefix : std::as_const(candidates)) {
            next << prefix + block(dateText(save.before));
            if (save.after != save.before)
                next << prefix + block(dateText(save.after));
        }
        candidates = next;
    }
    return candidates.contains(actual);
}

enum Obstacle {
    FolderIsFile,
    LogFileIsFolder,
    LogFileIsPipe,
    LogFileReadOnly,
    LogFileLocked,
    FileSizeLimitMidBlock,
};

} // namespace

class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void logBlockBytes_data();
    void logBlockBytes();
    void saveAppendsBlock_data();
    void saveAppendsBlock();
    void failedSaveChangesNothing_data();
    void failedSaveChangesNothing();
    void folderCannotBeCreated_data();
    void folderCannotBeCreated();
    void clearLogAsksFirst_data();
    void clearLogAsksFirst();
    void journalFollowsTheLog_data();
    void journalFollowsTheLog();
    void journalThatFailsIsSaidOnce();
    void longSaveLetsTheWindowGoOn();

private:
    QByteArray m_savedHome;
    QByteArray m_savedState;
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestLogFile::initTestCase()
{
    m_savedHome = qgetenv("HOME");
    keepJournalsOutOfHome();
    m_savedState = qgetenv("XDG_STATE_HOME");
}

void TestLogFile::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
}

void TestLogFile::cleanup()
{
    m_home.reset();
    qputenv("HOME", m_savedHome);
    qputenv("XDG_STATE_HOME", m_savedState);
}

void TestLogFile::cleanupTestCase()
{
    qputenv("HOME", m_savedHome);
}

void TestLogFile::logBlockBytes_data()
{
    QTest::addColumn<QString>("viewText");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QByteArray>("expected");

    const QString friday = QStringLiteral("Friday, March 05, 2021");
    const QByteArray start = startLine("Friday, March 05, 2021");
    const QByteArray end = endLine("Friday, March 05, 2021");

    QTest::newRow("empty view") << QString() << friday << start + end;
    QTest::newRow("lines ending CR LF gain a CR") << QStringLiteral("1-> (Read) 9:5:7: F \r\n1-> \tR \r\n") << friday
                                                  << start + "1-> (Read) 9:5:7: F \r\r\n1-> \tR \r\r\n" + end;
    QTest::newRow("line of one space") << QStringLiteral("4-> X\r\n \r\n") << friday
                                       << start + "4-> X\r\r\n \r\r\n" + end;
    QTest::newRow("Latin-1 characters are one byte each") << QStringLiteral("2-> \tcaf\u00E9 \u00A0\u00FF \r\n")
                                                          << friday << start + "2-> \tcaf\xE9 \xA0\xFF \r\r\n" + end;
    QTest::newRow("character above U+00FF is stored as ?")
        << QStringLiteral("3-> 5 \u20AC, \u0100 \r\n") << friday << start + "3-> 5 ?, ? \r\r\n" + end;
    QTest::newRow("bare line feed is stored as CR LF") << QStringLiteral("a\nb") << friday << start + "a\r\nb" + end;
    QTest::newRow("empty date") << QStringLiteral("1-> A \r\n") << QString()
                                << QByteArray(
                                       "\r\r\n\r\r\n<------------------Start Of Log - -------------------------->\r\r\n"
                                       "1-> A \r\r\n"
                                       "<-------------------------End Of Log - ------------------------->\r\r\n");
}

void TestLogFile::logBlockBytes()
{
    QFETCH(QString, viewText);
    QFETCH(QString, date);
    QFETCH(QByteArray, expected);
    QCOMPARE(drav::LogBlockBytes(viewText, date), expected);
}

void TestLogFile::saveAppendsBlock_data()
{
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QByteArray>("earlier"); // the file before the first save; empty: no folder yet
    QTest::addColumn<int>("saves");
    QTest::addColumn<QByteArray>("viewBytes");

    QTest::newRow("empty view: start line directly followed by end line")
        << QList<int>{} << QStringList{} << QByteArray() << 1 << QByteArray();
    QTest::newRow("command line, reply and empty text")
        << QList<int>{1, 1, 12}
        << QStringList{QStringLiteral("(Read) 9:5:7: \x01"
                                      "0099H42680000ABCD\r\n"),
                       QStringLiteral("\tREPLY"), QString()}
        << QByteArray() << 1
        << QByteArray("1-> (Read) 9:5:7: \x01"
                      "0099H42680000ABCD\r\r\n \r\r\n1-> \tREPLY \r\r\n12->  \r\r\n");
    QTest::newRow("two saves in a row: two identical blocks")
        << QList<int>{3, 3} << QStringList{QStringLiteral("Command 14:3:9: X\r\n"), QStringLiteral("\tY")}
        << QByteArray() << 2 << QByteArray("3-> Command 14:3:9: X\r\r\n \r\r\n3-> \tY \r\r\n");
    QTest::newRow("appends to an earlier file, never truncates")
        << QList<int>{7} << QStringList{QStringLiteral("\tZ")} << QByteArray("earlier block\r\r\n") << 1
        << QByteArray("7-> \tZ \r\r\n");
    QTest::newRow("no-break space and wide characters from the head")
        << QList<int>{2} << QStringList{QStringLiteral("\t\u00A0A\u00E9\u4E2D")} << QByteArray() << 1
        << QByteArray("2-> \t\xA0"
                      "A\xE9? \r\r\n");
}

void TestLogFile::saveAppendsBlock()
{
    QFETCH(QList<int>, numbers);
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, earlier);
    QFETCH(int, saves);
    QFETCH(QByteArray, viewBytes);

    const QString home = m_home->path();
    if (!earlier.isEmpty()) {
        QVERIFY(QDir(home).mkdir(QStringLiteral("Aldervane")));
        writeFile(logFile(home), earlier);
    }
    QCOMPARE(QFileInfo::exists(logFolder(home)), !earlier.isEmpty());

    BoxRecorder boxes;
    auto dlg = makeConsole();
    for (qsizetype i = 0; i < texts.size(); ++i) {
        drav::SessionProbe(dlg->m_session).setLogLine(numbers.at(i));
        dlg->AddLog(texts.at(i));
    }
    const QString viewBefore = viewText(*dlg);
    QCOMPARE(dlg->m_bLogSaved, texts.isEmpty() ? TRUE : FALSE);

    QList<Save> done;
    for (int i = 0; i < saves; ++i)
        done << clickSave(*dlg);

    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    QVERIFY(QFileInfo(logFolder(home)).isDir());
    const QByteArray actual = readFile(logFile(home));
    const auto block = [&](const QByteArray& date) { return startLine(date) + viewBytes + endLine(date); };
    QVERIFY2(matchesBlocks(actual, earlier, done, block),
             qPrintable(QStringLiteral("file holds:\n%1\nexpected:\n%2")
                            .arg(QString::fromLatin1(actual.toPercentEncoding(" <>-,:()")),
                                 QString::fromLatin1((earlier + block(dateText(done.first().before)).repeated(saves))
                                                         .toPercentEncoding(" <>-,:()")))));
    QCOMPARE(dlg->m_bLogSaved, TRUE);
    // Saving leaves the view as it was.
    QCOMPARE(viewText(*dlg), viewBefore);

    // The next line marks the view unsaved again.
    dlg->AddLog(QStringLiteral("\tafter"));
    QCOMPARE(dlg->m_bLogSaved, FALSE);
}

void TestLogFile::failedSaveChangesNothing_data()
{
    QTest::addColumn<int>("obstacle");
    QTest::addColumn<QString>("reason");

    QTest::newRow("folder name is a regular file") << int(FolderIsFile) << QStringLiteral("Not a directory.");
    // Holds for root too, which no file mode stops.
    QTest::newRow("log file name is a folder") << int(LogFileIsFolder) << QStringLiteral("Is a directory.");
    // A pipe would hold the window until some reader came, or carry the log elsewhere.
    QTest::newRow("log file name is a pipe") << int(LogFileIsPipe) << QStringLiteral("Not a regular file.");
    QTest::newRow("log file is read-only") << int(LogFileReadOnly) << QStringLiteral("Permission denied.");
    QTest::newRow("log file locked by another writer")
        << int(LogFileLocked) << QStringLiteral("The file is in use by another program.");
    // A full disk in small: the block is written in part, then cut off again.
    QTest::newRow("file-size limit reached in the middle of the block")
        << int(FileSizeLimitMidBlock) << QStringLiteral("File too large.");
}

void TestLogFile::failedSaveChangesNothing()
{
    QFETCH(int, obstacle);
    QFETCH(QString, reason);

    const QString home = m_home->path();
    const QByteArray earlier("earlier block\r\r\n");
    if (obstacle == FolderIsFile) {
        writeFile(logFolder(home), earlier);
    } else {
        QVERIFY(QDir(home).mkdir(QStringLiteral("Aldervane")));
        if (obstacle == LogFileIsFolder)
            QVERIFY(QDir(logFolder(home)).mkdir(QStringLiteral("DRAVLog.txt")));
        else if (obstacle == LogFileIsPipe)
            QCOMPARE(::mkfifo(QFile::encodeName(logFile(home)).constData(), 0644), 0);
        else
            writeFile(logFile(home), earlier);
    }
    if (obstacle == LogFileReadOnly) {
        if (::geteuid() == 0)
            QSKIP("root writes to a file without write permission; the folder and pipe rows cover root");
        QCOMPARE(::chmod(QFile::encodeName(logFile(home)).constData(), 0444), 0);
    }
    int otherWriter = -1;
    if (obstacle == LogFileLocked) {
        otherWriter = ::open(QFile::encodeName(logFile(home)).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(otherWriter >= 0);
        QCOMPARE(::flock(otherWriter, LOCK_EX | LOCK_NB), 0);
    }
    const QStringList before = snapshot(home);

    BoxRecorder boxes;
    auto dlg = makeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(5);
    dlg->AddLog(QStringLiteral("Command 10:20:30: ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n"));
    const QString viewBefore = viewText(*dlg);
    if (obstacle == FileSizeLimitMidBlock) {
        // Room for some 60 bytes more: the start line goes out, the rest does not.
        FileSizeLimit limit(rlim_t(earlier.size() + 60));
        QVERIFY(limit.ok);
        click(*dlg, IDC_BTN_SAVE_LOG);
    } else {
        click(*dlg, IDC_BTN_SAVE_LOG);
    }
    if (otherWriter >= 0)
        ::close(otherWriter);

    QCOMPARE(boxes.texts(),
             QStringList{QStringLiteral("The log could not be saved to %1: %2").arg(logFile(home), reason)});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(boxes.boxes.first().type, MB_ICONEXCLAMATION | MB_OK);
    QCOMPARE(dlg->m_bLogSaved, FALSE);
    QCOMPARE(viewText(*dlg), viewBefore);
    // Nothing was written anywhere: not to the obstacle, not beside it.
    QCOMPARE(snapshot(home), before);
}

void TestLogFile::folderCannotBeCreated_data()
{
    QTest::addColumn<QString>("homeName"); // below the test's folder
    QTest::addColumn<bool>("homeIsFile");

    QTest::newRow("home below a missing folder") << QStringLiteral("missing/home") << false;
    QTest::newRow("home is a regular file") << QStringLiteral("file") << true;
}

void TestLogFile::folderCannotBeCreated()
{
    QFETCH(QString, homeName);
    QFETCH(bool, homeIsFile);

    const QString root = m_home->path();
    const QString home = root + u'/' + homeName;
    if (homeIsFile)
        writeFile(home, "a file, not a folder\n");
    qputenv("HOME", QFile::encodeName(home));
    const QStringList before = snapshot(root);

    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->AddLog(QStringLiteral("\tline"));
    click(*dlg, IDC_BTN_SAVE_LOG);

    // The box names the folder and the system's reason.
    QCOMPARE(boxes.texts().size(), 1);
    const QString reason
        = homeIsFile ? QStringLiteral("Not a directory.") : QStringLiteral("No such file or directory.");
    QCOMPARE(boxes.texts().first(), QStringLiteral("Failed to Create Log File %1/Aldervane: %2").arg(home, reason));
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(boxes.boxes.first().type, MB_ICONEXCLAMATION | MB_OK);
    QCOMPARE(dlg->m_bLogSaved, FALSE);
    QCOMPARE(snapshot(root), before);
}

// Save Log of a long log writes its block in slices with the window's events between them: an event
// that comes during the save finds the file still short of the block, lines it logs are not in the
// block, and the view stays unsaved for them; the block is byte for byte the view as it was at the click.
void TestLogFile::longSaveLetsTheWindowGoOn()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const QString line
        = QStringLiteral("(Read) 1:2:3: ") + QChar(1) + QStringLiteral("x").repeated(4100) + QStringLiteral("\r\n");
    for (int n = 1; n <= 6000; ++n) { // about 24 MiB
        drav::SessionProbe(dlg->m_session).setLogLine(n);
        dlg->AddLog(line);
    }
    const QString viewAtClick = viewText(*dlg);
    const QString path = logFile(m_home->path());

    qint64 sizeDuringSave = -1;
    QTimer::singleShot(0, dlg.get(), [&] {
        sizeDuringSave = QFileInfo(path).size();
        drav::SessionProbe(dlg->m_session).setLogLine(6001);
        dlg->AddLog(QStringLiteral("(Driver) during the save\r\n"));
    });
    const Save save = clickSave(*dlg);
    QTRY_VERIFY_WITH_TIMEOUT(sizeDuringSave >= 0 && !dlg->IsSaving(), 60000);
    QVERIFY(boxes.boxes.isEmpty());

    const QByteArray file = readFile(path);
    const auto block = [&viewAtClick](const QByteArray& date) {
        QByteArray lines = viewAtClick.toLatin1();
        lines.replace("\n", "\r\r\n");
        return "\r\r\n\r\r\n<------------------Start Of Log -" + date + " -------------------------->\r\r\n" + lines
            + "<-------------------------End Of Log -" + date + " ------------------------->\r\r\n";
    };
    QVERIFY(matchesBlocks(file, QByteArray(), {save}, block));
    QVERIFY2(sizeDuringSave < file.size(), qPrintable(QStringLiteral("%1 of %2").arg(sizeDuringSave).arg(file.size())));
    QVERIFY(!file.contains("during the save"));
    QCOMPARE(dlg->m_bLogSaved, FALSE);

    // The next save has them, and leaves the view saved.
    clickSave(*dlg);
    dlg->FinishSaveNow();
    QVERIFY(readFile(path).contains("during the save"));
    QCOMPARE(dlg->m_bLogSaved, TRUE);
}

void TestLogFile::clearLogAsksFirst_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("savedBefore"); // a Save Log ran after the last line
    QTest::addColumn<bool>("cleared");

    QTest::newRow("Yes clears an unsaved view") << IDYES << false << true;
    QTest::newRow("Yes clears a saved view") << IDYES << true << true;
    QTest::newRow("No keeps an unsaved view") << IDNO << false << false;
    QTest::newRow("No keeps a saved view") << IDNO << true << false;
}

void TestLogFile::clearLogAsksFirst()
{
    QFETCH(int, answer);
    QFETCH(bool, savedBefore);
    QFETCH(bool, cleared);

    BoxRecorder boxes;
    auto dlg = makeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(7);
    dlg->AddLog(QStringLiteral("Command 1:2:3: X\r\n"));
    dlg->AddLog(QStringLiteral("\tY"));
    if (savedBefore) {
        click(*dlg, IDC_BTN_SAVE_LOG);
        QCOMPARE(dlg->m_bLogSaved, TRUE);
    }
    QVERIFY(boxes.boxes.isEmpty());
    const QString viewBefore = viewText(*dlg);
    const QByteArray fileBefore = readFile(logFile(m_home->path()));

    boxes.answers = {answer};
    click(*dlg, IDC_BTN_CLEAR_LOG);

    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Do You want to Clear the log?")});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Warning"));
    QCOMPARE(boxes.boxes.first().type, MB_YESNO); // no icon
    QCOMPARE(viewText(*dlg), cleared ? QString() : viewBefore);
    QCOMPARE(dlg->m_bLogSaved, (cleared || savedBefore) ? TRUE : FALSE);
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 7);
    // The file is never touched by Clear Log.
    QCOMPARE(readFile(logFile(m_home->path())), fileBefore);

    // The numbering goes on where it stood: the next command line is number 8 (the Read fails, as
    // nothing is connected, after its line was written).
    click(*dlg, IDC_BTN_READ);
    const QStringList lines = logLines(*dlg);
    QCOMPARE(lines.size(), cleared ? 2 : 5);
    QVERIFY2(lines.at(lines.size() - 2).startsWith(QStringLiteral("8-> (Read) ")), qPrintable(lines.join(u'|')));
    QCOMPARE(dlg->m_bLogSaved, FALSE);
}

void TestLogFile::journalFollowsTheLog_data()
{
    QTest::addColumn<int>("answer"); // to Clear Log's question

    QTest::newRow("Clear Log, Yes: the journal starts afresh") << IDYES;
    QTest::newRow("Clear Log, No: the journal keeps its lines") << IDNO;
}

void TestLogFile::journalFollowsTheLog()
{
    QFETCH(int, answer);

    // A journal folder of this test's own, so that the files in it are this console's alone.
    const QString state = m_home->path() + QStringLiteral("/state");
    qputenv("XDG_STATE_HOME", QFile::encodeName(state));
    const QString folder = state + QStringLiteral("/Test_DRAV");
    const auto journals = [&folder] { return QDir(folder).entryList({QStringLiteral("journal-*.log")}, QDir::Files); };

    BoxRecorder boxes;
    auto dlg = makeConsole();
    const QString path = dlg->m_logStore.journalPath();
    QCOMPARE(QFileInfo(path).absolutePath(), folder);
    QCOMPARE(journals(), QStringList{QFileInfo(path).fileName()});
    QCOMPARE(QFileInfo(folder).permissions()
                 & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFileDevice::Permissions());

    // The lines reach the disk within a second of the view, with nothing asking for it.
    QSignalSpy synced(&dlg->m_logStore, &drav::LogStore::journalSynced);
    drav::SessionProbe(dlg->m_session).setLogLine(7);
    dlg->AddLog(QStringLiteral("Command 1:2:3: X\r\n"));
    dlg->AddLog(QStringLiteral("\tY"));
    QVERIFY(synced.wait(5000));
    QCOMPARE(readFile(path), QByteArray("7-> Command 1:2:3: X\n \n7-> \tY \n"));

    boxes.answers = {answer};
    click(*dlg, IDC_BTN_CLEAR_LOG);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Do You want to Clear the log?")});
    const QString now = dlg->m_logStore.journalPath();
    if (answer == IDYES) {
        // The cleared lines are gone from the disk too: one journal, empty, whatever its name.
        QCOMPARE(journals(), QStringList{QFileInfo(now).fileName()});
        QCOMPARE(readFile(now), QByteArray());
        drav::SessionProbe(dlg->m_session).setLogLine(8);
        dlg->AddLog(QStringLiteral("\tZ"));
        QVERIFY(synced.wait(5000));
        QCOMPARE(readFile(now), QByteArray("8-> \tZ \n"));
    } else {
        QCOMPARE(now, path);
        QCOMPARE(readFile(path), QByteArray("7-> Command 1:2:3: X\n \n7-> \tY \n"));
    }

    // The window's end is the console's normal end: nothing is left to recover.
    dlg.reset();
    QCOMPARE(journals(), QStringList());
    QVERIFY(drav::LogJournal::leftoverJournals(folder).isEmpty());
}

void TestLogFile::journalThatFailsIsSaidOnce()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(1);
    dlg->AddLog(QStringLiteral("Command 1:2:3: before\r\n"));
    dlg->m_logStore.syncJournal();
    const QString path = dlg->m_logStore.journalPath();
    QVERIFY(dlg->m_logStore.hasJournal());
    QVERIFY(boxes.boxes.isEmpty());

    {
        // The disk fills up, in small: the journal takes a hundred bytes more, then no more.
        const FileSizeLimit limit(rlim_t(QFileInfo(path).size() + 100));
        QVERIFY(limit.ok);
        for (int n = 0; n < 20; ++n)
            dlg->AddLog(QStringLiteral("\treply %1 with some length to it").arg(n));
        QTRY_COMPARE(boxes.boxes.size(), 1);
    }
    QCOMPARE(boxes.texts(),
             QStringList{QStringLiteral("The log cannot be kept on disk: %1: File too large. The console goes on with "
                                        "the log in memory alone, where a crash would lose it.")
                             .arg(path)});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(boxes.boxes.first().type, MB_ICONEXCLAMATION | MB_OK);
    QVERIFY(!dlg->m_logStore.hasJournal());

    // The console goes on: more lines, no more boxes, and Save Log holds every line of the view.
    for (int n = 20; n < 40; ++n)
        dlg->AddLog(QStringLiteral("\treply %1").arg(n));
    dlg->m_logStore.syncJournal();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(logLines(*dlg).size(), 2 + 40);
    QCOMPARE(logLines(*dlg).last(), QStringLiteral("1-> \treply 39 "));
    const QString view = dlg->m_richLog.GetWindowText();
    const Save save = clickSave(*dlg);
    QCOMPARE(boxes.boxes.size(), 1);
    const auto block = [&view](const QByteArray& date) { return drav::LogBlockBytes(view, QString::fromLatin1(date)); };
    QVERIFY(matchesBlocks(readFile(logFile(m_home->path())), QByteArray(), {save}, block));
    QCOMPARE(dlg->m_bLogSaved, TRUE);
}

QTEST_MAIN(TestLogFile)
#include "tst_logfile.moc"
