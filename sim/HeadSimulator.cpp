// SPDX-License-Identifier: MIT
#include "sim/HeadSimulator.h"

#include "sim/ListenAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string_view>

namespace drav::sim {

namespace {

// Runs a TCP server that plays the head, on one background thread, and serves one connection at a
// time. start() opens the sockets and launches run(), which accepts a client and gives it to a
// Session; the Session feeds received bytes to a FrameParser, records each unit and sends the
// reply as the options shape it. Other threads reach this thread only through flags and records
// guarded by mutex_ and through an eventfd that wakes its poll() calls. A flag must be set before
// the wake is sent, and the thread drains the wake before it reads the flags, so no request is
// lost between the two.
std::uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
}

using Clock = std::chrono::steady_clock;
constexpr int kMaxCatchUp = 16;

// Milliseconds until `when` for poll(), rounded up so that the wait never ends early; 0 once it is past.
int MillisUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

} // namespace

// One console connection, served on the head's thread from accept to close.
class HeadSimulator::Session {
public:
    // Takes over fd and closes it at the end. The seed depends only on the connection number, so
    // the garbage bytes of the third connection, say, repeat from run to run.
    Session(HeadSimulator& head, int fd, int number)
        : head_(head)
        , options_(head.options_)
        , fd_(fd)
        , number_(number)
        , random_(0x5EEDU + static_cast<unsigned>(number))
    {}
    ~Session()
    {
        // fd_ is already -1 when sendShaped closed the socket itself. A second close could hit a
        // descriptor that another thread has since been given the same number for.
        if (fd_ >= 0)
            ::close(fd_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void serve()
    {
        std::vector<char> buffer(65536);
        while (open_) {
            std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {head_.wakeFd_, POLLIN, 0}}};
            // A held unit (a setup text, a broken frame) is finished by a quiet gap.
            int timeout = parser_.buffered() > 0 ? options_.idleMs : -1;
            if (running_) {
                // The quiet gap counts from the last bytes received, not from the last reading sent.
                if (parser_.buffered() > 0)
                    timeout = MillisUntil(lastReceived_ + std::chrono::milliseconds(options_.idleMs));
                const int untilReading = MillisUntil(nextReading_);
                timeout = timeout < 0 ? untilReading : std::min(timeout, untilReading);
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (ready == 0) {
                if (running_ && Clock::now() >= nextReading_) {
                    if (!streamReadings())
                        break;
                    if (parser_.buffered() == 0
                        || Clock::now() < lastReceived_ + std::chrono::milliseconds(options_.idleMs))
                        continue;
                }
                handle(parser_.flush());
                continue;
            }
            if (fds[1].revents != 0) {
                head_.drainWake();
                if (head_.interrupted())
                    break;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                lastReceived_ = Clock::now();
                head_.recordBytes(buffer.data(), static_cast<std::size_t>(got));
                handle(parser_.feed(buffer.data(), static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                handle(parser_.flush());
                break;
            }
        }
    }

private:
    void handle(std::vector<ReceivedFrame> units)
    {
        for (ReceivedFrame& unit : units) {
            unit.connection = number_;
            // Recorded before the answer goes out, so whoever has seen the reply can already count
            // on the frame being there.
            head_.record(unit);
            head_.print(DescribeFrame(unit));
            // Units behind a closing reply are still reported, but nobody is left to answer.
            if (!unit.garbage && open_)
                open_ = answer(unit);
        }
    }

    bool answer(const ReceivedFrame& unit)
    {
        ++answered_;
        std::string reply = options_.silent ? std::string() : ReplyFor(unit, head_.state_);
        if (!reply.empty() && unit.ok() && IsReadCommand(unit.body)) {
            if (options_.notReading) {
                reply = BuildReply(unit.sequenceChar == '\0' ? '0' : unit.sequenceChar, unit.body);
            } else if (options_.oddValues) {
                auto values = ReadingValues(head_.state_, head_.state_.reads - 1);
                values[0] = std::numeric_limits<float>::quiet_NaN();
                values[1] = std::numeric_limits<float>::infinity();
                values[2] = -std::numeric_limits<float>::infinity();
                reply = BuildMeasurementReply(values).bytes;
            }
        }
        if (!reply.empty() && options_.replyDelayMs > 0 && unit.ok() && IsReadCommand(unit.body)
            && !head_.pause(options_.replyDelayMs))
            return false;
        if (unit.ok() && !options_.silent && options_.streamRate > 0)
            noteRunCommand(unit.body);
        if (options_.badLength && !reply.empty())
            reply.replace(2, 3, "0G2");
        if (options_.pair && !reply.empty()) {
            if (held_.empty()) {
                held_ = std::move(reply);
                reply.clear();
            } else {
                reply = held_ + reply;
                held_.clear();
            }
        }
        if (!reply.empty() && !sendShaped(std::move(reply)))
            return false;
        if (options_.closeAfter > 0 && answered_ == options_.closeAfter)
            return false;
        if (answered_ == 1 && !options_.silent) {
            if (options_.burstBytes > 0 && !sendAll(BuildBurst(options_.burstBytes)))
                return false;
            if (options_.floodCount > 0 && !flood())
                return false;
        }
        return true;
    }

    // The shapes apply in a fixed order: the delay, then garbage in front, then a cut in the
    // middle, which ends the connection. Otherwise single bytes take precedence over split pieces,
    // and without either the reply goes out whole. Returns false if the connection is over.
    bool sendShaped(std::string reply)
    {
        if (options_.delayMs > 0 && !head_.pause(options_.delayMs))
            return false;
        if (options_.garbage)
            reply.insert(0, garbageBytes());
        if (options_.resetMid || options_.closeMid) {
            // This is always the connection's first reply, since the connection ends with it.
            sendAll(std::string_view(reply).substr(0, reply.size() / 2));
            if (options_.resetMid) {
                // Lingering switched on with a time of zero makes close() send a reset instead of
                // an orderly end.
                const linger abort{1, 0};
                ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(fd_);
            // Marks the socket as gone, so the destructor does not close it again.
            fd_ = -1;
            return false;
        }
        if (options_.byteIntervalMs > 0) {
            for (std::size_t i = 0; i < reply.size(); ++i) {
                if (!sendAll(std::string_view(reply).substr(i, 1)))
                    return false;
                // There is no pause after the last byte, so the next unit is handled without an
                // extra wait.
                if (i + 1 < reply.size() && !head_.pause(options_.byteIntervalMs))
                    return false;
            }
            return true;
        }
        if (options_.splitPieces > 1) {
            const auto pieces = static_cast<std::size_t>(options_.splitPieces);
            for (std::size_t k = 0; k < pieces; ++k) {
                // Each piece starts where the one before it ended, so rounding loses no byte: 10
                // bytes in 3 pieces give 0-3, 3-6 and 6-10. With more pieces than bytes some are
                // empty, and those are skipped together with their pause.
                const std::size_t from = k * reply.size() / pieces;
                const std::size_t to = (k + 1) * reply.size() / pieces;
                if (to > from && !sendAll(std::string_view(reply).substr(from, to - from)))
                    return false;
                if (k + 1 < pieces && to > from && !head_.pause(options_.splitIntervalMs))
                    return false;
            }
            return true;
        }
        return sendAll(reply);
    }

    // A run's readings are due at fixed times from its start; a reading that the console's slow
    // reading made late is sent at once, but at most a few are caught up, never a backlog.
    void noteRunCommand(std::string_view body)
    {
        if (IsStartRunCommand(body) && !running_) {
            running_ = true;
            runStart_ = Clock::now();
            streamed_ = 0;
            nextReading_ = runStart_ + readingPeriod();
        } else if (IsStopRunCommand(body)) {
            running_ = false;
        }
    }

    Clock::duration readingPeriod() const
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.streamRate));
    }

    bool streamReadings()
    {
        for (int caught = 0; running_ && Clock::now() >= nextReading_; ++caught) {
            if (caught == kMaxCatchUp) {
                nextReading_ = Clock::now() + readingPeriod();
                break;
            }
            const double seconds = std::chrono::duration<double>(nextReading_ - runStart_).count();
            const auto values = StreamReading(seconds, ++streamed_, 0);
            if (!sendAll(BuildMeasurementReply(values).bytes))
                return false;
            nextReading_ += readingPeriod();
        }
        return true;
    }

    bool flood()
    {
        const auto count = static_cast<std::uint32_t>(options_.floodCount);
        for (std::uint32_t number = 1; number <= count; ++number) {
            // sendAll looks for a wake only when the socket is full, which a fast reader may never
            // let happen. This check lets stop() end such a flood, and doing it once in 1024
            // replies avoids taking the lock for each.
            if (number % 1024 == 0 && head_.interrupted())
                return false;
            // The time is taken anew for every reply, just before it is sent, so time spent
            // blocked on earlier replies does not count as latency of this one.
            if (!sendAll(BuildFloodReply(number, options_.floodBodyLength, MonotonicNs())))
                return false;
        }
        return true;
    }

    // Blocks in poll() while the console does not read, and gives up when woken by stop/closeClient.
    bool sendAll(std::string_view data)
    {
        while (!data.empty() && fd_ >= 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
            // SIGPIPE would end the process. send() may take only part of the data, hence the
            // loop.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The client socket is non-blocking, so a full send buffer ends up here, where the
                // wait can also watch the eventfd. A blocking send could not be woken by stop().
                std::array<pollfd, 2> fds{{{fd_, POLLOUT, 0}, {head_.wakeFd_, POLLIN, 0}}};
                if (::poll(fds.data(), fds.size(), -1) > 0 && fds[1].revents != 0) {
                    head_.drainWake();
                    if (head_.interrupted())
                        return false;
                }
                continue;
            }
            return false; // the console has gone
        }
        return data.empty();
    }

