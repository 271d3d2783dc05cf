// SPDX-License-Identifier: MIT
// Save Log's way to the log file: never through a symbolic link, never into a folder or a file that
// another user can write, and nothing written at all when it refuses; the same for a block handed over
// in pieces, which is either whole in the file or not there at all. Each case is built in a folder of
// the test's own; the whole folder is compared before and after a refused save.
#include "engine/LogFile.h"
#include "sim/HeadSimulator.h"
#include "support/LogFileTestSupport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

using drav::AppendToLogFileInFolder;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const QString kFileName = QStringLiteral("DRAVLog.txt");

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<cannot read>");
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs `work` in a child process that has given up root for nobody, and returns what it returned;
// nothing when the child could not become nobody. Root passes every permission check, so this is
// the way to meet a folder that may not be written.
std::optional<QString> runAsNobody(const std::function<QString()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        QByteArray result("-");
        if (::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0)
            result = "+" + work().toUtf8();
        const char* data = result.constData();
        qsizetype left = result.size();
        while (left > 0) {
            const ssize_t written = ::write(fds[1], data, size_t(left));
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray result;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        result.append(buffer, got);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || !result.startsWith('+'))
        return std::nullopt;
    return QString::fromUtf8(result.mid(1));
}

// A block handed to the sink in pieces of `pieceSize` bytes; counts the calls of the producer.
struct PieceProducer {
    QByteArray block;
    qsizetype pieceSize = 7;
    int calls = 0;

    drav::LogBlockProducer producer()
    {
        return [this](const drav::LogBlockSink& sink) {
            ++calls;
            for (qsizetype at = 0; at < block.size(); at += pieceSize) {
                if (!sink(QByteArrayView(block.constData() + at, std::min(pieceSize, block.size() - at))))
                    return false;
            }
            return true;
        };
    }
};

// Saves `block` whole, or in pieces through the producer.
QString save(const QString& folder, const QString& fileName, const QByteArray& block, bool inPieces)
{
    if (!inPieces)
        return AppendToLogFileInFolder(folder, fileName, block);
    PieceProducer pieces{block};
    return AppendToLogFileInFolder(folder, fileName, pieces.producer());
}

// Sets the umask for one test and puts the old one back.
struct Umask {
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    mode_t saved;
};

// Cases of this file's own, beside the shared table of unsafe places (numbered apart from it).
enum Case {
    FolderIsFile = 100,
    FileIsFolder,
    FileIsPipe,
    HomeIsFile,
    HomeMissing,
    NotAFileName,
};

