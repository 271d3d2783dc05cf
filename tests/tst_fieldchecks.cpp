// SPDX-License-Identifier: MIT
// What the window does with careless input: a field that fails its read-back stops the action that
// read it, ports outside 1..65535 are refused, a command with a character the link cannot carry is
// refused, and a Connect that nobody answers leaves the window working. Also the console's icon.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "window/AboutDlg.h"
#include "window/Test_DRAVApp.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

namespace {

// Drives the console window through its controls, against a loopback head or a listener that
// leaves a connect unanswered, and compares the boxes, log lines, received frames and session
// state with what is expected. Tests that begin with a live connection build a Connected and check
// its ok first; the others make their own window and recorder. For a refusal, state is noted
// before the click and compared after a 100 ms wait, because something that must not happen cannot
// be waited for. Box texts are mostly compared as a whole list, so one box too many fails as well.
QLineEdit* field(CTest_DRAVDlg& dlg, int id)
{
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}

bool checked(CTest_DRAVDlg& dlg, int id)
{
    // The id has to name a button or check box: for another kind of widget the cast gives null,
    // which is dereferenced here.
    return qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id))->isChecked();
}

// A console connected to a fresh head, the remote-mode reply logged.
struct Connected {
    Connected()
    {
        dlg = makeConsole();
        connectConsole(*dlg, fixture.port);
        // ok records whether the head received the first frame within 5 s. The log can lag behind
        // that, hence the separate wait for three lines: the command, the empty line after it and
        // the reply.
        ok = fixture.head->waitForFrames(1, 5000);
        QTRY_COMPARE(logLines(*dlg).size(), 3);
        // Drops the box that reported the connect, so a test sees just the boxes its own actions
        // cause.
        boxes.boxes.clear();
    }
    // Members are destroyed in reverse order: the window goes first, while the recorder and the
    // head it may still use exist.
    HeadFixture fixture;
    BoxRecorder boxes;
    std::unique_ptr<CTest_DRAVDlg> dlg;
    bool ok = false;
};

} // namespace

// Qt Test runs each private slot as a test. One with a partner ending in _data runs once per row
// that the partner adds.
class TestFieldChecks : public QObject {
    Q_OBJECT
private slots:
    void failedReadBackStopsTheAction_data();
    void failedReadBackStopsTheAction();
    void timerKeepsRunningAfterFailedReadBack();
    void portRange_data();
    void portRange();
    void freeCommandCharacters_data();
    void freeCommandCharacters();
    void connectAttemptLeavesWindowWorking();
    void boxesThatRunTheEventLoop();
    void windowAndAboutBoxShowTheIcon();
};

