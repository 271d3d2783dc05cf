// SPDX-License-Identifier: MIT
// The script runner in process, over a session connected to a simulated head: what each API function
// sends and returns, how a run ends (a failed check, a syntax error, an exception, a silent head, a lost
// connection) with the script's file and line, and stop() and abort() in the middle of a run.
#include "support/EngineFixture.h"
#include "support/SessionProbe.h"

#include "engine/Session.h"
#include "engine/script/ScriptRunner.h"
#include "sim/HeadReply.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

using drav::ScriptResult;
using Status = drav::ScriptResult::Status;

// Runs small JavaScript sources through a ScriptRunner and compares how the run ended, what the
// script logged and which bodies the simulated head received. A test connects a session to its
// head first, builds the runner on that session, starts the script and then lets the event loop
// turn until finished() arrives, because the runner and the session do their work through that
// loop. Expectations sit in data tables, so Status has to be a Qt metatype before a table column
// can hold it. The scripts' line numbers count from 1 and 0 stands for no line.
Q_DECLARE_METATYPE(Status)

namespace {

// A session connected to a head, with the short pauses of the tests, and what the head has received so far.
struct ConnectedSession {
    // The options reach the fixture before its port is used, and the timings, the mode and the
    // command list are set while the session is still unconnected. A test that needs other session
    // settings can change them between this constructor and connect().
    explicit ConnectedSession(drav::sim::Options options = {}, bool remoteMode = false) : fixture(options)
    {
        // These three pauses are cut to fractions of a second so that the rows which run the nine
        // cleanliness steps stay quick. The reply limit for those steps is left alone, and
        // replyLimitIsTheScriptCommandsOwn relies on finding it at 10000 ms.
        session.timings.settleAfterStopMs = 300;
        session.timings.cleanStepPauseMs = 20;
        session.timings.closePauseMs = 20;
        session.setRemoteModeOnConnect(remoteMode);
        session.initCommandList();
    }
    bool connect()
    {
        // The spy has to exist before connectToHead(), or an early signal would be lost. wait()
        // counts just the signals that arrive while it waits, so the count afterwards covers a
        // connection that was announced before the wait began.
        QSignalSpy connected(&session, &drav::Session::headConnected);
        session.connectToHead(QStringLiteral("127.0.0.1"), fixture.port);
        return connected.wait(10000) || connected.count() == 1;
    }
    // The list grows over the life of the head, so a second script run on the same session adds to
    // it: A1 from the first run and B1 from the next give A1, B1.
    QStringList bodies() const { return receivedBodies(*fixture.head); }

    // Members are destroyed in reverse order, so the session goes first and the head it talks to
    // outlives it. The fixture also has to be built first because connect() takes the port from
    // it.
    HeadFixture fixture;
    drav::Session session;
};

// Starts a script and lets the events run until it has ended (finished() comes from the event loop); the
// result it ended with.
ScriptResult awaitEnd(drav::ScriptRunner& runner, const std::function<bool()>& start)
{
    // Stays empty until finished() arrives, which lets the code below tell a run that ended from
    // one that did not start or did not end.
    std::optional<ScriptResult> ended;
    // The watch is connected before the start so that no end can slip past it. Its lambda writes
    // to a local variable by reference, so the connection must not outlive this function.
    const QMetaObject::Connection watch = QObject::connect(&runner, &drav::ScriptRunner::finished, &runner,
                                                           [&](const ScriptResult& result) { ended = result; });
    const bool started = start();
    // The limit of 60 s turns a hanging script into a failed test. Scripts that wait 600000 ms
    // count on this: if stop() did not cut the wait short, the run would come back from here as
    // not ended.
    if (started)
        (void)QTest::qWaitFor([&] { return ended.has_value(); }, 60000);
    // A runner is often used for a second script after this. Left connected, the lambda would then
    // write through a dangling reference when that run finishes.
    QObject::disconnect(watch);
    if (ended)
        return *ended;
    // Stands in for a result when there was none. Tests that expect another status fail on it at
    // once, and those that expect an exception still fail on the line, which is 0 here, or on the
    // message.
    return ScriptResult{Status::Exception,
                        started ? QStringLiteral("the script did not end") : QStringLiteral("the script did not start"),
                        {},
                        0,
                        {}};
}

// The path is a name for the result and not a file to read: api.js and promise.js are passed in
// here although no test creates them. A result with a line then carries this path as its file.
ScriptResult runToEnd(drav::ScriptRunner& runner, const QString& source, const QString& path,
                      const QStringList& args = {})
{
    return awaitEnd(runner, [&] { return runner.startSource(source, path, args); });
}

// Takes the script from the file itself, which the example scripts need, while runToEnd() takes
// its text from the caller. Both wait for the end in the same way.
ScriptResult runFileToEnd(drav::ScriptRunner& runner, const QString& path, const QStringList& args = {})
{
    return awaitEnd(runner, [&] { return runner.start(path, args); });
}

} // namespace

// Qt Test calls the private slots as tests, and a slot with the suffix _data fills the table for
// the slot of the same name. Rows build their own objects, so they share little: the temporary
// folder, and the process-wide count of script threads still ending, which
// endingDoesNotWaitForANativeCall() waits to see at 0 before it begins.
class TestScriptRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void api_data();
    void api();
    void endsAtTheHead_data();
    void endsAtTheHead();
    void commandRunsAsOneSessionCommand();
    void replyLimitIsTheScriptCommandsOwn_data();
    void replyLimitIsTheScriptCommandsOwn();
    void promiseJobsRunBeforeTheEnd_data();
    void promiseJobsRunBeforeTheEnd();
    void longTextsAreCut_data();
    void longTextsAreCut();
    void stopAfterTheCurrentReply();
    void stopEndsAWaitAtOnce();
    void interruptFromAnotherThreadEndsALoop();
    void abortEndsAWaitForAReply();
    void endingDoesNotWaitForANativeCall_data();
    void endingDoesNotWaitForANativeCall();
    void stopEndsJavaScriptThatCallsNothing_data();
    void stopEndsJavaScriptThatCallsNothing();
    void twoRunnersEndIndependently_data();
    void twoRunnersEndIndependently();
    void syntaxCheckRunsNothing_data();
    void syntaxCheckRunsNothing();
    void memoryBoundEndsTheScript_data();
    void memoryBoundEndsTheScript();
    void memoryBoundFromTheEnvironment_data();
    void memoryBoundFromTheEnvironment();
    void examples_data();
    void examples();

private:
    // Deleted with its contents when the test object goes. The syntax check writes a real file
    // into it; other tests just take a path from it to compare with the path in the result.
    QTemporaryDir m_dir;
};

void TestScriptRunner::initTestCase()
{
    // A failure in initTestCase() makes Qt Test skip the test functions, so none of them runs with
    // paths into a folder that could not be created.
    QVERIFY(m_dir.isValid());
}

// --- Each function of the API: frames on the wire, what the script gets back, how the run ends ---

