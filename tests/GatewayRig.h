// SPDX-License-Identifier: MIT
// The gateway's test rig: Debian's mosquitto on a free port with a password, a persistent subscriber over
// the gateway's own MQTT client, simulated heads in process and drav-gateway as a process.
#pragma once

#include "gateway/MqttClient.h"
#include "sim/HeadSimulator.h"
#include "sim/LoopbackPeer.h"
#include "tests/support/BrokerPort.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace gatewayrig {

using drav::gateway::MqttClient;

inline const QString kPrefix = QStringLiteral("plant");
inline const QString kUser = QStringLiteral("gateway");
inline const QString kPassword = QStringLiteral("s3cret-pw");

inline int FreePort()
{
    const drav::sim::LoopbackListener listener = drav::sim::ListenOnLoopback(1);
    const int port = listener.port;
    ::close(listener.fd);
    return port;
}

inline bool PortAnswers(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Debian's mosquitto on a free port below the ephemeral range (see BrokerPort): a password file made by mosquitto_passwd, anonymous clients refused,
// and persistence, so that a subscriber's session and its queued messages outlive a restart.
class Broker {
public:
    explicit Broker(const QString& folder, const QString& listenerOptions = {})
        : m_folder(folder)
        , m_port(brokerport::BrokerPort())
    {
        QProcess passwd;
        passwd.start(QStringLiteral("mosquitto_passwd"),
                     {QStringLiteral("-b"), QStringLiteral("-c"), path(QStringLiteral("passwords")), kUser, kPassword});
        passwd.waitForFinished(10000);
        QFile config(path(QStringLiteral("mosquitto.conf")));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous false\npassword_file %2\n"
                                    "persistence true\npersistence_location %3/\nmax_queued_messages 0\n"
                                    "max_inflight_messages 0\nlog_dest none\n")
                         .arg(m_port)
                         .arg(path(QStringLiteral("passwords")), m_folder)
                         .toUtf8());
        // Started by root, mosquitto would change to its own user, who cannot read this private folder.
        if (::geteuid() == 0)
            config.write("user root\n");
        // Options of the listener (TLS): the only listener, so they may follow the other options.
        config.write(listenerOptions.toUtf8());
    }
    ~Broker() { stop(); }
    bool start()
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->start(QStringLiteral("/usr/sbin/mosquitto"),
                         {QStringLiteral("-c"), path(QStringLiteral("mosquitto.conf"))});
        if (!m_process->waitForStarted(10000))
            return false;
        for (int i = 0; i < 200; ++i) {
            if (PortAnswers(m_port))
                return true;
            QTest::qWait(25);
        }
        return false;
    }
    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        m_process->waitForFinished(10000);
        m_process.reset();
    }
    int port() const { return m_port; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    QString path(const QString& name) const { return QDir(m_folder).filePath(name); }

private:
    QString m_folder;
    int m_port;
    std::unique_ptr<QProcess> m_process;
};

struct Received {
    QString topic;
    QByteArray payload;
    QByteArray correlationData;
};

// A subscriber to everything under the prefix, with a persistent session (MQTT 3.1.1) so that a broker
// restart loses nothing on its side either.
class Subscriber {
public:
    explicit Subscriber(int port, bool persistent = true)
    {
        MqttClient::Options options;
        options.port = port;
        options.clientId = QStringLiteral("test-subscriber");
        options.user = kUser;
        options.password = kPassword;
        // MQTT 5 delivers the properties (correlation data); MQTT 3.1.1 keeps a session across restarts.
        options.mqtt5 = !persistent;
        options.cleanSession = !persistent;
        options.firstRetryMs = 100;
        options.maxRetryMs = 500;
        client = std::make_unique<MqttClient>(options);
        QObject::connect(client.get(), &MqttClient::messageReceived, [this](const MqttClient::Message& message) {
            messages.push_back({message.topic, message.payload, message.correlationData});
        });
        client->subscribe(kPrefix + QStringLiteral("/#"), 1);
        client->start();
    }
    // The readings of one head, in arrival order.
    QList<QJsonObject> readings(const QString& head) const
    {
        QList<QJsonObject> out;
        for (const Received& m : messages)
            if (m.topic == kPrefix + u'/' + head + QStringLiteral("/reading"))
                out << QJsonDocument::fromJson(m.payload).object();
        return out;
    }
    QList<QJsonObject> on(const QString& topic) const
    {
        QList<QJsonObject> out;
        for (const Received& m : messages)
            if (m.topic == topic)
                out << QJsonDocument::fromJson(m.payload).object();
        return out;
    }
    QList<QByteArray> payloads(const QString& topic) const
    {
        QList<QByteArray> out;
        for (const Received& m : messages)
            if (m.topic == topic)
                out << m.payload;
        return out;
    }
    std::unique_ptr<MqttClient> client;
    std::vector<Received> messages;
};

