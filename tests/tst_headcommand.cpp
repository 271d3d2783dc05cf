// SPDX-License-Identifier: MIT
// Whole commands through the engine alone: the one table, Session::run() and the one value each
// command finishes with, against the simulated head (good, silent, closing mid-command, reset).
#include "WithholdingHead.h"
#include "support/EngineFixture.h"
#include "support/SessionProbe.h"

#include "engine/Session.h"
#include "protocol/CommandLabels.h"
#include "protocol/HeadCommands.h"
#include "protocol/ProductSetup.h"
#include "sim/LoopbackPeer.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using drav::CommandReply;
using drav::CommandResult;
using drav::HeadOperation;
using drav::HeadRequest;
using drav::Session;

Q_DECLARE_METATYPE(drav::HeadOperation)
Q_DECLARE_METATYPE(drav::CommandResult::Outcome)

namespace {

// A session with short pauses that records, in order, each frame that left ("S <body>") and each reply
// that came ("R <body>"), and the text of every command and note line.
struct Recorder {
    Recorder()
    {
        session.timings = fastTimings();
        session.initCommandList();
        recordEvents(session, events);
        QObject::connect(&session, &Session::logged, [this](const drav::LogLine& line) {
            if (line.kind != drav::LogLine::Kind::Reply)
                lines << line.text;
        });
    }
    bool connectTo(int port)
    {
        QSignalSpy ready(&session, &Session::headReady);
        session.connectToHead(QStringLiteral("127.0.0.1"), port);
        return ready.wait(5000);
    }
    Session session;
    QStringList events;
    QStringList lines;
};

const QStringList kCleanlinessBodies = {
    QStringLiteral("+0001"),     QStringLiteral("D0000"),     QStringLiteral("D10017000"),
    QStringLiteral("D10017200"), QStringLiteral("H42680000"), QStringLiteral("@P10001A012"),
    QStringLiteral("D10010000"), QStringLiteral("D10010200"), QStringLiteral("@P10001A012"),
};
const QStringList kCleanlinessLines = {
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

QString setupText()
{
    drav::ProductSetup setup;
    drav::ResetProductSetup(setup);
    return drav::EncodeProductSetup(setup);
}

enum class HeadKind { Good, Silent, ClosesMidCommand, Reset };

} // namespace

class TestHeadCommand : public QObject {
    Q_OBJECT
private slots:
    void init() { keepJournalsOutOfHome(); }
    void tableNamesEveryOperationOnce();
    void requestsAreCheckedOnce_data();
    void requestsAreCheckedOnce();
    void everyCommandFinishesOnceWithItsStory_data();
    void everyCommandFinishesOnceWithItsStory();
    void burstReachesTheHeadOneAtATime();
    void withoutAConnectionLogsAndFails();
    void afterTheConnectionEndedFailsWithItsReason();
    void readyComesAfterTheRemoteModeFrame();
    void logLinesCarryTheirCommand();
    void commandLineKeepsTheBodyAsTyped();
    void commandWaitsForAReplyOwedPastItsLimit_data();
    void commandWaitsForAReplyOwedPastItsLimit();
};

// Every operation has exactly one entry; each face's names are unique; drav's and the topic's spellings
// are those the faces used.
void TestHeadCommand::tableNamesEveryOperationOnce()
{
    QSet<int> operations;
    QSet<QString> cli;
    QSet<QString> topic;
    for (const drav::HeadCommandSpec& tableEntry : drav::HeadCommands()) {
        QVERIFY2(!operations.contains(int(tableEntry.operation)), tableEntry.help);
        operations << int(tableEntry.operation);
        if (tableEntry.cliName) {
            QVERIFY2(!cli.contains(QString::fromLatin1(tableEntry.cliName)), tableEntry.cliName);
            cli << QString::fromLatin1(tableEntry.cliName);
        }
        if (tableEntry.topicName) {
            QVERIFY2(!topic.contains(QString::fromLatin1(tableEntry.topicName)), tableEntry.topicName);
            topic << QString::fromLatin1(tableEntry.topicName);
        }
    }
    QCOMPARE(operations.size(), int(HeadOperation::RemoteModeOff) + 1);
    QCOMPARE(
        drav::HeadCommandNames(drav::CommandFace::Cli),
        QStringLiteral("send, read, run-start, run-stop, voltage, black, white, green, units, command, cleanliness"));
    QCOMPARE(drav::HeadCommandNames(drav::CommandFace::Topic),
             QStringLiteral(
                 "free, read, start-run, stop-run, voltage, black, white, green, units, predefined, cleanliness"));
    QCOMPARE(drav::FindHeadCommand(QStringLiteral("run-start"), drav::CommandFace::Topic), nullptr);
    QCOMPARE(drav::FindHeadCommand(QStringLiteral("start-run"), drav::CommandFace::Topic)->operation,
             HeadOperation::StartRun);
}

void TestHeadCommand::requestsAreCheckedOnce_data()
{
    QTest::addColumn<int>("face");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // empty: a request
    const int cli = int(drav::CommandFace::Cli);
    const int topic = int(drav::CommandFace::Topic);
    QTest::newRow("read") << cli << "read" << QStringList{} << QString();
    QTest::newRow("units metric") << cli << "units" << QStringList{QStringLiteral("metric")} << QString();
    QTest::newRow("label with blanks") << topic << "predefined"
                                       << QStringList{QStringLiteral("Query_White Tile Distance")} << QString();
    QTest::newRow("unknown name")
        << cli << "raed" << QStringList{}
        << "unknown command \"raed\"; the commands are: send, read, run-start, run-stop, voltage, black, white, "
           "green, units, command, cleanliness";
    QTest::newRow("drav's name on the topic")
        << topic << "run-start" << QStringList{}
        << "unknown command \"run-start\"; the commands are: free, read, start-run, stop-run, voltage, black, white, "
           "green, units, predefined, cleanliness";
    QTest::newRow("argument to read") << cli << "read" << QStringList{QStringLiteral("x")} << "read takes no arguments";
    QTest::newRow("units missing") << cli << "units" << QStringList{} << "units expects inches|metric";
    QTest::newRow("units wrong") << topic << "units" << QStringList{QStringLiteral("feet")}
                                 << "units expects inches or metric; \"feet\" is neither";
    QTest::newRow("empty body") << cli << "send" << QStringList{QString()} << "send: a command body is empty";
    QTest::newRow("euro in body") << topic << "free" << QStringList{QStringLiteral("D\u20AC")}
                                  << "free: the character U+20AC in \"D\u20AC\" cannot be carried to the head, which "
                                     "takes characters up to U+00FF only";
    QTest::newRow("unknown label") << cli << "command" << QStringList{QStringLiteral("Raed")}
                                   << "command: no predefined command is labelled \"Raed\"; the closest labels are:\n"
                                      "  \"Read\"\n  \"StartRun\"\n  \"StopRun\"";
}

// One parser and one message per mistake, whichever face spells the name.
void TestHeadCommand::requestsAreCheckedOnce()
{
    QFETCH(int, face);
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const drav::ParsedHeadRequest parsed = drav::ParseHeadRequest(name, arguments, drav::CommandFace(face),
                                                                  drav::PredefinedCommands(drav::kUnitsInches));
    QCOMPARE(parsed.error, error);
    QCOMPARE(parsed.request.has_value(), error.isEmpty());
    if (parsed.request)
        QCOMPARE(parsed.request->argument, arguments.value(0));
}

void TestHeadCommand::everyCommandFinishesOnceWithItsStory_data()
{
    QTest::addColumn<HeadKind>("kind");
    QTest::addColumn<HeadOperation>("operation");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("runFirst");      // a measurement run is started before the command
    QTest::addColumn<QStringList>("bodies"); // at the head, in order, from a good head
    QTest::addColumn<QStringList>("lines");  // how its command and note lines start, in order
    QTest::addColumn<QString>("firstStep");  // how a missing reply to its first frame is named
    QTest::addColumn<bool>("reading");

    struct Row {
        const char* name;
        HeadOperation operation;
        QString argument;
        bool runFirst;
        QStringList bodies;
        QStringList lines;
        QString firstStep;
        bool reading;
    };
    const QString started = QStringLiteral("/////////////Periodical Cleanness Test Started");
    const QString ended = QStringLiteral("//////////////Periodical Cleanness Test Ended");
    const QString setup = setupText();
    const QList<Row> rows = {
        {"send",
         HeadOperation::Free,
         QStringLiteral("D0000"),
         false,
         {QStringLiteral("D0000")},
         {QStringLiteral("Command ")},
         QStringLiteral("\"D0000\""),
         false},
        {"read",
         HeadOperation::Read,
         {},
         false,
         {QStringLiteral("H42680000")},
         {QStringLiteral("(Read) ")},
         QStringLiteral("Read"),
         true},
        {"run-start",
         HeadOperation::StartRun,
         {},
         false,
         {QStringLiteral("R1000020")},
         {QStringLiteral("(StartRun) ")},
         QStringLiteral("StartRun"),
         false},
        {"run-stop",
         HeadOperation::StopRun,
         {},
         false,
         {QStringLiteral("R0")},
         {QStringLiteral("(StopRun) ")},
         QStringLiteral("StopRun"),
         false},
        {"voltage",
         HeadOperation::TempVoltage,
         {},
         false,
         {QStringLiteral("D0000")},
         {QStringLiteral("(TEmp&Vol) ")},
         QStringLiteral("Temperature&voltage"),
         false},
        {"voltage during a run",
         HeadOperation::TempVoltage,
         {},
         true,
         {QStringLiteral("R0"), QStringLiteral("D0000"), QStringLiteral("R1000020")},
         {started, QStringLiteral("(StopRun) "), QStringLiteral("(TEmp&Vol) "), QStringLiteral("(StartRun) "), ended},
         QStringLiteral("StopRun"),
         false},
        {"black",
         HeadOperation::StandardizeBlack,
         {},
         false,
         {QStringLiteral("I0427C0000")},
         {QStringLiteral("(DoBlack) ")},
         QStringLiteral("StandardizeBlack Tile"),
         false},
        {"white",
         HeadOperation::StandardizeWhite,
         {},
         false,
         {QStringLiteral("I1427C0000")},
         {QStringLiteral("(DoWhite) ")},
         QStringLiteral("StandardizeWhite Tile"),
         false},
        {"green",
         HeadOperation::StandardizeGreen,
         {},
         false,
         {QStringLiteral("H427C0000")},
         {QStringLiteral("(DoGreen) ")},
         QStringLiteral("StandardizeGreen Tile"),
         false},
        {"units",
         HeadOperation::Units,
         QStringLiteral("metric"),
         false,
         {QStringLiteral("Q000010002")},
         {QStringLiteral("(Units) ")},
         QStringLiteral("Set Measurement Units"),
         false},
        {"predefined",
         HeadOperation::Predefined,
         QStringLiteral("Query_White Tile Distance"),
         false,
         {QStringLiteral("Q12002")},
         {QStringLiteral("Command ")},
         QStringLiteral("Query_White Tile Distance"),
         false},
        {"cleanliness",
         HeadOperation::Cleanliness,
         {},
         false,
         kCleanlinessBodies,
         kCleanlinessLines,
         QStringLiteral("step 1 (RemoteMode ON)"),
         true},
        {"cleanliness during a run",
         HeadOperation::Cleanliness,
         {},
         true,
         QStringList{QStringLiteral("R0")} + kCleanlinessBodies + QStringList{QStringLiteral("R1000020")},
         QStringList{started, QStringLiteral("(StopRun) ")} + kCleanlinessLines
             + QStringList{QStringLiteral("(StartRun) "), ended},
         QStringLiteral("the stop-run"),
         true},
        {"download setup",
         HeadOperation::DownloadSetup,
         setup,
         false,
         {setup},
         {QStringLiteral("\t") + setup},
         QStringLiteral("the product setup"),
         false},
        {"remote mode on",
         HeadOperation::RemoteModeOn,
         {},
         false,
         {QStringLiteral("+0001")},
         {QStringLiteral("(Remote Mode) ")},
         QStringLiteral("RemoteMode ON"),
         false},
        {"remote mode off",
         HeadOperation::RemoteModeOff,
         {},
         false,
         {QStringLiteral("+0000")},
         {QStringLiteral("(Remote Mode off): ")},
         QStringLiteral("RemoteMode OFF"),
         false},
    };
    const std::pair<HeadKind, const char*> kinds[] = {{HeadKind::Good, "good head"},
                                                      {HeadKind::Silent, "silent head"},
                                                      {HeadKind::ClosesMidCommand, "closes mid-command"},
                                                      {HeadKind::Reset, "send fails"}};
    for (const auto& [kind, kindName] : kinds) {
        for (const Row& row : rows) {
            // A silent head never answers the start-run before the command; those rows need an answer.
            if (row.runFirst && kind != HeadKind::Good)
                continue;
            // The setup text leaves after the download pause, from the event loop, by when the session may
            // have heard of the reset already: no send of it is sure to fail.
            if (kind == HeadKind::Reset && row.operation == HeadOperation::DownloadSetup)
                continue;
            QTest::addRow("%s, %s", kindName, row.name) << kind << row.operation << row.argument << row.runFirst
                                                        << row.bodies << row.lines << row.firstStep << row.reading;
        }
    }
}

// Each command of the table against each kind of head: the frames the head saw, the log lines, and the
// one value the handle finished with, once.
void TestHeadCommand::everyCommandFinishesOnceWithItsStory()
{
    QFETCH(HeadKind, kind);
    QFETCH(HeadOperation, operation);
    QFETCH(QString, argument);
    QFETCH(bool, runFirst);
    QFETCH(QStringList, bodies);
    QFETCH(QStringList, lines);
    QFETCH(QString, firstStep);
    QFETCH(bool, reading);

    drav::sim::Options options;
    options.silent = kind == HeadKind::Silent || kind == HeadKind::ClosesMidCommand;
    HeadFixture head(options);
    // The reset head: a listener that takes the connection and then resets it.
    const drav::sim::LoopbackListener resetting = drav::sim::ListenOnLoopback(4);
    const auto closeListener = qScopeGuard([&resetting] { ::close(resetting.fd); });

    Recorder r;
    r.session.setReplyLimitMs(300);
    r.session.timings.cleanReplyLimitMs = 300;
    QVERIFY(r.connectTo(kind == HeadKind::Reset ? resetting.port : head.port));
    if (kind == HeadKind::Good)
        QTRY_COMPARE(r.events.size(), 2); // the remote-mode frame and its reply
    if (runFirst) {
        QVERIFY(r.session.run(HeadRequest{HeadOperation::StartRun, {}}).isStarted());
        QTRY_COMPARE(r.events.size(), 4);
        QVERIFY(drav::SessionProbe(r.session).runActive());
    }
    if (kind == HeadKind::Reset) {
        const int peer = ::accept(resetting.fd, nullptr, nullptr);
        QVERIFY(peer >= 0);
        const linger abort{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer);
        // The reset reaches this end's kernel; the session hears of it only from its event loop, later.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (kind == HeadKind::Silent || kind == HeadKind::ClosesMidCommand)
        QVERIFY(head.head->waitForFrames(1, 5000)); // the remote-mode frame is in before the command's
    const qsizetype eventsBefore = r.events.size();
    const qsizetype linesBefore = r.lines.size();

    QList<CommandResult> ended;
    QObject::connect(&r.session, &Session::commandFinished, [&ended](const CommandResult& result) { ended << result; });
    const CommandReply reply = r.session.run(HeadRequest{operation, argument});
    // This command's ends (the connection's remote-mode command may end meanwhile).
    const auto finished = [&ended, &reply] {
        QList<CommandResult> own;
        for (const CommandResult& result : std::as_const(ended))
            if (result.id == reply.id())
                own << result;
        return own;
    };
    QVERIFY(!reply.isNull());
    QCOMPARE(reply.result().request.operation, operation);
    if (kind == HeadKind::ClosesMidCommand) {
        // The event loop runs meanwhile: the setup text leaves from a timer.
        QTRY_VERIFY(head.head->frames().size() >= 2);
        head.head->closeClient();
    }
    QTRY_VERIFY_WITH_TIMEOUT(reply.isFinished(), 10000);
    const CommandResult& result = reply.result();
    QCOMPARE(finished().size(), 1);
    QCOMPARE(finished().first().outcome, result.outcome);

    QStringList sentBodies;
    for (const QString& event : r.events.mid(eventsBefore))
        if (event.startsWith(u'S'))
            sentBodies << event.mid(2);
    const QStringList shown = r.lines.mid(linesBefore);
    switch (kind) {
    case HeadKind::Good: {
        QCOMPARE(result.outcome, CommandResult::Outcome::Done);
        QVERIFY(result.reason.isEmpty());
        QCOMPARE(sentBodies, bodies);
        QTRY_COMPARE(receivedBodies(*head.head).mid(runFirst ? 2 : 1), bodies);
        QCOMPARE(result.exchanges.size(), bodies.size());
        for (qsizetype i = 0; i < bodies.size(); ++i) {
            QVERIFY(result.exchanges[i].replied());
            QCOMPARE(drav::ReplyBodyText(result.exchanges[i].reply).isEmpty(), false);
        }
        QCOMPARE(result.reading.has_value(), reading);
        if (reading)
            QCOMPARE(result.readingValues()->size(), 34);
        QCOMPARE(shown.size(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(shown[i].startsWith(lines[i]), qPrintable(shown[i] + QStringLiteral(" / ") + lines[i]));
        // Within the cleanliness test, a step per reply to the step before it.
        if (operation == HeadOperation::Cleanliness)
            QVERIFY2(inLockstep(r.events, eventsBefore).isEmpty(), qPrintable(inLockstep(r.events, eventsBefore)));
        break;
    }
    case HeadKind::Silent:
        QCOMPARE(result.outcome, CommandResult::Outcome::TimedOut);
        QCOMPARE(result.step, firstStep);
        QVERIFY2(result.reason.contains(QStringLiteral("no reply to ") + firstStep + QStringLiteral(" within 0.3 s")),
                 qPrintable(result.reason));
        QCOMPARE(sentBodies.value(0), bodies.value(0));
        QCOMPARE(result.exchanges.first().outcome, drav::Exchange::Outcome::TimedOut);
        QVERIFY(!result.reading);
        QVERIFY(shown.first().startsWith(lines.first()));
        break;
    case HeadKind::ClosesMidCommand:
        QCOMPARE(result.outcome, CommandResult::Outcome::ConnectionEnded);
        QCOMPARE(result.reason, QStringLiteral("The head closed the connection."));
        QCOMPARE(sentBodies.value(0), bodies.value(0));
        QCOMPARE(result.exchanges.first().outcome, drav::Exchange::Outcome::ConnectionEnded);
        QVERIFY(!r.session.isConnected());
        break;
    case HeadKind::Reset:
        QCOMPARE(result.outcome, CommandResult::Outcome::SendFailed);
        QVERIFY(!result.reason.isEmpty());
        QCOMPARE(result.step, firstStep);
        QCOMPARE(result.exchanges.size(), 1);
        QCOMPARE(result.exchanges.first().outcome, drav::Exchange::Outcome::SendFailed);
        QVERIFY(shown.first().startsWith(lines.first()));
        QVERIFY(!r.session.isConnected());
        break;
    }
    // Once: nothing more comes for it, whatever the head does later.
    QTest::qWait(50);
    QCOMPARE(finished().size(), 1);
}

// A burst of a thousand commands: the head gets one frame at a time, each after the reply to the one
// before; the queue takes its bound and refuses the rest with a reason, at once.
void TestHeadCommand::burstReachesTheHeadOneAtATime()
{
    HeadFixture head;
    Recorder r;
    QVERIFY(r.connectTo(head.port));
    QTRY_COMPARE(r.events.size(), 2);
    QCOMPARE(drav::SessionProbe(r.session).commandQueueLimit(), drav::SessionProbe::kDefaultCommandQueueLimit);
    drav::SessionProbe(r.session).setCommandQueueLimit(8);
    QList<CommandReply> replies;
    for (int i = 0; i < 1000; ++i)
        replies << r.session.run(QStringLiteral("read"));
    // The first runs, eight wait, the rest are refused before anything of theirs is sent.
    QCOMPARE(drav::SessionProbe(r.session).commandsWaiting(), 8);
    for (int i = 9; i < replies.size(); ++i) {
        QVERIFY(replies[i].isFinished());
        QCOMPARE(replies[i].result().outcome, CommandResult::Outcome::Refused);
        QCOMPARE(replies[i].result().reason,
                 QStringLiteral("8 commands already wait for this head; no more are taken"));
        QVERIFY(replies[i].result().exchanges.isEmpty());
    }
    for (int i = 0; i < 9; ++i) {
        QTRY_VERIFY(replies[i].isFinished());
        QCOMPARE(replies[i].result().outcome, CommandResult::Outcome::Done);
        QVERIFY(replies[i].result().reading);
        QCOMPARE(replies[i].result().exchanges.size(), 1);
    }
    QCOMPARE(receivedBodies(*head.head),
             QStringList{QStringLiteral("+0001")} + QStringList(9, QStringLiteral("H42680000")));
    const QString lockstep = inLockstep(r.events, 0);
    QVERIFY2(lockstep.isEmpty(), qPrintable(lockstep));
    QCOMPARE(drav::SessionProbe(r.session).commandRunning(), false);
    // Room again once the queue has drained.
    QVERIFY(r.session.run(QStringLiteral("read")).isStarted());
}

// Without a connection a command goes as a send always went: its line is logged, the send fails with the
// system's reason (EBADF when there never was one), and the error is reported; only the close flow's
// frame is refused, since there is nothing to take out of remote mode.
void TestHeadCommand::withoutAConnectionLogsAndFails()
{
    Recorder r;
    QSignalSpy errors(&r.session, &Session::errorOccurred);
    const CommandReply reply = r.session.run(QStringLiteral("read"));
    QVERIFY(reply.isFinished());
    QCOMPARE(reply.result().outcome, CommandResult::Outcome::SendFailed);
    QCOMPARE(reply.result().reason, QStringLiteral("Bad file descriptor."));
    QCOMPARE(reply.result().step, QStringLiteral("Read"));
    QCOMPARE(reply.result().exchanges.size(), 1);
    QCOMPARE(r.lines.size(), 1);
    QVERIFY2(r.lines.first().startsWith(QStringLiteral("(Read) ")), qPrintable(r.lines.first()));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Bad file descriptor."));
    QVERIFY(r.events.isEmpty());
    QCOMPARE(drav::SessionProbe(r.session).commandRunning(), false);

    const CommandReply off = r.session.run(HeadRequest{HeadOperation::RemoteModeOff, {}});
    QCOMPARE(off.result().outcome, CommandResult::Outcome::Refused);
    QCOMPARE(off.result().reason, QStringLiteral("the head is not connected"));
    QCOMPARE(r.lines.size(), 1);
    // The name's own message comes first: it is wrong whatever the connection.
    QCOMPARE(r.session.run(QStringLiteral("units"), {QStringLiteral("feet")}).result().reason,
             QStringLiteral("units expects inches or metric; \"feet\" is neither"));
    QCOMPARE(r.lines.size(), 1);
}

// A connection that ended by itself gives its own reason to the commands after it.
void TestHeadCommand::afterTheConnectionEndedFailsWithItsReason()
{
    HeadFixture head;
    Recorder r;
    QVERIFY(r.connectTo(head.port));
    QTRY_COMPARE(r.events.size(), 2);
    QSignalSpy lost(&r.session, &Session::connectionLost);
    head.head->closeClient();
    QVERIFY(lost.wait(5000));
    QSignalSpy errors(&r.session, &Session::errorOccurred);
    const qsizetype lines = r.lines.size();
    const CommandReply reply = r.session.run(QStringLiteral("voltage"));
    QVERIFY(reply.isFinished());
    QCOMPARE(reply.result().outcome, CommandResult::Outcome::SendFailed);
    QCOMPARE(reply.result().reason, QStringLiteral("Broken pipe."));
    QCOMPARE(r.lines.size(), lines + 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Broken pipe."));
}

// A face that sends on connect learns of the head only once the remote-mode frame has left, so its
// first command can never go before it; connectCommand() finishes with the head's answer.
void TestHeadCommand::readyComesAfterTheRemoteModeFrame()
{
    HeadFixture head;
    Recorder r;
    QStringList order;
    QObject::connect(&r.session, &Session::headConnected,
                     [&] { order << QStringLiteral("connected after %1 frames").arg(r.events.size()); });
    QObject::connect(&r.session, &Session::headReady, [&] {
        order << QStringLiteral("ready after %1 frames").arg(r.events.size());
        r.session.run(HeadRequest{HeadOperation::StartRun, {}});
    });
    QVERIFY(r.connectTo(head.port));
    QCOMPARE(order, (QStringList{QStringLiteral("connected after 0 frames"), QStringLiteral("ready after 1 frames")}));
    QTRY_COMPARE(receivedBodies(*head.head), (QStringList{QStringLiteral("+0001"), QStringLiteral("R1000020")}));
    const CommandReply remote = r.session.connectCommand();
    QTRY_VERIFY(remote.isFinished());
    QCOMPARE(remote.result().outcome, CommandResult::Outcome::Done);
    QCOMPARE(remote.result().request.operation, HeadOperation::RemoteModeOn);
    QCOMPARE(drav::ReplyBodyText(remote.result().lastReply()), QStringLiteral("+0001"));
    QVERIFY(r.session.isReady());
}

// The structured line is the one source: its text form is the line the text signal carries, and a
// command's lines (its frame's and its reply's) name the command.
void TestHeadCommand::logLinesCarryTheirCommand()
{
    HeadFixture head;
    Recorder r;
    QList<drav::LogLine> logged;
    QStringList texts;
    QObject::connect(&r.session, &Session::logged, [&](const drav::LogLine& line) { logged << line; });
    QObject::connect(&r.session, &Session::logged, [&](const drav::LogLine& logLine_) {
        const QString line = logLine_.formatted();
        texts << line;
    });
    QVERIFY(r.connectTo(head.port));
    QTRY_COMPARE(logged.size(), 2);
    const CommandReply read = r.session.run(QStringLiteral("read"));
    QTRY_VERIFY(read.isFinished());
    QTRY_COMPARE(logged.size(), 4);
    QCOMPARE(texts.size(), logged.size());
    for (qsizetype i = 0; i < logged.size(); ++i)
        QCOMPARE(logged[i].formatted(), texts[i]);
    QCOMPARE(logged[2].kind, drav::LogLine::Kind::Command);
    QCOMPARE(logged[2].command, read.id());
    QCOMPARE(logged[3].kind, drav::LogLine::Kind::Reply);
    QCOMPARE(logged[3].command, read.id());
    QCOMPARE(logged[3].number, logged[2].number);
    QCOMPARE(logged[0].command, r.session.connectCommand().id());
}

// The stamp and the frame go into the table's line as they are: a typed "%1" or "%2" stays in the frame.
void TestHeadCommand::commandLineKeepsTheBodyAsTyped()
{
    const QString frame = QStringLiteral("\x01") + QStringLiteral("0041%2%11234");
    QCOMPARE(drav::FormatCommandLine(HeadOperation::Free, QStringLiteral("9:5:7"), frame),
             QStringLiteral("Command 9:5:7: ") + frame + QStringLiteral("\r\n"));
    QCOMPARE(drav::FormatCommandLine(HeadOperation::RemoteModeOff, QStringLiteral("9:5:7"), frame),
             QStringLiteral("(Remote Mode off): ") + frame + QStringLiteral("\r\n"));
    QCOMPARE(drav::FormatCommandLine(HeadOperation::Read, QStringLiteral("10:0:59"), frame),
             QStringLiteral("(Read) 10:0:59: ") + frame + QStringLiteral("\r\n"));
}

void TestHeadCommand::commandWaitsForAReplyOwedPastItsLimit_data()
{
    QTest::addColumn<bool>("replyComes"); // the late reply comes; else it never does
    QTest::newRow("late reply") << true;
    QTest::newRow("reply never comes") << false;
}

// A read past its limit: the next command waits for the reply still owed, so that it cannot take that
// reply for its own; when the reply never comes, it is given up at twice the limit and the next goes.
void TestHeadCommand::commandWaitsForAReplyOwedPastItsLimit()
{
    QFETCH(bool, replyComes);
    WithholdingHead head("H42680000");
    Recorder r;
    r.session.setReplyLimitMs(300);
    QVERIFY(r.connectTo(head.port()));
    QTRY_COMPARE(r.events.size(), 2);
    QElapsedTimer sinceRead;
    qint64 givenUpAfter = -1;
    QObject::connect(&r.session, &Session::frameSent, [&](const QString& frame) {
        if (frame.contains(QStringLiteral("H42680000")))
            sinceRead.start();
        else if (frame.contains(QStringLiteral("D0000")))
            givenUpAfter = sinceRead.elapsed();
    });
    const CommandReply first = r.session.run(QStringLiteral("read"));
    QTRY_VERIFY(first.isFinished());
    QCOMPARE(first.result().outcome, CommandResult::Outcome::TimedOut);
    QCOMPARE(first.result().reason, QStringLiteral("no reply to Read within 0.3 s"));
    const CommandReply second = r.session.run(QStringLiteral("voltage"));
    QVERIFY(!second.isStarted());
    QCOMPARE(drav::SessionProbe(r.session).commandsWaiting(), 1);
    if (replyComes)
        head.releaseNow();
    QTRY_VERIFY(second.isFinished());
    QCOMPARE(second.result().outcome, CommandResult::Outcome::Done);
    QCOMPARE(drav::ReplyBodyText(second.result().lastReply()), QStringLiteral("D0000"));
    // The late reading, when it came, stood alone: no command's value holds it.
    QCOMPARE(r.events.contains(QStringLiteral("S D0000")), true);
    const qsizetype voltage = r.events.indexOf(QStringLiteral("S D0000"));
    QCOMPARE(r.events.mid(2, voltage - 2).size(), replyComes ? 2 : 1); // the read, and its late reply if any
    if (replyComes) {
        const QString lockstep = inLockstep(r.events, voltage);
        QVERIFY2(lockstep.isEmpty(), qPrintable(lockstep));
    } else {
        QVERIFY2(givenUpAfter >= 600, qPrintable(QString::number(givenUpAfter))); // never before twice the limit
    }
    // A frame given up is still one without its answer, for a face that waits until none is left.
    QCOMPARE(drav::SessionProbe(r.session).unansweredFrames(), replyComes ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestHeadCommand)
#include "tst_headcommand.moc"
