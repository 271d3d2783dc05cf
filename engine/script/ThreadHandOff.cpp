// SPDX-License-Identifier: MIT
#include "engine/script/ThreadHandOff.h"

#include <QCoreApplication>
#include <QEvent>

namespace drav {

namespace {

const QEvent::Type kHandOffEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

ThreadHandOff::~ThreadHandOff()
{
    // A wake-up still on its way goes with this object; taking the mutex orders its making before that.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void ThreadHandOff::post(std::function<void()> call)
{
    QEvent* wake = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
        if (!m_wakePending) {
            m_wakePending = true;
            wake = new QEvent(kHandOffEvent);
        }
    }
    if (wake)
        QCoreApplication::postEvent(this, wake);
}

bool ThreadHandOff::event(QEvent* event)
{
    std::deque<std::function<void()>> calls;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (event->type() != kHandOffEvent)
            return QObject::event(event);
        m_wakePending = false;
        calls.swap(m_calls);
    }
    for (const std::function<void()>& call : calls)
        call();
    return true;
}

} // namespace drav
