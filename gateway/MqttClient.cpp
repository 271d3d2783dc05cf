// SPDX-License-Identifier: MIT
#include "gateway/MqttClient.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace drav::gateway {

namespace {

// Keeps one MQTT connection to a broker alive on a Qt event loop, driving libmosquitto by socket
// notifiers and a timer instead of its own thread. An attempt finds a numeric address, by a
// look-up on a helper thread if needed, then sets up the library's client, TLS and will. The
// library's callbacks queue events, which are turned into signals once the library's call has
// returned. A loss found on the way ends in lose(), which picks the next address or broker and
// schedules a retry with a growing pause. Apart from the look-up thread's shared result, the state
// belongs to the client's own thread.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

// The function's static runs the library's set-up at the first client and its clean-up at program
// exit, once each however many clients there are.
void EnsureLibrary()
{
    static LibraryInit init;
}

QString ErrorText(int rc)
{
    // This code only says that a system call failed; the cause is read from errno as it stands at
    // this moment.
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

bool IsNumericAddress(const QByteArray& host)
{
    // An in6_addr has 16 bytes, so it holds the result of either parse: 4 bytes for IPv4, 16 for
    // IPv6. The parsed value itself is not used.
    in6_addr address{};
    return ::inet_pton(AF_INET, host.constData(), &address) == 1
        || ::inet_pton(AF_INET6, host.constData(), &address) == 1;
}

// The slot of an SSL_CTX that points back at its client, for the certificate check.
int ClientIndex()
{
    // The index is process-wide and is allocated once, on first use; setting and reading the
    // pointer must go through the same index.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

QString OpenSslError()
{
    const unsigned long code = ERR_get_error();
    // The oldest queued error is the one reported; the rest are dropped so that they do not turn
    // up in the text of a later, unrelated failure.
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace

// A host name's look-up on its helper thread: the thread fills in the result and then writes the eventfd
// once; whichever of the thread and the client lets go last closes it.
struct MqttClient::Lookup {
    int fd = -1;
    // Guards addresses and error, which the helper thread writes and the client's thread reads.
    std::mutex mutex;
    QList<QByteArray> addresses;
    QString error;
    // Runs when the last shared_ptr goes, so the descriptor number cannot be closed and reused
    // while the thread may still write to it. A look-up whose eventfd could not be made has
    // nothing to close.
    ~Lookup()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int VerifyBrokerCertificate(int preverified, ::x509_store_ctx_st* store)
{
    // OpenSSL calls this with the outcome of its own check. The outcome is returned unchanged on
    // every path, so this function only notes why a certificate failed and never turns a refusal
    // into an acceptance.
    if (preverified)
        return preverified;
    // The way back to the client goes from the store to the SSL of this handshake, from there to
    // its context, and from the context to the pointer that setUpTls() stored.
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<MqttClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ClientIndex())) : nullptr;
    // The first failure is kept, as one bad certificate can bring several calls.
    if (!self || !self->m_tlsFailure.isEmpty())
        return preverified;
    const int error = X509_STORE_CTX_get_error(store);
    const QString text = QString::fromUtf8(X509_verify_cert_error_string(error));
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
        self->m_tlsFailure = QStringLiteral("the broker's certificate is not made out to the host name %1 (%2)")
                                 .arg(self->m_options.host, text);
    else
        self->m_tlsFailure = QStringLiteral("the broker's certificate is not trusted by the CA file %1 (%2)")
                                 .arg(self->m_options.caFile, text);
    return preverified;
}

// The library is handed the broker's numeric address and names that in the hello's server name; a broker
// behind a proxy that routes by that name must see the configured host name instead. The handshake's start
// is the last moment before the hello is written.
void NameTheBrokerInTheHello(const ::ssl_st* constSsl, int where, int value)
{
    if (where & SSL_CB_READ_ALERT) {
        // A broker that wants a client certificate, or does not trust the one it got, says so in its alert.
        auto* self = static_cast<MqttClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(constSsl), ClientIndex()));
        // The value packs the alert's level in the high byte and its description in the low one: a
        // fatal "certificate required" is 2 * 256 + 116 = 628, so 628 >> 8 gives 2 and 628 & 0xff
        // gives 116. Warnings, such as the notice of an ordinary close, are left out, and a reason
        // already noted stays.
        if (self && self->m_tlsFailure.isEmpty() && (value >> 8) == SSL3_AL_FATAL)
            self->m_tlsFailure = QStringLiteral("the broker refused the TLS connection: %1%2")
                                     .arg((value & 0xff) == SSL_AD_CERTIFICATE_REQUIRED
                                              ? QStringLiteral("certificate required") // unnamed by OpenSSL 3.0
                                              : QString::fromUtf8(SSL_alert_desc_string_long(value)),
                                          self->m_options.certFile.isEmpty()
                                              ? QStringLiteral(" (a broker that asks for a client certificate needs "
                                                               "cert-file and key-file)")
                                              : QString());
        return;
    }
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    // OpenSSL hands the callback a const pointer, but setting the server name changes the
    // connection object.
    auto* ssl = const_cast<SSL*>(constSsl);
    const auto* self = static_cast<const MqttClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ClientIndex()));
    if (!self)
        return;
    const QByteArray host = self->m_options.host.toUtf8();
    // The server name extension carries DNS names, not addresses, so nothing is set for a numeric
    // host.
    if (!IsNumericAddress(host))
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.constData()));
}