struct SimHead {
    explicit SimHead(drav::sim::Options options = {})
    {
        options.address = "127.0.0.1";
        options.port = 0;
        options.quiet = true;
        sim = std::make_unique<drav::sim::HeadSimulator>(options);
        port = sim->start();
    }
    QStringList bodies() const
    {
        QStringList out;
        for (const auto& frame : sim->frames())
            out << QString::fromLatin1(frame.body.data(), qsizetype(frame.body.size()));
        return out;
    }
    std::unique_ptr<drav::sim::HeadSimulator> sim;
    int port = -1;
};

// The gateway as a process with its configuration and state folder in `folder`.
class GatewayProcess {
public:
    GatewayProcess(const QString& folder, const QString& config, const QString& password = kPassword)
        : m_folder(folder)
        , m_password(password)
    {
        QFile file(configPath());
        file.open(QIODevice::WriteOnly);
        file.write(config.toUtf8());
    }
    ~GatewayProcess() { kill(); }
    QString configPath() const { return QDir(m_folder).filePath(QStringLiteral("gateway.conf")); }
    void start()
    {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("STATE_DIRECTORY"), QDir(m_folder).filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("GATEWAY_TEST_PASSWORD"), m_password);
        m_process->setProcessEnvironment(environment);
        m_process->start(QStringLiteral(DRAV_GATEWAY), {QStringLiteral("--config"), configPath()});
        m_process->waitForStarted(10000);
    }
    void kill()
    {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process->processId()), SIGKILL);
            m_process->waitForFinished(10000);
        }
        m_stderr += m_process->readAllStandardError();
        m_process.reset();
    }
    // SIGTERM; the exit status, or -1 when it did not end within the limit.
    int terminate(int limitMs)
    {
        // A gateway that already ended has no process id: kill(0) would signal the test's own group.
        if (m_process->state() != QProcess::NotRunning)
            ::kill(pid_t(m_process->processId()), SIGTERM);
        if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(limitMs))
            return -1;
        m_stderr += m_process->readAllStandardError();
        return m_process->exitCode();
    }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    QString stderrText()
    {
        if (m_process)
            m_stderr += m_process->readAllStandardError();
        return QString::fromUtf8(m_stderr);
    }

private:
    QString m_folder;
    QString m_password;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stderr;
};

inline QString ConfigText(int brokerPort, const QList<std::pair<QString, int>>& heads, const QString& interval,
                          const QString& extraGateway = {})
{
    QString text = QStringLiteral("[broker]\nport = %1\nuser = %2\npassword-env = GATEWAY_TEST_PASSWORD\n"
                                  "client-id = gateway-under-test\n\n[gateway]\nprefix = %3\nreply-timeout = 1s\n"
                                  "connect-timeout = 1s\n%4\n")
                       .arg(brokerPort)
                       .arg(kUser, kPrefix, extraGateway);
    for (const auto& [name, port] : heads)
        text += QStringLiteral("[head %1]\naddress = 127.0.0.1\nport = %2\ninterval = %3\n\n")
                    .arg(name)
                    .arg(port)
                    .arg(interval);
    return text;
}

// Per head: the sequence numbers in arrival order; duplicates must carry the same reading.
struct SeqCheck {
    QList<quint64> firstSeen; // each seq once, in the order of its first arrival
    QString conflict;         // a seq that came with two different readings
};

inline SeqCheck CheckSeqs(const QList<QJsonObject>& readings)
{
    SeqCheck check;
    std::map<quint64, QJsonObject> seen;
    for (const QJsonObject& reading : readings) {
        const quint64 seq = quint64(reading.value(QStringLiteral("seq")).toInteger());
        const auto it = seen.find(seq);
        if (it == seen.end()) {
            seen[seq] = reading;
            check.firstSeen << seq;
        } else if (it->second != reading)
            check.conflict = QStringLiteral("seq %1 came with two different readings").arg(seq);
    }
    return check;
}

// The numbers missing from 0..max of `seqs`.
inline QList<quint64> Missing(const QList<quint64>& seqs)
{
    QList<quint64> sorted = seqs;
    std::sort(sorted.begin(), sorted.end());
    QList<quint64> missing;
    quint64 expected = 0;
    for (const quint64 seq : sorted) {
        while (expected < seq)
            missing << expected++;
        expected = seq + 1;
    }
    return missing;
}

inline bool Ascending(const QList<quint64>& seqs)
{
    return std::is_sorted(seqs.begin(), seqs.end());
}

} // namespace gatewayrig
