// SPDX-License-Identifier: MIT
#include "platform/WindowThreadQueue.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

WindowThreadQueue::WindowThreadQueue(QObject* parent) : QObject(parent)
{
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_eventFd < 0)
        throw std::runtime_error("eventfd failed");
    m_notifier = new QSocketNotifier(qintptr(m_eventFd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WindowThreadQueue::runPending);
}

WindowThreadQueue::~WindowThreadQueue()
{
    cancel();
    delete m_notifier;
    ::close(m_eventFd);
}

bool WindowThreadQueue::invoke(std::function<void()> work)
{
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    std::unique_lock lock(m_mutex);
    if (m_cancelled)
        return false;
    m_pending.push_back(call);
    const std::uint64_t one = 1;
    // The eventfd counter wakes the window thread; a full counter cannot happen with one waiter.
    [[maybe_unused]] const ssize_t written = ::write(m_eventFd, &one, sizeof one);
    m_doneChanged.wait(lock, [&] { return call->done || m_cancelled; });
    return call->done;
}

void WindowThreadQueue::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_pending.clear();
    }
    m_doneChanged.notify_all();
}

void WindowThreadQueue::reset()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = false;
}

void WindowThreadQueue::runPending()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_eventFd, &count, sizeof count);
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard lock(m_mutex);
            if (m_pending.empty() || m_cancelled)
                return;
            call = m_pending.front();
            m_pending.pop_front();
        }
        // The work may open a message box and so run a nested event loop that comes back here;
        // the call was taken off the queue first, so it runs exactly once.
        call->work();
        {
            std::lock_guard lock(m_mutex);
            call->done = true;
        }
        m_doneChanged.notify_all();
    }
}