// Nothing connects here; that waits for start(). The broker list begins with the configured host
// and port, followed by the further brokers, and nextBroker() later copies the entry in use back
// into m_options.
MqttClient::MqttClient(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    EnsureLibrary();
    m_housekeeping = new QTimer(this);
    m_housekeeping->setInterval(250);
    connect(m_housekeeping, &QTimer::timeout, this, &MqttClient::onHousekeeping);
    m_retry = new QTimer(this);
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, &MqttClient::attempt);
    m_retryMs = m_options.firstRetryMs;
    m_brokers.append({m_options.host, m_options.port});
    m_brokers.append(m_options.moreBrokers);
}

// Sends no DISCONNECT: a client destroyed while connected, without stop(), looks to the broker
// like a broken connection, for which it publishes the will.
MqttClient::~MqttClient()
{
    teardown();
}

void MqttClient::start()
{
    // Must be cleared before attempt(), which gives up at once while the client is stopped.
    m_stopped = false;
    m_retryMs = m_options.firstRetryMs;
    attempt();
}

void MqttClient::stop(bool withWill)
{
    // Set first, so that nothing that runs during the shutdown can schedule another attempt. No
    // disconnected() signal is emitted on this path.
    m_stopped = true;
    m_retry->stop();
    disconnectNow(withWill);
    teardown();
}

void MqttClient::disconnectNow(bool withWill)
{
    if (m_mosq && m_connected) {
        // Only an MQTT 5 DISCONNECT can carry a reason code asking the broker to publish the will,
        // so withWill is used in this branch alone.
        if (m_options.mqtt5)
            mosquitto_disconnect_v5(m_mosq, withWill ? MQTT_RC_DISCONNECT_WITH_WILL_MSG : MQTT_RC_NORMAL_DISCONNECTION,
                                    nullptr);
        else
            mosquitto_disconnect(m_mosq);
        // The DISCONNECT goes out now if the socket takes it; nothing more is read.
        for (int i = 0; i < 20 && mosquitto_want_write(m_mosq); ++i)
            if (mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS)
                break;
    }
}

void MqttClient::reconnect(bool withWill)
{
    if (m_stopped)
        return;
    // Read before teardown(), which clears the flag; disconnected() is emitted only if there was a
    // working connection to end.
    const bool wasConnected = m_connected;
    disconnectNow(withWill);
    teardown();
    if (m_brokers.size() > 1)
        nextBroker();
    m_retryMs = m_options.firstRetryMs;
    if (wasConnected)
        emit disconnected(QStringLiteral("the connection to the broker at %1:%2 was ended to start again")
                              .arg(m_options.host)
                              .arg(m_options.port));
    // The new attempt comes from the retry timer after the shortest pause, not from within this
    // call.
    scheduleRetry();
}

void MqttClient::nextBroker()
{
    // Wraps round to the start: with three brokers, index 2 is followed by (2 + 1) % 3 = 0.
    m_broker = (m_broker + 1) % int(m_brokers.size());
    // The current broker lives in m_options, so the address look-up, the certificate's name check
    // and the messages all follow the switch.
    m_options.host = m_brokers[m_broker].first;
    m_options.port = m_brokers[m_broker].second;
    // These addresses belonged to the previous host name; keeping them would connect to the old
    // broker under the new one's name.
    m_addresses.clear();
    m_nextAddress = 0;
}

