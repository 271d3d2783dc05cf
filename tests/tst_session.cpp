// SPDX-License-Identifier: MIT
// The engine with no window: a session against the simulated head (or a plain listener) on a free
// port, checked by the frames the head saw and the lines the session reported.
#include "WithholdingHead.h"
#include "engine/Session.h"
#include "protocol/CommandLabels.h"
#include "protocol/LogFormat.h"
#include "sim/FrameParser.h"
#include "sim/HeadReply.h"
#include "sim/HeadSimulator.h"
#include "sim/LoopbackPeer.h"
#include "support/EngineFixture.h"
#include "support/SessionProbe.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using drav::Session;

namespace {

// Drives a Session through its public calls over loopback and compares both ends: the frames a
// HeadSimulator recorded, and the lines, errors and signals of the session. A test makes its peer
// first, then a Probe, and connects the two. Connecting normally sends a remote-mode frame of its
// own, so many tests wait for that first reply before they start, and count it in what they
// expect. The session works through the event loop, so results that come later are awaited with
// QTRY macros or spies, which keep it running, while waitForFrames() waits for the head's side.
const QString kSoh = QStringLiteral("\x01");

struct Head {
    // Takes the caller's options for the head's behaviour but overrides address, port and output.
    // Port 0 lets the system choose a free one, and start() returns the port actually used.
    explicit Head(drav::sim::Options options = {})
    {
        options.address = "127.0.0.1";
        options.port = 0;
        options.quiet = true;
        sim = std::make_unique<drav::sim::HeadSimulator>(options);
        port = sim->start();
    }
    // Reads the frames recorded so far, so a caller first waits for the number it expects. Latin-1
    // maps each byte to one character and loses none.
    QStringList bodies() const
    {
        QStringList out;
        for (const auto& frame : sim->frames())
            out << QString::fromLatin1(frame.body.data(), qsizetype(frame.body.size()));
        return out;
    }
    std::unique_ptr<drav::sim::HeadSimulator> sim;
    int port = -1;
};

// A session with short pauses that records what it reports.
struct Probe {
    Probe()
    {
        session.timings.settleAfterStopMs = 300;
        session.timings.cleanStepPauseMs = 20;
        session.timings.closePauseMs = 20;
        session.timings.downloadPauseMs = 0;
        session.timings.connectTimeoutMs = 3000;
        session.timings.sendStallMs = 300;
        session.initCommandList();
        QObject::connect(&session, &Session::logged, [this](const drav::LogLine& logLine_) {
            const QString line = logLine_.formatted();
            lines << line;
        });
        QObject::connect(&session, &Session::errorOccurred, [this](const QString& text) { errors << text; });
    }
    bool connectTo(int port)
    {
        QSignalSpy done(&session, &Session::headConnected);
        session.connectToHead(QStringLiteral("127.0.0.1"), port);
        return done.wait(5000);
    }
    // Lines that carry a reply ("N-> \t<SOH>...").
    int replyLines() const
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.contains(QStringLiteral("-> \t") + kSoh);
        return int(n);
    }
    Session session;
    QStringList lines;
    QStringList errors;
};

// A peer that accepts and then never reads: the head that stops taking commands.
struct DeafPeer {
    // The system completes connections to a listening socket by itself, so a client gets connected
    // although accept() is never called.
    DeafPeer()
    {
        const drav::sim::LoopbackListener socket = drav::sim::ListenOnLoopback(4);
        listener = socket.fd;
        port = socket.port;
    }
    ~DeafPeer() { ::close(listener); }
    int listener = -1;
    int port = 0;
};

QStringList toQStrings(const std::vector<std::string>& bodies)
{
    QStringList out;
    for (const std::string& body : bodies)
        out << QString::fromStdString(body);
    return out;
}

// The body of a short frame the session sent: SOH, three length digits, the digit, the body, four digits.
QString bodyOfFrame(const QString& frame)
{
    return frame.mid(5, frame.size() - 9);
}

// The cleanliness sequence's bodies, steps 1 to 9.
const QStringList kSequenceBodies = {
    QStringLiteral("+0001"),     QStringLiteral("D0000"),     QStringLiteral("D10017000"),
    QStringLiteral("D10017200"), QStringLiteral("H42680000"), QStringLiteral("@P10001A012"),
    QStringLiteral("D10010000"), QStringLiteral("D10010200"), QStringLiteral("@P10001A012"),
};

// Gives a port on which a listener has just been closed, so that a connect to it is refused at
// once instead of timing out.
int closedPort()
{
    DeafPeer peer;
    const int port = peer.port;
    return port; // closed again when `peer` goes
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT
private slots:
    void connectPutsHeadIntoRemoteMode();
    void replyIsLoggedOnceUnderItsCommand();
    void gateHoldsRepliesAfterStopRun();
    void cleanlinessRunsNineStepsOnePerReply_data();
    void cleanlinessRunsNineStepsOnePerReply();
    void errorsAreReportedNotShown();
    void headThatStopsReadingLosesItsConnection();
    void connectDoesNotHoldTheThread();
    void sequenceDoesNotOutliveItsConnection_data();
    void sequenceDoesNotOutliveItsConnection();
    void pendingSettleEndsWithItsConnection();
    void failedConnectKeepsWorkingConnection();
    void endOfStreamIsNoticedAtOnce();
    void timerTickDuringSequenceIsSkipped();
    void closeFlowTakesHeadOutOfRemoteMode();
    void exchangesCarryTheirWholeStory_data();
    void exchangesCarryTheirWholeStory();
    void unsolicitedRepliesAreExchangesOfTheirOwn();
    void errorBoxDuringAPauseRunsNoStepTwice();
    void stepWithoutReplyEndsTheSequence_data();
    void stepWithoutReplyEndsTheSequence();
    void replyHeldByAPauseIsNotMissing();
    void replacedConnectionLeavesRemoteModeFirst();
    void cleanlinessTickWaitsForVolTemp();
    void unaskedReplyMovesNoStep_data();
    void unaskedReplyMovesNoStep();
    void lateStepReplyMovesNoNewSequence_data();
    void lateStepReplyMovesNoNewSequence();
};