void TestScriptRunner::api_data()
{
    // The order of the columns must match the order of the << values in the rows below, and their
    // names must match the QFETCH names in api(). Qt checks the types when a row is filled, not
    // the meaning, so two swapped QStringList columns would go unnoticed until a comparison fails.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("bodies"); // what the head received
    QTest::addColumn<QStringList>("logged"); // the script's log() lines
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("line");        // of a failed check, syntax error or exception; 0: none
    QTest::addColumn<QString>("message"); // the start of the result's message

    // The simulated head echoes a body; its first reading starts at 0.1 (its curve's first value).
    QTest::newRow("send returns the reply and its body")
        << QStringLiteral(
               "var r = head.send('D0000');\nlog(r.body);\nlog(r.text.charCodeAt(0) + ' ' + r.text.length);\n"
               "log(typeof r.roundTripMs);")
        << QStringList{} << QStringList{QStringLiteral("D0000")}
        << QStringList{QStringLiteral("D0000"), QStringLiteral("1 14"), QStringLiteral("number")} << Status::Done << 0
        << QString();
    // The label is looked up and the body Q12002 goes out. The head answers this one with a
    // different body, so the row shows that r.body comes from the reply and is not a copy of what
    // was sent.
    QTest::newRow("command by label sends the table's body")
        << QStringLiteral("log(head.command('Query_White Tile Distance').body);") << QStringList{}
        << QStringList{QStringLiteral("Q12002")} << QStringList{QStringLiteral("Q427C80001")} << Status::Done << 0
        << QString();
    // One command yields both the parsed values and the raw text. Character 0 of a reply is the
    // control character 1, as the first row shows, so substring(1, 6) takes the five characters
    // after it.
    QTest::newRow("read gives 34 numbers")
        << QStringLiteral("var r = head.read();\nlog(r.values.length);\nlog(r.values[0].toFixed(4));\n"
                          "log(r.text.substring(1, 6));")
        << QStringList{} << QStringList{QStringLiteral("H42680000")}
        << QStringList{QStringLiteral("34"), QStringLiteral("0.1000"), QStringLiteral("1120H")} << Status::Done << 0
        << QString();
    // The nine bodies are compared in this order, so a step that is left out, repeated or moved
    // fails the row. The sixth and the ninth are equal on purpose of the sequence: the same body
    // goes out twice.
    QTest::newRow("cleanliness runs nine steps")
        << QStringLiteral("log(head.cleanliness().completed);") << QStringList{}
        << QStringList{QStringLiteral("+0001"),     QStringLiteral("D0000"),     QStringLiteral("D10017000"),
                       QStringLiteral("D10017200"), QStringLiteral("H42680000"), QStringLiteral("@P10001A012"),
                       QStringLiteral("D10010000"), QStringLiteral("D10010200"), QStringLiteral("@P10001A012")}
        << QStringList{QStringLiteral("true")} << Status::Done << 0 << QString();
    // The second argument holds a blank and must arrive whole. If the arguments were joined and
    // split again on the way, the length would be 3 and not 2.
    QTest::newRow("args") << QStringLiteral("log(args.length + ':' + args.join('|'));")
                          << QStringList{QStringLiteral("a"), QStringLiteral("b c")} << QStringList{}
                          << QStringList{QStringLiteral("2:a|b c")} << Status::Done << 0 << QString();
    // The script reaches nothing but the API: no Qt object, no console, no network, no modules.
    QTest::newRow("nothing beyond the API")
        << QStringLiteral("log(Object.keys(head).sort().join(','));\n"
                          "log([typeof console, typeof Qt, typeof XMLHttpRequest, typeof require, typeof print,"
                          " typeof head.send.bridge, typeof head.objectName, typeof head.deleteLater].join(','));")
        << QStringList{} << QStringList{}
        << QStringList{QStringLiteral("cleanliness,command,read,send"),
                       QStringLiteral(
                           "undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined")}
        << Status::Done << 0 << QString();

    QTest::newRow("failed check: its line, nothing sent after it")
        << QStringLiteral("head.send('A1');\ncheck(1 + 1 === 2, 'arithmetic');\ncheck(false, 'the second check');\n"
                          "head.send('A2');\nlog('after');")
        << QStringList{} << QStringList{QStringLiteral("A1")} << QStringList{} << Status::CheckFailed << 3
        << QStringLiteral("the second check");
    QTest::newRow("failed check inside a function: the caller's line")
        << QStringLiteral("function expect(v) {\n    check(v, 'expected ' + v);\n}\nexpect(true);\nexpect(false);\n")
        << QStringList{} << QStringList{} << QStringList{} << Status::CheckFailed << 2
        << QStringLiteral("expected false");
    // The number 0 fails as false does, so check() goes by JavaScript truthiness. Without a
    // message of its own the result gets a standard text, and the two empty lines before it count
    // towards the line.
    QTest::newRow("check without a message")
        << QStringLiteral("\n\ncheck(0);") << QStringList{} << QStringList{} << QStringList{} << Status::CheckFailed
        << 3 << QStringLiteral("check failed");
    QTest::newRow("syntax error: nothing runs")
        << QStringLiteral("head.send('A1');\nlog('x');\nvar = 3;\n") << QStringList{} << QStringList{} << QStringList{}
        << Status::SyntaxError << 3 << QStringLiteral("SyntaxError");
    QTest::newRow("exception") << QStringLiteral("head.send('A1');\nvar o = null;\no.field = 1;\nhead.send('A2');")
                               << QStringList{} << QStringList{QStringLiteral("A1")} << QStringList{}
                               << Status::Exception << 3 << QStringLiteral("TypeError");
    QTest::newRow("unknown label: an exception at the caller")
        << QStringLiteral("\nhead.command('Read Twice');") << QStringList{} << QStringList{} << QStringList{}
        << Status::Exception << 2 << QStringLiteral("RangeError: head.command: no predefined command is labelled");
    // The mistyped label has two letters swapped, and the suggestions come in a fixed order with
    // Read first. The order and the two-space indent are part of the expected text, so a change to
    // the ranking shows up here.
    QTest::newRow("unknown label: the closest labels, one a line")
        << QStringLiteral("head.command('Raed');") << QStringList{} << QStringList{} << QStringList{}
        << Status::Exception << 1
        << QStringLiteral("RangeError: head.command: no predefined command is labelled \"Raed\"; the closest labels "
                          "are:\n  \"Read\"\n  \"StartRun\"\n  \"StopRun\"");
    // U+0100 is 256, one above the highest character that fits, U+00FF or 255, so this is the
    // first value to be refused. The script holds the escape as ASCII text, and the message shows
    // the character itself.
    QTest::newRow("body the link cannot carry: the whole message")
        << QStringLiteral("head.send('\\u0100');") << QStringList{} << QStringList{} << QStringList{}
        << Status::Exception << 1
        << QStringLiteral("RangeError: head.send: the character U+0100 in \"\u0100\" cannot be carried to the head, "
                          "which takes characters up to U+00FF only");
    QTest::newRow("empty body") << QStringLiteral("head.send('');") << QStringList{} << QStringList{} << QStringList{}
                                << Status::Exception << 1
                                << QStringLiteral("RangeError: head.send: a command body is empty");
    QTest::newRow("body the link cannot carry")
        << QStringLiteral("head.send('A\\u20ac');") << QStringList{} << QStringList{} << QStringList{}
        << Status::Exception << 1 << QStringLiteral("RangeError: head.send: the character U+20AC");
    // An argument that is not there is a TypeError, while a text with the wrong content, such as
    // the empty one above, is a RangeError. Scripts can tell the two apart by the class.
    QTest::newRow("send without a body") << QStringLiteral("head.send();") << QStringList{} << QStringList{}
                                         << QStringList{} << Status::Exception << 1
                                         << QStringLiteral("TypeError: head.send needs a text");
    QTest::newRow("negative wait") << QStringLiteral("wait(-1);") << QStringList{} << QStringList{} << QStringList{}
                                   << Status::Exception << 1 << QStringLiteral("RangeError: wait:");
    // A refused argument is an ordinary JavaScript exception: the script catches it, goes on to
    // send A3 and ends as Done. This differs from stop(), which a script cannot catch.
    QTest::newRow("a caught exception goes on")
        << QStringLiteral("try { head.send(''); } catch (e) { log('caught'); }\nhead.send('A3');") << QStringList{}
        << QStringList{QStringLiteral("A3")} << QStringList{QStringLiteral("caught")} << Status::Done << 0 << QString();
}

void TestScriptRunner::api()
{
    QFETCH(QString, source);
    QFETCH(QStringList, args);
    QFETCH(QStringList, bodies);
    QFETCH(QStringList, logged);
    QFETCH(Status, status);
    QFETCH(int, line);
    QFETCH(QString, message);

    // Declared before the runner so that it is destroyed after it, since the runner works on this
    // session. The other tests keep the same order.
    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    QStringList lines;
    // Connected before the start, because the first log() can come as soon as the events run. The
    // lines are collected in the order in which the script wrote them.
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { lines << text; });
    QSignalSpy finished(&runner, &drav::ScriptRunner::finished);
    QSignalSpy checkFailed(&runner, &drav::ScriptRunner::checkFailed);

    const QString path = m_dir.filePath(QStringLiteral("api.js"));
    const ScriptResult result = runToEnd(runner, source, path, args);

    QCOMPARE(result.status, status);
    QCOMPARE(result.line, line);
    // Compares just the start, since the engine's own wording follows after names such as
    // TypeError. The rows that quote a longer message pin down that much more of it.
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    // A result without a line has no place in the script to point at, so its file is not looked
    // at.
    if (line > 0)
        QCOMPARE(result.file, path);
    QCOMPARE(lines, logged);
    // The spies live through the whole run, so a second finished() or a checkFailed() for a run
    // that ended in another way would be counted here.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(checkFailed.count(), status == Status::CheckFailed ? 1 : 0);
    QVERIFY(!runner.isRunning());
    // Every frame the script sent has had its reply: the head got exactly these, and no more are coming.
    QCOMPARE(drav::SessionProbe(head.session).unansweredFrames(), 0);
    QCOMPARE(head.bodies(), bodies);
}

