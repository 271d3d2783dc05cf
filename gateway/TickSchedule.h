// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <set>
#include <utility>

class QTimer;

namespace drav::gateway {

class TickSchedule;

// One head's tick (its read, its cleanliness test, its reconnect), as a QTimer is used, but kept in the
// schedule of the whole fleet: thousands of heads cost one timer of the event loop, not one each.
class Tick : public QObject {
    Q_OBJECT
public:
    void setInterval(int ms) { m_intervalMs = ms; }
    int interval() const { return m_intervalMs; }
    void setSingleShot(bool once) { m_singleShot = once; }
    bool isSingleShot() const { return m_singleShot; }
    bool isActive() const { return m_dueNs >= 0; }
    void start();
    void start(int ms);
    void stop();
    ~Tick() override;

signals:
    void timeout();

private:
    friend class TickSchedule;
    explicit Tick(TickSchedule* schedule);

    TickSchedule* m_schedule;
    quint64 m_generation = 0; // each start and stop; a tick taken out to fire fires only if unchanged
    int m_intervalMs = 0;
    bool m_singleShot = false;
    qint64 m_dueNs = -1; // on the monotonic clock; -1 when stopped
};

// The ticks of many heads in one order by due time, driven by one precise timer that is armed for the
// soonest. Ticks due together (within a millisecond) fire in one pass, so the frames of every due head
// leave in one wake-up. A periodic tick keeps its phase: it is due again one interval after it was due.
class TickSchedule : public QObject {
    Q_OBJECT
public:
    explicit TickSchedule(QObject* parent = nullptr);
    ~TickSchedule() override;

    // A tick of the schedule's own: it lives as long as the schedule (or until deleted).
    Tick* make();
    // Ticks waiting to fire (for tests and figures).
    int activeCount() const { return int(m_due.size()); }

    static qint64 NowNs();

private:
    friend class Tick;
    void add(Tick* tick, qint64 dueNs);
    void remove(Tick* tick);
    void arm();
    void fire();

    std::set<std::pair<qint64, Tick*>> m_due;
    QTimer* m_timer = nullptr;
    qint64 m_armedForNs = -1;
    bool m_firing = false;
};

} // namespace drav::gateway