void TestSession::connectPutsHeadIntoRemoteMode()
{
    Head head;
    Probe p;
    QVERIFY(p.connectTo(head.port));
    QCOMPARE(p.session.isConnected(), true);
    QVERIFY(head.sim->waitForFrames(1, 5000));
    QCOMPARE(QByteArray::fromStdString(head.sim->receivedBytes()),
             QByteArray("\x01"
                        "0051+000101B3"));
    QTRY_COMPARE(p.lines.size(), 2);
    QVERIFY(p.lines[0].startsWith(QStringLiteral("1-> (Remote Mode) ")));
    QVERIFY(p.lines[0].endsWith(kSoh + QStringLiteral("0051+000101B3\r\n \r\n")));
    QVERIFY(p.lines[1].startsWith(QStringLiteral("1-> \t") + kSoh));
    QVERIFY(p.errors.isEmpty());
}

void TestSession::replyIsLoggedOnceUnderItsCommand()
{
    Head head;
    Probe p;
    QList<drav::Exchange> replies; // the exchanges that a reply finished
    QObject::connect(&p.session, &Session::exchangeFinished, [&replies](const drav::Exchange& exchange) {
        if (exchange.replied())
            replies << exchange;
    });
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(replies.size(), 1);
    QVERIFY(!replies.first().reading);
    p.session.run(drav::HeadRequest{drav::HeadOperation::Read, {}});
    QTRY_COMPARE(replies.size(), 2);
    QVERIFY(replies.last().reading);
    QCOMPARE(replies.last().readingValues()->size(), drav::kMeasurementValueCount);
    QVERIFY(replies.last().roundTripUs >= 0); // round trip of the read
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));
    QCOMPARE(p.replyLines(), 2);
    QVERIFY(p.lines.last().startsWith(QStringLiteral("2-> \t") + kSoh + QStringLiteral("1120H")));
}

void TestSession::gateHoldsRepliesAfterStopRun()
{
    Head head;
    Probe p;
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    drav::SessionProbe(p.session).sendStopRun();
    drav::SessionProbe(p.session).sendRead();
    QVERIFY(head.sim->waitForFrames(3, 5000));
    // The stop-run's reply is delivered, then the read's waits out the settle pause on the gate.
    QTRY_COMPARE(p.replyLines(), 2);
    QTRY_COMPARE(drav::SessionProbe(p.session).heldReplies(), 1);
    QCOMPARE(drav::SessionProbe(p.session).settleAfterStop(), true);
    QTRY_COMPARE(p.replyLines(), 3);
    QCOMPARE(drav::SessionProbe(p.session).settleAfterStop(), false);
    QCOMPARE(drav::SessionProbe(p.session).heldReplies(), 0);
}

void TestSession::cleanlinessRunsNineStepsOnePerReply_data()
{
    QTest::addColumn<bool>("runActive");
    QTest::newRow("no run") << false;
    QTest::newRow("run active") << true;
}

void TestSession::cleanlinessRunsNineStepsOnePerReply()
{
    QFETCH(bool, runActive);
    Head head;
    Probe p;
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    if (runActive) {
        p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}}); // the run flag follows the start-run
        QTRY_COMPARE(p.replyLines(), 2);
    }
    QCOMPARE(drav::SessionProbe(p.session).runActive(), runActive);
    p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QCOMPARE(p.session.cleanInProgress(), false);

    QStringList expected{QStringLiteral("+0001")};
    if (runActive)
        expected << QStringLiteral("R1000020") << QStringLiteral("R0");
    // Remote mode, temperature and voltage, paddle in, in off, read, height, paddle out, out off, height.
    expected << QStringLiteral("+0001") << QStringLiteral("D0000") << QStringLiteral("D10017000")
             << QStringLiteral("D10017200") << QStringLiteral("H42680000") << QStringLiteral("@P10001A012")
             << QStringLiteral("D10010000") << QStringLiteral("D10010200") << QStringLiteral("@P10001A012");
    if (runActive)
        expected << QStringLiteral("R1000020");
    QVERIFY(head.sim->waitForFrames(size_t(expected.size()), 5000));
    QCOMPARE(head.bodies(), expected);
    const QString all = p.lines.join(QString());
    QCOMPARE(all.contains(QStringLiteral("Periodical Cleanness Test Started")), runActive);
    QCOMPARE(all.contains(QStringLiteral("Periodical Cleanness Test Ended")), runActive);
    QVERIFY(all.contains(QStringLiteral("(SWM_Cleanliness_height After paddle Out): ")));
    QVERIFY(p.errors.isEmpty());
}

void TestSession::errorsAreReportedNotShown()
{
    Probe p;
    QSignalSpy failed(&p.session, &Session::connectFailed);
    p.session.connectToHead(QStringLiteral("127.0.0.1"), closedPort());
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("Connection refused."));

    // Refused before any attempt: a port outside 1..65535 and an address that is no IPv4 address.
    failed.clear();
    p.session.connectToHead(QStringLiteral("127.0.0.1"), 70000);
    p.session.connectToHead(QStringLiteral("300.1.1.1"), 10001);
    QCOMPARE(failed.size(), 2);
    QVERIFY(failed.at(0).at(1).toString().contains(QStringLiteral("1 to 65535")));
    QVERIFY(failed.at(1).at(1).toString().contains(QStringLiteral("300.1.1.1")));

    // A command without a connection is logged, then reported with the system's text.
    p.session.run(drav::HeadRequest{drav::HeadOperation::Read, {}});
    QCOMPARE(p.lines.size(), 1);
    QCOMPARE(p.errors, QStringList{QStringLiteral("Bad file descriptor.")});
}