// --- A head that does not answer, or goes away ---

void TestScriptRunner::endsAtTheHead_data()
{
    // One flag picks between two faults: true gives a head that stays silent, false a head that
    // closes the connection during its reply. The command column holds the name that the result
    // gives the failing command: a sent body in quotes, a label, or a numbered cleanliness step.
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("source");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("bodies");

    QTest::newRow("silent head: send") << true << QStringLiteral("head.send('A1');\nhead.send('A2');")
                                       << Status::NoReply << QStringLiteral("\"A1\"")
                                       << QStringList{QStringLiteral("A1")};
    QTest::newRow("silent head: read") << true << QStringLiteral("head.read();\nhead.send('A2');") << Status::NoReply
                                       << QStringLiteral("Read") << QStringList{QStringLiteral("H42680000")};
    // The result names the step that got no reply and not the whole cleanliness call. Its one body
    // shows that the second step does not leave without a reply to the first.
    QTest::newRow("silent head: the first cleanliness step")
        << true << QStringLiteral("head.cleanliness();\nhead.send('A2');") << Status::NoReply
        << QStringLiteral("cleanliness step 1 (RemoteMode ON)") << QStringList{QStringLiteral("+0001")};
    QTest::newRow("head closes in the middle of the reply")
        << false << QStringLiteral("head.send('A1');\nhead.send('A2');") << Status::ConnectionLost
        << QStringLiteral("\"A1\"") << QStringList{QStringLiteral("A1")};
}

void TestScriptRunner::endsAtTheHead()
{
    QFETCH(bool, silent);
    QFETCH(QString, source);
    QFETCH(Status, status);
    QFETCH(QString, command);
    QFETCH(QStringList, bodies);

    drav::sim::Options options;
    options.silent = silent;
    // Exactly one of the two faults is on in a row, so the status can have one cause.
    options.closeMid = !silent;
    ConnectedSession head(options);
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // Must be set before the script starts. With a silent head the whole limit passes before the
    // run ends, so a short one keeps the test fast.
    runner.setReplyTimeoutMs(300);
    const ScriptResult result = runToEnd(runner, source, QStringLiteral("head.js"));
    QCOMPARE(result.status, status);
    QCOMPARE(result.command, command);
    QVERIFY2(result.message.contains(command), qPrintable(result.message));
    // Gives the head up to 5 s to take in the expected frames before the lists are compared, since
    // the end of a run says nothing about how far the head has read.
    QVERIFY(head.fixture.head->waitForFrames(size_t(bodies.size()), 5000));
    QCOMPARE(head.bodies(), bodies);
}

// --- Each head.* call is one command of the session: its frames, its log lines, its one result ---

void TestScriptRunner::commandRunsAsOneSessionCommand()
{
    ConnectedSession head;
    QVERIFY(head.connect());
    // The label is set on the session and later looked for in its log lines. It is set before the
    // run is started and stays in force for the script's command.
    head.session.setScriptLineLabel(QStringLiteral("(Script)"));
    // A measurement run is active when the script starts.
    drav::CommandReply started = head.session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}});
    // The reply has to be finished before result() is read. Waiting here also means the lists
    // connected below start empty of anything that belongs to this first command.
    QTRY_VERIFY(started.isFinished());
    QVERIFY(started.result().done());
    QVERIFY(drav::SessionProbe(head.session).runActive());

    drav::ScriptRunner runner(head.session);
    QStringList scriptLines;
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { scriptLines << text; });
    QList<drav::CommandResult> commands;
    // Connected after StartRun has finished, so the list holds the script's command alone and its
    // size can be compared with 1.
    connect(&head.session, &drav::Session::commandFinished, this,
            [&](const drav::CommandResult& result) { commands << result; });
    QStringList logLines;
    connect(&head.session, &drav::Session::logged, this,
            [&](const drav::LogLine& logged) { logLines << logged.formatted(); });

    const ScriptResult result
        = runToEnd(runner,
                   QStringLiteral("var r = head.command('Temperature&voltage');\nlog(r.body);\nlog(r.text);\n"
                                  "log(r.roundTripMs >= 0);"),
                   QStringLiteral("voltage.js"));
    QCOMPARE(result.status, Status::Done);

    // The predefined command is the window's Build and Send of its body: one frame, no stop-run around it.
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("R1000020"), QStringLiteral("D0000")}));
    // The run that was active before the script is still active after it. Together with the two
    // bodies above this shows that the command went out without stopping the run or starting it
    // again.
    QVERIFY(drav::SessionProbe(head.session).runActive());
    // It ran as one command of the session, and what the script got is that command's reply.
    QCOMPARE(commands.size(), 1);
    // The reference points into the list, which must not change while it is in use; the script has
    // ended and no further command is started here.
    const drav::CommandResult& voltage = commands.first();
    QCOMPARE(voltage.request.operation, drav::HeadOperation::Predefined);
    QCOMPARE(voltage.request.argument, QStringLiteral("Temperature&voltage"));
    QVERIFY(voltage.done());
    QCOMPARE(voltage.exchanges.size(), 1);
    QVERIFY(voltage.exchanges.first().frame.contains(QStringLiteral("D0000")));
    QCOMPARE(scriptLines.size(), 3);
    QCOMPARE(scriptLines[0], QStringLiteral("D0000"));
    // The script's r.text and the session's last reply are the same string, so the script is given
    // the reply unchanged, with its framing characters.
    QCOMPARE(scriptLines[1], voltage.lastReply());
    QCOMPARE(scriptLines[2], QStringLiteral("true"));
    // Its log lines say whose command and reply they are.
    QVERIFY(!logLines.isEmpty());
    // The loop would pass on an empty list, which is why the list is checked first. A line without
    // the label would mean that something other than the script's command was logged in this time.
    for (const QString& line : std::as_const(logLines))
        QVERIFY2(line.contains(QStringLiteral("(Script) ")), qPrintable(line));
    QVERIFY(std::any_of(logLines.cbegin(), logLines.cend(), [](const QString& line) {
        return line.contains(QStringLiteral("(Script) Command ")) && line.contains(QStringLiteral("D0000"));
    }));
}

// The script's reply limit is the limit of its own commands at the session (a cleanliness step's too),
// while the session's limit for every other command stays as it was.
void TestScriptRunner::replyLimitIsTheScriptCommandsOwn_data()
{
    // The two names differ for a cleanliness step: the session calls it step 1, and the script's
    // result puts the word cleanliness before it. For a sent body both use the quoted text.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("command"); // as the result names it
    QTest::addColumn<QString>("step");    // as the session's result names it
    QTest::addColumn<QString>("line");    // a line the session logs for it; empty: none looked for

    QTest::newRow("send") << QStringLiteral("head.send('A1');") << QStringLiteral("\"A1\"") << QStringLiteral("\"A1\"")
                          << QString();
    QTest::newRow("cleanliness step")
        << QStringLiteral("head.cleanliness();") << QStringLiteral("cleanliness step 1 (RemoteMode ON)")
        << QStringLiteral("step 1 (RemoteMode ON)")
        << QStringLiteral("Cleanliness test stopped: no reply to step 1 (RemoteMode ON) within 0.3 s.");
}

