// SPDX-License-Identifier: MIT
#include "sim/HeadFleet.h"

#include "sim/HeadReply.h"
#include "sim/ListenAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
#include <deque>
#include <random>

namespace drav::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Readings and flood replies are made only while fewer bytes than this wait for the console, so a
// console that reads slowly holds the head back instead of filling its memory.
constexpr std::size_t kOutputWindow = 256 * 1024;
// Most readings one call of streamReadings makes for a head that has fallen behind; the rest of
// the backlog is dropped, so that one late head cannot hold up the loop.
constexpr int kMaxCatchUp = 16;
constexpr std::size_t kReadBuffer = 65536;
constexpr int kReadsPerEvent = 4; // then the other heads get their turn

// Upper half of an epoll tag: tells run() which sort of descriptor an event belongs to.
enum class Kind : std::uint64_t { Wake = 0, Listener = 1, Connection = 2 };

// Packs the kind into the high 32 bits and the head's index into the low 32, so the connection of
// head 3 is 0x200000003. run() takes it apart with the same shift and mask, so the two must change
// together.
std::uint64_t Tag(Kind kind, std::size_t index)
{
    return (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint64_t>(index);
}

// Unlike the wall clock, CLOCK_MONOTONIC does not jump when the system time is set.
std::uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
}

Clock::duration Millis(int ms)
{
    return std::chrono::milliseconds(ms);
}

} // namespace

// Everything one head owns. Apart from start() and stop(), the fleet's thread works on it alone,
// hence no lock. `options` may point at `own` in the same object, so a Head must stay where it was
// allocated.
struct HeadFleet::Head {
    // How the connection ends once the chunk has been sent: Close is an ordinary close, Reset
    // drops the connection with an RST.
    enum class End { None, Close, Reset };
    // Bytes that leave once `due` has come, in order; a flood makes its replies as the console reads.
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
        End end = End::None;
        // Flood replies still to be made. The chunk stays at the front of the queue until this
        // reaches 0, so later chunks wait behind the flood.
        int floodLeft = 0;
    };

    std::size_t index = 0;
    const Options* options = nullptr;
    Options own;       // the options of a head with a misbehaviour of its own
    bool deaf = false; // reads nothing more after its first reply
    bool stoppedReading = false;
    int port = -1;
    int listenFd = -1;
    // Not touched by forgetConnection(), so it lives on from one connection to the next, as do
    // `connections` and `random`.
    HeadState state;
    int connections = 0;

    // The connection being served; fd is -1 while there is none.
    int fd = -1;
    FrameParser parser;
    // Together with idleMs this gives the moment at which a held unit is flushed.
    Clock::time_point lastReceived;
    std::deque<Chunk> scheduled;
    Clock::time_point lastDue; // replies leave one after another: a delay starts when the previous one left
    std::string out;
    // Bytes of `out` ahead of this offset have been sent already; pump() drops them later in one
    // go.
    std::size_t outStart = 0;
    // Mirrors whether EPOLLOUT is registered for fd, so watchOutput() can skip a call that changes
    // nothing.
    bool watchingOutput = false;
    End ending = End::None; // a chunk that ends the connection has been queued for sending
    bool answering = true;  // false once a reply that ends the connection is scheduled
    // First reply of a pair, kept back until the second one joins it.
    std::string held;
    // Units answered on this connection, counted even when the head is silent; closeAfter, the
    // deaf heads and the burst or flood after the first reply go by it.
    int answered = 0;
    std::uint32_t floodNumber = 0;
    bool running = false;
    Clock::time_point runStart;
    // Planned time of the next reading; it means something only while `running` is set.
    Clock::time_point nextReading;
    std::uint64_t streamed = 0;
    std::minstd_rand random;

    std::size_t pendingOut() const { return out.size() - outStart; }

    // Puts the per-connection fields back to their idle values. It does not close fd, so the
    // caller must have done that, or the descriptor leaks.
    void forgetConnection()
    {
        fd = -1;
        // A new parser also forgets the last sequence digit, so the first frame of the next
        // connection may carry any digit from 1 to 7.
        parser = FrameParser();
        scheduled.clear();
        out.clear();
        outStart = 0;
        watchingOutput = false;
        ending = End::None;
        answering = true;
        held.clear();
        answered = 0;
        floodNumber = 0;
        running = false;
        streamed = 0;
        stoppedReading = false;
    }

    // Needs a streamRate above 0, which answer() checks before it sets `running`. A rate of 20
    // gives 50 ms.
    Clock::duration readingPeriod() const
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options->streamRate));
    }
};

