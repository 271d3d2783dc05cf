// SPDX-License-Identifier: MIT
// The instrument link end to end: Connect, sending, the receiver and reply handling, against a
// simulated head on a real loopback connection.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "window/MeasurementView.h"

#include <QTableWidget>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using drav::sim::Options;

namespace {

const QString kSoh = QStringLiteral("\x01");

// A port on 127.0.0.1 where nothing listens: bound once, then released.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

class TestLink : public QObject {
    Q_OBJECT
private slots:
    void connectSendsRemoteModeFrame();
    void replyIsLoggedUnderItsCommandsNumber();
    void tileDistanceDerivesStandardizeCommand_data();
    void tileDistanceDerivesStandardizeCommand();
    void connectRefusedShowsSystemText();
    void connectNobodyAnswersGivesUp();
    void sendBeforeConnectReportsError();
    void headClosesThenConnectAgain();
    void connectWhileConnectedReplacesConnection();
    void settlePauseFollowsWholeStopReply();
    void settlePausePrecedesReplyInPieces();
    void twoRepliesAtOnceAreTwoLines();
    void measurementReplyIsDecoded();
};

void TestLink::connectSendsRemoteModeFrame()
{
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);

    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(boxes.boxes.first().type, MB_OK);
    QCOMPARE(dlg->m_session.isConnected(), true);
    QVERIFY(dlg->IsReceiverRunning());
    QVERIFY(fixture.head->waitForFrames(1, 5000));
    // The first frame since start-up: sequence digit 1, checksum 01B3, nothing else on the wire.
    QCOMPARE(QByteArray::fromStdString(fixture.head->receivedBytes()),
             QByteArray("\x01"
                        "0051+000101B3"));
    const QStringList lines = logLines(*dlg);
    QVERIFY(!lines.isEmpty());
    static const QRegularExpression line(QStringLiteral("^1-> \\(Remote Mode\\) \\d{1,2}:\\d{1,2}:\\d{1,2}: \x01"
                                                        "0051\\+000101B3$"));
    QVERIFY2(line.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 1);
    QCOMPARE(drav::SessionProbe(dlg->m_session).frameSeq(), 1);
}

void TestLink::replyIsLoggedUnderItsCommandsNumber()
{
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    // The remote-mode reply shares line 1 with its command.
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    QVERIFY(logLines(*dlg).at(2).startsWith(QStringLiteral("1-> \t") + kSoh));
    QVERIFY(logLines(*dlg).at(2).endsWith(u' '));

    // Two frames at once, as a face outside the window's one-command-at-a-time may still send them.
    drav::SessionProbe(dlg->m_session).sendStopRun();
    drav::SessionProbe(dlg->m_session).sendStandardizeWhite();
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 9, 10000);
    const QStringList lines = logLines(*dlg);
    QVERIFY(lines[3].startsWith(QStringLiteral("2-> (StopRun) ")));
    QVERIFY(lines[5].startsWith(QStringLiteral("3-> (DoWhite) ")));
    // Both replies arrive after both commands were logged, so both carry the later number.
    QVERIFY(lines[7].startsWith(QStringLiteral("3-> \t") + kSoh));
    QVERIFY(lines[8].startsWith(QStringLiteral("3-> \t") + kSoh));
    QVERIFY(boxes.boxes.size() == 1);
}

void TestLink::tileDistanceDerivesStandardizeCommand_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("prefix"); // empty: nothing is derived

    QTest::newRow("white, upper case") << QStringLiteral("Q12002") << QStringLiteral("I1");
    QTest::newRow("white, lower case") << QStringLiteral("q12002") << QStringLiteral("I1");
    QTest::newRow("green") << QStringLiteral("Q12001") << QStringLiteral("H");
    QTest::newRow("spaces around are trimmed and it derives") << QStringLiteral("  Q12002  ") << QStringLiteral("I1");
}

void TestLink::tileDistanceDerivesStandardizeCommand()
{
    QFETCH(QString, typed);
    QFETCH(QString, prefix);
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);

    click(*dlg, IDC_CHK_PREDEFINED); // free text
    QVERIFY(dlg->m_editCommand.IsWindowVisible());
    dlg->m_editCommand.SetWindowText(typed);
    click(*dlg, IDC_BTN_BUILD_SEND);
    QVERIFY(fixture.head->waitForFrames(2, 5000));
    QCOMPARE(receivedBodies(*fixture.head).at(1), typed.trimmed());
    QTRY_COMPARE(logLines(*dlg).size(), 6);

    const QString reply = logLines(*dlg).at(5).mid(QStringLiteral("2-> \t").size()).chopped(1);
    QVERIFY(reply.startsWith(kSoh));
    if (prefix.isEmpty()) {
        QCOMPARE(dlg->m_editCommand.GetWindowText(), typed);
        QVERIFY(dlg->m_strWhiteStdCmd.isEmpty() && dlg->m_strGreenStdCmd.isEmpty());
    } else {
        const QString expected = prefix + reply.mid(6, 9);
        QCOMPARE(expected.size(), prefix.size() + 9);
        QCOMPARE(dlg->m_editCommand.GetWindowText(), expected);
        QCOMPARE(prefix == u"I1" ? dlg->m_strWhiteStdCmd : dlg->m_strGreenStdCmd, expected);
        // The command itself keeps the typed text until the next read-back.
        QCOMPARE(dlg->m_strCommand, typed);
    }
}

