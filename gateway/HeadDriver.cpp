// SPDX-License-Identifier: MIT
#include "gateway/HeadDriver.h"

#include "engine/Session.h"

#include <QPointer>
#include <QTimer>

#include <utility>

#include <time.h>

namespace drav::gateway {

namespace {

qint64 MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

HeadDriver::HeadDriver(const QString& address, int port, const Limits& limits, QObject* parent)
    : QObject(parent)
    , m_session(std::make_unique<Session>())
    , m_address(address)
    , m_port(port)
    , m_limits(limits)
{
    Session& s = *m_session;
    s.timings.connectTimeoutMs = limits.connectTimeoutMs;
    s.timings.settleAfterStopMs = limits.settleAfterStopMs;
    s.timings.cleanStepPauseMs = limits.cleanStepPauseMs;
    s.timings.sendStallMs = limits.sendStallMs;
    s.timings.closePauseMs = limits.closeReplyMs;
    // One reply limit for every frame of the head, the cleanliness test's steps included.
    s.timings.cleanReplyLimitMs = limits.replyTimeoutMs;
    s.setReplyLimitMs(limits.replyTimeoutMs);
    s.initCommandList();

    // Every measurement reply the head sends is a reading, whichever command (or none, in a run) it answers.
    connect(&s, &Session::exchangeFinished, this, [this](const drav::Exchange& exchange) {
        if (!exchange.replied() || !exchange.reading)
            return;
        // A head that streams faster than its rate is counted, not decoded: its flood costs the others
        // as little as it can.
        if (!takeReadingToken()) {
            ++m_overRate;
            return;
        }
        emit reading(*exchange.readingValues(), QDateTime::currentDateTimeUtc(), exchange.roundTripUs);
    });
    connect(&s, &Session::logged, this, [this](const LogLine& line) {
        QString text = line.formatted();
        while (text.endsWith(u'\n') || text.endsWith(u'\r'))
            text.chop(1);
        emit logLine(text);
    });
    connect(&s, &Session::headReady, this, [this] {
        emit ready();
        // Online once the head has answered the remote-mode frame; a silent head is dropped at its limit.
        const CommandReply remoteMode = m_session->connectCommand();
        if (remoteMode.isNull()) {
            emit connected();
            return;
        }
        remoteMode.onFinished(this, [this](const CommandResult& result) {
            if (result.done())
                emit connected();
        });
    });
    connect(&s, &Session::commandFinished, this, &HeadDriver::onCommandFinished);
    connect(&s, &Session::connectFailed, this, [this](int, const QString& text) { emit connectFailed(text); });
    connect(&s, &Session::connectionLost, this, [this](const QString& reason) {
        if (m_closing) {
            m_closing = false;
            emit closed();
            return;
        }
        emit lost(reason);
    });
    connect(&s, &Session::closed, this, [this] {
        if (!m_closing)
            return;
        m_closing = false;
        emit closed();
    });
}

HeadDriver::~HeadDriver() = default;

void HeadDriver::connectHead()
{
    m_session->connectToHead(m_address, m_port);
}

bool HeadDriver::isConnected() const
{
    return m_session->isConnected();
}

bool HeadDriver::isConnecting() const
{
    return m_session->connecting();
}

bool HeadDriver::isReady() const
{
    return m_session->isReady();
}

bool HeadDriver::cleanlinessRunning() const
{
    return m_session->cleanInProgress() || (!m_cleanliness.isNull() && !m_cleanliness.isFinished());
}

const QList<CommandEntry>& HeadDriver::commandList() const
{
    return m_session->commandList();
}

void HeadDriver::setReadingRate(double perSecond)
{
    m_readingRate = perSecond;
    m_readingTokens = qMax(1.0, perSecond);
    m_tokensAtNs = MonotonicNs();
}

quint64 HeadDriver::takeReadingsOverRate()
{
    return std::exchange(m_overRate, 0);
}

bool HeadDriver::takeReadingToken()
{
    if (m_readingRate <= 0)
        return true;
    // A bucket of one second's readings, filled at the rate: a run's steady stream passes whole.
    const qint64 now = MonotonicNs();
    const double burst = qMax(1.0, m_readingRate);
    m_readingTokens = qMin(burst, m_readingTokens + double(now - m_tokensAtNs) * 1e-9 * m_readingRate);
    m_tokensAtNs = now;
    if (m_readingTokens < 1.0)
        return false;
    m_readingTokens -= 1.0;
    return true;
}

void HeadDriver::drop()
{
    m_session->dropConnection();
}

void HeadDriver::closeGracefully()
{
    if (m_session->connecting())
        m_session->abortConnect();
    m_closing = true;
    // The remote-mode-off frame, the close pause, then closed(); at once when nothing is connected.
    m_session->closeConnection();
}

CommandReply HeadDriver::run(const HeadRequest& request, QObject* context,
                             std::function<void(const CommandResult&)> then)
{
    const auto refuse = [&](const QString& reason) {
        CommandResult result;
        result.request = request;
        result.outcome = CommandResult::Outcome::Refused;
        result.reason = reason;
        then(result);
        return CommandReply();
    };
    if (m_closing)
        return refuse(QStringLiteral("the gateway is stopping"));
    // Nothing comes between the frames of a cleanliness test, nor waits behind it.
    if (cleanlinessRunning())
        return refuse(QStringLiteral("a cleanliness test is running on this head"));
    const CommandReply reply = m_session->run(request);
    if (request.operation == HeadOperation::Cleanliness)
        m_cleanliness = reply;
    reply.onFinished(context, std::move(then));
    return reply;
}

void HeadDriver::onCommandFinished(const CommandResult& result)
{
    if (result.outcome != CommandResult::Outcome::TimedOut || m_closing)
        return;
    // A head that leaves a frame unanswered for the reply limit is lost; the connection goes once the
    // session has finished the command, and the commands that wait end with it.
    const QString reason = QStringLiteral("no reply from the head within %1 s").arg(m_limits.replyTimeoutMs / 1000.0);
    QTimer::singleShot(0, this, [this, reason] {
        if (!m_session->isConnected() || m_closing)
            return;
        m_session->dropConnection();
        emit lost(reason);
    });
}

} // namespace drav::gateway
