// SPDX-License-Identifier: MIT
// A Sparkplug B host application for the tests, written from the Sparkplug 3.0 standard: a client of its own
// on Debian's libmosquitto (with the library's own network thread, not the gateway's client class), the
// payloads read with the classes protoc generated from the standard's schema, and a check of what one edge
// node published against the rules the standard gives an edge node.
#pragma once

#include "sparkplug_b.pb.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <mosquitto.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace sparkplughost {

namespace pb = org::eclipse::tahu::protobuf;

struct Message {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
};

class Host {
public:
    // `hostId` set: the host is a primary host application, with its STATE will and birth.
    Host(int port, const QString& user, const QString& password, const QString& clientId, const QString& hostId = {})
        : m_hostId(hostId)
    {
        mosquitto_lib_init();
        // A persistent session, so that a broker restart loses nothing on the host's side either (the broker
        // of the tests queues QoS 0 messages for it).
        m_mosq = mosquitto_new(clientId.toUtf8().constData(), false, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_username_pw_set(m_mosq, user.toUtf8().constData(), password.toUtf8().constData());
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        if (!m_hostId.isEmpty()) {
            const QByteArray will = statePayload(false, m_stateTimestamp);
            mosquitto_will_set(m_mosq, stateTopic().constData(), int(will.size()), will.constData(), 1, true);
        }
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* mosq, void* self, int rc) {
            if (rc != 0)
                return;
            mosquitto_subscribe(mosq, nullptr, "spBv1.0/#", 1);
            auto* host = static_cast<Host*>(self);
            std::lock_guard<std::mutex> lock(host->m_mutex);
            ++host->m_connections;
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* host = static_cast<Host*>(self);
            std::lock_guard<std::mutex> lock(host->m_mutex);
            ++host->m_subscriptions;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* host = static_cast<Host*>(self);
            std::lock_guard<std::mutex> lock(host->m_mutex);
            host->m_messages.push_back({QString::fromUtf8(message->topic),
                                        QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                                        message->qos, message->retain});
        });
        mosquitto_connect_async(m_mosq, "127.0.0.1", port, 10);
        mosquitto_loop_start(m_mosq);
    }
    ~Host()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
        // The library stays set up: the gateway's client class in this process uses it too.
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    int connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }
    // Subscriptions the broker has acknowledged (one on every connection).
    int subscriptions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscriptions;
    }
    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    QList<Message> on(const QString& topic) const
    {
        QList<Message> out;
        for (const Message& m : messages())
            if (m.topic == topic)
                out << m;
        return out;
    }
    // The host's STATE, retained at QoS 1; `timestamp` 0: now.
    void publishState(bool online, qint64 timestamp = 0)
    {
        const QByteArray payload = statePayload(online, timestamp ? timestamp : QDateTime::currentMSecsSinceEpoch());
        mosquitto_publish(m_mosq, nullptr, stateTopic().constData(), int(payload.size()), payload.constData(), 1, true);
    }
    // A command as a host sends one: QoS 0, not retained, a payload time stamp and no seq.
    void sendCommand(const QString& topic, const pb::Payload& payload, bool retain = false)
    {
        const std::string bytes = payload.SerializeAsString();
        mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(bytes.size()), bytes.data(), 0, retain);
    }
    void sendRaw(const QString& topic, const QByteArray& bytes)
    {
        mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(bytes.size()), bytes.constData(), 0, false);
    }

    static QByteArray statePayload(bool online, qint64 timestamp)
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("online"), online}, {QStringLiteral("timestamp"), timestamp}})
            .toJson(QJsonDocument::Compact);
    }

private:
    QByteArray stateTopic() const { return "spBv1.0/STATE/" + m_hostId.toUtf8(); }

    QString m_hostId;
    qint64 m_stateTimestamp = QDateTime::currentMSecsSinceEpoch();
    mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    int m_connections = 0;
    int m_subscriptions = 0;
};

inline pb::Payload Decode(const QByteArray& bytes)
{
    pb::Payload payload;
    payload.ParseFromArray(bytes.constData(), int(bytes.size()));
    return payload;
}

inline pb::Payload RebirthRequest()
{
    pb::Payload payload;
    payload.set_timestamp(quint64(QDateTime::currentMSecsSinceEpoch()));
    pb::Payload::Metric* metric = payload.add_metrics();
    metric->set_name("Node Control/Rebirth");
    metric->set_datatype(pb::Boolean);
    metric->set_boolean_value(true);
    return payload;
}

inline pb::Payload CommandRequest(const QByteArray& request)
{
    pb::Payload payload;
    payload.set_timestamp(quint64(QDateTime::currentMSecsSinceEpoch()));
    pb::Payload::Metric* metric = payload.add_metrics();
    metric->set_name("Command/Request");
    metric->set_datatype(pb::String);
    metric->set_string_value(request.toStdString());
    return payload;
}

