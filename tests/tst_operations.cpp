// SPDX-License-Identifier: MIT
// The single operations, free command entry, the cleanliness test and the setup download, end to end
// against a simulated head: what the log shows and what the head received.
#include "ConsoleFixture.h"
#include "WithholdingHead.h"
#include "support/SessionProbe.h"

#include "protocol/ProductSetup.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTime>

namespace {

// The tests compare both banner lines whole, after an "N-> " prefix, so every slash counts. The
// two texts have different numbers of slashes; neither can be derived from the other.
const QString kStarted = QStringLiteral("/////////////Periodical Cleanness Test Started///////////");
const QString kEnded = QStringLiteral("//////////////Periodical Cleanness Test Ended////////////////////");

// The bodies of the cleanliness sequence, steps 1 to 9.
const QStringList kSequenceBodies = {
    QStringLiteral("+0001"),     QStringLiteral("D0000"),     QStringLiteral("D10017000"),
    QStringLiteral("D10017200"), QStringLiteral("H42680000"), QStringLiteral("@P10001A012"),
    QStringLiteral("D10010000"), QStringLiteral("D10010200"), QStringLiteral("@P10001A012"),
};
// Runs parallel to kSequenceBodies: label i and body i belong to step i + 1, and the cleanliness
// tests walk the labels with the index that also gives the log number. A step added to or moved in
// one list needs the same change in the other.
const QStringList kSequenceLabels = {
    QStringLiteral("(REmote ON): "),
    QStringLiteral("(TEmp&Vol): "),
    QStringLiteral("(PaddleIn Enable): "),
    QStringLiteral("(PaddleIn Disable): "),
    QStringLiteral("(Single Read): "),
    QStringLiteral("(SWM_Cleanliness_afterread_height): "),
    QStringLiteral("(PaddleOut-Enable): "),
    QStringLiteral("(PaddleOut- Disable): "),
    QStringLiteral("(SWM_Cleanliness_height After paddle Out): "),
};

// A console connected to a fresh head, with the remote-mode reply already logged.
struct Connected {
    // Returns only once the remote-mode exchange is complete, so tests can rely on fixed
    // positions: that frame is index 0 at the head, and the first operation is frame index 1 and
    // log line index 3.
    Connected()
    {
        dlg = makeConsole();
        connectConsole(*dlg, fixture.port);
        // An answered command makes three log lines: the command, a line of one space, and the
        // reply. Later counts build on this, such as 6 after one more command. The failure is
        // fatal because QVERIFY would only return from this constructor and let the test run on.
        if (!QTest::qWaitFor([&] { return logLines(*dlg).size() == 3; }, 5000))
            qFatal("the head did not answer the remote-mode frame");
    }
    // The head has answered every frame sent so far and the window has logged the answers.
    // The window's event loop runs meanwhile: a command queued behind another leaves from it.
    bool settle(int frames)
    {
        // The zero timeout makes each check a poll, so the waiting happens in qWaitFor, which
        // processes events. The count is a total since the connection and includes the remote-mode
        // frame: one command after connecting is settle(2). Tests that need an exact number of log
        // lines wait for that separately.
        return QTest::qWaitFor([&] { return fixture.head->waitForFrames(size_t(frames), 0); }, 5000);
    }

