// SPDX-License-Identifier: MIT
// Run Script... in the window's menu, against the simulated head on a real loopback connection: the
// script's commands and replies in the log (numbered, labelled), the progress window (its lines, Stop and
// how the run ended), the refusals, the cleanliness timer that waits for a script, the recent scripts,
// and closing the window while a script runs. What the head received is read from the head itself.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "platform/FileDialog.h"
#include "window/ScriptProgress.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace {

const QString kSkippedTick = QStringLiteral("Cleanliness timer: a script is running; this test is skipped.");

// The script that Run Script... started has ended (it runs on a thread of its own, and its end comes
// through the window's event loop). The wait stops at the end, before the window handles anything more.
bool scriptEnds(const CTest_DRAVDlg& dlg)
{
    if (!dlg.IsScriptRunning())
        return true;
    QSignalSpy ended(dlg.scriptProgress(), &ScriptProgress::ended);
    return ended.wait(30000) || !ended.isEmpty();
}

// Answers the open dialog with a path and keeps the folder it was offered.
struct ScriptChooser {
    explicit ScriptChooser(QString answer) : path(std::move(answer))
    {
        SetOpenFileHandler([this](const OpenFileRequest& request) {
            ++asked;
            offeredFolder = request.folder;
            return path;
        });
    }
    ~ScriptChooser() { SetOpenFileHandler({}); }
    ScriptChooser(const ScriptChooser&) = delete;
    ScriptChooser& operator=(const ScriptChooser&) = delete;

    QString path;
    QString offeredFolder;
    int asked = 0;
};

QString writeScript(const QTemporaryDir& dir, const QString& name, const QString& source)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(source.toUtf8()) != source.toUtf8().size())
        return {};
    return path;
}

// A console connected to a head, the "Successfully Connected" box answered.
struct ConnectedConsole {
    explicit ConnectedConsole(drav::sim::Options options = {}) : fixture(options)
    {
        dlg = makeConsole();
        connectConsole(*dlg, fixture.port);
    }
    // Remote mode on and its reply are in the log.
    bool ready() const
    {
        return QTest::qWaitFor([this] { return logLines(*dlg).size() >= 3; }, 5000);
    }
    QStringList bodies() const { return receivedBodies(*fixture.head); }

    HeadFixture fixture;
    std::unique_ptr<CTest_DRAVDlg> dlg;
};

// The log lines from the one that says `first` on, without the blank line that follows each command.
QStringList linesFrom(const CTest_DRAVDlg& dlg, const QString& first)
{
    QStringList out;
    bool found = false;
    for (const QString& line : logLines(dlg)) {
        found = found || line.contains(first);
        if (found && !line.trimmed().isEmpty())
            out << line;
    }
    return out;
}

QStringList menuIds(CTest_DRAVDlg& dlg)
{
    QStringList out;
    for (const CMenu::Item& item : dlg.GetSystemMenu(FALSE)->items())
        out << QString::number(item.id, 16);
    return out;
}

QString menuText(CTest_DRAVDlg& dlg, UINT id)
{
    for (const CMenu::Item& item : dlg.GetSystemMenu(FALSE)->items())
        if (item.id == id && !(item.flags & CMenu::MF_SEPARATOR))
            return item.text;
    return QStringLiteral("<no item>");
}

// The controls that send to the head, which are grey while a script runs.
const int kSendingControls[] = {IDC_BTN_CONNECT,    IDC_BTN_READ,           IDC_BTN_BLACK,       IDC_BTN_WHITE,
                                IDC_BTN_GREEN,      IDC_BTN_START_RUN,      IDC_BTN_STOP_RUN,    IDC_BTN_VOL_TEMP,
                                IDC_BTN_BUILD_SEND, IDC_BTN_DOWNLOAD_SETUP, IDC_BTN_CALIBRATION, IDC_BTN_CLEANLINESS};

QList<int> enabledSendingControls(const CTest_DRAVDlg& dlg)
{
    QList<int> enabled;
    for (const int id : kSendingControls)
        if (dlg.GetDlgItem(id)->isEnabled())
            enabled << id;
    return enabled;
}

} // namespace

class TestWindowScript : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void runsFromTheMenu_data();
    void runsFromTheMenu();
    void stopEndsAfterTheCurrentReply();
    void syntaxErrorIsReportedBeforeAnything_data();
    void syntaxErrorIsReportedBeforeAnything();
    void scriptOverTheMemoryBound();
    void refused_data();
    void refused();
    void timerTickSkippedWhileAScriptRuns();
    void closingWhileAScriptRuns_data();
    void closingWhileAScriptRuns();
    void endlessLoopLeavesTheWindowAnswering_data();
    void endlessLoopLeavesTheWindowAnswering();
    void nativeCallLeavesTheWindowAnswering_data();
    void nativeCallLeavesTheWindowAnswering();
    void endsMidWaitWithoutANestedLoop_data();
    void endsMidWaitWithoutANestedLoop();
    void recentScripts();

private:
    QTemporaryDir m_dir;
};

void TestWindowScript::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Settings go to a test location, never to the user's own; Save Log too.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Test_DRAV tests"));
    qputenv("HOME", QFile::encodeName(m_dir.path()));
}

void TestWindowScript::init()
{
    QSettings().remove(QStringLiteral("Scripts"));
}

// --- A run from the menu: the head, the log and the progress window ---

