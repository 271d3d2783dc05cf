// SPDX-License-Identifier: MIT
// How the console's process ends (its own main(), with a driver that plays on its window): Esc while a
// script's thread is still in a long native call ends the process at once with its status, without the
// teardown of statics and Qt's globals that would race with that thread, and keeps the unsaved log's
// journal for the next start; with no such thread it ends as it always has.
#include "support/EngineFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

struct Ended {
    bool finished = false; // within the time limit
    bool normalExit = false;
    int exitCode = -1;
    QString out;
};

// The driver as a child process, its output in a file. posix_spawn rather than QProcess, as the close-flow
// tests do: ThreadSanitizer mishandles the clone that Qt 6.4 starts a child with.
Ended runDriver(const QStringList& arguments, const QList<QByteArray>& extraEnvironment, const QString& folder,
                int timeoutMs)
{
    QList<QByteArray> argumentBytes{QByteArrayLiteral(DRAV_CONSOLE_EXIT_DRIVER)};
    for (const QString& argument : arguments)
        argumentBytes << argument.toUtf8();
    QList<QByteArray> environmentBytes;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray text(*entry);
        if (!text.startsWith("HOME=") && !text.startsWith("QT_QPA_PLATFORM=") && !text.startsWith("XDG_STATE_HOME="))
            environmentBytes << text;
    }
    environmentBytes << "HOME=" + QFile::encodeName(folder)
                     << "XDG_STATE_HOME=" + QFile::encodeName(folder + QStringLiteral("/state"))
                     << QByteArrayLiteral("QT_QPA_PLATFORM=offscreen") << extraEnvironment;
    const auto pointers = [](QList<QByteArray>& texts) {
        std::vector<char*> out;
        for (QByteArray& text : texts)
            out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<char*> argv = pointers(argumentBytes);
    std::vector<char*> envp = pointers(environmentBytes);
    const QByteArray outPath = QFile::encodeName(folder + QStringLiteral("/out.txt"));

    Ended ended;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return ended;
    pollfd end{int(::syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0};
    ended.finished = end.fd >= 0 && ::poll(&end, 1, timeoutMs) == 1;
    if (end.fd >= 0)
        ::close(end.fd);
    if (!ended.finished)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended.normalExit = WIFEXITED(status);
    ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile out(folder + QStringLiteral("/out.txt"));
    if (out.open(QIODevice::ReadOnly))
        ended.out = QString::fromUtf8(out.readAll());
    return ended;
}

} // namespace

class TestConsoleExit : public QObject {
    Q_OBJECT

private slots:
    void escWithAScriptThreadLetGo_data();
    void escWithAScriptThreadLetGo();
};

void TestConsoleExit::escWithAScriptThreadLetGo_data()
{
    QTest::addColumn<bool>("afterEnd");      // Esc only once the script has ended
    QTest::addColumn<bool>("exitsAtOnce");   // the process skips exit()'s teardown
    QTest::addColumn<QByteArray>("endLine"); // the script's last line in the kept log
    QTest::newRow("Esc during a long sort")
        << false << true << QByteArray("(Script) sort.js stopped: the console is closing");
    QTest::newRow("Esc after the script ended") << true << false << QByteArray("(Script) sort.js passed");
}

void TestConsoleExit::escWithAScriptThreadLetGo()
{
    QFETCH(bool, afterEnd);
    QFETCH(bool, exitsAtOnce);
    QFETCH(QByteArray, endLine);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // A sort of this many numbers runs far longer than the test waits for the process, so the process can
    // only have ended while the script's thread was still in it; after the end, a short one.
    const int count = afterEnd ? 1000 : 3000000;
    QFile script(folder.filePath(QStringLiteral("sort.js")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("var a = [];\nfor (var i = 0; i < %1; ++i) a.push((i * 7919) % 300007);\n"
                                "log('sorting');\na.sort();\nhead.send('A1');\n")
                     .arg(count)
                     .toUtf8());
    script.close();

    HeadFixture head;
    QList<QByteArray> environment{"DRAV_TEST_SCRIPT=" + QFile::encodeName(script.fileName())};
    if (afterEnd)
        environment << QByteArrayLiteral("DRAV_TEST_ESC_AFTER_END=1");
    const Ended ended
        = runDriver({QStringLiteral("--port"), QString::number(head.port)}, environment, folder.path(), 60000);
    QVERIFY2(ended.finished, qPrintable(ended.out));
    QVERIFY2(ended.normalExit, qPrintable(ended.out));
    QCOMPARE(ended.exitCode, 0);
    QVERIFY2(ended.out.contains(QStringLiteral("esc\n")), qPrintable(ended.out));
    QCOMPARE(ended.out.contains(QStringLiteral("atexit\n")), !exitsAtOnce);
    // The head got the script's command only when the script ran to its end.
    const QStringList bodies = receivedBodies(*head.head);
    QCOMPARE(bodies.contains(QStringLiteral("A1")), afterEnd);

    // Esc leaves the unsaved log in its journal, offered at the next start.
    const QString journal = ended.out.section(QStringLiteral("journal\t"), 1).section(u'\n', 0, 0);
    QVERIFY2(!journal.isEmpty(), qPrintable(ended.out));
    // Under a name that says how its console ended, in the folder the window's journal was in.
    const QDir journals = QFileInfo(journal).absoluteDir();
    const QStringList kept = journals.entryList({QStringLiteral("*.unsaved.log")}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QFile keptFile(journals.filePath(kept.first()));
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    const QByteArray text = keptFile.readAll();
    QVERIFY2(text.contains("(Script) sort.js started: ") && text.contains(endLine), text.constData());
}

QTEST_GUILESS_MAIN(TestConsoleExit)
#include "tst_consoleexit.moc"
