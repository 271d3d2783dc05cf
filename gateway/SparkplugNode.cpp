// SPDX-License-Identifier: MIT
#include "gateway/SparkplugNode.h"

#include "gateway/Gateway.h"
#include "gateway/Log.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include <cstring>

namespace drav::gateway {

using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;

namespace {

const QString kNamespace = QStringLiteral("spBv1.0");
const QString kRebirth = QStringLiteral("Node Control/Rebirth");
// Messages handed to the connection and not yet done, at most.
constexpr int kWindow = 256;

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A queued record: the head's name, a newline, then a reading ('R') or a state ('S').
QByteArray ReadingRecord(const QString& head, quint64 seq, qint64 timeMs, qint64 roundTripUs,
                         const QList<MeasurementValue>& values)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    // The stream version is fixed because records outlive the process on disk: a later Qt must
    // read what an earlier one wrote. publishRecord() sets the same version.
    out.setVersion(QDataStream::Qt_6_4);
    // publishRecord() reads these fields back in exactly this order and these types; a change here
    // must be made there too. The count goes before the values so that the reader knows how many
    // follow.
    out << quint8('R') << seq << timeMs << roundTripUs << quint32(values.size());
    for (const MeasurementValue& value : values)
        out << value.valid << value.value;
    // The name stays outside the binary part, so HeadOf() can read it without decoding the rest.
    // The body may contain newline bytes, as readers split at the first one; the head's name must
    // not.
    return head.toUtf8() + '\n' + body;
}

QByteArray StateRecord(const QString& head, const QString& state, qint64 timeMs)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << quint8('S') << state << timeMs;
    return head.toUtf8() + '\n' + body;
}

// Handed to the queue in open(), which uses it to tell whose share a record belongs to. A record
// without a newline yields an empty name.
QByteArray HeadOf(const QByteArray& record)
{
    const qsizetype newline = record.indexOf('\n');
    return newline < 0 ? QByteArray() : record.left(newline);
}

// A head whose connection works: it is a device that may be born.
bool IsUp(const QString& state)
{
    return state == u"online" || state == u"no-readings";
}

// Used for birth metrics, which keep their name and type next to the alias so that later messages
// can refer to the alias alone.
Metric At(Metric metric, quint64 alias, qint64 timeMs, bool historical = false)
{
    metric.alias = alias;
    metric.timestamp = quint64(timeMs);
    metric.historical = historical;
    return metric;
}

// A data message's metric: the alias alone, no name, no type.
Metric DataAt(Metric metric, quint64 alias, qint64 timeMs, bool historical = false)
{
    metric = At(std::move(metric), alias, timeMs, historical);
    metric.name.clear();
    metric.type.reset();
    return metric;
}

// An invalid value becomes a null of the same name and type, so value i keeps its place and its
// alias whether or not it was measured.
Metric ValueMetric(int i, const MeasurementValue& value)
{
    const QString name = QStringLiteral("Reading/Value %1").arg(i);
    return value.valid ? Metric::ofFloat(name, float(value.value)) : Metric::nullOf(name, DataType::Float);
}

// Values are compared as the floats that are sent, bit by bit. 1.0 and 1.00000001 are the same
// float and count as unchanged, an unchanged NaN equals itself, while 0.0 and -0.0 differ. Two
// invalid values are equal whatever number they hold.
bool SameValue(const MeasurementValue& a, const MeasurementValue& b)
{
    if (a.valid != b.valid)
        return false;
    const float x = float(a.value);
    const float y = float(b.value);
    return !a.valid || std::memcmp(&x, &y, sizeof x) == 0;
}

QString UnitsName(int units)
{
    return units == kUnitsMetric ? QStringLiteral("metric") : QStringLiteral("inches");
}

} // namespace

// The set of devices is fixed here: heads that are not in this configuration are ignored by the
// methods below.
SparkplugNode::SparkplugNode(const GatewayConfig& config, Gateway* gateway)
    : m_config(config.sparkplug)
    , m_gateway(gateway)
    , m_queueLimit(config.queueLimitBytes)
{
    int index = 0;
    for (const HeadConfig& head : config.heads) {
        auto device = std::make_unique<Device>();
        device->name = head.name;
        // The position in the configuration becomes the device's index, from which DeviceAlias()
        // derives its aliases. It must not change while the node lives, or the aliases a host
        // learned at birth would point elsewhere.
        device->index = index++;
        // An address with a colon is IPv6 and gets brackets, as the port could not be told from
        // its last group otherwise.
        device->address = head.address.contains(u':') ? QStringLiteral("[%1]:%2").arg(head.address).arg(head.port)
                                                      : QStringLiteral("%1:%2").arg(head.address).arg(head.port);
        device->units = UnitsName(kUnitsInches);
        // The map borrows the pointer and m_devices owns the device. Growing the vector moves the
        // unique_ptrs and not the devices, so the pointers stay valid.
        m_byName[head.name] = device.get();
        m_devices.push_back(std::move(device));
    }
    // Created here but started in start(): once a second it makes the queue durable and publishes
    // the node metrics that changed.
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] {
        sync();
        publishNodeData();
    });
}