void TestWindowScript::runsFromTheMenu_data()
{
    QTest::addColumn<QString>("source"); // empty: the example script of the README
    QTest::addColumn<QStringList>("bodies");
    QTest::addColumn<QStringList>("commandLabels"); // how the session names each command in its line
    QTest::addColumn<QStringList>("lines");         // the script's log() lines in the progress window
    QTest::addColumn<QString>("result");            // how the progress window's result starts
    QTest::addColumn<int>("line");                  // the script's line that the result names, 0 for none

    QTest::newRow("passes") << QStringLiteral("head.send('A1');\nlog('one');\nhead.send('A2');\nlog('two');")
                            << QStringList{QStringLiteral("A1"), QStringLiteral("A2")}
                            << QStringList{QStringLiteral("Command"), QStringLiteral("Command")}
                            << QStringList{QStringLiteral("one"), QStringLiteral("two")} << QStringLiteral("Passed")
                            << 0;
    QTest::newRow("failed check: its message, file and line; nothing sent after it")
        << QStringLiteral("head.send('A1');\nlog('one');\ncheck(1 > 2, 'one is not enough');\nhead.send('A2');")
        << QStringList{QStringLiteral("A1")} << QStringList{QStringLiteral("Command")}
        << QStringList{QStringLiteral("one")} << QStringLiteral("Failed: one is not enough") << 3;
    QTest::newRow("exception: its file and line")
        << QStringLiteral("head.read();\nvar o = null;\no.field = 1;\nhead.send('A2');")
        << QStringList{QStringLiteral("H42680000")} << QStringList{QStringLiteral("(Read)")} << QStringList{}
        << QStringLiteral("Failed with an error: TypeError: ") << 3;
    QTest::newRow("the README's example")
        << QString()
        << QStringList{QStringLiteral("I0427C0000"), QStringLiteral("I1427C0000"), QStringLiteral("H42680000")}
        << QStringList{QStringLiteral("Command"), QStringLiteral("Command"), QStringLiteral("(Read)")} << QStringList{}
        << QStringLiteral("Passed") << 0;
}

void TestWindowScript::runsFromTheMenu()
{
    QFETCH(QString, source);
    QFETCH(QStringList, bodies);
    QFETCH(QStringList, commandLabels);
    QFETCH(QStringList, lines);
    QFETCH(QString, result);
    QFETCH(int, line);

    const QString path = source.isEmpty() ? QStringLiteral(DRAV_EXAMPLES_DIR "/standardize_and_check.js")
                                          : writeScript(m_dir, QStringLiteral("run.js"), source);
    QVERIFY(!path.isEmpty());
    const QString name = QFileInfo(path).fileName();
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    ConnectedConsole console;
    QVERIFY(console.ready());
    const int before = drav::SessionProbe(console.dlg->m_session).logLine();

    // While the script sends, it alone talks to the head: the window's sending buttons are grey.
    QList<QList<int>> enabledWhileSending;
    const auto watch = connect(&console.dlg->m_session, &drav::Session::frameSent, this,
                               [&] { enabledWhileSending << enabledSendingControls(*console.dlg); });
    console.dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(scriptEnds(*console.dlg));
    disconnect(watch);
    QCOMPARE(enabledWhileSending, QList<QList<int>>(bodies.size(), QList<int>{}));
    QCOMPARE(chooser.asked, 1);
    QVERIFY(!console.dlg->IsScriptRunning());

    // The head got the script's frames, after the remote-mode frame of the connect, and nothing else.
    QCOMPARE(console.bodies(), QStringList{QStringLiteral("+0001")} + bodies);

    // In the log: the start, each command numbered on from the connect's line with its reply under the
    // same number, both labelled, and the end.
    const QStringList log = linesFrom(*console.dlg, QStringLiteral("(Script) %1 started").arg(name));
    QCOMPARE(log.size(), 2 * bodies.size() + 2);
    QCOMPARE(log.first(), QStringLiteral("%1-> (Script) %2 started: %3 ").arg(before).arg(name, path));
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        const int number = before + 1 + int(i);
        const QRegularExpression command(
            QStringLiteral("^%1-> \\(Script\\) %2 \\d{1,2}:\\d{1,2}:\\d{1,2}: \\x{1}[0-9A-F]{3}.%3[0-9A-F]{4}$")
                .arg(number)
                .arg(QRegularExpression::escape(commandLabels[i]), bodies[i]));
        QVERIFY2(command.match(log[1 + 2 * i]).hasMatch(), qPrintable(log[1 + 2 * i]));
        const QString reply = QStringLiteral("%1-> \t(Script) \x01").arg(number);
        QVERIFY2(log[2 + 2 * i].startsWith(reply), qPrintable(log[2 + 2 * i]));
    }
    // A failure names the script's file and line, in the progress window and in the log's last line.
    const QString place = line > 0 ? QStringLiteral(" (%1:%2)").arg(path).arg(line) : QString();
    const QString resultLine = console.dlg->scriptProgress()->resultText();
    QVERIFY2(resultLine.startsWith(result) && resultLine.endsWith(place), qPrintable(resultLine));
    QCOMPARE(log.last(),
             QStringLiteral("%1-> (Script) %2 %3%4 ")
                 .arg(before + int(bodies.size()))
                 .arg(name, resultLine.left(1).toLower(), resultLine.mid(1)));

    // The progress window: the name, the script's lines, how it ended; Stop has nothing left to stop.
    ScriptProgress* progress = console.dlg->scriptProgress();
    QVERIFY(progress && progress->isVisible());
    QCOMPARE(progress->scriptName(), QStringLiteral("Script: %1").arg(name));
    if (!source.isEmpty())
        QCOMPARE(progress->lines(), lines);
    QVERIFY(!progress->isRunning());
    QVERIFY(!progress->stopButton()->isEnabled());

    // The window's own commands work again.
    QCOMPARE(enabledSendingControls(*console.dlg),
             QList<int>(std::begin(kSendingControls), std::end(kSendingControls)));
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
}

