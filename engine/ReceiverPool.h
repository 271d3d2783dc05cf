// SPDX-License-Identifier: MIT
#pragma once

#include "engine/ReplyQueue.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
struct epoll_event;

namespace drav {

// The receiver of every open connection of the process: one thread that waits on all their sockets
// with epoll, reads, cuts replies and posts them into each connection's ReplyQueue. Fifty heads cost
// the same one thread as one head. The thread runs while at least one connection is received: it starts
// with the first and ends with the last (the end of its stream or a stop), so a process without a
// connection has no receiver thread, as before.
//
// One thread is enough: per reply it only cuts and posts (a few microseconds), which is far below what
// one core does for hundreds of heads, and the engine's thread that takes the replies is one thread too.
// A connection never holds the thread up: while its queue is at its bound its socket is taken out of
// the epoll set until the engine takes items (the queue's room wake-up, which is in the set as well), so
// the head's own TCP flow control holds it back; and a socket gives at most kReadBudget bytes per round
// before the other ready sockets are served.
class ReceiverPool {
public:
    // Bytes read from one socket per round, then the other sockets get their turn.
    static constexpr qsizetype kReadBudget = 64 * 1024;

    // The one pool of the process, created on first use; it ends (its thread joined) at exit, once the
    // last owner of a handle let it go.
    static std::shared_ptr<ReceiverPool> shared();
    // For a process that drives its heads from one engine thread and shows nothing (drav): the pool is
    // served from that thread's event loop, which waits on the pool's epoll set with everything else, and
    // no receiver thread runs. A reply then reaches the session without waking a second thread, which is
    // what a command's round trip costs most on a busy or virtual machine. Called before the process's
    // first connection; every connection is then started and stopped on that one thread.
    static void ServeOnEngineThread();

    ~ReceiverPool();
    ReceiverPool(const ReceiverPool&) = delete;
    ReceiverPool& operator=(const ReceiverPool&) = delete;

    class Connection;
    // From the engine's thread: starts receiving from `socket` into `queue` (both stay valid until
    // stop()). Items are posted as the receiver thread used to: replies in order, then one End item with
    // the error (0 when the head closed the connection).
    std::shared_ptr<Connection> start(int socket, ReplyQueue& queue);
    // From the engine's thread: when it returns, the pool does not touch the connection's socket or queue
    // again and posts nothing more for it. What was read and cut is posted first, without waiting for room.
    void stop(const std::shared_ptr<Connection>& connection);
    // From start() until the End item was posted or stop() was called.
    static bool running(const std::shared_ptr<Connection>& connection);

private:
    explicit ReceiverPool(bool servedByEngine);
    void run();
    // One batch of what epoll reports (at most 256 events): false when the thread is to end.
    bool handle(const epoll_event* events, int count);
    // The engine thread's turn, when the epoll set is readable.
    void serveOnEngineThread();
    void serve(Connection& connection, bool roomWakeUp);
    // Posts every reply that is ready; false when the queue reached its bound first.
    bool postReady(Connection& connection);
    void end(Connection& connection, int error);
    // The queue is at its bound: the socket leaves the epoll set and the queue's room wake-up joins it.
    void waitForRoom(Connection& connection);
    // Waits for the socket again, with the low-water mark the reply being cut asks for.
    void arm(Connection& connection);
    void watchSocket(Connection& connection, bool on);
    void wake();
    // Once per connection, when it ends or is stopped.
    void retire();

    int m_epollFd = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_stopping{false};
    std::vector<char> m_buffer; // the pool's thread only

    std::mutex m_mutex; // the fields below up to the thread
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> m_connections;
    std::uint64_t m_nextId = 1;
    int m_active = 0;        // connections neither ended nor stopped
    bool m_threadOn = false; // the thread runs and has not yet decided to end

    std::mutex m_lifeMutex; // starting and joining the thread; never taken by the thread itself
    std::thread m_thread;
    // Served by the engine's thread instead: its watch on the epoll set while connections are received.
    const bool m_servedByEngine;
    std::unique_ptr<QSocketNotifier> m_engineWatch;
};

} // namespace drav
