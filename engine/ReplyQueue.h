// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/ReplyAssembler.h"

#include <QObject>

#include <deque>
#include <mutex>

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
// the engine's event loop is woken through its own event queue (one event per batch, whatever the number
// of connections) and takes the items in order. The queue and
// its mutex are the project's own, so that ThreadSanitizer sees each hand-off.
//
// The queue is bounded: while it holds kMaxItems items or kMaxBytes bytes, the receiver waits for room
// (roomFd() becomes readable when the engine takes items) instead of reading on, so a head faster than
// the engine is held back by its own TCP flow control and nothing already read is dropped.
class ReplyQueue : public QObject {
    Q_OBJECT
public:
    // The bound of the replies waiting between the receiver and the session.
    static constexpr qsizetype kMaxItems = 4096;
    static constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;

    explicit ReplyQueue(QObject* parent = nullptr);
    ~ReplyQueue() override;

    // From the receiver thread: never waits; it asks hasRoom() first.
    void post(ReceivedItem item);
    // From the receiver thread: true while the bound is not reached. Otherwise a wake-up through roomFd()
    // is armed for the next take that leaves room; drain it with takeRoomWakeUp() before asking again.
    bool hasRoom();
    // -1 until hasRoom() first found the queue at its bound (or when the eventfd could not be made then).
    int roomFd() const;
    void takeRoomWakeUp();

    // From the engine's thread: drops everything not yet taken (the connection it came from has ended).
    void clear();
    // From the engine's thread: the oldest `maxItems` items (all of them for -1), in order.
    std::deque<ReceivedItem> take(qsizetype maxItems = -1);
    std::deque<ReceivedItem> takeAll() { return take(-1); }
    bool isEmpty() const;
    // Items posted and not yet taken.
    qsizetype size() const;
    // From the engine's thread: itemsPosted() comes again from the event loop while items wait.
    void wakeAgain();
    // From the engine's thread, once the items it took are handled: after the queue reached its bound and
    // then ran empty, the heap the flood freed goes back to the system.
    void releaseFloodMemory();

signals:
    // On the engine's thread, once per wake-up, when items are waiting; take them with take().
    void itemsPosted();

protected:
    bool event(QEvent* event) override;

private:
    // Asks the engine's thread for one itemsPosted(), unless one is on its way.
    void wakeEngine();
    bool atBound() const { return m_items.size() >= kMaxItems || m_bytes >= kMaxBytes; }

    int m_roomFd = -1;
    mutable std::mutex m_mutex;
    bool m_wakePending = false; // under m_mutex
    std::deque<ReceivedItem> m_items;
    qsizetype m_bytes = 0;
    bool m_roomWanted = false;
    bool m_reachedBound = false;
    bool m_trimDue = false; // the engine's thread only
};

} // namespace drav
