// SPDX-License-Identifier: MIT
#include "engine/script/ReplyWaiter.h"

#include "engine/Session.h"

#include <QThread>
#include <QTimer>

#include <chrono>

namespace drav {

namespace {

// How long a thread that handed work over looks for the answer before it sleeps. A command's round trip
// on a quick head is about this long, and waking a sleeping thread costs tens of microseconds on a
// virtual machine, each time; a longer wait (a slow head, a pause) costs at most this much of one core.
constexpr auto kAnswerSpin = std::chrono::microseconds(200);

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

ReplyWaiter::ReplyWaiter(Session& session, QObject* parent) : QObject(parent), m_session(session)
{
    m_limit = new QTimer(this);
    m_limit->setSingleShot(true);
    // A reply limit and a script's wait() are lower bounds: a coarse timer may fire a few percent early.
    m_limit->setTimerType(Qt::PreciseTimer);
    connect(m_limit, &QTimer::timeout, this, [this] {
        if (!m_onEnd)
            return;
        if (m_isPause)
            m_ending = true;
        else
            m_timedOut = true;
        settleSoon();
    });
    // A connect attempt ends with one of these; a condition may wait for it.
    connect(&m_session, &Session::headConnected, this, &ReplyWaiter::look);
    connect(&m_session, &Session::connectFailed, this, &ReplyWaiter::look);
    // So does the close flow.
    connect(&m_session, &Session::closed, this, &ReplyWaiter::look);
    connect(&m_session, &Session::connectionLost, this, [this] {
        if (!m_onEnd)
            return;
        m_lost = true;
        settleSoon();
    });
}

ReplyWaiter::~ReplyWaiter()
{
    // A thread still blocked in handOff() must not wait for a waiter that is gone.
    refuseHandOffs();
}

void ReplyWaiter::look()
{
    // The caller's own handler of the same signal may be the one that makes the condition hold, and it
    // runs after this one: the condition is looked at once the signal has reached everybody.
    if (m_onEnd && m_done)
        settleSoon();
}

void ReplyWaiter::settleSoon()
{
    if (m_settleQueued)
        return;
    m_settleQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_settleQueued = false;
            settle();
        },
        Qt::QueuedConnection);
}

void ReplyWaiter::settle()
{
    if (!m_onEnd)
        return;
    if (m_lost)
        conclude(Outcome::ConnectionLost);
    else if (m_done && m_done())
        conclude(Outcome::Done);
    else if (m_timedOut)
        conclude(Outcome::TimedOut);
    else if (m_ending)
        conclude(Outcome::Done);
}

void ReplyWaiter::conclude(Outcome outcome)
{
    if (!m_onEnd)
        return;
    m_limit->stop();
    const Finish onEnd = std::move(m_onEnd);
    m_onEnd = nullptr;
    m_done = nullptr;
    onEnd(outcome);
}

void ReplyWaiter::startWait(const std::function<bool()>& done, int limitMs, Finish onEnd)
{
    start(done, limitMs, false, std::move(onEnd));
}

void ReplyWaiter::startPause(int ms, Finish onEnd)
{
    start({}, ms, true, std::move(onEnd));
}

void ReplyWaiter::start(const std::function<bool()>& done, int limitMs, bool isPause, Finish onEnd)
{
    Q_ASSERT(!m_onEnd);
    if (m_interrupted) {
        onEnd(Outcome::Interrupted);
        return;
    }
    if (done && done()) {
        onEnd(Outcome::Done);
        return;
    }
    m_done = done;
    m_onEnd = std::move(onEnd);
    m_isPause = isPause;
    m_lost = false;
    m_timedOut = false;
    m_ending = false;
    m_limit->start(limitMs);
}

void ReplyWaiter::interrupt()
{
    m_interrupted = true;
    conclude(Outcome::Interrupted);
}

void ReplyWaiter::reset()
{
    m_interrupted = false;
    const std::lock_guard<std::mutex> lock(m_handOffMutex);
    m_refused = false;
}

void ReplyWaiter::endPause()
{
    if (m_onEnd && m_isPause) {
        m_ending = true;
        settleSoon();
    }
}

ReplyWaiter::Outcome ReplyWaiter::handOff(const std::function<void(Finish)>& task)
{
    Q_ASSERT(QThread::currentThread() != thread());
    std::uint64_t serial = 0;
    {
        const std::lock_guard<std::mutex> lock(m_handOffMutex);
        if (m_refused)
            return Outcome::Interrupted;
        serial = ++m_handOffSerial;
        m_handOffAnswered = false;
        m_answerPosted.store(false, std::memory_order_relaxed);
    }
    m_handOffs.post([this, serial, task] {
        {
            const std::lock_guard<std::mutex> lock(m_handOffMutex);
            if (m_refused || serial != m_handOffSerial)
                return;
        }
        task([this, serial](Outcome outcome) { answer(serial, outcome); });
    });
    const auto spinUntil = std::chrono::steady_clock::now() + kAnswerSpin;
    while (!m_answerPosted.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil)
        CpuRelax();
    std::unique_lock<std::mutex> lock(m_handOffMutex);
    m_handOffWake.wait(lock, [&] { return m_refused || m_handOffAnswered; });
    return m_handOffAnswered ? m_handOffOutcome : Outcome::Interrupted;
}

bool ReplyWaiter::call(const std::function<void()>& work)
{
    bool ran = false;
    handOff([&](const Finish& finish) {
        work();
        ran = true;
        finish(Outcome::Done);
    });
    return ran;
}

void ReplyWaiter::answer(std::uint64_t serial, Outcome outcome)
{
    {
        const std::lock_guard<std::mutex> lock(m_handOffMutex);
        if (m_refused || serial != m_handOffSerial || m_handOffAnswered)
            return;
        m_handOffAnswered = true;
        m_handOffOutcome = outcome;
        m_answerPosted.store(true, std::memory_order_release);
    }
    m_handOffWake.notify_all();
}

void ReplyWaiter::refuseHandOffs()
{
    m_limit->stop();
    m_onEnd = nullptr;
    m_done = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_handOffMutex);
        m_refused = true;
    }
    m_handOffWake.notify_all();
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
