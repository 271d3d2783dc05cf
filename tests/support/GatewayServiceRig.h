// SPDX-License-Identifier: MIT
// The gateway as a service is tested as it runs: the drav-gateway process against Debian's mosquitto on a
// free port (a password required), simulated heads in the test's process, and subscribers over the
// gateway's own MQTT client class.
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
#include <QRandomGenerator>
#include <QTest>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

namespace gwrig {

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

// mosquitto with a password file and anonymous clients refused; `listenerOptions` adds to the one listener
// (TLS files).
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
                                    "persistence false\nmax_queued_messages 0\nlog_dest none\n")
                         .arg(m_port)
                         .arg(path(QStringLiteral("passwords")))
                         .toUtf8());
        // Started by root, mosquitto would change to its own user, who cannot read this private folder.
        if (::geteuid() == 0)
            config.write("user root\n");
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
    QString path(const QString& name) const { return QDir(m_folder).filePath(name); }

private:
    QString m_folder;
    int m_port;
    std::unique_ptr<QProcess> m_process;
};

struct Received {
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// An MQTT 5 subscriber to everything under the prefix (retained messages included, as they were stored).
class Subscriber {
public:
    explicit Subscriber(int port, const QString& clientId = QStringLiteral("test-subscriber"))
    {
        MqttClient::Options options;
        options.port = port;
        options.clientId = clientId;
        options.user = kUser;
        options.password = kPassword;
        options.firstRetryMs = 100;
        options.maxRetryMs = 500;
        client = std::make_unique<MqttClient>(options);
        QObject::connect(client.get(), &MqttClient::messageReceived, [this](const MqttClient::Message& message) {
            messages.push_back({message.topic, message.payload, message.retained});
            latest[message.topic] = message.payload;
        });
        client->subscribe(kPrefix + QStringLiteral("/#"), 1);
        client->start();
    }
    int count(const QString& topic) const
    {
        int n = 0;
        for (const Received& m : messages)
            n += m.topic == topic ? 1 : 0;
        return n;
    }
    // The "state" of the latest status of `head`, or "" before one arrived.
    QString state(const QString& head) const
    {
        const auto it = latest.find(kPrefix + u'/' + head + QStringLiteral("/status"));
        if (it == latest.end())
            return {};
        return QJsonDocument::fromJson(it->second).object().value(QStringLiteral("state")).toString();
    }
    QByteArray last(const QString& topic) const
    {
        const auto it = latest.find(topic);
        return it == latest.end() ? QByteArray() : it->second;
    }
    std::unique_ptr<MqttClient> client;
    std::vector<Received> messages;
    std::map<QString, QByteArray> latest;
};

// A publisher of commands, MQTT 5.
inline std::unique_ptr<MqttClient> Publisher(int port, const QString& clientId)
{
    MqttClient::Options options;
    options.port = port;
    options.clientId = clientId;
    options.user = kUser;
    options.password = kPassword;
    options.firstRetryMs = 100;
    options.maxRetryMs = 500;
    auto client = std::make_unique<MqttClient>(options);
    client->start();
    return client;
}

struct SimHead {
    SimHead()
    {
        drav::sim::Options options;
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

// The gateway under test: the one built beside the tests, or the program $DRAV_GATEWAY_UNDER_TEST names (an
// older build, to see a test fail against it).
inline QString GatewayProgram()
{
    const QString other = qEnvironmentVariable("DRAV_GATEWAY_UNDER_TEST");
    return other.isEmpty() ? QStringLiteral(DRAV_GATEWAY) : other;
}

// The gateway as a process with its configuration and state folder in `folder`.
class GatewayProcess {
public:
    GatewayProcess(const QString& folder, const QString& config) : m_folder(folder)
    {
        QFile file(configPath());
        file.open(QIODevice::WriteOnly);
        file.write(config.toUtf8());
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("STATE_DIRECTORY"), QDir(m_folder).filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("GATEWAY_TEST_PASSWORD"), kPassword);
    }
    ~GatewayProcess() { kill(); }
    QString configPath() const { return QDir(m_folder).filePath(QStringLiteral("gateway.conf")); }
    void start(const QStringList& extra = {})
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(environment);
        m_process->start(GatewayProgram(), QStringList{QStringLiteral("--config"), configPath()} + extra);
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
        collect();
        m_process.reset();
    }
    // Sends `signal`; the exit status, or -1 when the gateway did not end within the limit.
    int signal(int signalNumber, int limitMs)
    {
        // A gateway that already ended has no process id: kill(0) would signal the test's own group.
        if (m_process->state() != QProcess::NotRunning)
            ::kill(pid_t(m_process->processId()), signalNumber);
        return waitForExit(limitMs);
    }
    // Sends `signal` and returns at once (SIGHUP: the gateway reads its configuration again).
    void send(int signalNumber)
    {
        if (m_process && m_process->state() != QProcess::NotRunning)
            ::kill(pid_t(m_process->processId()), signalNumber);
    }
    // Replaces the configuration file, for a reload.
    void rewrite(const QString& config)
    {
        QFile file(configPath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(config.toUtf8());
    }
    // The exit status once the gateway ends by itself; -1 when it did not end within the limit, -2 when a
    // signal ended it.
    int waitForExit(int limitMs)
    {
        if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(limitMs))
            return -1;
        collect();
        return m_process->exitStatus() == QProcess::CrashExit ? -2 : m_process->exitCode();
    }
    QString stderrText()
    {
        if (m_process)
            collect();
        return QString::fromUtf8(m_stderr);
    }
    QString stdoutText()
    {
        if (m_process)
            collect();
        return QString::fromUtf8(m_stdout);
    }
    QProcessEnvironment environment;

private:
    void collect()
    {
        m_stderr += m_process->readAllStandardError();
        m_stdout += m_process->readAllStandardOutput();
    }
    QString m_folder;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stderr;
    QByteArray m_stdout;
};

// [broker] with the test's user (password from $GATEWAY_TEST_PASSWORD unless `broker` replaces the lines),
// [gateway] with the prefix and short head limits, and one section per head.
inline QString ConfigText(int brokerPort, const QList<std::pair<QString, int>>& heads, const QString& interval,
                          const QString& extraGateway = {}, const QString& extraBroker = {})
{
    QString text
        = QStringLiteral("[broker]\nport = %1\nuser = %2\n%5\n\n[gateway]\nprefix = %3\nreply-timeout = 1s\n"
                         "connect-timeout = 1s\n%4\n")
              .arg(brokerPort)
              .arg(kUser, kPrefix, extraGateway,
                   extraBroker.isEmpty() ? QStringLiteral("password-env = GATEWAY_TEST_PASSWORD") : extraBroker);
    for (const auto& [name, port] : heads)
        text += QStringLiteral("[head %1]\naddress = 127.0.0.1\nport = %2\ninterval = %3\n\n")
                    .arg(name)
                    .arg(port)
                    .arg(interval);
    return text;
}

} // namespace gwrig