void TestScriptRunner::replyLimitIsTheScriptCommandsOwn()
{
    QFETCH(QString, source);
    QFETCH(QString, command);
    QFETCH(QString, step);
    QFETCH(QString, line);

    drav::sim::Options options;
    options.silent = true;
    ConnectedSession head(options);
    QVERIFY(head.connect());
    // Makes sure the session's own limit is far from the script's. If a cleanliness step used it,
    // the log line would name a limit of 10 s, and the expected one says 0.3 s, which is the
    // runner's 300 ms.
    QCOMPARE(head.session.timings.cleanReplyLimitMs, 10000);
    drav::ScriptRunner runner(head.session);
    runner.setReplyTimeoutMs(300);
    QList<drav::CommandResult> commands;
    connect(&head.session, &drav::Session::commandFinished, this,
            [&](const drav::CommandResult& result) { commands << result; });
    QStringList logLines;
    connect(&head.session, &drav::Session::logged, this,
            [&](const drav::LogLine& logged) { logLines << logged.formatted(); });

    const ScriptResult result = runToEnd(runner, source, QStringLiteral("limit.js"));
    QCOMPARE(result.status, Status::NoReply);
    QCOMPARE(result.command, command);
    QCOMPARE(result.message, QStringLiteral("no reply from the head to %1 within 300 ms").arg(command));
    // The session ended the command at that limit: nothing of it is left running or waiting.
    QCOMPARE(commands.size(), 1);
    // Asks the session and not the runner: the command must have timed out there as well. If the
    // runner merely gave up waiting, the session would still hold a running command and the next
    // one could not be sure of its turn.
    QCOMPARE(commands.first().outcome, drav::CommandResult::Outcome::TimedOut);
    QCOMPARE(commands.first().step, step);
    QVERIFY(!drav::SessionProbe(head.session).commandRunning());
    QVERIFY(!head.session.cleanInProgress());
    // Only the cleanliness row expects a certain log line. On a failure the collected lines are
    // printed, joined with a bar, so that the wording can be compared.
    if (!line.isEmpty())
        QVERIFY2(std::any_of(logLines.cbegin(), logLines.cend(), [&](const QString& l) { return l.contains(line); }),
                 qPrintable(logLines.join(u'|')));
    // The runner's limit must not leak into the session. A change that set the session's value for
    // the run and did not put it back would be caught here.
    QCOMPARE(drav::SessionProbe(head.session).commandReplyLimitMs(), drav::SessionProbe::kDefaultCommandReplyLimitMs);
}

// --- Jobs the script queued (promise reactions) run before it counts as ended ---

void TestScriptRunner::promiseJobsRunBeforeTheEnd_data()
{
    // The scripts differ in when a promise job runs and who handles a rejection. In many of them
    // the main code has already come to its end when the interesting part happens, so a runner
    // that finished at that point would report Done too early.
    QTest::addColumn<QString>("source");
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("line");        // of the failed check or the rejection; 0: none
    QTest::addColumn<QString>("message"); // the start of the result's message
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("bodies");

    const QStringList read{QStringLiteral("H42680000")};
    // A failed check inside a reaction stays a failed check with its own line. It must not turn
    // into a rejected promise, which would be reported as an exception with another message.
    QTest::newRow("a check in a reaction fails the script")
        << QStringLiteral("Promise.resolve(head.read()).then(function () {\n    check(false, 'x');\n});\n")
        << Status::CheckFailed << 2 << QStringLiteral("x") << QStringList{} << read;
    // Two reactions have to run one after the other before P1 is sent, and by then the main code
    // is done. The run therefore has to keep the head within reach until the queue of jobs is
    // empty.
    QTest::newRow("a command in a later reaction still leaves")
        << QStringLiteral("Promise.resolve(1).then(function () { return 2; }).then(function () {\n"
                          "    log(head.send('P1').body);\n});\n")
        << Status::Done << 0 << QString() << QStringList{QStringLiteral("P1")} << QStringList{QStringLiteral("P1")};
    QTest::newRow("a throw in a reaction is an unhandled rejection")
        << QStringLiteral("Promise.resolve(head.read()).then(function () {\n    throw new Error('boom');\n});\n")
        << Status::Exception << 2 << QStringLiteral("unhandled promise rejection: Error: boom") << QStringList{}
        << read;
    QTest::newRow("a rejection nobody handles")
        << QStringLiteral("log('a');\nPromise.reject(new RangeError('no'));\n") << Status::Exception << 2
        << QStringLiteral("unhandled promise rejection: RangeError: no") << QStringList{QStringLiteral("a")}
        << QStringList{};
    QTest::newRow("a rejection that is not an error, at the place of its reaction")
        << QStringLiteral("var p = Promise.resolve(1);\np.then(function () { throw 'plain'; });\n") << Status::Exception
        << 2 << QStringLiteral("unhandled promise rejection: plain") << QStringList{} << QStringList{};
    QTest::newRow("an executor's reject nobody handles")
        << QStringLiteral("new Promise(function (resolve, reject) {\n    reject(new Error('late'));\n});\n")
        << Status::Exception << 2 << QStringLiteral("unhandled promise rejection: Error: late") << QStringList{}
        << QStringList{};
    QTest::newRow("a rejection passed along a chain is the chain's end's")
        << QStringLiteral("Promise.reject(new Error('far')).then(function () {}).then(function () {});\n")
        << Status::Exception << 1 << QStringLiteral("unhandled promise rejection: Error: far") << QStringList{}
        << QStringList{};
    QTest::newRow("a rejection caught later in the chain passes")
        << QStringLiteral("Promise.reject(new Error('caught')).then(function () {}).catch(function (e) {\n"
                          "    log(e.message);\n});\n")
        << Status::Done << 0 << QString() << QStringList{QStringLiteral("caught")} << QStringList{};
    QTest::newRow("a rejection handled in the same turn passes")
        << QStringLiteral("var p = Promise.reject(1);\np.then(null, function (v) { log('handled ' + v); });\n")
        << Status::Done << 0 << QString() << QStringList{QStringLiteral("handled 1")} << QStringList{};
    // The main code logs 0 first. The first reaction logs 1 and queues the nested one; its own
    // promise resolves after it returns, which queues the last one. The nested job is thus ahead
    // in the queue, and the order is 0, 1, 3, 2.
    QTest::newRow("reactions run in order, also nested ones")
        << QStringLiteral(
               "Promise.resolve().then(function () {\n    log('1');\n"
               "    Promise.resolve().then(function () { log('3'); });\n}).then(function () { log('2'); });\n"
               "log('0');\n")
        << Status::Done << 0 << QString()
        << QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("2")}
        << QStringList{};
    // The plain number 2 counts as an already resolved promise, and the values keep the order of
    // the array, which gives 1,2.
    QTest::newRow("Promise.all waits for all of them")
        << QStringLiteral("Promise.all([Promise.resolve(1), 2]).then(function (v) { log(v.join()); });\n")
        << Status::Done << 0 << QString() << QStringList{QStringLiteral("1,2")} << QStringList{};
    // Whatever the runner does to notice rejections must not show in the script: instanceof, the
    // static functions and the prototype of a new promise have to behave as in plain JavaScript.
    QTest::newRow("a promise still is what it was")
        << QStringLiteral("var p = new Promise(function (r) { r(1); });\n"
                          "log((p instanceof Promise) + ' ' + (typeof Promise.resolve) + ' ' + "
                          "(Object.getPrototypeOf(p) === Promise.prototype));\n")
        << Status::Done << 0 << QString() << QStringList{QStringLiteral("true function true")} << QStringList{};
}

void TestScriptRunner::promiseJobsRunBeforeTheEnd()
{
    QFETCH(QString, source);
    QFETCH(Status, status);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, bodies);

    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    QStringList lines;
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { lines << text; });
    const QString path = m_dir.filePath(QStringLiteral("promise.js"));
    const ScriptResult result = runToEnd(runner, source, path);
    QCOMPARE(result.status, status);
    // Compared before the line, so that a wrong outcome shows its message in the test log first.
    QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
    QCOMPARE(result.line, line);
    if (line > 0)
        QCOMPARE(result.file, path);
    QCOMPARE(lines, logged);
    QCOMPARE(drav::SessionProbe(head.session).unansweredFrames(), 0);
    QCOMPARE(head.bodies(), bodies);
}

// --- A huge message or log line reaches the faces cut to a length that they can show ---

void TestScriptRunner::longTextsAreCut_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("start"); // of the message (or of the logged line, for Done)
    QTest::addColumn<int>("line");

    const QString huge = QStringLiteral("var huge = 'x'.repeat(20000000);\n");
    QTest::newRow("a check's message") << huge + QStringLiteral("check(false, huge);\n") << Status::CheckFailed
                                       << QStringLiteral("xxx") << 2;
    QTest::newRow("an exception's message")
        << huge + QStringLiteral("throw new Error(huge);\n") << Status::Exception << QStringLiteral("Error: xxx") << 2;
    QTest::newRow("a thrown string") << huge + QStringLiteral("throw huge;\n") << Status::Exception
                                     << QStringLiteral("xxx") << 2;
    QTest::newRow("an unhandled rejection")
        << huge + QStringLiteral("Promise.reject(new Error(huge));\n") << Status::Exception
        << QStringLiteral("unhandled promise rejection: Error: xxx") << 2;
    // A long log line is cut in the same way but is no failure: the run ends as Done, and the text
    // to look at is the logged line and not the result's message.
    QTest::newRow("a log line") << huge + QStringLiteral("log(huge);\n") << Status::Done << QStringLiteral("xxx") << 0;
}