SparkplugNode::~SparkplugNode()
{
    if (!m_folder.isEmpty())
        m_queue.sync();
}

// With group "g", node "n" and head "h1", type DDATA gives "spBv1.0/g/DDATA/n/h1"; without a
// device the last level is left out.
QString SparkplugNode::topic(const QString& type, const QString& device) const
{
    QString text = kNamespace + u'/' + m_config.groupId + u'/' + type + u'/' + m_config.edgeNodeId;
    if (!device.isEmpty())
        text += u'/' + device;
    return text;
}

bool SparkplugNode::open(const QString& stateFolder, QString* error)
{
    // A non-empty m_folder is also the sign, for sync() and the destructor, that there is a queue
    // to sync.
    m_folder = QDir(stateFolder).filePath(QStringLiteral("sparkplug"));
    if (!QDir().mkpath(m_folder)) {
        *error = QStringLiteral("cannot create the Sparkplug state folder %1").arg(m_folder);
        return false;
    }
    QList<QByteArray> heads;
    for (const auto& device : m_devices)
        heads << device->name.toUtf8();
    m_queue.shareAmong(heads, HeadOf);
    if (!m_queue.open(QDir(m_folder).filePath(QStringLiteral("queue")), m_queueLimit, error))
        return false;
    // The bdSeq of the last CONNECT that reached a broker: the next goes on from it.
    QFile file(QDir(m_folder).filePath(QStringLiteral("bdseq")));
    // A missing file or one that holds no number is no error: m_nextBdSeq then keeps its initial
    // value.
    if (file.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // The number goes round at 256: after a stored 41 comes 42, after 255 comes 0.
        const quint64 last = file.readAll().trimmed().toULongLong(&ok);
        if (ok)
            m_nextBdSeq = (last + 1) % 256;
    }
    if (m_queue.pending() > 0)
        Log(QStringLiteral("Sparkplug: %1 messages from before are waiting in the queue").arg(m_queue.pending()));
    return true;
}

void SparkplugNode::writeBdSeq(quint64 value)
{
    // QSaveFile replaces the old file on commit, so an interrupted write leaves the previous
    // number and not half of a new one. A failure is logged and the session goes on.
    QSaveFile file(QDir(m_folder).filePath(QStringLiteral("bdseq")));
    const QByteArray text = QByteArray::number(value) + '\n';
    if (!(file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit()))
        Log(QStringLiteral("Sparkplug: cannot write the bdSeq file in %1: %2").arg(m_folder, file.errorString()));
}

// The death carries the bdSeq of the birth it ends, which is how a host tells the death of this
// session from a late one of an earlier session. It has no sequence number, unlike what goes
// through publish().
QByteArray SparkplugNode::deathPayload(quint64 bdSeq) const
{
    Payload death;
    death.timestamp = quint64(NowMs());
    death.metrics = {Metric::ofInt64(QStringLiteral("bdSeq"), qint64(bdSeq))};
    return sparkplug::Encode(death);
}

