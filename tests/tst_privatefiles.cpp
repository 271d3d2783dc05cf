// SPDX-License-Identifier: MIT
// The one check of a private folder that the journal, the log file and the recorder share, and the one
// look-up of the home folder: real folders in a temporary folder, with the modes set on them.
#include "engine/PrivateFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

using drav::CheckPrivateFolder;
using drav::FileDescriptor;
using drav::PrivateFolderCheck;
using drav::PrivateFolderRules;
using Fault = drav::PrivateFolderCheck::Fault;

// Puts the enum into Qt's meta-type system, through which addColumn and QFETCH pass each value.
// The macro specialises a Qt template, so it stands at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(drav::PrivateFolderCheck::Fault)

namespace {

// O_DIRECTORY makes the open fail on anything but a folder. The caller owns the descriptor, or
// gets -1.
int OpenFolder(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The mask keeps the sticky and set-id bits beside the nine permission bits. A failed stat gives
// 0, a mode that no row of folderMode expects.
mode_t ModeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(0);
}

} // namespace

class TestPrivateFiles : public QObject {
    Q_OBJECT
private slots:
    void folderMode_data();
    void folderMode();
    void folderOwner();
    void folderThatCannotBeRead();
    void descriptorClosedUnlessReleased();
    void homeFolder_data();
    void homeFolder();
};

void TestPrivateFiles::folderMode_data()
{
    QTest::addColumn<uint>("mode");
    QTest::addColumn<bool>("takeBack");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<uint>("modeAfter");
    QTest::newRow("0700") << 0700U << false << Fault::None << 0700U;
    // Others may read and enter: only their write bits (022) count as a fault.
    QTest::newRow("0755") << 0755U << false << Fault::None << 0755U;
    QTest::newRow("group writes") << 0770U << false << Fault::OthersWrite << 0770U;
    QTest::newRow("others write") << 0703U << false << Fault::OthersWrite << 0703U;
    QTest::newRow("group write taken back") << 0775U << true << Fault::None << 0755U;
    // Only the write bits go: 01777 without 022 is 01755, so the sticky bit has to survive.
    QTest::newRow("sticky, everyone's write taken back") << 01777U << true << Fault::None << 01755U;
    QTest::newRow("nothing to take back") << 0700U << true << Fault::None << 0700U;
}

void TestPrivateFiles::folderMode()
{
    QFETCH(uint, mode);
    QFETCH(bool, takeBack);
    QFETCH(Fault, fault);
    QFETCH(uint, modeAfter);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString folder = temp.filePath(QStringLiteral("folder"));
    QVERIFY(::mkdir(QFile::encodeName(folder).constData(), 0700) == 0);
    // The umask trims the mode given to mkdir but not the one given to chmod, so only this call
    // sets the row's exact bits.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode) == 0);
    const FileDescriptor fd(OpenFolder(folder));
    QVERIFY(fd.get() >= 0);
    PrivateFolderRules rules;
    rules.takeBackOthersWrite = takeBack;
    const PrivateFolderCheck check = CheckPrivateFolder(fd.get(), rules);
    QCOMPARE(check.fault, fault);
    QCOMPARE(check.isPrivate(), fault == Fault::None);
    // The reported mode must be the one after any take-back, and the next line holds the folder on
    // disk to the same value.
    QCOMPARE(uint(check.mode & 07777), modeAfter);
    QCOMPARE(uint(ModeOf(folder)), modeAfter);
    QCOMPARE(check.owner, ::geteuid());
}

