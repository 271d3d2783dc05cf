// SPDX-License-Identifier: MIT
#include "engine/ReplyQueue.h"

#include <QCoreApplication>
#include <QEvent>

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace drav {

namespace {

// What an item holds on the heap, roughly: its bytes and its text.
qsizetype ItemBytes(const ReceivedItem& item)
{
    return item.reply.bytes.size() + 2 * item.reply.text.size();
}

// The event that wakes the engine's thread for the items posted: one event type for every queue, sent
// through the thread's own event queue, so that a thousand connections add nothing to what its event
// loop polls.
const QEvent::Type kItemsPostedEvent = QEvent::Type(QEvent::registerEventType());

void Signal(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void Drain(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

} // namespace

ReplyQueue::ReplyQueue(QObject* parent) : QObject(parent) {}

ReplyQueue::~ReplyQueue()
{
    // A wake-up still on its way to this queue goes with it (QObject removes its posted events). It was
    // made under the mutex: taking it here orders that before its deletion, for ThreadSanitizer, which
    // does not see the hand-off inside Qt's own event queue.
    {
        std::lock_guard lock(m_mutex);
    }
    if (m_roomFd >= 0)
        ::close(m_roomFd);
}

void ReplyQueue::wakeEngine()
{
    QEvent* wake = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_wakePending)
            return;
        m_wakePending = true;
        // Made under the mutex that event() takes before it looks at it: the hand-off between the threads
        // is then one that ThreadSanitizer sees.
        wake = new QEvent(kItemsPostedEvent);
    }
    QCoreApplication::postEvent(this, wake);
}

bool ReplyQueue::event(QEvent* event)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        wake = event->type() == kItemsPostedEvent;
        if (wake)
            m_wakePending = false;
    }
    if (!wake)
        return QObject::event(event);
    emit itemsPosted();
    return true;
}

void ReplyQueue::post(ReceivedItem item)
{
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_items.empty();
        m_bytes += ItemBytes(item);
        m_items.push_back(std::move(item));
        if (atBound())
            m_reachedBound = true;
    }
    // One wake-up per batch: items posted behind one that is still waiting are taken with it, since
    // the engine comes back (wakeAgain()) while it leaves items. A flood then costs the receiver no
    // system call per reply for the wake-up.
    if (wasEmpty)
        wakeEngine();
}

bool ReplyQueue::hasRoom()
{
    std::lock_guard lock(m_mutex);
    if (!atBound())
        return true;
    // Made when a head first outruns the engine, not for every connection: a fleet of 10,000 heads then
    // holds one descriptor per head.
    if (m_roomFd < 0)
        m_roomFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_roomWanted = true;
    return false;
}

int ReplyQueue::roomFd() const
{
    std::lock_guard lock(m_mutex);
    return m_roomFd;
}

void ReplyQueue::takeRoomWakeUp()
{
    if (const int fd = roomFd(); fd >= 0)
        Drain(fd);
}

std::deque<ReceivedItem> ReplyQueue::take(qsizetype maxItems)
{
    std::deque<ReceivedItem> items;
    int wakeReceiver = -1;
    bool floodOver = false;
    {
        std::lock_guard lock(m_mutex);
        if (maxItems < 0 || maxItems >= qsizetype(m_items.size())) {
            items.swap(m_items);
            m_bytes = 0;
        } else {
            for (qsizetype i = 0; i < maxItems; ++i) {
                m_bytes -= ItemBytes(m_items.front());
                items.push_back(std::move(m_items.front()));
                m_items.pop_front();
            }
        }
        if (m_roomWanted && !atBound()) {
            m_roomWanted = false;
            wakeReceiver = m_roomFd;
        }
        if (m_reachedBound && m_items.empty()) {
            m_reachedBound = false;
            floodOver = true;
        }
    }
    if (wakeReceiver >= 0)
        Signal(wakeReceiver);
    if (floodOver)
        m_trimDue = true;
    return items;
}

bool ReplyQueue::isEmpty() const
{
    std::lock_guard lock(m_mutex);
    return m_items.empty();
}

qsizetype ReplyQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return qsizetype(m_items.size());
}

void ReplyQueue::releaseFloodMemory()
{
    if (!m_trimDue)
        return;
    m_trimDue = false;
    // The C library keeps the heap that a flood's replies took unless it is asked to give it back.
    ::malloc_trim(0);
}

void ReplyQueue::wakeAgain()
{
    wakeEngine();
}

void ReplyQueue::clear()
{
    std::lock_guard lock(m_mutex);
    m_items.clear();
    m_bytes = 0;
    m_roomWanted = false;
    m_reachedBound = false;
    if (m_roomFd >= 0)
        Drain(m_roomFd);
}

} // namespace drav
