// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace drav {

// Calls posted from other threads (a script's engine, the memory watch), run in order on the thread this
// object lives on, from its event loop. Each call and the event that wakes the thread for it are handed
// over under a mutex of the project's own, so that ThreadSanitizer sees every hand-off; it does not see the
// one inside Qt's event queue.
class ThreadHandOff : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ThreadHandOff() override;

    // From any thread.
    void post(std::function<void()> call);

protected:
    bool event(QEvent* event) override;

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_calls; // under m_mutex
    bool m_wakePending = false;                // under m_mutex
};

} // namespace drav