// goodOptions_ is built from the member, since the parameter has been moved from by then. Members
// are initialised in declaration order, so options_ has to be declared first.
HeadFleet::HeadFleet(Options options) : options_(std::move(options)), goodOptions_(WellBehaved(options_)) {}

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// program.
HeadFleet::~HeadFleet()
{
    stop();
}

// Opens the listeners on the caller's thread and starts the fleet's thread last. When this returns
// true, the ports are already listening and ports() gives their real numbers.
bool HeadFleet::start()
{
    const auto fail = [this](const std::string& why) {
        for (auto& head : heads_) {
            if (head->listenFd >= 0)
                ::close(head->listenFd);
        }
        heads_.clear();
        if (epollFd_ >= 0)
            ::close(epollFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
        std::lock_guard lock(mutex_);
        error_ = why;
        ports_.clear();
        return false;
    };
    if (thread_.joinable() || !heads_.empty())
        return fail("the heads are already started");

    sockaddr_in address{};
    // Heads take consecutive ports from options_.port on: 65530 with 6 heads ends at 65535 and
    // passes, with 7 it would need 65536 and is refused. Port 0 is exempt because the system then
    // picks the ports.
    if (options_.port < 0 || options_.port > 65535 || (options_.port > 0 && options_.port + options_.heads - 1 > 65535))
        return fail("port " + std::to_string(options_.port) + " is out of range for " + std::to_string(options_.heads)
                    + " heads");
    if (options_.heads < 1)
        return fail("no heads to serve");
    if (const std::string why = ListenAddress(options_, address); !why.empty())
        return fail(why);

    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        return fail(SystemError("epoll_create1"));
    // Lets stop() wake the loop, which may be waiting in epoll_wait without a time limit.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return fail(SystemError("eventfd"));
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = Tag(Kind::Wake, 0);
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wakeEvent) != 0)
        return fail(SystemError("epoll_ctl"));

    std::vector<int> ports;
    for (int i = 0; i < options_.heads; ++i) {
        auto head = std::make_unique<Head>();
        head->index = static_cast<std::size_t>(i);
        // Heads are numbered from 1 in the options but from 0 in heads_, hence i + 1 here and in
        // `listed`.
        head->options = Misbehaves(options_, i + 1) ? &options_ : &goodOptions_;
        const auto listed = [i](const std::vector<int>& heads) {
            return std::find(heads.begin(), heads.end(), i + 1) != heads.end();
        };
        head->deaf = listed(options_.deafHeads);
        head->state.tiles = options_.tiles;
        // The options objects are shared by pointer among heads, so a head with an extra fault
        // gets its own copy. The copy is made before the pointer is turned to it, and a fault
        // already set for the head stays set.
        if (listed(options_.silentHeads) || listed(options_.garbageHeads)) {
            head->own = *head->options;
            head->own.silent = head->own.silent || listed(options_.silentHeads);
            head->own.garbage = head->own.garbage || listed(options_.garbageHeads);
            head->options = &head->own;
        }
        // A fixed seed per head: its garbage bytes repeat from run to run, yet differ between
        // heads.
        head->random.seed(0x5EEDU + static_cast<unsigned>(i));
        const int port = options_.port == 0 ? 0 : options_.port + i;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        head->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Handed to heads_ before the first check, so that a failure from here on closes this
        // listener along with the earlier ones.
        Head& added = *heads_.emplace_back(std::move(head));
        if (added.listenFd < 0)
            return fail(SystemError("socket"));
        // Lets a restarted simulator bind its port again while old connections still linger in
        // TIME_WAIT.
        const int yes = 1;
        ::setsockopt(added.listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(added.listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return fail(SystemError("bind " + options_.address + ":" + std::to_string(port)));
        if (::listen(added.listenFd, 8) != 0)
            return fail(SystemError("listen"));
        // With port 0 the number is known only after bind, so it is read back from the socket.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(added.listenFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return fail(SystemError("getsockname"));
        added.port = ntohs(bound.sin_port);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = Tag(Kind::Listener, added.index);
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, added.listenFd, &event) != 0)
            return fail(SystemError("epoll_ctl"));
        ports.push_back(added.port);
    }
    {
        // Published in one step after the last head is listening; ports() and connectionCount()
        // may be called from other threads.
        std::lock_guard lock(mutex_);
        ports_ = ports;
        connections_.assign(ports.size(), 0);
    }
    // Must be cleared before the thread starts, or run() would return at once after an earlier
    // stop().
    stopping_ = false;
    thread_ = std::thread(&HeadFleet::run, this);
    return true;
}

