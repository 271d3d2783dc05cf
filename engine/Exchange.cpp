// SPDX-License-Identifier: MIT
#include "engine/Exchange.h"

#include "protocol/LogFormat.h"

#include <QObject>

namespace drav {

// Gives access to the one exchange that copies of a handle share, and supplies the texts that go
// with it. Callbacks wait in the shared state until RunThen() takes them out, or run at once when
// the exchange has finished.
const Exchange& PendingExchange::value() const
{
    static const Exchange none;
    return m_state ? m_state->exchange : none;
}

void PendingExchange::onFinished(QObject* context, std::function<void(const Exchange&)> then) const
{
    if (!m_state)
        return;
    if (m_state->finished) {
        then(m_state->exchange);
        return;
    }
    m_state->then.emplace_back(context, std::move(then));
}

void PendingExchange::RunThen(State& state)
{
    // Taken out first: what runs may wait for this exchange again, or start others.
    const auto then = std::exchange(state.then, {});
    // The state's own list is empty by now, so a second call would not run these again.
    for (const auto& [context, call] : then)
        if (context)
            call(state.exchange);
}

QString LogLine::formatted() const
{
    return FormatLogLine(number, text);
}

// SOH goes in through %c because a hex escape in the literal would swallow the digits that follow
// it.
const QString& MeasurementPrefix()
{
    // Asked for with every reply: made once.
    static const QString prefix = QString::asprintf("%c1120H", 1);
    return prefix;
}

QString OutcomeName(Exchange::Outcome outcome)
{
    switch (outcome) {
    case Exchange::Outcome::Replied:
        return QStringLiteral("replied");
    case Exchange::Outcome::TimedOut:
        return QStringLiteral("timed out");
    case Exchange::Outcome::ConnectionEnded:
        return QStringLiteral("connection ended");
    case Exchange::Outcome::SendFailed:
        return QStringLiteral("send failed");
    }
    return {};
}

} // namespace drav
