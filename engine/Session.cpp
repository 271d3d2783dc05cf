// SPDX-License-Identifier: MIT
#include "engine/Session.h"

#include "engine/RunFlows.h"
#include "protocol/CommandFrame.h"
#include "protocol/LogFormat.h"
#include "protocol/SystemError.h"

#include <QMetaMethod>
#include <QTimer>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

namespace drav {

namespace {

// Measurement replies start with SOH and this prefix.
QString MeasurementPrefix()
{
    return QString::asprintf("%c1120H", 1);
}

} // namespace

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
    connect(&m_link, &HeadLink::opened, this, &Session::onOpened);
    connect(&m_link, &HeadLink::openFailed, this,
            [this](int error) { emit connectFailed(error, SystemErrorText(error)); });
    connect(&m_link, &HeadLink::itemsPosted, this, &Session::onItemsPosted);
    connect(&m_link, &HeadLink::stalled, this, [this] {
        const QString reason = QStringLiteral("The head took no data for %1 s; the connection was closed.")
                                   .arg(timings.sendStallMs / 1000.0);
        emit errorOccurred(reason);
        connectionEnded(reason, EPIPE);
    });
    connect(&m_link, &HeadLink::sendFailed, this, [this](int error) {
        emit errorOccurred(SystemErrorText(error));
        connectionEnded(SystemErrorText(error), error);
    });
}

Session::~Session()
{
    m_link.abortOpen();
    m_link.close();
}

// --- Connection ---

void Session::connectToHead(const QString& address, int port)
{
    if (port < 1 || port > 65535) {
        emit connectFailed(EINVAL, QStringLiteral("The port must be a number from 1 to 65535; %1 is not.").arg(port));
        return;
    }
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1) {
        emit connectFailed(EINVAL, QStringLiteral("\"%1\" is not an IPv4 address.").arg(address));
        return;
    }
    m_link.stallLimitMs = timings.sendStallMs;
    m_link.open(parsed.s_addr, quint16(port), timings.connectTimeoutMs);
}

void Session::onOpened()
{
    // The working connection ends only now that the new one is open; what it received is still shown.
    if (m_link.isOpen()) {
        m_link.stopReceiver();
        deliverHeldWithoutSteps();
        // No head is left in remote mode by the console: the replaced one gets the close flow's frame.
        // The close pause is skipped, so the new connection does not wait: the frame is with the
        // system once sent, and the shutdown puts the end of the stream behind it. A frame that the head
        // does not take at once (it stopped reading) goes with the socket.
        if (connected && remoteModeOnConnect && sendRemoteModeOff() && m_link.pendingBytes() == 0)
            m_link.shutdownBoth();
    }
    m_link.useOpened();
    sock = m_link.socketDescriptor();
    m_lostReason.clear();
    m_lostError = 0;
    endConnectionState();

    emit headConnected();
    connected = 1;
    m_link.startReceiver();
    if (remoteModeOnConnect) {
        const QString strFrame = buildCommandFrame(RemoteModeOn);
        const QString strTime = timeStamp();
        logLine++;
        addLog(QStringLiteral("(Remote Mode) %1: %2\r\n").arg(strTime, strFrame));
        sendCommand(strFrame);
    }
}

void Session::closeConnection()
{
    if (!connected)
        return;
    sendRemoteModeOff();
    // The close pause: the frame leaves meanwhile, and the window waits as it always did.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timings.closePauseMs);
    m_link.flush(timings.closePauseMs);
    std::this_thread::sleep_until(end);
    if (m_link.isOpen()) {
        if (const int error = m_link.shutdownBoth())
            emit errorOccurred(SystemErrorText(error));
        // Replies that arrive during the close pause are not shown: the window is closing.
        m_link.stopReceiver();
        m_link.takePosted();
        m_held.clear();
        if (const int error = m_link.close())
            emit errorOccurred(SystemErrorText(error));
    }
    sock = -1;
    connected = 0;
    endConnectionState();
}

void Session::dropConnection()
{
    m_link.abortOpen();
    m_link.close();
    m_held.clear();
    sock = -1;
    connected = 0;
    endConnectionState();
}

bool Session::sendRemoteModeOff()
{
    if (!connected)
        return false;
    const QString strFrame = buildCommandFrame(RemoteModeOff);
    logLine++;
    addLog(QStringLiteral("(Remote Mode off): %1\r\n").arg(strFrame));
    return sendCommand(strFrame);
}

void Session::connectionEnded(const QString& reason, int error)
{
    m_link.stopReceiver();
    deliverHeldWithoutSteps();
    m_link.close();
    sock = -1;
    connected = 0;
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
    m_sentAt.clear();
    if (cleanInProgress)
        endSequence(QStringLiteral("Cleanliness test stopped: the connection ended."));
    runActive = 0;
    settleAfterStop = 0;
}

// --- Framing, log and sending ---

