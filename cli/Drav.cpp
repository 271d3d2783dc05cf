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
    if (!commandLine.logPath.isEmpty())
        m_output->keepLog();
    m_session.setRemoteModeOnConnect(!commandLine.keepMode);
    // A connect that nobody answers is a wait like any other: it ends at the limit given.
    m_session.timings.connectTimeoutMs = commandLine.timeoutMs;
    // A cleanliness step that the head does not answer ends at the same limit as every other wait.
    m_session.timings.cleanReplyLimitMs = commandLine.timeoutMs;
    m_runner.setReplyTimeoutMs(commandLine.timeoutMs);
    QObject::connect(&m_runner, &ScriptRunner::logged, m_output,
                     [this](const QString& text) { m_output->scriptLine(text, m_err); });
    QObject::connect(&m_runner, &ScriptRunner::finished, m_output, [this](const ScriptResult& result) {
        m_scriptResult = result;
        if (const ReplyWaiter::Finish finish = std::exchange(m_scriptEnded, nullptr))
            finish(ReplyWaiter::Outcome::Done);
    });
    // The first reply after a Read is its answer; readings the head streams after it do not count.
    QObject::connect(&m_session, &Session::exchangeFinished, m_output, [this](const Exchange& exchange) {
        if (!exchange.replied() || !m_readReply.isNull())
            return;
        m_readReply = exchange.reply;
        m_readMeasured = exchange.reply.startsWith(MeasurementPrefix());
    });
}

Drav::~Drav()
{
    delete m_output;
}

void Drav::interruptJavaScript(int signalNumber)
{
    int none = 0;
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
}

void Drav::onMain(const std::function<void()>& work)
{
    if (QThread::currentThread() == m_session.thread())
        work();
    else
        m_waiter.call(work);
}

ReplyWaiter::Outcome Drav::awaitReplies(int limitMs, const std::function<bool()>& send)
{
    return m_waiter.handOff([&](const ReplyWaiter::Finish& finish) {
        // A signal that came between two steps: nothing more is sent.
        if (m_waiter.interrupted()) {
            finish(ReplyWaiter::Outcome::Interrupted);
            return;
        }
        if (send && !send()) {
            finish(ReplyWaiter::Outcome::Done);
            return;
        }
        m_waiter.startRepliesWait(limitMs, finish);
    });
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
    // Replies pair with commands: the remote-mode frame's reply comes before the user's command leaves.
    if (m_session.remoteModeOnConnect())
        return outcomeStatus(awaitReplies(m_commandLine.timeoutMs), Label(m_session, RemoteModeOn));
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

int Drav::exchange(const QString& what, const std::function<void()>& send)
{
    bool connected = true;
    const ReplyWaiter::Outcome outcome = awaitReplies(m_commandLine.timeoutMs, [&] {
        connected = m_session.isConnected();
        if (connected)
            send();
        return connected;
    });
    return outcomeStatus(connected ? outcome : ReplyWaiter::Outcome::ConnectionLost, what);
}

int Drav::runCommand()
{
    const QString& command = m_commandLine.command;
    const QStringList& arguments = m_commandLine.arguments;
    if (command == u"send") {
        for (const QString& body : arguments) {
            const int status = exchange(QStringLiteral("\"%1\"").arg(body), [&] { m_session.sendFreeCommand(body); });
            if (status != ExitDone)
                return status;
        }
        return ExitDone;
    }
    if (command == u"read")
        return readSeries();
    if (command == u"run-start") {
        // As the window's Start RUN button: the run counts as active from the moment it is asked for.
        return exchange(Label(m_session, StartRun), [&] { m_session.sendStartRun(); });
    }
    if (command == u"run-stop") {
        return exchange(Label(m_session, StopRun), [&] { m_session.sendStopRun(); });
    }
    if (command == u"voltage")
        return exchange(Label(m_session, TempVoltage), [&] { m_session.sendTempVoltage(); });
    if (command == u"black")
        return exchange(Label(m_session, StandardizeBlack), [&] { m_session.sendStandardizeBlack(); });
    if (command == u"white")
        return exchange(Label(m_session, StandardizeWhite), [&] { m_session.sendStandardizeWhite(); });
    if (command == u"green")
        return exchange(Label(m_session, StandardizeGreen), [&] { m_session.sendStandardizeGreen(); });
    if (command == u"units") {
        return exchange(Label(m_session, SetMeasurementUnits), [&] {
            m_session.setUnits(arguments.first() == u"metric" ? kUnitsMetric : kUnitsInches);
            m_session.sendTableCommand(SetMeasurementUnits, QStringLiteral("(Units) %1: %2\r\n"));
        });
    }
    if (command == u"command") {
        // The newest set of the table, as the window's list shows it; the label was checked beforehand.
        const qsizetype found = FindPredefinedCommand(m_session.commandList(), arguments.first());
        if (found < 0)
            return fail(ExitUsage,
                        QStringLiteral("command: ")
                            + UnknownCommandLabelMessage(m_session.commandList(), arguments.first()));
        const CommandEntry entry = m_session.commandList()[found];
        return exchange(entry.strName, [&] { m_session.sendFreeCommand(entry.strCmd); });
    }
    if (command == u"cleanliness")
        return cleanliness();
    if (command == u"script")
        return script();
    return fail(ExitUsage, QStringLiteral("unknown command \"%1\"").arg(command));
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
        const int status = exchange(Label(m_session, Read), [&] {
            m_readReply = QString();
            m_readMeasured = false;
            m_session.sendRead();
        });
        if (status != ExitDone)
            return status;
        // What the answer was, read on the session's thread, where the replies are delivered.
        bool measured = false;
        QString reply;
        if (!m_waiter.call([&] {
                measured = m_readMeasured;
                reply = m_readReply;
            }))
            return outcomeStatus(ReplyWaiter::Outcome::Interrupted, Label(m_session, Read));
        // A series of readings goes no further than a reply that holds none.
        if (!measured)
            return fail(ExitNotAReading,
                        QStringLiteral("the reply to %1 is not a reading: %2")
                            .arg(Label(m_session, Read),
                                 reply.isNull() ? QStringLiteral("no reply") : EscapeSkippedBytes(reply.toLatin1())));
    }
    return ExitDone;
}