// Runs drav with `arguments`, its standard error going to `errFile`; returns its exit status (-1: no
// normal exit). posix_spawn, as the other tests that start drav, so that nothing of this process runs
// in the child.
int runDrav(const QStringList& arguments, const QString& errFile)
{
    QList<QByteArray> argumentBytes{QByteArrayLiteral(DRAV_CLI)};
    for (const QString& argument : arguments)
        argumentBytes << argument.toUtf8();
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const QByteArray errName = QFile::encodeName(errFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

class TestLogFileSafety : public QObject {
    Q_OBJECT

private slots:
    void refusedAndNothingWritten_data();
    void refusedAndNothingWritten();
    void readOnlyHomeAsAnotherUser();
    void appendsInItsOwnFolder_data();
    void appendsInItsOwnFolder();
    void piecesAreWholeOrNothing_data();
    void piecesAreWholeOrNothing();
    void dravLogRefusedAlike_data();
    void dravLogRefusedAlike();
};

void TestLogFileSafety::refusedAndNothingWritten_data()
{
    QTest::addColumn<int>("situation");
    QTest::addColumn<QString>("message"); // {folder} and {path} stand for the folder and the file
    QTest::addColumn<bool>("inPieces");   // the block handed over by a producer, in pieces

    const auto saved = [](const char* reason) {
        return QStringLiteral("The log could not be saved to {path}: ") + QLatin1String(reason);
    };
    QList<std::tuple<const char*, int, QString>> cases;
    // Links and places other users can write: the table every writer of the programs is held to.
    for (const UnsafePlaceCase& unsafe : unsafePlaceCases())
        cases.append({unsafe.name, int(unsafe.place), saved("") + unsafe.reason});
    cases += QList<std::tuple<const char*, int, QString>>{
        // The reasons that were there before stay as they were.
        {"folder name is a regular file", FolderIsFile, saved("Not a directory.")},
        {"file name is a folder", FileIsFolder, saved("Is a directory.")},
        {"file name is a pipe", FileIsPipe, saved("Not a regular file.")},
        // mkdir fails with ENOTDIR and ENOENT here, for root as for anyone.
        {"home is a regular file", HomeIsFile, QStringLiteral("Failed to Create Log File {folder}: Not a directory.")},
        {"home is missing", HomeMissing,
         QStringLiteral("Failed to Create Log File {folder}: No such file or directory.")},
        {"file name with a slash", NotAFileName, saved("Not a file name.")},
    };
    for (const bool inPieces : {false, true}) {
        for (const auto& [name, situation, message] : cases)
            QTest::addRow("%s%s", name, inPieces ? ", in pieces" : "") << int(situation) << message << inPieces;
    }
}

void TestLogFileSafety::refusedAndNothingWritten()
{
    QFETCH(int, situation);
    QFETCH(QString, message);
    QFETCH(bool, inPieces);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QString home = root.path() + QStringLiteral("/home");
    const QString outside = root.path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkdir(home));
    QVERIFY(QDir().mkdir(outside));
    QVERIFY(writeFile(outside + QStringLiteral("/target.txt"), "kept as it is\n"));
    const QByteArray earlier("earlier block\r\r\n");

    const auto folder = [&home] { return home + QStringLiteral("/Aldervane"); };
    const auto file = [&] { return folder() + u'/' + kFileName; };
    const auto makeFolder
        = [&](mode_t mode) { return QDir().mkdir(folder()) && ::chmod(encoded(folder()).constData(), mode) == 0; };
    QString fileName = kFileName;
    if (situation < FolderIsFile) {
        const QString skip = makeUnsafePlace(UnsafePlace(situation), folder(), kFileName, outside);
        QVERIFY2(!skip.startsWith(u"failed"), qPrintable(skip));
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
    }
    switch (Case(situation)) {
    case FolderIsFile:
        QVERIFY(writeFile(folder(), earlier));
        break;
    case FileIsFolder:
        QVERIFY(makeFolder(0755));
        QVERIFY(QDir().mkdir(file()));
        break;
    case FileIsPipe:
        QVERIFY(makeFolder(0755));
        QCOMPARE(::mkfifo(encoded(file()).constData(), 0644), 0);
        break;
    case HomeIsFile:
        home = root.path() + QStringLiteral("/home/file");
        QVERIFY(writeFile(home, earlier));
        break;
    case HomeMissing:
        home = root.path() + QStringLiteral("/home/missing");
        break;
    case NotAFileName:
        QVERIFY(makeFolder(0755));
        fileName = QStringLiteral("../DRAVLog.txt");
        break;
    }
    const QStringList before = snapshotOf(root.path());

    // A refused block in pieces is not even asked for: nothing of a week's log is read for nothing.
    PieceProducer pieces{QByteArray("block that must not land\r\r\n")};
    const QString reason = inPieces ? AppendToLogFileInFolder(folder(), fileName, pieces.producer())
                                    : AppendToLogFileInFolder(folder(), fileName, pieces.block);

    const QString path = folder() + u'/' + fileName;
    message.replace(QStringLiteral("{folder}"), folder()).replace(QStringLiteral("{path}"), path);
    QCOMPARE(reason, message);
    QCOMPARE(snapshotOf(root.path()), before);
    QCOMPARE(pieces.calls, 0);
}

// A home that nobody may write to: root would create the folder all the same, so the save runs as
// nobody in a child process.
void TestLogFileSafety::readOnlyHomeAsAnotherUser()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString home = root.path() + QStringLiteral("/home");
    QVERIFY(QDir().mkdir(home));
    QCOMPARE(::chmod(encoded(root.path()).constData(), 0755), 0);
    QCOMPARE(::chmod(encoded(home).constData(), 0555), 0);
    const QString folder = home + QStringLiteral("/Aldervane");
    const QStringList before = snapshotOf(root.path());

    const auto save = [&folder] { return AppendToLogFileInFolder(folder, kFileName, QByteArray("block\r\r\n")); };
    std::optional<QString> reason;
    if (::geteuid() == 0) {
        reason = runAsNobody(save);
        QVERIFY2(reason.has_value(), "the child process could not become nobody");
    } else {
        reason = save();
    }

    QCOMPARE(*reason, QStringLiteral("Failed to Create Log File %1: Permission denied.").arg(folder));
    QCOMPARE(snapshotOf(root.path()), before);
    QCOMPARE(::chmod(encoded(home).constData(), 0755), 0); // so that the folder can be removed
}