void TestSession::headThatStopsReadingLosesItsConnection()
{
    DeafPeer peer;
    Probe p;
    QSignalSpy lost(&p.session, &Session::connectionLost);
    p.session.setRemoteModeOnConnect(false);
    QVERIFY(p.connectTo(peer.port));
    // Far more than the socket buffers hold: a send that waited for the head would never return.
    const QString body(1 << 20, QLatin1Char('A'));
    for (int i = 0; i < 8 && p.session.isConnected(); ++i)
        QVERIFY(drav::SessionProbe(p.session).sendFreeCommand(body).isEmpty());
    QVERIFY(lost.wait(5000) || !lost.isEmpty());
    QCOMPARE(p.session.isConnected(), false);
    QCOMPARE(drav::SessionProbe(p.session).socketDescriptor(), -1);
    QCOMPARE(p.errors.size(), 1);
    QVERIFY2(p.errors.first().contains(QStringLiteral("took no data")), qPrintable(p.errors.first()));
}

void TestSession::connectDoesNotHoldTheThread()
{
    // A listener whose backlog is full never answers a connect.
    DeafPeer peer;
    ::listen(peer.listener, 0);
    int fillers[4];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(peer.port));
    for (int& fd : fillers) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    Probe p;
    p.session.timings.connectTimeoutMs = 60000;
    p.session.connectToHead(QStringLiteral("127.0.0.1"), peer.port);
    QVERIFY(p.session.connecting());
    // The owning thread goes on with its events while the attempt runs, and the attempt can be ended.
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    QTRY_VERIFY(ran);
    QVERIFY(p.session.connecting());
    p.session.abortConnect();
    QVERIFY(!p.session.connecting());
    QCOMPARE(p.session.isConnected(), false);
    for (int fd : fillers)
        ::close(fd);
}

void TestSession::sequenceDoesNotOutliveItsConnection_data()
{
    QTest::addColumn<int>("closeAfter"); // 0: start the sequence before connecting
    QTest::newRow("started while not connected") << 0;
    // The remote-mode frame of the connection is frame 1 and steps 1, 2 and 3 are frames 2, 3 and
    // 4, so closing after 4 hits step 3.
    QTest::newRow("head closes at step 3") << 4;
}

// A sequence belongs to its connection: a failed send or the end of the connection ends it with a
// line, and the next connection sends nothing but its own remote-mode frame.
void TestSession::sequenceDoesNotOutliveItsConnection()
{
    QFETCH(int, closeAfter);
    drav::sim::Options options;
    options.closeAfter = closeAfter;
    Head head(options);
    Probe p;
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    if (closeAfter == 0) {
        p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QCOMPARE(p.session.cleanInProgress(), false);
        QVERIFY(p.lines.last().contains(QStringLiteral("Cleanliness test stopped")));
    } else {
        QVERIFY(p.connectTo(head.port));
        QTRY_COMPARE(p.replyLines(), 1);
        p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().at(0).toBool(), false);
        QCOMPARE(p.session.isConnected(), false);
        QVERIFY(p.lines.last().contains(QStringLiteral("Cleanliness test stopped: the connection ended.")));
    }
    const size_t framesBefore = head.sim->frames().size();
    drav::sim::Options fresh;
    Head second(fresh);
    QVERIFY(p.connectTo(second.port));
    QTRY_COMPARE(second.bodies(), QStringList{QStringLiteral("+0001")});
    QTRY_VERIFY(p.lines.last().startsWith(
        QStringLiteral("-> \t").prepend(QString::number(drav::SessionProbe(p.session).logLine()))));
    QCOMPARE(second.bodies(), QStringList{QStringLiteral("+0001")});
    QCOMPARE(head.sim->frames().size(), framesBefore);
    QCOMPARE(p.session.cleanInProgress(), false);
}

void TestSession::pendingSettleEndsWithItsConnection()
{
    drav::sim::Options silent;
    silent.silent = true;
    Head quiet(silent);
    Probe p;
    p.session.timings.settleAfterStopMs = 60000;
    QVERIFY(p.connectTo(quiet.port));
    // A run, stopped for the voltage query: the settle is pending and the run counts as active.
    drav::SessionProbe(p.session).sendStartRun();
    p.session.run(drav::HeadRequest{drav::HeadOperation::TempVoltage, {}});
    QCOMPARE(drav::SessionProbe(p.session).settleAfterStop(), true);
    QCOMPARE(drav::SessionProbe(p.session).runActive(), true);

    // A new connection starts clean: its first reply is not held back by the old stop-run.
    Head head;
    QVERIFY(p.connectTo(head.port));
    QCOMPARE(drav::SessionProbe(p.session).settleAfterStop(), false);
    QCOMPARE(drav::SessionProbe(p.session).runActive(), false);
    QTRY_COMPARE(p.replyLines(), 1);
    QCOMPARE(drav::SessionProbe(p.session).heldReplies(), 0);
}

void TestSession::failedConnectKeepsWorkingConnection()
{
    Head head;
    Probe p;
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    QSignalSpy failed(&p.session, &Session::connectFailed);
    p.session.connectToHead(QStringLiteral("127.0.0.1"), closedPort());
    QVERIFY(failed.wait(5000));
    QCOMPARE(p.session.isConnected(), true);
    p.session.run(drav::HeadRequest{drav::HeadOperation::Read, {}});
    QTRY_COMPARE(p.replyLines(), 2);
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));
    QVERIFY(p.errors.isEmpty());
}

