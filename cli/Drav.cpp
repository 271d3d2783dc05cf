// SPDX-License-Identifier: MIT
#include "cli/Drav.h"

#include "cli/LogOutput.h"
#include "engine/HeadAddress.h"
#include "engine/LogFile.h"
#include "protocol/CommandLabels.h"
#include "protocol/LogFormat.h"

#include <signal.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <utility>

namespace drav::cli {

namespace {

QString Label(const Session& session, int index)
{
    return index >= 0 && index < session.commandList().size() ? session.commandList()[index].strName
                                                              : QString::number(index);
}

} // namespace

Drav::Drav(const CommandLine& commandLine, std::FILE* out, std::FILE* err)
    : m_commandLine(commandLine)
    , m_out(out)
    , m_err(err)
    , m_waiter(m_session)
    , m_runner(m_session)
{
    m_output = new LogOutput(m_session, commandLine.format, commandLine.quiet, out);
    if (commandLine.withHead)
        m_output->setHead(HeadAddressText(commandLine.address, commandLine.port));
    if (commandLine.colour)
        m_output->setColour(*commandLine.colour);
    if (!commandLine.logPath.isEmpty())
        m_output->keepLog();
    m_session.setRemoteModeOnConnect(!commandLine.keepMode);
    // A connect that nobody answers is a wait like any other: it ends at the limit given.
    m_session.timings.connectTimeoutMs = commandLine.timeoutMs;
    // A cleanliness step that the head does not answer ends at the same limit as every other wait.
    m_session.timings.cleanReplyLimitMs = commandLine.timeoutMs;
    m_runner.setReplyTimeoutMs(commandLine.timeoutMs);
    if (commandLine.standards)
        m_runner.setStandards(commandLine.standardsPath, *commandLine.standards);
    // Every frame of a command waits this long for its reply: the session ends the command at that limit.
    m_session.setReplyLimitMs(commandLine.timeoutMs);
    QObject::connect(&m_runner, &ScriptRunner::logged, m_output,
                     [this](const QString& text) { m_output->scriptLine(text, m_err); });
    QObject::connect(&m_runner, &ScriptRunner::finished, m_output, [this](const ScriptResult& result) {
        m_scriptResult = result;
        if (const ReplyWaiter::Finish finish = std::exchange(m_scriptEnded, nullptr))
            finish(ReplyWaiter::Outcome::Done);
    });
}

Drav::~Drav()
{
    // The destructor's body runs before the members are destroyed, so the output goes while the
    // session it was built on still exists.
    delete m_output;
}

void Drav::interruptJavaScript(int signalNumber)
{
    int none = 0;
    // Stores the number only while m_signal is still 0, so the first signal decides the status:
    // SIGINT (2) followed by SIGTERM (15) still ends with 130.
    m_signal.compare_exchange_strong(none, signalNumber);
    m_runner.interruptJavaScript();
}

void Drav::interrupt(int signalNumber)
{
    int none = 0;
    m_signal.compare_exchange_strong(none, signalNumber);
    // A script ends at once (its end answers the flow's wait for it), and so does any other wait.
    m_runner.abort();
    m_waiter.interrupt();
    if (const ReplyWaiter::Finish finish = std::exchange(m_commandEnded, nullptr))
        finish(ReplyWaiter::Outcome::Interrupted);
}

void Drav::onMain(const std::function<void()>& work)
{
    if (QThread::currentThread() == m_session.thread())
        work();
    else
        m_waiter.call(work);
}

std::optional<CommandResult> Drav::runOnHead(const std::function<CommandReply()>& start)
{
    std::optional<CommandResult> result;
    const ReplyWaiter::Outcome outcome = m_waiter.handOff([&](const ReplyWaiter::Finish& finish) {
        // A signal that came between two steps: nothing more is sent.
        if (m_waiter.interrupted()) {
            finish(ReplyWaiter::Outcome::Interrupted);
            return;
        }
        const CommandReply reply = start();
        if (reply.isNull()) {
            // No command to wait for: the connection that would have carried it has ended.
            CommandResult ended;
            ended.request.operation = HeadOperation::RemoteModeOn;
            ended.outcome = CommandResult::Outcome::ConnectionEnded;
            m_commandWhat = Describe(ended);
            m_commandRefusedOpen = false;
            result = ended;
            finish(ReplyWaiter::Outcome::Done);
            return;
        }
        // A command that a signal gave up on may still finish later: only the latest one answers.
        const quint64 serial = ++m_commandSerial;
        m_commandEnded = finish;
        reply.onFinished(m_output, [this, serial, &result](const CommandResult& finished) {
            if (serial != m_commandSerial || !m_commandEnded)
                return;
            result = finished;
            m_commandWhat = Describe(finished);
            m_commandRefusedOpen = finished.outcome == CommandResult::Outcome::Refused && m_session.isConnected();
            std::exchange(m_commandEnded, nullptr)(ReplyWaiter::Outcome::Done);
        });
    });
    if (outcome != ReplyWaiter::Outcome::Done)
        return std::nullopt;
    return result;
}

std::optional<CommandResult> Drav::runOnHead(const HeadRequest& request)
{
    return runOnHead([this, &request] { return m_session.run(request); });
}

QString Drav::Describe(const CommandResult& result) const
{
    // As the user would name what got no reply: the body sent, the label picked, the step of the test.
    const HeadRequest& request = result.request;
    switch (request.operation) {
    case HeadOperation::Free:
        return QStringLiteral("\"%1\"").arg(request.argument);
    case HeadOperation::Predefined:
        return request.argument;
    case HeadOperation::Cleanliness:
        // The step that got no reply, as the session names it ("step 4 (Paddle In Motor Disable)").
        return result.step.startsWith(u"step ") ? QStringLiteral("cleanliness ") + result.step
                                                : QStringLiteral("the cleanliness test");
    default:
        return Label(m_session, HeadCommandOf(request.operation).tableIndex);
    }
}

int Drav::commandStatus(const std::optional<CommandResult>& result)
{
    // Not done: nothing more may be sent. The signal's status is given at the end.
    if (!result)
        return -1;
    const QString what = m_commandWhat;
    switch (result->outcome) {
    case CommandResult::Outcome::Done:
        return ExitDone;
    case CommandResult::Outcome::TimedOut:
        return outcomeStatus(ReplyWaiter::Outcome::TimedOut, what);
    case CommandResult::Outcome::Refused:
        // The arguments were checked before drav connected; a refusal on an open connection says why.
        if (m_commandRefusedOpen)
            return fail(ExitUsage, result->reason);
        return outcomeStatus(ReplyWaiter::Outcome::ConnectionLost, what);
    case CommandResult::Outcome::ConnectionEnded:
    case CommandResult::Outcome::SendFailed:
        return outcomeStatus(ReplyWaiter::Outcome::ConnectionLost, what);
    }
    return ExitDone;
}

QString Drav::lostReason()
{
    QString reason;
    onMain([&] { reason = m_session.lostReason(); });
    return reason;
}

int Drav::fail(int status, const QString& message)
{
    if (!m_reported) {
        m_reported = true;
        m_status = status;
        onMain([&] {
            m_output->finish();
            std::fprintf(m_err, "drav: %s\n", message.toUtf8().constData());
            std::fflush(m_err);
        });
    }
    return status;
}

int Drav::run()
{
    // A script is compiled before anything connects: one that is no valid JavaScript reaches no head.
    if (m_commandLine.command == u"script") {
        const ScriptResult checked = ScriptRunner::CheckFile(m_commandLine.arguments.first());
        if (checked.status != ScriptResult::Status::Done) {
            const QString place
                = checked.line > 0 ? QStringLiteral("%1:%2").arg(checked.file).arg(checked.line) : checked.file;
            return fail(ExitUsage, QStringLiteral("%1: %2").arg(place, checked.message));
        }
    }
    m_output->begin();
    m_session.initCommandList();
    // The flow reads in the order it happens on a thread of its own, and hands each step to this thread,
    // whose event loop delivers the head's replies, the timers and the signals meanwhile.
    QEventLoop loop;
    int status = ExitDone;
    std::thread flow([this, &loop, &status] {
        status = connect();
        if (status == ExitDone)
            status = runCommand();
        // A head that went silent gets no wait for its answer to the remote-mode-off frame.
        close(status != ExitNoReply && status >= 0);
        m_handOffs.post([&loop] { loop.quit(); });
    });
    loop.exec();
    flow.join();
    m_output->finish();
    if (const int signalNumber = m_signal.load()) {
        const char* name = sigabbrev_np(signalNumber);
        const QString why = signalNumber == kOutputClosed
            ? QStringLiteral("standard output was closed")
            : QStringLiteral("ended by %1")
                  .arg(name ? QStringLiteral("SIG") + QString::fromLatin1(name) : QStringLiteral("a signal"));
        m_reported = false;
        fail(128 + signalNumber,
             why + (m_remoteModeOffSent ? QStringLiteral("; the head was taken out of remote mode") : QString()));
    }
    saveLog();
    return m_status;
}

int Drav::connect()
{
    bool opened = false;
    bool failed = false;
    QString why;
    QMetaObject::Connection onConnected;
    QMetaObject::Connection onFailed;
    // The session gives up at its own limit; the margin only guards against an attempt that never ends.
    const ReplyWaiter::Outcome outcome = m_waiter.handOff([&](const ReplyWaiter::Finish& finish) {
        onConnected = QObject::connect(&m_session, &Session::headConnected, [&] { opened = true; });
        onFailed = QObject::connect(&m_session, &Session::connectFailed, [&](int, const QString& text) {
            failed = true;
            why = text;
        });
        if (m_waiter.interrupted()) {
            finish(ReplyWaiter::Outcome::Interrupted);
            return;
        }
        m_session.connectToHead(m_commandLine.address, m_commandLine.port);
        m_waiter.startWait([&] { return opened || failed; }, m_session.timings.connectTimeoutMs + 2000,
                           [&, finish](ReplyWaiter::Outcome ended) {
                               QObject::disconnect(onConnected);
                               QObject::disconnect(onFailed);
                               // An attempt that was interrupted or never ended is given up.
                               if (ended == ReplyWaiter::Outcome::Interrupted || (!opened && !failed))
                                   m_session.abortConnect();
                               finish(ended);
                           });
    });
    const QString head = HeadAddressText(m_commandLine.address, m_commandLine.port);
    if (outcome == ReplyWaiter::Outcome::Interrupted)
        return -1; // the signal's status is given at the end
    if (failed)
        return fail(ExitConnectFailed, QStringLiteral("could not connect to %1: %2").arg(head, why));
    if (!opened)
        return fail(
            ExitConnectFailed,
            QStringLiteral("could not connect to %1: no answer within %2 ms").arg(head).arg(m_commandLine.timeoutMs));
    // The head answers the remote-mode frame before the user's command leaves.
    if (m_session.remoteModeOnConnect())
        return commandStatus(runOnHead([this] { return m_session.connectCommand(); }));
    return ExitDone;
}

int Drav::outcomeStatus(ReplyWaiter::Outcome outcome, const QString& what)
{
    switch (outcome) {
    case ReplyWaiter::Outcome::Done:
        return ExitDone;
    case ReplyWaiter::Outcome::TimedOut:
        return fail(ExitNoReply, WaitOutcomeMessage(outcome, what, m_commandLine.timeoutMs, lostReason()));
    case ReplyWaiter::Outcome::ConnectionLost:
        return fail(ExitConnectionLost, WaitOutcomeMessage(outcome, what, m_commandLine.timeoutMs, lostReason()));
    case ReplyWaiter::Outcome::Interrupted:
        // Not done: nothing more may be sent. The signal's status is given at the end.
        return -1;
    }
    return ExitDone;
}

int Drav::runCommand()
{
    const QString& command = m_commandLine.command;
    const QStringList& arguments = m_commandLine.arguments;
    if (command == u"script")
        return script();
    const HeadCommandSpec* tableEntry = FindHeadCommand(command, CommandFace::Cli);
    if (tableEntry && tableEntry->operation == HeadOperation::Read)
        return readSeries();
    // Each body of send is a command of its own, sent once the one before it is over.
    const QList<QStringList> requests = tableEntry && tableEntry->operation == HeadOperation::Free
        ? [&arguments] {
              QList<QStringList> each;
              for (const QString& body : arguments)
                  each << QStringList{body};
              return each;
          }()
        : QList<QStringList>{arguments};
    for (const QStringList& request : requests) {
        const int status = commandStatus(runOnHead([&] { return m_session.run(command, request, CommandFace::Cli); }));
        if (status != ExitDone)
            return status;
    }
    return ExitDone;
}

int Drav::readSeries()
{
    QElapsedTimer clock;
    clock.start();
    const qint64 every = m_commandLine.everyMs;
    for (int i = 0; i < m_commandLine.count; ++i) {
        // Readings start every --every ms; one whose reply came late starts at once. Readings whose whole
        // period has passed (drav was stopped, the machine stalled) are skipped, not sent in a burst.
        while (i > 0) {
            const qint64 elapsed = clock.elapsed();
            if (every > 0 && elapsed / every > i) {
                if (elapsed / every >= m_commandLine.count)
                    return ExitDone;
                i = int(elapsed / every);
            }
            const qint64 due = qint64(i) * every - elapsed;
            if (due <= 0)
                break;
            const int ms = int(qMin<qint64>(due, std::numeric_limits<int>::max()));
            const ReplyWaiter::Outcome outcome
                = m_waiter.handOff([&](const ReplyWaiter::Finish& finish) { m_waiter.startPause(ms, finish); });
            if (outcome != ReplyWaiter::Outcome::Done)
                return outcomeStatus(outcome, Label(m_session, Read));
        }
        const std::optional<CommandResult> result = runOnHead(HeadRequest{HeadOperation::Read, {}});
        if (const int status = commandStatus(result); status != ExitDone)
            return status;
        // The Read's own reply; readings the head streams after it are not its answer.
        const QString reply = result->lastReply();
        const bool measured = reply.startsWith(MeasurementPrefix());
        // A series of readings goes no further than a reply that holds none.
        if (!measured)
            return fail(ExitNotAReading,
                        QStringLiteral("the reply to %1 is not a reading: %2")
                            .arg(Label(m_session, Read),
                                 reply.isNull() ? QStringLiteral("no reply") : EscapeSkippedBytes(reply.toLatin1())));
    }
    return ExitDone;
}

int Drav::script()
{
    const QString path = m_commandLine.arguments.first();
    // The script runs on a thread of its own; its end answers this wait.
    const ReplyWaiter::Outcome outcome = m_waiter.handOff([&](const ReplyWaiter::Finish& finish) {
        if (m_signal.load() != 0 || !m_runner.start(path, m_commandLine.arguments.mid(1))) {
            finish(ReplyWaiter::Outcome::Interrupted);
            return;
        }
        m_scriptEnded = finish;
    });
    if (outcome != ReplyWaiter::Outcome::Done)
        return -1;
    const ScriptResult result = m_scriptResult;
    const QString place = result.line > 0 ? QStringLiteral("%1:%2").arg(result.file).arg(result.line) : result.file;
    switch (result.status) {
    case ScriptResult::Status::Done:
        return ExitDone;
    case ScriptResult::Status::CheckFailed:
        return fail(ExitCheckFailed, QStringLiteral("%1: check failed: %2").arg(place, result.message));
    case ScriptResult::Status::SyntaxError:
        return fail(ExitUsage, QStringLiteral("%1: %2").arg(place, result.message));
    case ScriptResult::Status::Exception:
        return fail(ExitCheckFailed, QStringLiteral("%1: %2").arg(place, result.message));
    case ScriptResult::Status::NoReply:
        return fail(ExitNoReply, result.message);
    case ScriptResult::Status::ConnectionLost:
        return fail(ExitConnectionLost, result.message);
    case ScriptResult::Status::MemoryExceeded:
        return fail(ExitScriptMemory,
                    QStringLiteral("%1: %2").arg(result.file.isEmpty() ? path : result.file, result.message));
    case ScriptResult::Status::Stopped:
        return -1;
    }
    return ExitDone;
}

void Drav::close(bool orderly)
{
    bool connected = false;
    onMain([&] {
        if (m_session.connecting())
            m_session.abortConnect();
        connected = m_session.isConnected();
        if (connected && m_commandLine.keepMode)
            m_session.dropConnection();
    });
    if (!connected || m_commandLine.keepMode)
        return;
    if (orderly && m_signal.load() == 0) {
        // The head has answered the remote-mode-off frame once its reply is in: no need to wait the whole
        // close pause. The settle pause after a stop-run still holds that reply back.
        const int limit = qMin(m_commandLine.timeoutMs, kCloseReplyLimitMs);
        bool sent = false;
        const std::optional<CommandResult> result = runOnHead([&] {
            m_session.setReplyLimitMs(limit);
            const CommandReply reply = m_session.run(HeadRequest{HeadOperation::RemoteModeOff, {}});
            const CommandResult::Outcome outcome = reply.result().outcome;
            m_remoteModeOffSent = sent = reply.isStarted()
                && !(reply.isFinished()
                     && (outcome == CommandResult::Outcome::Refused || outcome == CommandResult::Outcome::SendFailed));
            return reply;
        });
        // A signal just before the frame: it goes the hasty way below.
        if (sent || result) {
            if (sent && result && result->outcome == CommandResult::Outcome::TimedOut && m_status == ExitDone)
                fail(ExitNoReply,
                     WaitOutcomeMessage(ReplyWaiter::Outcome::TimedOut, Label(m_session, RemoteModeOff), limit, {}));
            onMain([&] { m_session.dropConnection(); });
            return;
        }
    }
    // After a silent head or a signal: the frame leaves, and the connection closes right after it. The
    // close pause is a timer; interrupted or not, this waits for it, and it ends by itself soon after.
    bool closed = false;
    QMetaObject::Connection watch;
    m_waiter.handOff([&](const ReplyWaiter::Finish& finish) {
        m_session.timings.closePauseMs = kHastyClosePauseMs;
        watch = QObject::connect(&m_session, &Session::closed, &m_session, [&closed] { closed = true; });
        m_session.closeConnection();
        // The close pause runs only after its remote-mode-off frame went out.
        m_remoteModeOffSent = m_remoteModeOffSent || m_session.state() == Session::ConnectionState::Closing;
        m_waiter.reset();
        m_waiter.startWait([&closed] { return closed; }, kHastyClosePauseMs + 2000,
                           [&, finish](ReplyWaiter::Outcome ended) {
                               QObject::disconnect(watch);
                               if (!closed)
                                   m_session.dropConnection();
                               finish(ended);
                           });
    });
}

void Drav::saveLog()
{
    if (m_commandLine.logPath.isEmpty())
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const QString date = FormatLogDate(local);
    // The block streams from the log store to the file, as the window's Save Log does.
    const auto block = [this, &date](const LogBlockSink& sink) { return m_output->writeLogBlock(date, sink); };
    if (const QString reason = AppendToLogFile(m_commandLine.logPath, block); !reason.isEmpty()) {
        std::fprintf(m_err, "drav: the log could not be saved to %s: %s\n", m_commandLine.logPath.toUtf8().constData(),
                     reason.toUtf8().constData());
        std::fflush(m_err);
        if (m_status == ExitDone)
            m_status = ExitUsage;
    }
}

} // namespace drav::cli
