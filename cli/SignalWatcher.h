// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <thread>

class QSocketNotifier;

namespace drav::cli {

// Turns SIGINT and SIGTERM into calls, safely: the handler only writes the signal's number into a pipe.
// A thread of the watcher reads it and calls `onAnyThread` at once (it must be safe from another thread:
// it stops running JavaScript, which holds the main thread while it loops); then the main thread's event
// loop gets the number through a second pipe and calls `onMainThread` (which ends the waits there).
// A second signal of the same kind ends the process at once, as it would without drav's handler. Until drav
// ends, the thread asks again every 100 ms, and ends the process itself 10 s after the signal.
class SignalWatcher {
public:
    SignalWatcher(std::function<void(int)> onAnyThread, std::function<void(int)> onMainThread);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void run();
    void deliver();

    std::function<void(int)> m_onAnyThread;
    std::function<void(int)> m_onMainThread;
    int m_signalPipe[2] = {-1, -1}; // handler -> watcher thread
    int m_mainPipe[2] = {-1, -1};   // watcher thread -> main thread
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::thread m_thread;
};

} // namespace drav::cli