    std::string garbageBytes()
    {
        std::uniform_int_distribution<int> count(1, 8);
        // 255 outcomes for the 255 allowed values: 0 stays 0, and 1 to 254 become 2 to 255, which
        // steps over 1, the SOH.
        std::uniform_int_distribution<int> value(0, 254);
        std::string bytes(static_cast<std::size_t>(count(random_)), '\0');
        for (char& byte : bytes) {
            const int v = value(random_);
            byte = static_cast<char>(v == 0 ? 0 : v + 1); // every byte value except SOH
        }
        return bytes;
    }

    HeadSimulator& head_;
    const Options& options_;
    int fd_;
    const int number_;
    FrameParser parser_;
    std::string held_;
    int answered_ = 0;
    bool open_ = true;
    std::minstd_rand random_;
    bool running_ = false; // a measurement run is on: readings stream at Options::streamRate
    Clock::time_point runStart_;
    Clock::time_point nextReading_;
    Clock::time_point lastReceived_;
    std::uint64_t streamed_ = 0;
};

HeadSimulator::HeadSimulator(Options options) : options_(std::move(options))
{
    state_.tiles = options_.tiles;
}

// The thread uses this object, so it has to be joined before the members go away.
HeadSimulator::~HeadSimulator()
{
    stop();
}

