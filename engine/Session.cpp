// SPDX-License-Identifier: MIT
#include "engine/Session.h"

#include "engine/HeadAddress.h"
#include "engine/RunFlows.h"
#include "protocol/CommandFrame.h"
#include "protocol/CommandLabels.h"
#include "protocol/LogFormat.h"
#include "protocol/SystemError.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

namespace drav {

// The exchanges that `body` starts belong to `command` (none when it is null).
template <typename Body>
auto Session::asCommand(CommandState* command, Body&& body)
{
    CommandState* const before = std::exchange(m_sendingFor, command);
    const auto restore = qScopeGuard([this, before] { m_sendingFor = before; });
    return body();
}

Session::Session(QObject* parent) : QObject(parent)
{
    m_gate = new QTimer(this);
    m_gate->setSingleShot(true);
    // The pauses are lower bounds: a coarse timer may fire a few percent early.
    m_gate->setTimerType(Qt::PreciseTimer);
    connect(m_gate, &QTimer::timeout, this, &Session::onGateTimer);
    // The next command starts from the event loop, never inside the delivery of the reply that ended the
    // one before it: that delivery still decides the pauses of the replies behind it.
    m_nextCommand = new QTimer(this);
    m_nextCommand->setSingleShot(true);
    connect(m_nextCommand, &QTimer::timeout, this, &Session::startNextCommand);
    const auto makePause = [this] {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer); // pauses are lower bounds
        return timer;
    };
    m_closeTimer = makePause();
    connect(m_closeTimer, &QTimer::timeout, this, &Session::finishClose);
    m_downloadTimer = makePause();
    connect(m_downloadTimer, &QTimer::timeout, this, [this] {
        if (m_setupTexts.empty())
            return;
        const SetupText setup = m_setupTexts.front();
        m_setupTexts.pop_front();
        CommandState* owner = m_running && setup.command == m_running->result.id ? m_running.get() : nullptr;
        m_logLine++;
        // Sent bare: no frame, and the frame counter is not touched.
        m_stepName = QStringLiteral("the product setup");
        asCommand(owner, [&] { logAndSend(QStringLiteral("\t%1").arg(setup.text), setup.text); });
        if (!m_setupTexts.empty())
            m_downloadTimer->start(timings.downloadPauseMs);
        if (owner)
            commandFlowOver();
    });
    m_replyLimit = makePause();
    connect(m_replyLimit, &QTimer::timeout, this, &Session::onReplyLimit);
    connect(&m_link, &HeadLink::opened, this, &Session::onOpened);
    connect(&m_link, &HeadLink::openFailed, this, &Session::connectFailed);
    connect(&m_link, &HeadLink::itemsPosted, this, &Session::onItemsPosted);
    connect(&m_link, &HeadLink::stalled, this, [this] {
        if (m_closing) {
            finishClose(); // the close flow ends the connection anyway
            return;
        }
        const QString reason = QStringLiteral("The head took no data for %1 s; the connection was closed.")
                                   .arg(timings.sendStallMs / 1000.0);
        emit errorOccurred(reason);
        connectionEnded(reason, EPIPE);
    });
    connect(&m_link, &HeadLink::sendFailed, this, [this](int error) {
        if (m_closing) {
            finishClose();
            return;
        }
        emit errorOccurred(SystemErrorText(error));
        connectionEnded(SystemErrorText(error), error);
    });
}

Session::~Session()
{
    m_link.abortOpen();
    m_link.close();
}

// --- State ---

Session::ConnectionState Session::state() const
{
    // The connection in use decides; an attempt to replace it shows only when none is in use.
    if (m_closing)
        return ConnectionState::Closing;
    if (m_connected)
        return ConnectionState::Open;
    if (m_link.opening())
        return ConnectionState::Connecting;
    return ConnectionState::Idle;
}

void Session::beginScript()
{
    m_scriptRunning = true;
}

void Session::endScript()
{
    m_scriptRunning = false;
}

void Session::setConnected(bool connected)
{
    m_connected = connected;
}

// --- Connection ---

void Session::connectToHead(const QString& address, int port)
{
    if (port < 1 || port > 65535) {
        emit connectFailed(EINVAL, QStringLiteral("The port must be a number from 1 to 65535; %1 is not.").arg(port));
        return;
    }
    if (!IsHeadHost(address)) {
        emit connectFailed(EINVAL,
                           QStringLiteral("\"%1\" is neither a host name nor an IPv4 or IPv6 address.").arg(address));
        return;
    }
    m_link.stallLimitMs = timings.sendStallMs;
    m_link.open(address, quint16(port), timings.connectTimeoutMs);
}

void Session::onOpened()
{
    // A close pause still running ends now: its frame has left, and the new connection does not wait.
    if (m_closing)
        finishClose();
    // The working connection ends only now that the new one is open; what it received is still shown.
    if (m_link.isOpen()) {
        m_link.stopReceiver();
        deliverHeldWithoutSteps();
        // No head is left in remote mode by the console: the replaced one gets the close flow's frame.
        // The close pause is skipped, so the new connection does not wait: the frame is with the
        // system once sent, and the shutdown puts the end of the stream behind it. A frame that the head
        // does not take at once (it stopped reading) goes with the socket.
        if (m_connected && m_remoteModeOnConnect && sendRemoteModeOff() && m_link.pendingBytes() == 0)
            m_link.shutdownBoth();
    }
    m_link.useOpened();
    m_lostReason.clear();
    m_lostError = 0;
    endConnectionState();

    setConnected(true);
    emit headConnected();
    m_link.startReceiver();
    m_connectCommand = CommandReply();
    if (m_remoteModeOnConnect && m_connected) {
        // The connection's own first frame, beside the queue: a face that needs the head's answer before
        // it sends waits for this command; one that does not is not held up by a silent head.
        auto command = std::make_shared<CommandState>();
        command->result.id = ++m_commandCount;
        command->result.request = HeadRequest{HeadOperation::RemoteModeOn, {}};
        m_connectCommand = CommandReply(command);
        command->started = true;
        asCommand(command.get(), [&] { dispatch(command->result.request); });
        command->flowOver = true;
        finishCommandIfOver(command);
    }
    m_ready = m_connected;
    if (m_ready)
        emit headReady();
}

