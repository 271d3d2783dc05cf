// SPDX-License-Identifier: MIT
#include "gateway/Gateway.h"

#include "gateway/Log.h"
#include "gateway/SparkplugNode.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>

#include <mqtt_protocol.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace drav::gateway {

namespace {

constexpr qsizetype kMaxRequestBytes = 4096;
// Sequence numbers are reserved ahead on disk, for a restart after a kill or a power loss: a second of
// the head's readings at first, doubled each time a head uses its reserve up between two syncs, to this.
constexpr quint64 kSeqLease = 10000;
// The readings are written to the queue this often, at most: a kill loses no more than that, and a head
// read at its interval never uses up a second's reserve between two syncs.
constexpr int kSyncMs = 800;

QString IsoTime(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString BootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll().trimmed());
}

// The "seq" of a reading record ("topic\npayload"), or nothing.
std::optional<quint64> SeqOf(const QByteArray& payload)
{
    const qsizetype at = payload.indexOf("\"seq\":");
    if (at < 0)
        return std::nullopt;
    qsizetype i = at + 6;
    quint64 value = 0;
    bool any = false;
    while (i < payload.size() && payload[i] >= '0' && payload[i] <= '9') {
        value = value * 10 + quint64(payload[i] - '0');
        any = true;
        ++i;
    }
    if (!any)
        return std::nullopt;
    return value;
}

// The values as drav's JSON gives them: a number as the shortest text that reads back as the same
// float (0.1, not the 0.10000000149011612 of its double), "nan", "inf" or "-inf" for what the head sent as
// such, and null for a field that could not be read.
QByteArray ValuesJson(const QList<MeasurementValue>& values)
{
    QByteArray numbers = "[";
    for (const MeasurementValue& value : values) {
        if (numbers.size() > 1)
            numbers += ',';
        if (!value.valid) {
            numbers += "null";
        } else if (std::isnan(value.value)) {
            numbers += "\"nan\"";
        } else if (std::isinf(value.value)) {
            numbers += value.value > 0 ? "\"inf\"" : "\"-inf\"";
        } else {
            char text[32];
            const auto written = std::to_chars(std::begin(text), std::end(text), float(value.value));
            numbers.append(text, written.ptr - text);
        }
    }
    numbers += ']';
    return numbers;
}

// The head a queued reading ("PREFIX/HEAD/reading\npayload") belongs to, or nothing.
QByteArray HeadOfRecord(const QByteArray& prefix, const QByteArray& record)
{
    const qsizetype newline = record.indexOf('\n');
    const QByteArrayView topic = QByteArrayView(record).first(newline < 0 ? 0 : newline);
    if (!topic.startsWith(prefix) || !topic.endsWith("/reading"))
        return {};
    return topic.sliced(prefix.size(), topic.size() - prefix.size() - 8).toByteArray();
}

// Reads in a row answered by something else than a reading before the status says so.
constexpr int kReadsWithoutReading = 3;

} // namespace

QString StateFolder(const GatewayConfig& config)
{
    if (!config.stateFolder.isEmpty())
        return config.stateFolder;
    const QString systemd = qEnvironmentVariable("STATE_DIRECTORY");
    if (!systemd.isEmpty())
        return systemd.split(u':').first();
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (!xdg.isEmpty())
        return QDir(xdg).filePath(QStringLiteral("drav-gateway"));
    return QDir::home().filePath(QStringLiteral(".local/state/drav-gateway"));
}

