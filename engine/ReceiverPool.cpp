// SPDX-License-Identifier: MIT
#include "engine/ReceiverPool.h"

#include "protocol/ReplyAssembler.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace drav {

namespace {

// An epoll tag: the connection's number, and whether the event is its queue's room wake-up. Numbers
// start at 1, so the tag 0 is the pool's own wake-up.
constexpr std::uint64_t kWakeTag = 0;

std::uint64_t Tag(std::uint64_t id, bool room)
{
    return (id << 1) | (room ? 1U : 0U);
}

} // namespace

class ReceiverPool::Connection {
public:
    Connection(int fd, ReplyQueue& replyQueue) : socket(fd), queue(&replyQueue) {}

    const int socket;
    ReplyQueue* const queue;
    std::uint64_t id = 0;
    std::atomic<bool> running{true};

    // Held by the pool's thread while it serves the connection, and by stop(): whoever holds it and
    // finds neither flag set may use the socket and the queue.
    std::mutex mutex;
    bool stopped = false;
    bool ended = false;
    bool watching = false; // the socket is in the epoll set
    int roomFd = -1;       // the queue's room wake-up, once it is in the epoll set
    int lowWater = 0;
    ReplyAssembler assembler;
    NoiseStretch noise;
    std::optional<Reply> held; // cut, and waiting for room in the queue
};

namespace {

std::atomic<bool> g_servedByEngine{false};

} // namespace

std::shared_ptr<ReceiverPool> ReceiverPool::shared()
{
    // Thread-safe on first use; the pool's thread is joined when the last handle goes, at the latest at
    // exit.
    static const std::shared_ptr<ReceiverPool> pool(new ReceiverPool(g_servedByEngine.load()));
    return pool;
}

void ReceiverPool::ServeOnEngineThread()
{
    g_servedByEngine.store(true);
}

ReceiverPool::ReceiverPool(bool servedByEngine) : m_buffer(size_t(kReadBudget)), m_servedByEngine(servedByEngine)
{
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epollFd < 0 || m_wakeFd < 0)
        throw std::runtime_error("the receiver's epoll or eventfd could not be created");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &event) != 0)
        throw std::runtime_error("epoll_ctl failed");
}

ReceiverPool::~ReceiverPool()
{
    m_engineWatch.reset();
    m_stopping.store(true, std::memory_order_release);
    wake();
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_wakeFd);
    ::close(m_epollFd);
}

std::shared_ptr<ReceiverPool::Connection> ReceiverPool::start(int socket, ReplyQueue& queue)
{
    auto connection = std::make_shared<Connection>(socket, queue);
    {
        std::lock_guard life(m_lifeMutex);
        bool startThread = false;
        {
            std::lock_guard lock(m_mutex);
            connection->id = m_nextId++;
            m_connections.emplace(connection->id, connection);
            ++m_active;
            if (!m_servedByEngine) {
                startThread = !m_threadOn;
                m_threadOn = true;
            }
        }
        if (m_servedByEngine && !m_engineWatch) {
            m_engineWatch = std::make_unique<QSocketNotifier>(m_epollFd, QSocketNotifier::Read);
            QObject::connect(m_engineWatch.get(), &QSocketNotifier::activated, [this] { serveOnEngineThread(); });
        }
        if (startThread) {
            // A thread that decided to end (its last connection ended) returns at once.
            if (m_thread.joinable())
                m_thread.join();
            m_thread = std::thread(&ReceiverPool::run, this);
        }
    }
    std::lock_guard lock(connection->mutex);
    // The pool's thread does the reading, from the first byte on.
    arm(*connection);
    if (connection->ended)
        wake(); // the thread ends if that was the only connection
    return connection;
}

void ReceiverPool::stop(const std::shared_ptr<Connection>& connection)
{
    if (!connection)
        return;
    std::lock_guard life(m_lifeMutex);
    {
        std::lock_guard lock(connection->mutex);
        if (connection->stopped)
            return;
        connection->stopped = true;
        if (!connection->ended) {
            // What was read and cut still goes to the engine, which takes it after the stop.
            end(*connection, -1);
        }
    }
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        m_connections.erase(connection->id);
        last = m_active == 0;
    }
    if (last && m_thread.joinable()) {
        // The thread sees that nothing is left and ends; it is gone when the last stop returns.
        wake();
        m_thread.join();
    }
    if (last && m_engineWatch) {
        // Nothing is received any more: the engine's thread stops watching (also before the end of the
        // application, which the watch must not outlive). Not at once: this may run in the watch's own turn.
        QSocketNotifier* watch = m_engineWatch.release();
        watch->setEnabled(false);
        if (QCoreApplication::instance())
            watch->deleteLater();
        else
            delete watch;
    }
}

bool ReceiverPool::running(const std::shared_ptr<Connection>& connection)
{
    return connection && connection->running.load(std::memory_order_acquire);
}

void ReceiverPool::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void ReceiverPool::retire()
{
    std::lock_guard lock(m_mutex);
    --m_active;
}

