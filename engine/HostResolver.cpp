// SPDX-License-Identifier: MIT
#include "engine/HostResolver.h"

#include "protocol/SystemError.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

namespace drav {

namespace {

const int kResolvedEvent = QEvent::registerEventType();

HostLookupResult FromAddrInfo(int code, addrinfo* found)
{
    HostLookupResult result;
    if (code != 0) {
        result.error = code == EAI_SYSTEM ? errno : EHOSTUNREACH;
        result.text = code == EAI_SYSTEM ? SystemErrorText(result.error) : QString::fromLocal8Bit(gai_strerror(code));
        return result;
    }
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            || entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        HeadEndpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        result.endpoints.push_back(endpoint);
    }
    freeaddrinfo(found);
    if (result.endpoints.empty()) {
        result.error = EHOSTUNREACH;
        result.text = QString::fromLocal8Bit(gai_strerror(EAI_NONAME));
    }
    return result;
}

addrinfo Hints(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags | AI_NUMERICSERV;
    return hints;
}

} // namespace

// The look-ups waiting for a thread, and at most kMaxThreads threads that take them. A thread ends when
// nothing waits; none is ever joined, because a name server may hold one for as long as it likes. The pool
// is never destroyed, so that a thread still inside getaddrinfo() at the process's end touches nothing gone.
struct ResolverPool {
    static constexpr int kMaxThreads = 8;

    static ResolverPool& Instance()
    {
        static ResolverPool* pool = new ResolverPool;
        return *pool;
    }

    void add(std::shared_ptr<HostLookup> lookup)
    {
        bool startThread = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(std::move(lookup));
            if (threads - busy < int(waiting.size()) && threads < kMaxThreads) {
                ++threads;
                startThread = true;
            }
        }
        if (startThread)
            std::thread([this] { serve(); }).detach();
    }

    void serve()
    {
        for (;;) {
            std::shared_ptr<HostLookup> lookup;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (waiting.empty()) {
                    --threads;
                    return;
                }
                lookup = std::move(waiting.front());
                waiting.pop_front();
                ++busy;
            }
            lookup->resolve();
            const std::lock_guard<std::mutex> lock(mutex);
            --busy;
        }
    }

    std::mutex mutex;
    std::deque<std::shared_ptr<HostLookup>> waiting; // under mutex
    int threads = 0;                                 // under mutex
    int busy = 0;                                    // under mutex
};

bool HostLookup::IsResolvedEvent(const QEvent* event)
{
    const std::lock_guard<std::mutex> lock(ResolverPool::Instance().mutex);
    return event->type() == QEvent::Type(kResolvedEvent);
}

bool HostLookup::Numeric(const QString& host, quint16 port, HostLookupResult& result)
{
    const addrinfo hints = Hints(AI_NUMERICHOST);
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.toLatin1().constData(), std::to_string(port).c_str(), &hints, &found);
    if (code == EAI_NONAME)
        return false; // a name, for the resolver's threads
    result = FromAddrInfo(code, found);
    return true;
}

HostLookup::HostLookup(std::string host, std::string service, QObject* target)
    : m_host(std::move(host))
    , m_service(std::move(service))
    , m_target(target)
{}

std::shared_ptr<HostLookup> HostLookup::Start(const QString& host, quint16 port, QObject* target)
{
    auto lookup = std::make_shared<HostLookup>(host.toStdString(), std::to_string(port), target);
    ResolverPool::Instance().add(lookup);
    return lookup;
}

void HostLookup::resolve()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_target)
            return; // cancelled while it waited for a thread
    }
    const addrinfo hints = Hints(0);
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(m_host.c_str(), m_service.c_str(), &hints, &found);
    HostLookupResult result = FromAddrInfo(code, found);
    // Posted under the mutex: cancel() takes it before the target goes, and a target that is destroyed
    // drops the events still posted to it.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_target)
        return;
    m_result = std::move(result);
    m_done = true;
    QEvent* resolved = nullptr;
    {
        const std::lock_guard<std::mutex> poolLock(ResolverPool::Instance().mutex);
        resolved = new QEvent(QEvent::Type(kResolvedEvent));
    }
    QCoreApplication::postEvent(m_target, resolved);
}

void HostLookup::cancel()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_target = nullptr;
}

bool HostLookup::take(HostLookupResult& result)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_done)
        return false;
    result = std::move(m_result);
    m_done = false;
    return true;
}

} // namespace drav
