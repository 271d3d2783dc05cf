// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <set>
#include <vector>

class QSocketNotifier;
class QTimer;
struct mosquitto;
struct x509_store_ctx_st;
struct ssl_st;

namespace drav::gateway {

// An MQTT 5 client over Debian's libmosquitto, driven from the owning thread's Qt event loop: the
// library's socket is watched by QSocketNotifiers (read always, write while the library has bytes to
// send), and a timer runs its housekeeping (keep-alive, retries). No thread of the library's own.
//
// Each connection attempt uses a fresh library client, so nothing the library kept from a lost
// connection (unacknowledged messages) is sent again behind the owner's back: the owner decides what to
// publish again. A lost or refused connection is retried after a pause that doubles up to a limit.
//
// A broker given by host name is looked up on a short-lived helper thread and the library is handed the
// numeric address, so a slow name server stalls nothing on the owning thread. TLS checks the broker's
// certificate against the configured host name all the same, and says which check failed.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString host = QStringLiteral("127.0.0.1"); // a host name or a numeric address
        int port = 1883;
        QString clientId;
        QString user;
        QString password;
        bool tls = false;
        QString caFile;
        QString certFile; // the client's certificate, for a broker that asks for one; empty: none
        QString keyFile;
        QString keyPassword; // the key's passphrase; empty: a key without one
        int keepAliveS = 30;
        QString willTopic;      // empty: no last will
        QByteArray willPayload; // retained, QoS 1 unless said otherwise below
        int willQos = 1;
        bool willRetain = true;
        // Brokers to move to, in turn, when the one in use fails (host, port; after `host` and `port`).
        // Each is one broker to the client: a cluster behind one address is one entry.
        QList<QPair<QString, int>> moreBrokers;
        int firstRetryMs = 500; // the pause before the first retry; it doubles ...
        int maxRetryMs = 30000; // ... up to this
        // MQTT 5 with a clean start (the gateway). A subscriber that must not miss what was published while
        // it was away uses MQTT 3.1.1 with a persistent session instead.
        bool mqtt5 = true;
        bool cleanSession = true;
    };

    struct Message {
        QString topic;
        QByteArray payload;
        QByteArray correlationData;
        QString responseTopic;
        bool retained = false; // a retained message (the broker's stored copy, or published with retain)
    };

    // How a subscription treats retained messages.
    enum class Retained {
        Deliver, // the broker's stored messages arrive on subscribing, as MQTT does by default
        // none arrives on subscribing, and a message published with retain still carries the flag, so the
        // owner can tell it apart (commands: what was left on the topic is never run)
        Withhold,
    };

    explicit MqttClient(Options options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts connecting (and keeps retrying until stop()).
    void start();
    // Ends the connection with a DISCONNECT (the last will is not sent, unless `withWill` on MQTT 5) and
    // stops retrying.
    void stop(bool withWill = false);
    // Ends the connection as stop() does and connects again, to the next broker when there are several.
    void reconnect(bool withWill);
    // The will of the next connection attempts (aboutToConnect() is the moment to change it).
    void setWillPayload(const QByteArray& payload) { m_options.willPayload = payload; }
    // The broker in use or tried now.
    QString host() const { return m_options.host; }
    int port() const { return m_options.port; }
    bool isMqtt5() const { return m_options.mqtt5; }
    bool isConnected() const { return m_connected; }
    // Publishes; returns the message id (>= 1), or 0 when it cannot go out now (not connected).
    int publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                const QByteArray& correlationData = {});
    // Subscriptions are made again on every connection.
    void subscribe(const QString& filter, int qos, Retained retained = Retained::Deliver);
    // Bytes the library still has to write.
    bool wantsWrite() const;
    // QoS 1 and 2 messages published on this connection that the broker has not yet acknowledged (the
    // library holds some of them back while its in-flight window is full).
    int unacknowledged() const { return int(m_unacknowledged.size()); }

signals:
    // A CONNECT is about to be made: the owner may set the will it carries.
    void aboutToConnect();
    void connected();
    // The connection ended (or an attempt failed); a retry follows unless stopped.
    void disconnected(const QString& reason);
    // The broker refused the connection (wrong password, not authorised, bad client id), with its MQTT 5
    // reason code.
    void refused(const QString& reason, int reasonCode);
    // A message this client published is done: acknowledged for QoS 1 and 2, written for QoS 0.
    // `reasonCode` >= 128 says the broker did not accept it.
    void published(int mid, int reasonCode);
    void messageReceived(const drav::gateway::MqttClient::Message& message);

private:
    // What the library's callbacks report, handled once the library call that made them has returned, so
    // that no handler runs inside the library.
    struct Event {
        enum class Kind { Connack, Disconnect, Published, Message } kind;
        int code = 0;
        int mid = 0;
        Message message;
        QString reasonText; // the broker's reason string, when it sent one
    };
    struct Lookup;

    void attempt();
    void connectTo(const QByteArray& address);
    void onLookedUp();
    bool setUpTls(QString* error);
    QString lossReason(int rc) const;
    void handleEvents();
    void lose(const QString& reason);
    void scheduleRetry();
    void updateNotifiers();
    void onReadable();
    void onWritable();
    void onHousekeeping();
    void teardown();
    void disconnectNow(bool withWill);
    void nextBroker();

    Options m_options;
    mosquitto* m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer* m_housekeeping = nullptr;
    QTimer* m_retry = nullptr;
    int m_retryMs = 0;
    bool m_connected = false;
    bool m_stopped = true;
    bool m_losing = false;
    QList<QPair<QString, int>> m_subscriptions; // filter, options (QoS and the MQTT 5 subscription options)
    std::vector<Event> m_events;
    std::set<int> m_unacknowledged;
    // The host name's look-up under way, its addresses, and the one the next attempt uses.
    std::shared_ptr<Lookup> m_lookup;
    std::unique_ptr<QSocketNotifier> m_lookupNotifier;
    QList<QByteArray> m_addresses;
    int m_nextAddress = 0;
    QString m_tlsFailure;                 // what the certificate check found wrong on this attempt
    int m_brokerReason = -1;              // the reason code of the broker's DISCONNECT on this attempt
    QList<QPair<QString, int>> m_brokers; // every broker, the first of the options first
    int m_broker = 0;                     // the one in use

    // The certificate check, which OpenSSL calls inside the library's handshake.
    friend int VerifyBrokerCertificate(int preverified, ::x509_store_ctx_st* store);
    // The server name of the hello, set as the handshake starts.
    friend void NameTheBrokerInTheHello(const ::ssl_st* ssl, int where, int ret);
};

} // namespace drav::gateway
