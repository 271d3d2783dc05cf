// SPDX-License-Identifier: MIT
#pragma once

#include "gateway/DiskQueue.h"
#include "gateway/GatewayConfig.h"
#include "gateway/HeadDriver.h"
#include "gateway/MqttClient.h"
#include "gateway/TickSchedule.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace drav::gateway {

class SparkplugNode;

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
    // Runs a request that checkCommand() passed on head `headName`, for a face beside the JSON topic.
    void runCommand(const QString& headName, const HeadRequest& request, QObject* context,
                    std::function<void(const CommandResult&)> then);

    // Runs the configuration read again: heads added start, heads removed leave remote mode and are closed
    // (their status "removed"), heads changed are applied, the others are not touched. The queue and the
    // sequence numbers go on. Settings that need a restart keep their running values and are said.
    void reload(const GatewayConfig& config);
    // Reads `path` and reloads; a file with a mistake keeps the running configuration, and the reason is
    // logged and kept in reloadError() until a reload succeeds. False when the file was refused.
    bool reloadFrom(const QString& path);
    QString reloadError() const { return m_reloadError; }
    // The passphrase of the client key (ReadKeyPassword), before start().
    void setKeyPassword(const QString& password) { m_keyPassword = password; }
    // The heads that run now, in order.
    QStringList headNames() const;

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
        Tick* readTimer = nullptr;
        Tick* cleanTimer = nullptr;
        Tick* reconnectTimer = nullptr;
        int backoffMs = 1000;
        bool readOnItsWay = false; // the periodic reading was asked for and has not finished
        quint64 readGeneration = 0;
        // A reading of a connection that ended no longer holds the next one back.
        void forgetRead()
        {
            readOnItsWay = false;
            ++readGeneration;
        }
        quint64 nextSeq = 0;
        quint64 lease = 0;
        quint64 leaseSpan = 0; // how far ahead the lease goes
        QByteArray status;     // the retained status payload, published again on every broker connection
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
    // A head of the configuration, started; after its old connection has closed when it is reconnected.
    void addHead(const HeadConfig& config);
    // Takes the head out of the fleet: timers off, remote mode off and the connection closed, then
    // finishTeardown(), which publishes its status "removed" when the configuration no longer names it.
    void teardownHead(std::unique_ptr<Head> head);
    void finishTeardown(Head* head);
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
    void publishFresh(const QString& topic, const QByteArray& payload);
    bool takeBacklogToken();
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
    // The heads' ticks: one timer of the event loop for the whole fleet.
    TickSchedule* m_ticks = nullptr;
    QTimer* m_syncTimer = nullptr;
    QTimer* m_queueSyncTimer = nullptr; // the sequence file, the queue's batch, its cursor
    bool m_endedCleanly = false;
    // What waited for the broker (indices below m_backlogEnd) goes at the backlog rate, in half the window
    // at most; readings taken since the broker's return go at once, unless older fresh ones still wait.
    quint64 m_backlogEnd = 0;
    int m_backlogInflight = 0;
    quint64 m_freshWaiting = 0;
    double m_backlogTokens = 0;
    qint64 m_backlogTokensAtNs = 0;
    QTimer* m_backlogTimer = nullptr;
    QTimer* m_stopTimer = nullptr;
    QTimer* m_stopCheck = nullptr;
    bool m_stopping = false;
    bool m_headsClosed = false;
    bool m_statusesSent = false;
    bool m_finished = false;
    bool m_credentialsRefused = false;
    int m_window = 1024;      // messages published and not yet acknowledged, at most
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
    // Reload: heads closing after they were removed or changed, heads waiting for their old connection
    // to close, and the next sequence number of every head that does not run now (the sequence file keeps it).
    std::vector<std::unique_ptr<Head>> m_retiring;
    std::map<QString, HeadConfig> m_deferred;
    std::map<QString, quint64> m_otherSeqs;
    QString m_reloadError;
    QString m_keyPassword;
    std::unique_ptr<SparkplugNode> m_sparkplug; // the Sparkplug B face, when configured
    quint64 m_publishedTotal = 0;
    quint64 m_replayedTotal = 0;
    quint64 m_droppedReported = 0; // dropped and refused readings whose counts the broker has been told
    quint64 m_replayBelow = 0;     // queue indices below this waited for the current broker connection
};

// A command's result as the command topic publishes it: ok, outcome, id, reply, replies, round_trip_us,
// error and the values of a reading.
QByteArray CommandResultJson(const CommandResult& command, const QJsonValue& id);

} // namespace drav::gateway