void TestFieldChecks::failedReadBackStopsTheAction_data()
{
    // Column names and types must match the QFETCH lines of the test, and their order the values
    // streamed into each row.
    QTest::addColumn<int>("fieldId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("action");

    // The address control always holds four numbers, so only the integer fields can fail.
    const QList<std::pair<const char*, int>> fields{{"port", IDC_EDIT_PORT}, {"interval", IDC_EDIT_INTERVAL}};
    const QList<std::pair<const char*, QString>> texts{
        {"letters", QStringLiteral("abc")}, {"empty", QString()}, {"spaces", QStringLiteral("   ")}};
    // Each action is paired with both fields, so a bad interval is expected to stop Connect too,
    // and a bad port the timer box.
    const QList<std::pair<const char*, int>> actions{{"Connect", IDC_BTN_CONNECT},
                                                     {"Build and Send", IDC_BTN_BUILD_SEND},
                                                     {"timer box", IDC_CHK_CLEAN_TIMER},
                                                     {"Use Predefined", IDC_CHK_PREDEFINED}};
    // 2 fields x 3 texts x 4 actions give 24 rows, with names such as "port letters, Connect".
    for (const auto& [fieldName, id] : fields)
        for (const auto& [textName, text] : texts)
            for (const auto& [actionName, action] : actions)
                QTest::addRow("%s %s, %s", fieldName, textName, actionName) << id << text << action;
}

void TestFieldChecks::failedReadBackStopsTheAction()
{
    QFETCH(int, fieldId);
    QFETCH(QString, text);
    QFETCH(int, action);
    Connected c;
    QVERIFY(c.ok);
    CTest_DRAVDlg& dlg = *c.dlg;
    const QStringList linesBefore = logLines(dlg);
    // The sequence number also shows a frame that was built but did not reach the head.
    const int frameSeq = drav::SessionProbe(dlg.m_session).frameSeq();
    // Use Predefined is itself one of the actions, and clicking a check box flips it, so its
    // earlier state is needed to see that it was put back.
    const bool predefined = checked(dlg, IDC_CHK_PREDEFINED);
    const int port = dlg.m_nPort;
    const int interval = dlg.m_nCleanInterval;

    field(dlg, fieldId)->setText(text);
    click(dlg, action);

    QCOMPARE(c.boxes.texts(), QStringList{QStringLiteral("Enter an integer.")});
    QCOMPARE(QApplication::focusWidget(), dlg.GetDlgItem(fieldId));
    // Nothing else: no frame, no line, no new connection, no timer, the boxes as they were.
    QTest::qWait(100); // a frame or connect that went out anyway would reach the head by now
    // The one frame and the one connection come from the setup in Connected.
    QCOMPARE(c.fixture.head->frames().size(), size_t(1));
    QCOMPARE(c.fixture.head->connectionCount(), 1);
    QCOMPARE(logLines(dlg), linesBefore);
    QCOMPARE(drav::SessionProbe(dlg.m_session).frameSeq(), frameSeq);
    QCOMPARE(dlg.m_session.isConnected(), true);
    QVERIFY(!dlg.IsConnecting());
    QVERIFY(!dlg.IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    QVERIFY(!checked(dlg, IDC_CHK_CLEAN_TIMER));
    QCOMPARE(checked(dlg, IDC_CHK_PREDEFINED), predefined);
    // The members keep their last good values; the failed text must not leave a 0 or a partial
    // number in them.
    QCOMPARE(dlg.m_nPort, port);
    QCOMPARE(dlg.m_nCleanInterval, interval);
}

void TestFieldChecks::timerKeepsRunningAfterFailedReadBack()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    field(*dlg, IDC_EDIT_INTERVAL)->setText(QStringLiteral("7"));
    click(*dlg, IDC_CHK_CLEAN_TIMER);
    QVERIFY(dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    // The period is read back, not worked out from the 7, so the test does not depend on how the
    // interval is converted.
    const int period = dlg->TimerInterval(CTest_DRAVDlg::CLEAN_TIMER_ID);

    // Unticking with a bad interval: the box stays ticked and the timer runs on as before.
    field(*dlg, IDC_EDIT_INTERVAL)->setText(QStringLiteral("x"));
    click(*dlg, IDC_CHK_CLEAN_TIMER);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Enter an integer.")});
    QVERIFY(checked(*dlg, IDC_CHK_CLEAN_TIMER));
    QVERIFY(dlg->IsTimerActive(CTest_DRAVDlg::CLEAN_TIMER_ID));
    QCOMPARE(dlg->TimerInterval(CTest_DRAVDlg::CLEAN_TIMER_ID), period);
    QVERIFY(!dlg->GetDlgItem(IDC_BTN_CLEANLINESS)->isEnabled());
}

void TestFieldChecks::portRange_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted"); // connects to the head's port (typed is then the port's text + rest)

    QTest::newRow("0") << QStringLiteral("0") << false;
    QTest::newRow("65536") << QStringLiteral("65536") << false;
    QTest::newRow("99999 (folded to 34463 before)") << QStringLiteral("99999") << false;
    QTest::newRow("-1 (folded to 65535 before)") << QStringLiteral("-1") << false;
    // Accepted or not, P stands for the head's port, which is known only at run time; portRange
    // puts it in.
    QTest::newRow("2^32 + P (folded to P before)") << QStringLiteral("2^32+P") << false;
    // Thirty digits overflow even a 64-bit integer, so this row covers a number that cannot be
    // held before its range is checked.
    QTest::newRow("many digits") << QStringLiteral("123456789012345678901234567890") << false;
    QTest::newRow("P") << QStringLiteral("P") << true;
    QTest::newRow("P with trailing letters") << QStringLiteral("Pabc") << true;
    QTest::newRow("P with blanks and a plus") << QStringLiteral("  +P") << true;
}

void TestFieldChecks::portRange()
{
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    const QString port = QString::number(fixture.port);
    // This has to come before the plain P is replaced, which would break up the "2^32+P" pattern.
    // With port 40000 the text becomes 4295007296, whose low 32 bits are 40000 again. The qint64
    // matters because shifting an int by 32 is undefined.
    typed.replace(QStringLiteral("2^32+P"), QString::number((qint64(1) << 32) + fixture.port));
    typed.replace(QLatin1Char('P'), port);
    setPortField(*dlg, typed);
    click(*dlg, IDC_BTN_CONNECT);
    // The attempt goes on after the click returns, so its result is checked once it has ended.
    QTRY_VERIFY(!dlg->IsConnecting());
    if (accepted) {
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
        QVERIFY(fixture.head->waitForConnections(1, 5000));
        QCOMPARE(dlg->m_nPort, fixture.port);
    } else {
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("The port must be a whole number from 1 to 65535.")});
        QCOMPARE(boxes.boxes.first().type, MB_ICONEXCLAMATION | MB_OK);
        QCOMPARE(dlg->m_session.isConnected(), false);
        QTest::qWait(100);
        QCOMPARE(fixture.head->connectionCount(), 0);
        QVERIFY(logLines(*dlg).isEmpty());
    }
}

