// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <thread>

class QSocketNotifier;

namespace drav::cli {

// Turns SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM into calls. All are blocked in every thread (BlockSignals(), first thing in
// main, before any thread exists), so the kernel hands them to no thread at all: the watcher's own thread
// reads them from a signalfd. No handler runs in whatever a thread happens to be doing, and a main thread
// that spins in a script's endless loop cannot hold a signal back. The thread calls `onAnyThread` at once
// (it must be safe from another thread: it stops running JavaScript), then the main thread's event loop
// gets the number through a pipe and calls `onMainThread` (which ends the waits there). Until drav ends the
// thread asks again every 100 ms, and 10 s after the signal it ends the process itself. A second signal of
// the same kind ends the process at once, as it would without drav.
//
// A standard output that is a pipe or a socket is watched too: when its reader goes away (`drav ... |
// head -2`), the watcher treats it as SIGPIPE (which the process ignores, so that no write kills it
// before the head has left remote mode).
class SignalWatcher {
public:
    // Blocks the watched signals in the calling thread and so in every thread it starts afterwards.
    static void BlockSignals();

    // `outputFd`: the standard output to watch, or -1.
    SignalWatcher(std::function<void(int)> onAnyThread, std::function<void(int)> onMainThread, int outputFd = -1);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void run();
    void deliver();

    std::function<void(int)> m_onAnyThread;
    std::function<void(int)> m_onMainThread;
    int m_signalFd = -1;          // the watched signals, read by the watcher thread
    int m_outputFd = -1;          // a pipe or socket whose reader's end is watched; -1 once it has gone
    int m_stopPipe[2] = {-1, -1}; // the destructor -> the watcher thread
    int m_mainPipe[2] = {-1, -1}; // the watcher thread -> the main thread
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::thread m_thread;
};

} // namespace drav::cli