void TestLink::connectRefusedShowsSystemText()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, closedPort());
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Connection refused.")});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Error"));
    QCOMPARE(boxes.boxes.first().type, MB_ICONINFORMATION | MB_OK);
    QCOMPARE(dlg->m_session.isConnected(), false);
    QVERIFY(!dlg->IsReceiverRunning());
    QVERIFY(logLines(*dlg).isEmpty());
    QCOMPARE(drav::SessionProbe(dlg->m_session).socketDescriptor(),
             INVALID_SOCKET); // the failed socket is closed at once

    // Connect can be pressed again, and now finds a head.
    HeadFixture fixture;
    connectConsole(*dlg, fixture.port);
    QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    QVERIFY(fixture.head->waitForFrames(1, 5000));
}

void TestLink::connectNobodyAnswersGivesUp()
{
    UnansweredListener listener;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->m_session.timings.connectTimeoutMs = 500;
    connectConsole(*dlg, listener.port);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Connection timed out.")});
    QCOMPARE(dlg->m_session.isConnected(), false);
    QVERIFY(!dlg->IsReceiverRunning());
    QCOMPARE(drav::SessionProbe(dlg->m_session).socketDescriptor(), INVALID_SOCKET);
}

void TestLink::sendBeforeConnectReportsError()
{
    BoxRecorder boxes;
    auto dlg = makeConsole();
    click(*dlg, IDC_BTN_READ);
    // The line is written first, then the failure is shown; the program goes on.
    QCOMPARE(logLines(*dlg).size(), 2);
    QVERIFY(logLines(*dlg).at(0).startsWith(QStringLiteral("1-> (Read) ")));
    QCOMPARE(logLines(*dlg).at(1), QStringLiteral(" "));
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Bad file descriptor.")});
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Error"));
    QCOMPARE(drav::SessionProbe(dlg->m_session).frameSeq(), 1);
}

void TestLink::headClosesThenConnectAgain()
{
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);

    fixture.head->closeClient();
    // The receiver sees the end of the stream and ends; it is never taken as a reply.
    QTRY_VERIFY(!dlg->IsReceiverRunning());
    QCOMPARE(logLines(*dlg).size(), 3);
    // Sends on the dead connection fail with the system's text and never end the program (no SIGPIPE).
    for (int i = 0; i < 20 && boxes.boxes.size() == 1; ++i) {
        click(*dlg, IDC_BTN_READ);
        QTest::qWait(20);
    }
    QCOMPARE(boxes.boxes.size(), 2);
    QCOMPARE(boxes.boxes.last().caption, QStringLiteral("Error"));
    QVERIFY2(boxes.boxes.last().text == u"Broken pipe." || boxes.boxes.last().text == u"Connection reset by peer.",
             qPrintable(boxes.boxes.last().text));

    const int linesBefore = int(logLines(*dlg).size());
    connectConsole(*dlg, fixture.port);
    QVERIFY(fixture.head->waitForConnections(2, 5000));
    QCOMPARE(boxes.texts().last(), QStringLiteral("Successfully Connected"));
    QVERIFY(dlg->IsReceiverRunning());
    // The new connection works: the remote-mode frame and its reply.
    QTRY_COMPARE(logLines(*dlg).size(), linesBefore + 3);
}

void TestLink::connectWhileConnectedReplacesConnection()
{
    HeadFixture first;
    HeadFixture second;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, first.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);

    connectConsole(*dlg, second.port);
    QVERIFY(second.head->waitForFrames(1, 5000));
    // The first head's remote-mode-off line (and its blank line), then the new remote-mode line and reply.
    QTRY_COMPARE(logLines(*dlg).size(), 8);
    QVERIFY(dlg->IsReceiverRunning());
    // The first connection is closed: the first head, which serves one client at a time, now
    // accepts and serves another client.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(first.port));
    QCOMPARE(::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char frame[] = "\x01"
                         "0051+000101B3";
    QCOMPARE(::send(other, frame, sizeof frame - 1, MSG_NOSIGNAL), ssize_t(sizeof frame - 1));
    QVERIFY(first.head->waitForFrames(3, 5000));
    QCOMPARE(first.head->connectionCount(), 2);
    ::close(other);

    click(*dlg, IDC_BTN_READ);
    QVERIFY(second.head->waitForFrames(2, 5000));
    // The read went to the new head only; the first one saw its own two frames (remote mode on and off)
    // and the other client's.
    QCOMPARE(receivedBodies(*second.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));
    QCOMPARE(receivedBodies(*first.head),
             (QStringList{QStringLiteral("+0001"), QStringLiteral("+0000"), QStringLiteral("+0001")}));
    QTRY_COMPARE(logLines(*dlg).size(), 11);
}