// --- Stop ---

void TestWindowScript::stopEndsAfterTheCurrentReply()
{
    const QString path = writeScript(
        m_dir, QStringLiteral("stop.js"),
        QStringLiteral("for (var i = 0; i < 50; ++i) {\n    head.send('S' + i);\n    log('S' + i + ' answered');\n}"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    // Each reply comes a moment after its frame, so that Stop lands while one is awaited.
    drav::sim::Options options;
    options.delayMs = 100;
    ConnectedConsole console(options);
    QVERIFY(console.ready());

    QString stopText;
    bool stopEnabled = true;
    connect(&console.dlg->m_session, &drav::Session::frameSent, this, [&](const QString& frame) {
        if (!frame.contains(QStringLiteral("S2")))
            return;
        QPushButton* stop = console.dlg->scriptProgress()->stopButton();
        stop->click();
        stopText = stop->text();
        stopEnabled = stop->isEnabled();
    });
    console.dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(scriptEnds(*console.dlg));

    // Until the end the button says that the stop is under way.
    QCOMPARE(stopText, QStringLiteral("Stopping..."));
    QVERIFY(!stopEnabled);
    ScriptProgress* progress = console.dlg->scriptProgress();
    QCOMPARE(progress->resultText(), QStringLiteral("Stopped"));
    QCOMPARE(progress->lines(), (QStringList{QStringLiteral("S0 answered"), QStringLiteral("S1 answered")}));
    // S2 was on its way: its reply was awaited and logged as the script's, and nothing followed it.
    const QStringList log = linesFrom(*console.dlg, QStringLiteral("(Script) stop.js started"));
    QCOMPARE(log.size(), 8);
    QVERIFY2(log[6].contains(QStringLiteral("\t(Script) \x01")) && log[6].contains(QStringLiteral("S2")),
             qPrintable(log[6]));
    QVERIFY2(log[7].endsWith(QStringLiteral("(Script) stop.js stopped ")), qPrintable(log[7]));
    QCOMPARE(console.bodies(),
             (QStringList{QStringLiteral("+0001"), QStringLiteral("S0"), QStringLiteral("S1"), QStringLiteral("S2")}));
    // Nothing leaves later either: the head hears nothing more within the time another frame would take.
    QVERIFY(!console.fixture.head->waitForFrames(5, 500));
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
}

// --- A syntax error: said before anything is logged or sent ---

void TestWindowScript::syntaxErrorIsReportedBeforeAnything_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("error"); // how the error starts
    QTest::newRow("an unclosed call") << QStringLiteral("head.send('A1');\nlog('one'\n") << 3
                                      << QStringLiteral("SyntaxError: ");
    QTest::newRow("a syntax error after an endless loop")
        << QStringLiteral("head.send('A1');\nwhile (true) {}\nvar = 2;\n") << 3 << QStringLiteral("SyntaxError: ");
    QTest::newRow("strict mode forbids with")
        << QStringLiteral("'use strict';\nhead.send('A1');\nwith (head) { read(); }\n") << 3
        << QStringLiteral("SyntaxError: ");
}

void TestWindowScript::syntaxErrorIsReportedBeforeAnything()
{
    QFETCH(QString, source);
    QFETCH(int, line);
    QFETCH(QString, error);

    const QString path = writeScript(m_dir, QStringLiteral("broken.js"), source);
    QVERIFY(!path.isEmpty());
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    ConnectedConsole console;
    QVERIFY(console.ready());
    const QStringList logBefore = logLines(*console.dlg);
    const int lineNumber = drav::SessionProbe(console.dlg->m_session).logLine();

    console.dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(!console.dlg->IsScriptRunning());

    // One box that names the error and its place; nothing in the log, nothing at the head.
    QCOMPARE(boxes.boxes.size(), 2);
    const QString box = boxes.boxes[1].text;
    const QString start = QStringLiteral("The script broken.js was not run: %1").arg(error);
    QVERIFY2(box.startsWith(start), qPrintable(box));
    QVERIFY2(box.contains(QStringLiteral(" (%1:%2)").arg(path).arg(line)), qPrintable(box));
    QVERIFY2(box.endsWith(QStringLiteral("Nothing was sent to the head.")), qPrintable(box));
    QCOMPARE(logLines(*console.dlg), logBefore);
    QCOMPARE(drav::SessionProbe(console.dlg->m_session).logLine(), lineNumber);
    QVERIFY(!console.fixture.head->waitForFrames(2, 300));
    QCOMPARE(console.bodies(), QStringList{QStringLiteral("+0001")});
    // No progress window was opened for a run that never started.
    QVERIFY(!console.dlg->scriptProgress() || !console.dlg->scriptProgress()->isVisible());
    // The window's own commands stay as they were.
    QCOMPARE(enabledSendingControls(*console.dlg),
             QList<int>(std::begin(kSendingControls), std::end(kSendingControls)));
}

// --- The script memory bound: the run ends like a failed one, and the window goes on ---

void TestWindowScript::scriptOverTheMemoryBound()
{
    const QString path = writeScript(m_dir, QStringLiteral("memory.js"),
                                     QStringLiteral("head.send('A1');\nlog('allocating');\nvar keep = [];\n"
                                                    "for (;;) keep.push(new Array(100000).fill(1.5));\n"));
    QVERIFY(!path.isEmpty());
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    ConnectedConsole console;
    QVERIFY(console.ready());

    // The bound is lowered for the test (the window's runner reads it when it is made); the default is 256 MiB.
    const QByteArray old = qgetenv("DRAV_SCRIPT_MEMORY_MIB");
    qputenv("DRAV_SCRIPT_MEMORY_MIB", "32");
    console.dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(scriptEnds(*console.dlg));
    if (old.isNull())
        qunsetenv("DRAV_SCRIPT_MEMORY_MIB");
    else
        qputenv("DRAV_SCRIPT_MEMORY_MIB", old);
    QVERIFY(!console.dlg->IsScriptRunning());

    const QString reason = QStringLiteral("the script used more than the script memory bound of 32 MiB");
    ScriptProgress* progress = console.dlg->scriptProgress();
    QVERIFY(progress);
    QCOMPARE(progress->resultText(), QStringLiteral("Failed: %1").arg(reason));
    QCOMPARE(progress->lines(), QStringList{QStringLiteral("allocating")});
    // The log's last line is the failed end, after the script's one command and its reply.
    const QStringList log = linesFrom(*console.dlg, QStringLiteral("(Script) memory.js started"));
    QCOMPARE(log.size(), 4);
    QVERIFY2(log.last().endsWith(QStringLiteral("(Script) memory.js failed: %1 ").arg(reason)), qPrintable(log.last()));
    QCOMPARE(console.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("A1")}));
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});

    // The window goes on: its own commands work again, and the next script runs.
    QCOMPARE(enabledSendingControls(*console.dlg),
             QList<int>(std::begin(kSendingControls), std::end(kSendingControls)));
    chooser.path = writeScript(m_dir, QStringLiteral("after.js"), QStringLiteral("head.send('B1');\n"));
    console.dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(scriptEnds(*console.dlg));
    QCOMPARE(console.dlg->scriptProgress()->resultText(), QStringLiteral("Passed"));
    QCOMPARE(console.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("A1"), QStringLiteral("B1")}));
}

