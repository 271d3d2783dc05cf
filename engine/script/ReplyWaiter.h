// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QEventLoop;
class QTimer;

namespace drav {

class Session;

// Waits for the head in a local event loop, for a face without a window of its own (drav, a script):
// the session goes on delivering replies meanwhile, and every wait ends by itself at its time limit,
// when the connection ends, or when interrupt() is called.
class ReplyWaiter : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, TimedOut, ConnectionLost, Interrupted };

    explicit ReplyWaiter(Session& session, QObject* parent = nullptr);

    // Runs events until `done` holds; it is looked at after every frame, reply, end of a cleanliness
    // sequence and end of a connect attempt. The limit counts from the latest frame or reply, so each step of a
    // sequence gets the whole of it, and it grows by the settle pause while the replies after a stop-run are held.
    Outcome waitUntil(const std::function<bool()>& done, int limitMs);
    // Until every frame sent has its reply.
    Outcome waitForReplies(int limitMs);
    // Runs events for `ms`; Done unless the connection ends or interrupt() comes first.
    Outcome pause(int ms);

    // Ends the current wait and every later one at once (on the waiter's thread).
    void interrupt();
    bool interrupted() const { return m_interrupted; }
    // Makes the waiter usable again after interrupt() (a new script run).
    void reset() { m_interrupted = false; }
    // Ends a pause early (not a wait for a reply): a script that is asked to stop ends its wait(ms).
    void endPause();

private:
    Outcome run(const std::function<bool()>& done, int limitMs, bool isPause);
    void look();

    Session& m_session;
    QEventLoop* m_loop = nullptr;
    std::function<bool()> m_done;
    QTimer* m_limit = nullptr;
    int m_limitMs = 0;
    bool m_isPause = false;
    bool m_lost = false;
    bool m_timedOut = false;
    bool m_lookQueued = false;
    bool m_interrupted = false;
};

// The command that a running cleanliness test waits for, as a user would name it ("cleanliness step 3
// (Paddle In Enable)"), for a message about a reply that did not come.
QString PendingCleanlinessCommand(const Session& session);

// What a wait for `what` that ended with `outcome` tells the user: "no reply from the head to <what>
// within <limitMs> ms" for a wait that timed out, "the connection to the head was lost during <what>:
// <lostReason>" (the reason "the connection ended" when none is known) for a lost connection; empty
// for a wait that was done or interrupted, which have no message of their own.
QString WaitOutcomeMessage(ReplyWaiter::Outcome outcome, const QString& what, int limitMs, const QString& lostReason);

} // namespace drav
