// SPDX-License-Identifier: MIT
#include "engine/HeadLink.h"

#include "protocol/SystemError.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace drav {

HeadLink::HeadLink(QObject* parent) : QObject(parent)
{
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        // An address that does not answer in its share of the time gives way to the next one.
        if (m_pendingFd >= 0 && !m_endpoints.empty() && m_openDeadline.remainingTime() > 0) {
            dropPendingConnect();
            m_lastOpenError = ETIMEDOUT;
            connectNext();
            return;
        }
        failOpen(ETIMEDOUT, SystemErrorText(ETIMEDOUT));
    });
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &HeadLink::stalled);
    connect(&m_queue, &ReplyQueue::itemsPosted, this, &HeadLink::itemsPosted);
}

HeadLink::~HeadLink()
{
    abortOpen();
    close();
}

void HeadLink::open(const QString& host, quint16 port, int timeoutMs)
{
    abortOpen();
    HostLookupResult numeric;
    if (HostLookup::Numeric(host, port, numeric)) {
        if (numeric.endpoints.empty()) {
            emit openFailed(numeric.error, numeric.text);
            return;
        }
        open(std::move(numeric.endpoints), timeoutMs);
        return;
    }
    // A name: looked up on the resolver's threads; the answer comes back as an event (see event()).
    m_openDeadline.setRemainingTime(timeoutMs);
    m_lookup = HostLookup::Start(host, port, this);
    m_connectTimer->start(timeoutMs);
}

void HeadLink::open(quint32 address, quint16 port, int timeoutMs)
{
    HeadEndpoint endpoint;
    auto* peer = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(port);
    peer->sin_addr.s_addr = address;
    endpoint.length = sizeof(sockaddr_in);
    open(std::vector<HeadEndpoint>{endpoint}, timeoutMs);
}

void HeadLink::open(std::vector<HeadEndpoint> endpoints, int timeoutMs)
{
    abortOpen();
    m_openDeadline.setRemainingTime(timeoutMs);
    m_endpoints = std::move(endpoints);
    m_lastOpenError = EHOSTUNREACH;
    connectNext();
}

bool HeadLink::event(QEvent* event)
{
    if (!HostLookup::IsResolvedEvent(event))
        return QObject::event(event);
    // An event of a look-up that was cancelled finds nothing to take.
    HostLookupResult result;
    if (!m_lookup || !m_lookup->take(result))
        return true;
    m_lookup.reset();
    if (result.endpoints.empty()) {
        failOpen(result.error, result.text);
        return true;
    }
    m_endpoints = std::move(result.endpoints);
    m_lastOpenError = EHOSTUNREACH;
    connectNext();
    return true;
}

void HeadLink::connectNext()
{
    while (!m_endpoints.empty()) {
        const HeadEndpoint endpoint = m_endpoints.front();
        m_endpoints.erase(m_endpoints.begin());
        const int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            m_lastOpenError = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0
            && errno != EINPROGRESS) {
            m_lastOpenError = errno;
            ::close(fd);
            continue;
        }
        // Even a loopback connect that completed at once is reported from the event loop, so the caller
        // always sees the same order: open() returns, then opened() or openFailed().
        m_pendingFd = fd;
        m_connectNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        connect(m_connectNotifier, &QSocketNotifier::activated, this, &HeadLink::finishOpen);
        // Each address left gets an equal share of the time left; the last one all of it.
        const qint64 left = qMax<qint64>(0, m_openDeadline.remainingTime());
        m_connectTimer->start(int(left / qint64(m_endpoints.size() + 1)));
        return;
    }
    failOpen(m_lastOpenError, SystemErrorText(m_lastOpenError));
}

void HeadLink::failOpen(int error, const QString& text)
{
    abortOpen();
    emit openFailed(error, text);
}

void HeadLink::dropPendingConnect()
{
    if (m_connectNotifier) {
        m_connectNotifier->setEnabled(false);
        m_connectNotifier->deleteLater();
        m_connectNotifier = nullptr;
    }
    if (m_pendingFd >= 0)
        ::close(m_pendingFd);
    m_pendingFd = -1;
}