void Session::closeConnection()
{
    if (m_closing)
        return; // closed() comes when the pause that runs ends
    if (!m_connected) {
        QTimer::singleShot(0, this, &Session::closed);
        return;
    }
    sendRemoteModeOff();
    if (!m_connected) {
        // The frame could not go out, and the connection ended with the error.
        QTimer::singleShot(0, this, &Session::closed);
        return;
    }
    // The close pause: the frame leaves meanwhile, as the head takes it. Replies that arrive now are not
    // shown (the window is closing), no pause of the replies runs on, and nothing else is sent.
    m_closing = true;
    m_ready = false;
    m_gate->stop();
    // Nothing leaves in the close pause: the commands that wait end now; the running one ends with the
    // connection.
    std::deque<std::shared_ptr<CommandState>> waiting;
    waiting.swap(m_waiting);
    for (const auto& command : waiting) {
        command->result.outcome = CommandResult::Outcome::ConnectionEnded;
        command->result.reason = QStringLiteral("the connection was closed before the command started");
        command->flowOver = true;
        finishCommandIfOver(command);
    }
    m_closeTimer->start(timings.closePauseMs);
}

void Session::finishClose()
{
    m_closeTimer->stop();
    m_closing = false;
    if (m_link.isOpen()) {
        if (const int error = m_link.shutdownBoth())
            emit errorOccurred(SystemErrorText(error));
        m_link.stopReceiver();
        m_link.takePosted();
        m_held.clear();
        if (const int error = m_link.close())
            emit errorOccurred(SystemErrorText(error));
    }
    setConnected(false);
    endConnectionState();
    emit closed();
}

void Session::dropConnection()
{
    const bool wasClosing = m_closing;
    m_closeTimer->stop();
    m_closing = false;
    m_link.abortOpen();
    m_link.close();
    m_held.clear();
    setConnected(false);
    endConnectionState();
    if (wasClosing)
        emit closed();
}

bool Session::sendRemoteModeOff()
{
    if (!m_connected || m_closing)
        return false;
    const QString strFrame = buildCommandFrame(RemoteModeOff);
    if (m_stepName.isEmpty())
        m_stepName = m_cmdList[RemoteModeOff].strName;
    m_logLine++;
    return logAndSend(FormatCommandLine(HeadOperation::RemoteModeOff, timeStamp(), strFrame), strFrame).sent();
}

void Session::connectionEnded(const QString& reason, int error)
{
    m_link.stopReceiver();
    deliverHeldWithoutSteps();
    m_link.close();
    setConnected(false);
    m_lostReason = reason;
    m_lostError = error;
    endConnectionState();
    emit connectionLost(reason);
}

void Session::endConnectionState()
{
    m_gate->stop();
    m_gateDeliversFront = false;
    m_gateAdvances = false;
    m_gateSettles = false;
    m_held.clear();
    m_ready = false;
    if (m_downloadTimer->isActive()) {
        // Setup texts that had not gone yet go with the connection.
        m_downloadTimer->stop();
        m_setupTexts.clear();
    }
    const QString reason = m_lostReason.isEmpty() ? QStringLiteral("the connection was closed") : m_lostReason;
    finishExchanges(Exchange::Outcome::ConnectionEnded, reason);
    if (m_cleanInProgress)
        endSequence(QStringLiteral("Cleanliness test stopped: the connection ended."));
    m_cleanOwned = false;
    m_cleanAwaitId = 0;
    endCommands(reason);
    m_runActive = false;
    m_settleAfterStop = false;
}

// --- Framing, log and sending ---

QString Session::buildCommandFrame(int index)
{
    if (index < 0 || index >= m_cmdList.size())
        throw std::out_of_range("command index outside the table");
    return frameNextBody(m_cmdList[index].strCmd);
}

QString Session::frameNextBody(const QString& body)
{
    const QString frame = FrameBody(body, m_frameSeq);
    // Past the top the counter restarts at the digit that follows, so the digits never skip.
    m_frameSeq = m_frameSeq == std::numeric_limits<int>::max() ? SequenceDigit(m_frameSeq) : m_frameSeq + 1;
    return frame;
}

void Session::addLog(const QString& text)
{
    addLine(text, LogLine::Kind::Note, nullptr, false);
}

QString Session::labelled(const QString& text) const
{
    if (!m_scriptRunning || m_scriptLineLabel.isEmpty())
        return text;
    // A reply line keeps its indent in front of the label, so it still reads as the answer to the line above.
    const qsizetype indent = text.startsWith(u'\t') ? 1 : 0;
    return text.left(indent) + m_scriptLineLabel + u' ' + text.mid(indent);
}