// The handlers and subscriptions are in place before the client starts, so the first connection
// already has them.
void SparkplugNode::start(MqttClient::Options options)
{
    options.willTopic = topic(QStringLiteral("NDEATH"));
    options.willQos = 1;
    options.willRetain = false;
    options.willPayload = deathPayload(m_nextBdSeq);
    // A new session on every connection: nothing of an old one is delivered behind the node's back.
    options.cleanSession = true;
    m_mqtt = std::make_unique<MqttClient>(options);
    connect(m_mqtt.get(), &MqttClient::aboutToConnect, this, [this] {
        // The number is fixed for this attempt, so that the will and the NBIRTH that follows carry
        // the same one. An attempt that never reaches a broker does not advance m_nextBdSeq, and
        // the next attempt uses the number again.
        m_attemptBdSeq = m_nextBdSeq;
        m_mqtt->setWillPayload(deathPayload(m_attemptBdSeq));
    });
    connect(m_mqtt.get(), &MqttClient::connected, this, &SparkplugNode::onConnected);
    connect(m_mqtt.get(), &MqttClient::refused, this, [this](const QString&, int) {
        // The CONNECT reached the broker: its bdSeq is used.
        writeBdSeq(m_attemptBdSeq);
        m_nextBdSeq = (m_attemptBdSeq + 1) % 256;
    });
    connect(m_mqtt.get(), &MqttClient::disconnected, this, [this](const QString& reason) {
        // Message ids belong to the connection that just ended. Left in the map, an old id could
        // match a new message and acknowledge the wrong record. The records themselves stay in the
        // queue, and birth() rewinds to them.
        m_live = false;
        m_inflight.clear();
        if (!m_stopping)
            Log(QStringLiteral("Sparkplug: %1").arg(reason));
    });
    connect(m_mqtt.get(), &MqttClient::published, this, [this](int mid, int) {
        // The map holds the messages that stand for a queue record. Births, node data and command
        // outcomes are not in it, so their ids end here.
        const auto it = m_inflight.find(mid);
        if (it == m_inflight.end())
            return;
        m_queue.acknowledge(it->second);
        m_inflight.erase(it);
        // A place in the window is free again, so the next waiting record can go out.
        pump();
    });
    connect(m_mqtt.get(), &MqttClient::messageReceived, this, &SparkplugNode::onMessage);
    // Commands are subscribed with Withhold so that a message published with retain still shows
    // its flag, which onMessage() needs to turn it away.
    m_mqtt->subscribe(topic(QStringLiteral("NCMD")), 1, MqttClient::Retained::Withhold);
    m_mqtt->subscribe(topic(QStringLiteral("DCMD"), QStringLiteral("+")), 1, MqttClient::Retained::Withhold);
    if (!m_config.primaryHost.isEmpty())
        m_mqtt->subscribe(kNamespace + QStringLiteral("/STATE/") + m_config.primaryHost, 1);
    m_mqtt->start();
    m_timer->start();
}

void SparkplugNode::onConnected()
{
    // The connection was made with the attempt's number in its will, so that number becomes the
    // session's. It is written to disk before the births, so a restart goes on from it.
    m_bdSeq = m_attemptBdSeq;
    writeBdSeq(m_bdSeq);
    m_nextBdSeq = (m_bdSeq + 1) % 256;
    Log(QStringLiteral("Sparkplug: connected to the broker at %1:%2 as %3/%4 (bdSeq %5)")
            .arg(m_mqtt->host())
            .arg(m_mqtt->port())
            .arg(m_config.groupId, m_config.edgeNodeId)
            .arg(m_bdSeq));
    // The connection alone does not open the session: until birth() has sent the NBIRTH, pump()
    // leaves the records in the queue and no command outcome is sent.
    m_live = false;
    m_hostOnline = false;
    if (m_stopping)
        return;
    // With a primary host, the births wait for its STATE saying online (the broker's retained copy comes
    // with the subscription).
    if (m_config.primaryHost.isEmpty())
        birth(false);
}

// Gives a session message its timestamp and sequence number. The number advances when the client
// took the message, so a failed publish leaves no gap for the host to see; after 255 comes 0. The
// NDEATH bypasses this method because it has no place in the sequence.
int SparkplugNode::publish(const QString& topic, Payload payload, int qos)
{
    payload.timestamp = quint64(NowMs());
    payload.seq = quint64(m_seq);
    const int mid = m_mqtt->publish(topic, sparkplug::Encode(payload), qos, false);
    if (mid != 0)
        m_seq = (m_seq + 1) % 256;
    return mid;
}