// The flag is set before the wake-up is written, so the woken loop finds it set. A second call
// finds no thread, no heads and both descriptors at -1. The ports and connection counts stay
// readable afterwards.
void HeadFleet::stop()
{
    stopping_ = true;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable())
        thread_.join();
    // Only after the join: until then the loop may still be using these descriptors and heads.
    for (auto& head : heads_) {
        if (head->fd >= 0)
            ::close(head->fd);
        if (head->listenFd >= 0)
            ::close(head->listenFd);
    }
    heads_.clear();
    if (epollFd_ >= 0)
        ::close(epollFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
}

std::vector<int> HeadFleet::ports() const
{
    std::lock_guard lock(mutex_);
    return ports_;
}

std::string HeadFleet::lastError() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// `head` counts from 0, and an index out of range gives 0. The numbers are copies kept under the
// lock, because Head::connections belongs to the fleet's thread.
int HeadFleet::connectionCount(std::size_t head) const
{
    std::lock_guard lock(mutex_);
    return head < connections_.size() ? connections_[head] : 0;
}

// One thread serves all heads: it sleeps until a socket event or the nearest timer, handles the
// events, then looks at the timers of every connected head. Handling an event or timer may close
// the connection, hence the repeated checks of fd.
void HeadFleet::run()
{
    std::vector<epoll_event> events(256);
    while (!stopping_) {
        // The nearest timer of any head: a scheduled reply, a reading, the quiet gap that ends a held unit.
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (const auto& head : heads_) {
            if (head->fd < 0)
                continue;
            // A flood that waits for the console to read waits for room, not for a time.
            if (!head->scheduled.empty() && head->ending == Head::End::None
                && (head->scheduled.front().floodLeft == 0 || head->pendingOut() == 0))
                next = std::min(next, head->scheduled.front().due);
            if (head->running)
                next = std::min(next, head->nextReading);
            if (head->parser.buffered() > 0)
                next = std::min(next, head->lastReceived + Millis(head->options->idleMs));
        }
        // -1 waits without a limit: with no timer pending, only a socket or stop() can give the
        // loop work.
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the
            // timer is due. An overdue timer comes out negative and is clamped to 0; the cap of
            // one day keeps the value within an int.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
        }

        const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "drav-head-sim: %s\n", SystemError("epoll_wait").c_str());
            return;
        }
        for (int i = 0; i < count; ++i) {
            const auto kind = static_cast<Kind>(events[static_cast<std::size_t>(i)].data.u64 >> 32);
            const auto index = static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64 & 0xFFFFFFFFU);
            const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
            if (kind == Kind::Wake) {
                // Reading sets the eventfd's counter back to 0; otherwise the level-triggered
                // epoll would report it again at once.
                std::uint64_t drained = 0;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &drained, sizeof drained);
                if (stopping_)
                    return;
                continue;
            }
            Head& head = *heads_[index];
            if (kind == Kind::Listener) {
                accept(head);
                continue;
            }
            if (head.fd < 0)
                continue; // closed earlier in this batch
            if (head.stoppedReading) {
                // Reads nothing; only the console's reset (it closed with bytes unread) ends the connection.
                if ((what & (EPOLLHUP | EPOLLERR)) != 0) {
                    closeConnection(head);
                    continue;
                }
            } else if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                receive(head);
            }
            if (head.fd >= 0 && (what & EPOLLOUT) != 0)
                pump(head);
        }

        // Read again, since handling the events took time and more timers may be due by now.
        const Clock::time_point after = Clock::now();
        for (auto& owned : heads_) {
            Head& head = *owned;
            if (head.fd < 0)
                continue;
            if (head.running && after >= head.nextReading)
                streamReadings(head);
            // A bare setup text has no end mark, so with no SOH behind it this quiet gap is what
            // completes it. It runs ahead of the pump below, so an answer that is due at once
            // leaves in the same pass.
            if (head.fd >= 0 && head.parser.buffered() > 0 && after >= head.lastReceived + Millis(head.options->idleMs))
                handle(head, head.parser.flush());
            if (head.fd >= 0 && !head.scheduled.empty())
                pump(head);
        }
    }
}