Gateway::Gateway(GatewayConfig config, QString password, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_password(std::move(password))
{
    m_ticks = new TickSchedule(this);
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(1000);
    m_backlogTimer = new QTimer(this);
    m_backlogTimer->setSingleShot(true);
    m_backlogTimer->setTimerType(Qt::PreciseTimer);
    connect(m_backlogTimer, &QTimer::timeout, this, &Gateway::pump);
    m_queueSyncTimer = new QTimer(this);
    m_queueSyncTimer->setInterval(kSyncMs);
    m_queueSyncTimer->setTimerType(Qt::PreciseTimer);
    connect(m_queueSyncTimer, &QTimer::timeout, this, &Gateway::syncState);
    connect(m_syncTimer, &QTimer::timeout, this, &Gateway::reportOverRate);
    connect(m_syncTimer, &QTimer::timeout, this, &Gateway::reportRefused);
    m_stopTimer = new QTimer(this);
    m_stopTimer->setSingleShot(true);
    m_stopCheck = new QTimer(this);
    m_stopCheck->setInterval(50);
    connect(m_stopCheck, &QTimer::timeout, this, &Gateway::checkStopped);
}

Gateway::~Gateway()
{
    // The drivers go first: their handlers refer to the heads.
    for (const auto& head : m_retiring) {
        delete head->driver;
        head->driver = nullptr;
    }
    for (const auto& head : m_heads) {
        delete head->driver;
        head->driver = nullptr;
    }
    if (m_lockFd >= 0) {
        // Nothing is taken after this: the next start may go on from the numbers as they are.
        m_endedCleanly = true;
        syncState();
        ::close(m_lockFd);
    }
}

QString Gateway::topic(const QString& head, const QString& leaf) const
{
    return m_config.prefix + u'/' + head + u'/' + leaf;
}

bool Gateway::open(QString* error)
{
    m_folder = StateFolder(m_config);
    if (!QDir().mkpath(m_folder)) {
        *error = QStringLiteral("cannot create the state folder %1").arg(m_folder);
        return false;
    }
    const QByteArray lockPath = QFile::encodeName(QDir(m_folder).filePath(QStringLiteral("lock")));
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        *error = QStringLiteral("another gateway uses the state folder %1").arg(m_folder);
        if (m_lockFd >= 0)
            ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }

    // The next sequence number of each head that the queue still shows.
    std::map<QString, quint64> queueNext;
    const QByteArray prefix = (m_config.prefix + u'/').toUtf8();
    const auto visit = [&](const DiskQueue::Record& record) {
        const QByteArray head = HeadOfRecord(prefix, record.data);
        if (head.isEmpty())
            return;
        if (const auto seq = SeqOf(record.data.mid(record.data.indexOf('\n') + 1))) {
            quint64& next = queueNext[QString::fromUtf8(head)];
            next = qMax(next, *seq + 1);
        }
    };
    // Each configured head gets its share of the queue, so a full queue drops from the heads that filled it.
    QList<QByteArray> headNames;
    for (const HeadConfig& headConfig : m_config.heads)
        headNames << headConfig.name.toUtf8();
    m_queue.shareAmong(headNames, [prefix](const QByteArray& record) { return HeadOfRecord(prefix, record); });
    // Readings go to the broker from memory; the queue writes what is not acknowledged at each sync.
    m_queue.setBatched(true);
    if (!m_queue.open(QDir(m_folder).filePath(QStringLiteral("queue")), m_config.queueLimitBytes, error, visit))
        return false;

    for (const HeadConfig& headConfig : m_config.heads) {
        auto head = std::make_unique<Head>();
        head->config = headConfig;
        m_byName.insert(headConfig.name, head.get());
        m_heads.push_back(std::move(head));
    }
    loadSeqFile(queueNext);
    writeSeqFile();
    if (m_config.sparkplug.enabled) {
        m_sparkplug = std::make_unique<SparkplugNode>(m_config, this);
        if (!m_sparkplug->open(m_folder, error))
            return false;
    }
    if (m_queue.pending() > 0)
        Log(QStringLiteral("%1 readings from before are waiting in the queue").arg(m_queue.pending()));
    return true;
}

void Gateway::loadSeqFile(const std::map<QString, quint64>& queueNext)
{
    QFile file(QDir(m_folder).filePath(QStringLiteral("sequence")));
    QString boot;
    bool clean = false;
    std::map<QString, std::pair<quint64, quint64>> saved;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 2 && words[0] == "boot")
                boot = QString::fromLatin1(words[1]);
            else if (words.size() == 1 && words[0] == "clean")
                clean = true;
            else if (words.size() == 3)
                saved[QString::fromUtf8(words[0])] = {words[1].toULongLong(), words[2].toULongLong()};
        }
    }
    // A gateway that ended cleanly on this boot took no number after the file: the head goes on from it.
    // Killed, or another boot: readings of the last sync may have reached the broker without reaching the
    // disk, with the numbers they used, so the head goes on from its reserve.
    const bool sameBoot = clean && !boot.isEmpty() && boot == BootId();
    for (const auto& head : m_heads) {
        quint64 next = 0;
        if (const auto it = saved.find(head->config.name); it != saved.end())
            next = sameBoot ? it->second.first : it->second.second;
        if (const auto it = queueNext.find(head->config.name); it != queueNext.end())
            next = qMax(next, it->second);
        head->nextSeq = next;
    }
    // Heads not configured now keep their numbers, for a reload that adds them again.
    for (const auto& [name, numbers] : saved)
        if (!m_byName.contains(name))
            m_otherSeqs[name] = sameBoot ? numbers.first : numbers.second;
    for (const auto& [name, next] : queueNext)
        if (!m_byName.contains(name))
            m_otherSeqs[name] = qMax(m_otherSeqs[name], next);
}

void Gateway::writeSeqFile()
{
    QSaveFile file(QDir(m_folder).filePath(QStringLiteral("sequence")));
    QByteArray text = "boot " + BootId().toLatin1() + '\n';
    if (m_endedCleanly)
        text += "clean\n";
    for (const auto& head : m_heads) {
        if (head->leaseSpan == 0)
            head->leaseSpan = qMax<quint64>(1, quint64(std::ceil(1000.0 / qMax(1, head->config.intervalMs))));
        head->lease = head->nextSeq + head->leaseSpan;
        text += head->config.name.toUtf8() + ' ' + QByteArray::number(head->nextSeq) + ' '
            + QByteArray::number(head->lease) + '\n';
    }
    // A head that does not run takes no number: its next one is its reserve as well.
    for (const auto& [name, next] : m_otherSeqs)
        if (!m_byName.contains(name))
            text += name.toUtf8() + ' ' + QByteArray::number(next) + ' ' + QByteArray::number(next) + '\n';
    const bool written = file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    // Written every second: a disk that refuses it is said once, and again when it takes it.
    if (!written && !m_seqFileFailing)
        Log(QStringLiteral("cannot write the sequence file in %1: %2").arg(m_folder, file.errorString()));
    else if (written && m_seqFileFailing)
        Log(QStringLiteral("the sequence file in %1 is written again").arg(m_folder));
    m_seqFileFailing = !written;
}