QString Session::buildCommandFrame(int index)
{
    if (index < 0 || index >= cmdList.size())
        throw std::out_of_range("command index outside the table");
    return frameNextBody(cmdList[index].strCmd);
}

QString Session::frameNextBody(const QString& body)
{
    const QString frame = FrameBody(body, frameSeq);
    // Past the top the counter restarts at the digit that follows, so the digits never skip.
    frameSeq = frameSeq == std::numeric_limits<int>::max() ? SequenceDigit(frameSeq) : frameSeq + 1;
    return frame;
}

void Session::addLog(const QString& text)
{
    if (scriptRunning && !scriptLineLabel.isEmpty()) {
        // A reply line keeps its indent in front of the label, so it still reads as the answer to the line above.
        const qsizetype indent = text.startsWith(u'\t') ? 1 : 0;
        emit lineLogged(FormatLogLine(logLine, text.left(indent) + scriptLineLabel + u' ' + text.mid(indent)));
        return;
    }
    emit lineLogged(FormatLogLine(logLine, text));
}

QString Session::timeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FormatTimeStamp(local);
}

bool Session::sendCommand(const QString& frame)
{
    int error = 0;
    if (m_link.isOpen())
        error = m_link.send(frame.toLatin1());
    else
        // A connection that ended by itself says so with the reason it ended; none at all is EBADF.
        error = m_lostError != 0 ? m_lostError : EBADF;
    if (error != 0) {
        emit errorOccurred(SystemErrorText(error));
        if (m_link.isOpen())
            connectionEnded(SystemErrorText(error), error);
        return false;
    }
    QElapsedTimer sentAt;
    sentAt.start();
    m_sentAt.push_back(sentAt);
    emit frameSent(frame);
    return true;
}

bool Session::sendTableCommand(int index, const QString& format)
{
    const QString strTime = timeStamp();
    const QString strFrame = buildCommandFrame(index);
    logLine++;
    addLog(format.arg(strTime, strFrame));
    return sendCommand(strFrame);
}

// --- Operations ---

void Session::sendRead()
{
    sendTableCommand(Read, QStringLiteral("(Read) %1: %2\r\n"));
}

void Session::sendStartRun()
{
    sendTableCommand(StartRun, QStringLiteral("(StartRun) %1: %2\r\n"));
}

void Session::sendStopRun()
{
    sendTableCommand(StopRun, QStringLiteral("(StopRun) %1: %2\r\n"));
    settleAfterStop = 1;
}

void Session::sendTempVoltage()
{
    // The query's own stamp is taken before any stop-run.
    const QString strTime = timeStamp();
    for (const VolTempAction action : PlanVolTemp(runActive)) {
        switch (action) {
        case VolTempAction::StartedBanner:
            addLog(RunStoppedBanner());
            break;
        case VolTempAction::StopRun:
            sendStopRun();
            break;
        case VolTempAction::Query: {
            const QString strFrame = buildCommandFrame(TempVoltage);
            logLine++;
            addLog(QStringLiteral("(TEmp&Vol) %1: %2\r\n").arg(strTime, strFrame));
            sendCommand(strFrame);
            break;
        }
        case VolTempAction::StartRun:
            sendStartRun();
            break;
        case VolTempAction::EndedBanner:
            addLog(RunRestartedBanner());
            break;
        }
    }
}

void Session::sendStandardizeBlack()
{
    sendTableCommand(StandardizeBlack, QStringLiteral("(DoBlack) %1: %2\r\n"));
}

void Session::sendStandardizeWhite()
{
    sendTableCommand(StandardizeWhite, QStringLiteral("(DoWhite) %1: %2\r\n"));
}

void Session::sendStandardizeGreen()
{
    sendTableCommand(StandardizeGreen, QStringLiteral("(DoGreen) %1: %2\r\n"));
}

void Session::initCommandList()
{
    InsertPredefinedCommands(cmdList, units);
}

void Session::setUnits(int newUnits)
{
    units = newUnits;
    // The table grows by a fresh set of twenty; positions 0..19 name the newest entries.
    InsertPredefinedCommands(cmdList, units);
}

char32_t Session::UncarriableCharacter(const QString& body)
{
    for (const char32_t c : body.toUcs4())
        if (c > 0xFF)
            return c;
    return 0;
}

QString Session::sendFreeCommand(const QString& body, const QString& stamp)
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
    logLine++;
    addLog(QStringLiteral("Command %1: %2\r\n").arg(stamp, frame));
    sendCommand(frame);
    return {};
}

void Session::downloadSetup(const QString& setupText)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(timings.downloadPauseMs));
    logLine++;
    addLog(QStringLiteral("\t%1").arg(setupText));
    // Sent bare: no frame, and the frame counter is not touched.
    sendCommand(setupText);
}

// --- Cleanliness test ---