    // Members are destroyed in reverse order, so the window goes first, while the head it is
    // connected to and the box recorder still exist. Keep dlg last.
    HeadFixture fixture;
    BoxRecorder boxes;
    std::unique_ptr<CTest_DRAVDlg> dlg;
};

// "N-> " lines that are command lines (not replies, not the blank line after a command).
QStringList commandLines(const QStringList& lines)
{
    // A reply has a tab right after the arrow, so "2-> (Read) ..." is kept and "2-> \t..." is
    // dropped; the one-space line has no number at all. The cleanness banners are numbered without
    // a tab and are therefore kept too, which callers must include in their counts.
    QStringList out;
    static const QRegularExpression numbered(QStringLiteral("^\\d+-> [^\\t]"));
    for (const QString& line : lines)
        if (numbered.match(line).hasMatch())
            out << line;
    return out;
}

// Finds the time behind a label's closing bracket, as in "(Read) 9:05:03: ", with one or two
// digits per part. A line without such a stamp gives a null QTime, so callers can test the result
// with isValid().
QTime stampOf(const QString& line)
{
    static const QRegularExpression stamp(QStringLiteral("\\) (\\d{1,2}):(\\d{1,2}):(\\d{1,2}): "));
    const auto m = stamp.match(line);
    return m.hasMatch() ? QTime(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()) : QTime();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name, which then runs once per row. Every test builds its own window, and its
// own head where it needs one, so no session state passes from one to the next.
class TestOperations : public QObject {
    Q_OBJECT
private slots:
    void singleOperations_data();
    void singleOperations();
    void volTempWithoutRun();
    void volTempDuringRun();
    void stopRunWithoutRunStillSends();
    void unitsRebuildTableNotList();
    void buildAndSend_data();
    void buildAndSend();
    void buildAndSendPredefinedAfterMetric();
    void buildAndSendWithoutSelection();
    void predefinedToggleKeepsTextAndSelection();
    void cleanlinessWithoutRun();
    void cleanlinessDuringRun();
    void cleanlinessRestartsMidway();
    void cleanTimerStartsSequences();
    void cleanTimerIntervalLimits_data();
    void cleanTimerIntervalLimits();
    void downloadsLeaveFrameCounter();
    void missingReplyEndsOneSequenceOnly_data();
    void missingReplyEndsOneSequenceOnly();
    void connectToAnotherHeadLeavesRemoteModeFirst();
};

// Each row pairs a button with its log label and with the bare frame body, without length or
// sequence digit. The hidden calibration button is expected to give exactly the label and body of
// Do Black.
void TestOperations::singleOperations_data()
{
    QTest::addColumn<int>("control");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("body");

    QTest::newRow("Read") << IDC_BTN_READ << QStringLiteral("(Read)") << QStringLiteral("H42680000");
    QTest::newRow("Start RUN") << IDC_BTN_START_RUN << QStringLiteral("(StartRun)") << QStringLiteral("R1000020");
    QTest::newRow("Stop RUN") << IDC_BTN_STOP_RUN << QStringLiteral("(StopRun)") << QStringLiteral("R0");
    QTest::newRow("Do Black") << IDC_BTN_BLACK << QStringLiteral("(DoBlack)") << QStringLiteral("I0427C0000");
    QTest::newRow("hidden Do Calibration")
        << IDC_BTN_CALIBRATION << QStringLiteral("(DoBlack)") << QStringLiteral("I0427C0000");
    QTest::newRow("Do White") << IDC_BTN_WHITE << QStringLiteral("(DoWhite)") << QStringLiteral("I1427C0000");
    QTest::newRow("Do Green") << IDC_BTN_GREEN << QStringLiteral("(DoGreen)") << QStringLiteral("H427C0000");
}

void TestOperations::singleOperations()
{
    QFETCH(int, control);
    QFETCH(QString, label);
    QFETCH(QString, body);
    Connected c;
    // A hidden button cannot be clicked with the mouse; its click signal still runs the handler.
    click(*c.dlg, control);
    QVERIFY(c.settle(2));
    QCOMPARE(receivedBodies(*c.fixture.head).at(1), body);
    QVERIFY(c.fixture.head->frames().at(1).ok());
    // Index 3 is the first line after the three of the remote-mode exchange. The expected frame
    // start is \x01, the body length as three upper-case hex digits, the sequence digit 2 and the
    // body: "H42680000" has 9 characters and gives 009, "I0427C0000" has 10 and gives 00A.
    const QString line = logLines(*c.dlg).at(3);
    const QString frame
        = QStringLiteral("\x01") + QStringLiteral("%1").arg(body.size(), 3, 16, QLatin1Char('0')).toUpper();
    QVERIFY2(line.startsWith(QStringLiteral("2-> ") + label + u' '), qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral(": ") + frame + u'2' + body), qPrintable(line));
    QVERIFY(stampOf(line).isValid());
    // Only the Start RUN row may leave the session with an active run; the other rows also prove
    // that they do not set the flag by accident.
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).runActive(), control == IDC_BTN_START_RUN ? true : false);
}

void TestOperations::volTempWithoutRun()
{
    Connected c;
    click(*c.dlg, IDC_BTN_VOL_TEMP);
    QVERIFY(c.settle(2));
    // Three lines from connecting plus three for the query. Without a run the query goes out
    // alone, with no stop, restart or banners around it.
    QTRY_COMPARE(logLines(*c.dlg).size(), 6);
    const QStringList lines = logLines(*c.dlg);
    QCOMPARE(commandLines(lines).size(), 2);
    QVERIFY(lines[3].startsWith(QStringLiteral("2-> (TEmp&Vol) ")));
    QVERIFY(!lines.join(u'\n').contains(QStringLiteral("Cleanness")));
    QCOMPARE(receivedBodies(*c.fixture.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("D0000")}));
}