// Drops the current connection and look-up without a signal. The address list, the subscriptions
// and the retry timer are left alone, as the next attempt builds on them.
void MqttClient::teardown()
{
    // The notifiers watch the library's socket, so they go before mosquitto_destroy() closes it.
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_lookupNotifier.reset();
    // A running look-up is not interrupted: its thread holds its own reference, finishes, and
    // writes to an eventfd that no notifier watches any more.
    m_lookup.reset();
    m_housekeeping->stop();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_connected = false;
    m_events.clear();
    m_unacknowledged.clear();
}

// Makes one try, with a clean slate. A numeric host connects directly; otherwise the next untried
// address of the last look-up is used, and a new look-up starts only when none is left.
void MqttClient::attempt()
{
    teardown();
    if (m_stopped)
        return;
    // Cleared only after teardown() has removed the old client. The delayed clean-up queued by
    // lose() checks this flag, and so leaves a newer client alone.
    m_losing = false;
    const QByteArray host = m_options.host.toUtf8();
    if (IsNumericAddress(host))
        return connectTo(host);
    if (m_nextAddress < m_addresses.size())
        return connectTo(m_addresses[m_nextAddress]);

    // The look-up blocks for as long as the name server takes: on a thread of its own, never on this one.
    auto lookup = std::make_shared<Lookup>();
    lookup->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->fd < 0) {
        lose(QStringLiteral("cannot look up the broker's host name %1: %2")
                 .arg(m_options.host, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    m_lookup = lookup;
    m_lookupNotifier = std::make_unique<QSocketNotifier>(lookup->fd, QSocketNotifier::Read);
    connect(m_lookupNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::onLookedUp);
    // The thread takes a shared reference and a copy of the name and touches no member of the
    // client, so being detached it may outlive the client.
    std::thread([lookup, name = host.toStdString()] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo() would list each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        QList<QByteArray> addresses;
        QString error;
        if (rc != 0) {
            // EAI_SYSTEM refers to errno for the cause; the other codes have a text of their own.
            error
                = rc == EAI_SYSTEM ? QString::fromLocal8Bit(std::strerror(errno)) : QString::fromUtf8(gai_strerror(rc));
        } else {
            for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
                char text[NI_MAXHOST];
                // Addresses are kept as numeric text in the resolver's order, without duplicates,
                // so that no attempt is spent on an address that has just failed.
                if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0
                    && !addresses.contains(QByteArray(text)))
                    addresses.append(QByteArray(text));
            }
            ::freeaddrinfo(found);
        }
        {
            // The result has to be in place before the eventfd is written, since that write is
            // what wakes the client.
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->addresses = addresses;
            lookup->error = error;
        }
        // An eventfd takes exactly eight bytes, a number added to its counter; a counter above
        // zero makes it readable.
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(lookup->fd, &one, sizeof one);
    }).detach();
}

void MqttClient::onLookedUp()
{
    if (!m_lookup)
        return;
    QList<QByteArray> addresses;
    QString error;
    {
        const std::lock_guard<std::mutex> lock(m_lookup->mutex);
        addresses = m_lookup->addresses;
        error = m_lookup->error;
    }
    // The notifier is the sender of this call: it goes once the call has returned.
    m_lookupNotifier.release()->deleteLater();
    // The results were copied out under the lock, so the client's reference can go before
    // connectTo() or lose() runs.
    m_lookup.reset();
    if (addresses.isEmpty()) {
        lose(QStringLiteral("cannot look up the broker's host name %1: %2")
                 .arg(m_options.host, error.isEmpty() ? QStringLiteral("no address") : error));
        return;
    }
    m_addresses = addresses;
    m_nextAddress = 0;
    connectTo(m_addresses.first());
}