void TestLogFileSafety::appendsInItsOwnFolder_data()
{
    QTest::addColumn<bool>("folderThere");
    QTest::addColumn<bool>("fileThere");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("folderMode"); // what the folder holds afterwards
    QTest::addColumn<uint>("fileMode");
    QTest::addColumn<bool>("inPieces");

    for (const bool inPieces : {false, true}) {
        const char* how = inPieces ? ", in pieces" : "";
        QTest::addRow("folder missing: made, 0777 less umask 022%s", how)
            << false << false << 022u << 0755u << 0644u << inPieces;
        QTest::addRow("folder missing, umask 077%s", how) << false << false << 077u << 0700u << 0600u << inPieces;
        // Many desktops run with umask 002: the folder made here must not then be refused as group-writable.
        QTest::addRow("folder missing, umask 002: made without group write%s", how)
            << false << false << 002u << 0755u << 0644u << inPieces;
        QTest::addRow("folder there, file missing%s", how) << true << false << 022u << 0700u << 0644u << inPieces;
        QTest::addRow("folder and file there%s", how) << true << true << 022u << 0700u << 0600u << inPieces;
    }
}

void TestLogFileSafety::appendsInItsOwnFolder()
{
    QFETCH(bool, folderThere);
    QFETCH(bool, fileThere);
    QFETCH(uint, mask);
    QFETCH(uint, folderMode);
    QFETCH(uint, fileMode);
    QFETCH(bool, inPieces);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.path() + QStringLiteral("/Aldervane");
    const QString file = folder + u'/' + kFileName;
    QByteArray expected;
    if (folderThere) {
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(encoded(folder).constData(), 0700), 0);
    }
    if (fileThere) {
        expected = "earlier block\r\r\n";
        QVERIFY(writeFile(file, expected));
        QCOMPARE(::chmod(encoded(file).constData(), 0600), 0);
    }

    const Umask umask(mode_t(mask & 0777));
    const QByteArray first("\r\r\n<--- first block --->\r\r\nline\r\r\n");
    const QByteArray second("\r\r\n<--- second block --->\r\r\n\0zero\r\r\n", 36);
    QCOMPARE(save(folder, kFileName, first, inPieces), QString());
    expected += first;
    QCOMPARE(readFile(file), expected);
    QCOMPARE(save(folder, kFileName, second, inPieces), QString());
    expected += second;
    QCOMPARE(readFile(file), expected);

    struct stat info {};
    QCOMPARE(::lstat(encoded(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(uint(info.st_mode & 07777), folderMode);
    QCOMPARE(info.st_uid, ::geteuid());
    QCOMPARE(::lstat(encoded(file).constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(uint(info.st_mode & 07777), fileMode);
    // Only the file was made in the folder.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{kFileName});
}

void TestLogFileSafety::piecesAreWholeOrNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason"); // empty: appended

    QTest::newRow("every piece taken") << QStringLiteral("whole") << QString();
    // A full disk in small: some pieces land, then a write fails.
    QTest::newRow("file-size limit reached after some pieces")
        << QStringLiteral("limit") << QStringLiteral("The log could not be saved to {path}: File too large.");
    // The lines to save could not be read (the journal failed under the store): what went out is taken back.
    QTest::newRow("producer stops after some pieces")
        << QStringLiteral("stop")
        << QStringLiteral("The log could not be saved to {path}: The log's lines could not be read back.");
}

void TestLogFileSafety::piecesAreWholeOrNothing()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.path() + QStringLiteral("/Aldervane");
    const QString file = folder + u'/' + kFileName;
    QVERIFY(QDir().mkdir(folder));
    QCOMPARE(::chmod(encoded(folder).constData(), 0700), 0);
    const QByteArray earlier("earlier block\r\r\n");
    QVERIFY(writeFile(file, earlier));

    // Two hundred pieces of 1000 bytes, each telling its number, so that a piece lost, doubled or out of
    // order would show in the file.
    QByteArray block;
    for (int n = 0; n < 200; ++n)
        block += QByteArray::number(n).rightJustified(998, '.') + "\r\n";
    PieceProducer pieces{block, 1000};
    drav::LogBlockProducer producer = pieces.producer();
    int handed = 0;
    if (how == u"stop") {
        producer = [&](const drav::LogBlockSink& sink) {
            ++pieces.calls;
            for (; handed < 50; ++handed)
                if (!sink(QByteArrayView(block.constData() + handed * 1000, 1000)))
                    return false;
            return false;
        };
    }
    QString got;
    if (how == u"limit") {
        const FileSizeLimit limit(rlim_t(earlier.size() + 100'000));
        QVERIFY(limit.ok);
        got = AppendToLogFileInFolder(folder, kFileName, producer);
    } else {
        got = AppendToLogFileInFolder(folder, kFileName, producer);
    }

    QCOMPARE(got, QString(reason).replace(QStringLiteral("{path}"), file));
    QCOMPARE(pieces.calls, 1);
    QCOMPARE(readFile(file), reason.isEmpty() ? earlier + block : earlier);
    if (how == u"stop")
        QCOMPARE(handed, 50);
}

void TestLogFileSafety::dravLogRefusedAlike_data()
{
    QTest::addColumn<int>("place");
    QTest::addColumn<QString>("reason"); // {folder} stands for the folder

    for (const UnsafePlaceCase& unsafe : unsafePlaceCases())
        QTest::newRow(unsafe.name) << int(unsafe.place) << unsafe.reason;
}

// drav's --log against a simulated head: the log's place is refused with Save Log's reason before
// anything connects (the head hears nothing), and nothing is written anywhere, the link's target included.
void TestLogFileSafety::dravLogRefusedAlike()
{
    QFETCH(int, place);
    QFETCH(QString, reason);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QTemporaryDir errors;
    QVERIFY(errors.isValid());
    const QString outside = root.path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkdir(outside));
    QVERIFY(writeFile(outside + QStringLiteral("/target.txt"), "kept as it is\n"));
    const QString folder = root.path() + QStringLiteral("/logs");
    const QString path = folder + QStringLiteral("/drav.txt");
    const QString skip = makeUnsafePlace(UnsafePlace(place), folder, QStringLiteral("drav.txt"), outside);
    QVERIFY2(!skip.startsWith(u"failed"), qPrintable(skip));
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const QStringList before = snapshotOf(root.path());

    // The function drav calls with the block, in this process...
    QCOMPARE(drav::AppendToLogFile(path, QByteArray("block\r\r\n")),
             QString(reason).replace(QStringLiteral("{folder}"), folder));
    QCOMPARE(snapshotOf(root.path()), before);

    // ...and drav itself, before it reaches the head.
    drav::sim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.quiet = true;
    drav::sim::HeadSimulator head(options);
    const int port = head.start();
    QVERIFY(port > 0);
    const QString errFile = errors.path() + QStringLiteral("/err.txt");
    const int status = runDrav({QStringLiteral("--head"), QStringLiteral("127.0.0.1:%1").arg(port),
                                QStringLiteral("--log"), path, QStringLiteral("read")},
                               errFile);
    const QString err = QString::fromUtf8(readFile(errFile));
    QCOMPARE(status, 2);
    QCOMPARE(err,
             QStringLiteral("drav: --log: cannot write the log file \"%1\": %2\n")
                 .arg(path, QString(reason).replace(QStringLiteral("{folder}"), folder)));
    QCOMPARE(head.connectionCount(), 0);
    QVERIFY(head.frames().empty());
    QCOMPARE(snapshotOf(root.path()), before);
}

QTEST_GUILESS_MAIN(TestLogFileSafety)
#include "tst_logfilesafety.moc"