void Session::addLine(const QString& text, LogLine::Kind kind, const Exchange* exchange, bool sent, quint64 command)
{
    const QString lineText = labelled(text);
    emit logged(LogLine{kind, m_logLine, lineText, exchange, sent, command});
}

QString Session::timeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FormatTimeStamp(local);
}

std::shared_ptr<PendingExchange::State> Session::startExchange(const QString& frame)
{
    auto state = std::make_shared<PendingExchange::State>();
    Exchange& exchange = state->exchange;
    exchange.id = ++m_exchangeCount;
    exchange.line = m_logLine;
    exchange.sentAt = QDateTime::currentDateTimeUtc();
    exchange.frame = frame;
    // Its limit: a cleanliness step's, a command's, or the one for frames sent outside any command.
    // A command's own limit stands for both.
    state->limitMs = m_sendingFor && m_sendingFor->replyLimitMs > 0 ? m_sendingFor->replyLimitMs
        : m_stepIsCleanliness                                       ? timings.cleanReplyLimitMs
        : m_sendingFor                                              ? commandReplyLimitMs()
                                                                    : m_replyLimitMs;
    const QString stepName = std::exchange(m_stepName, QString());
    m_stepIsCleanliness = false;
    if (m_sendingFor) {
        state->command = m_sendingFor->result.id;
        m_sendingFor->exchanges.push_back(state);
        m_sendingFor->stepNames.push_back(stepName.isEmpty() ? QStringLiteral("the frame") : stepName);
        m_sendingFor->outstanding++;
    }
    return state;
}

void Session::finishExchange(PendingExchange::State& state)
{
    // Finished before anyone hears of it, so that a wait that looks at it on the signal sees it so.
    state.finished = true;
    emit exchangeFinished(state.exchange);
    PendingExchange::RunThen(state);
    if (state.command != 0)
        commandExchangeFinished(state);
}

int Session::trySend(const QString& frame)
{
    if (m_closing)
        return ECANCELED; // nothing leaves during the close pause
    if (m_link.isOpen())
        return m_link.send(frame.toLatin1());
    // A connection that ended by itself says so with the reason it ended; none at all is EBADF.
    return m_lostError != 0 ? m_lostError : EBADF;
}

PendingExchange Session::logAndSend(const QString& text, const QString& frame)
{
    // The line first, as the window always showed it; a face that shows lines with their exchange learns
    // in the same breath whether the frame went out.
    auto state = startExchange(frame);
    const QString lineText = labelled(text);
    const int error = trySend(frame);
    emit logged(LogLine{LogLine::Kind::Command, m_logLine, lineText, &state->exchange, error == 0, state->command});
    return finishSend(std::move(state), error);
}

PendingExchange Session::finishSend(std::shared_ptr<PendingExchange::State> state, int error)
{
    if (error != 0) {
        state->exchange.outcome = Exchange::Outcome::SendFailed;
        state->exchange.reason = SystemErrorText(error);
        finishExchange(*state);
        if (!m_closing) {
            emit errorOccurred(SystemErrorText(error));
            if (m_link.isOpen())
                connectionEnded(SystemErrorText(error), error);
        }
        return PendingExchange(std::move(state));
    }
    const QString frame = state->exchange.frame;
    Pending pending;
    pending.state = state;
    pending.sent.start();
    m_pending.push_back(std::move(pending));
    armReplyLimit();
    emit frameSent(frame);
    return PendingExchange(std::move(state));
}

PendingExchange Session::sendTableCommand(int index, const QString& format)
{
    const QString strTime = timeStamp();
    const QString strFrame = buildCommandFrame(index);
    if (m_stepName.isEmpty())
        m_stepName = m_cmdList[index].strName;
    m_logLine++;
    return logAndSend(format.arg(strTime, strFrame), strFrame);
}

PendingExchange Session::sendOperationFrame(HeadOperation operation)
{
    const HeadCommandSpec& tableEntry = HeadCommandOf(operation);
    const QString strTime = timeStamp();
    const QString strFrame = buildCommandFrame(tableEntry.tableIndex);
    if (m_stepName.isEmpty())
        m_stepName = m_cmdList[tableEntry.tableIndex].strName;
    m_logLine++;
    return logAndSend(FormatCommandLine(operation, strTime, strFrame), strFrame);
}

// --- Operations ---

PendingExchange Session::sendRead()
{
    return sendOperationFrame(HeadOperation::Read);
}

PendingExchange Session::sendStartRun()
{
    // The run counts as active from the moment it is asked for, whether or not the frame gets out.
    m_runActive = true;
    return sendStartRunFrame();
}

PendingExchange Session::sendStopRun()
{
    m_runActive = false;
    return sendStopRunFrame();
}

// The frames alone: the voltage query and the cleanliness test stop a run for a while and start it again,
// and the run counts as active throughout.
PendingExchange Session::sendStartRunFrame()
{
    return sendOperationFrame(HeadOperation::StartRun);
}

PendingExchange Session::sendStopRunFrame()
{
    PendingExchange exchange = sendOperationFrame(HeadOperation::StopRun);
    m_settleAfterStop = true;
    return exchange;
}