void HeadFleet::accept(Head& head)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The accepted socket does not inherit the listener's flags on Linux. Without SOCK_NONBLOCK
    // the recv and send loops would block the thread, and with it every other head.
    const int fd = ::accept4(head.listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // Pieces of a reply must leave as the options cut them, not merged by Nagle's algorithm.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // One connection at a time: the next waits in the listener's backlog until this one has closed.
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, head.listenFd, nullptr);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(Kind::Connection, head.index);
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    // Must come before fd is stored, because it sets fd to -1.
    head.forgetConnection();
    head.fd = fd;
    // Otherwise a delay still planned on the previous connection would hold back the first reply
    // of this one.
    head.lastDue = Clock::now();
    head.connections += 1;
    {
        std::lock_guard lock(mutex_);
        connections_[head.index] = head.connections;
    }
    print(head, "connection " + std::to_string(head.connections) + " from " + PeerText(peer));
}

// Reads at most four full buffers, 256 KiB, per event; what is left stays in the socket and the
// level-triggered epoll reports it again. Replies are only scheduled while reading and leave in
// the pump at the end.
void HeadFleet::receive(Head& head)
{
    std::array<char, kReadBuffer> buffer{};
    for (int reads = 0; reads < kReadsPerEvent && head.fd >= 0; ++reads) {
        const ssize_t got = ::recv(head.fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
            head.lastReceived = Clock::now();
            handle(head, head.parser.feed(buffer.data(), static_cast<std::size_t>(got)));
            // A short read has most likely emptied the socket, so another recv is spared.
            if (static_cast<std::size_t>(got) < buffer.size())
                break;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        // The console has gone: what it left is still reported, but nobody is left to answer.
        head.answering = false;
        handle(head, head.parser.flush());
        closeConnection(head);
        return;
    }
    if (head.deaf && head.answered > 0 && head.fd >= 0) {
        // What the console sends from now on stays in the socket, until its buffers are full.
        head.stoppedReading = true;
        epoll_event event{};
        // EPOLLIN has to go, or the unread bytes would wake the loop without end. EPOLLHUP and
        // EPOLLERR are reported even with an empty mask, which is how run() still notices a reset.
        event.events = head.watchingOutput ? EPOLLOUT : 0U;
        event.data.u64 = Tag(Kind::Connection, head.index);
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, head.fd, &event);
    }
    pump(head);
}

// Garbage is reported but not answered. `answering` is checked for each unit, since an answer may
// end the connection halfway through a batch; the units after it are still printed.
void HeadFleet::handle(Head& head, std::vector<ReceivedFrame> units)
{
    for (ReceivedFrame& unit : units) {
        unit.connection = head.connections;
        print(head, DescribeFrame(unit));
        if (!unit.garbage && head.answering)
            answer(head, unit);
    }
}

// Makes the reply, applies the faults that change its content, then schedules it. The order
// matters: the extra delay goes ahead of the reply, and the close, burst or flood behind it.
void HeadFleet::answer(Head& head, const ReceivedFrame& unit)
{
    const Options& options = *head.options;
    ++head.answered;
    std::string reply = options.silent ? std::string() : ReplyFor(unit, head.state);
    const bool delayed = !reply.empty() && options.replyDelayMs > 0 && unit.ok() && IsReadCommand(unit.body);
    if (unit.ok() && !options.silent && options.streamRate > 0) {
        // A second start during a run is ignored, so the time base and the reading count carry on.
        // The first reading comes one period after the start.
        if (IsStartRunCommand(unit.body) && !head.running) {
            head.running = true;
            head.runStart = Clock::now();
            head.streamed = 0;
            head.nextReading = head.runStart + head.readingPeriod();
        } else if (IsStopRunCommand(unit.body)) {
            // Readings already scheduled still go out, ahead of the reply to this stop.
            head.running = false;
        }
    }
    // Overwrites the length digits behind the lead byte and SOH. As 'G' is no hex digit,
    // ReplyAssembler reads the field as 0 and cuts the reply after 10 bytes.
    if (options.badLength && !reply.empty())
        reply.replace(2, 3, "0G2");
    // The joined pair is shaped and sent as one reply. A first reply that never gets its second is
    // dropped when the connection ends.
    if (options.pair && !reply.empty()) {
        if (head.held.empty()) {
            head.held = std::move(reply);
            reply.clear();
        } else {
            reply = head.held + reply;
            head.held.clear();
        }
    }
    // An empty chunk sends nothing but moves lastDue on, so the reply's own delay adds to it: 200
    // ms here and a delayMs of 50 make 250 ms.
    if (delayed)
        schedule(head, std::string(), options.replyDelayMs);
    if (!reply.empty())
        scheduleShaped(head, std::move(reply));
    // scheduleShaped() may have queued a chunk that ends the connection; nothing queued behind it
    // would be sent.
    if (!head.answering)
        return;
    if (options.closeAfter > 0 && head.answered == options.closeAfter) {
        // The close travels in an empty chunk of its own, so the replies queued earlier leave
        // first.
        schedule(head, std::string(), 0);
        head.scheduled.back().end = Head::End::Close;
        head.answering = false;
        return;
    }
    if (head.answered == 1 && !options.silent) {
        if (options.burstBytes > 0)
            schedule(head, BuildBurst(options.burstBytes), 0);
        if (options.floodCount > 0) {
            schedule(head, std::string(), 0);
            head.scheduled.back().floodLeft = options.floodCount;
        }
    }
}