void TestSession::endOfStreamIsNoticedAtOnce()
{
    Head head;
    Probe p;
    QSignalSpy lost(&p.session, &Session::connectionLost);
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    head.sim->closeClient();
    QVERIFY(lost.wait(5000));
    QCOMPARE(lost.first().at(0).toString(), QStringLiteral("The head closed the connection."));
    QCOMPARE(p.session.isConnected(), false);
    QVERIFY(!p.session.receiverRunning());
    // The very next command says so.
    p.session.run(drav::HeadRequest{drav::HeadOperation::Read, {}});
    QCOMPARE(p.errors, QStringList{QStringLiteral("Broken pipe.")});
}

void TestSession::timerTickDuringSequenceIsSkipped()
{
    drav::sim::Options silent;
    silent.silent = true;
    Head head(silent);
    Probe p;
    QVERIFY(p.connectTo(head.port));
    p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
    QCOMPARE(p.session.cleanInProgress(), true);
    const int stepBefore = drav::SessionProbe(p.session).cleanStep();
    const qsizetype linesBefore = p.lines.size();
    p.session.cleanlinessTimerTick();
    QCOMPARE(p.lines.size(), linesBefore + 1);
    QVERIFY(p.lines.last().contains(QStringLiteral("this one is skipped")));
    QCOMPARE(drav::SessionProbe(p.session).cleanStep(), stepBefore);
    QVERIFY(head.sim->waitForFrames(2, 5000));
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("+0001")}));
}

void TestSession::closeFlowTakesHeadOutOfRemoteMode()
{
    Head head;
    Probe p;
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    QSignalSpy closed(&p.session, &Session::closed);
    p.session.closeConnection();
    // The close pause is a timer: the connection is shut when it ends.
    QCOMPARE(p.session.state(), Session::ConnectionState::Closing);
    QVERIFY(closed.wait(5000));
    QCOMPARE(p.session.state(), Session::ConnectionState::Idle);
    QCOMPARE(p.session.isConnected(), false);
    QCOMPARE(drav::SessionProbe(p.session).socketDescriptor(), -1);
    QVERIFY(head.sim->waitForFrames(2, 5000));
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("+0000")}));
    QVERIFY(p.lines.last().startsWith(QStringLiteral("2-> (Remote Mode off): ")));
    // Nothing to close twice; closed() still comes.
    p.session.closeConnection();
    QVERIFY(closed.wait(5000));
    QCOMPARE(head.sim->frames().size(), size_t(2));
    QVERIFY(p.errors.isEmpty());
}

void TestSession::stepWithoutReplyEndsTheSequence_data()
{
    QTest::addColumn<bool>("runActive");
    QTest::addColumn<QString>("withheld"); // the body whose first reply the head keeps back
    QTest::addColumn<int>("stepsSent");    // steps of the first sequence that reach the head
    QTest::addColumn<QString>("named");    // how the line names what got no reply
    QTest::newRow("no run, step 4") << false << QStringLiteral("D10017200") << 4
                                    << QStringLiteral("step 4 (Paddle In Motor Disable)");
    QTest::newRow("run, step 4") << true << QStringLiteral("D10017200") << 4
                                 << QStringLiteral("step 4 (Paddle In Motor Disable)");
    QTest::newRow("no run, step 8") << false << QStringLiteral("D10010200") << 8
                                    << QStringLiteral("step 8 (PaddleOutDisable)");
    QTest::newRow("run, the stop-run before step 1")
        << true << QStringLiteral("R0") << 0 << QStringLiteral("the stop-run");
}

