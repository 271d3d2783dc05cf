// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

// Runs work on the window thread for another thread and waits until it has run: the stand-in for a
// synchronous window message from a worker thread. The queue, its wake-up (an eventfd watched by the
// window thread's event loop) and the wait are all the project's own, so that ThreadSanitizer sees
// every hand-off; no Qt object is touched from the worker.
class WindowThreadQueue : public QObject {
    Q_OBJECT
public:
    explicit WindowThreadQueue(QObject* parent = nullptr);
    ~WindowThreadQueue() override;

    // From a worker thread: runs `work` on the window thread and returns once it has returned (true),
    // or returns false at once, without running it, when the queue has been cancelled.
    bool invoke(std::function<void()> work);

    // From the window thread: every waiting and later invoke() returns false; work not yet started is
    // dropped. Used before a worker is stopped, so that it can never wait for a window that waits for it.
    void cancel();
    // From the window thread: accepts work again (for the next worker).
    void reset();

private:
    struct Call {
        std::function<void()> work;
        bool done = false;
    };
    void runPending();

    int m_eventFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_doneChanged;
    std::deque<std::shared_ptr<Call>> m_pending;
    bool m_cancelled = false;
};