void Session::volTempFlow()
{
    // The query's own stamp is taken before any stop-run.
    const QString strTime = timeStamp();
    for (const VolTempAction action : PlanVolTemp(m_runActive)) {
        switch (action) {
        case VolTempAction::StartedBanner:
            addLog(RunStoppedBanner());
            break;
        case VolTempAction::StopRun:
            sendStopRunFrame();
            break;
        case VolTempAction::Query: {
            const QString strFrame = buildCommandFrame(TempVoltage);
            m_stepName = m_cmdList[TempVoltage].strName;
            m_logLine++;
            logAndSend(FormatCommandLine(HeadOperation::TempVoltage, strTime, strFrame), strFrame);
            break;
        }
        case VolTempAction::StartRun:
            sendStartRunFrame();
            break;
        case VolTempAction::EndedBanner:
            addLog(RunRestartedBanner());
            break;
        }
    }
}

PendingExchange Session::sendStandardizeBlack()
{
    return sendOperationFrame(HeadOperation::StandardizeBlack);
}

PendingExchange Session::sendStandardizeWhite()
{
    return sendOperationFrame(HeadOperation::StandardizeWhite);
}

PendingExchange Session::sendStandardizeGreen()
{
    return sendOperationFrame(HeadOperation::StandardizeGreen);
}

void Session::initCommandList(int units)
{
    m_units = units;
    InsertPredefinedCommands(m_cmdList, m_units);
}

void Session::setUnits(int newUnits)
{
    m_units = newUnits;
    // The table grows by a fresh set of twenty; positions 0..19 name the newest entries.
    InsertPredefinedCommands(m_cmdList, m_units);
}

char32_t Session::UncarriableCharacter(const QString& body)
{
    for (const char32_t c : body.toUcs4())
        if (c > 0xFF)
            return c;
    return 0;
}