void ReceiverPool::run()
{
    std::array<epoll_event, 256> events{};
    for (;;) {
        const int count = ::epoll_wait(m_epollFd, events.data(), int(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::lock_guard lock(m_mutex);
            m_threadOn = false;
            return;
        }
        if (!handle(events.data(), count))
            return;
        std::lock_guard lock(m_mutex);
        if (m_active == 0) {
            // The last connection ended or was stopped; the next start() starts a new thread.
            m_threadOn = false;
            return;
        }
    }
}

void ReceiverPool::serveOnEngineThread()
{
    // Level-triggered: what is left after this batch makes the set readable again.
    std::array<epoll_event, 256> events{};
    const int count = ::epoll_wait(m_epollFd, events.data(), int(events.size()), 0);
    if (count > 0)
        handle(events.data(), count);
}

bool ReceiverPool::handle(const epoll_event* events, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            std::uint64_t drained = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &drained, sizeof drained);
            if (m_stopping.load(std::memory_order_acquire))
                return false;
            continue;
        }
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(m_mutex);
            const auto found = m_connections.find(tag >> 1);
            if (found == m_connections.end())
                continue; // stopped or ended earlier in this batch
            connection = found->second;
        }
        std::lock_guard lock(connection->mutex);
        serve(*connection, (tag & 1U) != 0);
    }
    return true;
}

// The caller holds the connection's mutex.
void ReceiverPool::serve(Connection& connection, bool roomWakeUp)
{
    if (connection.stopped || connection.ended)
        return;
    if (roomWakeUp)
        connection.queue->takeRoomWakeUp();
    if (!postReady(connection)) {
        waitForRoom(connection);
        return;
    }
    qsizetype left = kReadBudget;
    while (left > 0) {
        const qsizetype wanted = std::min<qsizetype>(left, qsizetype(m_buffer.size()));
        const ssize_t got = ::recv(connection.socket, m_buffer.data(), size_t(wanted), MSG_DONTWAIT);
        if (got > 0) {
            connection.assembler.append(m_buffer.data(), got);
            left -= got;
            if (!postReady(connection)) {
                waitForRoom(connection);
                return;
            }
            if (got < wanted)
                break; // the socket is empty for now; epoll says when more comes
            continue;
        }
        if (got == 0) {
            // The head closed the connection; never taken as reply bytes.
            end(connection, 0);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        end(connection, errno);
        return;
    }
    // A socket that still holds bytes after its budget is reported again by epoll, after the other ready ones.
    arm(connection);
}

void ReceiverPool::waitForRoom(Connection& connection)
{
    // Nothing more is read until the engine takes items; the head's flow control holds it meanwhile.
    watchSocket(connection, false);
    if (connection.roomFd >= 0)
        return;
    // The queue makes its wake-up only now, the first time it is full, and it stays in the set until the end.
    const int fd = connection.queue->roomFd();
    if (fd < 0) {
        end(connection, EMFILE);
        return;
    }
    epoll_event room{};
    room.events = EPOLLIN;
    room.data.u64 = Tag(connection.id, true);
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &room) != 0) {
        end(connection, errno);
        return;
    }
    connection.roomFd = fd;
}

void ReceiverPool::arm(Connection& connection)
{
    // Wake when the next decision can be made: 8 bytes of a reply, then the rest of it.
    const int lowWater
        = int(std::clamp<qsizetype>(connection.assembler.bytesWanted(), 1, qsizetype(ReplyAssembler::kMaxReplySize)));
    if (lowWater != connection.lowWater) {
        ::setsockopt(connection.socket, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        connection.lowWater = lowWater;
    }
    watchSocket(connection, true);
}

bool ReceiverPool::postReady(Connection& connection)
{
    for (;;) {
        if (!connection.held) {
            connection.held = connection.noise.take();
            if (!connection.held) {
                std::optional<Reply> cut = connection.assembler.takeReply();
                if (!cut)
                    return true;
                connection.noise.add(std::move(*cut));
                continue;
            }
        }
        if (!connection.queue->hasRoom())
            return false;
        connection.queue->post(ReceivedItem{ReceivedItem::Kind::Reply, std::move(*connection.held), 0});
        connection.held.reset();
    }
}

// The caller holds the connection's mutex. `error` -1: a stop, which posts no End item.
void ReceiverPool::end(Connection& connection, int error)
{
    watchSocket(connection, false);
    if (connection.roomFd >= 0) {
        ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, connection.roomFd, nullptr);
        connection.roomFd = -1;
    }
    // Without waiting for room: at most one round's replies, and a stretch of noise that the end cut off,
    // which is still logged as one line.
    if (connection.held) {
        connection.queue->post(ReceivedItem{ReceivedItem::Kind::Reply, std::move(*connection.held), 0});
        connection.held.reset();
    }
    while (auto cut = connection.assembler.takeReply())
        connection.noise.add(std::move(*cut));
    connection.noise.finish();
    while (auto item = connection.noise.take())
        connection.queue->post(ReceivedItem{ReceivedItem::Kind::Reply, std::move(*item), 0});
    if (error >= 0)
        connection.queue->post(ReceivedItem{ReceivedItem::Kind::End, {}, error});
    connection.ended = true;
    connection.running.store(false, std::memory_order_release);
    retire();
}

void ReceiverPool::watchSocket(Connection& connection, bool on)
{
    if (on == connection.watching)
        return;
    // Taken out of the set rather than left in it without events: a hang-up or an error is reported even
    // then, and would wake the thread again and again while the queue is full.
    if (on) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = Tag(connection.id, false);
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, connection.socket, &event) != 0) {
            const int error = errno;
            end(connection, error == ENOENT || error == EBADF ? EBADF : error);
            return;
        }
    } else {
        ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, connection.socket, nullptr);
    }
    connection.watching = on;
}

} // namespace drav
