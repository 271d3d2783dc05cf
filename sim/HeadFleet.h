// SPDX-License-Identifier: MIT
#pragma once

#include "sim/FrameParser.h"
#include "sim/HeadOptions.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drav::sim {

// Many simulated heads in one process, for fleet tests and benchmarks: Options::heads listening
// sockets (ports PORT..PORT+N-1, or N free ports when the port is 0), each head serving one console
// connection at a time as HeadSimulator does (the next waits in the backlog), with a state of its own:
// its parser, its read counter, its measurement run, its misbehaviour.
//
// One thread serves every head with epoll; nothing blocks it. A reply's delays (--reply-delay,
// --delay, --split, --byte-interval) are timers, so a slow head never holds up another, and replies
// leave from a per-connection queue as the console takes them. The misbehaviour options apply to the
// heads that Options::badHeads names (all heads when it is empty); every other head is well behaved.
//
// Differences from HeadSimulator: the head goes on reading while a delayed reply waits (replies still
// leave in order), a reply queued for a console that has closed is dropped, and nothing is recorded.
class HeadFleet {
public:
    explicit HeadFleet(Options options);
    ~HeadFleet();
    HeadFleet(const HeadFleet&) = delete;
    HeadFleet& operator=(const HeadFleet&) = delete;

    // Binds every head's port, listens and starts the thread. False with lastError() set on an address
    // that HeadSimulator would refuse, a port in use (nothing stays bound then), or a second start.
    bool start();
    // Wakes and joins the thread and closes every socket; safe to call more than once.
    void stop();

    // The heads' bound ports in head order; empty before start().
    std::vector<int> ports() const;
    std::string lastError() const;
    // Connections accepted by head `head` (0-based) so far.
    int connectionCount(std::size_t head) const;

private:
    struct Head;

    void run();
    void accept(Head& head);
    void receive(Head& head);
    void handle(Head& head, std::vector<ReceivedFrame> units);
    void answer(Head& head, const ReceivedFrame& unit);
    void schedule(Head& head, std::string bytes, int delayMs);
    void scheduleShaped(Head& head, std::string reply);
    void streamReadings(Head& head);
    void pump(Head& head);
    void closeConnection(Head& head);
    void watchOutput(Head& head, bool on);
    void print(const Head& head, const std::string& line) const;

    const Options options_;
    const Options goodOptions_;
    std::vector<std::unique_ptr<Head>> heads_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::vector<int> ports_;
    std::vector<int> connections_;
    std::string error_;
};

} // namespace drav::sim