void TestOperations::volTempDuringRun()
{
    Connected c;
    click(*c.dlg, IDC_BTN_START_RUN);
    QVERIFY(c.settle(2));
    QTRY_COMPARE(logLines(*c.dlg).size(), 6);
    // logLine() is the number last used: 1 for remote mode and 2 for Start RUN, so n is 2 here. A
    // banner repeats the current number while a command takes the next one, giving 2 for the first
    // banner, 3, 4 and 5 for the three commands, and 5 again for the closing banner.
    const int n = drav::SessionProbe(c.dlg->m_session).logLine();
    const int before = int(logLines(*c.dlg).size());

    click(*c.dlg, IDC_BTN_VOL_TEMP);
    // Read straight after the click, with no return to the event loop in between. A wait placed
    // before this line would let replies in and upset the fixed positions below, where even
    // indexes hold text and odd ones the one-space lines.
    const QStringList lines = logLines(*c.dlg).mid(before);
    // All five lines (each followed by its one-space line) are written before any reply can be logged.
    QCOMPARE(lines.size(), 10);
    QCOMPARE(lines[0], QStringLiteral("%1-> ").arg(n) + kStarted);
    QVERIFY(lines[2].startsWith(QStringLiteral("%1-> (StopRun) ").arg(n + 1)));
    QVERIFY(lines[4].startsWith(QStringLiteral("%1-> (TEmp&Vol) ").arg(n + 2)));
    QVERIFY(lines[6].startsWith(QStringLiteral("%1-> (StartRun) ").arg(n + 3)));
    QCOMPARE(lines[8], QStringLiteral("%1-> ").arg(n + 3) + kEnded);
    for (int i = 1; i < 10; i += 2)
        QCOMPARE(lines[i], QStringLiteral(" "));
    // The query's stamp was taken before the stop-run's (unless the clock passed midnight in between).
    QVERIFY(stampOf(lines[4]) <= stampOf(lines[2]) || stampOf(lines[2]) < QTime(0, 0, 5));
    // Five frames in total: remote mode, the first start, then stop, query and restart. The mid(2)
    // below drops the first two.
    QVERIFY(c.settle(5));
    QCOMPARE(receivedBodies(*c.fixture.head).mid(2),
             (QStringList{QStringLiteral("R0"), QStringLiteral("D0000"), QStringLiteral("R1000020")}));
    for (const auto& frame : c.fixture.head->frames())
        QVERIFY(frame.ok());
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).runActive(), true);
    // The stop sets this flag and the restart right behind it does not clear it, so it is still
    // set although a run is active again.
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).settleAfterStop(), true);
    // The three replies come after the settle pause and carry the last command's number.
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*c.dlg).size(), before + 13, 10000);
    for (const QString& reply : logLines(*c.dlg).mid(before + 10))
        QVERIFY(reply.startsWith(QStringLiteral("%1-> \t").arg(n + 3)));
}

// Stop RUN does not look at the run state: R0 is sent even when the session knows of no run. The
// settle flag is checked before any waiting, so it must be set within the click itself.
void TestOperations::stopRunWithoutRunStillSends()
{
    Connected c;
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).runActive(), false);
    click(*c.dlg, IDC_BTN_STOP_RUN);
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).settleAfterStop(), true);
    QVERIFY(c.settle(2));
    QCOMPARE(receivedBodies(*c.fixture.head).at(1), QStringLiteral("R0"));
}

void TestOperations::unitsRebuildTableNotList()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    // Each click on a units button puts a fresh block of 20 entries in front of the table and
    // keeps the older ones. After this click, index 7 is the metric entry and index 27 (20 + 7)
    // the earlier inches one. Two more clicks bring the table to 80.
    click(*dlg, IDC_RADIO_METRIC);
    QCOMPARE(drav::SessionProbe(dlg->m_session).units(), 2);
    QCOMPARE(dlg->m_session.commandList().size(), 40);
    QCOMPARE(dlg->m_session.commandList()[7].strCmd, QStringLiteral("Q000010002"));
    QCOMPARE(dlg->m_session.commandList()[27].strCmd, QStringLiteral("Q000010001"));
    click(*dlg, IDC_RADIO_INCHES);
    click(*dlg, IDC_RADIO_INCHES); // already selected: rebuilt all the same
    QCOMPARE(dlg->m_session.commandList().size(), 80);
    QCOMPARE(dlg->m_session.commandList()[7].strCmd, QStringLiteral("Q000010001"));
    // The visible list stays at 20 entries, so its indexes reach only the newest block of the
    // table. That is what makes a selection follow the current units.
    QCOMPARE(dlg->m_comboCommands.GetCount(), 20);
    QVERIFY(logLines(*dlg).isEmpty());
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(drav::SessionProbe(dlg->m_session).frameSeq(), 0);
}

