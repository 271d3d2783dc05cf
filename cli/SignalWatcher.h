// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <thread>

class QSocketNotifier;

namespace drav::cli {

// Turns SIGINT and SIGTERM into calls. Both are blocked in every thread (BlockSignals(), first thing in
// main, before any thread exists), so the kernel hands them to no thread at all: the watcher's own thread
// reads them from a signalfd. No handler runs in whatever a thread happens to be doing, and a main thread
// that spins in a script's endless loop cannot hold a signal back. The thread calls `onAnyThread` at once
// (it must be safe from another thread: it stops running JavaScript), then the main thread's event loop
// gets the number through a pipe and calls `onMainThread` (which ends the waits there). Until drav ends the
// thread asks again every 100 ms, and 10 s after the signal it ends the process itself. A second signal of
// the same kind ends the process at once, as it would without drav.
class SignalWatcher {
public:
    // Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts afterwards.
    static void BlockSignals();

    SignalWatcher(std::function<void(int)> onAnyThread, std::function<void(int)> onMainThread);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void run();
    void deliver();

    std::function<void(int)> m_onAnyThread;
    std::function<void(int)> m_onMainThread;
    int m_signalFd = -1;          // SIGINT and SIGTERM, read by the watcher thread
    int m_stopPipe[2] = {-1, -1}; // the destructor -> the watcher thread
    int m_mainPipe[2] = {-1, -1}; // the watcher thread -> the main thread
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::thread m_thread;
};

} // namespace drav::cli