void Gateway::syncState()
{
    if (m_lockFd < 0)
        return;
    // The sequence numbers first: the queue's sync may delete records that showed the latest ones.
    writeSeqFile();
    QString error;
    if (!m_queue.sync(&error)) {
        if (m_queueSyncError.isEmpty())
            Log(QStringLiteral("the queue cannot be made durable: %1").arg(error));
        m_queueSyncError = error;
    } else if (!m_queueSyncError.isEmpty()) {
        Log(QStringLiteral("the queue is durable again"));
        m_queueSyncError.clear();
    }
}

void Gateway::start()
{
    MqttClient::Options options;
    options.host = m_config.brokerHost;
    options.port = m_config.brokerPort;
    options.clientId = m_config.clientId.isEmpty() ? DefaultClientId(m_folder) : m_config.clientId;
    options.user = m_config.user;
    options.password = m_password;
    options.tls = m_config.tls;
    options.caFile = m_config.caFile;
    options.certFile = m_config.certFile;
    options.keyFile = m_config.keyFile;
    options.keyPassword = m_keyPassword;
    options.keepAliveS = m_config.keepAliveS;
    options.mqtt5 = m_config.mqtt5;
    options.moreBrokers = m_config.moreBrokers;
    if (m_sparkplug) {
        MqttClient::Options sparkplugOptions = options;
        sparkplugOptions.clientId = m_config.sparkplug.clientId.isEmpty()
            ? options.clientId + QStringLiteral("-sparkplug")
            : m_config.sparkplug.clientId;
        connect(this, &Gateway::headStateChanged, m_sparkplug.get(), &SparkplugNode::onHeadState);
        connect(this, &Gateway::readingTaken, m_sparkplug.get(), &SparkplugNode::onReading);
        m_sparkplug->start(sparkplugOptions);
    }
    options.willTopic = topic(QStringLiteral("gateway"), QStringLiteral("status"));
    options.willPayload = "offline";
    // A broker that comes back is found within a second, so fresh readings flow again at once.
    options.maxRetryMs = qMin(options.maxRetryMs, 500);
    m_mqtt = std::make_unique<MqttClient>(options);
    connect(m_mqtt.get(), &MqttClient::connected, this, &Gateway::onBrokerConnected);
    connect(m_mqtt.get(), &MqttClient::disconnected, this, [this](const QString& reason) {
        m_inflight.clear();
        m_backlogInflight = 0;
        requeueMemory();
        if (!m_stopping)
            Log(reason);
    });
    connect(m_mqtt.get(), &MqttClient::published, this, [this](int mid, int reasonCode) {
        if (m_memoryInflight.erase(mid) > 0) {
            ++m_publishedTotal;
            pump();
            return;
        }
        const auto it = m_inflight.find(mid);
        if (it == m_inflight.end())
            return;
        if (reasonCode >= 128)
            Log(QStringLiteral("the broker did not accept a reading (reason %1); it is not sent again")
                    .arg(reasonCode));
        if (it->second < m_backlogEnd && m_backlogInflight > 0)
            --m_backlogInflight;
        ++m_publishedTotal;
        if (it->second < m_replayBelow)
            ++m_replayedTotal;
        m_queue.acknowledge(it->second);
        m_inflight.erase(it);
        pump();
    });
    connect(m_mqtt.get(), &MqttClient::refused, this, [this](const QString&, int reasonCode) {
        if (reasonCode != MQTT_RC_BAD_USERNAME_OR_PASSWORD && reasonCode != MQTT_RC_NOT_AUTHORIZED)
            return;
        // Asking again with the same user name and password cannot help: the gateway ends with its own status,
        // after the heads have left remote mode. The client stops once the call that refused has returned.
        m_credentialsRefused = true;
        QTimer::singleShot(0, this, [this] {
            m_mqtt->stop();
            if (m_stopping)
                return;
            Log(QStringLiteral("the broker does not take the user name and password of the configuration: "
                               "stopping (mend them and start the gateway again)"));
            stop();
        });
    });
    connect(m_mqtt.get(), &MqttClient::messageReceived, this, &Gateway::onMessage);
    // A command left retained on its topic would run again at every start: none is delivered on subscribing,
    // and one published with retain is refused.
    m_mqtt->subscribe(m_config.prefix + QStringLiteral("/+/command"), 1, MqttClient::Retained::Withhold);
    // With json = off the JSON face never connects: the Sparkplug face alone speaks for the gateway.
    if (m_config.sparkplug.json)
        m_mqtt->start();
    m_syncTimer->start();
    m_queueSyncTimer->start();
    if (m_heads.empty())
        Log(QStringLiteral("no [head NAME] section in the configuration: connected to nothing, waiting"));

    for (const auto& head : m_heads)
        setupHead(*head);
}