void TestLink::settlePauseFollowsWholeStopReply()
{
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->m_session.timings.settleAfterStopMs = 1500;
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);

    click(*dlg, IDC_BTN_STOP_RUN);
    QVERIFY(fixture.head->waitForFrames(2, 5000));
    QTRY_COMPARE(logLines(*dlg).size(), 6);
    // The whole reply was logged at once and the pause runs after it: the flag is still set.
    QVERIFY(logLines(*dlg).at(5).startsWith(QStringLiteral("2-> \t")));
    QCOMPARE(drav::SessionProbe(dlg->m_session).settleAfterStop(), true);
    click(*dlg, IDC_BTN_READ);
    QVERIFY(fixture.head->waitForFrames(3, 5000));
    // The read's reply waits in the socket until the pause is over.
    QCOMPARE(logLines(*dlg).size(), 8);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 9, 10000);
    QCOMPARE(drav::SessionProbe(dlg->m_session).settleAfterStop(), false);
}

void TestLink::settlePausePrecedesReplyInPieces()
{
    Options options;
    options.splitPieces = 3;
    options.splitIntervalMs = 30;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 3, 5000);

    click(*dlg, IDC_BTN_STOP_RUN);
    QCOMPARE(drav::SessionProbe(dlg->m_session).settleAfterStop(), true);
    // A reply in pieces is logged only after the pause, in the same hand-off that ends it.
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 6, 10000);
    QCOMPARE(drav::SessionProbe(dlg->m_session).settleAfterStop(), false);
}

void TestLink::twoRepliesAtOnceAreTwoLines()
{
    Options options;
    options.pair = true;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QVERIFY(fixture.head->waitForFrames(1, 5000));
    click(*dlg, IDC_BTN_READ);
    QVERIFY(fixture.head->waitForFrames(2, 5000));
    // The head held the first reply and sent both together: two replies, two lines.
    QTRY_COMPARE(logLines(*dlg).size(), 6);
    const QStringList lines = logLines(*dlg);
    QVERIFY(lines[4].startsWith(QStringLiteral("2-> \t") + kSoh));
    QVERIFY(lines[5].startsWith(QStringLiteral("2-> \t") + kSoh + QStringLiteral("1120H")));
    QVERIFY(!lines[4].contains(QStringLiteral("1120H")));
}

void TestLink::measurementReplyIsDecoded()
{
    HeadFixture fixture;
    BoxRecorder boxes;
    auto dlg = makeConsole();
    QSignalSpy decoded(dlg.get(), &CTest_DRAVDlg::measurementDecoded);
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    QCOMPARE(decoded.size(), 0); // the remote-mode reply is no measurement

    click(*dlg, IDC_BTN_READ);
    QVERIFY(decoded.wait(5000));
    QVERIFY(logLines(*dlg).at(5).startsWith(QStringLiteral("2-> \t") + kSoh + QStringLiteral("1120H")));
    const auto values = decoded.first().at(0).value<QList<drav::MeasurementValue>>();
    QCOMPARE(values.size(), drav::kMeasurementValueCount);
    // The head sends reflectances between 0.1 and 0.9.
    for (const drav::MeasurementValue& v : values) {
        QVERIFY(v.valid);
        QVERIFY2(v.value > 0.05 && v.value < 0.95, qPrintable(v.hex));
    }
    QCOMPARE(dlg->m_strMeasReply, dlg->m_strReply);

    // The measurement view, opened from the window's menu, shows each new reading as it arrives.
    QVERIFY(dlg->measurementView()->isHidden());
    dlg->OnSysCommand(IDM_MEASUREMENT_VIEW, 0);
    QVERIFY(dlg->measurementView()->isVisible());
    QCOMPARE(dlg->measurementView()->readingCount(), 1);
    click(*dlg, IDC_BTN_READ);
    QVERIFY(decoded.wait(5000));
    QTRY_COMPARE(dlg->measurementView()->readingCount(), 2);
    const auto latest = decoded.last().at(0).value<QList<drav::MeasurementValue>>();
    QCOMPARE(dlg->measurementView()->table()->item(0, 1)->text(), latest.first().hex);
    QCOMPARE(dlg->measurementView()->table()->item(33, 1)->text(), latest.last().hex);
}

QTEST_MAIN(TestLink)
#include "tst_link.moc"
