// SPDX-License-Identifier: MIT
#pragma once

#include "engine/Exchange.h"
#include "protocol/HeadCommands.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace drav {

// What one command came to, as one value: the request, every frame it sent with its reply (or why there
// is none) in the order they left, how it ended, and the reading where one came.
struct CommandResult {
    enum class Outcome {
        Done,            // every frame was answered (a cleanliness test ran all nine steps)
        Refused,         // nothing was sent: the close pause, a bad argument, a full queue (see run())
        TimedOut,        // a frame got no reply within its limit; `step` names it
        ConnectionEnded, // the connection ended (or was closed) before the command was over
        SendFailed,      // a frame could not go out
    };

    quint64 id = 0; // the session's running number of commands, from 1
    HeadRequest request;
    QList<Exchange> exchanges;
    Outcome outcome = Outcome::Done;
    QString reason; // why it is not done (the refusal, the limit, the system's text); empty when done
    QString step;   // the frame that got no reply: "Read", "step 4 (Paddle In Motor Disable)", "the stop-run"
    // The latest reading among its replies (a Read's, or the cleanliness test's single read).
    std::optional<MeasurementWords> reading;
    QString readingReply; // the reply that carried it

    bool done() const { return outcome == Outcome::Done; }
    // The text of the last reply that came; empty when none did.
    QString lastReply() const;
    std::optional<QList<MeasurementValue>> readingValues() const
    {
        if (!reading)
            return std::nullopt;
        return MeasurementValues(*reading, readingReply);
    }
};

// "done", "refused", "timed out", "connection ended", "send failed".
QString CommandOutcomeName(CommandResult::Outcome outcome);

// What Session::run() gives back, as QModbusReply is per request: a handle that finishes exactly once with
// the command's one value. It may wait in the head's queue first; a refused command has finished already
// when it is handed out. Copies share the one command; everything here is used on the session's thread.
class CommandReply {
public:
    CommandReply() = default;

    bool isNull() const { return !m_state; }
    quint64 id() const { return m_state ? m_state->result.id : 0; }
    // Its first frame has left (or it was refused or ended before that: see isFinished()).
    bool isStarted() const { return m_state && m_state->started; }
    bool isFinished() const { return m_state && m_state->finished; }
    // The value as it stands; whole once finished.
    const CommandResult& result() const;
    // Runs `then` once with the finished value, right after the session's commandFinished(): at once when
    // it has finished already. Nothing runs once `context` is gone.
    void onFinished(QObject* context, std::function<void(const CommandResult&)> then) const;

private:
    friend class Session;
    struct State {
        CommandResult result;
        bool started = false;
        bool finished = false;
        bool flowOver = false; // every frame it will send has been sent (or the flow ended)
        int outstanding = 0;   // its exchanges that have not finished
        int replyLimitMs = 0;  // its frames' own reply limit; 0: the session's
        std::vector<std::shared_ptr<PendingExchange::State>> exchanges;
        std::vector<QString> stepNames; // beside `exchanges`: how a missing reply names the frame
        std::vector<std::pair<QPointer<QObject>, std::function<void(const CommandResult&)>>> then;
    };
    explicit CommandReply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    static void RunThen(State& state);

    std::shared_ptr<State> m_state;
};

} // namespace drav
