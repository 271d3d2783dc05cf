// SPDX-License-Identifier: MIT
// The window as a face of the session's commands: a button runs the command from the table and the window
// shows what it came to; the tile distance derivation reads the command a reply answers.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "engine/RunFlows.h"

#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(drav::CommandResult)

namespace {

const QString kSoh = QStringLiteral("\x01");

// The position of `label` in the window's list of predefined commands, -1 when it is not there.
int listPosition(const CTest_DRAVDlg& dlg, const QString& label)
{
    for (int i = 0; i < dlg.m_comboCommands.GetCount(); ++i)
        if (dlg.m_comboCommands.GetLBText(i) == label)
            return i;
    return -1;
}

// A console connected to a fresh head, with the remote-mode reply logged; it records every line the
// session logged with what it stands for.
struct Connected {
    Connected()
    {
        dlg = makeConsole();
        QObject::connect(&dlg->m_session, &drav::Session::logged, [this](const drav::LogLine& line) {
            logged.append(line.formatted());
            commandOf.append(line.command);
        });
        connectConsole(*dlg, fixture.port);
        if (!QTest::qWaitFor([&] { return logLines(*dlg).size() == 3; }, 5000))
            qFatal("the head did not answer the remote-mode frame");
    }

    HeadFixture fixture;
    BoxRecorder boxes;
    std::unique_ptr<CTest_DRAVDlg> dlg;
    QStringList logged;       // the session's lines, formatted
    QList<quint64> commandOf; // beside them: the command each belongs to
};

} // namespace

class TestWindowCommand : public QObject {
    Q_OBJECT
private slots:
    void voltageDuringRun();
    void tileDerivationReadsTheAnsweredCommand_data();
    void tileDerivationReadsTheAnsweredCommand();
    void clicksDuringACommandQueue();
    void clickWithoutConnection_data();
    void clickWithoutConnection();
    void burstBeyondTheQueueIsRefused();
};

