// SPDX-License-Identifier: MIT
#pragma once

#include "engine/Exchange.h"
#include "engine/script/ThreadHandOff.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class QTimer;

namespace drav {

class Session;

// Waits for the head without an event loop of its own: it lives on the session's thread, reacts to the
// session's signals and to a precise timer, and says how the wait ended through a callback. Every wait
// ends by itself at its time limit, when the connection ends, or when interrupt() is called.
//
// A thread of its own (a script's engine, drav's flow) uses it through handOff(): the work runs on the
// session's thread, and only the calling thread blocks until it is done; the session's thread goes on
// delivering replies meanwhile.
class ReplyWaiter : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, TimedOut, ConnectionLost, Interrupted };
    // Called once, on the waiter's thread, when a wait ends.
    using Finish = std::function<void(Outcome)>;

    explicit ReplyWaiter(Session& session, QObject* parent = nullptr);
    ~ReplyWaiter() override;

    // --- On the waiter's thread: one wait at a time, ended through `onEnd` ---

    // Until `done` holds; it is looked at once a connect attempt or the close flow has ended (the session's
    // headConnected(), connectFailed(), closed()) and has reached every receiver, and when the connection
    // ends. `onEnd` may run before this returns (a condition that holds already). Commands are no waits:
    // their CommandReply finishes by itself, within the session's reply limit.
    void startWait(const std::function<bool()>& done, int limitMs, Finish onEnd);
    // For `ms`; Done unless the connection ends or interrupt() comes first.
    void startPause(int ms, Finish onEnd);
    // Whether a wait (not a pause) is under way.
    bool waitingForReply() const { return bool(m_onEnd) && !m_isPause; }

    // Ends the current wait at once (its `onEnd` runs before this returns) and every later one.
    void interrupt();
    bool interrupted() const { return m_interrupted; }
    // Makes the waiter usable again after interrupt() or refuseHandOffs() (a new run).
    void reset();
    // Ends a pause early (not a wait for a reply): a script that is asked to stop ends its wait(ms).
    void endPause();

    // --- From another thread ---

    // Runs `task` on the waiter's thread and blocks until it calls the `Finish` it is given (then or later,
    // on the waiter's thread); returns what it gave. Interrupted, with the task not run or its end no longer
    // awaited, after refuseHandOffs(). Never call it on the waiter's own thread.
    Outcome handOff(const std::function<void(Finish)>& task);
    // Runs `work` on the waiter's thread and returns when it has run (false when refused).
    bool call(const std::function<void()>& work);
    // On the waiter's thread: a thread blocked in handOff() returns at once, and later calls return at once,
    // until reset(). The current wait's `onEnd` is dropped (its thread no longer listens).
    void refuseHandOffs();

private:
    void start(const std::function<bool()>& done, int limitMs, bool isPause, Finish onEnd);
    void look();
    void settleSoon();
    void settle();
    void conclude(Outcome outcome);
    void answer(std::uint64_t serial, Outcome outcome);

    Session& m_session;
    std::function<bool()> m_done;
    Finish m_onEnd;
    QTimer* m_limit = nullptr;
    bool m_isPause = false;
    bool m_lost = false;
    bool m_timedOut = false;
    bool m_ending = false; // the timer, the connection's end or endPause() ends the wait
    bool m_lookQueued = false;
    bool m_settleQueued = false;
    bool m_interrupted = false;

    std::mutex m_handOffMutex;
    std::condition_variable m_handOffWake;
    ThreadHandOff m_handOffs{this};    // the calls of other threads, run on this one
    std::uint64_t m_handOffSerial = 0; // under m_handOffMutex, as the three below
    bool m_handOffAnswered = false;
    Outcome m_handOffOutcome = Outcome::Done;
    bool m_refused = false;
    std::atomic<bool> m_answerPosted{false}; // set with m_handOffAnswered, for the caller's spin
};

// What a wait for `what` that ended with `outcome` tells the user: "no reply from the head to <what>
// within <limitMs> ms" for a wait that timed out, "the connection to the head was lost during <what>:
// <lostReason>" (the reason "the connection ended" when none is known) for a lost connection; empty
// for a wait that was done or interrupted, which have no message of their own.
QString WaitOutcomeMessage(ReplyWaiter::Outcome outcome, const QString& what, int limitMs, const QString& lostReason);

} // namespace drav