// The head keeps one reply of the sequence back: the step waits the limit, the sequence ends with a line
// that names it, a run that was stopped for it is started again, and the next tick runs a whole new
// sequence. The late reply, when it comes, is logged and moves nothing.
void TestSession::stepWithoutReplyEndsTheSequence()
{
    QFETCH(bool, runActive);
    QFETCH(QString, withheld);
    QFETCH(int, stepsSent);
    QFETCH(QString, named);
    WithholdingHead head(withheld.toStdString());
    Probe p;
    p.session.timings.cleanReplyLimitMs = 1000;
    QStringList events; // "S <body>" for each frame sent, "R" for each reply delivered, in order
    QElapsedTimer sinceWithheld;
    QObject::connect(&p.session, &Session::frameSent, [&](const QString& frame) {
        events << QStringLiteral("S ") + bodyOfFrame(frame);
        if (bodyOfFrame(frame) == withheld)
            sinceWithheld.start();
    });
    QObject::connect(&p.session, &Session::exchangeFinished, [&](const drav::Exchange& exchange) {
        if (exchange.replied())
            events << QStringLiteral("R");
    });
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    QVERIFY(p.connectTo(head.port()));
    QTRY_COMPARE(p.replyLines(), 1);
    if (runActive) {
        p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}}); // the run flag follows the start-run
        QTRY_COMPARE(p.replyLines(), 2);
    }
    QCOMPARE(drav::SessionProbe(p.session).runActive(), runActive);

    p.session.cleanlinessTimerTick();
    QVERIFY(finished.wait(10000));
    QVERIFY(sinceWithheld.elapsed() >= 1000); // never earlier than the limit
    QCOMPARE(finished.first().at(0).toBool(), false);
    QCOMPARE(p.session.cleanInProgress(), false);
    QVERIFY(head.holding());
    QStringList expected{QStringLiteral("+0001")};
    if (runActive)
        expected << QStringLiteral("R1000020") << QStringLiteral("R0");
    expected << kSequenceBodies.mid(0, stepsSent);
    if (runActive)
        expected << QStringLiteral("R1000020");
    QTRY_COMPARE(toQStrings(head.bodies()), expected);
    // The named line, then (with a run) the start-run and the banner, as at the end of a whole sequence.
    const qsizetype line = p.lines.indexOf(
        drav::FormatLogLine(drav::SessionProbe(p.session).logLine() - (runActive ? 1 : 0),
                            QStringLiteral("Cleanliness test stopped: no reply to %1 within 1 s.").arg(named)));
    QVERIFY2(line >= 0, qPrintable(p.lines.join(QString())));
    if (runActive) {
        QVERIFY(p.lines.size() >= line + 3);
        QVERIFY(p.lines.at(line + 1).contains(QStringLiteral("(StartRun) ")));
        QVERIFY(p.lines.at(line + 2).contains(QStringLiteral("Periodical Cleanness Test Ended")));
    }

    // Every frame is answered but the withheld one. Its late reply is logged, and nothing leaves for it.
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(), 1);
    const qsizetype replies = events.count(QStringLiteral("R"));
    const qsizetype sent = events.size() - replies;
    head.releaseNow();
    QTRY_COMPARE(events.count(QStringLiteral("R")), replies + 1);
    QCOMPARE(events.size() - events.count(QStringLiteral("R")), sent);
    QCOMPARE(p.session.cleanInProgress(), false);
    QCOMPARE(drav::SessionProbe(p.session).unansweredFrames(), 0);

    // The next tick: a whole sequence, one step per reply.
    finished.clear();
    const qsizetype from = events.size();
    p.session.cleanlinessTimerTick();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QStringList second = runActive ? QStringList{QStringLiteral("R0")} : QStringList{};
    second << kSequenceBodies;
    if (runActive)
        second << QStringLiteral("R1000020");
    QTRY_COMPARE(toQStrings(head.bodies()).mid(expected.size()), second);
    QList<int> gaps; // replies between two frames of the sequence
    for (qsizetype i = from; i < events.size(); ++i) {
        if (events[i].startsWith(u'S'))
            gaps << 0;
        else if (!gaps.isEmpty())
            ++gaps.last();
    }
    gaps.removeLast(); // after the last frame: whatever came by now
    QCOMPARE(gaps, QList<int>(second.size() - 1, 1));
    QVERIFY(p.errors.isEmpty());
}

// A reply that came in time but waits out a pause is not a missing one: the pauses after steps 3 and 7,
// longer here than the limit, hold those steps' replies and do not end the sequence.
void TestSession::replyHeldByAPauseIsNotMissing()
{
    Head head;
    Probe p;
    p.session.timings.cleanReplyLimitMs = 200;
    p.session.timings.cleanStepPauseMs = 800;
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    for (const QString& line : std::as_const(p.lines))
        QVERIFY2(!line.contains(QStringLiteral("Cleanliness test stopped")), qPrintable(line));
}

// Connect to a second head while the first works: the first gets the remote-mode-off frame as its last
// and then the end of its stream, and the second opens without waiting for the close pause.
void TestSession::replacedConnectionLeavesRemoteModeFirst()
{
    WithholdingHead first;
    Head second;
    Probe p;
    p.session.timings.closePauseMs = 60000;
    QVERIFY(p.connectTo(first.port()));
    QTRY_COMPARE(p.replyLines(), 1);
    p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}}); // its measurement run is on
    QTRY_COMPARE(p.replyLines(), 2);

    QElapsedTimer replacing;
    replacing.start();
    QVERIFY(p.connectTo(second.port));
    QVERIFY2(replacing.elapsed() < 60000, "the close pause held the thread");
    QCOMPARE(p.session.isConnected(), true);
    QTRY_COMPARE(toQStrings(first.bodies()),
                 (QStringList{QStringLiteral("+0001"), QStringLiteral("R1000020"), QStringLiteral("+0000")}));
    // Its connection ends in order behind that frame: the end of the stream, not a reset.
    QTRY_COMPARE(first.end(), WithholdingHead::End::Closed);
    p.session.run(drav::HeadRequest{drav::HeadOperation::Read, {}});
    QTRY_COMPARE(second.bodies(), (QStringList{QStringLiteral("+0001"), QStringLiteral("H42680000")}));
    QTRY_COMPARE(p.replyLines(), 4);
    QCOMPARE(toQStrings(first.bodies()).last(), QStringLiteral("+0000"));

    // In the log: the first head's remote-mode-off line, then the second's remote-mode line.
    qsizetype off = -1;
    qsizetype on = -1;
    for (qsizetype i = 0; i < p.lines.size(); ++i) {
        if (p.lines[i].contains(QStringLiteral("-> (Remote Mode off): ")))
            off = i;
        else if (p.lines[i].contains(QStringLiteral("-> (Remote Mode) ")))
            on = i;
    }
    QVERIFY(off > 0);
    QVERIFY(on > off);
    QVERIFY(p.errors.isEmpty());
}

enum class Send { Read, StartRun, StopRun, Free, Label, Nothing };