// Needs m_mosq to exist and m_options.host to name the current broker. On failure it returns false
// with the reason in error, and the caller gives up the attempt.
bool MqttClient::setUpTls(QString* error)
{
    // The client's own TLS context: the CA file, and the host name checked as configured (the library is
    // given the numeric address), with a check that records which test the certificate failed.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        *error = QStringLiteral("TLS: %1").arg(OpenSslError());
        return false;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    const QByteArray caFile = m_options.caFile.toLocal8Bit();
    if (SSL_CTX_load_verify_locations(context, caFile.constData(), nullptr) != 1) {
        *error = QStringLiteral("TLS with the CA file %1: %2").arg(m_options.caFile, OpenSslError());
        SSL_CTX_free(context);
        return false;
    }
    if (!m_options.certFile.isEmpty()) {
        // The passphrase is the configured one, never asked for on a terminal the service has not got.
        const QByteArray keyPassword = m_options.keyPassword.toUtf8();
        SSL_CTX_set_default_passwd_cb(context, [](char* buffer, int size, int, void* data) {
            const auto* password = static_cast<const QByteArray*>(data);
            // Returning 0 means no passphrase, so loading an encrypted key then fails; a
            // passphrase longer than OpenSSL's buffer is refused, not cut short.
            if (!password || password->isEmpty() || password->size() > size)
                return 0;
            std::memcpy(buffer, password->constData(), size_t(password->size()));
            return int(password->size());
        });
        // OpenSSL keeps just this pointer to a local variable, so the variable must live until the
        // key is loaded and the pointer is withdrawn below.
        SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<QByteArray*>(&keyPassword));
        const QByteArray certFile = m_options.certFile.toLocal8Bit();
        const QByteArray keyFile = m_options.keyFile.toLocal8Bit();
        // The file holds the client's own certificate first, then any intermediate certificates to
        // send along with it.
        if (SSL_CTX_use_certificate_chain_file(context, certFile.constData()) != 1) {
            *error
                = QStringLiteral("TLS with the client certificate file %1: %2").arg(m_options.certFile, OpenSslError());
            SSL_CTX_free(context);
            return false;
        }
        // Loading proves that the key can be read; the second call proves that it belongs to the
        // certificate loaded before it, hence the order.
        const bool keyTaken = SSL_CTX_use_PrivateKey_file(context, keyFile.constData(), SSL_FILETYPE_PEM) == 1
            && SSL_CTX_check_private_key(context) == 1;
        // The passphrase's copy goes with this call.
        SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
        if (!keyTaken) {
            *error = QStringLiteral("TLS with the client key file %1 (it must be the certificate's key, and its "
                                    "passphrase the configured key password): %2")
                         .arg(m_options.keyFile, OpenSslError());
            SSL_CTX_free(context);
            return false;
        }
    }
    X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
    const QByteArray host = m_options.host.toUtf8();
    // A certificate lists addresses and DNS names as different kinds of entry, so a numeric host
    // has to be checked as an address.
    if (IsNumericAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, host.constData());
    } else {
        // A wildcard in the certificate must stand for a whole label of the name, not for a part
        // of one.
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(parameters, host.constData(), 0);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyBrokerCertificate);
    SSL_CTX_set_info_callback(context, NameTheBrokerInTheHello);
    // A plain pointer without ownership: the callbacks run inside library calls on m_mosq, which
    // is destroyed before the client is.
    SSL_CTX_set_ex_data(context, ClientIndex(), this);
    // Tells the library to take the context as it is, without laying its own default settings over
    // it.
    mosquitto_int_option(m_mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    const int rc = mosquitto_void_option(m_mosq, MOSQ_OPT_SSL_CTX, context);
    // The library holds its own reference.
    SSL_CTX_free(context);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("TLS: %1").arg(ErrorText(rc));
        return false;
    }
    return true;
}