// Only the space character is trimmed, and only at the ends. QString::trimmed() would also remove
// the leading tab and break the second row. Text that is empty after trimming counts as no
// command.
void TestOperations::buildAndSend_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("body"); // empty: refused

    QTest::newRow("spaces around are trimmed") << QStringLiteral("  H42680000  ") << QStringLiteral("H42680000");
    QTest::newRow("a tab stays") << QStringLiteral("\tR0") << QStringLiteral("\tR0");
    QTest::newRow("inner spaces stay") << QStringLiteral(" R 0 ") << QStringLiteral("R 0");
    QTest::newRow("only spaces") << QStringLiteral("    ") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestOperations::buildAndSend()
{
    QFETCH(QString, typed);
    QFETCH(QString, body);
    Connected c;
    // The window starts with the predefined list in use; one click switches Build and Send over to
    // the typed text.
    click(*c.dlg, IDC_CHK_PREDEFINED);
    c.dlg->m_editCommand.SetWindowText(typed);
    const int seq = drav::SessionProbe(c.dlg->m_session).frameSeq();
    const int lines = int(logLines(*c.dlg).size());
    click(*c.dlg, IDC_BTN_BUILD_SEND);
    // A refused command may use up neither a sequence digit nor a log line. The box is looked up
    // with last() because connecting has already recorded one of its own.
    if (body.isEmpty()) {
        QCOMPARE(c.boxes.texts().last(), QStringLiteral("Please Enter Any Command"));
        QCOMPARE(c.boxes.boxes.last().type, MB_OK);
        QCOMPARE(drav::SessionProbe(c.dlg->m_session).frameSeq(), seq);
        QCOMPARE(logLines(*c.dlg).size(), lines);
        click(*c.dlg, IDC_BTN_READ); // the next frame the head sees is this one
        QVERIFY(c.settle(2));
        QCOMPARE(receivedBodies(*c.fixture.head).at(1), QStringLiteral("H42680000"));
        return;
    }
    QVERIFY(c.settle(2));
    const auto frame = c.fixture.head->frames().at(1);
    QCOMPARE(QString::fromStdString(frame.body), body);
    QVERIFY(frame.ok());
    // Written here in decimal, while singleOperations() expects hex. The two agree only because no
    // body in these rows is longer than 9 characters; a longer row needs base 16.
    QCOMPARE(QString::fromStdString(frame.lengthField), QStringLiteral("%1").arg(body.size(), 3, 10, QLatin1Char('0')));
    QVERIFY(logLines(*c.dlg).at(lines).startsWith(QStringLiteral("2-> Command ")));
    // The typed text stays in the box, untrimmed, for sending again.
    QCOMPARE(c.dlg->m_editCommand.GetWindowText(), typed);
    click(*c.dlg, IDC_BTN_BUILD_SEND);
    QVERIFY(c.settle(3));
    // Sequence digits run from 1 to 7 and then start again at 1, never 0: after 2 comes 3, and
    // after 7 comes 7 % 7 + 1 = 1.
    QCOMPARE(c.fixture.head->frames().at(2).sequence, frame.sequence % 7 + 1);
}

// The selected index is looked up in the rebuilt table, so entry 7 sends the metric body
// Q000010002 and not the Q000010001 it stood for under inches.
void TestOperations::buildAndSendPredefinedAfterMetric()
{
    Connected c;
    click(*c.dlg, IDC_RADIO_METRIC);
    c.dlg->m_comboCommands.SetCurSel(7);
    click(*c.dlg, IDC_BTN_BUILD_SEND);
    QVERIFY(c.settle(2));
    QCOMPARE(receivedBodies(*c.fixture.head).at(1), QStringLiteral("Q000010002"));
}

void TestOperations::buildAndSendWithoutSelection()
{
    Connected c;
    // Text typed into the list's edit field leaves no selection.
    auto* combo = c.dlg->m_comboCommands.control();
    combo->setFocus();
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("x"));
    QCOMPARE(c.dlg->m_comboCommands.GetCurSel(), CB_ERR);
    const int seq = drav::SessionProbe(c.dlg->m_session).frameSeq();
    const int lines = int(logLines(*c.dlg).size());
    // Connecting has already recorded boxes, so the refusal is checked as exactly one more.
    const int boxesBefore = int(c.boxes.boxes.size());
    click(*c.dlg, IDC_BTN_BUILD_SEND);
    QCOMPARE(c.boxes.boxes.size(), boxesBefore + 1);
    QCOMPARE(c.boxes.boxes.last().type, MB_ICONEXCLAMATION | MB_OK);
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).frameSeq(), seq);
    QCOMPARE(logLines(*c.dlg).size(), lines);
    QVERIFY(c.dlg->isVisible()); // the window goes on
    click(*c.dlg, IDC_BTN_READ);
    // Two frames in all, remote mode and this read, show that the refused click sent nothing.
    QVERIFY(c.settle(2));
    QCOMPARE(receivedBodies(*c.fixture.head).size(), 2);
}