void HeadLink::abortOpen()
{
    m_connectTimer->stop();
    if (m_lookup)
        m_lookup->cancel();
    m_lookup.reset();
    m_endpoints.clear();
    dropPendingConnect();
    if (m_readyFd >= 0)
        ::close(m_readyFd);
    m_readyFd = -1;
}

void HeadLink::useOpened()
{
    if (m_readyFd < 0)
        return;
    close();
    m_fd = m_readyFd;
    m_readyFd = -1;
}

void HeadLink::finishOpen()
{
    // The notifier fires as long as the socket is writable; a face may run a nested event loop (a
    // message box) while opened() is handled, so it is switched off before anything is reported.
    if (!m_connectNotifier || m_pendingFd < 0)
        return;
    m_connectNotifier->setEnabled(false);
    m_connectNotifier->deleteLater();
    m_connectNotifier = nullptr;
    m_connectTimer->stop();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_pendingFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    const int fd = m_pendingFd;
    m_pendingFd = -1; // taken over below, or closed
    if (error != 0) {
        ::close(fd);
        // The next address, if there is one; the last one's error otherwise.
        m_lastOpenError = error;
        connectNext();
        return;
    }
    m_endpoints.clear();
    // The new connection replaces the old one only now that it works, and only when the owner says so.
    m_readyFd = fd;
    emit opened();
}

void HeadLink::startReceiver()
{
    if (m_fd < 0)
        return;
    stopReceiver();
    m_queue.clear();
    if (!m_pool)
        m_pool = ReceiverPool::shared();
    m_receiver = m_pool->start(m_fd, m_queue);
}

int HeadLink::send(const QByteArray& bytes)
{
    if (m_fd < 0)
        return EBADF;
    m_out.append(bytes);
    // A socket that refuses the bytes now says so to the caller; one that refuses them later, sendFailed().
    return writeOut();
}

void HeadLink::writePending()
{
    if (const int error = writeOut())
        emit sendFailed(error);
}

int HeadLink::writeOut()
{
    if (m_fd < 0)
        return 0;
    bool progressed = false;
    while (m_outSent < m_out.size()) {
        const ssize_t sent = ::send(m_fd, m_out.constData() + m_outSent, size_t(m_out.size() - m_outSent),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_outSent += sent;
            progressed = true;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        const int error = sent < 0 ? errno : EPIPE;
        dropPending();
        return error;
    }
    if (m_outSent == m_out.size()) {
        dropPending();
        return 0;
    }
    // Bytes are left: send them when the socket takes more, and give up when it takes none for long.
    if (!m_writeNotifier) {
        m_writeNotifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Write, this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &HeadLink::writePending);
    }
    m_writeNotifier->setEnabled(true);
    if (progressed || !m_stallTimer->isActive())
        m_stallTimer->start(stallLimitMs);
    return 0;
}

void HeadLink::dropPending()
{
    m_out.clear();
    m_outSent = 0;
    m_stallTimer->stop();
    // Possibly called from the notifier's own signal: it goes once control is back in the event loop.
    if (m_writeNotifier) {
        m_writeNotifier->setEnabled(false);
        m_writeNotifier->deleteLater();
        m_writeNotifier = nullptr;
    }
}

int HeadLink::shutdownBoth()
{
    if (::shutdown(m_fd, SHUT_RDWR) != 0)
        return errno;
    return 0;
}

void HeadLink::stopReceiver()
{
    if (m_receiver)
        m_pool->stop(m_receiver);
    m_receiver.reset();
}

int HeadLink::close()
{
    // The receiver ends before its socket is closed, so it never reads from a reused descriptor.
    stopReceiver();
    dropPending();
    if (m_fd < 0)
        return 0;
    const int result = ::close(m_fd);
    const int error = result != 0 ? errno : 0;
    m_fd = -1;
    return error;
}

} // namespace drav
