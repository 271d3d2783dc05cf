// SPDX-License-Identifier: MIT
#include "gateway/HeadDriver.h"

#include "engine/Session.h"
#include "protocol/CommandLabels.h"
#include "protocol/CommandTable.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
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
    s.initCommandList();
    m_watchdog = new QTimer(this);
    m_watchdog->setSingleShot(true);
    connect(m_watchdog, &QTimer::timeout, this, &HeadDriver::onWatchdog);
    m_closeTimer = new QTimer(this);
    m_closeTimer->setSingleShot(true);
    connect(m_closeTimer, &QTimer::timeout, this, [this] {
        if (!m_closing)
            return;
        m_closing = false;
        drop();
        emit closed();
    });

    connect(&s, &Session::frameSent, this, &HeadDriver::onFrameSent);
    // A command's result and a reading are the exchanges': the reply the session paired with the frame,
    // the round trip it measured, the values from the words it read.
    connect(&s, &Session::exchangeFinished, this, [this](const drav::Exchange& exchange) {
        onExchangeFinished(exchange);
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
    connect(&s, &Session::lineLogged, this, [this](const QString& line) {
        QString text = line;
        while (text.endsWith(u'\n') || text.endsWith(u'\r'))
            text.chop(1);
        emit logLine(text);
    });
    connect(&s, &Session::headConnected, this, [this] {
        m_owners.clear();
        // The session sends the remote-mode frame right after this: it is the first exchange, and the
        // head takes commands (a run, a read) only once it has answered it.
        m_remoteModeExchange = m_nextId++;
        m_exchanges[m_remoteModeExchange] = Exchange{};
        m_current = m_remoteModeExchange;
        QTimer::singleShot(0, this, [this] {
            if (m_current == m_remoteModeExchange)
                m_current = 0;
            const auto it = m_exchanges.find(m_remoteModeExchange);
            if (it == m_exchanges.end() || it->second.framesOutstanding > 0)
                return;
            // No frame went out: without remote mode on connect the head is ready now; a failed send
            // has ended the connection, and lost() says so.
            m_exchanges.erase(it);
            m_remoteModeExchange = 0;
            if (isConnected())
                emit connected();
        });
    });
    connect(&s, &Session::connectFailed, this, [this](int, const QString& text) { emit connectFailed(text); });
    connect(&s, &Session::connectionLost, this, &HeadDriver::onLost);
    connect(&s, &Session::cleanlinessFinished, this, [this](bool completed) {
        const int id = m_cleanliness;
        m_cleanliness = 0;
        if (id)
            finish(id, completed, completed ? QString() : QStringLiteral("the cleanliness test did not complete"));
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

bool HeadDriver::cleanlinessRunning() const
{
    return m_session->cleanInProgress();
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
    m_watchdog->stop();
    m_session->dropConnection();
    m_owners.clear();
    m_cleanliness = 0;
    m_remoteModeExchange = 0;
    failAll(QStringLiteral("the connection was ended"));
}

void HeadDriver::closeGracefully()
{
    if (m_session->connecting())
        m_session->abortConnect();
    if (!isConnected()) {
        QTimer::singleShot(0, this, [this] { emit closed(); });
        return;
    }
    m_closing = true;
    m_closeExchange = m_nextId++;
    m_exchanges[m_closeExchange] = Exchange{};
    m_current = m_closeExchange;
    const bool sent = m_session->sendRemoteModeOff();
    m_current = 0;
    if (!sent) {
        m_closing = false;
        drop();
        QTimer::singleShot(0, this, [this] { emit closed(); });
        return;
    }
    m_closeTimer->start(m_limits.closeReplyMs);
}

int HeadDriver::start(Command command, const QString& argument, QString* error)
{
    Session& s = *m_session;
    if (!isConnected()) {
        *error = QStringLiteral("the head is not connected");
        return 0;
    }
    if (m_closing) {
        *error = QStringLiteral("the gateway is stopping");
        return 0;
    }
    // Nothing interleaves with the frames of a running cleanliness test.
    if (cleanlinessRunning() || m_cleanliness) {
        *error = QStringLiteral("a cleanliness test is running on this head");
        return 0;
    }
    QString freeBody;
    if (command == Command::Predefined) {
        // The same look-up as drav's and the scripts': an unknown label names the closest ones.
        const qsizetype index = FindPredefinedCommand(s.commandList(), argument);
        if (index < 0) {
            *error = UnknownCommandLabelMessage(s.commandList(), argument);
            return 0;
        }
        freeBody = s.commandList()[index].strCmd;
    }
    if (command == Command::Free) {
        if (const char32_t c = Session::UncarriableCharacter(argument)) {
            *error = UncarriableCharacterMessage(c, argument);
            return 0;
        }
    }
    if (command == Command::Units && argument != u"inches" && argument != u"metric") {
        *error = QStringLiteral("units must be \"inches\" or \"metric\"");
        return 0;
    }

    const int id = m_nextId++;
    m_exchanges[id] = Exchange{};
    m_current = id;
    switch (command) {
    case Command::Read:
        s.sendRead();
        break;
    case Command::StartRun:
        s.sendStartRun();
        break;
    case Command::StopRun:
        s.sendStopRun();
        break;
    case Command::Voltage:
        s.sendTempVoltage();
        break;
    case Command::Black:
        s.sendStandardizeBlack();
        break;
    case Command::White:
        s.sendStandardizeWhite();
        break;
    case Command::Green:
        s.sendStandardizeGreen();
        break;
    case Command::Units:
        s.setUnits(argument == u"metric" ? kUnitsMetric : kUnitsInches);
        s.sendTableCommand(SetMeasurementUnits, QStringLiteral("(Units) %1: %2\r\n"));
        break;
    case Command::Predefined:
        s.sendFreeCommand(freeBody);
        break;
    case Command::Free:
        s.sendFreeCommand(argument);
        break;
    case Command::Cleanliness:
        m_exchanges[id].cleanliness = true;
        m_cleanliness = id;
        s.runCleanlinessStep(0);
        break;
    }
    m_current = 0;
    const auto it = m_exchanges.find(id);
    if (it == m_exchanges.end()) {
        // It finished while it was being sent (the connection failed, or a cleanliness test could not
        // start): the caller gets the failure here, as for anything else that did not go out.
        *error = QStringLiteral("the command could not be sent to the head");
        return 0;
    }
    if (!it->second.cleanliness && it->second.framesOutstanding == 0) {
        // Nothing went out: the connection failed on the way (lost() follows) or the session refused it.
        m_exchanges.erase(it);
        *error = QStringLiteral("the command could not be sent to the head");
        return 0;
    }
    return id;
}

void HeadDriver::onFrameSent()
{
    int owner = m_current;
    if (owner == 0 && m_cleanliness && cleanlinessRunning())
        owner = m_cleanliness;
    if (const auto it = m_exchanges.find(owner); it != m_exchanges.end())
        ++it->second.framesOutstanding;
    else
        owner = 0;
    const bool wasEmpty = m_owners.empty();
    // The frame that just left is the session's latest exchange.
    m_owners.push_back(Frame{owner, m_session->latestExchangeId(), MonotonicNs()});
    if (wasEmpty)
        armWatchdog();
}

void HeadDriver::onExchangeFinished(const drav::Exchange& finished)
{
    // A reply nobody asked for on this connection has no frame here.
    const auto frame = std::find_if(m_owners.begin(), m_owners.end(),
                                    [&finished](const Frame& f) { return f.exchangeId == finished.id; });
    if (frame == m_owners.end())
        return;
    const int owner = frame->owner;
    m_owners.erase(frame);
    armWatchdog();
    // Without its reply the connection has ended: lost() or drop() fails what waits.
    if (!finished.replied())
        return;
    const auto it = m_exchanges.find(owner);
    if (it == m_exchanges.end())
        return;
    Exchange& exchange = it->second;
    if (exchange.outcome.replies.isEmpty())
        exchange.outcome.roundTripUs = finished.roundTripUs;
    exchange.outcome.replies << finished.reply;
    exchange.outcome.values = finished.readingValues();
    --exchange.framesOutstanding;
    if (owner == m_remoteModeExchange) {
        m_exchanges.erase(it);
        m_remoteModeExchange = 0;
        emit connected();
        return;
    }
    if (owner == m_closeExchange && m_closing) {
        m_exchanges.erase(it);
        m_closing = false;
        m_closeTimer->stop();
        // The frame's answer is in: the rest of the connection goes now, outside the delivery.
        QTimer::singleShot(0, this, [this] {
            drop();
            emit closed();
        });
        return;
    }
    if (!exchange.cleanliness && exchange.framesOutstanding == 0)
        finish(owner, true, {});
}

void HeadDriver::finish(int id, bool ok, const QString& error)
{
    const auto it = m_exchanges.find(id);
    if (it == m_exchanges.end())
        return;
    Outcome outcome = it->second.outcome;
    m_exchanges.erase(it);
    outcome.ok = ok;
    outcome.error = error;
    emit finished(id, outcome);
}

void HeadDriver::failAll(const QString& reason)
{
    std::vector<int> ids;
    for (const auto& [id, exchange] : m_exchanges)
        ids.push_back(id);
    for (const int id : ids)
        finish(id, false, reason);
}

void HeadDriver::onLost(const QString& reason)
{
    m_watchdog->stop();
    m_owners.clear();
    m_cleanliness = 0;
    m_remoteModeExchange = 0;
    failAll(QStringLiteral("the connection to the head was lost: %1").arg(reason));
    if (m_closing) {
        m_closing = false;
        m_closeTimer->stop();
        emit closed();
        return;
    }
    emit lost(reason);
}

void HeadDriver::armWatchdog()
{
    if (m_owners.empty()) {
        m_watchdog->stop();
        return;
    }
    const qint64 dueNs = m_owners.front().sentNs + qint64(m_limits.replyTimeoutMs) * 1'000'000 - MonotonicNs();
    m_watchdog->start(int(qMax<qint64>(0, dueNs / 1'000'000) + 1));
}

void HeadDriver::onWatchdog()
{
    if (m_owners.empty())
        return;
    // Replies that came and are held by a pause (the settle after a stop-run) are not a silent head.
    if (m_session->heldReplies() > 0) {
        m_watchdog->start(m_limits.replyTimeoutMs);
        return;
    }
    const qint64 ageMs = (MonotonicNs() - m_owners.front().sentNs) / 1'000'000;
    if (ageMs < m_limits.replyTimeoutMs) {
        armWatchdog();
        return;
    }
    const QString reason = QStringLiteral("no reply from the head within %1 s").arg(m_limits.replyTimeoutMs / 1000.0);
    m_session->dropConnection();
    onLost(reason);
}

} // namespace drav::gateway