void TestScriptRunner::longTextsAreCut()
{
    QFETCH(QString, source);
    QFETCH(Status, status);
    QFETCH(QString, start);
    QFETCH(int, line);

    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    QStringList lines;
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { lines << text; });
    // The texts themselves take hundreds of MiB under the sanitizers; the bound is not what is tested here.
    runner.setMemoryLimitBytes(qint64(8) * 1024 * 1024 * 1024);
    QStringList failedChecks;
    // The signal for a failed check must carry the same cut text as the result, which the last
    // comparison of this test makes sure of.
    connect(&runner, &drav::ScriptRunner::checkFailed, this, [&](const QString& message) { failedChecks << message; });
    const ScriptResult result = runToEnd(runner, source, QStringLiteral("long.js"));
    QCOMPARE(result.status, status);
    QCOMPARE(result.line, line);
    // value(0) gives an empty string when nothing was logged, so a script without a log line leads
    // to a failed comparison and not to an index out of range.
    const QString shown = status == Status::Done ? lines.value(0) : result.message;
    if (status == Status::Done)
        QCOMPARE(lines.size(), 1);
    // The text's start, then how long it was: 20,000,000 characters of the script's, and the prefix.
    const QString cut = QStringLiteral("\u2026 (cut to %1 of ").arg(drav::ScriptRunner::kShownTextChars);
    QVERIFY2(shown.startsWith(start), qPrintable(shown.left(80)));
    QVERIFY2(shown.contains(cut), qPrintable(shown.right(80)));
    QVERIFY2(shown.endsWith(QStringLiteral(" characters)")), qPrintable(shown.right(80)));
    // The position of the notice equals the number of characters kept before it, so the cut is
    // exact and the notice itself does not count towards the limit.
    QCOMPARE(shown.indexOf(cut), drav::ScriptRunner::kShownTextChars);
    // Takes the first word after the notice's fixed part: from 20000007 characters) it reads
    // 20000007.
    const qsizetype whole = shown.mid(shown.indexOf(cut) + cut.size()).section(u' ', 0, 0).toLongLong();
    // The expected start ends in xxx, three characters that belong to the long text, so its length
    // less 3 is the length of the prefix. For Error: xxx that is 10 - 3 = 7 and the whole is
    // 20000007; a bare xxx gives 20000000.
    QCOMPARE(whole, 20000000 + start.size() - 3);
    QCOMPARE(failedChecks, status == Status::CheckFailed ? QStringList{result.message} : QStringList{});
}

// --- stop() and abort() ---

void TestScriptRunner::stopAfterTheCurrentReply()
{
    // Each reply comes a moment after its frame, so that stop() lands while one is awaited.
    drav::sim::Options options;
    options.delayMs = 100;
    ConnectedSession head(options);
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // Counts the frames on the session's side. Compared with the replies and with the head's own
    // list, it shows that a frame which left was also received and answered.
    QSignalSpy sent(&head.session, &drav::Session::frameSent);
    int replies = 0;
    connect(&head.session, &drav::Session::exchangeFinished, this,
            [&replies](const drav::Exchange& exchange) { replies += exchange.replied(); });
    // Calls stop() from within the signal for the third frame, before its reply can be there. The
    // test for S2 would match S20 too, but the loop does not get that far.
    connect(&head.session, &drav::Session::frameSent, &runner, [&](const QString& frame) {
        if (frame.contains(QStringLiteral("S2")))
            runner.stop();
    });
    QStringList lines;
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { lines << text; });
    const ScriptResult result = runToEnd(
        runner,
        QStringLiteral("for (var i = 0; i < 50; ++i) {\n    head.send('S' + i);\n    log('S' + i + ' answered');\n}"),
        QStringLiteral("stop.js"));
    QCOMPARE(result.status, Status::Stopped);
    // The script itself goes no further than the call that was waiting.
    QCOMPARE(lines, (QStringList{QStringLiteral("S0 answered"), QStringLiteral("S1 answered")}));
    // S2 was on its way when stop() came: its reply was awaited, and nothing followed it.
    QCOMPARE(sent.count(), 3);
    // Three replies but two log lines: the session takes in the reply to S2, and the script does
    // not get to see it. That is the difference from abort(), which gives up on the reply.
    QCOMPARE(replies, 3);
    QCOMPARE(drav::SessionProbe(head.session).unansweredFrames(), 0);
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("S0"), QStringLiteral("S1"), QStringLiteral("S2")}));
    // Nothing leaves later either: the head hears nothing more within the time another frame would take.
    QVERIFY(!head.fixture.head->waitForFrames(4, 500));
}

void TestScriptRunner::stopEndsAWaitAtOnce()
{
    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // The log line tells that the script is about to wait. The timer with 0 ms calls stop() from
    // the event loop after the signal has been handled, and not from inside it.
    connect(&runner, &drav::ScriptRunner::logged, &runner,
            [&] { QTimer::singleShot(0, &runner, &drav::ScriptRunner::stop); });
    // The wait of 600000 ms is ten minutes, ten times the limit in awaitEnd(). The status Stopped
    // can therefore only come from a wait that was cut short.
    const ScriptResult result
        = runToEnd(runner, QStringLiteral("head.send('A1');\nlog('waiting');\nwait(600000);\nhead.send('A2');"),
                   QStringLiteral("wait.js"));
    QCOMPARE(result.status, Status::Stopped);
    QCOMPARE(head.bodies(), QStringList{QStringLiteral("A1")});
}

void TestScriptRunner::interruptFromAnotherThreadEndsALoop()
{
    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // Filled by the handler below. The script logs one line, and this matters: assigning to a
    // std::thread that is still joinable ends the program, so a second log() in this script would
    // need another way to start the thread.
    std::thread aborter;
    // The loop holds the engine's thread: only another thread can end it, as a signal watcher does.
    connect(&runner, &drav::ScriptRunner::logged, &runner,
            [&] { aborter = std::thread([&] { runner.interruptJavaScript(); }); });
    const ScriptResult result
        = runToEnd(runner, QStringLiteral("head.send('A1');\nlog('spinning');\nwhile (true) {}\nhead.send('A2');"),
                   QStringLiteral("loop.js"));
    // The thread holds a reference to the runner, so it has to be over before the runner is used
    // again or destroyed. It also has to be joined before the std::thread object goes out of
    // scope.
    aborter.join();
    QCOMPARE(result.status, Status::Stopped);
    QCOMPARE(head.bodies(), QStringList{QStringLiteral("A1")});

    // The runner is ready for the next script.
    const ScriptResult next = runToEnd(runner, QStringLiteral("head.send('B1');"), QStringLiteral("next.js"));
    // The interrupt belongs to the run it ended. If it stayed set, this second script would be
    // stopped at its start, and B1 would not reach the head.
    QCOMPARE(next.status, Status::Done);
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("A1"), QStringLiteral("B1")}));
}

void TestScriptRunner::abortEndsAWaitForAReply()
{
    drav::sim::Options options;
    options.silent = true;
    ConnectedSession head(options);
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // A limit that the test would notice: abort() must not wait it out.
    runner.setReplyTimeoutMs(600000);
    // Comes when the frame has left, at which point the script waits for a reply that the silent
    // head does not give. stop() would let that wait go on, and abort() has to end it.
    connect(&head.session, &drav::Session::frameSent, &runner,
            [&] { QTimer::singleShot(0, &runner, &drav::ScriptRunner::abort); });
    const ScriptResult result
        = runToEnd(runner, QStringLiteral("head.send('A1');\nhead.send('A2');"), QStringLiteral("abort.js"));
    QCOMPARE(result.status, Status::Stopped);
    // frameSent tells that the session has sent the frame, not that the head has read it, so the
    // list is compared after the head has had time to take it in.
    QVERIFY(head.fixture.head->waitForFrames(1, 5000));
    QCOMPARE(head.bodies(), QStringList{QStringLiteral("A1")});
}

void TestScriptRunner::endingDoesNotWaitForANativeCall_data()
{
    // The column shares its name with the local variable in the test, which picks the function to
    // call. Both ways of ending must behave alike here, since no reply is being awaited.
    QTest::addColumn<bool>("abort"); // abort(), else stop()
    QTest::newRow("stop()") << false;
    QTest::newRow("abort()") << true;
}