// With `rebirth` false a new session begins, and the queue goes back to its first unfinished
// record. With true the host asked for the births again within the session, so messages in flight
// and the place in the queue are kept.
void SparkplugNode::birth(bool rebirth)
{
    if (!m_mqtt || !m_mqtt->isConnected())
        return;
    if (!rebirth) {
        // What the last connection had not finished goes again, in order, as history.
        m_queue.rewind();
        m_inflight.clear();
        // publishRecord() marks records below this index as historical: with a mark of 120, record
        // 119 is history and record 120 is live.
        m_liveFrom = m_queue.end();
    }
    // The NBIRTH goes out with sequence number 0, and the messages after it count up from there.
    m_seq = 0;
    const qint64 now = NowMs();
    Payload nbirth;
    nbirth.metrics = {
        At(Metric::ofInt64(QStringLiteral("bdSeq"), qint64(m_bdSeq)), BdSeqAlias, now),
        // The rebirth metric has no alias: a host asks for it by name.
        Metric::ofBool(kRebirth, false),
        At(Metric::ofUInt64(QStringLiteral("Gateway/Queue Depth"), m_queue.pending()), QueueDepthAlias, now),
        At(Metric::ofUInt64(QStringLiteral("Gateway/Readings Dropped"), droppedTotal()), DroppedAlias, now),
        At(Metric::ofUInt64(QStringLiteral("Gateway/Heads Online"), quint64(headsOnline())), HeadsOnlineAlias, now),
    };
    // Addresses the rebirth metric by its position, so it must stay second in the list above.
    nbirth.metrics[1].timestamp = quint64(now);
    if (publish(topic(QStringLiteral("NBIRTH")), nbirth, 0) == 0)
        return;
    // The baseline for publishNodeData(), in the order it uses: queue depth, dropped readings,
    // heads online.
    m_lastNodeData = std::vector<quint64>{m_queue.pending(), droppedTotal(), quint64(headsOnline())};
    m_live = true;
    // The devices the host knew, with what it was last told; the others are born with their next reading.
    for (const auto& device : m_devices) {
        // The NBIRTH voids the earlier device births, so `born` is cleared first. On a rebirth, a
        // device that was not born stays unborn; in a new session, any device that is up and has a
        // last published reading is born at once.
        const bool wasBorn = device->born;
        device->born = false;
        if (device->lastPublished && IsUp(device->state) && (wasBorn || !rebirth))
            if (!publishDeviceBirth(*device, *device->lastPublished, false))
                return;
    }
    Log(QStringLiteral("Sparkplug: %1 published (bdSeq %2)")
            .arg(rebirth ? QStringLiteral("a rebirth") : QStringLiteral("the births"))
            .arg(m_bdSeq));
    pump();
}

// Announces each metric with name, type and alias, since the DDATA that follow carry aliases
// alone. It also sets the baseline against which later readings are compared.
bool SparkplugNode::publishDeviceBirth(Device& device, const Reading& reading, bool historical)
{
    const qint64 now = NowMs();
    const qint64 t = reading.timeMs;
    const auto alias = [&](quint64 metric) { return DeviceAlias(device.index, metric); };
    Payload dbirth;
    // The times differ by origin: the reading's metrics carry its own time and historical flag,
    // the state the time it changed, address and units the present. Command metrics carry the time
    // of the last command, or the present when commandTimeMs is 0, before any command.
    dbirth.metrics = {
        At(Metric::ofUInt64(QStringLiteral("Reading/Seq"), reading.seq), alias(ReadingSeq), t, historical),
        At(Metric::ofInt64(QStringLiteral("Reading/Round Trip"), reading.roundTripUs), alias(RoundTrip), t, historical),
        At(Metric::ofString(QStringLiteral("State"), device.state), alias(State), device.stateTimeMs),
        At(Metric::ofString(QStringLiteral("Address"), device.address), alias(Address), now),
        At(Metric::ofString(QStringLiteral("Units"), device.units), alias(Units), now),
        At(Metric::ofString(QStringLiteral("Command/Request"), device.request), alias(CommandRequest),
           device.commandTimeMs ? device.commandTimeMs : now),
        At(Metric::ofString(QStringLiteral("Command/Outcome"), device.outcome), alias(CommandOutcome),
           device.commandTimeMs ? device.commandTimeMs : now),
        At(Metric::ofString(QStringLiteral("Command/Reply"), device.reply), alias(CommandReply),
           device.commandTimeMs ? device.commandTimeMs : now),
        At(Metric::ofString(QStringLiteral("Command/Error"), device.error), alias(CommandError),
           device.commandTimeMs ? device.commandTimeMs : now),
    };
    // Value 2 is named "Reading/Value 2" and has the alias for FirstValue + 2; publishRecord()
    // computes the alias in the same way.
    for (int i = 0; i < reading.values.size(); ++i)
        dbirth.metrics.append(At(ValueMetric(i, reading.values[i]), alias(FirstValue + quint64(i)), t, historical));
    // A birth that could not go out leaves `born` and `lastPublished` as they were.
    if (publish(topic(QStringLiteral("DBIRTH"), device.name), dbirth, 0) == 0)
        return false;
    device.born = true;
    device.lastPublished = reading;
    return true;
}

// Moves records from the queue to the broker. It runs after a birth, after an append and after
// each finished record, so the window is refilled without a timer of its own.
void SparkplugNode::pump()
{
    if (!m_live || !m_mqtt || !m_mqtt->isConnected())
        return;
    // Counts messages that stand for records. A record acknowledged without being sent takes no
    // place, and the loop goes on to the next.
    while (int(m_inflight.size()) < kWindow) {
        const std::optional<DiskQueue::Record> record = m_queue.next();
        if (!record)
            break;
        if (!publishRecord(*record))
            break; // the connection went: the next session sends it again
    }
}