// --- Refusals: each with a box, before a file is asked for, and nothing sent ---

void TestWindowScript::refused_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("box");

    QTest::newRow("no connection") << QStringLiteral("unconnected")
                                   << QStringLiteral("There is no connection to the head. A script runs on the "
                                                     "console's connection: press Connect first.");
    QTest::newRow("a cleanliness sequence runs")
        << QStringLiteral("cleanliness")
        << QStringLiteral("A cleanliness test is running. Start the script when the test has ended.");
    QTest::newRow("another script runs") << QStringLiteral("script")
                                         << QStringLiteral("A script is running. Wait for it to end, or press Stop "
                                                           "in its window, before you start another.");
}

void TestWindowScript::refused()
{
    QFETCH(QString, state);
    QFETCH(QString, box);

    const QString path = writeScript(m_dir, QStringLiteral("refused.js"),
                                     QStringLiteral("head.send('A1');\nlog('sent');\nhead.send('A2');"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    HeadFixture fixture;
    auto dlg = makeConsole();
    QStringList expectedBoxes;
    QStringList scriptBodies;
    int asked = 0;
    if (state == u"unconnected") {
        dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    } else {
        connectConsole(*dlg, fixture.port);
        QTRY_COMPARE(logLines(*dlg).size(), 3);
        expectedBoxes << QStringLiteral("Successfully Connected");
        if (state == u"cleanliness") {
            click(*dlg, IDC_BTN_CLEANLINESS);
            QVERIFY(dlg->m_session.cleanInProgress());
            dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
            QTRY_VERIFY(!dlg->m_session.cleanInProgress());
        } else {
            // The second run is asked for from inside the first, between its two commands.
            QMetaObject::Connection again;
            again
                = connect(&dlg->m_session, &drav::Session::exchangeFinished, this, [&](const drav::Exchange& exchange) {
                      if (!exchange.replied())
                          return;
                      disconnect(again);
                      dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
                  });
            dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
            QVERIFY(scriptEnds(*dlg));
            asked = 1;
            scriptBodies = QStringList{QStringLiteral("A1"), QStringLiteral("A2")};
            QCOMPARE(dlg->scriptProgress()->resultText(), QStringLiteral("Passed"));
        }
    }
    QCOMPARE(boxes.texts(), expectedBoxes + QStringList{box});
    QCOMPARE(boxes.boxes.last().type, MB_ICONEXCLAMATION | MB_OK);
    QCOMPARE(chooser.asked, asked);
    QCOMPARE(CTest_DRAVDlg::RecentScripts(), asked ? QStringList{path} : QStringList{});
    // No frame of the refused script: the head has the connect's, the sequence's and the first script's.
    const QStringList bodies = receivedBodies(*fixture.head);
    QCOMPARE(bodies.count(QStringLiteral("A1")), scriptBodies.count(QStringLiteral("A1")));
    QCOMPARE(bodies.count(QStringLiteral("A2")), scriptBodies.count(QStringLiteral("A2")));
    QCOMPARE(linesFrom(*dlg, QStringLiteral("started:")).filter(QStringLiteral("started:")).size(), asked);
}

// --- The cleanliness timer waits for a script ---

void TestWindowScript::timerTickSkippedWhileAScriptRuns()
{
    const QString path = writeScript(m_dir, QStringLiteral("slow.js"),
                                     QStringLiteral("head.send('A1');\nwait(400);\nhead.send('A2');"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    ConnectedConsole console;
    QVERIFY(console.ready());
    // A tick every 50 ms (one "minute" of the tests' timings).
    qobject_cast<QLineEdit*>(console.dlg->GetDlgItem(IDC_EDIT_INTERVAL))->setText(QStringLiteral("1"));
    click(*console.dlg, IDC_CHK_CLEAN_TIMER);
    QVERIFY(console.dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    // The first tick has not come yet: the script starts on a quiet head.
    QCOMPARE(console.bodies(), QStringList{QStringLiteral("+0001")});

    console.dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(scriptEnds(*console.dlg));
    QCOMPARE(console.dlg->scriptProgress()->resultText(), QStringLiteral("Passed"));

    // Every tick during the script was skipped with the timer's own line, not the script's. A tick right
    // after the end may already have sent the first frame of a sequence: only what came before counts here.
    QCOMPARE(console.bodies().mid(0, 3),
             (QStringList{QStringLiteral("+0001"), QStringLiteral("A1"), QStringLiteral("A2")}));
    // The script's end line closes its stretch of the log; a tick may already have run a sequence after it
    // (in the same pass of the event loop that delivered the end), so the end is looked up, not taken last.
    const QStringList all = linesFrom(*console.dlg, QStringLiteral("(Script) slow.js started"));
    const auto endLine = std::find_if(all.cbegin(), all.cend(), [](const QString& line) {
        return line.endsWith(QStringLiteral("(Script) slow.js passed "));
    });
    QVERIFY2(endLine != all.cend(), qPrintable(all.join(u'\n')));
    const QStringList log(all.cbegin(), endLine + 1);
    const QStringList skipped = log.filter(kSkippedTick);
    QVERIFY2(skipped.size() >= 2, qPrintable(log.join(u'\n')));
    for (const QString& line : skipped)
        QVERIFY2(!line.contains(QStringLiteral("(Script)")), qPrintable(line));
    QVERIFY2(QStringList(endLine + 1, all.cend()).filter(kSkippedTick).isEmpty(), qPrintable(all.join(u'\n')));

    // Once the script has ended, the next tick runs a sequence again, and no tick is skipped.
    QTRY_VERIFY(console.bodies().size() > 3);
    QCOMPARE(console.bodies()[3], QStringLiteral("+0001"));
    QCOMPARE(logLines(*console.dlg).filter(kSkippedTick).size(), skipped.size());
    click(*console.dlg, IDC_CHK_CLEAN_TIMER);
    QTRY_VERIFY(!console.dlg->m_session.cleanInProgress());
}

// --- Closing the window while a script runs ---

void TestWindowScript::closingWhileAScriptRuns_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("closeBodies"); // what the close flow sends after the script

    QTest::newRow("OK") << QStringLiteral("ok") << int(IDOK) << QStringList{QStringLiteral("+0000")};
    QTest::newRow("Esc") << QStringLiteral("esc") << int(IDCANCEL) << QStringList{};
    QTest::newRow("close box") << QStringLiteral("close") << int(IDCANCEL) << QStringList{};
}

void TestWindowScript::closingWhileAScriptRuns()
{
    QFETCH(QString, how);
    QFETCH(int, result);
    QFETCH(QStringList, closeBodies);

    const QString path = writeScript(m_dir, QStringLiteral("endless.js"),
                                     QStringLiteral("for (var i = 0; ; ++i)\n    head.send('S' + i);"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    // A slow head: the close comes while the script waits for the reply to S2.
    drav::sim::Options options;
    options.delayMs = 300;
    ConnectedConsole console(options);
    QVERIFY(console.ready());
    CTest_DRAVDlg& dlg = *console.dlg;
    // The log is unsaved: OK asks to save it, and is told No.
    boxes.boxes.clear();
    boxes.answers = {IDNO};

    bool runningWhenAsked = true;
    connect(&dlg.m_session, &drav::Session::frameSent, this, [&](const QString& frame) {
        if (!frame.contains(QStringLiteral("S2")))
            return;
        QTimer::singleShot(0, &dlg, [&] {
            if (how == u"ok")
                click(dlg, IDOK);
            else if (how == u"esc")
                QTest::keyClick(&dlg, Qt::Key_Escape);
            else
                dlg.close();
        });
    });
    // The close flow's question comes after the script has ended.
    SetMessageBoxHandler([&](const MessageBoxRequest& request) {
        boxes.boxes.append(RecordedBox{request.text, request.caption, request.type});
        runningWhenAsked = dlg.IsScriptRunning();
        return boxes.answers.isEmpty() ? int(IDOK) : boxes.answers.takeFirst();
    });
    dlg.OnSysCommand(IDM_RUN_SCRIPT, 0);
    QVERIFY(scriptEnds(dlg));

    // The window closed after the script had ended (and after OK's close pause, a timer).
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsClosing(), 5000);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), result);
    QVERIFY(!dlg.IsScriptRunning());
    QCOMPARE(dlg.scriptProgress()->resultText(), QStringLiteral("Stopped: the console is closing"));
    const QStringList log = linesFrom(dlg, QStringLiteral("(Script) endless.js started"));
    static const QRegularExpression stoppedLine(
        QStringLiteral("^\\d+-> \\(Script\\) endless\\.js stopped: the console is closing $"));
    const qsizetype stopped = log.indexOf(stoppedLine);
    QVERIFY2(stopped > 0, qPrintable(log.join(u'\n')));
    // It ended at once, not after S2's reply: only S0's and S1's replies were the script's.
    QCOMPARE(log.mid(0, stopped).filter(QStringLiteral("\t(Script) \x01")).size(), 2);
    if (how == u"ok") {
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Do you want save the log and Close?")});
        QVERIFY(!runningWhenAsked);
        QVERIFY2(log.last().contains(QStringLiteral("(Remote Mode off)")), qPrintable(log.last()));
    } else {
        QVERIFY(boxes.boxes.isEmpty());
    }
    // The head: the script's frames up to S2, then only what the close flow sends.
    const QStringList expected
        = QStringList{QStringLiteral("+0001"), QStringLiteral("S0"), QStringLiteral("S1"), QStringLiteral("S2")}
        + closeBodies;
    QVERIFY(console.fixture.head->waitForFrames(size_t(expected.size()), 5000));
    QVERIFY(!console.fixture.head->waitForFrames(size_t(expected.size()) + 1, 700));
    QCOMPARE(console.bodies(), expected);
}

// --- A script never holds the window's thread ---

void TestWindowScript::endlessLoopLeavesTheWindowAnswering_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Stop") << QStringLiteral("stop");
    QTest::newRow("Esc") << QStringLiteral("esc");
    QTest::newRow("close box") << QStringLiteral("close");
}

void TestWindowScript::endlessLoopLeavesTheWindowAnswering()
{
    QFETCH(QString, how);

    const QString path = writeScript(m_dir, QStringLiteral("loop.js"),
                                     QStringLiteral("head.send('A1');\nlog('spinning');\nfor (;;) {}\n"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    ConnectedConsole console;
    QVERIFY(console.ready());
    CTest_DRAVDlg& dlg = *console.dlg;

    // A timer of the window's thread, looked at while the script spins.
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 largestGapMs = 0;
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (!dlg.IsScriptRunning() || dlg.scriptProgress()->lines().isEmpty())
            return;
        const qint64 now = clock.elapsed();
        if (last >= 0)
            largestGapMs = qMax(largestGapMs, now - last);
        last = now;
        ++ticks;
    });
    clock.start();
    ticker.start();
    dlg.OnSysCommand(IDM_RUN_SCRIPT, 0);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 30, 20000);
    QVERIFY(dlg.IsScriptRunning());
    QCOMPARE(dlg.scriptProgress()->lines(), QStringList{QStringLiteral("spinning")});
    QVERIFY2(largestGapMs < 1000, qPrintable(QString::number(largestGapMs)));

    if (how == u"stop") {
        dlg.scriptProgress()->stopButton()->click();
        QVERIFY(scriptEnds(dlg));
        QCOMPARE(dlg.scriptProgress()->resultText(), QStringLiteral("Stopped"));
        QVERIFY(dlg.isVisible());
        QCOMPARE(enabledSendingControls(dlg), QList<int>(std::begin(kSendingControls), std::end(kSendingControls)));
    } else {
        if (how == u"esc")
            QTest::keyClick(&dlg, Qt::Key_Escape);
        else
            dlg.close();
        // Ended at once, within the key's or the close box's own handling.
        QVERIFY(!dlg.IsScriptRunning());
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(IDCANCEL));
        QCOMPARE(dlg.scriptProgress()->resultText(), QStringLiteral("Stopped: the console is closing"));
    }
    const QStringList log = linesFrom(dlg, QStringLiteral("(Script) loop.js started"));
    QVERIFY2(log.last().endsWith(how == u"stop" ? QStringLiteral("(Script) loop.js stopped ")
                                                : QStringLiteral("(Script) loop.js stopped: the console is closing ")),
             qPrintable(log.join(u'\n')));
    QCOMPARE(console.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("A1")}));
    QVERIFY(!console.fixture.head->waitForFrames(3, 300));
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
}