// Counts the delay from the later of now and the previous chunk's due time: two chunks of 50 ms
// queued together leave after 50 and 100 ms. With delays of 0 or more the due times never fall, so
// looking at the front of the queue is enough.
void HeadFleet::schedule(Head& head, std::string bytes, int delayMs)
{
    const Clock::time_point due = std::max(Clock::now(), head.lastDue) + Millis(delayMs);
    head.lastDue = due;
    head.scheduled.push_back({due, std::move(bytes), Head::End::None, 0});
}

// Garbage is put in front first and counts as part of the reply for the cuts below. Of those, an
// end in mid-reply wins over single bytes, and single bytes over pieces. delayMs applies to the
// first part only; the later parts wait their own interval.
void HeadFleet::scheduleShaped(Head& head, std::string reply)
{
    const Options& options = *head.options;
    if (options.garbage) {
        std::uniform_int_distribution<int> count(1, 8);
        // 255 draws for 255 allowed values: 0 stays 0, 1 becomes 2 and 254 becomes 255.
        std::uniform_int_distribution<int> value(0, 254);
        std::string bytes(static_cast<std::size_t>(count(head.random)), '\0');
        for (char& byte : bytes) {
            const int v = value(head.random);
            byte = static_cast<char>(v == 0 ? 0 : v + 1); // every byte value except SOH
        }
        reply.insert(0, bytes);
    }
    int wait = options.delayMs;
    if (options.resetMid || options.closeMid) {
        // Rounds down: of 15 bytes, 7 are sent. When both options are set, the reset wins.
        schedule(head, reply.substr(0, reply.size() / 2), wait);
        head.scheduled.back().end = options.resetMid ? Head::End::Reset : Head::End::Close;
        head.answering = false;
        return;
    }
    if (options.byteIntervalMs > 0) {
        for (char byte : reply) {
            schedule(head, std::string(1, byte), wait);
            wait = options.byteIntervalMs;
        }
        return;
    }
    if (options.splitPieces > 1) {
        const auto pieces = static_cast<std::size_t>(options.splitPieces);
        for (std::size_t k = 0; k < pieces; ++k) {
            // Neighbouring pieces share their cut, so no byte is lost or sent twice: 10 bytes in 3
            // pieces are cut at 3 and 6, giving 3, 3 and 4. With more pieces than bytes some are
            // empty and are skipped.
            const std::size_t from = k * reply.size() / pieces;
            const std::size_t to = (k + 1) * reply.size() / pieces;
            if (to > from) {
                schedule(head, reply.substr(from, to - from), wait);
                wait = options.splitIntervalMs;
            }
        }
        return;
    }
    schedule(head, std::move(reply), wait);
}

void HeadFleet::streamReadings(Head& head)
{
    for (int caught = 0; head.running && Clock::now() >= head.nextReading; ++caught) {
        if (caught == kMaxCatchUp) {
            // Starts the timetable afresh from now; going on from the old time would leave the
            // head behind for good.
            head.nextReading = Clock::now() + head.readingPeriod();
            break;
        }
        // A console that does not keep up misses readings instead of piling them up here.
        if (head.pendingOut() < kOutputWindow) {
            // Uses the planned time rather than the actual one, so a late wake-up does not distort
            // the values.
            const double seconds = std::chrono::duration<double>(head.nextReading - head.runStart).count();
            const auto values = StreamReading(seconds, ++head.streamed, static_cast<unsigned>(head.index));
            schedule(head, BuildMeasurementReply(values).bytes, 0);
        }
        // Steps from the plan, not from now, so small delays do not add up and slow the rate. It
        // also steps past a reading that was left out.
        head.nextReading += head.readingPeriod();
    }
    pump(head);
}