void TestSession::exchangesCarryTheirWholeStory_data()
{
    QTest::addColumn<int>("headKind"); // 0 answers, 1 silent, 2 withholds and is dropped, 3 none at all
    QTest::addColumn<int>("send");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("reading");
    using O = drav::Exchange::Outcome;
    QTest::newRow("read") << 0 << int(Send::Read) << QStringLiteral("H42680000") << int(O::Replied) << true;
    QTest::newRow("run start") << 0 << int(Send::StartRun) << QStringLiteral("R1000020") << int(O::Replied) << false;
    QTest::newRow("run stop") << 0 << int(Send::StopRun) << QStringLiteral("R0") << int(O::Replied) << false;
    QTest::newRow("free command") << 0 << int(Send::Free) << QStringLiteral("D0000") << int(O::Replied) << false;
    QTest::newRow("predefined label") << 0 << int(Send::Label) << QStringLiteral("D10017000") << int(O::Replied)
                                      << false;
    QTest::newRow("silent head, time limit")
        << 1 << int(Send::Read) << QStringLiteral("H42680000") << int(O::TimedOut) << false;
    QTest::newRow("connection ended first")
        << 2 << int(Send::Read) << QStringLiteral("H42680000") << int(O::ConnectionEnded) << false;
    QTest::newRow("send failed") << 3 << int(Send::Read) << QStringLiteral("H42680000") << int(O::SendFailed) << false;
}

// One value per exchange: what left, when, the reply or why there is none, the round trip, the reading.
void TestSession::exchangesCarryTheirWholeStory()
{
    QFETCH(int, headKind);
    QFETCH(int, send);
    QFETCH(QString, body);
    QFETCH(int, outcome);
    QFETCH(bool, reading);

    drav::sim::Options silent;
    silent.silent = headKind == 1;
    Head head(silent);
    WithholdingHead withholding("H42680000");
    Probe p;
    p.session.setReplyLimitMs(300);
    if (headKind == 0 || headKind == 1)
        QVERIFY(p.connectTo(head.port));
    else if (headKind == 2)
        QVERIFY(p.connectTo(withholding.port()));
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(),
                 headKind == 1 ? 1 : 0); // remote mode on (a silent head: pending)
    QList<drav::Exchange> finished;
    QObject::connect(&p.session, &Session::exchangeFinished,
                     [&](const drav::Exchange& exchange) { finished << exchange; });
    if (headKind == 1)
        QTRY_COMPARE(finished.size(), 1); // remote mode on timed out
    finished.clear();

    const QDateTime before = QDateTime::currentDateTime();
    drav::PendingExchange pending;
    switch (Send(send)) {
    case Send::Read:
        pending = drav::SessionProbe(p.session).sendRead();
        break;
    case Send::StartRun:
        pending = drav::SessionProbe(p.session).sendStartRun();
        break;
    case Send::StopRun:
        pending = drav::SessionProbe(p.session).sendStopRun();
        break;
    case Send::Free:
        QVERIFY(drav::SessionProbe(p.session).sendFreeCommand(body, Session::timeStamp(), &pending).isEmpty());
        break;
    case Send::Label: {
        const qsizetype index = drav::FindPredefinedCommand(p.session.commandList(),
                                                            p.session.commandList()[drav::PaddleInEnable].strName);
        QCOMPARE(index, qsizetype(drav::PaddleInEnable));
        pending = drav::SessionProbe(p.session).sendTableCommand(int(index), QStringLiteral("Command %1: %2\r\n"));
        break;
    }
    case Send::Nothing:
        break;
    }
    const quint64 id = drav::SessionProbe(p.session).latestExchangeId();
    const int line = drav::SessionProbe(p.session).logLine();
    // The command gives back its exchange: under way, unless its frame could not go out at all.
    QVERIFY(!pending.isNull());
    QCOMPARE(pending.id(), id);
    const bool sendFails = outcome == int(drav::Exchange::Outcome::SendFailed);
    QCOMPARE(pending.isFinished(), sendFails);
    QCOMPARE(pending.sent(), !sendFails);
    QCOMPARE(bodyOfFrame(pending.value().frame), body);
    QList<drav::Exchange> told; // what the pending exchange tells whoever waits on it
    QObject context;
    pending.onFinished(&context, [&told](const drav::Exchange& exchange) { told << exchange; });
    auto* gone = new QObject;
    bool toldTheGone = false;
    pending.onFinished(gone, [&toldTheGone](const drav::Exchange&) { toldTheGone = true; });
    delete gone;
    if (headKind == 2) {
        QTRY_VERIFY(withholding.holding());
        p.session.dropConnection();
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    const drav::Exchange& exchange = finished.first();
    QCOMPARE(exchange.id, id);
    QCOMPARE(exchange.line, line);
    QCOMPARE(bodyOfFrame(exchange.frame), body);
    QVERIFY(!exchange.unsolicited());
    QVERIFY(exchange.sentAt >= before.addMSecs(-1) && exchange.sentAt <= QDateTime::currentDateTime());
    QCOMPARE(int(exchange.outcome), outcome);
    QCOMPARE(exchange.reading.has_value(), reading);
    if (exchange.replied()) {
        QVERIFY(exchange.reply.startsWith(kSoh));
        QVERIFY(exchange.reason.isEmpty());
        QVERIFY(exchange.roundTripUs >= 0 && exchange.roundTripUs < 5'000'000);
        // The reply line in the log is the one that the exchange carries.
        QTRY_VERIFY(p.lines.last().startsWith(QStringLiteral("%1-> \t%2").arg(line).arg(kSoh)));
    } else {
        QVERIFY(exchange.reply.isEmpty());
        QVERIFY(!exchange.reason.isEmpty());
        QCOMPARE(exchange.roundTripUs, qint64(-1));
    }
    if (reading) {
        QVERIFY(exchange.reading->present == drav::kMeasurementValueCount);
        // The same values as the list decoder gives for the reply.
        const auto values = drav::DecodeMeasurement(exchange.reply, kSoh + QStringLiteral("1120H"));
        QVERIFY(values.has_value());
        for (int i = 0; i < drav::kMeasurementValueCount; ++i)
            QCOMPARE(exchange.reading->value(i), values->at(i).value);
    }
    if (outcome == int(drav::Exchange::Outcome::TimedOut))
        QCOMPARE(exchange.reason, QStringLiteral("no reply within 300 ms"));

    // The pending exchange finished with the same value, once, and tells a late listener at once.
    QVERIFY(pending.isFinished());
    QCOMPARE(told.size(), 1);
    QCOMPARE(toldTheGone, sendFails); // only one that had finished when it listened, at once
    for (const drav::Exchange* seen : {&std::as_const(told).first(), &pending.value()}) {
        QCOMPARE(seen->id, exchange.id);
        QCOMPARE(int(seen->outcome), int(exchange.outcome));
        QCOMPARE(seen->reply, exchange.reply);
        QCOMPARE(seen->reason, exchange.reason);
        QCOMPARE(seen->roundTripUs, exchange.roundTripUs);
        QCOMPARE(seen->reading.has_value(), reading);
    }
    int late = 0;
    pending.onFinished(&context, [&late, &exchange](const drav::Exchange& seen) { late += seen.id == exchange.id; });
    QCOMPARE(late, 1);
    QCOMPARE(told.size(), 1);
}