// Returns false when a message could not go out; the record then stays unacknowledged for the next
// session. True means it was sent or discarded, and pump() may go on.
bool SparkplugNode::publishRecord(const DiskQueue::Record& record)
{
    const qsizetype newline = record.data.indexOf('\n');
    const auto found = newline < 0 ? m_byName.end() : m_byName.find(QString::fromUtf8(record.data.left(newline)));
    Device* device = found == m_byName.end() ? nullptr : found->second;
    // Without a newline this takes the whole record, which does no harm: `device` is null then and
    // the record is discarded below.
    QDataStream in(record.data.mid(newline + 1));
    in.setVersion(QDataStream::Qt_6_4);
    quint8 kind = 0;
    in >> kind;
    if (!device || (kind != 'R' && kind != 'S')) {
        m_queue.acknowledge(record.index); // a head no longer configured, or not a record of ours
        return true;
    }
    // Decided by the record's place in the queue and not by its time: what was queued before the
    // session's births is history.
    const bool historical = record.index < m_liveFrom;
    const auto alias = [&](quint64 metric) { return DeviceAlias(device->index, metric); };
    Payload data;
    if (kind == 'S') {
        QString state;
        qint64 timeMs = 0;
        in >> state >> timeMs;
        // A born device that goes from "online" to "no-readings" sends a DDATA with its State
        // alone. For an unborn device the record is acknowledged with nothing sent, as its DBIRTH
        // will carry the state.
        if (!device->born || IsUp(state)) {
            // A device not born has nothing to say; an up state is said with the birth.
            if (device->born)
                data.metrics = {DataAt(Metric::ofString(QStringLiteral("State"), state), alias(State), timeMs)};
            if (data.metrics.isEmpty()) {
                m_queue.acknowledge(record.index);
                return true;
            }
            const int mid = publish(topic(QStringLiteral("DDATA"), device->name), data, m_config.dataQos);
            if (mid == 0)
                return false;
            m_inflight[mid] = record.index;
            return true;
        }
        // Lost, reconnecting or stopped: the device is dead to the host until its next reading.
        const int mid = publish(topic(QStringLiteral("DDEATH"), device->name), data, 0);
        if (mid == 0)
            return false;
        // The next reading in the queue now publishes a DBIRTH before its data. `lastPublished` is
        // kept, so that a new session can still be opened with it once the device is up.
        device->born = false;
        m_inflight[mid] = record.index;
        return true;
    }

    Reading reading;
    quint32 count = 0;
    in >> reading.seq >> reading.timeMs >> reading.roundTripUs >> count;
    // A damaged count cannot keep the loop running: it ends after 1024 values or at the first read
    // that fails.
    for (quint32 i = 0; i < count && i < 1024 && in.status() == QDataStream::Ok; ++i) {
        MeasurementValue value;
        in >> value.valid >> value.value;
        reading.values.append(value);
    }
    // A record that cannot be read is acknowledged, which removes it; otherwise it would come up
    // again in each new session.
    if (in.status() != QDataStream::Ok) {
        m_queue.acknowledge(record.index);
        return true;
    }
    // A device's first reading of the session is its birth; a reading of another shape, a rebirth.
    if (!device->born || !device->lastPublished || device->lastPublished->values.size() != reading.values.size()) {
        // The birth makes this reading the baseline, so the DDATA below carries just the sequence
        // number and the round trip. It is still sent, because its message id is the one that
        // acknowledges the record.
        if (!publishDeviceBirth(*device, reading, historical))
            return false;
    }
    const qint64 t = reading.timeMs;
    data.metrics = {
        DataAt(Metric::ofUInt64(QStringLiteral("Reading/Seq"), reading.seq), alias(ReadingSeq), t, historical),
        DataAt(Metric::ofInt64(QStringLiteral("Reading/Round Trip"), reading.roundTripUs), alias(RoundTrip), t,
               historical),
    };
    // Report by exception: the values that changed since the host was last told.
    const QList<MeasurementValue>& before = device->lastPublished->values;
    // When 1.5 and 2.0 are followed by 1.5 and 2.25, Value 1 is sent and Value 0 is left out.
    for (int i = 0; i < reading.values.size(); ++i)
        if (!SameValue(before[i], reading.values[i]))
            data.metrics.append(
                DataAt(ValueMetric(i, reading.values[i]), alias(FirstValue + quint64(i)), t, historical));
    const int mid = publish(topic(QStringLiteral("DDATA"), device->name), data, m_config.dataQos);
    if (mid == 0)
        return false;
    // Moves the baseline after the publish succeeded. Done earlier, a failed publish would make
    // the host miss these changes.
    device->lastPublished = reading;
    m_inflight[mid] = record.index;
    return true;
}