void TestFieldChecks::freeCommandCharacters_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("refusedText"); // empty: sent

    QTest::newRow("euro sign") << QStringLiteral("Q12002\u20AC") << QStringLiteral("\"\u20AC\" (U+20AC)");
    // U+00FF is the last character that fits in one Latin-1 byte; U+0100 is the first that does
    // not.
    QTest::newRow("first character beyond Latin-1") << QStringLiteral("\u0100abc") << QStringLiteral("(U+0100)");
    // QString holds this character as two UTF-16 units. The message must name the one code point,
    // not half of the pair.
    QTest::newRow("beyond the basic plane")
        << QStringLiteral("A\U0001F600") << QStringLiteral("\"\U0001F600\" (U+1F600)");
    QTest::newRow("Latin-1 e acute goes out as one byte") << QStringLiteral("Q\u00E9") << QString();
}

void TestFieldChecks::freeCommandCharacters()
{
    QFETCH(QString, typed);
    QFETCH(QString, refusedText);
    Connected c;
    QVERIFY(c.ok);
    CTest_DRAVDlg& dlg = *c.dlg;
    const QStringList linesBefore = logLines(dlg);
    const int frameSeq = drav::SessionProbe(dlg.m_session).frameSeq();
    // Unticks the box so that the free command field is used.
    click(dlg, IDC_CHK_PREDEFINED);
    dlg.m_editCommand.SetWindowText(typed);
    click(dlg, IDC_BTN_BUILD_SEND);
    if (refusedText.isEmpty()) {
        QVERIFY(c.fixture.head->waitForFrames(2, 5000));
        // Index 0 is the remote-mode frame from the setup, so the command is at index 1.
        const auto frame = c.fixture.head->frames().at(1);
        // The e acute must arrive as the single byte E9; UTF-8 would send two bytes.
        QCOMPARE(QByteArray::fromStdString(frame.body), typed.toLatin1());
        QVERIFY(frame.lengthOk && frame.sequenceOk && frame.checksumOk);
        QVERIFY(c.boxes.boxes.isEmpty());
        return;
    }
    QCOMPARE(c.boxes.boxes.size(), 1);
    QVERIFY2(c.boxes.texts().first().contains(refusedText), qPrintable(c.boxes.texts().first()));
    QVERIFY(c.boxes.texts().first().startsWith(QStringLiteral("The command cannot be sent")));
    QTest::qWait(100);
    QCOMPARE(c.fixture.head->frames().size(), size_t(1));
    QCOMPARE(logLines(dlg), linesBefore);
    QCOMPARE(drav::SessionProbe(dlg.m_session).frameSeq(), frameSeq);
}

