// SPDX-License-Identifier: MIT
#pragma once

#include "sim/FrameParser.h"
#include "sim/HeadOptions.h"
#include "sim/HeadReply.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drav::sim {

// The simulated sensor head: listens on a TCP port, serves one console connection at a time (the next
// waits in the backlog until the current one has closed), checks every frame, reports it on stdout
// unless quiet, and answers it as ReplyFor() says, shaped by the misbehaviour options. With
// Options::streamRate it also sends readings of its own while the console's measurement run is on, and
// with Options::replyDelayMs it waits before each reading it was asked for. HeadFleet serves many heads.
//
// Its accept/serve loop runs on one thread of its own, which every blocking wait shares with an
// eventfd, so stop() and closeClient() take effect at once, also in the middle of a delay or a send.
// A broken frame or a setup text is finished by Options::idleMs of silence from the console.
// The accessors may be called from any thread.
class HeadSimulator {
public:
    explicit HeadSimulator(Options options);
    ~HeadSimulator();
    HeadSimulator(const HeadSimulator&) = delete;
    HeadSimulator& operator=(const HeadSimulator&) = delete;

    // Binds (port 0 takes any free port), listens and starts the thread. Returns the bound port, or -1
    // with lastError() set: an address that is not IPv4, one outside 127.0.0.0/8 without anyAddress,
    // a port in use, or a second start.
    int start();
    // Wakes and joins the thread and closes every socket; safe to call more than once.
    void stop();

    int port() const { return port_; }
    std::string lastError() const;

    // Frames and setup texts of all connections in arrival order (garbage is only printed);
    // empty when Options::record is off.
    std::vector<ReceivedFrame> frames() const;
    std::string receivedBytes() const;
    // Waits until `count` frames and setup texts have arrived in all; false on time-out.
    bool waitForFrames(std::size_t count, int timeoutMs) const;
    // Waits until `count` connections have been accepted in all; false on time-out.
    bool waitForConnections(int count, int timeoutMs) const;
    int connectionCount() const;
    // Closes the connection being served, as a head that goes away; nothing happens without one.
    void closeClient();

private:
    class Session;

    void run();
    void wake() const;
    void drainWake() const;
    bool interrupted() const;
    bool pause(int ms) const;
    void record(const ReceivedFrame& frame);
    void recordBytes(const char* data, std::size_t size);
    void print(const std::string& line) const;

    const Options options_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = -1;
    std::thread thread_;
    HeadState state_; // touched by the head's thread only

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedFrame> frames_;
    std::size_t frameCount_ = 0;
    std::string received_;
    int connections_ = 0;
    bool clientOpen_ = false;
    bool closeRequested_ = false;
    bool stopping_ = false;
    std::string error_;
};

} // namespace drav::sim