void SparkplugNode::onHeadState(const QString& head, const QString& state, const QString&)
{
    Device* device = m_byName.count(head) ? m_byName[head] : nullptr;
    if (!device)
        return;
    // The device takes the new state at once, while the record waits its turn in the queue. A
    // birth sent in between therefore already shows the newer state.
    device->state = state;
    device->stateTimeMs = NowMs();
    append(StateRecord(head, state, device->stateTimeMs));
}

void SparkplugNode::onReading(const QString& head, quint64 seq, const QList<MeasurementValue>& values,
                              const QDateTime& time, qint64 roundTripUs)
{
    if (!m_byName.count(head))
        return;
    append(ReadingRecord(head, seq, time.toMSecsSinceEpoch(), roundTripUs, values));
}

// Each record goes through the disk queue, also while connected, so order is kept and a lost
// connection loses nothing that was queued.
void SparkplugNode::append(const QByteArray& record)
{
    QString error;
    bool refused = false;
    if (!m_queue.append(record, &error, &refused)) {
        // A failure is logged when it begins, not for each record; m_appendError stays set until
        // an append works again, which logs the recovery and clears it. Each lost record is
        // counted all the same.
        if (m_appendError.isEmpty())
            Log(QStringLiteral("Sparkplug: readings cannot be queued on disk: %1; they are dropped and counted")
                    .arg(error));
        m_appendError = error;
        ++m_dropped;
        return;
    }
    if (!m_appendError.isEmpty()) {
        Log(QStringLiteral("Sparkplug: the queue on disk takes readings again"));
        m_appendError.clear();
    }
    pump();
}

// Adds up three separate counts: records append() could not store, those the queue dropped, and
// those it refused per head.
quint64 SparkplugNode::droppedTotal() const
{
    quint64 refused = 0;
    for (const auto& [head, count] : m_queue.refused())
        refused += count;
    return m_dropped + m_queue.dropped() + refused;
}

int SparkplugNode::headsOnline() const
{
    int online = 0;
    for (const auto& device : m_devices)
        online += IsUp(device->state) ? 1 : 0;
    return online;
}

void SparkplugNode::publishNodeData()
{
    if (!m_live || !m_mqtt || !m_mqtt->isConnected())
        return;
    // The order must match `names` below and the baseline set in birth(), since the three lists
    // are matched by position.
    const std::vector<quint64> now{m_queue.pending(), droppedTotal(), quint64(headsOnline())};
    if (m_lastNodeData && *m_lastNodeData == now)
        return;
    const qint64 t = NowMs();
    const std::vector<std::pair<quint64, QString>> names{{QueueDepthAlias, QStringLiteral("Gateway/Queue Depth")},
                                                         {DroppedAlias, QStringLiteral("Gateway/Readings Dropped")},
                                                         {HeadsOnlineAlias, QStringLiteral("Gateway/Heads Online")}};
    Payload data;
    // With {5, 0, 3} sent before and {7, 0, 3} now, just the queue depth is published.
    for (size_t i = 0; i < now.size(); ++i)
        if (!m_lastNodeData || (*m_lastNodeData)[i] != now[i])
            data.metrics.append(DataAt(Metric::ofUInt64(names[i].second, now[i]), names[i].first, t));
    // If the message did not go out the baseline stays, and the next tick sends the difference
    // again.
    if (publish(topic(QStringLiteral("NDATA")), data, 0) != 0)
        m_lastNodeData = now;
}

void SparkplugNode::onMessage(const MqttClient::Message& message)
{
    // Tested before the retained check below: the host's STATE normally arrives as a retained
    // message and must not be turned away as a command would be.
    if (!m_config.primaryHost.isEmpty()
        && message.topic == kNamespace + QStringLiteral("/STATE/") + m_config.primaryHost)
        return onState(message.payload);
    if (message.retained) {
        Log(QStringLiteral("Sparkplug: a retained message on %1 is not run: commands are sent without retain")
                .arg(message.topic));
        return;
    }
    QString error;
    const std::optional<Payload> payload = sparkplug::Decode(message.payload, &error);
    if (!payload) {
        Log(QStringLiteral("Sparkplug: %1 on %2 is refused").arg(error, message.topic));
        return;
    }
    if (message.topic == topic(QStringLiteral("NCMD"))) {
        // One true Boolean rebirth metric is enough, and other metrics beside it are ignored.
        // Without an open session nothing is sent, as the births come when the session opens.
        for (const Metric& metric : payload->metrics) {
            if (metric.name == kRebirth && metric.field == Metric::Field::Boolean && metric.boolean) {
                if (m_live)
                    birth(true);
                return;
            }
        }
        Log(QStringLiteral("Sparkplug: an NCMD without a rebirth request is not for this gateway"));
        return;
    }
    // The closing slash makes the rest of the topic exactly the device's name:
    // "spBv1.0/g/DCMD/n/h1" gives "h1".
    const QString prefix = topic(QStringLiteral("DCMD")) + u'/';
    if (message.topic.startsWith(prefix)) {
        const QString name = message.topic.mid(prefix.size());
        Device* device = m_byName.count(name) ? m_byName[name] : nullptr;
        if (!device) {
            Log(QStringLiteral("Sparkplug: a DCMD for %1, which is no head of this gateway").arg(name));
            return;
        }
        onDeviceCommand(*device, *payload);
    }
}

