// SPDX-License-Identifier: MIT
#include "engine/ReceiverThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

// Runs a body on its own thread that can be stopped while it waits in poll. A stop is signalled
// twice: the flag answers stopRequested(), and the eventfd wakes the poll in waitReadable(). One
// eventfd serves every run of the object in turn.
ReceiverThread::ReceiverThread()
{
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0)
        throw std::runtime_error("eventfd failed");
}

ReceiverThread::~ReceiverThread()
{
    stop();
    ::close(m_stopFd);
}

void ReceiverThread::start(std::function<void(ReceiverThread&)> body)
{
    stop();
    // A stop leaves the eventfd readable; undrained, it would make the first wait of the new body
    // return Stopped.
    std::uint64_t drained = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_stopFd, &drained, sizeof drained);
    m_stop.store(false, std::memory_order_release);
    m_running.store(true, std::memory_order_release);
    m_thread = std::thread([this, body = std::move(body)] {
        body(*this);
        m_running.store(false, std::memory_order_release);
    });
}

void ReceiverThread::stop()
{
    // A body that returned by itself still leaves a joinable thread, which must be joined before
    // start() assigns a new one.
    if (!m_thread.joinable())
        return;
    m_stop.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
}

ReceiverThread::Wait ReceiverThread::waitReadable(int socket)
{
    pollfd fds[2] = {{socket, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        if (stopRequested())
            return Wait::Stopped;
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        // A stop wins over data that arrived in the same poll, so unread bytes may remain.
        if (fds[1].revents != 0 || stopRequested())
            return Wait::Stopped;
        if (fds[0].revents & POLLNVAL)
            return Wait::Failed;
        // An error or a hang-up is read as such by the caller's recv.
        if (fds[0].revents != 0)
            return Wait::Readable;
    }
}