void TestPrivateFiles::folderOwner()
{
    // A folder of another user: made and given away when the test runs as root, the root folder otherwise.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QString folder = QStringLiteral("/");
    uid_t owner = 0;
    // Only root can give a folder away, and for root the root folder would be its own, so each
    // kind of user needs a different folder.
    if (::geteuid() == 0) {
        folder = temp.filePath(QStringLiteral("theirs"));
        owner = 65534;
        QVERIFY(::mkdir(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), owner, owner) == 0);
    } else if ((ModeOf(folder) & (S_IWGRP | S_IWOTH)) != 0) {
        QSKIP("the root folder is writable by others here");
    }
    const FileDescriptor fd(OpenFolder(folder));
    QVERIFY(fd.get() >= 0);
    // As root, the owner is 65534 and both rounds expect OtherOwner. Otherwise the owner is 0: the
    // first round expects OtherOwner, the second None.
    for (const bool rootMayOwn : {false, true}) {
        PrivateFolderRules rules;
        rules.rootMayOwn = rootMayOwn;
        rules.takeBackOthersWrite = true;
        const PrivateFolderCheck check = CheckPrivateFolder(fd.get(), rules);
        QCOMPARE(check.owner, owner);
        // Root may own a folder only where the rules let it; another user never.
        const bool allowed = rootMayOwn && owner == 0;
        QCOMPARE(check.fault, allowed ? Fault::None : Fault::OtherOwner);
    }
    // Both rounds asked for the take-back, yet the mode must still read 0755.
    QCOMPARE(ModeOf(folder) & 0777, mode_t(0755));
}

void TestPrivateFiles::folderThatCannotBeRead()
{
    // No open file has the number -1, so the system's own error, EBADF, must come through in the
    // result.
    const PrivateFolderCheck check = CheckPrivateFolder(-1, PrivateFolderRules{});
    QCOMPARE(check.fault, Fault::Unreadable);
    QCOMPARE(check.error, EBADF);
    QVERIFY(!check.isPrivate());
}

void TestPrivateFiles::descriptorClosedUnlessReleased()
{
    // Plain numbers, declared outside the block so that they outlive both owners.
    int kept = -1;
    int closed = -1;
    {
        FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        FileDescriptor second(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        QVERIFY(first.get() >= 0 && second.get() >= 0);
        closed = first.get();
        kept = second.release();
        QCOMPARE(second.get(), -1);
    }
    // Nothing is opened after the block, so the closed number can't have been reused. errno is
    // read straight after, before another call can change it.
    QCOMPARE(::fcntl(closed, F_GETFD), -1);
    QCOMPARE(errno, EBADF);
    QVERIFY(::fcntl(kept, F_GETFD) >= 0);
    // After release() the test owns this descriptor and has to close it.
    QCOMPARE(::close(kept), 0);
}

void TestPrivateFiles::homeFolder_data()
{
    // The optional tells an unset variable (no value) from one set to nothing (a value that is
    // empty).
    QTest::addColumn<std::optional<QByteArray>>("home");
    QTest::addColumn<bool>("fromDatabase");
    QTest::newRow("HOME set") << std::optional<QByteArray>("/tmp/some home") << false;
    QTest::newRow("HOME empty") << std::optional<QByteArray>(QByteArray()) << true;
    QTest::newRow("HOME unset") << std::optional<QByteArray>() << true;
}

void TestPrivateFiles::homeFolder()
{
    QFETCH(std::optional<QByteArray>, home);
    QFETCH(bool, fromDatabase);
    const QByteArray saved = qgetenv("HOME");
    // qgetenv gives an empty result for both unset and empty, so this flag decides how HOME is
    // restored.
    const bool wasSet = qEnvironmentVariableIsSet("HOME");
    if (home)
        qputenv("HOME", *home);
    else
        qunsetenv("HOME");
    // The result is kept and HOME put back before the first check, because a failed check returns
    // at once and would leave the changed value to later tests.
    const QString got = drav::HomeFolder();
    if (wasSet)
        qputenv("HOME", saved);
    else
        qunsetenv("HOME");
    const passwd* pw = ::getpwuid(::getuid());
    QVERIFY(pw);
    // home is dereferenced only when the database isn't expected, which is the one row where HOME
    // has a usable value.
    QCOMPARE(got, fromDatabase ? QString::fromLocal8Bit(pw->pw_dir) : QString::fromLocal8Bit(*home));
}

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_privatefiles.moc"