void SparkplugNode::onState(const QByteArray& payload)
{
    // Text that is not JSON gives an empty object, so it fails the type check below like a STATE
    // with missing members.
    const QJsonObject state = QJsonDocument::fromJson(payload).object();
    const QJsonValue online = state.value(QStringLiteral("online"));
    const QJsonValue timestamp = state.value(QStringLiteral("timestamp"));
    if (!online.isBool() || !timestamp.isDouble()) {
        Log(QStringLiteral("Sparkplug: the primary host's STATE is not {\"online\": BOOL, \"timestamp\": NUMBER}"));
        return;
    }
    const qint64 when = timestamp.toInteger();
    const QString broker = QStringLiteral("%1:%2").arg(m_mqtt->host()).arg(m_mqtt->port());
    // The latest timestamp is kept per broker, since each broker holds its own retained STATE, and
    // it survives reconnecting. An equal timestamp passes: with 1000 seen last, 1000 is accepted
    // and 999 dropped. This matters because a new connection delivers the same retained STATE
    // again.
    const auto last = m_hostTimestamp.find(broker);
    // An older STATE than the latest seen is stale, whatever it says.
    if (last != m_hostTimestamp.end() && when < last->second)
        return;
    m_hostTimestamp[broker] = when;
    if (online.toBool()) {
        m_hostOnline = true;
        // A repeated "online" must not open the session a second time: birth(false) would rewind
        // the queue and send records in flight again.
        if (!m_live)
            birth(false);
        return;
    }
    m_hostOnline = false;
    if (m_live)
        leaveSession(QStringLiteral("the primary host %1 is offline").arg(m_config.primaryHost));
}

// Ends the session on purpose. The client then connects again, to the next broker when there are
// several, and the births wait once more for the primary host to be online there.
void SparkplugNode::leaveSession(const QString& why)
{
    Log(QStringLiteral("Sparkplug: %1: NDEATH, and connecting again").arg(why));
    // Cleared before the connection is touched, so that nothing more is pumped into a session that
    // is ending.
    m_live = false;
    m_inflight.clear();
    // MQTT 5 has the broker send the will; on 3.1.1 the death goes before the DISCONNECT.
    if (!m_mqtt->isMqtt5())
        m_mqtt->publish(topic(QStringLiteral("NDEATH")), deathPayload(m_bdSeq), 1, false);
    m_mqtt->reconnect(true);
}