void Gateway::setupHead(Head& head)
{
    HeadDriver::Limits limits;
    limits.connectTimeoutMs = m_config.connectTimeoutMs;
    limits.replyTimeoutMs = m_config.replyTimeoutMs;
    head.driver = new HeadDriver(head.config.address, head.config.port, limits, this);
    head.driver->setReadingRate(head.config.maxReadingRate);
    // Readings at the interval itself: the schedule's ticks are precise.
    head.readTimer = m_ticks->make();
    head.readTimer->setInterval(head.config.intervalMs);
    head.reconnectTimer = m_ticks->make();
    head.reconnectTimer->setSingleShot(true);
    Head* h = &head;
    HeadDriver* driver = head.driver;

    connect(head.readTimer, &Tick::timeout, this, [this, h] {
        // A reading still on its way, or a cleanliness test, skips this tick: nothing piles up. The
        // reading is a command like the others, so it never comes between the frames of another.
        if (h->readOnItsWay || !h->driver->isReady() || h->driver->cleanlinessRunning() || m_stopping)
            return;
        // Only whether it is on its way is kept, not its reply object: a finished reading's frames and
        // replies would stay in memory until the next tick, for every head.
        const quint64 generation = ++h->readGeneration;
        h->readOnItsWay = true;
        h->driver->run(HeadRequest{HeadOperation::Read, {}}, this, [this, h, generation](const CommandResult& result) {
            if (h->readGeneration == generation)
                h->readOnItsWay = false;
            onReadFinished(*h, result);
        });
    });
    if (head.config.cleanlinessIntervalMs > 0) {
        head.cleanTimer = m_ticks->make();
        head.cleanTimer->setInterval(head.config.cleanlinessIntervalMs);
        connect(head.cleanTimer, &Tick::timeout, this, [this, h] {
            if (!h->driver->isReady() || h->driver->cleanlinessRunning() || m_stopping)
                return;
            runOnHead(*h, HeadRequest{HeadOperation::Cleanliness, {}}, QStringLiteral("the cleanliness test"));
        });
    }
    connect(head.reconnectTimer, &Tick::timeout, this, [this, h] {
        if (m_stopping)
            return;
        setStatus(*h, QStringLiteral("connecting"));
        h->driver->connectHead();
    });
    // The head takes commands once its remote-mode frame has left: the run and the readings come after it.
    connect(driver, &HeadDriver::ready, this, [this, h] {
        h->forgetRead();
        h->readTimer->start();
        if (h->cleanTimer)
            h->cleanTimer->start();
        if (h->config.startRunOnConnect)
            runOnHead(*h, HeadRequest{HeadOperation::StartRun, {}}, QStringLiteral("the run"));
    });
    connect(driver, &HeadDriver::connected, this, [this, h] {
        Log(QStringLiteral("%1: connected to %2:%3").arg(h->config.name, h->config.address).arg(h->config.port));
        setStatus(*h, QStringLiteral("online"));
    });
    connect(driver, &HeadDriver::connectFailed, this, [this, h](const QString& reason) {
        scheduleReconnect(*h, QStringLiteral("cannot connect: %1").arg(reason));
    });
    connect(driver, &HeadDriver::lost, this, [this, h](const QString& reason) { scheduleReconnect(*h, reason); });
    connect(driver, &HeadDriver::closed, this, [this, h] {
        h->closed = true;
        checkStopped();
    });
    connect(driver, &HeadDriver::reading, this,
            [this, h](const QList<MeasurementValue>& values, const QDateTime& time, qint64 roundTripUs) {
                onReading(*h, values, time, roundTripUs);
            });
    connect(driver, &HeadDriver::logLine, this, [this, h](const QString& line) {
        if (m_config.publishLog && m_mqtt->isConnected())
            m_mqtt->publish(topic(h->config.name, QStringLiteral("log")), line.toUtf8(), 0, false);
    });
    setStatus(head, QStringLiteral("connecting"));
    head.driver->connectHead();
}

void Gateway::runOnHead(Head& head, const HeadRequest& request, const QString& what)
{
    Head* h = &head;
    head.driver->run(request, this, [h, what](const CommandResult& result) {
        if (result.outcome == CommandResult::Outcome::Refused)
            Log(QStringLiteral("%1: %2 did not start: %3").arg(h->config.name, what, result.reason));
    });
}

void Gateway::onReadFinished(Head& head, const CommandResult& result)
{
    if (!result.done() || result.exchanges.isEmpty())
        return;
    if (result.exchanges.last().reading) {
        head.readsWithoutReading = 0;
        if (head.state == u"no-readings")
            setStatus(head, QStringLiteral("online"));
        return;
    }
    // The head answers, so it stays connected, but what it answers is no reading: the status says so.
    if (++head.readsWithoutReading == kReadsWithoutReading)
        setStatus(
            head, QStringLiteral("no-readings"),
            QStringLiteral("the head answers a read with a reply that is no reading: %1").arg(result.lastReply()));
}

