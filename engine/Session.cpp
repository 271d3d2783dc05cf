// SPDX-License-Identifier: MIT
#include "engine/Session.h"

#include "engine/HeadAddress.h"
#include "engine/RunFlows.h"
#include "protocol/CommandFrame.h"
#include "protocol/LogFormat.h"
#include "protocol/SystemError.h"

#include <QTimer>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

namespace drav {

Session::Session(QObject* parent) : QObject(parent)
{
    m_gate = new QTimer(this);
    m_gate->setSingleShot(true);
    // The pauses are lower bounds: a coarse timer may fire a few percent early.
    m_gate->setTimerType(Qt::PreciseTimer);
    connect(m_gate, &QTimer::timeout, this, &Session::onGateTimer);
    m_stepLimit = new QTimer(this);
    m_stepLimit->setSingleShot(true);
    m_stepLimit->setTimerType(Qt::PreciseTimer); // never earlier than the limit
    connect(m_stepLimit, &QTimer::timeout, this, &Session::onStepLimit);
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
        const QString text = m_setupTexts.front();
        m_setupTexts.pop_front();
        m_logLine++;
        // Sent bare: no frame, and the frame counter is not touched.
        const bool sent = logAndSend(QStringLiteral("\t%1").arg(text), text).sent();
        if (!m_setupTexts.empty())
            m_downloadTimer->start(timings.downloadPauseMs);
        emit setupSent(sent);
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
    if (m_remoteModeOnConnect) {
        const QString strFrame = buildCommandFrame(RemoteModeOn);
        const QString strTime = timeStamp();
        m_logLine++;
        logAndSend(QStringLiteral("(Remote Mode) %1: %2\r\n").arg(strTime, strFrame), strFrame);
    }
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
    m_gate->stop();
    m_stepLimit->stop();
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
    m_logLine++;
    return logAndSend(QStringLiteral("(Remote Mode off): %1\r\n").arg(strFrame), strFrame).sent();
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
    m_stepLimit->stop();
    m_gateDeliversFront = false;
    m_gateAdvances = false;
    m_held.clear();
    if (m_downloadTimer->isActive()) {
        // Setup texts that had not gone yet go with the connection.
        m_downloadTimer->stop();
        const std::size_t dropped = m_setupTexts.size();
        m_setupTexts.clear();
        for (std::size_t i = 0; i < dropped; ++i)
            emit setupSent(false);
    }
    finishExchanges(Exchange::Outcome::ConnectionEnded,
                    m_lostReason.isEmpty() ? QStringLiteral("the connection was closed") : m_lostReason);
    m_overdueReplies = 0;
    if (m_cleanInProgress)
        endSequence(QStringLiteral("Cleanliness test stopped: the connection ended."));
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

void Session::addLine(const QString& text, LogLine::Kind kind, const Exchange* exchange, bool sent)
{
    const QString lineText = labelled(text);
    emit lineLogged(FormatLogLine(m_logLine, lineText));
    emit logged(LogLine{kind, m_logLine, lineText, exchange, sent});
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
    return state;
}

void Session::finishExchange(PendingExchange::State& state)
{
    // Finished before anyone hears of it, so that a wait that looks at it on the signal sees it so.
    state.finished = true;
    emit exchangeFinished(state.exchange);
    PendingExchange::RunThen(state);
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

PendingExchange Session::sendCommand(const QString& frame)
{
    auto state = startExchange(frame);
    const int error = trySend(frame);
    return finishSend(std::move(state), error);
}

PendingExchange Session::logAndSend(const QString& text, const QString& frame)
{
    // The line first, as the window always showed it; a face that shows lines with their exchange learns
    // in the same breath whether the frame went out.
    auto state = startExchange(frame);
    const QString lineText = labelled(text);
    emit lineLogged(FormatLogLine(m_logLine, lineText));
    const int error = trySend(frame);
    emit logged(LogLine{LogLine::Kind::Command, m_logLine, lineText, &state->exchange, error == 0});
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
    m_logLine++;
    return logAndSend(format.arg(strTime, strFrame), strFrame);
}

// --- Operations ---

PendingExchange Session::sendRead()
{
    return sendTableCommand(Read, QStringLiteral("(Read) %1: %2\r\n"));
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
    return sendTableCommand(StartRun, QStringLiteral("(StartRun) %1: %2\r\n"));
}

PendingExchange Session::sendStopRunFrame()
{
    PendingExchange exchange = sendTableCommand(StopRun, QStringLiteral("(StopRun) %1: %2\r\n"));
    m_settleAfterStop = true;
    return exchange;
}

void Session::sendTempVoltage()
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
            m_logLine++;
            logAndSend(QStringLiteral("(TEmp&Vol) %1: %2\r\n").arg(strTime, strFrame), strFrame);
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
    return sendTableCommand(StandardizeBlack, QStringLiteral("(DoBlack) %1: %2\r\n"));
}

PendingExchange Session::sendStandardizeWhite()
{
    return sendTableCommand(StandardizeWhite, QStringLiteral("(DoWhite) %1: %2\r\n"));
}

PendingExchange Session::sendStandardizeGreen()
{
    return sendTableCommand(StandardizeGreen, QStringLiteral("(DoGreen) %1: %2\r\n"));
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

QString Session::sendFreeCommand(const QString& body, const QString& stamp, PendingExchange* started)
{
    if (const char32_t c = UncarriableCharacter(body); c != 0) {
        // One byte per character on the link: such a character would leave as "?" under a checksum
        // computed over the character itself, and the head would reject the frame.
        return QStringLiteral("The command cannot be sent: the character \"%1\" (U+%2) cannot be carried to the "
                              "head, which takes characters up to U+00FF only.")
            .arg(QString::fromUcs4(&c, 1))
            .arg(QString::number(quint32(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }
    const QString frame = frameNextBody(body);
    m_logLine++;
    PendingExchange exchange = logAndSend(QStringLiteral("Command %1: %2\r\n").arg(stamp, frame), frame);
    if (started)
        *started = std::move(exchange);
    return {};
}

void Session::downloadSetup(const QString& setupText)
{
    m_setupTexts.push_back(setupText);
    if (!m_downloadTimer->isActive())
        m_downloadTimer->start(timings.downloadPauseMs);
}

bool Session::downloadPending() const
{
    return m_downloadTimer->isActive();
}

// --- Cleanliness test ---

int Session::runCleanlinessStep(int step)
{
    m_cleanInProgress = true;
    const CleanlinessSequence::Plan plan = CleanlinessSequence::PlanStep(step, m_runActive);
    if (step == 0)
        m_cleanStep = 0;
    if (plan.stopRunFirst) {
        addLog(RunStoppedBanner());
        sendStopRunFrame();
        // Step 1 follows the stop-run's reply and the settle pause.
        m_cleanStep = plan.nextStep;
        if (!m_connected)
            endSequence(QStringLiteral("Cleanliness test stopped: the command could not be sent."));
        else
            m_stepLimit->start(timings.cleanReplyLimitMs);
        return 0;
    }
    if (plan.send) {
        m_cleanStep = plan.send->number;
        const QString strFrame = buildCommandFrame(plan.send->entry);
        m_logLine++;
        if (!logAndSend(QString::fromUtf16(plan.send->format).arg(strFrame), strFrame).sent()) {
            endSequence(QStringLiteral("Cleanliness test stopped: the command could not be sent."));
            return 0;
        }
        m_cleanStep = plan.nextStep;
        m_stepLimit->start(timings.cleanReplyLimitMs);
        return plan.send->pause ? timings.cleanStepPauseMs : 0;
    }
    if (step == 10) {
        m_cleanStep = 10;
        if (plan.restartRun) {
            sendStartRunFrame();
            addLog(RunRestartedBanner());
        }
    }
    if (plan.nextStep >= 0)
        m_cleanStep = plan.nextStep;
    m_stepLimit->stop();
    m_cleanInProgress = false;
    emit cleanlinessFinished(step == 10);
    return 0;
}

void Session::cleanlinessTimerTick()
{
    if (m_closing)
        return; // the console is closing: no sequence starts in the close pause
    if (m_scriptRunning) {
        // The timer's line, not the script's: it goes without the script's label.
        emit lineLogged(
            FormatLogLine(m_logLine, QStringLiteral("Cleanliness timer: a script is running; this test is skipped.")));
        emit logged(LogLine{LogLine::Kind::Note, m_logLine,
                            QStringLiteral("Cleanliness timer: a script is running; this test is skipped."), nullptr,
                            false});
        return;
    }
    if (m_cleanInProgress) {
        addLog(QStringLiteral("Cleanliness timer: the previous test still runs; this one is skipped."));
        return;
    }
    runCleanlinessStep(0);
}

void Session::endSequence(const QString& why)
{
    m_stepLimit->stop();
    if (!m_cleanInProgress)
        return;
    m_cleanInProgress = false;
    addLog(why);
    emit cleanlinessFinished(false);
}

void Session::onStepLimit()
{
    if (!m_cleanInProgress)
        return;
    // A reply that is in but held by a pause has come in time: it moves the sequence on when delivered.
    if (m_gate->isActive() || !m_held.empty() || m_pumping) {
        m_stepLimit->start(timings.cleanReplyLimitMs);
        return;
    }
    // Every step that sent its command has moved the counter on to the next one; 0 is the stop-run.
    const int step = m_cleanStep - 1;
    QString what = QStringLiteral("the stop-run");
    const auto& steps = CleanlinessSequence::Steps();
    if (step >= 1 && step <= int(steps.size())) {
        const int entry = steps[size_t(step - 1)].entry;
        what = QStringLiteral("step %1").arg(step);
        if (entry >= 0 && entry < m_cmdList.size())
            what += QStringLiteral(" (%1)").arg(m_cmdList[entry].strName);
    }
    // From here on no reply moves this sequence: the missing one, should it come late, is only logged.
    m_cleanInProgress = false;
    addLog(QStringLiteral("Cleanliness test stopped: no reply to %1 within %2 s.")
               .arg(what, QString::number(timings.cleanReplyLimitMs / 1000.0)));
    // As at the end of a completed sequence: a run that was stopped for it is started again.
    if (CleanlinessSequence::PlanStep(10, m_runActive).restartRun) {
        sendStartRunFrame();
        addLog(RunRestartedBanner());
    }
    emit cleanlinessFinished(false);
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
    emit deliveryStarted();
    while (!m_gate->isActive() && !m_held.empty()) {
        if (!m_held.front().whole && m_settleAfterStop && !m_held.front().skipped) {
            holdFor(timings.settleAfterStopMs, true);
            break;
        }
        const Reply item = m_held.front();
        m_held.pop_front();
        deliver(item);
        if (item.skipped)
            continue;
        if (m_settleAfterStop) {
            m_gateAdvances = true;
            holdFor(timings.settleAfterStopMs, false);
            break;
        }
        int pause = 0;
        if (m_cleanInProgress) {
            // A cleanliness step may show an error: the lines before it are shown first.
            emit deliveryFinished();
            pause = advanceAfterReply();
            emit deliveryStarted();
        }
        if (pause > 0) {
            holdFor(pause, false);
            break;
        }
    }
    emit deliveryFinished();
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
    if (m_gateDeliversFront || m_gateAdvances) {
        // A delivery like pump()'s: a face that answers an error of the next step with a box of its own
        // (a nested event loop) lets replies in meanwhile; they wait in m_held for their turn, so no
        // reply can run the same step again.
        m_pumping = true;
        m_settleAfterStop = false;
        emit deliveryStarted();
        if (m_gateDeliversFront && !m_held.empty()) {
            const Reply item = m_held.front();
            m_held.pop_front();
            deliver(item);
        }
        emit deliveryFinished();
        pause = advanceAfterReply();
        m_pumping = false;
    }
    m_gateDeliversFront = false;
    m_gateAdvances = false;
    if (pause > 0) {
        holdFor(pause, false);
        return;
    }
    pump();
    takeNextSlice();
}

int Session::advanceAfterReply()
{
    return m_cleanInProgress ? runCleanlinessStep(m_cleanStep) : 0;
}

void Session::deliver(const Reply& item)
{
    if (item.skipped) {
        // Bytes that cannot start a reply: shown, but no reply (no step, no derived command). A long
        // stretch of noise is one line: all its bytes are counted, the first of them are shown.
        addLog(QStringLiteral("(skipped %1 bytes, not a reply) %2")
                   .arg(qMax(item.skippedCount, item.bytes.size()))
                   .arg(EscapeSkippedBytes(item.bytes)));
        return;
    }
    m_stepLimit->stop();
    // A command's exchange is shared with whoever holds its PendingExchange; a reply that no frame waits
    // for (or one owed to a frame that timed out) is an exchange nobody else holds, made here.
    std::shared_ptr<PendingExchange::State> commanded;
    PendingExchange::State unsolicited;
    PendingExchange::State* state = &unsolicited;
    if (m_overdueReplies == 0 && !m_pending.empty()) {
        Pending& pending = m_pending.front();
        commanded = std::move(pending.state);
        state = commanded.get();
        state->exchange.roundTripUs = pending.sent.nsecsElapsed() / 1000;
        m_pending.pop_front();
        armReplyLimit();
    } else {
        if (m_overdueReplies > 0)
            m_overdueReplies--;
        state->exchange.id = ++m_exchangeCount;
        state->exchange.line = m_logLine;
        state->exchange.sentAt = QDateTime::currentDateTimeUtc();
    }
    Exchange& exchange = state->exchange;
    exchange.outcome = Exchange::Outcome::Replied;
    exchange.reply = item.text;
    if (const QString& prefix = MeasurementPrefix(); exchange.reply.startsWith(prefix))
        exchange.reading = DecodeMeasurementWords(exchange.reply, prefix);
    addLine(QStringLiteral("\t%1").arg(EscapeReplyText(exchange.reply)), LogLine::Kind::Reply, &exchange, false);
    finishExchange(*state);
}

void Session::finishExchanges(Exchange::Outcome outcome, const QString& reason)
{
    m_replyLimit->stop();
    std::deque<Pending> pending;
    pending.swap(m_pending);
    for (Pending& item : pending) {
        item.state->exchange.outcome = outcome;
        item.state->exchange.reason = reason;
        finishExchange(*item.state);
    }
}

void Session::setReplyLimitMs(int ms)
{
    m_replyLimitMs = qMax(0, ms);
    armReplyLimit();
}

void Session::armReplyLimit()
{
    if (m_replyLimitMs <= 0 || m_pending.empty()) {
        m_replyLimit->stop();
        return;
    }
    const qint64 left = m_replyLimitMs - m_pending.front().sent.elapsed();
    m_replyLimit->start(int(qMax<qint64>(0, left)));
}

void Session::onReplyLimit()
{
    // Every frame whose limit has passed finishes without its reply; its reply, should it come, is owed.
    while (!m_pending.empty() && m_pending.front().sent.elapsed() >= m_replyLimitMs) {
        const std::shared_ptr<PendingExchange::State> state = std::move(m_pending.front().state);
        m_pending.pop_front();
        m_overdueReplies++;
        state->exchange.outcome = Exchange::Outcome::TimedOut;
        state->exchange.reason = QStringLiteral("no reply within %1 ms").arg(m_replyLimitMs);
        finishExchange(*state);
    }
    armReplyLimit();
}

void Session::deliverHeldWithoutSteps()
{
    for (ReceivedItem& item : m_link.takePosted())
        if (item.kind == ReceivedItem::Kind::Reply)
            m_held.push_back(std::move(item.reply));
    m_gate->stop();
    emit deliveryStarted();
    while (!m_held.empty()) {
        const Reply item = m_held.front();
        m_held.pop_front();
        deliver(item);
    }
    emit deliveryFinished();
}

} // namespace drav
