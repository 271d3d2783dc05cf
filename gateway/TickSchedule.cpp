// SPDX-License-Identifier: MIT
#include "gateway/TickSchedule.h"

#include <QPointer>
#include <QTimer>

#include <time.h>

#include <vector>

namespace drav::gateway {

namespace {

constexpr qint64 kMsNs = 1'000'000;
// Ticks due this close to the soonest fire with it: one wake-up for a batch of heads.
constexpr qint64 kCoalesceNs = kMsNs;

} // namespace

Tick::Tick(TickSchedule* schedule) : QObject(schedule), m_schedule(schedule) {}

Tick::~Tick()
{
    stop();
}

void Tick::start()
{
    m_schedule->remove(this);
    ++m_generation;
    m_schedule->add(this, TickSchedule::NowNs() + qint64(qMax(0, m_intervalMs)) * kMsNs);
}

void Tick::start(int ms)
{
    m_intervalMs = ms;
    start();
}

void Tick::stop()
{
    ++m_generation;
    m_schedule->remove(this);
}

TickSchedule::TickSchedule(QObject* parent) : QObject(parent)
{
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    // The interval of a reading is the interval itself, not within a coarse timer's 5 %.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &TickSchedule::fire);
}

TickSchedule::~TickSchedule()
{
    // The ticks go while the order they leave is still there.
    qDeleteAll(findChildren<Tick*>(Qt::FindDirectChildrenOnly));
}

Tick* TickSchedule::make()
{
    return new Tick(this);
}

qint64 TickSchedule::NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void TickSchedule::add(Tick* tick, qint64 dueNs)
{
    tick->m_dueNs = dueNs;
    m_due.emplace(dueNs, tick);
    if (!m_firing && (m_armedForNs < 0 || dueNs < m_armedForNs))
        arm();
}

void TickSchedule::remove(Tick* tick)
{
    if (tick->m_dueNs < 0)
        return;
    m_due.erase({tick->m_dueNs, tick});
    tick->m_dueNs = -1;
    // The timer stays armed for a tick that went: it fires, finds nothing due, and arms for the next.
}

void TickSchedule::arm()
{
    if (m_due.empty()) {
        m_timer->stop();
        m_armedForNs = -1;
        return;
    }
    const qint64 due = m_due.begin()->first;
    const qint64 left = due - NowNs();
    // Rounded up: a precise timer never fires before its time, so the tick is not early either.
    const qint64 ms = left <= 0 ? 0 : (left + kMsNs - 1) / kMsNs;
    m_armedForNs = due;
    m_timer->start(int(qMin<qint64>(ms, 1 << 30)));
}

void TickSchedule::fire()
{
    m_armedForNs = -1;
    const qint64 now = NowNs();
    // The due ticks are taken out first: a handler may start or stop any tick, its own included.
    std::vector<std::pair<QPointer<Tick>, quint64>> due;
    while (!m_due.empty() && m_due.begin()->first <= now + kCoalesceNs) {
        Tick* tick = m_due.begin()->second;
        const qint64 was = m_due.begin()->first;
        m_due.erase(m_due.begin());
        tick->m_dueNs = -1;
        if (!tick->m_singleShot) {
            // Due again one interval after it was due; a tick that fell a whole interval behind starts
            // over from now rather than firing to catch up.
            const qint64 interval = qMax<qint64>(qint64(tick->m_intervalMs) * kMsNs, kMsNs);
            qint64 next = was + interval;
            if (next <= now)
                next = now + interval;
            tick->m_dueNs = next;
            m_due.emplace(next, tick);
        }
        due.emplace_back(tick, tick->m_generation);
    }
    m_firing = true;
    // A tick that an earlier handler of this pass stopped or started again does not fire now.
    for (const auto& [pointer, generation] : due) {
        Tick* const tick = pointer.data();
        if (tick != nullptr && tick->m_generation == generation)
            emit tick->timeout();
    }
    m_firing = false;
    arm();
}

} // namespace drav::gateway
