// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <functional>
#include <thread>

// The receiver thread of one connection: a std::thread with a stop request that wakes it wherever it
// waits (for the socket or in a pause), so that the window can stop it and wait for it without delay.
class ReceiverThread {
public:
    ReceiverThread();
    ~ReceiverThread();
    ReceiverThread(const ReceiverThread&) = delete;
    ReceiverThread& operator=(const ReceiverThread&) = delete;

    void start(std::function<void(ReceiverThread&)> body);
    // From the window thread: asks the thread to end and waits until it has.
    void stop();
    // From start() until the body has returned, by itself (the head went away) or through stop().
    bool running() const { return m_running.load(std::memory_order_acquire); }

    enum class Wait { Readable, Stopped, Failed };
    // Waits in the kernel until `socket` is readable (as its low-water mark says) or a stop is requested.
    Wait waitReadable(int socket);
    // Sleeps for `ms` milliseconds; false when a stop was requested meanwhile.
    bool sleepFor(int ms);
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }

private:
    int m_stopFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