void Gateway::reportOverRate()
{
    for (const auto& head : m_heads) {
        if (!head->driver)
            continue;
        const quint64 over = head->driver->takeReadingsOverRate();
        if (over == 0) {
            if (head->overRateTotal > 0)
                Log(QStringLiteral("%1: back within %2 readings/s; %3 readings over it were not published")
                        .arg(head->config.name)
                        .arg(head->config.maxReadingRate)
                        .arg(head->overRateTotal));
            head->overRateTotal = 0;
            continue;
        }
        if (head->overRateTotal == 0)
            Log(QStringLiteral("%1: the head sends more than %2 readings/s; the rest are counted on %3")
                    .arg(head->config.name)
                    .arg(head->config.maxReadingRate)
                    .arg(topic(head->config.name, QStringLiteral("dropped"))));
        head->overRateTotal += over;
        if (m_mqtt && m_mqtt->isConnected()) {
            const QJsonObject note{{QStringLiteral("head"), head->config.name},
                                   {QStringLiteral("over_rate"), qint64(over)},
                                   {QStringLiteral("rate"), head->config.maxReadingRate},
                                   {QStringLiteral("time"), IsoTime(QDateTime::currentDateTimeUtc())}};
            m_mqtt->publish(topic(head->config.name, QStringLiteral("dropped")),
                            QJsonDocument(note).toJson(QJsonDocument::Compact), 1, false);
        }
    }
}

void Gateway::scheduleReconnect(Head& head, const QString& reason)
{
    head.readTimer->stop();
    if (head.cleanTimer)
        head.cleanTimer->stop();
    head.forgetRead();
    if (m_stopping) {
        head.closed = true;
        checkStopped();
        return;
    }
    Log(QStringLiteral("%1: lost: %2; connecting again in %3 s")
            .arg(head.config.name, reason)
            .arg(head.backoffMs / 1000.0));
    setStatus(head, QStringLiteral("lost"), reason);
    // 1 s doubling to 60 s, give or take a tenth, so that heads lost together do not return together.
    const int jitter = int(QRandomGenerator::global()->bounded(head.backoffMs / 5 + 1)) - head.backoffMs / 10;
    head.reconnectTimer->start(head.backoffMs + jitter);
    head.backoffMs = qMin(head.backoffMs * 2, 60000);
}

void Gateway::setStatus(Head& head, const QString& state, const QString& reason)
{
    QJsonObject status{{QStringLiteral("head"), head.config.name},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("time"), IsoTime(QDateTime::currentDateTimeUtc())}};
    if (!reason.isEmpty())
        status.insert(QStringLiteral("reason"), reason);
    head.state = state;
    if (state != u"no-readings")
        head.readsWithoutReading = 0;
    head.status = QJsonDocument(status).toJson(QJsonDocument::Compact);
    publishStatus(head);
    emit headStateChanged(head.config.name, state, reason);
}

void Gateway::publishStatus(const Head& head)
{
    if (m_mqtt && m_mqtt->isConnected() && !head.status.isEmpty())
        m_mqtt->publish(topic(head.config.name, QStringLiteral("status")), head.status, 1, true);
}

void Gateway::onReading(Head& head, const QList<MeasurementValue>& values, const QDateTime& time, qint64 roundTripUs)
{
    // A head that answers is a head that works: its next loss starts the pauses again from 1 s.
    head.backoffMs = 1000;
    const QByteArray numbers = ValuesJson(values);
    const quint64 seq = head.nextSeq++;
    if (head.nextSeq >= head.lease) {
        // Faster than its interval (a run streams): a larger reserve, so the file is not written per reading.
        head.leaseSpan = qMin(head.leaseSpan * 2, kSeqLease);
        writeSeqFile();
    }
    // "seq" stays right after "head", where a restart looks for it in the queue.
    const QByteArray payload
        = "{\"head\":" + QJsonDocument(QJsonArray{head.config.name}).toJson(QJsonDocument::Compact).mid(1).chopped(1)
        + ",\"seq\":" + QByteArray::number(seq) + ",\"time\":\"" + IsoTime(time).toLatin1()
        + "\",\"round_trip_us\":" + QByteArray::number(roundTripUs) + ",\"values\":" + numbers
        + (head.config.colour ? ColourJsonFields(*head.config.colour, values) : QByteArray()) + '}';
    emit readingTaken(head.config.name, seq, values, time, roundTripUs);
    if (!m_config.sparkplug.json)
        return;
    const QString readingTopic = topic(head.config.name, QStringLiteral("reading"));
    const QByteArray record = readingTopic.toUtf8() + '\n' + payload;
    QString error;
    bool refused = false;
    if (!m_queue.append(record, &error, &refused)) {
        // A full or failing disk does not stop live readings: they go from memory while it lasts.
        if (m_appendError.isEmpty())
            Log(QStringLiteral("readings cannot be queued on disk: %1; they are published from memory meanwhile")
                    .arg(error));
        m_appendError = error;
        keepInMemory(record);
        pump();
        return;
    }
    if (!m_appendError.isEmpty()) {
        Log(QStringLiteral("the queue on disk takes readings again"));
        m_appendError.clear();
    }
    if (refused != head.overShare) {
        head.overShare = refused;
        const QByteArray key = head.config.name.toUtf8();
        if (refused)
            Log(QStringLiteral("%1: the queue is nearly full and the head holds its share (%2 of %3 bytes); its "
                               "new readings are dropped and counted on %4")
                    .arg(head.config.name)
                    .arg(m_queue.heldBytes(key))
                    .arg(m_queue.limit())
                    .arg(topic(QStringLiteral("gateway"), QStringLiteral("dropped"))));
        else
            Log(QStringLiteral("%1: the queue takes the head's readings again").arg(head.config.name));
    }
    if (!refused)
        publishFresh(readingTopic, payload);
    pump();
}

