// SPDX-License-Identifier: MIT
#pragma once
// A head reached over IPv6: a listener on [::1] and a port the system chooses, which hands its one
// connection on to a simulated head on 127.0.0.1 and carries the bytes both ways. The simulated head
// itself listens on IPv4 only.

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

// A listening socket on [::1]; port 0 and fd -1 when the machine has no IPv6 loopback.
struct Ipv6Listener {
    explicit Ipv6Listener(int backlog = 4)
    {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        // The tests short-circuit, so bind and listen never see a failed socket. Whichever step
        // fails, the object ends with fd -1 and port 0.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd, backlog) != 0) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            return;
        }
        // The bind asked for port 0, so the number the kernel picked is known only by reading the
        // address back.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin6_port);
    }
    ~Ipv6Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Each object owns its descriptor; a copy would close it a second time.
    Ipv6Listener(const Ipv6Listener&) = delete;
    Ipv6Listener& operator=(const Ipv6Listener&) = delete;

    int fd = -1;
    int port = 0;
};

class Ipv6Relay {
public:
    explicit Ipv6Relay(int ipv4Port) : m_ipv4Port(ipv4Port), m_stop(::eventfd(0, EFD_CLOEXEC))
    {
        // Without a listener no thread starts, port() stays 0 and the destructor finds nothing to
        // join.
        if (m_listener.fd >= 0)
            m_thread = std::thread([this] { serve(); });
    }
    ~Ipv6Relay()
    {
        // An eventfd takes an 8-byte count. serve() never reads it back, so it stays readable and
        // ends whichever poll the thread is in or reaches next. The join comes before the close,
        // so the thread never polls a closed descriptor.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_stop);
    }
    Ipv6Relay(const Ipv6Relay&) = delete;
    Ipv6Relay& operator=(const Ipv6Relay&) = delete;

    int port() const { return m_listener.port; }

private:
    void serve()
    {
        pollfd waitAccept[2] = {{m_listener.fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        // A stop wins over a connection that is ready at the same moment.
        if (::poll(waitAccept, 2, -1) <= 0 || waitAccept[1].revents != 0)
            return;
        const int client = ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int head = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(m_ipv4Port));
        if (client >= 0 && head >= 0 && ::connect(head, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd fds[3] = {{client, POLLIN, 0}, {head, POLLIN, 0}, {m_stop, POLLIN, 0}};
            for (bool open = true; open && ::poll(fds, 3, -1) > 0 && fds[2].revents == 0;) {
                for (int from = 0; from < 2 && open; ++from) {
                    // Hang-ups and errors count too: the read below then returns 0 or -1, which
                    // ends the relay.
                    if (fds[from].revents == 0)
                        continue;
                    char buffer[4096];
                    const ssize_t got = ::read(fds[from].fd, buffer, sizeof buffer);
                    // 1 - from is the other side: 0 sends to 1, 1 to 0. End of stream, an error or
                    // a short send on either side ends both directions.
                    open = got > 0 && ::send(fds[1 - from].fd, buffer, size_t(got), MSG_NOSIGNAL) == got;
                }
            }
        }
        if (client >= 0)
            ::close(client);
        if (head >= 0)
            ::close(head);
    }

    // Destroyed only after the destructor body has joined the thread that polls it.
    Ipv6Listener m_listener;
    int m_ipv4Port;
    int m_stop;
    std::thread m_thread;
};