// The check box changes only which control is shown and which source is used. The hidden control
// keeps its content, so switching back and forth loses neither the selection nor the typed text.
void TestOperations::predefinedToggleKeepsTextAndSelection()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->m_comboCommands.SetCurSel(5);
    click(*dlg, IDC_CHK_PREDEFINED);
    QVERIFY(dlg->m_editCommand.IsWindowVisible() && !dlg->m_comboCommands.IsWindowVisible());
    QCOMPARE(dlg->m_bUsePredefined, FALSE);
    dlg->m_editCommand.SetWindowText(QStringLiteral("typed"));
    click(*dlg, IDC_CHK_PREDEFINED);
    QVERIFY(!dlg->m_editCommand.IsWindowVisible() && dlg->m_comboCommands.IsWindowVisible());
    QCOMPARE(dlg->m_bUsePredefined, TRUE);
    QCOMPARE(dlg->m_comboCommands.GetCurSel(), 5);
    QCOMPARE(dlg->m_editCommand.GetWindowText(), QStringLiteral("typed"));
}

void TestOperations::cleanlinessWithoutRun()
{
    Connected c;
    const int before = int(logLines(*c.dlg).size());
    click(*c.dlg, IDC_BTN_CLEANLINESS);
    // The sequence is marked as running within the click, before any reply arrives, so waiting for
    // false afterwards cannot succeed too early.
    QCOMPARE(c.dlg->m_session.cleanInProgress(), true);
    QTRY_COMPARE_WITH_TIMEOUT(c.dlg->m_session.cleanInProgress(), false, 10000);
    // The counter is left beyond the nine command steps when the sequence is complete.
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).cleanStep(), 11);
    QVERIFY(c.settle(10));
    QCOMPARE(receivedBodies(*c.fixture.head).mid(1), kSequenceBodies);
    // Nine commands of three lines each: command, one-space line, reply. The sequence lines carry
    // the frame directly behind the label, without the time stamp that the single operations have.
    QTRY_COMPARE(logLines(*c.dlg).size(), before + 27);
    const QStringList commands = commandLines(logLines(*c.dlg).mid(before));
    QCOMPARE(commands.size(), 9);
    for (int i = 0; i < 9; ++i)
        QVERIFY2(
            commands[i].startsWith(QStringLiteral("%1-> ").arg(i + 2) + kSequenceLabels[i] + QStringLiteral("\x01")),
            qPrintable(commands[i]));
    // The step labels say "Cleanliness" while the banners say "Cleanness", so this search hits
    // banners only. They belong to a test that interrupts a run.
    QVERIFY(!logLines(*c.dlg).join(u'\n').contains(QStringLiteral("Cleanness")));
}

void TestOperations::cleanlinessDuringRun()
{
    Connected c;
    click(*c.dlg, IDC_BTN_START_RUN);
    QVERIFY(c.settle(2));
    QTRY_COMPARE(logLines(*c.dlg).size(), 6);
    const int before = int(logLines(*c.dlg).size());
    click(*c.dlg, IDC_BTN_CLEANLINESS);
    QTRY_COMPARE_WITH_TIMEOUT(c.dlg->m_session.cleanInProgress(), false, 10000);
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).runActive(), true);
    // Thirteen frames: remote mode and the first start, then the stop, nine steps and the restart.
    QVERIFY(c.settle(13));
    QStringList expected{QStringLiteral("R0")};
    expected += kSequenceBodies;
    expected += QStringLiteral("R1000020");
    QCOMPARE(receivedBodies(*c.fixture.head).mid(2), expected);

    const QStringList lines = logLines(*c.dlg).mid(before);
    const QStringList commands = commandLines(lines);
    QCOMPARE(commands.size(), 13); // two banners and eleven command lines
    // As in volTempDuringRun(), banners repeat the current number. The first shares 2 with Start
    // RUN, the stop takes 3, the steps take 4 to 12, and the restart and the closing banner share
    // 13.
    QCOMPARE(commands.first(), QStringLiteral("2-> ") + kStarted);
    QVERIFY(commands[1].startsWith(QStringLiteral("3-> (StopRun) ")));
    for (int i = 0; i < 9; ++i)
        QVERIFY(commands[2 + i].startsWith(QStringLiteral("%1-> ").arg(i + 4) + kSequenceLabels[i]));
    QVERIFY(commands[11].startsWith(QStringLiteral("13-> (StartRun) ")));
    QCOMPARE(commands[12], QStringLiteral("13-> ") + kEnded);
}