void MqttClient::connectTo(const QByteArray& address)
{
    // Both notes explain the loss of one particular connection; left over from an earlier one they
    // would put a wrong reason into lossReason().
    m_tlsFailure.clear();
    m_brokerReason = -1;
    const QByteArray clientId = m_options.clientId.toUtf8();
    // Without a client id the library makes up a random one, which it allows only for a clean
    // session; otherwise it returns null with errno set. The last argument comes back as self in
    // the callbacks.
    m_mosq = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), m_options.cleanSession, this);
    emit aboutToConnect();
    if (!m_mosq) {
        lose(QStringLiteral("cannot create an MQTT client: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_options.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // The gateway bounds what is on its way itself: the library's own bound (20 messages) would hold the
    // rest of a busy fleet's readings back, an acknowledgement's round trip each.
    mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, 4096);
    // The callbacks run inside the library's own calls, so they only queue an event. Handling it
    // there could destroy the client while the library is still using it.
    mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->m_events.push_back({Event::Kind::Connack, rc, 0, {}, {}});
    });
    mosquitto_disconnect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, const mosquitto_property* props) {
        Event event{Event::Kind::Disconnect, rc, 0, {}, {}};
        char* reason = nullptr;
        // The library returns an allocated copy of the property, which has to be released with
        // free().
        if (props && mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &reason, false)) {
            event.reasonText = QString::fromUtf8(reason);
            std::free(reason);
        }
        static_cast<MqttClient*>(self)->m_events.push_back(std::move(event));
    });
    // The library reports a broker's DISCONNECT as a lost connection; its reason code reaches only the log.
    mosquitto_log_callback_set(m_mosq, [](mosquitto*, void* self, int, const char* text) {
        // A line with "Received DISCONNECT (142)" gives 142, as atoi stops at the bracket. Lines
        // without that wording leave m_brokerReason as it is, and -1 means that no code was seen.
        const char* at = text ? std::strstr(text, "Received DISCONNECT (") : nullptr;
        if (at)
            static_cast<MqttClient*>(self)->m_brokerReason = std::atoi(at + std::strlen("Received DISCONNECT ("));
    });
    mosquitto_publish_v5_callback_set(m_mosq, [](mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->m_events.push_back({Event::Kind::Published, rc, mid, {}, {}});
    });
    mosquitto_message_v5_callback_set(
        m_mosq, [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* props) {
            Event event{Event::Kind::Message, 0, 0, {}, {}};
            event.message.topic = QString::fromUtf8(message->topic);
            // The payload is copied because the library's message is gone by the time the event is
            // handled.
            event.message.payload
                = QByteArray(static_cast<const char*>(message->payload), qsizetype(message->payloadlen));
            event.message.retained = message->retain;
            void* data = nullptr;
            uint16_t length = 0;
            if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
                event.message.correlationData = QByteArray(static_cast<const char*>(data), length);
                std::free(data);
            }
            char* topic = nullptr;
            if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false)) {
                event.message.responseTopic = QString::fromUtf8(topic);
                std::free(topic);
            }
            static_cast<MqttClient*>(self)->m_events.push_back(std::move(event));
        });

    if (!m_options.user.isEmpty()) {
        const QByteArray user = m_options.user.toUtf8();
        const QByteArray password = m_options.password.toUtf8();
        // A null password sends the user name alone, which differs from sending an empty password.
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  m_options.password.isEmpty() ? nullptr : password.constData());
    }
    if (m_options.tls) {
        QString error;
        if (!setUpTls(&error)) {
            lose(error);
            return;
        }
    }
    // The will travels in the CONNECT packet, so it has to be set before the connection is
    // started.
    if (!m_options.willTopic.isEmpty()) {
        const QByteArray topic = m_options.willTopic.toUtf8();
        mosquitto_will_set_v5(m_mosq, topic.constData(), int(m_options.willPayload.size()),
                              m_options.willPayload.constData(), m_options.willQos, m_options.willRetain, nullptr);
    }
    // Starts the connection without waiting for the broker's answer, which arrives later as a
    // Connack event; only that event sets m_connected.
    const int rc = mosquitto_connect_async(m_mosq, address.constData(), m_options.port, m_options.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(QStringLiteral("cannot connect to the broker at %1:%2: %3")
                 .arg(m_options.host)
                 .arg(m_options.port)
                 .arg(ErrorText(rc)));
        return;
    }
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0) {
        lose(QStringLiteral("cannot connect to the broker at %1:%2").arg(m_options.host).arg(m_options.port));
        return;
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::onReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::onWritable);
    m_housekeeping->start();
    updateNotifiers();
}

// Picks the most telling cause: a reason code sent by the broker comes first; otherwise the
// library's error is given, with the TLS failure added if one was noted.
QString MqttClient::lossReason(int rc) const
{
    if (m_brokerReason >= 0)
        return QStringLiteral("the broker ended the connection: %1 (reason code %2)")
            .arg(QString::fromUtf8(mosquitto_reason_string(m_brokerReason)))
            .arg(m_brokerReason);
    QString reason = QStringLiteral("the connection to the broker was lost: %1").arg(ErrorText(rc));
    if (!m_tlsFailure.isEmpty())
        reason += QStringLiteral(" (%1)").arg(m_tlsFailure);
    return reason;
}