int Session::runCleanlinessStep(int step)
{
    cleanInProgress = 1;
    const CleanlinessSequence::Plan plan = CleanlinessSequence::PlanStep(step, runActive);
    if (step == 0)
        cleanStep = 0;
    if (plan.stopRunFirst) {
        addLog(RunStoppedBanner());
        sendStopRun();
        // Step 1 follows the stop-run's reply and the settle pause.
        cleanStep = plan.nextStep;
        if (!connected)
            endSequence(QStringLiteral("Cleanliness test stopped: the command could not be sent."));
        else
            m_stepLimit->start(timings.cleanReplyLimitMs);
        return 0;
    }
    if (plan.send) {
        cleanStep = plan.send->number;
        const QString strFrame = buildCommandFrame(plan.send->entry);
        logLine++;
        addLog(QString::fromUtf16(plan.send->format).arg(strFrame));
        if (!sendCommand(strFrame)) {
            endSequence(QStringLiteral("Cleanliness test stopped: the command could not be sent."));
            return 0;
        }
        cleanStep = plan.nextStep;
        m_stepLimit->start(timings.cleanReplyLimitMs);
        return plan.send->pause ? timings.cleanStepPauseMs : 0;
    }
    if (step == 10) {
        cleanStep = 10;
        if (plan.restartRun) {
            sendStartRun();
            addLog(RunRestartedBanner());
        }
    }
    if (plan.nextStep >= 0)
        cleanStep = plan.nextStep;
    m_stepLimit->stop();
    cleanInProgress = 0;
    emit cleanlinessFinished(step == 10);
    return 0;
}

void Session::cleanlinessTimerTick()
{
    if (scriptRunning) {
        // The timer's line, not the script's: it goes without the script's label.
        emit lineLogged(
            FormatLogLine(logLine, QStringLiteral("Cleanliness timer: a script is running; this test is skipped.")));
        return;
    }
    if (cleanInProgress) {
        addLog(QStringLiteral("Cleanliness timer: the previous test still runs; this one is skipped."));
        return;
    }
    runCleanlinessStep(0);
}

void Session::endSequence(const QString& why)
{
    m_stepLimit->stop();
    if (!cleanInProgress)
        return;
    cleanInProgress = 0;
    addLog(why);
    emit cleanlinessFinished(false);
}

void Session::onStepLimit()
{
    if (!cleanInProgress)
        return;
    // A reply that is in but held by a pause has come in time: it moves the sequence on when delivered.
    if (m_gate->isActive() || !m_held.empty() || m_pumping) {
        m_stepLimit->start(timings.cleanReplyLimitMs);
        return;
    }
    // Every step that sent its command has moved the counter on to the next one; 0 is the stop-run.
    const int step = cleanStep - 1;
    QString what = QStringLiteral("the stop-run");
    const auto& steps = CleanlinessSequence::Steps();
    if (step >= 1 && step <= int(steps.size())) {
        const int entry = steps[size_t(step - 1)].entry;
        what = QStringLiteral("step %1").arg(step);
        if (entry >= 0 && entry < cmdList.size())
            what += QStringLiteral(" (%1)").arg(cmdList[entry].strName);
    }
    // From here on no reply moves this sequence: the missing one, should it come late, is only logged.
    cleanInProgress = 0;
    addLog(QStringLiteral("Cleanliness test stopped: no reply to %1 within %2 s.")
               .arg(what, QString::number(timings.cleanReplyLimitMs / 1000.0)));
    // As at the end of a completed sequence: a run that was stopped for it is started again.
    if (CleanlinessSequence::PlanStep(10, runActive).restartRun) {
        sendStartRun();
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
        if (!m_held.front().whole && settleAfterStop && !m_held.front().skipped) {
            holdFor(timings.settleAfterStopMs, true);
            break;
        }
        const Reply item = m_held.front();
        m_held.pop_front();
        deliver(item);
        if (item.skipped)
            continue;
        if (settleAfterStop) {
            m_gateAdvances = true;
            holdFor(timings.settleAfterStopMs, false);
            break;
        }
        int pause = 0;
        if (cleanInProgress) {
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
        settleAfterStop = 0;
        emit deliveryStarted();
        if (m_gateDeliversFront && !m_held.empty()) {
            const Reply item = m_held.front();
            m_held.pop_front();
            deliver(item);
        }
        emit deliveryFinished();
        pause = advanceAfterReply();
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
    return cleanInProgress ? runCleanlinessStep(cleanStep) : 0;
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
    qint64 roundTrip = -1;
    if (!m_sentAt.empty()) {
        roundTrip = m_sentAt.front().elapsed();
        m_sentAt.pop_front();
    }
    reply = item.text;
    addLog(QStringLiteral("\t%1").arg(EscapeReplyText(reply)));
    emit replyDelivered(reply, roundTrip);
    // Decoded only for a face that listens: the window decodes on its own side.
    if (isSignalConnected(QMetaMethod::fromSignal(&Session::measurementDecoded))
        && reply.startsWith(MeasurementPrefix())) {
        if (const auto values = DecodeMeasurement(reply, MeasurementPrefix()))
            emit measurementDecoded(*values, reply);
    }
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