// A reading as a DDATA (or the DBIRTH that carries it) gave it.
struct ReadingSeen {
    quint64 seq = 0;
    bool historical = false;
    quint64 timestamp = 0;
    QString type; // "DBIRTH" or "DDATA"
};

// What one edge node published, and every rule of the standard it broke on the way.
struct Report {
    QStringList errors;
    QList<quint64> birthBdSeqs;                        // of each NBIRTH, in order
    QList<quint64> deathBdSeqs;                        // of each NDEATH, in order (a will may come twice)
    int wraps = 0;                                     // seq going from 255 to 0 within a session
    std::map<QString, QList<ReadingSeen>> readings;    // per device, DDATA in arrival order
    std::map<QString, int> deviceBirths, deviceDeaths; // per device
    std::map<QString, std::map<quint64, pb::Payload::Metric>> current; // per device: alias -> latest metric
    std::map<QString, quint64> aliasOf;                                // "device/metric name" -> alias, across births
    QStringList sequence;                                              // message types in order
};

// Checks the messages of edge node `group`/`node` in arrival order. `dataQos` is the QoS the gateway
// is configured to publish DDATA at (0, as the standard says, unless the departure is switched on).
inline Report Check(const std::vector<Message>& messages, const QString& group, const QString& node, int dataQos = 0)
{
    Report report;
    const QString prefix = QStringLiteral("spBv1.0/") + group + u'/';
    bool inSession = false;
    int lastSeq = -1;
    std::set<QString> born;
    std::set<quint64> nodeAliases; // the aliases of the session's NBIRTH
    std::map<QString, std::set<quint64>> deviceAliases;
    const auto fail = [&](const QString& what) { report.errors << what; };
    for (const Message& m : messages) {
        if (!m.topic.startsWith(prefix))
            continue;
        const QStringList parts = m.topic.mid(prefix.size()).split(u'/');
        if (parts.size() < 2 || parts[1] != node)
            continue;
        const QString type = parts[0];
        if (type == u"NCMD" || type == u"DCMD")
            continue; // what the host itself sent
        const QString device = parts.size() > 2 ? parts[2] : QString();
        report.sequence << (device.isEmpty() ? type : type + u' ' + device);
        const pb::Payload payload = Decode(m.payload);
        const QString where = QStringLiteral("%1 #%2").arg(m.topic).arg(report.sequence.size());
        if (m.retain)
            fail(where + QStringLiteral(": retained"));
        if (!payload.has_timestamp())
            fail(where + QStringLiteral(": no payload timestamp"));
        if (type == u"NDEATH") {
            if (m.qos != 1)
                fail(where + QStringLiteral(": an NDEATH at QoS %1, not 1").arg(m.qos));
            if (payload.has_seq())
                fail(where + QStringLiteral(": an NDEATH with a seq"));
            if (payload.metrics_size() != 1 || payload.metrics(0).name() != "bdSeq"
                || payload.metrics(0).datatype() != pb::Int64)
                fail(where + QStringLiteral(": an NDEATH must carry the bdSeq alone, as Int64"));
            else
                report.deathBdSeqs << payload.metrics(0).long_value();
            // The death of a session names the bdSeq of its birth (a copy of a will delivered again
            // after the session ended may follow).
            if (inSession && !report.birthBdSeqs.isEmpty() && report.deathBdSeqs.last() != report.birthBdSeqs.last())
                fail(where
                     + QStringLiteral(": NDEATH bdSeq %1 ends the session of bdSeq %2")
                           .arg(report.deathBdSeqs.last())
                           .arg(report.birthBdSeqs.last()));
            inSession = false;
            born.clear();
            continue;
        }
        if (!payload.has_seq() || payload.seq() > 255) {
            fail(where + QStringLiteral(": no seq from 0 to 255"));
            continue;
        }
        const int seq = int(payload.seq());
        const int wantQos = type == u"DDATA" ? dataQos : 0;
        if (m.qos != wantQos)
            fail(where + QStringLiteral(": QoS %1, not %2").arg(m.qos).arg(wantQos));
        if (type == u"NBIRTH") {
            if (seq != 0)
                fail(where + QStringLiteral(": an NBIRTH with seq %1").arg(seq));
            inSession = true;
            born.clear();
            nodeAliases.clear();
            deviceAliases.clear();
            bool rebirth = false;
            for (const auto& metric : payload.metrics()) {
                if (metric.name() == "bdSeq" && metric.datatype() == pb::Int64)
                    report.birthBdSeqs << metric.long_value();
                if (metric.name() == "Node Control/Rebirth") {
                    rebirth = metric.datatype() == pb::Boolean && !metric.boolean_value();
                    if (metric.has_alias())
                        fail(where + QStringLiteral(": the rebirth metric has an alias"));
                } else if (!metric.has_alias() || !nodeAliases.insert(metric.alias()).second) {
                    fail(where
                         + QStringLiteral(": %1 has no alias of its own").arg(QString::fromStdString(metric.name())));
                }
                if (!metric.has_timestamp() || !metric.has_datatype() || metric.name().empty())
                    fail(where + QStringLiteral(": a birth metric needs a name, a type and a timestamp"));
            }
            if (!rebirth)
                fail(where + QStringLiteral(": no Node Control/Rebirth = false"));
            lastSeq = 0;
            continue;
        }
        if (!inSession) {
            fail(where + QStringLiteral(": before any NBIRTH of the session"));
            continue;
        }
        if (seq != (lastSeq + 1) % 256)
            fail(where + QStringLiteral(": seq %1 after %2").arg(seq).arg(lastSeq));
        if (lastSeq == 255 && seq == 0)
            ++report.wraps;
        lastSeq = seq;
        if (type == u"NDATA") {
            for (const auto& metric : payload.metrics())
                if (!metric.name().empty() || !nodeAliases.count(metric.alias()) || !metric.has_timestamp())
                    fail(where + QStringLiteral(": an NDATA metric must be a known alias with a timestamp"));
            continue;
        }
        if (device.isEmpty()) {
            fail(where + QStringLiteral(": unexpected message type"));
            continue;
        }
        if (type == u"DBIRTH") {
            ++report.deviceBirths[device];
            born.insert(device);
            std::set<quint64>& aliases = deviceAliases[device];
            aliases.clear();
            for (const auto& metric : payload.metrics()) {
                const QString name = device + u'/' + QString::fromStdString(metric.name());
                if (metric.name().empty() || !metric.has_alias() || !metric.has_datatype() || !metric.has_timestamp())
                    fail(where + QStringLiteral(": a birth metric needs a name, an alias, a type and a timestamp"));
                if (nodeAliases.count(metric.alias()))
                    fail(where + QStringLiteral(": alias %1 is the node's").arg(metric.alias()));
                for (const auto& [other, set] : deviceAliases)
                    if (other != device && set.count(metric.alias()))
                        fail(where + QStringLiteral(": alias %1 is %2's").arg(metric.alias()).arg(other));
                aliases.insert(metric.alias());
                const auto known = report.aliasOf.find(name);
                if (known != report.aliasOf.end() && known->second != metric.alias())
                    fail(where + QStringLiteral(": %1 changed its alias").arg(name));
                report.aliasOf[name] = metric.alias();
                report.current[device][metric.alias()] = metric;
            }
            continue;
        }
        if (!born.count(device)) {
            fail(where + QStringLiteral(": %1 for a device not born in this session").arg(type));
            continue;
        }
        if (type == u"DDEATH") {
            ++report.deviceDeaths[device];
            born.erase(device);
            continue;
        }
        if (type != u"DDATA") {
            fail(where + QStringLiteral(": unexpected message type"));
            continue;
        }
        ReadingSeen reading;
        bool hasReading = false;
        for (const auto& metric : payload.metrics()) {
            if (!metric.name().empty() || metric.has_datatype())
                fail(where + QStringLiteral(": a data metric carries a name or a type"));
            if (!metric.has_timestamp())
                fail(where + QStringLiteral(": a data metric without a timestamp"));
            const auto known = report.current[device].find(metric.alias());
            if (!deviceAliases[device].count(metric.alias()) || known == report.current[device].end()) {
                fail(where + QStringLiteral(": alias %1 is not in the device's birth").arg(metric.alias()));
                continue;
            }
            pb::Payload::Metric merged = known->second;
            merged.MergeFrom(metric);
            if (metric.value_case() != pb::Payload::Metric::VALUE_NOT_SET)
                merged.clear_is_null();
            if (metric.is_null())
                merged.clear_value();
            known->second = merged;
            if (known->second.name() == "Reading/Seq") {
                hasReading = true;
                reading.seq = metric.long_value();
                reading.historical = metric.is_historical();
                reading.timestamp = metric.timestamp();
                reading.type = type;
            }
        }
        if (hasReading)
            report.readings[device] << reading;
    }
    return report;
}

// The metric of `device` named `name` as the host holds it now, or nothing.
inline std::optional<pb::Payload::Metric> Current(const Report& report, const QString& device, const QString& name)
{
    const auto alias = report.aliasOf.find(device + u'/' + name);
    const auto metrics = report.current.find(device);
    if (alias == report.aliasOf.end() || metrics == report.current.end())
        return std::nullopt;
    const auto it = metrics->second.find(alias->second);
    if (it == metrics->second.end())
        return std::nullopt;
    return it->second;
}

} // namespace sparkplughost
