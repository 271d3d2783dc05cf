// SPDX-License-Identifier: MIT
#include "gateway/MqttClient.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <cstring>

namespace drav::gateway {

namespace {

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

void EnsureLibrary()
{
    static LibraryInit init;
}

QString ErrorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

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
}

MqttClient::~MqttClient()
{
    teardown();
}

void MqttClient::start()
{
    m_stopped = false;
    m_retryMs = m_options.firstRetryMs;
    attempt();
}

void MqttClient::stop()
{
    m_stopped = true;
    m_retry->stop();
    if (m_mosq && m_connected) {
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The DISCONNECT goes out now if the socket takes it; nothing more is read.
        for (int i = 0; i < 20 && mosquitto_want_write(m_mosq); ++i)
            if (mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS)
                break;
    }
    teardown();
}

void MqttClient::teardown()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_housekeeping->stop();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_connected = false;
    m_events.clear();
}

void MqttClient::attempt()
{
    teardown();
    if (m_stopped)
        return;
    m_losing = false;
    const QByteArray clientId = m_options.clientId.toUtf8();
    m_mosq = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), m_options.cleanSession, this);
    if (!m_mosq) {
        lose(QStringLiteral("cannot create an MQTT client: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_options.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->m_events.push_back({Event::Kind::Connack, rc, 0, {}});
    });
    mosquitto_disconnect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->m_events.push_back({Event::Kind::Disconnect, rc, 0, {}});
    });
    mosquitto_publish_v5_callback_set(m_mosq, [](mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->m_events.push_back({Event::Kind::Published, rc, mid, {}});
    });
    mosquitto_message_v5_callback_set(
        m_mosq, [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* props) {
            Event event{Event::Kind::Message, 0, 0, {}};
            event.message.topic = QString::fromUtf8(message->topic);
            event.message.payload
                = QByteArray(static_cast<const char*>(message->payload), qsizetype(message->payloadlen));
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
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  m_options.password.isEmpty() ? nullptr : password.constData());
    }
    if (m_options.tls) {
        const QByteArray caFile = m_options.caFile.toLocal8Bit();
        const int rc = mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            lose(QStringLiteral("TLS with the CA file %1: %2").arg(m_options.caFile, ErrorText(rc)));
            return;
        }
    }
    if (!m_options.willTopic.isEmpty()) {
        const QByteArray topic = m_options.willTopic.toUtf8();
        mosquitto_will_set_v5(m_mosq, topic.constData(), int(m_options.willPayload.size()),
                              m_options.willPayload.constData(), 1, true, nullptr);
    }
    const QByteArray host = m_options.host.toUtf8();
    const int rc = mosquitto_connect_async(m_mosq, host.constData(), m_options.port, m_options.keepAliveS);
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
    handleEvents();
    if (rc != MOSQ_ERR_SUCCESS && m_mosq && !m_losing)
        lose(QStringLiteral("the connection to the broker was lost: %1").arg(ErrorText(rc)));
    updateNotifiers();
}

void MqttClient::onWritable()
{
    if (!m_mosq || m_losing)
        return;
    const int rc = mosquitto_loop_write(m_mosq, 1);
    handleEvents();
    if (rc != MOSQ_ERR_SUCCESS && m_mosq && !m_losing)
        lose(QStringLiteral("the connection to the broker was lost: %1").arg(ErrorText(rc)));
    updateNotifiers();
}

void MqttClient::onHousekeeping()
{
    if (!m_mosq || m_losing)
        return;
    int rc = mosquitto_loop_misc(m_mosq);
    // TLS may hold decrypted bytes that the socket no longer signals.
    if (rc == MOSQ_ERR_SUCCESS && m_options.tls)
        rc = mosquitto_loop_read(m_mosq, 1);
    handleEvents();
    if (rc != MOSQ_ERR_SUCCESS && m_mosq && !m_losing)
        lose(QStringLiteral("the connection to the broker was lost: %1").arg(ErrorText(rc)));
    updateNotifiers();
}

void MqttClient::handleEvents()
{
    // Handlers may publish, which may add events: take the list first.
    while (!m_events.empty() && !m_losing) {
        std::vector<Event> events;
        events.swap(m_events);
        for (Event& event : events) {
            if (m_losing)
                break;
            switch (event.kind) {
            case Event::Kind::Connack:
                if (event.code != 0) {
                    QString reason = QStringLiteral("the broker refused the connection: %1")
                                         .arg(QString::fromUtf8(mosquitto_reason_string(event.code)));
                    // Brokers answer a wrong password with either code; the password itself is never shown.
                    if (event.code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || event.code == MQTT_RC_NOT_AUTHORIZED)
                        reason += QStringLiteral(" (user \"%1\": check the user name and the password)")
                                      .arg(m_options.user);
                    emit refused(reason);
                    lose(reason);
                    break;
                }
                m_connected = true;
                m_retryMs = m_options.firstRetryMs;
                for (const auto& [filter, qos] : m_subscriptions) {
                    const QByteArray f = filter.toUtf8();
                    mosquitto_subscribe_v5(m_mosq, nullptr, f.constData(), qos, 0, nullptr);
                }
                emit connected();
                break;
            case Event::Kind::Disconnect:
                lose(event.code == 0 ? QStringLiteral("the broker closed the connection")
                                     : QStringLiteral("the connection to the broker ended: %1")
                                           .arg(QString::fromUtf8(mosquitto_reason_string(event.code))));
                break;
            case Event::Kind::Published:
                emit published(event.mid, event.code);
                break;
            case Event::Kind::Message:
                emit messageReceived(event.message);
                break;
            }
        }
    }
}

void MqttClient::lose(const QString& reason)
{
    if (m_losing)
        return;
    m_losing = true;
    m_connected = false;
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

int MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                        const QByteArray& correlationData)
{
    if (!m_mosq || !m_connected || m_losing)
        return 0;
    const QByteArray t = topic.toUtf8();
    mosquitto_property* props = nullptr;
    if (!correlationData.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlationData.constData(),
                                      uint16_t(qMin<qsizetype>(correlationData.size(), 65535)));
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, t.constData(), int(payload.size()), payload.constData(), qos,
                                        retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
            lose(QStringLiteral("the connection to the broker was lost: %1").arg(ErrorText(rc)));
        return 0;
    }
    updateNotifiers();
    // A write made inside publish can complete a QoS 0 message at once.
    if (!m_events.empty())
        QTimer::singleShot(0, this, [this] { handleEvents(); });
    return mid;
}

void MqttClient::subscribe(const QString& filter, int qos)
{
    m_subscriptions.append({filter, qos});
    if (m_mosq && m_connected) {
        const QByteArray f = filter.toUtf8();
        mosquitto_subscribe_v5(m_mosq, nullptr, f.constData(), qos, 0, nullptr);
        updateNotifiers();
    }
}

bool MqttClient::wantsWrite() const
{
    return m_mosq && mosquitto_want_write(m_mosq);
}

} // namespace drav::gateway