// Checks a command step by step and hands it to the gateway. From the point where the request is
// stored, a refusal is reported to the host through the Command metrics; the earlier exits are
// just logged.
void SparkplugNode::onDeviceCommand(Device& device, const Payload& payload)
{
    QString request;
    bool found = false;
    // The request is recognised by name or by the alias from the DBIRTH. The loop does not stop at
    // a match, so with several the last one counts.
    for (const Metric& metric : payload.metrics) {
        if ((metric.name == u"Command/Request" || metric.alias == DeviceAlias(device.index, CommandRequest))
            && metric.field == Metric::Field::String) {
            request = metric.text;
            found = true;
        }
    }
    if (!found) {
        Log(QStringLiteral("Sparkplug: a DCMD for %1 without a Command/Request string is not run").arg(device.name));
        return;
    }
    // The outcome is reported as DDATA, which a host can place only for a device that has been
    // born.
    if (!device.born) {
        Log(QStringLiteral("Sparkplug: a DCMD for %1, which is not born, is not run").arg(device.name));
        return;
    }
    device.request = request;
    // Cleared so that a refusal is not shown next to the reply of an earlier command.
    device.reply.clear();
    const auto refuse = [&](const QString& why) {
        device.outcome = CommandOutcomeName(CommandResult::Outcome::Refused);
        device.error = why;
        device.commandTimeMs = NowMs();
        sendCommandOutcome(device);
    };
    // Measured in UTF-8 bytes and not in characters: 4096 bytes pass, 4097 are refused, and an
    // accented letter such as é counts as two.
    if (request.toUtf8().size() > 4096)
        return refuse(QStringLiteral("the request is larger than 4096 bytes"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.toUtf8(), &parseError);
    // Valid JSON is not enough: an array is refused as well.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(parseError.error != QJsonParseError::NoError
                          ? QStringLiteral("the request is not JSON: %1").arg(parseError.errorString())
                          : QStringLiteral("the request is not a JSON object"));
    QString error;
    const std::optional<HeadRequest> checked = m_gateway->checkCommand(device.name, document.object(), &error);
    if (!checked)
        return refuse(error);
    // The callback may run later, so it keeps the name and looks the device up again instead of
    // holding the reference.
    const QString name = device.name;
    // The units the head's table uses: inches from the start, then what a units command over this face set
    // (a units command over the JSON topic is not seen here).
    const std::optional<QString> units
        = checked->operation == HeadOperation::Units ? std::optional<QString>(checked->argument) : std::nullopt;
    m_gateway->runCommand(name, *checked, this, [this, name, request, units](const CommandResult& result) {
        Device* target = m_byName.count(name) ? m_byName[name] : nullptr;
        if (!target)
            return;
        // Set again because another command may have replaced it in the meantime; request and
        // outcome must belong together.
        target->request = request;
        target->outcome = CommandOutcomeName(result.outcome);
        target->reply = result.lastReply();
        target->error = result.done() ? QString() : result.reason;
        target->commandTimeMs = NowMs();
        // A units command that did not succeed leaves the head's units as they were, so the
        // published value must not change either.
        if (units && result.done())
            target->units = *units;
        sendCommandOutcome(*target);
    });
}

void SparkplugNode::sendCommandOutcome(Device& device)
{
    // Without a session or a birth nothing is sent, but the device keeps the fields, and its next
    // DBIRTH carries them.
    if (!m_live || !device.born)
        return;
    const qint64 t = device.commandTimeMs;
    const auto alias = [&](quint64 metric) { return DeviceAlias(device.index, metric); };
    Payload data;
    data.metrics = {
        DataAt(Metric::ofString(QStringLiteral("Command/Request"), device.request), alias(CommandRequest), t),
        DataAt(Metric::ofString(QStringLiteral("Command/Outcome"), device.outcome), alias(CommandOutcome), t),
        DataAt(Metric::ofString(QStringLiteral("Command/Reply"), device.reply), alias(CommandReply), t),
        DataAt(Metric::ofString(QStringLiteral("Command/Error"), device.error), alias(CommandError), t),
        DataAt(Metric::ofString(QStringLiteral("Units"), device.units), alias(Units), t),
    };
    // The message is not tied to a queue record, so it is not sent again if the connection is
    // lost.
    publish(topic(QStringLiteral("DDATA"), device.name), data, m_config.dataQos);
}

// Tells whether waiting longer would bring anything. Without an open session the answer is true
// even with records pending, because they stay in the queue on disk. With one, the queue must be
// empty, the broker's acknowledgements in, and the library's bytes written.
bool SparkplugNode::flushed() const
{
    if (!m_mqtt || !m_mqtt->isConnected() || !m_live)
        return true;
    return m_queue.pending() == 0 && m_mqtt->unacknowledged() == 0 && !m_mqtt->wantsWrite();
}

void SparkplugNode::stop()
{
    // Set first, because the disconnect that follows would otherwise be logged as a loss, and a
    // connection made just now would still publish its births.
    m_stopping = true;
    m_timer->stop();
    if (m_mqtt) {
        // On 3.1.1 a DISCONNECT discards the will, so the death is published before it. On MQTT 5,
        // stop(true) has the broker send the will instead.
        if (m_mqtt->isConnected() && !m_mqtt->isMqtt5())
            m_mqtt->publish(topic(QStringLiteral("NDEATH")), deathPayload(m_bdSeq), 1, false);
        m_mqtt->stop(true);
    }
    // Runs after the connection has been closed, so what was acknowledged up to then is made
    // durable along with the records still waiting.
    sync();
}

void SparkplugNode::sync()
{
    // Before open() has chosen the folder there is nothing to sync.
    if (m_folder.isEmpty())
        return;
    QString error;
    if (!m_queue.sync(&error))
        Log(QStringLiteral("Sparkplug: the queue cannot be made durable: %1").arg(error));
}

} // namespace drav::gateway
