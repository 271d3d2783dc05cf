// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/ReplyAssembler.h"

#include <QObject>

#include <deque>
#include <mutex>

class QSocketNotifier;

namespace drav {

// What the receiver thread of a connection found: a reply (or skipped bytes), or the end of its
// stream with the system's error code (0 when the head closed the connection).
struct ReceivedItem {
    enum class Kind { Reply, End };
    Kind kind = Kind::Reply;
    Reply reply;
    int error = 0;
};

// One-way hand-off from the receiver thread to the engine's thread. The receiver posts and goes on;
// the engine's event loop is woken through an eventfd and takes every item in order. The queue and
// its mutex are the project's own, so that ThreadSanitizer sees each hand-off.
class ReplyQueue : public QObject {
    Q_OBJECT
public:
    explicit ReplyQueue(QObject* parent = nullptr);
    ~ReplyQueue() override;

    // From the receiver thread: never waits for the engine's thread.
    void post(ReceivedItem item);
    // From the engine's thread: drops everything not yet taken (the connection it came from has ended).
    void clear();

signals:
    // On the engine's thread, once per wake-up, when items are waiting; take them with takeAll().
    void itemsPosted();

public:
    std::deque<ReceivedItem> takeAll();

private:
    int m_eventFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::mutex m_mutex;
    std::deque<ReceivedItem> m_items;
};

} // namespace drav
