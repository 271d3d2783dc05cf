// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <functional>
#include <thread>

// The receiver thread of one connection: a std::thread with a stop request that wakes it while it waits
// for the socket, so that the engine can stop it and join it without delay.
class ReceiverThread {
public:
    ReceiverThread();
    ~ReceiverThread();
    ReceiverThread(const ReceiverThread&) = delete;
    ReceiverThread& operator=(const ReceiverThread&) = delete;

    void start(std::function<void(ReceiverThread&)> body);
    // From the engine's thread: wakes the thread, asks it to end and joins it.
    void stop();
    // From start() until the body has returned, by itself (the head went away) or through stop().
    bool running() const { return m_running.load(std::memory_order_acquire); }

    enum class Wait { Readable, Stopped, Failed };
    // Waits in the kernel until `socket` is readable (as its low-water mark says) or a stop is requested.
    Wait waitReadable(int socket);
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }

private:
    int m_stopFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