void TestScriptRunner::endingDoesNotWaitForANativeCall()
{
    QFETCH(bool, abort);

    ConnectedSession head;
    QVERIFY(head.connect());
    // A thread that an earlier case let go of may still be finishing its last call on a loaded machine.
    QTRY_COMPARE_WITH_TIMEOUT(drav::ScriptRunner::ThreadsStillEnding(), 0, 60000);
    std::optional<ScriptResult> ended;
    // Starts at -1, a value the count cannot have, so a handler that did not run is not mistaken
    // for a count of 0.
    int stillEndingAtTheEnd = -1;
    {
        // The runner lives in a block of its own so that it is destroyed while the sort may still
        // be running. The checks after the block then show that the thread gets along without it.
        drav::ScriptRunner runner(head.session);
        connect(&runner, &drav::ScriptRunner::finished, this, [&](const ScriptResult& result) {
            ended = result;
            // Read inside the handler because the count is wanted at the moment the run ends. A
            // later reading could find the sort finished and the count back at 0.
            stillEndingAtTheEnd = drav::ScriptRunner::ThreadsStillEnding();
        });
        QStringList lines;
        // The engine cannot stop a sort in the middle: it takes seconds of one native call.
        connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) {
            lines << text;
            // The delay of 50 ms gives the script time to get from the log line into the sort, so
            // that the stop falls inside the native call and not before it.
            if (text == u"sorting")
                QTimer::singleShot(50, &runner, [&] { abort ? runner.abort() : runner.stop(); });
        });
        // Without a compare function sort() orders the numbers as strings, which makes 300000
        // elements slow. The multiplication and the modulus spread the values, so the array does
        // not start out sorted. A2 and the last log line come after the sort and must not happen.
        QVERIFY(runner.startSource(QStringLiteral("var a = [];\nfor (var i = 0; i < 300000; ++i) a.push((i * 7919) % "
                                                  "300007);\nhead.send('A1');\nlog('sorting');\na.sort();\n"
                                                  "log('sorted');\nhead.send('A2');\n"),
                                   QStringLiteral("sort.js")));
        // The long limit covers the time to fill the array before the sort begins. Both values set
        // by the handler are compared before the next script starts, whose end would overwrite
        // them.
        QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 30000);
        QCOMPARE(ended->status, Status::Stopped);
        // The run ended while its thread was still in the sort, and the runner is ready for the next one.
        QCOMPARE(stillEndingAtTheEnd, 1);
        QVERIFY(!runner.isRunning());
        // Runs a full script on the same runner while the earlier thread may still be sorting. It
        // has to get its own engine and thread, or it would queue up behind the sort.
        QCOMPARE(runToEnd(runner, QStringLiteral("head.send('B1');"), QStringLiteral("next.js")).status, Status::Done);
        // Holds for both runs: the first was cut off before it could log that it had sorted, and
        // the second logs nothing.
        QCOMPARE(lines, QStringList{QStringLiteral("sorting")});
    }
    // The runner has gone; the thread ends by itself when the sort does, and reaches nothing of it.
    QTRY_COMPARE_WITH_TIMEOUT(drav::ScriptRunner::ThreadsStillEnding(), 0, 180000);
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("A1"), QStringLiteral("B1")}));
    // Waits for a third frame that must not come. A2 would be the one, sent by the old thread
    // after its sort.
    QVERIFY(!head.fixture.head->waitForFrames(3, 200));
}

void TestScriptRunner::stopEndsJavaScriptThatCallsNothing_data()
{
    QTest::addColumn<QString>("loop");

    // An empty loop calls no function of the API, so there is no point at which the runner's own
    // code could look at a stop flag. The engine itself has to be interrupted.
    QTest::newRow("for (;;) {}") << QStringLiteral("for (;;) {}");
    QTest::newRow("a loop that calls a builtin") << QStringLiteral("var x = 0;\nwhile (true) x += Math.random();");
    // The interruption is no exception that the script could catch and carry on after.
    QTest::newRow("a loop that catches everything")
        << QStringLiteral("for (;;) {\n    try {\n        for (;;) {}\n    } catch (e) {}\n}");
}

void TestScriptRunner::stopEndsJavaScriptThatCallsNothing()
{
    QFETCH(QString, loop);

    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // The session's thread goes on with its own events while the loop spins on the script's.
    int ticksWhileSpinning = 0;
    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, this, [&] { ticksWhileSpinning += runner.isRunning() ? 1 : 0; });
    ticker.start();
    // The stop comes 100 ms after the log line, time for about 20 ticks of 5 ms. The test asks for
    // 5 of them, which leaves room for a slow machine.
    connect(&runner, &drav::ScriptRunner::logged, &runner, [&] {
        QTimer::singleShot(100, &runner, [&] {
            // Inside a lambda a failed QVERIFY returns from the lambda alone. The failure is
            // recorded, stop() is then not called, and the script runs into the limit of
            // awaitEnd().
            QVERIFY(runner.isRunning());
            runner.stop();
        });
    });
    // The loop is placed between the two commands. A1 shows that the script got going, and A2
    // would show that it somehow got past the loop.
    const ScriptResult result = runToEnd(
        runner, QStringLiteral("head.send('A1');\nlog('spinning');\n") + loop + QStringLiteral("\nhead.send('A2');"),
        QStringLiteral("spin.js"));
    QCOMPARE(result.status, Status::Stopped);
    QVERIFY2(ticksWhileSpinning >= 5, qPrintable(QString::number(ticksWhileSpinning)));
    QCOMPARE(head.bodies(), QStringList{QStringLiteral("A1")});
    QVERIFY(!head.fixture.head->waitForFrames(2, 200));

    // The runner is ready for the next script.
    QCOMPARE(runToEnd(runner, QStringLiteral("head.send('B1');"), QStringLiteral("next.js")).status, Status::Done);
    QCOMPARE(head.bodies(), (QStringList{QStringLiteral("A1"), QStringLiteral("B1")}));
}

void TestScriptRunner::twoRunnersEndIndependently_data()
{
    QTest::addColumn<QString>("source");     // of the script that is ended
    QTest::addColumn<bool>("abort");         // abort(), else stop()
    QTest::addColumn<QStringList>("bodies"); // what its head gets

    // Both scripts log before they do anything else, which tells the test that the script is
    // running. This one is then held by a reply that does not come, the next by its wait.
    const QString sending = QStringLiteral("log('sending');\nhead.send('A1');\nhead.send('A2');");
    const QString waiting = QStringLiteral("log('waiting');\nwait(600000);\nhead.send('A2');");
    QTest::newRow("abort() while a reply is awaited") << sending << true << QStringList{QStringLiteral("A1")};
    // No command is sent before the wait, so the head gets nothing. stop() is paired with the wait
    // and not with the awaited reply, because it lets a reply come in first and this head gives
    // none.
    QTest::newRow("stop() in a wait") << waiting << false << QStringList{};
    QTest::newRow("abort() in a wait") << waiting << true << QStringList{};
}

