// SPDX-License-Identifier: MIT
#pragma once

#include "gateway/DiskQueue.h"
#include "gateway/GatewayConfig.h"
#include "gateway/HeadDriver.h"
#include "gateway/MqttClient.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace drav::gateway {

// The state folder: $STATE_DIRECTORY (systemd), $XDG_STATE_HOME/drav-gateway or ~/.local/state/drav-gateway,
// unless the configuration names one.
QString StateFolder(const GatewayConfig& config);

// The fleet: one driver per head, readings into the disk queue and from there to the broker, statuses,
// log lines, commands from the broker and their results. Everything runs on the thread that owns it.
class Gateway : public QObject {
    Q_OBJECT
public:
    Gateway(GatewayConfig config, QString password, QObject* parent = nullptr);
    ~Gateway() override;

    // Opens the state folder (locked against a second gateway) and its queue; false with the reason.
    bool open(QString* error);
    // Connects to the broker and the heads.
    void start();
    // Takes every head out of remote mode, publishes the statuses, flushes the queue; finished() follows
    // within `limitMs`.
    void stop(int limitMs = 9000);
    // The broker refused the gateway's user name or password: retrying cannot help, so the gateway stopped.
    bool credentialsRefused() const { return m_credentialsRefused; }

    // Whether `object` ({"command": ..., and the argument under the key the command table gives}) is a
    // command that head `headName` may run now: the request, or nothing with the refusal in `error`. The
    // same checks and words for every face that takes commands.
    std::optional<HeadRequest> checkCommand(const QString& headName, const QJsonObject& object, QString* error) const;

    // What the HTTP face shows: the configuration the gateway runs, the broker and the queue.
    const GatewayConfig& config() const { return m_config; }
    bool brokerConnected() const;
    bool stopping() const { return m_stopping; }
    // Readings waiting for the broker (on disk and in memory); the bytes of the queue's segments and memory.
    quint64 queueDepth() const { return m_queue.pending() + m_memory.size() + m_memoryInflight.size(); }
    qint64 queueBytes() const { return m_queue.bytes() + m_memoryBytes; }
    qint64 queueLimitBytes() const { return m_config.queueLimitBytes; }
    // The disk queue takes readings (empty), or why not.
    QString queueError() const { return m_appendError; }
    // Since the start: readings the broker acknowledged, those of them that had waited for a broker
    // connection, and readings dropped because the queue was full or a head held its share of it.
    quint64 publishedTotal() const { return m_publishedTotal; }
    quint64 replayedTotal() const { return m_replayedTotal; }
    quint64 droppedTotal() const;
    // Why the latest reload of the configuration was refused; empty when none was.
    QString reloadError() const { return {}; }
    // Runs a request that checkCommand() passed on head `headName`; `then` gets its result once.
    void runCommand(const QString& headName, const HeadRequest& request, QObject* context,
                    std::function<void(const CommandResult&)> then);

signals:
    void finished();
    // A head's state as its status topic gives it ("connecting", "online", "no-readings", "lost", "stopped").
    void headStateChanged(const QString& head, const QString& state, const QString& reason);
    // A reading of a head, with the sequence number it is published under, before it is queued.
    void readingTaken(const QString& head, quint64 seq, const QList<drav::MeasurementValue>& values,
                      const QDateTime& time, qint64 roundTripUs);

private:
    struct Head {
        HeadConfig config;
        HeadDriver* driver = nullptr;
        QTimer* readTimer = nullptr;
        QTimer* cleanTimer = nullptr;
        QTimer* reconnectTimer = nullptr;
        int backoffMs = 1000;
        CommandReply read; // the periodic reading on its way
        quint64 nextSeq = 0;
        quint64 lease = 0;
        QByteArray status; // the retained status payload, published again on every broker connection
        bool closed = false;
        QString state;               // of the status
        int readsWithoutReading = 0; // reads in a row answered by a reply that is no reading
        quint64 overRateTotal = 0;   // readings over the head's rate while it goes on streaming
        bool overShare = false;      // the queue refuses its readings: it holds its share of a full queue
    };
    struct Request {
        QJsonValue id;
        QByteArray correlationData;
        QString replyTopic;
    };

    void setupHead(Head& head);
    void setStatus(Head& head, const QString& state, const QString& reason = {});
    void publishStatus(const Head& head);
    void scheduleReconnect(Head& head, const QString& reason);
    void onReading(Head& head, const QList<MeasurementValue>& values, const QDateTime& time, qint64 roundTripUs);
    void onMessage(const MqttClient::Message& message);
    // A request that never reached a head: refused, with why.
    void refuseRequest(const Request& request, const QString& error);
    void sendResult(const Request& request, const CommandResult& result);
    void onReadFinished(Head& head, const CommandResult& result);
    void runOnHead(Head& head, const HeadRequest& request, const QString& what);
    void reportOverRate();
    void reportRefused();
    void pump();
    void keepInMemory(const QByteArray& record);
    void requeueMemory();
    void onBrokerConnected();
    void syncState();
    void writeSeqFile();
    void loadSeqFile(const std::map<QString, quint64>& queueNext);
    void checkStopped();
    void finishStop();
    QString topic(const QString& head, const QString& leaf) const;

    GatewayConfig m_config;
    QString m_password;
    QString m_folder;
    int m_lockFd = -1;
    DiskQueue m_queue;
    std::unique_ptr<MqttClient> m_mqtt;
    std::vector<std::unique_ptr<Head>> m_heads;
    QHash<QString, Head*> m_byName;
    std::map<int, quint64> m_inflight; // message id -> queue index
    QTimer* m_syncTimer = nullptr;
    QTimer* m_stopTimer = nullptr;
    QTimer* m_stopCheck = nullptr;
    bool m_stopping = false;
    bool m_headsClosed = false;
    bool m_statusesSent = false;
    bool m_finished = false;
    bool m_credentialsRefused = false;
    int m_window = 256;       // messages published and not yet acknowledged, at most
    QString m_queueSyncError; // said once, and again when it clears
    bool m_seqFileFailing = false;
    // Readings the disk did not take, published from memory meanwhile (oldest first, bounded); the ones
    // on their way to the broker by message id, with their order, to go again after a lost connection.
    QString m_appendError; // said once, and again when it clears
    std::deque<std::pair<quint64, QByteArray>> m_memory;
    std::map<int, std::pair<quint64, QByteArray>> m_memoryInflight;
    quint64 m_memoryNext = 0;
    qint64 m_memoryBytes = 0;
    quint64 m_memoryDropped = 0;
    quint64 m_publishedTotal = 0;
    quint64 m_replayedTotal = 0;
    quint64 m_droppedReported = 0; // dropped and refused readings whose counts the broker has been told
    quint64 m_replayBelow = 0;     // queue indices below this waited for the current broker connection
};

// A command's result as the command topic publishes it: ok, outcome, id, reply, replies, round_trip_us,
// error and the values of a reading.
QByteArray CommandResultJson(const CommandResult& command, const QJsonValue& id);

} // namespace drav::gateway
