// SPDX-License-Identifier: MIT
#pragma once
// A head on 127.0.0.1 that answers every frame as the simulated head does, except the first frame with
// one chosen body: that reply is held back until the test lets it go, either at once or just before
// the reply to the next frame, so its place in the stream is known. It also tells how the console
// ended the connection: a close (end of stream) or a reset.

#include "sim/FrameParser.h"
#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class WithholdingHead {
public:
    enum class End { Open, Closed, Reset };

    // `withheldBody` empty: every frame is answered.
    explicit WithholdingHead(std::string withheldBody = {})
        : m_withheld(std::move(withheldBody))
        , m_wake(::eventfd(0, EFD_CLOEXEC))
        , m_peer([this](drav::sim::LoopbackPeer& peer) { serve(peer); })
    {}
    ~WithholdingHead()
    {
        m_stopping = true;
        poke();
        m_peer.stop();
        ::close(m_wake);
    }
    WithholdingHead(const WithholdingHead&) = delete;
    WithholdingHead& operator=(const WithholdingHead&) = delete;

    int port() const { return m_peer.port(); }

    // The held reply goes now (or as soon as it is held).
    void releaseNow()
    {
        m_releaseNow = true;
        poke();
    }
    // The held reply goes just before the reply to the next frame that comes.
    void releaseBeforeNextReply() { m_releaseBeforeNext = true; }
    // The reply has been held back (its frame came).
    bool holding() const { return m_holding; }
    // Right behind its reply to the first frame with `body`, the head sends that reply once more: a reply
    // that nothing asked for. Set before the frame comes.
    void repeatReplyTo(std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_repeated = std::move(body);
    }

    std::vector<std::string> bodies() const
    {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    End end() const { return m_end; }

private:
    void poke() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }

    static void sendAll(int fd, const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += std::size_t(n);
        }
    }

    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int fd = peer.acceptConsole();
        if (fd < 0)
            return;
        drav::sim::FrameParser parser;
        drav::sim::HeadState state;
        std::string held;
        bool withheldOnce = false;
        bool repeatedOnce = false;
        std::array<char, 4096> buffer{};
        while (!m_stopping) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
            }
            if (m_stopping)
                break;
            if (m_releaseNow && !held.empty()) {
                sendAll(fd, held);
                held.clear();
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                m_end = got == 0 ? End::Closed : End::Reset;
                break;
            }
            for (const drav::sim::ReceivedFrame& frame : parser.feed(buffer.data(), std::size_t(got))) {
                if (frame.garbage)
                    continue;
                {
                    std::lock_guard lock(m_mutex);
                    m_bodies.push_back(frame.body);
                }
                const std::string reply = drav::sim::ReplyFor(frame, state);
                if (!withheldOnce && !m_withheld.empty() && frame.body == m_withheld) {
                    withheldOnce = true;
                    held = reply;
                    m_holding = true;
                    if (m_releaseNow) {
                        sendAll(fd, held);
                        held.clear();
                    }
                    continue;
                }
                if (m_releaseBeforeNext && !held.empty()) {
                    sendAll(fd, held);
                    held.clear();
                }
                bool repeat = false;
                {
                    std::lock_guard lock(m_mutex);
                    repeat = !repeatedOnce && !m_repeated.empty() && frame.body == m_repeated;
                }
                repeatedOnce = repeatedOnce || repeat;
                sendAll(fd, repeat ? reply + reply : reply);
            }
        }
        ::close(fd);
    }

    const std::string m_withheld;
    const int m_wake;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_releaseNow{false};
    std::atomic<bool> m_releaseBeforeNext{false};
    std::atomic<bool> m_holding{false};
    std::atomic<End> m_end{End::Open};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::string m_repeated;
    drav::sim::LoopbackPeer m_peer; // last: its thread starts once everything above is built
};