void TestOperations::cleanlinessRestartsMidway()
{
    Connected c;
    click(*c.dlg, IDC_BTN_CLEANLINESS);
    // Waits until the first sequence is well under way, so that the second click really interrupts
    // it and a restart can be told from a continuation.
    QTRY_VERIFY_WITH_TIMEOUT(drav::SessionProbe(c.dlg->m_session).cleanStep() >= 5, 10000);
    const int sentBefore = int(receivedBodies(*c.fixture.head).size());
    click(*c.dlg, IDC_BTN_CLEANLINESS); // begins again at step 0 (step 1 at once, no run)
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).cleanStep(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(c.dlg->m_session.cleanInProgress(), false, 10000);
    // Every step of the new sequence went out once, in order, after the restart.
    QTest::qWait(100);
    const QStringList bodies = receivedBodies(*c.fixture.head);
    // Only the tail is compared, because the head has also received part of the interrupted
    // sequence. The total is a lower bound, which allows for a frame of the old sequence still
    // being on its way when sentBefore was read.
    QCOMPARE(bodies.mid(bodies.size() - 9), kSequenceBodies);
    QVERIFY(bodies.size() >= sentBefore + 9);
    // One such line for each of the two sequences. The +0001 sent on connecting is logged without
    // this label and does not count.
    QCOMPARE(logLines(*c.dlg).filter(QStringLiteral("(REmote ON)")).size(), 2);
}

void TestOperations::cleanTimerStartsSequences()
{
    Connected c;
    auto* interval = qobject_cast<QLineEdit*>(c.dlg->GetDlgItem(IDC_EDIT_INTERVAL));
    interval->setText(QStringLiteral("2"));
    click(*c.dlg, IDC_CHK_CLEAN_TIMER);
    QVERIFY(c.dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    // Two minutes, at the test's length of a minute.
    QCOMPARE(c.dlg->TimerInterval(CTest_DRAVDlg::CLEAN_TIMER_ID), 2 * c.dlg->m_session.timings.cleanTimerUnitMs);
    // While the timer is on, sequences start from its ticks and the manual button is disabled;
    // switching the timer off enables it again.
    QVERIFY(!c.dlg->GetDlgItem(IDC_BTN_CLEANLINESS)->isEnabled());
    // Ticking starts no sequence by itself; the first tick does.
    QCOMPARE(c.dlg->m_session.cleanInProgress(), false);
    QTRY_VERIFY_WITH_TIMEOUT(logLines(*c.dlg).filter(QStringLiteral("(REmote ON)")).size() >= 2, 10000);

    click(*c.dlg, IDC_CHK_CLEAN_TIMER);
    QVERIFY(!c.dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    QVERIFY(c.dlg->GetDlgItem(IDC_BTN_CLEANLINESS)->isEnabled());
    // A running sequence completes after the timer is off.
    QTRY_COMPARE_WITH_TIMEOUT(c.dlg->m_session.cleanInProgress(), false, 10000);
}

// The upper limit comes from the timer interval being a signed 32-bit number of milliseconds, at
// most 2147483647. 35791 minutes are 2147460000 ms and fit; 35792 minutes are 2147520000 ms and do
// not.
void TestOperations::cleanTimerIntervalLimits_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0 is refused") << QStringLiteral("0") << false;
    QTest::newRow("1") << QStringLiteral("1") << true;
    QTest::newRow("35791") << QStringLiteral("35791") << true;
    QTest::newRow("35792 is refused") << QStringLiteral("35792") << false;
    QTest::newRow("pasted negative is refused") << QStringLiteral("-5") << false;
}

void TestOperations::cleanTimerIntervalLimits()
{
    QFETCH(QString, interval);
    QFETCH(bool, accepted);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    // Uses the real length of a minute, because the limit of 35791 is only meaningful with it.
    dlg->m_session.timings.cleanTimerUnitMs = 60000;
    // setText() does not pass the text through an input validator, so values that could not be
    // typed, such as -5, reach the handler's own check.
    qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_INTERVAL))->setText(interval);
    click(*dlg, IDC_CHK_CLEAN_TIMER);
    QCOMPARE(dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID), accepted);
    QCOMPARE(dlg->GetDlgItem(IDC_BTN_CLEANLINESS)->isEnabled(), !accepted);
    QCOMPARE(qobject_cast<QAbstractButton*>(dlg->GetDlgItem(IDC_CHK_CLEAN_TIMER))->isChecked(), accepted);
    if (accepted) {
        QVERIFY(boxes.boxes.isEmpty());
        // The product is formed in 64 bits, so an overflow in the window's interval would show as
        // a difference and not be repeated here.
        QCOMPARE(qint64(dlg->TimerInterval(CTest_DRAVDlg::CLEAN_TIMER_ID)), interval.toLongLong() * 60000);
    } else {
        // A refusal leaves everything as it was before the click: one box naming the limit, the
        // check box and its flag off, and the manual button still enabled.
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY(boxes.texts().first().contains(QStringLiteral("35791")));
        QCOMPARE(dlg->m_bCleanTimer, FALSE);
    }
}

