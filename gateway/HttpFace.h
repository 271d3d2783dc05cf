// SPDX-License-Identifier: MIT
#pragma once

#include "gateway/GatewayConfig.h"
#include "gateway/Metrics.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <set>

#include <netinet/in.h>

struct MHD_Daemon;
struct MHD_Connection;
class QSocketNotifier;
class QTimer;

namespace drav::gateway {

class Gateway;

// The gateway's HTTP face: /metrics (Prometheus' text format), /health, the fleet page at / with its JSON
// at /api/fleet, and with commands on, a head's commands by POST. Served by libmicrohttpd, driven from the
// gateway's own event loop (its epoll descriptor under a socket notifier, its timeouts a timer): nothing
// of it blocks, so a slow or hostile HTTP client costs a buffer, never a head's time.
class HttpFace : public QObject {
    Q_OBJECT
public:
    // `secret` is the bearer token, or with [http] user the basic authentication's password; empty: none.
    HttpFace(Gateway& gateway, QString secret, QObject* parent = nullptr);
    ~HttpFace() override;

    // Listens on [http]'s address and port; false with the reason.
    bool start(QString* error);

    struct Call; // one request on its way

private:
    // The body of /health and whether the gateway works.
    std::pair<bool, QByteArray> health() const;
    void service();
    void sampleBroker();
    bool authorized(MHD_Connection* connection) const;
    // A request that has all its bytes: the response it gets now, or suspended for a command.
    int answer(MHD_Connection* connection, Call& call);
    int command(MHD_Connection* connection, Call& call, const QString& head);
    void finishCall(Call& call, int status, const QByteArray& body);
    QByteArray commandsJson() const;

    friend struct HttpCallbacks; // libmicrohttpd's callbacks

    Gateway& m_gateway;
    HttpConfig m_config;
    QString m_secret;
    FleetFigures m_figures;
    MHD_Daemon* m_daemon = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_timer = nullptr;
    QTimer* m_brokerSample = nullptr;
    QDateTime m_brokerDownSince; // invalid while the broker is connected
    QByteArray m_cert;
    QByteArray m_key;
    sockaddr_storage m_listen{};
    std::set<Call*> m_suspended; // waiting for a head's command
};

} // namespace drav::gateway
