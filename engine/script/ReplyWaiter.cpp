// SPDX-License-Identifier: MIT
#include "engine/script/ReplyWaiter.h"

#include "engine/RunFlows.h"
#include "engine/Session.h"

#include <QEventLoop>
#include <QTimer>

#include <limits>

namespace drav {

namespace {

int LimitWithSettle(const Session& session, int limitMs, bool isPause)
{
    const qint64 extra = !isPause && session.settleAfterStop() ? session.timings.settleAfterStopMs : 0;
    return int(qMin<qint64>(qint64(limitMs) + extra, std::numeric_limits<int>::max()));
}

} // namespace

ReplyWaiter::ReplyWaiter(Session& session, QObject* parent) : QObject(parent), m_session(session)
{
    m_limit = new QTimer(this);
    m_limit->setSingleShot(true);
    // A reply limit and a script's wait() are lower bounds: a coarse timer may fire a few percent early.
    m_limit->setTimerType(Qt::PreciseTimer);
    connect(m_limit, &QTimer::timeout, this, [this] {
        if (!m_loop)
            return;
        if (!m_isPause)
            m_timedOut = true;
        m_loop->quit();
    });
    // Each frame or reply is progress: the limit starts again, and the condition may now hold.
    const auto progressed = [this] {
        if (!m_loop)
            return;
        if (!m_isPause)
            m_limit->start(LimitWithSettle(m_session, m_limitMs, false));
        look();
    };
    connect(&m_session, &Session::frameSent, this, progressed);
    connect(&m_session, &Session::replyDelivered, this, progressed);
    connect(&m_session, &Session::cleanlinessFinished, this, progressed);
    // A connect attempt ends with one of these; a condition may wait for it.
    connect(&m_session, &Session::headConnected, this, &ReplyWaiter::look);
    connect(&m_session, &Session::connectFailed, this, &ReplyWaiter::look);
    // So does the close flow.
    connect(&m_session, &Session::closed, this, &ReplyWaiter::look);
    connect(&m_session, &Session::connectionLost, this, [this] {
        if (!m_loop)
            return;
        m_lost = true;
        m_loop->quit();
    });
}

void ReplyWaiter::look()
{
    if (!m_loop || !m_done)
        return;
    if (m_done()) {
        m_loop->quit();
        return;
    }
    // The caller's own handler of the same signal may be the one that makes the condition hold, and it
    // runs after this one: look again once the signal has reached everybody.
    if (!m_lookQueued) {
        m_lookQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_lookQueued = false;
                if (m_loop && m_done && m_done())
                    m_loop->quit();
            },
            Qt::QueuedConnection);
    }
}

ReplyWaiter::Outcome ReplyWaiter::waitUntil(const std::function<bool()>& done, int limitMs)
{
    return run(done, limitMs, false);
}

ReplyWaiter::Outcome ReplyWaiter::waitForReplies(int limitMs)
{
    // A connection that ended took its unanswered frames with it: no reply can come any more.
    if (!m_session.isConnected())
        return Outcome::ConnectionLost;
    return run([this] { return m_session.unansweredFrames() == 0; }, limitMs, false);
}

ReplyWaiter::Outcome ReplyWaiter::pause(int ms)
{
    return run({}, ms, true);
}

ReplyWaiter::Outcome ReplyWaiter::run(const std::function<bool()>& done, int limitMs, bool isPause)
{
    if (m_interrupted)
        return Outcome::Interrupted;
    if (done && done())
        return Outcome::Done;
    QEventLoop loop;
    m_loop = &loop;
    m_done = done;
    m_limitMs = limitMs;
    m_isPause = isPause;
    m_lost = false;
    m_timedOut = false;
    m_limit->start(LimitWithSettle(m_session, limitMs, isPause));
    loop.exec();
    m_limit->stop();
    m_loop = nullptr;
    m_done = nullptr;
    if (m_interrupted)
        return Outcome::Interrupted;
    if (m_lost)
        return Outcome::ConnectionLost;
    if (done && done())
        return Outcome::Done;
    if (m_timedOut)
        return Outcome::TimedOut;
    return Outcome::Done;
}

void ReplyWaiter::interrupt()
{
    m_interrupted = true;
    if (m_loop)
        m_loop->quit();
}

void ReplyWaiter::endPause()
{
    if (m_loop && m_isPause)
        m_loop->quit();
}

QString PendingCleanlinessCommand(const Session& session)
{
    // A step that has sent its command has already moved the counter on to the next one.
    const int step = session.cleanStep() - 1;
    const auto& steps = CleanlinessSequence::Steps();
    if (step >= 1 && step <= int(steps.size())) {
        const int entry = steps[size_t(step - 1)].entry;
        if (entry >= 0 && entry < session.commandList().size())
            return QStringLiteral("cleanliness step %1 (%2)").arg(step).arg(session.commandList()[entry].strName);
    }
    return QStringLiteral("the cleanliness test");
}

QString WaitOutcomeMessage(ReplyWaiter::Outcome outcome, const QString& what, int limitMs, const QString& lostReason)
{
    switch (outcome) {
    case ReplyWaiter::Outcome::TimedOut:
        return QStringLiteral("no reply from the head to %1 within %2 ms").arg(what).arg(limitMs);
    case ReplyWaiter::Outcome::ConnectionLost:
        return QStringLiteral("the connection to the head was lost during %1: %2")
            .arg(what, lostReason.isEmpty() ? QStringLiteral("the connection ended") : lostReason);
    case ReplyWaiter::Outcome::Done:
    case ReplyWaiter::Outcome::Interrupted:
        break;
    }
    return {};
}

} // namespace drav
