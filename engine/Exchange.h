// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/MeasurementDecode.h"

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace drav {

// One command and what came of it, as one value: what left, when, and the reply or why there is none.
// A reply that no command waited for is an exchange without a command (`unsolicited()`). Every face takes
// its view of the head's traffic from these: the log's reading columns, drav's text, JSON and CSV, a
// script's waits, the record of readings and the trend.
struct Exchange {
    enum class Outcome {
        Replied,         // the reply came
        TimedOut,        // no reply within the session's reply limit
        ConnectionEnded, // the connection ended (or was closed) before the reply came
        SendFailed,      // the frame could not go out
    };

    quint64 id = 0; // the session's running number of exchanges, from 1
    int line = 0;   // the log line number of the command; for an unsolicited reply, the latest one
    // When the frame left (or the reply came), with milliseconds, in UTC: reading the clock in local time
    // checks the time zone's file for every exchange, and no face needs it so until it shows the time.
    QDateTime sentAt;
    QString frame; // what left: the frame, or the bare setup text; empty when unsolicited
    Outcome outcome = Outcome::Replied;
    QString reply;           // the reply's text from SOH on; empty when none came
    QString reason;          // why there is no reply (the system's text, or the limit); empty when one came
    qint64 roundTripUs = -1; // from the frame leaving to its reply; -1 when there is no pair
    // The reading when the reply is a measurement reply.
    std::optional<MeasurementWords> reading;

    bool unsolicited() const { return frame.isEmpty(); }
    bool replied() const { return outcome == Outcome::Replied; }
    // The round trip in whole milliseconds, as the log's readers and the record show it; -1 when none.
    qint64 roundTripMs() const { return roundTripUs < 0 ? -1 : roundTripUs / 1000; }
    // The reading's 34 values with their texts as they stand in the reply, made from the words already
    // read; nothing when the reply is no measurement reply.
    std::optional<QList<MeasurementValue>> readingValues() const
    {
        if (!reading)
            return std::nullopt;
        return MeasurementValues(*reading, reply);
    }
};

// What a command gives back: the exchange it started, which finishes later with one value, or has
// finished already when its frame could not go out. Copies share the one exchange. A null one stands for
// a command that was refused before anything was logged or sent (a character the link cannot carry).
// Everything here is used on the session's thread.
class PendingExchange {
public:
    PendingExchange() = default;

    bool isNull() const { return !m_state; }
    // The exchange's id (0 for a null one).
    quint64 id() const { return m_state ? m_state->exchange.id : 0; }
    bool isFinished() const { return m_state && m_state->finished; }
    // The frame left (the exchange is under way or has finished with a reply or its limit).
    bool sent() const { return m_state && m_state->exchange.outcome != Exchange::Outcome::SendFailed; }
    // The exchange as it stands: what left and when at once; the outcome, reply and round trip once it
    // has finished. An empty exchange for a null one.
    const Exchange& value() const;
    // Runs `then` once with the finished exchange, right after the session's exchangeFinished(): at once
    // when it has finished already. Nothing runs once `context` is gone.
    void onFinished(QObject* context, std::function<void(const Exchange&)> then) const;

private:
    friend class Session;
    friend class CommandReply;
    struct State {
        Exchange exchange;
        bool finished = false;
        bool expired = false; // its limit passed: a reply that comes for it now is an unsolicited one
        int limitMs = 0;      // how long it waits for its reply; 0: as long as the connection lasts
        quint64 command = 0;  // the command it belongs to (0: a frame sent outside any command)
        std::vector<std::pair<QPointer<QObject>, std::function<void(const Exchange&)>>> then;
    };
    explicit PendingExchange(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    // The session's side, once it has marked the exchange finished and said so: runs what waits for it.
    static void RunThen(State& state);

    std::shared_ptr<State> m_state;
};

// One line of the log as the session logged it, for a face that shows lines with what they stand for
// (drav's JSON and CSV): a command line with the exchange it starts, a reply line with the exchange it
// finishes, or a note (banners, skipped bytes, the cleanliness test's own lines).
struct LogLine {
    enum class Kind { Command, Reply, Note };
    Kind kind = Kind::Note;
    int number = 0; // the log's line number
    QString text;   // the line's text without its number and line end (a script's label included)
    // The command's exchange (its frame, time and id; the outcome is not known yet) or the reply's
    // finished exchange; valid while the signal is delivered, nullptr for a note.
    const Exchange* exchange = nullptr;
    bool sent = false;   // a command line: its frame (or setup text) went out
    quint64 command = 0; // the command whose frame or reply it is (0: none, or a note)

    // The line as the log view shows it: "N-> text \r\n".
    QString formatted() const;
};

// What a measurement reply starts with: SOH and "1120H".
const QString& MeasurementPrefix();

// The name of an outcome, for drav's JSON and the gateway: "replied", "timed out", "connection ended",
// "send failed".
QString OutcomeName(Exchange::Outcome outcome);

} // namespace drav