int HeadSimulator::start()
{
    const auto fail = [this](const std::string& why) {
        std::lock_guard lock(mutex_);
        error_ = why;
        if (listenFd_ >= 0)
            ::close(listenFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        listenFd_ = wakeFd_ = -1;
        return -1;
    };
    if (thread_.joinable() || listenFd_ >= 0)
        return fail("the head is already started");

    sockaddr_in address{};
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (options_.port < 0 || options_.port > 65535)
        return fail("port " + std::to_string(options_.port) + " is out of range");
    // The head is a test peer: it stays on this machine unless asked otherwise.
    if (const std::string why = ListenAddress(options_, address); !why.empty())
        return fail(why);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return fail(SystemError("socket"));
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(SystemError("bind " + options_.address + ":" + std::to_string(options_.port)));
    if (::listen(listenFd_, 8) != 0)
        return fail(SystemError("listen"));
    socklen_t length = sizeof address;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(SystemError("getsockname"));
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return fail(SystemError("eventfd"));

    port_ = ntohs(address.sin_port);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false; // a head that was stopped may be started again
    }
    thread_ = std::thread(&HeadSimulator::run, this);
    return port_;
}

// Can be called again, or without start(): wake() does nothing without a descriptor and there is
// no thread to join.
void HeadSimulator::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    // The descriptors are closed only after the join, because until then the thread may be polling
    // them.
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

