// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QEvent;
class QObject;

namespace drav {

// One address to connect to, as the system's socket calls take it.
struct HeadEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// What a look-up found: the addresses in the resolver's order of preference, or the resolver's text.
struct HostLookupResult {
    std::vector<HeadEndpoint> endpoints;
    int error = 0; // an errno value when nothing was found (EHOSTUNREACH for a name that does not resolve)
    QString text;  // the resolver's (or the system's) text when nothing was found
};

// Host names are looked up by a few threads of the process's own, so that no engine thread ever waits
// for a name server. A look-up that finishes posts an event (see IsResolvedEvent()) to its target, on the
// target's thread; the target then takes the result. A look-up that is cancelled first posts nothing,
// and its result is dropped whenever the name server answers.
class HostLookup {
public:
    // Whether `event` is the one a finished look-up posts. The event is made under the resolver's lock
    // and looked at under it here, so that ThreadSanitizer sees the hand-off that Qt's queue makes.
    static bool IsResolvedEvent(const QEvent* event);

    // An address (IPv4 or IPv6) needs no name server: its endpoint, found at once on the calling thread.
    static bool Numeric(const QString& host, quint16 port, HostLookupResult& result);

    // Starts looking `host` up; `target` gets the event when the result is in.
    static std::shared_ptr<HostLookup> Start(const QString& host, quint16 port, QObject* target);
    // Nothing more is posted to the target once this returns; on the target's thread.
    void cancel();
    // The result, once the event came; false before.
    bool take(HostLookupResult& result);

    HostLookup(std::string host, std::string service, QObject* target);

private:
    friend struct ResolverPool;
    void resolve();

    const std::string m_host;
    const std::string m_service;
    std::mutex m_mutex;
    QObject* m_target; // under m_mutex; null once cancelled
    bool m_done = false;
    HostLookupResult m_result; // under m_mutex
};

} // namespace drav