void TestOperations::downloadsLeaveFrameCounter()
{
    Connected c;
    // Longer than the head's idle gap, which is how it tells one unframed setup text from the next.
    c.dlg->m_session.timings.downloadPauseMs = 250;
    const int seq = drav::SessionProbe(c.dlg->m_session).frameSeq();
    const int line = drav::SessionProbe(c.dlg->m_session).logLine();
    click(*c.dlg, IDC_BTN_DOWNLOAD_SETUP);
    click(*c.dlg, IDC_BTN_DOWNLOAD_SETUP);
    // Each setup text goes after its own pause (a timer), one after the other.
    QTRY_COMPARE_WITH_TIMEOUT(drav::SessionProbe(c.dlg->m_session).logLine(), line + 2, 5000);
    QCOMPARE(drav::SessionProbe(c.dlg->m_session).frameSeq(), seq);
    drav::ProductSetup defaults{};
    drav::ResetProductSetup(defaults);
    const QString setup = drav::EncodeProductSetup(defaults);
    QCOMPARE(setup.size(), 741);
    // A setup line has a tab after the arrow, like a reply, so commandLines() would not count it
    // as a command.
    QVERIFY(logLines(*c.dlg).contains(QStringLiteral("%1-> \t").arg(line + 1) + setup + u' '));
    click(*c.dlg, IDC_BTN_READ);
    // Four receipts: the remote-mode frame, two bare setup texts and the read. Bare texts take up
    // places in the head's list, which puts the read at index 3.
    QVERIFY(c.settle(4));
    const auto frames = c.fixture.head->frames();
    QVERIFY(frames[1].bare && frames[2].bare);
    QCOMPARE(QString::fromStdString(frames[1].body), setup);
    QCOMPARE(QString::fromStdString(frames[2].body), setup);
    // The read carries the digit that follows the remote-mode frame's, as if no download had happened.
    QCOMPARE(frames[3].sequence, 2);
    QVERIFY(frames[3].ok());
}

// Turns the head's bodies into the type of the expected lists, so that QCOMPARE can compare them
// and name the first differing entry.
QStringList toQStrings(const std::vector<std::string>& bodies)
{
    QStringList out;
    for (const std::string& body : bodies)
        out << QString::fromStdString(body);
    return out;
}

void TestOperations::missingReplyEndsOneSequenceOnly_data()
{
    QTest::addColumn<bool>("byTimer"); // else by the Do Cleanliness button
    QTest::addColumn<bool>("runActive");
    QTest::newRow("timer, no run") << true << false;
    QTest::newRow("timer, run") << true << true;
    QTest::newRow("button, no run") << false << false;
    QTest::newRow("button, run") << false << true;
}