// Moves due chunks into `out`, sends what the socket takes and carries out a pending end. It may
// close the connection, so callers must check fd before using the head's connection again.
void HeadFleet::pump(Head& head)
{
    const Options& options = *head.options;
    for (bool progress = true; progress && head.fd >= 0;) {
        progress = false;
        const Clock::time_point now = Clock::now();
        while (!head.scheduled.empty() && head.ending == Head::End::None && head.scheduled.front().due <= now) {
            Head::Chunk& chunk = head.scheduled.front();
            head.out += chunk.bytes;
            // A flood chunk can stay at the front over several calls; without this its bytes would
            // be added each time.
            chunk.bytes.clear();
            while (chunk.floodLeft > 0 && head.pendingOut() < kOutputWindow) {
                head.out += BuildFloodReply(++head.floodNumber, options.floodBodyLength, MonotonicNs());
                --chunk.floodLeft;
            }
            if (chunk.floodLeft > 0)
                break; // more once the console has read
            // Taken over only when the chunk is used up. From then on no further chunk is queued,
            // and the connection ends once `out` is empty.
            head.ending = chunk.end;
            head.scheduled.pop_front();
        }

        while (head.pendingOut() > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
            // default end the whole process.
            const ssize_t sent = ::send(head.fd, head.out.data() + head.outStart, head.pendingOut(), MSG_NOSIGNAL);
            if (sent > 0) {
                head.outStart += static_cast<std::size_t>(sent);
                progress = true;
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            closeConnection(head); // the console has gone
            return;
        }
        if (head.outStart == head.out.size()) {
            head.out.clear();
            head.outStart = 0;
        } else if (head.outStart > kOutputWindow) {
            // Sent bytes are cut off only beyond 256 KiB, so that not every partial send moves the
            // rest of the string.
            head.out.erase(0, head.outStart);
            head.outStart = 0;
        }
        // Only a flood waiting for room can go on at once; anything else waits for its time.
        progress
            = progress && head.pendingOut() == 0 && !head.scheduled.empty() && head.scheduled.front().floodLeft > 0;
    }
    if (head.fd < 0)
        return;
    if (head.pendingOut() == 0 && head.ending != Head::End::None) {
        if (head.ending == Head::End::Reset) {
            // Lingering switched on with a time of 0 makes close() discard unsent data and send an
            // RST instead of the normal FIN.
            const linger abort{1, 0};
            ::setsockopt(head.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        closeConnection(head);
        return;
    }
    // EPOLLOUT is asked for only while bytes wait: a socket with room is always writable and would
    // keep the loop from sleeping.
    watchOutput(head, head.pendingOut() > 0);
}

// Does nothing without a connection. Otherwise it puts the listener back into epoll, which
// accept() had taken out, so a console waiting in the backlog gets its turn.
void HeadFleet::closeConnection(Head& head)
{
    if (head.fd < 0)
        return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, head.fd, nullptr);
    ::close(head.fd);
    head.forgetConnection();
    print(head, "connection " + std::to_string(head.connections) + " closed");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(Kind::Listener, head.index);
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, head.listenFd, &event);
}

void HeadFleet::watchOutput(Head& head, bool on)
{
    if (head.watchingOutput == on)
        return;
    epoll_event event{};
    // epoll_ctl replaces the whole mask, so EPOLLIN must be given again here, except for a head
    // that has stopped reading.
    event.events = (head.stoppedReading ? 0U : EPOLLIN) | (on ? EPOLLOUT : 0U);
    event.data.u64 = Tag(Kind::Connection, head.index);
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, head.fd, &event);
    head.watchingOutput = on;
}

void HeadFleet::print(const Head& head, const std::string& line) const
{
    if (options_.quiet)
        return;
    // The port tells the heads apart in the shared output. The flush lets a program reading
    // through a pipe see each line at once.
    const std::string text = std::to_string(head.port) + ": " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace drav::sim