void TestWindowScript::nativeCallLeavesTheWindowAnswering_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Stop") << QStringLiteral("stop");
    QTest::newRow("Esc") << QStringLiteral("esc");
}

// The engine cannot stop a sort of many elements in the middle: ending the script waits for none of it.
void TestWindowScript::nativeCallLeavesTheWindowAnswering()
{
    QFETCH(QString, how);

    const QString path
        = writeScript(m_dir, QStringLiteral("sort.js"),
                      QStringLiteral("var a = [];\nfor (var i = 0; i < 300000; ++i) a.push((i * 7919) % 300007);\n"
                                     "log('sorting');\na.sort();\nhead.send('A1');\n"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    ConnectedConsole console;
    QVERIFY(console.ready());
    CTest_DRAVDlg& dlg = *console.dlg;

    // A timer of the window's thread, looked at from the end's request until the end is shown.
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 largestGapMs = 0;
    bool watching = false;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (!watching)
            return;
        const qint64 now = clock.elapsed();
        if (last >= 0)
            largestGapMs = qMax(largestGapMs, now - last);
        last = now;
    });
    clock.start();
    ticker.start();
    dlg.OnSysCommand(IDM_RUN_SCRIPT, 0);
    QTRY_COMPARE_WITH_TIMEOUT(dlg.scriptProgress()->lines(), QStringList{QStringLiteral("sorting")}, 20000);
    QTest::qWait(50);
    watching = true;
    last = clock.elapsed();
    // The end is shown while the sort still runs on the script's thread.
    int stillEndingWhenShown = -1;
    connect(dlg.scriptProgress(), &ScriptProgress::ended, this,
            [&] { stillEndingWhenShown = drav::ScriptRunner::ThreadsStillEnding(); });
    if (how == u"stop") {
        dlg.scriptProgress()->stopButton()->click();
    } else {
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
    }
    QVERIFY(scriptEnds(dlg));
    QTest::qWait(100);
    const qint64 end = clock.elapsed();
    largestGapMs = qMax(largestGapMs, end - last);
    watching = false;
    QVERIFY2(largestGapMs < 1000, qPrintable(QString::number(largestGapMs)));
    QCOMPARE(stillEndingWhenShown, 1);
    QCOMPARE(dlg.scriptProgress()->resultText(),
             how == u"stop" ? QStringLiteral("Stopped") : QStringLiteral("Stopped: the console is closing"));
    // The script's thread ends by itself when the sort does, and sends nothing.
    QTRY_COMPARE_WITH_TIMEOUT(drav::ScriptRunner::ThreadsStillEnding(), 0, 180000);
    QCOMPARE(console.bodies(), QStringList{QStringLiteral("+0001")});
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
}

