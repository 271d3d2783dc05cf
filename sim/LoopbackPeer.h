// SPDX-License-Identifier: MIT
#pragma once
// A small scripted peer of the console on 127.0.0.1, for the tests and the benchmarks: a listener on a
// port the system chooses and one thread that serves it. Every wait of the thread also watches a stop
// eventfd, so that the peer can be ended whatever the console does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace drav::sim {

// A listening socket on 127.0.0.1 and the free port the system gave it.
struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

inline LoopbackListener ListenOnLoopback(int backlog)
{
    LoopbackListener listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    listener.port = ntohs(address.sin_port);
    return listener;
}

// Listens at once and runs `serve` on a thread of its own until it returns. The peer that owns one holds
// it as its last member: the thread starts only once everything it uses is built, and is stopped and
// joined before any of that goes.
class LoopbackPeer {
public:
    using Serve = std::function<void(LoopbackPeer&)>;

    explicit LoopbackPeer(Serve serve, int backlog = 1)
        : m_listener(ListenOnLoopback(backlog))
        , m_stop(::eventfd(0, EFD_CLOEXEC))
        , m_serve(std::move(serve))
    {
        m_thread = std::thread([this] { m_serve(*this); });
    }
    ~LoopbackPeer()
    {
        stop();
        ::close(m_listener.fd);
        ::close(m_stop);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return m_listener.port; }

    // Wakes every wait of the thread for good and waits until `serve` has returned.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
    }

    // Waits until `fd` can be read (or is at its end); false when the peer is stopping.
    bool waitReadable(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {}
        return fds[1].revents == 0;
    }

    // The console's connection once it comes; -1 when the peer is stopping first.
    int acceptConsole() const
    {
        if (!waitReadable(m_listener.fd))
            return -1;
        return ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Waits until the peer is stopping, reading nothing meanwhile.
    void waitForStop() const
    {
        pollfd stopping{m_stop, POLLIN, 0};
        while (::poll(&stopping, 1, -1) <= 0) {}
    }

private:
    LoopbackListener m_listener;
    int m_stop = -1;
    Serve m_serve;
    std::thread m_thread;
};

} // namespace drav::sim