QString Session::UncarriableCommandText(const QString& body)
{
    const char32_t c = UncarriableCharacter(body);
    if (c == 0)
        return {};
    // One byte per character on the link: such a character would leave as "?" under a checksum computed
    // over the character itself, and the head would reject the frame.
    return QStringLiteral("The command cannot be sent: the character \"%1\" (U+%2) cannot be carried to the "
                          "head, which takes characters up to U+00FF only.")
        .arg(QString::fromUcs4(&c, 1))
        .arg(QString::number(quint32(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
}

QString Session::sendFreeCommand(const QString& body, const QString& stamp, PendingExchange* started)
{
    if (QString refused = UncarriableCommandText(body); !refused.isEmpty())
        return refused;
    const QString frame = frameNextBody(body);
    if (m_stepName.isEmpty())
        m_stepName = QStringLiteral("\"%1\"").arg(body);
    m_logLine++;
    PendingExchange exchange = logAndSend(FormatCommandLine(HeadOperation::Free, stamp, frame), frame);
    if (started)
        *started = std::move(exchange);
    return {};
}

bool Session::downloadPending() const
{
    return m_downloadTimer->isActive();
}

// --- Cleanliness test ---

QString Session::cleanlinessStepName(int step) const
{
    const auto& steps = CleanlinessSequence::Steps();
    if (step < 1 || step > int(steps.size()))
        return QStringLiteral("the stop-run");
    QString what = QStringLiteral("step %1").arg(step);
    if (const int entry = steps[size_t(step - 1)].entry; entry >= 0 && entry < m_cmdList.size())
        what += QStringLiteral(" (%1)").arg(m_cmdList[entry].strName);
    return what;
}

int Session::cleanlinessStep(int step)
{
    m_cleanInProgress = true;
    const CleanlinessSequence::Plan plan = CleanlinessSequence::PlanStep(step, m_runActive);
    if (step == 0)
        m_cleanStep = 0;
    if (plan.stopRunFirst) {
        addLog(RunStoppedBanner());
        m_stepName = cleanlinessStepName(0);
        m_stepIsCleanliness = true;
        const PendingExchange stop = sendStopRunFrame();
        // Step 1 follows the stop-run's own reply and the settle pause.
        m_cleanAwaitId = stop.id();
        m_cleanAwaitStep = 0;
        m_cleanStep = plan.nextStep;
        if (!m_connected)
            endSequence(QStringLiteral("Cleanliness test stopped: the command could not be sent."));
        return 0;
    }
    if (plan.send) {
        m_cleanStep = plan.send->number;
        const QString strFrame = buildCommandFrame(plan.send->entry);
        m_logLine++;
        m_stepName = cleanlinessStepName(plan.send->number);
        m_stepIsCleanliness = true;
        const PendingExchange sent = logAndSend(QString::fromUtf16(plan.send->format).arg(strFrame), strFrame);
        if (!sent.sent()) {
            endSequence(QStringLiteral("Cleanliness test stopped: the command could not be sent."));
            return 0;
        }
        m_cleanAwaitId = sent.id();
        m_cleanAwaitStep = plan.send->number;
        m_cleanStep = plan.nextStep;
        return plan.send->pause ? timings.cleanStepPauseMs : 0;
    }
    if (step == 10) {
        m_cleanStep = 10;
        if (plan.restartRun) {
            m_stepName = QStringLiteral("the start-run after the test");
            m_stepIsCleanliness = true;
            sendStartRunFrame();
            addLog(RunRestartedBanner());
        }
    }
    if (plan.nextStep >= 0)
        m_cleanStep = plan.nextStep;
    sequenceOver(step == 10);
    return 0;
}

void Session::sequenceOver(bool completed)
{
    m_cleanInProgress = false;
    m_cleanAwaitId = 0;
    emit cleanlinessFinished(completed);
    if (std::exchange(m_cleanOwned, false))
        commandFlowOver();
}

void Session::cleanlinessTimerTick()
{
    if (m_closing)
        return; // the console is closing: no sequence starts in the close pause
    if (m_scriptRunning) {
        // The timer's line, not the script's: it goes without the script's label.
        emit logged(LogLine{LogLine::Kind::Note, m_logLine,
                            QStringLiteral("Cleanliness timer: a script is running; this test is skipped."), nullptr,
                            false});
        return;
    }
    const bool queued = std::any_of(m_waiting.begin(), m_waiting.end(), [](const auto& command) {
        return command->result.request.operation == HeadOperation::Cleanliness;
    });
    if (m_cleanInProgress || queued) {
        addLog(QStringLiteral("Cleanliness timer: the previous test still runs; this one is skipped."));
        return;
    }
    // Behind a command that is under way (Get Vol && Temp in its pause), the test waits for it to finish;
    // without a connection its first step says that it could not be sent, as it always did.
    run(HeadRequest{HeadOperation::Cleanliness, {}});
}

void Session::endSequence(const QString& why)
{
    if (!m_cleanInProgress)
        return;
    addLog(why);
    sequenceOver(false);
}

void Session::stepTimedOut(int limitMs)
{
    // From here on no reply moves this sequence: the missing one, should it come late, is an unsolicited
    // reply and is only logged.
    const QString what = cleanlinessStepName(m_cleanAwaitStep);
    m_cleanInProgress = false;
    m_cleanAwaitId = 0;
    addLog(QStringLiteral("Cleanliness test stopped: no reply to %1 within %2 s.")
               .arg(what, QString::number(limitMs / 1000.0)));
    // As at the end of a completed sequence: a run that was stopped for it is started again.
    asCommand(m_cleanOwned ? m_running.get() : nullptr, [&] {
        if (CleanlinessSequence::PlanStep(10, m_runActive).restartRun) {
            m_stepName = QStringLiteral("the start-run after the test");
            m_stepIsCleanliness = true;
            sendStartRunFrame();
            addLog(RunRestartedBanner());
        }
    });
    sequenceOver(false);
}

// --- Commands ---

CommandReply Session::run(const QString& name, const QStringList& arguments, CommandFace face)
{
    const ParsedHeadRequest parsed = ParseHeadRequest(name, arguments, face, m_cmdList);
    if (!parsed.request) {
        HeadRequest unknown;
        if (const HeadCommandSpec* tableEntry = FindHeadCommand(name, face))
            unknown.operation = tableEntry->operation;
        unknown.argument = arguments.join(u' ');
        return refuse(unknown, parsed.error);
    }
    return run(*parsed.request);
}

CommandReply Session::run(const HeadRequest& request, int replyLimitMs)
{
    // Without a connection a command still runs as its frames always went: each line is logged and its
    // send fails with the system's reason. Only the close flow's frame has nothing to say then.
    if (!m_connected && request.operation == HeadOperation::RemoteModeOff)
        return refuse(request, QStringLiteral("the head is not connected"));
    if (m_closing)
        return refuse(request, QStringLiteral("the connection is closing"));
    if (const QString why = CheckHeadArgument(request.operation, request.argument, m_cmdList); !why.isEmpty())
        return refuse(request, why);
    if (request.operation == HeadOperation::Cleanliness && m_cleanInProgress && m_cleanOwned && m_running) {
        // The test asked for again while its sequence runs begins again at once, as the command it is.
        const std::shared_ptr<CommandState> running = m_running;
        asCommand(running.get(), [&] { cleanlinessStep(0); });
        return CommandReply(running);
    }
    auto command = std::make_shared<CommandState>();
    command->result.request = request;
    command->replyLimitMs = qMax(0, replyLimitMs);
    if (m_running || !m_waiting.empty() || owedReplies() > 0) {
        if (int(m_waiting.size()) >= m_commandQueueLimit)
            return refuse(
                request,
                QStringLiteral("%1 commands already wait for this head; no more are taken").arg(m_waiting.size()));
        command->result.id = ++m_commandCount;
        m_waiting.push_back(command);
        return CommandReply(command);
    }
    command->result.id = ++m_commandCount;
    startCommand(command);
    return CommandReply(command);
}

CommandReply Session::refuse(const HeadRequest& request, const QString& reason)
{
    auto command = std::make_shared<CommandState>();
    command->result.id = ++m_commandCount;
    command->result.request = request;
    command->result.outcome = CommandResult::Outcome::Refused;
    command->result.reason = reason;
    command->flowOver = true;
    finishCommandIfOver(command);
    return CommandReply(command);
}

void Session::startCommand(const std::shared_ptr<CommandState>& command)
{
    m_running = command;
    command->started = true;
    const HeadOperation operation = command->result.request.operation;
    asCommand(command.get(), [&] { dispatch(command->result.request); });
    // The flows that go on by themselves (the cleanliness test, the download pause) say when they are over.
    if (operation != HeadOperation::Cleanliness && operation != HeadOperation::DownloadSetup)
        command->flowOver = true;
    finishCommandIfOver(command);
}

void Session::dispatch(const HeadRequest& request)
{
    switch (request.operation) {
    case HeadOperation::Read:
        sendRead();
        break;
    case HeadOperation::StartRun:
        sendStartRun();
        break;
    case HeadOperation::StopRun:
        sendStopRun();
        break;
    case HeadOperation::TempVoltage:
        volTempFlow();
        break;
    case HeadOperation::StandardizeBlack:
        sendStandardizeBlack();
        break;
    case HeadOperation::StandardizeWhite:
        sendStandardizeWhite();
        break;
    case HeadOperation::StandardizeGreen:
        sendStandardizeGreen();
        break;
    case HeadOperation::Units:
        setUnits(request.units());
        sendOperationFrame(HeadOperation::Units);
        break;
    case HeadOperation::Predefined: {
        // The newest set of the table, as the window's list shows it; the label was checked.
        const CommandEntry entry = m_cmdList[FindPredefinedCommand(m_cmdList, request.argument)];
        m_stepName = entry.strName;
        sendFreeCommand(entry.strCmd);
        break;
    }
    case HeadOperation::Free:
        sendFreeCommand(request.argument);
        break;
    case HeadOperation::Cleanliness:
        m_cleanOwned = true;
        cleanlinessStep(0);
        break;
    case HeadOperation::DownloadSetup:
        m_setupTexts.push_back(SetupText{request.argument, m_running->result.id});
        if (!m_downloadTimer->isActive())
            m_downloadTimer->start(timings.downloadPauseMs);
        break;
    case HeadOperation::RemoteModeOn:
        sendOperationFrame(HeadOperation::RemoteModeOn);
        break;
    case HeadOperation::RemoteModeOff:
        sendRemoteModeOff();
        break;
    }
}

void Session::startNextCommand()
{
    // A reply still owed to a frame past its limit would be taken for the new command's: it waits for it
    // (or for the time it is given up).
    if (m_running || m_waiting.empty() || m_closing || owedReplies() > 0)
        return;
    const std::shared_ptr<CommandState> next = m_waiting.front();
    m_waiting.pop_front();
    startCommand(next);
}

void Session::commandExchangeFinished(PendingExchange::State& state)
{
    std::shared_ptr<CommandState> command = m_running;
    if (!command || command->result.id != state.command)
        command = m_connectCommand.m_state;
    if (!command || command->result.id != state.command)
        return;
    command->outstanding--;
    CommandResult& result = command->result;
    if (!state.exchange.replied() && result.outcome == CommandResult::Outcome::Done) {
        const auto it = std::find_if(command->exchanges.begin(), command->exchanges.end(),
                                     [&state](const auto& own) { return own.get() == &state; });
        const QString step = it == command->exchanges.end()
            ? QStringLiteral("the frame")
            : command->stepNames[size_t(it - command->exchanges.begin())];
        switch (state.exchange.outcome) {
        case Exchange::Outcome::TimedOut:
            result.outcome = CommandResult::Outcome::TimedOut;
            result.step = step;
            result.reason
                = QStringLiteral("no reply to %1 within %2 s").arg(step, QString::number(state.limitMs / 1000.0));
            break;
        case Exchange::Outcome::ConnectionEnded:
            result.outcome = CommandResult::Outcome::ConnectionEnded;
            result.reason = state.exchange.reason;
            break;
        case Exchange::Outcome::SendFailed:
            result.outcome = CommandResult::Outcome::SendFailed;
            result.step = step;
            result.reason = state.exchange.reason;
            break;
        case Exchange::Outcome::Replied:
            break;
        }
    }
    finishCommandIfOver(command);
}

void Session::commandFlowOver()
{
    if (const std::shared_ptr<CommandState> command = m_running) {
        command->flowOver = true;
        finishCommandIfOver(command);
    }
}

void Session::finishCommandIfOver(const std::shared_ptr<CommandState>& command)
{
    if (command->finished || !command->flowOver || command->outstanding > 0)
        return;
    CommandResult& result = command->result;
    result.exchanges.clear();
    for (const auto& state : command->exchanges) {
        result.exchanges << state->exchange;
        if (state->exchange.reading) {
            result.reading = state->exchange.reading;
            result.readingReply = state->exchange.reply;
        }
    }
    command->finished = true;
    if (m_running == command) {
        m_running.reset();
        if (!m_waiting.empty())
            m_nextCommand->start(0);
    }
    emit commandFinished(result);
    CommandReply::RunThen(*command);
}

void Session::endCommands(const QString& reason)
{
    m_nextCommand->stop();
    std::deque<std::shared_ptr<CommandState>> ending;
    ending.swap(m_waiting);
    if (m_running)
        ending.push_front(m_running);
    if (m_connectCommand.m_state && !m_connectCommand.m_state->finished)
        ending.push_front(m_connectCommand.m_state);
    for (const auto& command : ending) {
        if (command->result.outcome == CommandResult::Outcome::Done) {
            command->result.outcome = CommandResult::Outcome::ConnectionEnded;
            command->result.reason = reason;
        }
        // Its exchanges have all finished with the connection; what it would still send goes with it.
        command->flowOver = true;
        command->outstanding = 0;
        if (m_running == command)
            m_running.reset();
        finishCommandIfOver(command);
    }
}

// --- Replies ---

void Session::onItemsPosted()
{
    // One slice per wake-up: at most kSliceReplies replies wait here, so that timers, input and the window
    // get their turn between slices however fast the head sends. The rest waits in the link's bounded
    // queue (its receiver reads nothing meanwhile) and comes in the next slices. Every reply of one slice
    // goes through one pass of the gate, so a face shows them as one edit.
    if (m_closing)
        return; // not shown: the close flow takes them away
    const qsizetype room = kSliceReplies - qsizetype(m_held.size());
    if (room <= 0)
        return; // a pause holds a slice; the gate's end takes the next one
    std::optional<int> endError;
    for (ReceivedItem& item : m_link.takePosted(room)) {
        if (item.kind == ReceivedItem::Kind::End) {
            endError = item.error;
            break;
        }
        m_held.push_back(std::move(item.reply));
    }
    pump();
    if (endError) {
        const int error = *endError;
        connectionEnded(error == 0 ? QStringLiteral("The head closed the connection.") : SystemErrorText(error),
                        error == 0 ? EPIPE : error);
        return;
    }
    takeNextSlice();
}

void Session::takeNextSlice()
{
    if (m_held.size() >= size_t(kSliceReplies))
        return;
    if (m_link.hasPosted())
        m_link.wakeForPosted();
    else if (m_held.empty())
        m_link.releaseFloodMemory();
}

// Delivers the replies in order until a pause holds them: after the reply to a stop-run (or before a
// reply that came in pieces while the settle is pending), and after cleanliness steps 3 and 7.
void Session::pump()
{
    // A face may run a nested event loop (a message box) while a reply is delivered; replies that
    // arrive meanwhile wait their turn here.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_gate->isActive() && !m_held.empty()) {
        if (!m_held.front().whole && m_settleAfterStop && !m_held.front().skipped) {
            holdFor(timings.settleAfterStopMs, true);
            break;
        }
        const Reply item = m_held.front();
        m_held.pop_front();
        const quint64 answered = deliver(item);
        if (item.skipped)
            continue;
        if (m_settleAfterStop) {
            m_gateSettles = true;
            m_gateAdvances = ownStepReply(answered);
            holdFor(timings.settleAfterStopMs, false);
            break;
        }
        int pause = 0;
        if (ownStepReply(answered)) {
            // A cleanliness step may show an error: the lines before it are shown first.
            deliverHeldBeforeNextStep();
            pause = advanceAfterReply();
        }
        if (pause > 0) {
            holdFor(pause, false);
            break;
        }
    }
    m_pumping = false;
}

void Session::holdFor(int ms, bool deliverFrontAfter)
{
    m_gateDeliversFront = deliverFrontAfter;
    m_gate->start(ms);
}

void Session::onGateTimer()
{
    int pause = 0;
    if (m_gateDeliversFront || m_gateSettles) {
        // A delivery like pump()'s: a face that answers an error of the next step with a box of its own
        // (a nested event loop) lets replies in meanwhile; they wait in m_held for their turn, so no
        // reply can run the same step again.
        m_pumping = true;
        m_settleAfterStop = false;
        bool own = m_gateAdvances;
        if (m_gateDeliversFront && !m_held.empty()) {
            const Reply item = m_held.front();
            m_held.pop_front();
            own = ownStepReply(deliver(item));
        }
        if (own) {
            deliverHeldBeforeNextStep();
            pause = advanceAfterReply();
        }
        m_pumping = false;
    }
    m_gateDeliversFront = false;
    m_gateAdvances = false;
    m_gateSettles = false;
    if (pause > 0) {
        holdFor(pause, false);
        return;
    }
    pump();
    takeNextSlice();
}

void Session::deliverHeldBeforeNextStep()
{
    // Replies that came in behind the step's own reply (or during its pause) came before the next step's
    // frame leaves, so none of them can be its answer: they are delivered first, as what they are.
    while (!m_held.empty() && (m_held.front().whole || m_held.front().skipped)) {
        const Reply item = m_held.front();
        m_held.pop_front();
        deliver(item);
    }
}

bool Session::ownStepReply(quint64 exchangeId) const
{
    // A sequence moves on the reply to its own step's frame only: never on a reply to another command's
    // frame, a late reply after a step's limit, or one that nobody asked for.
    return exchangeId != 0 && m_cleanInProgress && exchangeId == m_cleanAwaitId;
}

int Session::advanceAfterReply()
{
    if (!m_cleanInProgress)
        return 0;
    return asCommand(m_cleanOwned ? m_running.get() : nullptr, [&] { return cleanlinessStep(m_cleanStep); });
}

quint64 Session::deliver(const Reply& item)
{
    if (item.skipped) {
        // Bytes that cannot start a reply: shown, but no reply (no step, no derived command). A long
        // stretch of noise is one line: all its bytes are counted, the first of them are shown.
        addLog(QStringLiteral("(skipped %1 bytes, not a reply) %2")
                   .arg(qMax(item.skippedCount, item.bytes.size()))
                   .arg(EscapeSkippedBytes(item.bytes)));
        return 0;
    }
    // A command's exchange is shared with whoever holds its PendingExchange; a reply that no frame waits
    // for (or one owed to a frame that timed out) is an exchange nobody else holds, made here.
    std::shared_ptr<PendingExchange::State> commanded;
    PendingExchange::State unsolicited;
    PendingExchange::State* state = &unsolicited;
    if (!m_pending.empty() && !m_pending.front().state->expired) {
        Pending& pending = m_pending.front();
        commanded = std::move(pending.state);
        state = commanded.get();
        state->exchange.roundTripUs = pending.sent.nsecsElapsed() / 1000;
        m_pending.pop_front();
        armReplyLimit();
    } else {
        if (m_pending.empty() && m_givenUp > 0)
            m_givenUp--; // the reply of a frame given up, after all
        if (!m_pending.empty()) {
            // The reply owed to a frame whose limit has passed: the frame has had its answer now.
            m_pending.pop_front();
            armReplyLimit();
            if (!m_running && !m_waiting.empty())
                m_nextCommand->start(0);
        }
        state->exchange.id = ++m_exchangeCount;
        state->exchange.line = m_logLine;
        state->exchange.sentAt = QDateTime::currentDateTimeUtc();
    }
    Exchange& exchange = state->exchange;
    exchange.outcome = Exchange::Outcome::Replied;
    exchange.reply = item.text;
    if (const QString& prefix = MeasurementPrefix(); exchange.reply.startsWith(prefix))
        exchange.reading = DecodeMeasurementWords(exchange.reply, prefix);
    addLine(QStringLiteral("\t%1").arg(EscapeReplyText(exchange.reply)), LogLine::Kind::Reply, &exchange, false,
            state->command);
    const quint64 answered = commanded ? exchange.id : 0;
    finishExchange(*state);
    return answered;
}

void Session::finishExchanges(Exchange::Outcome outcome, const QString& reason)
{
    m_replyLimit->stop();
    m_givenUp = 0;
    std::deque<Pending> pending;
    pending.swap(m_pending);
    for (Pending& item : pending) {
        if (item.state->expired)
            continue; // finished already, at its limit
        item.state->exchange.outcome = outcome;
        item.state->exchange.reason = reason;
        finishExchange(*item.state);
    }
}

void Session::setReplyLimitMs(int ms)
{
    const int before = m_replyLimitMs;
    const int commandsBefore = commandReplyLimitMs();
    m_replyLimitMs = qMax(0, ms);
    // Frames already on their way take the new limit too.
    for (Pending& pending : m_pending) {
        int& limit = pending.state->limitMs;
        if (pending.state->command == 0 && limit == before)
            limit = m_replyLimitMs;
        else if (pending.state->command != 0 && limit == commandsBefore)
            limit = commandReplyLimitMs();
    }
    armReplyLimit();
}

int Session::repliesInHand() const
{
    // Replies that came in time and wait out a pause answer the oldest frames: those frames are not late.
    int count = 0;
    for (const Reply& reply : m_held) {
        if (count >= int(m_pending.size()))
            break;
        count += reply.skipped ? 0 : 1;
    }
    return count;
}

void Session::armReplyLimit()
{
    // One timer for every frame's limit: it fires for the soonest one that has no reply in hand.
    qint64 soonest = -1;
    if (!m_pending.empty()) {
        const int inHand = repliesInHand();
        int index = 0;
        for (const Pending& pending : m_pending) {
            if (index++ < inHand || pending.state->limitMs <= 0)
                continue;
            // A frame past its limit is given up at twice the limit.
            const qint64 due = qint64(pending.state->limitMs) * (pending.state->expired ? 2 : 1);
            const qint64 left = qMax<qint64>(0, due - pending.sent.elapsed());
            soonest = soonest < 0 ? left : qMin(soonest, left);
        }
    }
    // A timer that fires no later than the soonest limit is left as it is: it finds what is due when it
    // fires and arms again. Restarting or stopping it at every frame and reply would walk the timer list
    // of the thread, which a gateway's thousands of heads share.
    if (m_replyLimit->isActive() && (soonest < 0 || m_replyLimitArmedMs - m_replyLimitArmed.elapsed() <= soonest))
        return;
    if (soonest < 0)
        return;
    m_replyLimitArmedMs = qMin<qint64>(soonest, std::numeric_limits<int>::max());
    m_replyLimitArmed.start();
    m_replyLimit->start(int(m_replyLimitArmedMs));
}

void Session::onReplyLimit()
{
    // Every frame whose limit has passed finishes without its reply; its reply, should it come, is an
    // unsolicited one. A frame stays in line until then, so that no later frame takes its reply.
    // A frame still unanswered at twice its limit is given up: its reply is taken as lost, so that the
    // replies after it pair with the frames after it again.
    std::vector<std::shared_ptr<PendingExchange::State>> late;
    const int inHand = repliesInHand();
    int index = 0;
    bool forgotten = false;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        const Pending& pending = *it;
        if (index++ < inHand || pending.state->limitMs <= 0) {
            ++it;
            continue;
        }
        const qint64 elapsed = pending.sent.elapsed();
        if (pending.state->expired && elapsed >= 2 * qint64(pending.state->limitMs)) {
            it = m_pending.erase(it);
            forgotten = true;
            m_givenUp++;
            continue;
        }
        if (!pending.state->expired && elapsed >= pending.state->limitMs) {
            pending.state->expired = true;
            late.push_back(pending.state);
        }
        ++it;
    }
    for (const auto& state : late) {
        state->exchange.outcome = Exchange::Outcome::TimedOut;
        state->exchange.reason = QStringLiteral("no reply within %1 ms").arg(state->limitMs);
        const bool stepMissing = m_cleanInProgress && state->exchange.id == m_cleanAwaitId;
        finishExchange(*state);
        if (stepMissing && m_cleanInProgress && state->exchange.id == m_cleanAwaitId)
            stepTimedOut(state->limitMs);
    }
    armReplyLimit();
    if (forgotten && !m_running && !m_waiting.empty())
        m_nextCommand->start(0);
}

int Session::owedReplies() const
{
    return int(std::count_if(m_pending.begin(), m_pending.end(), [](const Pending& p) { return p.state->expired; }));
}

void Session::deliverHeldWithoutSteps()
{
    for (ReceivedItem& item : m_link.takePosted())
        if (item.kind == ReceivedItem::Kind::Reply)
            m_held.push_back(std::move(item.reply));
    m_gate->stop();
    m_gateSettles = false;
    while (!m_held.empty()) {
        const Reply item = m_held.front();
        m_held.pop_front();
        deliver(item);
    }
}

} // namespace drav