int Drav::cleanliness()
{
    bool finished = false;
    bool completed = false;
    bool connected = false;
    QString pending;
    QMetaObject::Connection watch;
    // Every step waits for its reply within the limit; the sequence moves on by itself after each one.
    const ReplyWaiter::Outcome outcome = m_waiter.handOff([&](const ReplyWaiter::Finish& finish) {
        watch = QObject::connect(&m_session, &Session::cleanlinessFinished, [&](bool done) {
            finished = true;
            completed = done;
        });
        if (m_waiter.interrupted()) {
            QObject::disconnect(watch);
            finish(ReplyWaiter::Outcome::Interrupted);
            return;
        }
        m_session.runCleanlinessStep(0);
        m_waiter.startWait([&] { return finished; }, m_commandLine.timeoutMs,
                           [&, finish](ReplyWaiter::Outcome ended) {
                               QObject::disconnect(watch);
                               pending = PendingCleanlinessCommand(m_session);
                               connected = m_session.isConnected();
                               finish(ended);
                           });
    });
    if (outcome != ReplyWaiter::Outcome::Done)
        return outcomeStatus(outcome, pending);
    // A sequence that ended with its connection still open gave up on a step that got no reply.
    if (!completed && connected)
        return outcomeStatus(ReplyWaiter::Outcome::TimedOut, pending);
    if (!completed)
        return outcomeStatus(ReplyWaiter::Outcome::ConnectionLost, QStringLiteral("the cleanliness test"));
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
        const ReplyWaiter::Outcome outcome
            = awaitReplies(limit, [&] { return m_remoteModeOffSent = sent = m_session.sendRemoteModeOff(); });
        // A signal just before the frame: it goes the hasty way below.
        if (sent || outcome != ReplyWaiter::Outcome::Interrupted) {
            if (sent && outcome == ReplyWaiter::Outcome::TimedOut && m_status == ExitDone)
                fail(ExitNoReply, WaitOutcomeMessage(outcome, Label(m_session, RemoteModeOff), limit, {}));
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
