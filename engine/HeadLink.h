// SPDX-License-Identifier: MIT
#pragma once

#include "engine/HostResolver.h"
#include "engine/ReceiverPool.h"
#include "engine/ReplyQueue.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace drav {

// The TCP connection to one head, driven from the engine's thread without ever blocking it: the
// connect runs in the background with a time limit, commands leave from a queue as the head takes
// them, and the process's receiver pool reads, cuts replies and posts them here one way.
//
// A new attempt leaves the open connection alone until it succeeds; only then is the old one shut.
class HeadLink : public QObject {
    Q_OBJECT
public:
    explicit HeadLink(QObject* parent = nullptr);
    ~HeadLink() override;

    // Starts connecting to `host` (a host name, an IPv4 or an IPv6 address) and `port`; ends any attempt
    // before it. A name is looked up without blocking this thread; its addresses are tried in turn, each
    // with its share of the time left, and the whole attempt ends within `timeoutMs`. Ends with opened()
    // or openFailed(), always from the event loop. The connection that is open stays open: on opened() the
    // owner closes it and calls useOpened() to take the new one.
    void open(const QString& host, quint16 port, int timeoutMs);
    // The same for an IPv4 address (network order), or for addresses already known, tried in turn.
    void open(quint32 address, quint16 port, int timeoutMs);
    void open(std::vector<HeadEndpoint> endpoints, int timeoutMs);
    bool opening() const { return m_lookup || m_pendingFd >= 0 || m_readyFd >= 0; }
    void abortOpen();
    void useOpened();

    bool isOpen() const { return m_fd >= 0; }
    // The descriptor of the open connection, or -1.
    int socketDescriptor() const { return m_fd; }
    // Starts receiving on the open connection (in the process's receiver pool).
    void startReceiver();
    // From startReceiver() until the end of the stream was posted or the receiver was stopped.
    bool receiverRunning() const { return ReceiverPool::running(m_receiver); }

    // Queues `bytes` for the head and sends what the socket takes now. Returns 0, or the error code
    // when there is no open connection (EBADF) or the socket refused the bytes.
    int send(const QByteArray& bytes);
    qsizetype pendingBytes() const { return m_out.size() - m_outSent; }

    // shutdown() of the open connection: 0 or the error code.
    int shutdownBoth();
    // Stops the receiver; what it posted and nobody took stays for takePosted(). When it returns, nothing
    // more is read from the socket or posted.
    void stopReceiver();
    std::deque<ReceivedItem> takePosted() { return m_queue.takeAll(); }
    // The oldest `maxItems` posted items; wakeForPosted() makes itemsPosted() come again from the event
    // loop, so that the rest is taken in a later slice and other events get their turn in between.
    std::deque<ReceivedItem> takePosted(qsizetype maxItems) { return m_queue.take(maxItems); }
    bool hasPosted() const { return !m_queue.isEmpty(); }
    qsizetype postedCount() const { return m_queue.size(); }
    void wakeForPosted() { m_queue.wakeAgain(); }
    void releaseFloodMemory() { m_queue.releaseFloodMemory(); }
    // Stops the receiver and closes the socket: 0 or close's error code.
    int close();

    // Milliseconds without any byte taken by the head before the connection counts as stalled.
    int stallLimitMs = 5000;

signals:
    void opened();
    // `error` is an errno value (EHOSTUNREACH for a name that does not resolve); `text` says it for the user.
    void openFailed(int error, const QString& text);
    // The open connection's receiver posted items; take them, in order, with takePosted().
    void itemsPosted();
    // The head took no byte of a queued command for stallLimitMs.
    void stalled();
    // A queued send failed later, on the socket's own time (the error code).
    void sendFailed(int error);

protected:
    bool event(QEvent* event) override;

private:
    void connectNext();
    void failOpen(int error, const QString& text);
    void dropPendingConnect();
    void finishOpen();
    void writePending();
    // Sends what the socket takes now: 0, or the error that refused the bytes.
    int writeOut();
    void dropPending();

    int m_fd = -1;
    int m_pendingFd = -1; // connecting
    int m_readyFd = -1;   // connected, not yet taken by useOpened()
    QSocketNotifier* m_connectNotifier = nullptr;
    QTimer* m_connectTimer = nullptr; // the share of the time of the address being tried
    std::shared_ptr<HostLookup> m_lookup;
    std::vector<HeadEndpoint> m_endpoints; // still to try, next first
    QDeadlineTimer m_openDeadline;         // the end of the whole attempt
    int m_lastOpenError = 0;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_stallTimer = nullptr;
    QByteArray m_out;
    qsizetype m_outSent = 0;
    ReplyQueue m_queue;
    std::shared_ptr<ReceiverPool> m_pool; // taken on the first start
    std::shared_ptr<ReceiverPool::Connection> m_receiver;
};

} // namespace drav