// A head that streams readings during a run: each reading without a frame is an exchange of its own,
// and the frames that do wait still get their own replies.
void TestSession::unsolicitedRepliesAreExchangesOfTheirOwn()
{
    drav::sim::Options streaming;
    streaming.streamRate = 200;
    Head head(streaming);
    Probe p;
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(), 0);
    QList<drav::Exchange> finished;
    QObject::connect(&p.session, &Session::exchangeFinished,
                     [&](const drav::Exchange& exchange) { finished << exchange; });
    p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}});
    const quint64 startRun = drav::SessionProbe(p.session).latestExchangeId();
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 6, 5000);
    QCOMPARE(finished.first().id, startRun);
    QVERIFY(!finished.first().unsolicited());
    quint64 previous = startRun;
    for (qsizetype i = 1; i < finished.size(); ++i) {
        const drav::Exchange& reading = finished.at(i);
        QVERIFY(reading.unsolicited());
        QVERIFY(reading.replied());
        QCOMPARE(reading.roundTripUs, qint64(-1));
        QVERIFY(reading.reading.has_value());
        QVERIFY(reading.id > previous); // every exchange its own number, in order
        previous = reading.id;
    }
    p.session.run(drav::HeadRequest{drav::HeadOperation::StopRun, {}});
}

// With a run on, the sequence starts with a stop-run; step 1 leaves when the settle pause ends. Here it
// cannot leave (the console's side of the socket is shut for writing when the stop-run's reply comes),
// and the face answers the error with a box that runs its own event loop, as a modal box does. The head
// sends two more replies while the box is up. Step 1 is tried once: those replies move nothing.
void TestSession::errorBoxDuringAPauseRunsNoStepTwice()
{
    drav::sim::LoopbackPeer head([](drav::sim::LoopbackPeer& peer) {
        const int fd = peer.acceptConsole();
        if (fd < 0)
            return;
        drav::sim::FrameParser parser;
        drav::sim::HeadState state;
        char buffer[4096];
        while (peer.waitReadable(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            for (const drav::sim::ReceivedFrame& frame : parser.feed(buffer, std::size_t(n))) {
                const std::string reply = drav::sim::ReplyFor(frame, state);
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (frame.body == "R0") { // the stop-run: two more replies once the settle has ended
                    std::this_thread::sleep_for(std::chrono::milliseconds(450));
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
        ::close(fd);
    });
    Probe p;
    p.session.timings.settleAfterStopMs = 300;
    QVERIFY(p.connectTo(head.port()));
    p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}});
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(), 0);
    int boxes = 0;
    int failedSends = 0;
    QObject::connect(&p.session, &Session::errorOccurred, [&boxes] {
        ++boxes;
        QEventLoop modal;
        QTimer::singleShot(800, &modal, &QEventLoop::quit);
        modal.exec();
    });
    QObject::connect(&p.session, &Session::exchangeFinished, [&failedSends](const drav::Exchange& exchange) {
        failedSends += exchange.outcome == drav::Exchange::Outcome::SendFailed;
    });
    QObject::connect(&p.session, &Session::exchangeFinished, [&p](const drav::Exchange& exchange) {
        if (exchange.replied() && p.session.cleanInProgress() && drav::SessionProbe(p.session).settleAfterStop())
            ::shutdown(drav::SessionProbe(p.session).socketDescriptor(), SHUT_WR);
    });
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), false);
    QCOMPARE(failedSends, 1);
    QCOMPARE(boxes, 1);
    // Step 1's line once, and no step after it.
    QCOMPARE(p.lines.filter(QStringLiteral("(REmote ON): ")).size(), 1);
    QCOMPARE(p.lines.filter(QStringLiteral("(TEmp&Vol): ")).size(), 0);
}

// A cleanliness tick during Get Vol && Temp's settle pause (a run on, its three replies held): the test
// waits for Get Vol && Temp to finish, and then each of its frames leaves after the reply to the one
// before it, and it ends with every reply in.
void TestSession::cleanlinessTickWaitsForVolTemp()
{
    Head head;
    Probe p;
    QStringList events;
    recordEvents(p.session, events);
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    QVERIFY(p.connectTo(head.port));
    QTRY_COMPARE(p.replyLines(), 1);
    p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}});
    QTRY_COMPARE(p.replyLines(), 2);
    const qsizetype volTempFrom = events.size();
    p.session.run(drav::HeadRequest{drav::HeadOperation::TempVoltage, {}});
    // The stop-run's reply is in; the query's and the start-run's wait out the settle pause.
    QTRY_COMPARE(drav::SessionProbe(p.session).heldReplies(), 2);
    QCOMPARE(events.mid(volTempFrom),
             (QStringList{QStringLiteral("S R0"), QStringLiteral("S D0000"), QStringLiteral("S R1000020"),
                          QStringLiteral("R R0")}));
    p.session.cleanlinessTimerTick();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(), 0);
    QStringList sequence{QStringLiteral("R0")};
    sequence << kSequenceBodies << QStringLiteral("R1000020");
    QCOMPARE(head.bodies().mid(5), sequence);
    const QString lockstep = inLockstep(events, volTempFrom + 3);
    QVERIFY2(lockstep.isEmpty(), qPrintable(lockstep));
    for (const QString& line : std::as_const(p.lines))
        QVERIFY2(!line.contains(QStringLiteral("skipped")), qPrintable(line));
}