// Get Vol && Temp while a run is active: one command of the session stops the run, queries and starts it
// again; the head gets exactly those frames, and the window shows exactly the session's lines.
void TestWindowCommand::voltageDuringRun()
{
    Connected c;
    click(*c.dlg, IDC_BTN_START_RUN);
    QVERIFY(c.fixture.head->waitForFrames(2, 5000));
    QTRY_COMPARE(logLines(*c.dlg).size(), 6);
    QVERIFY(drav::SessionProbe(c.dlg->m_session).runActive());
    const int n = drav::SessionProbe(c.dlg->m_session).logLine();
    const qsizetype before = c.logged.size();

    QSignalSpy finished(&c.dlg->m_session, &drav::Session::commandFinished);
    click(*c.dlg, IDC_BTN_VOL_TEMP);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    const auto result = finished.first().first().value<drav::CommandResult>();
    QCOMPARE(result.request.operation, drav::HeadOperation::TempVoltage);
    QCOMPARE(result.outcome, drav::CommandResult::Outcome::Done);
    QCOMPARE(result.exchanges.size(), 3);
    for (const drav::Exchange& exchange : result.exchanges)
        QVERIFY(exchange.replied());

    // The frames at the head: remote mode, the start-run, then the command's three in order.
    QVERIFY(c.fixture.head->waitForFrames(5, 5000));
    QCOMPARE(receivedBodies(*c.fixture.head),
             (QStringList{QStringLiteral("+0001"), QStringLiteral("R1000020"), QStringLiteral("R0"),
                          QStringLiteral("D0000"), QStringLiteral("R1000020")}));
    for (const auto& frame : c.fixture.head->frames())
        QVERIFY(frame.ok());
    QVERIFY(drav::SessionProbe(c.dlg->m_session).runActive());

    // What the window shows: the banners, the three command lines, then the three replies under the last
    // command's number; the command's lines and replies carry its id.
    const QStringList lines = logLines(*c.dlg).mid(6);
    QCOMPARE(lines.size(), 13);
    QCOMPARE(lines[0], QStringLiteral("%1-> ").arg(n) + drav::RunStoppedBanner().trimmed());
    QVERIFY(lines[2].startsWith(QStringLiteral("%1-> (StopRun) ").arg(n + 1)));
    QVERIFY(lines[4].startsWith(QStringLiteral("%1-> (TEmp&Vol) ").arg(n + 2)));
    QVERIFY(lines[6].startsWith(QStringLiteral("%1-> (StartRun) ").arg(n + 3)));
    QCOMPARE(lines[8], QStringLiteral("%1-> ").arg(n + 3) + drav::RunRestartedBanner().trimmed());
    for (int i = 10; i < 13; ++i)
        QVERIFY2(lines[i].startsWith(QStringLiteral("%1-> \t\x01").arg(n + 3)), qPrintable(lines[i]));
    QCOMPARE(viewText(*c.dlg), c.logged.join(QString()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    const QList<quint64> ids = c.commandOf.mid(before);
    QCOMPARE(ids.size(), 8);
    for (const int i : {1, 2, 3, 5, 6, 7})
        QCOMPARE(ids[i], result.id);
}

void TestWindowCommand::tileDerivationReadsTheAnsweredCommand_data()
{
    QTest::addColumn<bool>("predefined");
    QTest::addColumn<QString>("command"); // typed, or the label picked from the list
    QTest::addColumn<QString>("prefix");

    QTest::newRow("typed with spaces around") << false << QStringLiteral("  Q12002  ") << QStringLiteral("I1");
    QTest::newRow("green, lower case, spaces") << false << QStringLiteral(" q12001 ") << QStringLiteral("H");
    QTest::newRow("picked from the list, other text typed")
        << true << QStringLiteral("Query_White Tile Distance") << QStringLiteral("I1");
}

// The derived command comes from the reply to the query itself; a later reply to another command (a Read)
// leaves it, whatever the command box still holds.
void TestWindowCommand::tileDerivationReadsTheAnsweredCommand()
{
    QFETCH(bool, predefined);
    QFETCH(QString, command);
    QFETCH(QString, prefix);
    Connected c;
    CTest_DRAVDlg& dlg = *c.dlg;
    if (predefined) {
        dlg.m_editCommand.SetWindowText(QStringLiteral("D0000"));
        const int position = listPosition(dlg, command);
        QVERIFY(position >= 0);
        dlg.m_comboCommands.SetCurSel(position);
    } else {
        click(dlg, IDC_CHK_PREDEFINED); // free text
        dlg.m_editCommand.SetWindowText(command);
    }
    click(dlg, IDC_BTN_BUILD_SEND);
    QVERIFY(c.fixture.head->waitForFrames(2, 5000));
    QTRY_COMPARE(logLines(dlg).size(), 6);
    const QString reply = logLines(dlg).at(5).mid(QStringLiteral("2-> \t").size()).chopped(1);
    QVERIFY(reply.startsWith(kSoh));
    const QString expected = prefix + reply.mid(6, 9);
    QCOMPARE(expected.size(), prefix.size() + 9);
    QCOMPARE(dlg.m_editCommand.GetWindowText(), expected);
    QCOMPARE(prefix == u"I1" ? dlg.m_strWhiteStdCmd : dlg.m_strGreenStdCmd, expected);

    // A reading's reply answers the Read: the derived command stays.
    click(dlg, IDC_BTN_READ);
    QVERIFY(c.fixture.head->waitForFrames(3, 5000));
    QTRY_COMPARE(logLines(dlg).size(), 9);
    QVERIFY(logLines(dlg).at(8).startsWith(QStringLiteral("3-> \t") + kSoh + QStringLiteral("1120H")));
    QCOMPARE(dlg.m_editCommand.GetWindowText(), expected);
    QCOMPARE(prefix == u"I1" ? dlg.m_strWhiteStdCmd : dlg.m_strGreenStdCmd, expected);
}

// Clicks while a command is under way wait their turn: each command's frames leave only once the one
// before it has had its reply, and the window's log shows them one after another.
void TestWindowCommand::clicksDuringACommandQueue()
{
    drav::sim::Options options;
    options.delayMs = 150; // every reply is late enough for the clicks to come while Read waits
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    QStringList events;
    recordEvents(dlg->m_session, events);
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    const qsizetype from = events.size();

    QSignalSpy finished(&dlg->m_session, &drav::Session::commandFinished);
    click(*dlg, IDC_BTN_READ);
    click(*dlg, IDC_BTN_VOL_TEMP);
    click(*dlg, IDC_BTN_BLACK);
    // One frame is at the head; the other two commands wait in the session's queue.
    QCOMPARE(drav::SessionProbe(dlg->m_session).commandsWaiting(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 10000);
    for (const QList<QVariant>& arguments : finished)
        QCOMPARE(arguments.first().value<drav::CommandResult>().outcome, drav::CommandResult::Outcome::Done);

    QVERIFY(fixture.head->waitForFrames(4, 5000));
    const QStringList bodies = receivedBodies(*fixture.head);
    QCOMPARE(bodies.size(), 4);
    QCOMPARE(bodies.mid(2), (QStringList{QStringLiteral("D0000"), QStringLiteral("I0427C0000")}));
    QVERIFY2(inLockstep(events, from).isEmpty(), qPrintable(inLockstep(events, from)));
    // Each command line is followed by its own reply before the next command line.
    const QStringList lines = logLines(*dlg).mid(3);
    QCOMPARE(lines.size(), 9);
    QVERIFY(lines[0].startsWith(QStringLiteral("2-> (Read) ")));
    QVERIFY(lines[2].startsWith(QStringLiteral("2-> \t") + kSoh));
    QVERIFY(lines[3].startsWith(QStringLiteral("3-> (TEmp&Vol) ")));
    QVERIFY(lines[5].startsWith(QStringLiteral("3-> \t") + kSoh));
    QVERIFY(lines[6].startsWith(QStringLiteral("4-> ")));
    QVERIFY(lines[8].startsWith(QStringLiteral("4-> \t") + kSoh));
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
}

void TestWindowCommand::clickWithoutConnection_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("line"); // how the command's log line starts, after its number
    QTest::addColumn<bool>("lost");    // the connection was open and ended by itself first

    QTest::newRow("Read, never connected") << int(IDC_BTN_READ) << QStringLiteral("(Read) ") << false;
    QTest::newRow("Get Vol & Temp, never connected") << int(IDC_BTN_VOL_TEMP) << QStringLiteral("(TEmp&Vol) ") << false;
    QTest::newRow("typed command, never connected") << int(IDC_BTN_BUILD_SEND) << QStringLiteral("Command ") << false;
    QTest::newRow("Do Cleanliness, never connected")
        << int(IDC_BTN_CLEANLINESS) << QStringLiteral("(REmote ON)") << false;
    QTest::newRow("Read, after the head closed") << int(IDC_BTN_READ) << QStringLiteral("(Read) ") << true;
}

// Without a connection a click still logs its command line and shows the system's reason in a box, as
// the console always did, and the session's command finishes as not sent with that reason.
void TestWindowCommand::clickWithoutConnection()
{
    QFETCH(int, button);
    QFETCH(QString, line);
    QFETCH(bool, lost);
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    QString reason = QStringLiteral("Bad file descriptor.");
    if (lost) {
        connectConsole(*dlg, fixture.port);
        QTRY_COMPARE(logLines(*dlg).size(), 3);
        fixture.head->closeClient();
        QTRY_VERIFY(!dlg->m_session.isConnected());
        reason = QStringLiteral("Broken pipe.");
        boxes.boxes.clear();
    }
    if (button == IDC_BTN_BUILD_SEND) {
        click(*dlg, IDC_CHK_PREDEFINED);
        dlg->m_editCommand.SetWindowText(QStringLiteral("D0000"));
    }
    const qsizetype before = logLines(*dlg).size();
    const int number = drav::SessionProbe(dlg->m_session).logLine() + 1;

    QSignalSpy finished(&dlg->m_session, &drav::Session::commandFinished);
    click(*dlg, button);
    QTRY_COMPARE(finished.size(), 1);
    const auto result = finished.first().first().value<drav::CommandResult>();
    QCOMPARE(result.outcome, drav::CommandResult::Outcome::SendFailed);
    QCOMPARE(result.reason, reason);
    QVERIFY(!result.exchanges.isEmpty());

    const QStringList lines = logLines(*dlg).mid(before);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.first().startsWith(QStringLiteral("%1-> ").arg(number) + line), qPrintable(lines.first()));
    QVERIFY(!boxes.boxes.isEmpty());
    for (const RecordedBox& box : boxes.boxes) {
        QCOMPARE(box.text, reason);
        QCOMPARE(box.caption, QStringLiteral("Error"));
    }
    QCOMPARE(drav::SessionProbe(dlg->m_session).commandRunning(), false);
    QCOMPARE(drav::SessionProbe(dlg->m_session).commandsWaiting(), 0);
}

// Clicks beyond what the head's queue holds are refused, each with the session's reason in a box;
// nothing of them reaches the head, and the ones taken all run.
void TestWindowCommand::burstBeyondTheQueueIsRefused()
{
    drav::sim::Options options;
    options.delayMs = 20;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    boxes.boxes.clear();

    const int limit = drav::SessionProbe(dlg->m_session).commandQueueLimit();
    QVERIFY(limit > 0);
    const int refused = 3;
    for (int i = 0; i < 1 + limit + refused; ++i)
        click(*dlg, IDC_BTN_READ);
    const QString reason = QStringLiteral("%1 commands already wait for this head; no more are taken").arg(limit);
    QCOMPARE(boxes.texts(), QStringList(refused, reason));
    for (const RecordedBox& box : boxes.boxes)
        QCOMPARE(box.type, UINT(MB_ICONEXCLAMATION | MB_OK));

    QTRY_VERIFY_WITH_TIMEOUT(!drav::SessionProbe(dlg->m_session).commandRunning()
                                 && drav::SessionProbe(dlg->m_session).commandsWaiting() == 0,
                             10000);
    QVERIFY(fixture.head->waitForFrames(2 + limit, 5000));
    QTest::qWait(100);
    QCOMPARE(fixture.head->frames().size(), size_t(2 + limit));
    QCOMPARE(logLines(*dlg).filter(QStringLiteral("-> (Read) ")).size(), 1 + limit);
    QCOMPARE(boxes.boxes.size(), refused);
}

QTEST_MAIN(TestWindowCommand)
#include "tst_windowcommand.moc"
