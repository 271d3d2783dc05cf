// SPDX-License-Identifier: MIT
#pragma once

#include "gateway/DiskQueue.h"
#include "gateway/GatewayConfig.h"
#include "gateway/MqttClient.h"
#include "gateway/SparkplugPayload.h"
#include "protocol/MeasurementDecode.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace drav::gateway {

class Gateway;

// The gateway as a Sparkplug B 3.0 edge node, each head one of its devices, on a connection of its own (its
// will is the NDEATH). Readings and head states go through a disk queue of its own (the same kind as the
// JSON face's, so one face held back, by a primary host that is away, never holds back the other) and
// are encoded at publish time, with the session's seq and, when they were queued before the session
// began, is_historical.
class SparkplugNode : public QObject {
    Q_OBJECT
public:
    // Metric aliases: the node's below 256, a device's from (index + 1) * 256 on.
    enum NodeAlias : quint64 { BdSeqAlias = 1, QueueDepthAlias = 2, DroppedAlias = 3, HeadsOnlineAlias = 4 };
    enum DeviceMetric : quint64 {
        ReadingSeq = 0,
        RoundTrip = 1,
        State = 2,
        Address = 3,
        Units = 4,
        CommandRequest = 5,
        CommandOutcome = 6,
        CommandReply = 7,
        CommandError = 8,
        FirstValue = 16,
    };
    static quint64 DeviceAlias(int deviceIndex, quint64 metric) { return (quint64(deviceIndex) + 1) * 256 + metric; }

    SparkplugNode(const GatewayConfig& config, Gateway* gateway);
    ~SparkplugNode() override;

    // Opens its queue and reads the bdSeq of the last connection from the state folder.
    bool open(const QString& stateFolder, QString* error);
    // Connects with `options` (the broker's, and the client id); the will is the NDEATH.
    void start(MqttClient::Options options);
    // Whether what is queued has gone (or cannot go now: no session): the gateway may end.
    bool flushed() const;
    // The NDEATH and the DISCONNECT.
    void stop();
    void sync();
    quint64 pending() const { return m_queue.pending(); }

    void onHeadState(const QString& head, const QString& state, const QString& reason);
    void onReading(const QString& head, quint64 seq, const QList<MeasurementValue>& values, const QDateTime& time,
                   qint64 roundTripUs);

private:
    struct Reading {
        quint64 seq = 0;
        qint64 timeMs = 0;
        qint64 roundTripUs = 0;
        QList<MeasurementValue> values;
    };
    struct Device {
        QString name;
        int index = 0;
        QString address;
        QString state;
        qint64 stateTimeMs = 0;
        bool born = false;                      // its DBIRTH went out in this session
        std::optional<Reading> lastPublished;   // what the host was last told
        QString request, outcome, reply, error; // the last command's
        qint64 commandTimeMs = 0;
        QString units;
    };

    QString topic(const QString& type, const QString& device = {}) const;
    QByteArray deathPayload(quint64 bdSeq) const;
    int publish(const QString& topic, sparkplug::Payload payload, int qos);
    void onConnected();
    void onMessage(const MqttClient::Message& message);
    void onState(const QByteArray& payload);
    void onDeviceCommand(Device& device, const sparkplug::Payload& payload);
    void birth(bool rebirth);
    bool publishDeviceBirth(Device& device, const Reading& reading, bool historical);
    void sendCommandOutcome(Device& device);
    void pump();
    bool publishRecord(const DiskQueue::Record& record);
    void publishNodeData();
    void leaveSession(const QString& why);
    void append(const QByteArray& record);
    void writeBdSeq(quint64 value);
    quint64 droppedTotal() const;
    int headsOnline() const;

    SparkplugConfig m_config;
    Gateway* m_gateway;
    qint64 m_queueLimit;
    QString m_folder;
    DiskQueue m_queue;
    std::unique_ptr<MqttClient> m_mqtt;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::map<QString, Device*> m_byName;
    QTimer* m_timer = nullptr;

    quint64 m_nextBdSeq = 0;           // the bdSeq of the next CONNECT
    quint64 m_attemptBdSeq = 0;        // the one the CONNECT under way carries
    quint64 m_bdSeq = 0;               // the one of the session
    bool m_live = false;               // NBIRTH out in this connection
    int m_seq = 0;                     // the next message's
    quint64 m_liveFrom = 0;            // records queued from this index on were queued during the session
    std::map<int, quint64> m_inflight; // message id -> queue index
    bool m_hostOnline = false;
    std::map<QString, qint64> m_hostTimestamp;          // per broker: the latest STATE's timestamp
    quint64 m_dropped = 0;                              // readings the queue dropped or refused since start
    std::optional<std::vector<quint64>> m_lastNodeData; // the node metrics the host was last told
    bool m_stopping = false;
    QString m_appendError;
};

} // namespace drav::gateway