std::string HeadSimulator::lastError() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// Returns a copy made under the lock, so the caller can read it while the head goes on recording.
// It stays empty when Options::record is off.
std::vector<ReceivedFrame> HeadSimulator::frames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

std::string HeadSimulator::receivedBytes() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

bool HeadSimulator::waitForFrames(std::size_t count, int timeoutMs) const
{
    std::unique_lock lock(mutex_);
    // Tests a counter rather than the size of frames_, so waiting also works with recording off.
    // The count runs across connections, and a count already reached returns true at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frameCount_ >= count; });
}

bool HeadSimulator::waitForConnections(int count, int timeoutMs) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connections_ >= count; });
}

int HeadSimulator::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

// Only asks for the close and returns before it has happened. Without a client it does nothing.
void HeadSimulator::closeClient()
{
    {
        std::lock_guard lock(mutex_);
        if (!clientOpen_)
            return;
        closeRequested_ = true;
    }
    wake();
}

void HeadSimulator::run()
{
    for (;;) {
        std::array<pollfd, 2> fds{{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            print(SystemError("poll"));
            return;
        }
        if (fds[1].revents != 0) {
            drainWake();
            if (interrupted())
                return;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // While a Session runs, nothing is accepted, and further clients wait in the listen queue.
        // SOCK_NONBLOCK is what sendAll needs in order to wait in poll() instead of in send().
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        // Pieces of a reply must leave as the options cut them, not merged by Nagle's algorithm.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

        int number = 0;
        {
            // The new connection starts without a pending close request, in the same locked step
            // that makes it visible to closeClient().
            std::lock_guard lock(mutex_);
            number = ++connections_;
            clientOpen_ = true;
            closeRequested_ = false;
        }
        changed_.notify_all();
        print("connection " + std::to_string(number) + " from " + PeerText(peer));
        {
            // The inner block makes the destructor close the socket before the connection is
            // reported as closed.
            Session session(*this, fd, number);
            session.serve();
        }
        print("connection " + std::to_string(number) + " closed");
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            clientOpen_ = false;
            closeRequested_ = false;
            // The Session may already have drained the wake sent by stop(), so the flag has to be
            // read here; going back to poll() could wait forever.
            stopping = stopping_;
        }
        changed_.notify_all();
        if (stopping)
            return;
    }
}

void HeadSimulator::wake() const
{
    if (wakeFd_ < 0)
        return;
    // Writes add up in the eventfd's counter, so several wakes before a drain merge into one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void HeadSimulator::drainWake() const
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
}

// Reads the flags without clearing them, so sendAll, serve() and run() can each see the same
// request on the way out.
bool HeadSimulator::interrupted() const
{
    std::lock_guard lock(mutex_);
    return stopping_ || closeRequested_;
}

// Returns true once the time has passed and false if the connection should end. The deadline is
// fixed at the start, so wakes that turn out to mean nothing do not lengthen the wait.
bool HeadSimulator::pause(int ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounds up, so a remaining 0.4 ms becomes a wait of 1 ms. Rounded down it would be 0 and
        // the pause would end early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd wakeup{wakeFd_, POLLIN, 0};
        if (::poll(&wakeup, 1, static_cast<int>(left.count())) > 0) {
            drainWake();
            if (interrupted())
                return false;
        }
    }
}

void HeadSimulator::record(const ReceivedFrame& frame)
{
    // Garbage is printed by handle() but not counted, so waitForFrames is not released by noise.
    if (frame.garbage)
        return;
    {
        std::lock_guard lock(mutex_);
        ++frameCount_;
        if (options_.record)
            frames_.push_back(frame);
    }
    changed_.notify_all();
}

void HeadSimulator::recordBytes(const char* data, std::size_t size)
{
    if (!options_.record)
        return;
    std::lock_guard lock(mutex_);
    received_.append(data, size);
}

void HeadSimulator::print(const std::string& line) const
{
    if (options_.quiet)
        return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so a program reading the output through a pipe sees each frame when it
    // happens.
    std::fflush(stdout);
}

} // namespace drav::sim
