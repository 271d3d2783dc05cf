// SPDX-License-Identifier: MIT
#include "engine/ReplyQueue.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace drav {

ReplyQueue::ReplyQueue(QObject* parent) : QObject(parent)
{
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_eventFd < 0)
        throw std::runtime_error("eventfd failed");
    m_notifier = new QSocketNotifier(qintptr(m_eventFd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_eventFd, &count, sizeof count);
        emit itemsPosted();
    });
}

ReplyQueue::~ReplyQueue()
{
    delete m_notifier;
    ::close(m_eventFd);
}

void ReplyQueue::post(ReceivedItem item)
{
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_items.empty();
        m_items.push_back(std::move(item));
    }
    // One wake-up per batch: items posted behind one that is still waiting are taken with it, since
    // every wake-up takes all. A flood then costs the receiver no system call per reply for the wake-up.
    if (wasEmpty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_eventFd, &one, sizeof one);
    }
}

std::deque<ReceivedItem> ReplyQueue::takeAll()
{
    std::lock_guard lock(m_mutex);
    std::deque<ReceivedItem> items;
    items.swap(m_items);
    return items;
}

void ReplyQueue::clear()
{
    std::lock_guard lock(m_mutex);
    m_items.clear();
}

} // namespace drav