void TestScriptRunner::twoRunnersEndIndependently()
{
    QFETCH(QString, source);
    QFETCH(bool, abort);
    QFETCH(QStringList, bodies);

    // Neither head ever answers.
    drav::sim::Options silent;
    silent.silent = true;
    ConnectedSession first(silent);
    ConnectedSession second(silent);
    QVERIFY(first.connect());
    QVERIFY(second.connect());
    drav::ScriptRunner ended(first.session);
    drav::ScriptRunner goesOn(second.session);
    // At ten minutes this limit cannot be what ends the first script. The other one has 1500 ms,
    // which must be long enough for the first to be started and ended, since the second is then
    // checked to be still running.
    ended.setReplyTimeoutMs(600000);
    goesOn.setReplyTimeoutMs(1500);

    // Both wait on this one thread, and neither nests an event loop in it.
    const int baseLevel = QThread::currentThread()->loopLevel();
    int deepestLevel = baseLevel;
    // Looks at the level every 5 ms from within the event processing. A runner that waited in a
    // local event loop would let this timer fire one level deeper, and the maximum would show it.
    QTimer sampler;
    sampler.setInterval(5);
    connect(&sampler, &QTimer::timeout, this,
            [&] { deepestLevel = qMax(deepestLevel, QThread::currentThread()->loopLevel()); });
    sampler.start();

    // Records which of the two ended first. With nested loops the inner wait would have to end
    // before the outer one could return, and the script that started first could be held up by the
    // other.
    QStringList order;
    std::optional<ScriptResult> endedResult;
    std::optional<ScriptResult> goesOnResult;
    connect(&ended, &drav::ScriptRunner::finished, this, [&](const ScriptResult& result) {
        order << QStringLiteral("ended");
        endedResult = result;
    });
    connect(&goesOn, &drav::ScriptRunner::finished, this, [&](const ScriptResult& result) {
        order << QStringLiteral("goes on");
        goesOnResult = result;
    });
    // This script is started first, so its wait is already under way when the other begins and is
    // ended. That is the order in which a nested wait would do harm.
    QVERIFY(goesOn.startSource(QStringLiteral("head.send('B1');\nhead.send('B2');"), QStringLiteral("b.js")));
    // (The head's own waits would block this thread, which sends for both scripts.)
    QTRY_COMPARE_WITH_TIMEOUT(second.bodies(), QStringList{QStringLiteral("B1")}, 5000);
    bool logged = false;
    connect(&ended, &drav::ScriptRunner::logged, this, [&] { logged = true; });
    QVERIFY(ended.startSource(source, QStringLiteral("a.js")));
    // The first script is on its way to its wait.
    QTRY_VERIFY_WITH_TIMEOUT(logged, 5000);
    // For the sending script this waits until A1 has arrived, so abort() meets an awaited reply.
    // For the waiting scripts the expected list is empty and the comparison holds at once.
    QTRY_COMPARE_WITH_TIMEOUT(first.bodies(), bodies, 5000);
    if (abort)
        ended.abort();
    else
        ended.stop();
    QTRY_VERIFY_WITH_TIMEOUT(endedResult.has_value(), 5000);
    QCOMPARE(endedResult->status, Status::Stopped);
    // The other goes on waiting for its head; it ends by itself, at its own limit.
    QVERIFY(goesOn.isRunning());
    // Both are asked: the runner says it still runs, and no finished() has come from it. Ending
    // the first run must not have touched the second.
    QVERIFY(!goesOnResult.has_value());
    QTRY_VERIFY_WITH_TIMEOUT(goesOnResult.has_value(), 10000);
    QCOMPARE(goesOnResult->status, Status::NoReply);
    // The second script ended on its first command at its own limit, so B2 was not sent.
    QCOMPARE(goesOnResult->command, QStringLiteral("\"B1\""));
    QCOMPARE(order, (QStringList{QStringLiteral("ended"), QStringLiteral("goes on")}));
    // Compared at the end, when the sampler has covered the start of both runs, the early end of
    // one and the timeout of the other.
    QCOMPARE(deepestLevel, baseLevel);
    QCOMPARE(first.bodies(), bodies);
    QCOMPARE(second.bodies(), QStringList{QStringLiteral("B1")});
}

// --- The syntax check that a face makes before it connects ---

void TestScriptRunner::syntaxCheckRunsNothing_data()
{
    // The line and the verdict are separate columns because a line of 0 alone would not tell a
    // valid script from an error without a known place.
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("line"); // of the syntax error; 0: valid, or no line known
    QTest::addColumn<bool>("valid");

    // Valid scripts that would never end, or throw at once, if any of them ran: the check returns anyway.
    QTest::newRow("an endless loop") << QStringLiteral("log('x');\nwhile (true) {}\n") << 0 << true;
    QTest::newRow("throws at once") << QStringLiteral("throw new Error('ran');") << 0 << true;
    QTest::newRow("an allocation loop") << QStringLiteral("var a = [];\nfor (;;) a.push(new Array(1000));") << 0
                                        << true;
    // The directive has to be accepted as the first statement and the rest still count as valid.
    // The row on with below shows that it also takes effect.
    QTest::newRow("strict mode, valid") << QStringLiteral("'use strict';\nvar x = 1;\nhead.send('A' + x);") << 0
                                        << true;
    QTest::newRow("a syntax error on line 3")
        << QStringLiteral("head.send('A1');\nlog('x');\nvar = 3;\n") << 3 << false;
    QTest::newRow("an unclosed call at the end") << QStringLiteral("head.send('A1');\nlog('one'\n") << 3 << false;
    // Sloppy mode allows with, so this is an error only because the directive is honoured. If the
    // check put other code before it, the directive would lose its effect and the script would
    // pass as valid.
    QTest::newRow("strict mode forbids with")
        << QStringLiteral("'use strict';\nvar o = {};\nwith (o) { log(1); }") << 3 << false;
    // A body cannot close the function it is compiled in and run the rest (the loop would hold the test).
    QTest::newRow("a brace that tries to escape") << QStringLiteral("}\nwhile (true) {}\n(function () {") << 2 << false;
    // A text without statements is a valid script, so an empty file passes the check.
    QTest::newRow("empty") << QString() << 0 << true;
}

void TestScriptRunner::syntaxCheckRunsNothing()
{
    QFETCH(QString, source);
    QFETCH(int, line);
    QFETCH(bool, valid);
    const QString path = m_dir.filePath(QStringLiteral("checked.js"));
    // Static, so it needs no session and no head. It returns its result directly, and a script
    // that ran for real would show itself by hanging the test or by another status.
    const ScriptResult result = drav::ScriptRunner::CheckSyntax(source, path);
    QCOMPARE(result.status, valid ? Status::Done : Status::SyntaxError);
    QCOMPARE(result.line, line);
    if (!valid) {
        QVERIFY2(result.message.startsWith(QStringLiteral("SyntaxError")), qPrintable(result.message));
        QCOMPARE(result.file, path);
    }

    // The file gives the same answer as its text.
    QFile file(path);
    // WriteOnly replaces the old content, so a row does not see what the row before it wrote to
    // the same path.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(source.toUtf8()), source.toUtf8().size());
    // Closing writes out the buffer. CheckFile() opens the path anew and could otherwise find an
    // empty or partial file.
    file.close();
    const ScriptResult fromFile = drav::ScriptRunner::CheckFile(path);
    QCOMPARE(fromFile.status, result.status);
    QCOMPARE(fromFile.line, line);
}

// --- The script memory bound ---

void TestScriptRunner::memoryBoundEndsTheScript_data()
{
    // The bound is a column because the rows need different room: 16 MiB is soon used up by the
    // loops, and 64 MiB leaves plenty for a script that keeps one array.
    QTest::addColumn<QString>("source");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QStringList>("bodies"); // what the head received
    QTest::addColumn<int>("boundMiB");

    // Each array holds 10^5 numbers, about 0.8 MB or more; 200 of them are far over a 16 MiB bound.
    QTest::newRow("a pure allocation loop")
        << QStringLiteral("head.send('A1');\nvar keep = [];\nfor (;;) keep.push(new Array(100000).fill(1.5));\n")
        << Status::MemoryExceeded << QStringList{QStringLiteral("A1")} << 16;
    // A pass keeps ten arrays, 8 MB or more, so a few passes go over 16 MiB. How many commands
    // leave before that is not fixed, so the list of bodies stays empty here and the test skips
    // the exact comparison.
    QTest::newRow("allocation between commands")
        << QStringLiteral("var keep = [];\nfor (var i = 0; i < 100000; ++i) {\n"
                          "    for (var j = 0; j < 10; ++j) keep.push(new Array(100000).fill(i + j / 7));\n"
                          "    head.send('B' + i);\n}\n")
        << Status::MemoryExceeded << QStringList{} << 16;
    // The length doubles with every pass: 1, 2, 4, and after 24 passes 16,777,216 characters. One
    // string is enough to break the bound, without a growing array.
    QTest::newRow("a string that doubles")
        << QStringLiteral("var s = 'x';\nfor (;;) s = s + s + '';\n") << Status::MemoryExceeded << QStringList{} << 16;
    // One array takes about 0.8 MB of the 64 MiB. The commands around the wait show that the
    // script runs on undisturbed while the bound is in force.
    QTest::newRow("within the bound: one such array kept")
        << QStringLiteral("var a = new Array(100000).fill(2.5);\nhead.send('C1');\nwait(50);\nhead.send('C2');\n")
        << Status::Done << QStringList{QStringLiteral("C1"), QStringLiteral("C2")} << 64;
}