void TestFieldChecks::connectAttemptLeavesWindowWorking()
{
    UnansweredListener listener;
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    // Long enough that the attempt cannot time out during the test: when it ends, the second
    // Connect or OK has ended it.
    dlg->m_session.timings.connectTimeoutMs = 60000;
    setPortField(*dlg, QString::number(listener.port));
    click(*dlg, IDC_BTN_CONNECT);
    QVERIFY(dlg->IsConnecting());
    // The window handles its controls meanwhile, and another Connect replaces the attempt.
    click(*dlg, IDC_CHK_PREDEFINED);
    QVERIFY(dlg->m_editCommand.IsWindowVisible());
    connectConsole(*dlg, fixture.port);
    // A single box shows that the replaced attempt reported nothing of its own.
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
    QVERIFY(fixture.head->waitForFrames(1, 5000));

    // OK during an attempt runs its close flow at once and gives the attempt up.
    setPortField(*dlg, QString::number(listener.port));
    click(*dlg, IDC_BTN_CONNECT);
    QVERIFY(dlg->IsConnecting());
    // Answers the box that the close flow puts up.
    boxes.answers = {IDNO};
    click(*dlg, IDOK);
    QVERIFY(!dlg->IsConnecting());
    QTRY_VERIFY_WITH_TIMEOUT(!dlg->IsClosing(), 5000); // the close pause is a timer
    QVERIFY(!dlg->isVisible());
    QVERIFY(fixture.head->waitForFrames(2, 5000));
    QCOMPARE(receivedBodies(*fixture.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("+0000")}));
}

// A real box runs the event loop while it is up: the connection's notifications that arrive meanwhile
// must neither report the connect twice nor end the connection.
void TestFieldChecks::boxesThatRunTheEventLoop()
{
    HeadFixture fixture;
    BoxRecorder boxes;
    // Keeps each box up for 300 ms with events running, so the connection's notifications arrive
    // while it is open.
    boxes.modalMs = 300;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
    QCOMPARE(dlg->m_session.isConnected(), true);
    QVERIFY(dlg->IsReceiverRunning());
    click(*dlg, IDC_BTN_READ);
    QTRY_COMPARE(logLines(*dlg).size(), 6);
    QCOMPARE(fixture.head->connectionCount(), 1);
    QCOMPARE(receivedBodies(*fixture.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));

    // A send that fails shows its box; the connection's end is reported once.
    fixture.head->closeClient();
    // Read is clicked only after the window has noticed the close, so the send is sure to fail.
    QTRY_COMPARE(dlg->m_session.isConnected(), false);
    click(*dlg, IDC_BTN_READ);
    QCOMPARE(boxes.texts(), (QStringList{QStringLiteral("Successfully Connected"), QStringLiteral("Broken pipe.")}));
}

void TestFieldChecks::windowAndAboutBoxShowTheIcon()
{
    const QIcon icon = ConsoleIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(48, 48)}));
    // A window without an icon of its own shows the application's, which is how the console gets
    // it.
    QApplication::setWindowIcon(icon);
    auto dlg = makeConsole();
    QVERIFY(!dlg->windowIcon().isNull());
    QCOMPARE(dlg->windowIcon().pixmap(32, 32).toImage(), icon.pixmap(32, 32).toImage());

    // Declared after dlg, so it is destroyed before its parent, which would otherwise delete an
    // object on the stack.
    CAboutDlg about(dlg.get());
    about.Create();
    const QList<QLabel*> labels = about.findChildren<QLabel*>();
    const auto withPixmap
        = std::find_if(labels.begin(), labels.end(), [](const QLabel* label) { return !label->pixmap().isNull(); });
    // Must hold before the iterator is dereferenced below.
    QVERIFY(withPixmap != labels.end());
    QCOMPARE((*withPixmap)->pixmap().toImage(), icon.pixmap(32, 32).toImage());
}

// Supplies main with a QApplication, which widgets need. The moc file is included because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestFieldChecks)
#include "tst_fieldchecks.moc"