void Gateway::publishFresh(const QString& readingTopic, const QByteArray& payload)
{
    // Straight from memory to the broker, unless it is away (the reading waits in the queue for its
    // return) or older fresh readings wait for room: they go first, in their order.
    if (!m_mqtt || !m_mqtt->isConnected())
        return;
    if (m_freshWaiting == 0 && m_memory.empty() && int(m_inflight.size()) < m_window) {
        if (const int mid = m_mqtt->publish(readingTopic, payload, m_config.qos, false); mid != 0) {
            m_queue.handOutLast();
            m_inflight[mid] = m_queue.end() - 1;
            return;
        }
    }
    ++m_freshWaiting;
}

bool Gateway::takeBacklogToken()
{
    // A bucket of a tenth of a second's backlog, filled at the rate.
    const double rate = double(qMax(1, m_config.backlogRate));
    const double burst = qMax(1.0, rate / 10);
    const qint64 now = TickSchedule::NowNs();
    m_backlogTokens = qMin(burst, m_backlogTokens + double(now - m_backlogTokensAtNs) * 1e-9 * rate);
    m_backlogTokensAtNs = now;
    if (m_backlogTokens >= 1.0) {
        m_backlogTokens -= 1.0;
        return true;
    }
    if (!m_backlogTimer->isActive())
        m_backlogTimer->start(qMax(1, int(std::ceil((1.0 - m_backlogTokens) * 1000.0 / rate))));
    return false;
}

void Gateway::reportRefused()
{
    if (!m_mqtt || !m_mqtt->isConnected())
        return;
    // Copied: a count is taken off only once its note is on its way.
    const std::map<QByteArray, quint64> refused = m_queue.refused();
    for (const auto& [head, count] : refused) {
        const QJsonObject note{{QStringLiteral("dropped"), qint64(count)},
                               {QStringLiteral("head"), QString::fromUtf8(head)},
                               {QStringLiteral("time"), IsoTime(QDateTime::currentDateTimeUtc())}};
        if (m_mqtt->publish(topic(QStringLiteral("gateway"), QStringLiteral("dropped")),
                            QJsonDocument(note).toJson(QJsonDocument::Compact), 1, false)) {
            m_droppedReported += count;
            m_queue.clearRefused(head);
        }
    }
}

void Gateway::requeueMemory()
{
    // The readings from memory that the broker did not acknowledge go again, in their order.
    std::vector<std::pair<quint64, QByteArray>> back;
    for (auto& [mid, record] : m_memoryInflight)
        back.push_back(std::move(record));
    m_memoryInflight.clear();
    std::sort(back.begin(), back.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& record : back) {
        m_memoryBytes += record.second.size();
        m_memory.push_front(std::move(record));
    }
}

void Gateway::keepInMemory(const QByteArray& record)
{
    // A tenth of the disk queue's bound, at most 64 MiB: the oldest go first, and are counted.
    const qint64 limit = qBound(qint64(1) << 20, m_config.queueLimitBytes / 10, qint64(64) << 20);
    m_memory.emplace_back(m_memoryNext++, record);
    m_memoryBytes += record.size();
    while (m_memoryBytes > limit && !m_memory.empty()) {
        m_memoryBytes -= m_memory.front().second.size();
        m_memory.pop_front();
        ++m_memoryDropped;
    }
}

void Gateway::pump()
{
    if (!m_mqtt || !m_mqtt->isConnected())
        return;
    if (m_queue.dropped() + m_memoryDropped > 0) {
        const QJsonObject note{{QStringLiteral("dropped"), qint64(m_queue.dropped() + m_memoryDropped)},
                               {QStringLiteral("time"), IsoTime(QDateTime::currentDateTimeUtc())}};
        if (m_mqtt->publish(topic(QStringLiteral("gateway"), QStringLiteral("dropped")),
                            QJsonDocument(note).toJson(QJsonDocument::Compact), 1, false)) {
            Log(QStringLiteral("the queue was full: %1 readings were dropped")
                    .arg(m_queue.dropped() + m_memoryDropped));
            m_droppedReported += m_queue.dropped() + m_memoryDropped;
            m_queue.clearDropped();
            m_memoryDropped = 0;
        }
    }
    while (int(m_inflight.size()) < m_window) {
        // What waited for the broker's return goes at the backlog's rate, in half the window at most.
        if (m_queue.readIndex() < m_backlogEnd && (m_backlogInflight >= m_window / 2 || !takeBacklogToken()))
            break;
        const std::optional<DiskQueue::Record> record = m_queue.next();
        if (!record)
            break;
        const qsizetype newline = record->data.indexOf('\n');
        if (newline < 0) {
            m_queue.acknowledge(record->index);
            continue;
        }
        const int mid = m_mqtt->publish(QString::fromUtf8(record->data.left(newline)), record->data.mid(newline + 1),
                                        m_config.qos, false);
        if (mid == 0)
            break; // the connection went; everything not acknowledged goes again on the next one
        m_inflight[mid] = record->index;
        if (record->index < m_backlogEnd)
            ++m_backlogInflight;
        else if (m_freshWaiting > 0)
            --m_freshWaiting;
    }
    // What the disk did not take comes after what it holds, which is older.
    while (int(m_inflight.size() + m_memoryInflight.size()) < m_window && !m_memory.empty()
           && m_queue.outstanding() == m_queue.pending()) {
        const QByteArray& data = m_memory.front().second;
        const qsizetype newline = data.indexOf('\n');
        const int mid
            = m_mqtt->publish(QString::fromUtf8(data.left(newline)), data.mid(newline + 1), m_config.qos, false);
        if (mid == 0)
            break;
        m_memoryBytes -= data.size();
        m_memoryInflight[mid] = std::move(m_memory.front());
        m_memory.pop_front();
    }
}