void TestWindowScript::endsMidWaitWithoutANestedLoop_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("result");     // the progress window's, at its start
    QTest::addColumn<int>("scriptReplies");  // replies logged as the script's
    QTest::addColumn<QStringList>("bodies"); // what the head got
    QTest::addColumn<QString>("closeLine");  // a line of the close flow after the script's end; empty: none

    const QStringList upToW1{QStringLiteral("+0001"), QStringLiteral("W1")};
    // Stop waits for the reply under way, which the slow head does send.
    QTest::newRow("Stop") << QStringLiteral("stop") << QStringLiteral("Stopped") << 1 << upToW1 << QString();
    QTest::newRow("OK") << QStringLiteral("ok") << QStringLiteral("Stopped: the console is closing") << 0
                        << upToW1 + QStringList{QStringLiteral("+0000")} << QStringLiteral("(Remote Mode off)");
    QTest::newRow("the head closes the connection")
        << QStringLiteral("lost") << QStringLiteral("Failed: the connection to the head was lost during \"W1\"") << 0
        << upToW1 << QString();
}

void TestWindowScript::endsMidWaitWithoutANestedLoop()
{
    QFETCH(QString, how);
    QFETCH(QString, result);
    QFETCH(int, scriptReplies);
    QFETCH(QStringList, bodies);
    QFETCH(QString, closeLine);

    const QString path
        = writeScript(m_dir, QStringLiteral("waits.js"), QStringLiteral("head.send('W1');\nhead.send('W2');\n"));
    ScriptChooser chooser(path);
    BoxRecorder boxes;
    // A slow head: what ends the script comes while it waits for the reply to W1.
    drav::sim::Options options;
    options.delayMs = 1500;
    ConnectedConsole console(options);
    QVERIFY(console.ready());
    CTest_DRAVDlg& dlg = *console.dlg;
    boxes.boxes.clear();
    boxes.answers = {IDNO};

    // The window's thread never runs an event loop inside another while the script waits: the level stays
    // where the test's own waiting (which runs no loop) has it.
    const int baseLevel = QThread::currentThread()->loopLevel();
    int deepestLevel = baseLevel;
    QTimer sampler;
    sampler.setInterval(5);
    connect(&sampler, &QTimer::timeout, this,
            [&] { deepestLevel = qMax(deepestLevel, QThread::currentThread()->loopLevel()); });
    sampler.start();
    int levelWhenHandled = -1;
    connect(&dlg.m_session, &drav::Session::frameSent, this, [&](const QString& frame) {
        if (!frame.contains(QStringLiteral("W1")))
            return;
        QTimer::singleShot(0, &dlg, [&] {
            levelWhenHandled = QThread::currentThread()->loopLevel();
            if (how == u"stop")
                dlg.scriptProgress()->stopButton()->click();
            else if (how == u"ok")
                click(dlg, IDOK);
        });
    });
    dlg.OnSysCommand(IDM_RUN_SCRIPT, 0);
    if (how == u"lost") {
        // The head has W1 (its reply is still 1.5 s away) when it closes the connection.
        QTRY_VERIFY_WITH_TIMEOUT(console.bodies().contains(QStringLiteral("W1")), 5000);
        QVERIFY(dlg.IsScriptRunning());
        console.fixture.head->closeClient();
    }
    // Awaited by running events without an event loop of the test's own.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsScriptRunning(), 20000);

    QVERIFY2(dlg.scriptProgress()->resultText().startsWith(result), qPrintable(dlg.scriptProgress()->resultText()));
    QCOMPARE(levelWhenHandled, baseLevel);
    QCOMPARE(deepestLevel, baseLevel);
    const QStringList log = linesFrom(dlg, QStringLiteral("(Script) waits.js started"));
    static const QRegularExpression endLine(QStringLiteral("\\d+-> \\(Script\\) waits\\.js (stopped|failed).*$"));
    const qsizetype end = log.indexOf(endLine);
    QVERIFY2(end > 0, qPrintable(log.join(u'\n')));
    QCOMPARE(log.mid(0, end).filter(QStringLiteral("\t(Script) \x01")).size(), scriptReplies);
    if (!closeLine.isEmpty()) {
        // The close went on after the script's end line, in the same handling of OK; the window goes at
        // the end of the close pause.
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Do you want save the log and Close?")});
        QVERIFY2(log.mid(end + 1).filter(closeLine).size() == 1, qPrintable(log.join(u'\n')));
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 10000);
    }
    QVERIFY(console.fixture.head->waitForFrames(size_t(bodies.size()), 5000));
    QVERIFY(!console.fixture.head->waitForFrames(size_t(bodies.size()) + 1, 300));
    QCOMPARE(console.bodies(), bodies);
}