void TestScriptRunner::memoryBoundEndsTheScript()
{
    QFETCH(QString, source);
    QFETCH(Status, status);
    QFETCH(QStringList, bodies);
    QFETCH(int, boundMiB);

    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    // Set before the start and kept by the runner, so the second script below runs under the same
    // bound.
    runner.setMemoryLimitBytes(qint64(boundMiB) * 1024 * 1024);
    const ScriptResult result = runToEnd(runner, source, QStringLiteral("memory.js"));
    QCOMPARE(result.status, status);
    if (status == Status::MemoryExceeded)
        QCOMPARE(result.message,
                 QStringLiteral("the script used more than the script memory bound of %1 MiB").arg(boundMiB));
    // Every frame sent had its reply, and the run's end sent nothing more.
    QCOMPARE(drav::SessionProbe(head.session).unansweredFrames(), 0);
    // Listens 300 ms for one frame more than expected, here a second one after A1. Rows with an
    // empty list are left out, as one of them has sent an unknown number of frames.
    if (status == Status::MemoryExceeded && !bodies.isEmpty())
        QVERIFY(!head.fixture.head->waitForFrames(size_t(bodies.size()) + 1, 300));
    // Compares the beginning of the list, which also holds for the script with an unknown number
    // of commands. The other rows get the full comparison next.
    QCOMPARE(head.bodies().mid(0, bodies.size()), bodies);
    // Recognises the one open-ended script by its text. Whoever rewrites that script has to keep
    // this search in step with it, or the full comparison will be applied to it and fail.
    if (!source.contains(QStringLiteral("head.send('B'")))
        QCOMPARE(head.bodies(), bodies);

    // The runner is ready for the next script, with nothing left of the bound's end.
    const ScriptResult next = runToEnd(runner, QStringLiteral("head.send('N1');"), QStringLiteral("next.js"));
    QCOMPARE(next.status, Status::Done);
    // Looks at the last body alone, since the number of frames before it differs from row to row.
    QCOMPARE(head.bodies().last(), QStringLiteral("N1"));
}

void TestScriptRunner::memoryBoundFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("mebibytes");
    // A null QByteArray stands for a variable that is not set at all; the test tells it from a set
    // one with isNull().
    QTest::newRow("unset") << QByteArray() << drav::ScriptRunner::kDefaultMemoryLimitMiB;
    QTest::newRow("64") << QByteArray("64") << qint64(64);
    // Blanks around the number are accepted: the result is 8 MiB, or 8,388,608 bytes.
    QTest::newRow("blanks around 8") << QByteArray(" 8 ") << qint64(8);
    QTest::newRow("0: the default") << QByteArray("0") << drav::ScriptRunner::kDefaultMemoryLimitMiB;
    QTest::newRow("negative: the default") << QByteArray("-5") << drav::ScriptRunner::kDefaultMemoryLimitMiB;
    QTest::newRow("no number: the default") << QByteArray("lots") << drav::ScriptRunner::kDefaultMemoryLimitMiB;
    // The number itself fits into a qint64, but in bytes it does not: about 10^17 times 1,048,576
    // is about 10^23, and a qint64 ends near 9.2 * 10^18. It has to be refused before the
    // multiplication.
    QTest::newRow("too large: the default")
        << QByteArray("99999999999999999") << drav::ScriptRunner::kDefaultMemoryLimitMiB;
}

void TestScriptRunner::memoryBoundFromTheEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, mebibytes);
    const QByteArray old = qgetenv("DRAV_SCRIPT_MEMORY_MIB");
    // qgetenv() gives an empty array both for an unset variable and for an empty one, so this flag
    // is needed to put back exactly what was there.
    const bool had = qEnvironmentVariableIsSet("DRAV_SCRIPT_MEMORY_MIB");
    if (value.isNull())
        qunsetenv("DRAV_SCRIPT_MEMORY_MIB");
    else
        qputenv("DRAV_SCRIPT_MEMORY_MIB", value);
    drav::Session session;
    // Created after the variable is set, and its limit is read before the variable is put back.
    // The session needs no connection, as no script is started.
    const drav::ScriptRunner runner(session);
    const qint64 limit = runner.memoryLimitBytes();
    // Put back before the comparison: a failed QCOMPARE leaves the function at once, and the later
    // tests would then run with this row's bound.
    if (had)
        qputenv("DRAV_SCRIPT_MEMORY_MIB", old);
    else
        qunsetenv("DRAV_SCRIPT_MEMORY_MIB");
    QCOMPARE(limit, mebibytes * 1024 * 1024);
}

// --- The example scripts, green against the simulated head; and their checks can fail ---

void TestScriptRunner::examples_data()
{
    // The reads column tells how far a script got: a wrong argument has to be caught before the
    // first reading, a missed limit after it.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("failedCheck"); // the source line of the check that fails
    QTest::addColumn<int>("reads");

    QTest::newRow("calibration, default limits")
        << QStringLiteral("calibration.js") << QStringList{} << Status::Done << QString() << 1;
    // The head's curve starts at 0.1: a lower limit of 0.2 fails on value 0.
    QTest::newRow("calibration, limits the head misses")
        << QStringLiteral("calibration.js") << QStringList{QStringLiteral("0.2"), QStringLiteral("0.8")}
        << Status::CheckFailed << QStringLiteral("check(v >= low && v <= high") << 1;
    // The texts do not convert to finite numbers, and the script checks this before it talks to
    // the head, hence 0 readings.
    QTest::newRow("calibration, limits that are no numbers")
        << QStringLiteral("calibration.js") << QStringList{QStringLiteral("low"), QStringLiteral("high")}
        << Status::CheckFailed << QStringLiteral("check(isFinite(low)") << 0;
    // The second argument is the number of readings: 3 here, and 2.5 in the next row is refused by
    // a check before any reading.
    QTest::newRow("soak, three readings")
        << QStringLiteral("soak.js") << QStringList{QStringLiteral("0.02"), QStringLiteral("3")} << Status::Done
        << QString() << 3;
    QTest::newRow("soak, a count that is no whole number")
        << QStringLiteral("soak.js") << QStringList{QStringLiteral("1"), QStringLiteral("2.5")} << Status::CheckFailed
        << QStringLiteral("check(isFinite(count)") << 0;
}

void TestScriptRunner::examples()
{
    QFETCH(QString, file);
    QFETCH(QStringList, args);
    QFETCH(Status, status);
    QFETCH(QString, failedCheck);
    QFETCH(int, reads);

    ConnectedSession head;
    QVERIFY(head.connect());
    drav::ScriptRunner runner(head.session);
    QStringList lines;
    connect(&runner, &drav::ScriptRunner::logged, this, [&](const QString& text) { lines << text; });
    // The folder comes in as a string literal from the build, so the preprocessor joins it with
    // the slash and the tests use the example scripts where they are.
    const QString path = QStringLiteral(DRAV_EXAMPLES_DIR "/") + file;
    const ScriptResult result = runFileToEnd(runner, path, args);
    // Uses QVERIFY2 so that a failure prints the script's file, line and message, which tell more
    // than two differing status values.
    QVERIFY2(result.status == status,
             qPrintable(QStringLiteral("%1:%2: %3").arg(result.file).arg(result.line).arg(result.message)));
    QCOMPARE(head.bodies().count(QStringLiteral("H42680000")), reads);
    // A script that went through has no failing line to look up, so the test ends here after
    // making sure that it logged something.
    if (status == Status::Done) {
        QVERIFY(!lines.isEmpty());
        return;
    }
    QCOMPARE(result.file, path);
    QFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // Split at line breaks so that the reported line can be looked up in the text. The expected
    // value is the source text and not a number, so an example can gain or lose lines above the
    // check without breaking this test.
    const QList<QByteArray> sourceLines = source.readAll().split('\n');
    // Guards the index below: the result counts lines from 1 and the list from 0, so a line of 0
    // would reach before the start of the list.
    QVERIFY(result.line >= 1 && result.line <= sourceLines.size());
    // The indentation is trimmed and just the start is compared, since the rest of the check, its
    // message included, may change. On a failure the line that was really hit is printed.
    QVERIFY2(sourceLines[result.line - 1].trimmed().startsWith(failedCheck.toUtf8()),
             sourceLines[result.line - 1].constData());
}

// Creates a QCoreApplication, which the sockets, timers and queued signals of these tests need,
// without asking for a display. The include after it brings in the code that moc generates for a
// Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestScriptRunner)
#include "tst_scriptrunner.moc"