void Gateway::onBrokerConnected()
{
    Log(QStringLiteral("connected to the broker at %1:%2").arg(m_mqtt->host()).arg(m_mqtt->port()));
    m_inflight.clear();
    requeueMemory();
    m_queue.rewind();
    // Everything in the queue now waited for this connection: the backlog, with a full bucket.
    m_backlogEnd = m_queue.end();
    m_backlogInflight = 0;
    m_freshWaiting = 0;
    m_backlogTokens = qMax(1.0, double(m_config.backlogRate) / 10);
    m_backlogTokensAtNs = TickSchedule::NowNs();
    m_replayBelow = m_queue.end();
    m_mqtt->publish(topic(QStringLiteral("gateway"), QStringLiteral("status")), m_stopping ? "offline" : "online", 1,
                    true);
    for (const auto& head : m_heads)
        publishStatus(*head);
    reportRefused();
    pump();
}

void Gateway::onMessage(const MqttClient::Message& message)
{
    const QString prefix = m_config.prefix + u'/';
    const QString rest = message.topic.mid(prefix.size());
    const QString headName = rest.left(rest.size() - int(QStringLiteral("/command").size()));
    Request request;
    request.correlationData = message.correlationData;
    request.replyTopic
        = message.responseTopic.isEmpty() ? topic(headName, QStringLiteral("result")) : message.responseTopic;
    if (request.replyTopic.contains(u'+') || request.replyTopic.contains(u'#'))
        request.replyTopic = topic(headName, QStringLiteral("result"));

    if (message.payload.size() > kMaxRequestBytes)
        return refuseRequest(request, QStringLiteral("the request is larger than %1 bytes").arg(kMaxRequestBytes));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(message.payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuseRequest(request,
                             parseError.error != QJsonParseError::NoError
                                 ? QStringLiteral("the request is not JSON: %1").arg(parseError.errorString())
                                 : QStringLiteral("the request is not a JSON object"));
    const QJsonObject object = document.object();
    request.id = object.value(QStringLiteral("id"));
    if (message.retained) {
        Log(QStringLiteral("a retained message on %1 is not run: commands are sent without retain").arg(message.topic));
        return refuseRequest(request, QStringLiteral("a retained command is never run: publish it without retain"));
    }
    QString error;
    const std::optional<HeadRequest> parsed = checkCommand(headName, object, &error);
    if (!parsed)
        return refuseRequest(request, error);
    m_byName.value(headName)->driver->run(
        *parsed, this, [this, request](const CommandResult& result) { sendResult(request, result); });
}

std::optional<HeadRequest> Gateway::checkCommand(const QString& headName, const QJsonObject& object,
                                                 QString* error) const
{
    const auto refuse = [error](const QString& why) {
        *error = why;
        return std::nullopt;
    };
    Head* head = m_byName.value(headName);
    if (!head)
        return refuse(QStringLiteral("no head is named \"%1\"").arg(headName));
    const QJsonValue commandValue = object.value(QStringLiteral("command"));
    if (!commandValue.isString())
        return refuse(QStringLiteral("the request has no \"command\" string"));
    const QString command = commandValue.toString();
    // The names, the arguments and their checks are the command table's; a request carries its argument
    // under the key the table gives.
    QStringList arguments;
    const HeadCommandSpec* tableEntry = FindHeadCommand(command, CommandFace::Topic);
    if (tableEntry && tableEntry->argumentKey) {
        const QString key = QString::fromLatin1(tableEntry->argumentKey);
        const QJsonValue value = object.value(key);
        if (!value.isUndefined() && !value.isString())
            return refuse(QStringLiteral("\"%1\" needs a \"%2\" string").arg(command, key));
        if (value.isString())
            arguments << value.toString();
    }
    if (tableEntry && tableEntry->operation == HeadOperation::Free && !m_config.allowFreeCommands)
        return refuse(QStringLiteral("free commands are not allowed by the gateway's configuration"));
    const ParsedHeadRequest parsed
        = ParseHeadRequest(command, arguments, CommandFace::Topic, head->driver->commandList());
    if (!parsed.request)
        return refuse(parsed.error);
    if (parsed.request->operation == HeadOperation::Free) {
        // The frame carries the body between its own control bytes: a SOH, CR, LF or NUL inside would
        // start, end or cut a frame of its own.
        for (const QChar c : parsed.request->argument)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                return refuse(QStringLiteral("the body holds the control character 0x%1, which no command may carry")
                                  .arg(c.unicode(), 2, 16, QLatin1Char('0')));
    }
    if (m_stopping)
        return refuse(QStringLiteral("the gateway is stopping"));
    return parsed.request;
}

void Gateway::refuseRequest(const Request& request, const QString& error)
{
    CommandResult result;
    result.outcome = CommandResult::Outcome::Refused;
    result.reason = error;
    sendResult(request, result);
}

bool Gateway::brokerConnected() const
{
    return m_mqtt && m_mqtt->isConnected();
}

quint64 Gateway::droppedTotal() const
{
    quint64 total = m_droppedReported + m_queue.dropped() + m_memoryDropped;
    for (const auto& [head, count] : m_queue.refused())
        total += count;
    return total;
}

void Gateway::runCommand(const QString& headName, const HeadRequest& request, QObject* context,
                         std::function<void(const CommandResult&)> then)
{
    if (Head* head = m_byName.value(headName); head && head->driver) {
        head->driver->run(request, context, std::move(then));
        return;
    }
    CommandResult refused;
    refused.outcome = CommandResult::Outcome::Refused;
    refused.reason = QStringLiteral("no head is named \"%1\"").arg(headName);
    then(refused);
}

void Gateway::sendResult(const Request& request, const CommandResult& command)
{
    if (m_mqtt)
        m_mqtt->publish(request.replyTopic, CommandResultJson(command, request.id), 1, false, request.correlationData);
}

QByteArray CommandResultJson(const CommandResult& command, const QJsonValue& id)
{
    QJsonObject result{{QStringLiteral("ok"), command.done()},
                       {QStringLiteral("outcome"), CommandOutcomeName(command.outcome)}};
    if (!id.isUndefined())
        result.insert(QStringLiteral("id"), id);
    QStringList replies;
    qint64 roundTripUs = -1;
    for (const Exchange& exchange : command.exchanges) {
        if (!exchange.replied())
            continue;
        if (replies.isEmpty())
            roundTripUs = exchange.roundTripUs;
        replies << exchange.reply;
    }
    if (!replies.isEmpty()) {
        result.insert(QStringLiteral("reply"), replies.last());
        result.insert(QStringLiteral("replies"), QJsonArray::fromStringList(replies));
    }
    if (roundTripUs >= 0)
        result.insert(QStringLiteral("round_trip_us"), roundTripUs);
    if (!command.done() && !command.reason.isEmpty())
        result.insert(QStringLiteral("error"), command.reason);
    QByteArray payload = QJsonDocument(result).toJson(QJsonDocument::Compact);
    // The values of the last reply when it is a reading, as the reading topic writes them (QJsonValue would
    // widen each float to its double).
    if (!command.exchanges.isEmpty())
        if (const auto values = command.exchanges.last().readingValues()) {
            payload.chop(1);
            payload += ",\"values\":" + ValuesJson(*values) + '}';
        }
    return payload;
}

void Gateway::stop(int limitMs)
{
    if (m_stopping)
        return;
    m_stopping = true;
    Log(QStringLiteral("stopping: taking the heads out of remote mode"));
    connect(m_stopTimer, &QTimer::timeout, this, [this] {
        Log(QStringLiteral("stopping: the time is up"));
        finishStop();
    });
    m_stopTimer->start(limitMs);
    for (const auto& head : m_heads) {
        head->readTimer->stop();
        if (head->cleanTimer)
            head->cleanTimer->stop();
        head->reconnectTimer->stop();
        head->driver->closeGracefully();
    }
    m_stopCheck->start();
}

void Gateway::checkStopped()
{
    if (!m_stopping || m_finished)
        return;
    if (!m_headsClosed) {
        for (const auto& head : m_heads)
            if (!head->closed)
                return;
        if (!m_retiring.empty())
            return;
        m_headsClosed = true;
        for (const auto& head : m_heads)
            setStatus(*head, QStringLiteral("stopped"));
        if (m_mqtt)
            m_mqtt->publish(topic(QStringLiteral("gateway"), QStringLiteral("status")), "offline", 1, true);
        m_statusesSent = m_mqtt && m_mqtt->isConnected();
    }
    // The queue is flushed when the broker has acknowledged everything in it (or is away: then it waits on
    // disk for the next start); the statuses, too, must be acknowledged before the clean DISCONNECT, which
    // tells the broker to forget the last will: a status still held back by the library would be lost.
    if (m_mqtt && m_mqtt->isConnected()
        && (m_queue.pending() > 0 || m_mqtt->unacknowledged() > 0 || m_mqtt->wantsWrite()))
        return;
    if (m_sparkplug && !m_sparkplug->flushed())
        return;
    finishStop();
}

void Gateway::finishStop()
{
    if (m_finished)
        return;
    m_finished = true;
    m_stopCheck->stop();
    m_stopTimer->stop();
    for (const auto& head : m_heads)
        if (head->driver->isConnected())
            head->driver->drop();
    for (const auto& head : m_retiring)
        if (head->driver->isConnected())
            head->driver->drop();
    syncState();
    if (m_sparkplug)
        m_sparkplug->stop();
    if (m_mqtt)
        m_mqtt->stop();
    Log(QStringLiteral("stopped; %1 readings wait in the queue").arg(m_queue.pending()));
    emit finished();
}

} // namespace drav::gateway
