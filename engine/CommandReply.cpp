// SPDX-License-Identifier: MIT
#include "engine/CommandReply.h"

namespace drav {

// Gives access to a command's shared state: its result so far, its last reply and a way to wait
// for its end. A callback registered before the end is kept in that state until RunThen() calls
// it; one registered later runs inside onFinished() itself.
QString CommandResult::lastReply() const
{
    for (auto it = exchanges.crbegin(); it != exchanges.crend(); ++it)
        if (it->replied())
            return it->reply;
    return {};
}

QString CommandOutcomeName(CommandResult::Outcome outcome)
{
    switch (outcome) {
    case CommandResult::Outcome::Done:
        return QStringLiteral("done");
    case CommandResult::Outcome::Refused:
        return QStringLiteral("refused");
    case CommandResult::Outcome::TimedOut:
        return QStringLiteral("timed out");
    case CommandResult::Outcome::ConnectionEnded:
        return QStringLiteral("connection ended");
    case CommandResult::Outcome::SendFailed:
        return QStringLiteral("send failed");
    }
    return {};
}

const CommandResult& CommandReply::result() const
{
    // A null handle has no state to refer to, so the reference goes to one default result that
    // outlives the call.
    static const CommandResult none;
    return m_state ? m_state->result : none;
}

void CommandReply::onFinished(QObject* context, std::function<void(const CommandResult&)> then) const
{
    if (!m_state)
        return;
    if (m_state->finished) {
        then(m_state->result);
        return;
    }
    m_state->then.emplace_back(context, std::move(then));
}

void CommandReply::RunThen(State& state)
{
    // Taken out first: what runs may ask for the next command at once.
    const auto then = std::exchange(state.then, {});
    // The context is tested just before each call, so a callback that deletes a later entry's
    // context also stops that entry.
    for (const auto& [context, call] : then)
        if (context)
            call(state.result);
}

} // namespace drav