void TestSession::unaskedReplyMovesNoStep_data()
{
    QTest::addColumn<QString>("repeated"); // the frame whose reply comes twice
    QTest::addColumn<bool>("runActive");
    // During the settle pause after the stop-run no frame of the test waits: the second copy is a reply
    // nothing asked for, held with the first and delivered before step 1 leaves.
    QTest::newRow("in the settle pause") << QStringLiteral("R0") << true;
    // After step 3 the replies wait the paddle's pause; the copy comes before step 4 has left.
    QTest::newRow("in the pause after step 3") << QStringLiteral("D10017000") << false;
}

// A reply that nobody asked for, in the middle of the test, is logged and moves nothing: every step's
// frame leaves only after the reply to the step before it, and the test ends with its own nine replies.
void TestSession::unaskedReplyMovesNoStep()
{
    QFETCH(QString, repeated);
    QFETCH(bool, runActive);
    WithholdingHead head;
    Probe p;
    QStringList events; // "S body" a frame left, "R body" the reply to a frame, "U body" a reply unasked
    QObject::connect(&p.session, &Session::frameSent, [&events](const QString& frame) {
        events << QStringLiteral("S ") + frame.mid(5, frame.size() - 9);
    });
    QObject::connect(&p.session, &Session::exchangeFinished, [&events](const drav::Exchange& exchange) {
        if (exchange.replied())
            events << (exchange.unsolicited() ? QStringLiteral("U ") : QStringLiteral("R "))
                    + drav::ReplyBodyText(exchange.reply);
    });
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    QVERIFY(p.connectTo(head.port()));
    QTRY_COMPARE(p.replyLines(), 1);
    if (runActive) {
        p.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}});
        QTRY_COMPARE(p.replyLines(), 2);
    }
    head.repeatReplyTo(repeated.toStdString());
    const qsizetype from = events.size();
    p.session.cleanlinessTimerTick();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(), 0);

    QStringList expected;
    if (runActive)
        expected << QStringLiteral("R0");
    expected << kSequenceBodies;
    if (runActive)
        expected << QStringLiteral("R1000020");
    QStringList sent;
    QString broken;
    QString waiting; // the frame whose reply has not come yet
    for (qsizetype i = from; i < events.size(); ++i) {
        const QString body = events[i].mid(2);
        if (events[i].startsWith(u'S')) {
            if (!waiting.isEmpty() && broken.isEmpty())
                broken = QStringLiteral("\"%1\" left before \"%2\" was answered").arg(body, waiting);
            sent << body;
            waiting = body;
        } else if (events[i].startsWith(u'R')) {
            if (!answersFrame(body, waiting) && broken.isEmpty())
                broken = QStringLiteral("\"%1\" was taken as the reply to \"%2\"").arg(body, waiting);
            waiting.clear();
        }
    }
    QVERIFY2(broken.isEmpty(), qPrintable(broken + u'\n' + events.mid(from).join(u' ')));
    QCOMPARE(sent, expected);
    // The copy was logged, as a reply of its own that answers nothing.
    QCOMPARE(events.mid(from).count(QStringLiteral("U ") + repeated), 1);
    QVERIFY(p.errors.isEmpty());
}

void TestSession::lateStepReplyMovesNoNewSequence_data()
{
    QTest::addColumn<bool>("byTimer"); // else a face's Do Cleanliness
    QTest::newRow("timer") << true;
    QTest::newRow("button") << false;
}

// Step 3's reply comes after its limit, once the next test was asked for: it is only logged. The new
// test moves on its own replies alone, a step per reply to the step before it.
void TestSession::lateStepReplyMovesNoNewSequence()
{
    QFETCH(bool, byTimer);
    WithholdingHead head("D10017000");
    Probe p;
    p.session.timings.cleanReplyLimitMs = 400;
    QStringList events;
    recordEvents(p.session, events);
    QSignalSpy finished(&p.session, &Session::cleanlinessFinished);
    QVERIFY(p.connectTo(head.port()));
    QTRY_COMPARE(p.replyLines(), 1);
    p.session.cleanlinessTimerTick();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), false);
    QVERIFY(p.lines.last().contains(
        QStringLiteral("Cleanliness test stopped: no reply to step 3 (Paddle In Enable) within 0.4 s.")));

    finished.clear();
    const qsizetype from = events.size();
    if (byTimer)
        p.session.cleanlinessTimerTick();
    else
        p.session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
    head.releaseNow();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QTRY_COMPARE(drav::SessionProbe(p.session).unansweredFrames(), 0);
    const QString lockstep = inLockstep(events, 0);
    QVERIFY2(lockstep.isEmpty(), qPrintable(lockstep));
    QCOMPARE(toQStrings(head.bodies()).mid(4), kSequenceBodies);
    // The late reply answered the old step 3, before the new test's first frame left.
    QCOMPARE(events.mid(from).first(), QStringLiteral("R D10017000"));
    QVERIFY(p.errors.isEmpty());
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