// A head that never answers step 4: the sequence gives up after the limit with its line, a stopped run
// is started again, and the next start (tick or button) runs a whole sequence again.
void TestOperations::missingReplyEndsOneSequenceOnly()
{
    QFETCH(bool, byTimer);
    QFETCH(bool, runActive);
    // The body is that of step 4. The second sequence below is expected in full and the stop line
    // only once, so it relies on the head answering this body the second time.
    WithholdingHead head("D10017200");
    BoxRecorder boxes;
    auto dlg = makeConsole();
    // The limit also appears in the expected log text: 400 ms is written as "0.4 s", so both have
    // to change together.
    dlg->m_session.timings.cleanReplyLimitMs = 400;
    connectConsole(*dlg, head.port());
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    // Grows along with the test into the full list of bodies the head should have received, from
    // the connection onwards.
    QStringList expected{QStringLiteral("+0001")};
    if (runActive) {
        click(*dlg, IDC_BTN_START_RUN);
        expected << QStringLiteral("R1000020");
        QTRY_COMPARE(logLines(*dlg).size(), 6);
    }
    const auto start = [&] {
        if (byTimer)
            return; // the timer's own tick
        click(*dlg, IDC_BTN_CLEANLINESS);
    };
    if (byTimer) {
        // Ticks 20 test minutes (1 s) apart: the limit ends the stuck sequence well before the next one.
        qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_INTERVAL))->setText(QStringLiteral("20"));
        click(*dlg, IDC_CHK_CLEAN_TIMER);
        QVERIFY(dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    }
    start();
    const QString stopped
        = QStringLiteral("Cleanliness test stopped: no reply to step 4 (Paddle In Motor Disable) within 0.4 s.");
    QTRY_VERIFY_WITH_TIMEOUT(!logLines(*dlg).filter(stopped).isEmpty(), 10000);
    QCOMPARE(dlg->m_session.cleanInProgress(), false);
    if (runActive)
        expected << QStringLiteral("R0");
    // Step 4 itself was sent and only its reply is missing, so four bodies are expected and not
    // three. With a run active, the stop comes before them and the restart follows although the
    // sequence failed.
    expected << kSequenceBodies.mid(0, 4);
    if (runActive)
        expected << QStringLiteral("R1000020");
    QTRY_COMPARE(toQStrings(head.bodies()), expected);
    QVERIFY(logLines(*dlg).filter(QStringLiteral("this one is skipped")).isEmpty());

    start();
    if (runActive)
        expected << QStringLiteral("R0");
    expected << kSequenceBodies;
    if (runActive)
        expected << QStringLiteral("R1000020");
    QTRY_VERIFY_WITH_TIMEOUT(head.bodies().size() >= size_t(expected.size()), 10000);
    // Compares only the first part, since with the timer still on another tick may already have
    // added bodies.
    QCOMPARE(toQStrings(head.bodies()).mid(0, expected.size()), expected);
    // The timer goes off before the wait for idle, so that no further tick can start another
    // sequence.
    if (byTimer)
        click(*dlg, IDC_CHK_CLEAN_TIMER);
    QTRY_COMPARE_WITH_TIMEOUT(dlg->m_session.cleanInProgress(), false, 10000);
    QCOMPARE(logLines(*dlg).filter(stopped).size(), 1);
    QVERIFY(boxes.texts().filter(QStringLiteral("Error")).isEmpty());
}

// Connect to a second head while the first works (a run on): the first head's last frame is its
// remote-mode-off and its stream ends behind it, and the second connection opens without the window
// waiting out the close pause.
void TestOperations::connectToAnotherHeadLeavesRemoteModeFirst()
{
    // Both heads and the recorder are declared before the window, so they outlive it when the test
    // ends.
    WithholdingHead first;
    HeadFixture second;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    // Set far beyond what the test needs, so a window that waits out the pause while replacing the
    // connection is clearly caught by the elapsed time below.
    dlg->m_session.timings.closePauseMs = 60000;
    connectConsole(*dlg, first.port());
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    click(*dlg, IDC_BTN_START_RUN);
    QTRY_COMPARE(logLines(*dlg).size(), 6);

    QElapsedTimer replacing;
    replacing.start();
    connectConsole(*dlg, second.port);
    QVERIFY2(replacing.elapsed() < 60000, "the close pause held the window");
    QCOMPARE(boxes.texts().filter(QStringLiteral("Successfully Connected")).size(), 2);
    // The old head gets +0000 directly after the start: changing heads switches remote mode off
    // but sends no R0 for the run.
    QTRY_COMPARE(toQStrings(first.bodies()),
                 (QStringList{QStringLiteral("+0001"), QStringLiteral("R1000020"), QStringLiteral("+0000")}));
    QVERIFY(second.head->waitForFrames(1, 5000));
    click(*dlg, IDC_BTN_READ);
    QVERIFY(second.head->waitForFrames(2, 5000));
    QCOMPARE(receivedBodies(*second.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));
    // The literal is split because a hex escape takes in every hex digit that follows; written in
    // one piece, the digits after \x01 would become part of the escape.
    QTRY_VERIFY(logLines(*dlg).last().contains(QStringLiteral("\x01"
                                                              "1120H")));
    QCOMPARE(first.end(), WithholdingHead::End::Closed);
    QCOMPARE(logLines(*dlg).filter(QStringLiteral("(Remote Mode off): ")).size(), 1);
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included here, after the class, for its slots to be found and linked.
QTEST_MAIN(TestOperations)
#include "tst_operations.moc"