// --- The recent scripts under Run Script... ---

void TestWindowScript::recentScripts()
{
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("recent")));
    QStringList paths;
    for (int i = 1; i <= 6; ++i)
        paths << writeScript(m_dir, QStringLiteral("recent/r%1.js").arg(i), QStringLiteral("head.send('R%1');").arg(i));
    const QString folder = QFileInfo(paths.first()).absolutePath();
    BoxRecorder boxes;
    HeadFixture fixture;
    {
        ScriptChooser chooser(paths[0]);
        auto dlg = makeConsole();
        connectConsole(*dlg, fixture.port);
        // The first time the home folder is offered, and the menu has no recent entries yet.
        QCOMPARE(menuIds(*dlg).filter(QRegularExpression(QStringLiteral("^[6-9a]0$"))), QStringList{});
        for (const QString& path : paths) {
            chooser.path = path;
            dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
            QVERIFY(scriptEnds(*dlg));
        }
        QCOMPARE(chooser.asked, 6);
        QCOMPARE(chooser.offeredFolder, folder);
    }
    // A later console offers the five newest, newest first, right under Run Script..., and the folder.
    ScriptChooser chooser{QString()};
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QCOMPARE(CTest_DRAVDlg::RecentScripts(), (QStringList{paths[5], paths[4], paths[3], paths[2], paths[1]}));
    const QStringList ids = menuIds(*dlg);
    const qsizetype run = ids.indexOf(QString::number(IDM_RUN_SCRIPT, 16));
    QVERIFY(run > 0);
    QCOMPARE(ids.mid(run, 7),
             (QStringList{QStringLiteral("50"), QStringLiteral("60"), QStringLiteral("70"), QStringLiteral("80"),
                          QStringLiteral("90"), QStringLiteral("a0"), QString::number(IDM_MEASUREMENT_VIEW, 16)}));
    QCOMPARE(menuText(*dlg, IDM_RECENT_SCRIPT), QStringLiteral("    &1 r6.js  (%1)").arg(folder));
    QCOMPARE(menuText(*dlg, IDM_RECENT_SCRIPT + 4 * 16), QStringLiteral("    &5 r2.js  (%1)").arg(folder));
    dlg->OnSysCommand(IDM_RUN_SCRIPT, 0);
    QCOMPARE(chooser.offeredFolder, folder);

    // An entry runs its script at once, without the dialog, and moves it to the top.
    dlg->OnSysCommand(IDM_RECENT_SCRIPT + 3 * 16, 0);
    QVERIFY(scriptEnds(*dlg));
    QCOMPARE(chooser.asked, 1);
    QCOMPARE(receivedBodies(*fixture.head).last(), QStringLiteral("R3"));
    QCOMPARE(CTest_DRAVDlg::RecentScripts(), (QStringList{paths[2], paths[5], paths[4], paths[3], paths[1]}));
    QCOMPARE(menuText(*dlg, IDM_RECENT_SCRIPT), QStringLiteral("    &1 r3.js  (%1)").arg(folder));

    // A script that is gone is said and taken off the list; nothing is sent.
    const qsizetype sent = receivedBodies(*fixture.head).size();
    QVERIFY(QFile::remove(paths[5]));
    dlg->OnSysCommand(IDM_RECENT_SCRIPT + 1 * 16, 0);
    QCOMPARE(boxes.texts().last(),
             QStringLiteral("The script %1 is not there any more; it was taken off the recent scripts.").arg(paths[5]));
    QCOMPARE(CTest_DRAVDlg::RecentScripts(), (QStringList{paths[2], paths[4], paths[3], paths[1]}));
    QCOMPARE(menuText(*dlg, IDM_RECENT_SCRIPT + 1 * 16), QStringLiteral("    &2 r5.js  (%1)").arg(folder));
    QCOMPARE(menuText(*dlg, IDM_RECENT_SCRIPT + 4 * 16), QStringLiteral("<no item>"));
    QCOMPARE(receivedBodies(*fixture.head).size(), sent);
}

QTEST_MAIN(TestWindowScript)
#include "tst_windowscript.moc"