// A socket is writable nearly all the time, so a write notifier left on would fire without pause;
// it is on only while the library has something to send.
void MqttClient::updateNotifiers()
{
    if (m_mosq && m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttClient::onReadable()
{
    if (!m_mosq || m_losing)
        return;
    const int rc = mosquitto_loop_read(m_mosq, 1);
    // Comes before the check of rc, since lose() clears the queue: messages read just before the
    // break are still delivered, and a queued Disconnect can give a better reason.
    handleEvents();
    // A handler may have called stop() or reconnect(), or an event may have ended the connection
    // already, so both conditions are tested again.
    if (rc != MOSQ_ERR_SUCCESS && m_mosq && !m_losing)
        lose(lossReason(rc));
    updateNotifiers();
}

void MqttClient::onWritable()
{
    if (!m_mosq || m_losing)
        return;
    const int rc = mosquitto_loop_write(m_mosq, 1);
    handleEvents();
    if (rc != MOSQ_ERR_SUCCESS && m_mosq && !m_losing)
        lose(lossReason(rc));
    updateNotifiers();
}

void MqttClient::onHousekeeping()
{
    if (!m_mosq || m_losing)
        return;
    // Does the library's timed work, such as keep-alive pings and noticing that the broker no
    // longer answers them.
    int rc = mosquitto_loop_misc(m_mosq);
    // TLS may hold decrypted bytes that the socket no longer signals.
    if (rc == MOSQ_ERR_SUCCESS && m_options.tls)
        rc = mosquitto_loop_read(m_mosq, 1);
    handleEvents();
    if (rc != MOSQ_ERR_SUCCESS && m_mosq && !m_losing)
        lose(lossReason(rc));
    updateNotifiers();
}

void MqttClient::handleEvents()
{
    // Handlers may publish, which may add events: take the list first.
    while (!m_events.empty() && !m_losing) {
        // New events land in the emptied member, not in the vector being walked, and the outer
        // loop picks them up in the next round.
        std::vector<Event> events;
        events.swap(m_events);
        for (Event& event : events) {
            // An event that ended the connection makes the rest of the batch void.
            if (m_losing)
                break;
            switch (event.kind) {
            case Event::Kind::Connack:
                if (event.code != 0) {
                    QString reason = QStringLiteral("the broker refused the connection: %1 (reason code %2)")
                                         .arg(QString::fromUtf8(mosquitto_reason_string(event.code)))
                                         .arg(event.code);
                    // Brokers answer a wrong password with either code; the password itself is never shown.
                    if (event.code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || event.code == MQTT_RC_NOT_AUTHORIZED)
                        reason += QStringLiteral(" (user \"%1\": check the user name and the password)")
                                      .arg(m_options.user);
                    // refused() goes out before the disconnected() that lose() emits, and a retry
                    // follows all the same.
                    emit refused(reason, event.code);
                    lose(reason);
                    break;
                }
                m_connected = true;
                // The pause shrinks back only once a broker has accepted the client; a mere TCP
                // connection does not count.
                m_retryMs = m_options.firstRetryMs;
                // Every filter is sent again on each connection. The stored number holds the QoS
                // in its two low bits and the options above them: QoS 1 with 0x20 and 0x08 is 41,
                // which splits into 41 & 3 = 1 and 41 & ~3 = 40.
                for (const auto& [filter, options] : m_subscriptions) {
                    const QByteArray f = filter.toUtf8();
                    mosquitto_subscribe_v5(m_mosq, nullptr, f.constData(), options & 3, options & ~3, nullptr);
                }
                // Emitted after the subscriptions are handed over, so a request published by a
                // handler goes out behind the subscription that catches its answer.
                emit connected();
                break;
            case Event::Kind::Disconnect: {
                // The broker's DISCONNECT carries an MQTT 5 reason code (0, or 128 and above) and perhaps
                // a text; anything else is the library's own code for a connection that broke.
                QString reason;
                if (m_brokerReason < 0 && (event.code == 0 || event.code >= 128)) {
                    reason = QStringLiteral("the broker ended the connection: %1 (reason code %2)")
                                 .arg(QString::fromUtf8(mosquitto_reason_string(event.code)))
                                 .arg(event.code);
                    if (!event.reasonText.isEmpty())
                        reason += QStringLiteral(": %1").arg(event.reasonText);
                } else {
                    reason = lossReason(event.code);
                }
                lose(reason);
                break;
            }
            case Event::Kind::Published:
                m_unacknowledged.erase(event.mid);
                emit published(event.mid, event.code);
                break;
            case Event::Kind::Message:
                emit messageReceived(event.message);
                break;
            }
        }
    }
}

// The common end of a failed attempt and of a broken connection. The flag lets it act once per
// attempt, until attempt() clears it.
void MqttClient::lose(const QString& reason)
{
    if (m_losing)
        return;
    m_losing = true;
    // An address that gave no connection makes way for the next one the look-up gave; after a working
    // connection the name is looked up again, as it may have moved. With several brokers, a broker that
    // failed (or whose addresses all did) makes way for the next.
    if (m_connected)
        m_addresses.clear();
    else
        ++m_nextAddress;
    // With two addresses, the first failure makes m_nextAddress 1 and the broker stays; the second
    // makes it 2, which is no longer below the size, and the next broker gets its turn. This must
    // run before m_connected is cleared, as the test reads it.
    if (m_brokers.size() > 1
        && (m_connected || IsNumericAddress(m_options.host.toUtf8()) || m_nextAddress >= m_addresses.size()))
        nextBroker();
    m_connected = false;
    // Messages still waiting for an acknowledgement are forgotten here; no published() follows for
    // them.
    m_unacknowledged.clear();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_housekeeping->stop();
    m_events.clear();
    // The library's client goes when the call that found the loss has returned.
    QTimer::singleShot(0, this, [this] {
        if (m_losing && m_mosq) {
            mosquitto_destroy(m_mosq);
            m_mosq = nullptr;
        }
    });
    emit disconnected(reason);
    // Comes after the signal, so a handler that calls stop() prevents the retry.
    scheduleRetry();
}

void MqttClient::scheduleRetry()
{
    if (m_stopped)
        return;
    // A little randomness, so that many gateways do not all come back at once.
    const int pause = m_retryMs + int(QRandomGenerator::global()->bounded(m_retryMs / 5 + 1));
    m_retry->start(pause);
    m_retryMs = qMin(m_retryMs * 2, m_options.maxRetryMs);
}

// Returns the message id that published() later reports, or 0 if the message was not taken.
// Nothing is queued for later while the client is not connected.
int MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                        const QByteArray& correlationData)
{
    if (!m_mosq || !m_connected || m_losing)
        return 0;
    const QByteArray t = topic.toUtf8();
    mosquitto_property* props = nullptr;
    // MQTT 3.1.1 has no properties: the JSON face correlates by the request's id there.
    if (!correlationData.isEmpty() && m_options.mqtt5)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlationData.constData(),
                                      uint16_t(qMin<qsizetype>(correlationData.size(), 65535)));
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, t.constData(), int(payload.size()), payload.constData(), qos,
                                        retain, props);
    // The library does not take over the property list, so it is released whether the publish
    // succeeded or not.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Only errors of the connection end it; others, such as an invalid topic, cost just this
        // one message.
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
            lose(QStringLiteral("the connection to the broker was lost: %1").arg(ErrorText(rc)));
        return 0;
    }
    // QoS 0 has no acknowledgement from the broker to wait for, so its id is not recorded.
    if (qos > 0)
        m_unacknowledged.insert(mid);
    updateNotifiers();
    // A write made inside publish can complete a QoS 0 message at once.
    if (!m_events.empty())
        QTimer::singleShot(0, this, [this] { handleEvents(); });
    return mid;
}

void MqttClient::subscribe(const QString& filter, int qos, Retained retained)
{
    // MQTT 3.1.1 has no subscription options: the broker's stored messages arrive flagged as retained, and
    // are refused as such; a message published live with retain is no longer told apart there.
    const int options = retained == Retained::Withhold && m_options.mqtt5
        ? MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED
        : 0;
    // Kept for good, since each new connection subscribes from this list; a filter added while not
    // connected is first sent when the broker accepts the client.
    m_subscriptions.append({filter, qos | options});
    if (m_mosq && m_connected) {
        const QByteArray f = filter.toUtf8();
        mosquitto_subscribe_v5(m_mosq, nullptr, f.constData(), qos, options, nullptr);
        updateNotifiers();
    }
}

bool MqttClient::wantsWrite() const
{
    return m_mosq && mosquitto_want_write(m_mosq);
}

} // namespace drav::gateway
