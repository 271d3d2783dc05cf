// SPDX-License-Identifier: MIT
// drav-gateway: a fleet of sensor heads in one process, their readings, statuses and command results
// published to an MQTT broker.
#include "engine/ReceiverPool.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayConfig.h"
#include "gateway/HttpFace.h"
#include "gateway/Log.h"
#include "gateway/SystemdNotifier.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

enum ExitStatus { ExitStopped = 0, ExitFailure = 1, ExitUsage = 2, ExitConfig = 3, ExitCredentials = 4 };

const char* const kUsage = "Usage: drav-gateway [--config FILE] [--check-config]\n"
                           "       drav-gateway --help | --version\n"
                           "Drives the heads of FILE (default /etc/drav-gateway/drav-gateway.conf) and publishes\n"
                           "their readings to the MQTT broker it names. See drav-gateway(8).\n";

} // namespace

int main(int argc, char* argv[])
{
    // The signals that end a service, and SIGHUP that reloads it, are read from a signalfd in the event
    // loop; blocked before any thread starts, so that no thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A broker that closes the socket during a write must not end the process.
    signal(SIGPIPE, SIG_IGN);

    QString configPath = QStringLiteral("/etc/drav-gateway/drav-gateway.conf");
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == u"--help" || argument == u"-h") {
            std::fputs(kUsage, stdout);
            return ExitStopped;
        }
        if (argument == u"--version") {
            std::printf("drav-gateway %s\n", DRAV_VERSION);
            return ExitStopped;
        }
        if (argument == u"--check-config")
            checkOnly = true;
        else if (argument == u"--config" && i + 1 < argc)
            configPath = QString::fromLocal8Bit(argv[++i]);
        else if (argument.startsWith(QStringLiteral("--config=")))
            configPath = argument.mid(9);
        else {
            std::fprintf(stderr, "drav-gateway: unknown argument \"%s\"\n%s", argv[i], kUsage);
            return ExitUsage;
        }
    }

    const drav::gateway::ConfigResult loaded = drav::gateway::LoadConfig(configPath);
    if (!loaded.config) {
        drav::gateway::Log(loaded.error);
        return ExitConfig;
    }
    const drav::gateway::GatewayConfig& config = *loaded.config;
    QString passwordError;
    QString passwordWarning;
    const QString password = drav::gateway::ReadPassword(config, &passwordError, &passwordWarning);
    if (!passwordWarning.isEmpty())
        drav::gateway::Log(passwordWarning);
    if (!passwordError.isEmpty()) {
        drav::gateway::Log(passwordError);
        return ExitConfig;
    }
    // A certificate or key the service cannot read stays unreadable on every retry: said at once.
    if (const QString tlsError = drav::gateway::CheckTlsFiles(config); !tlsError.isEmpty()) {
        drav::gateway::Log(tlsError);
        return ExitConfig;
    }
    QString keyPasswordError;
    const QString keyPassword = drav::gateway::ReadKeyPassword(config, &keyPasswordError);
    if (!keyPasswordError.isEmpty()) {
        drav::gateway::Log(keyPasswordError);
        return ExitConfig;
    }
    QString httpSecret;
    if (config.http.enabled) {
        QString secretError;
        QString secretWarning;
        httpSecret = drav::gateway::ReadHttpSecret(config.http, &secretError, &secretWarning);
        if (!secretWarning.isEmpty())
            drav::gateway::Log(secretWarning);
        if (!secretError.isEmpty()) {
            drav::gateway::Log(secretError);
            return ExitConfig;
        }
    }
    if (checkOnly) {
        std::printf("%s: the configuration is good: %d heads%s, broker %s:%d\n", configPath.toLocal8Bit().constData(),
                    int(config.heads.size()), config.heads.isEmpty() ? " (add [head NAME] sections)" : "",
                    config.brokerHost.toLocal8Bit().constData(), config.brokerPort);
        return ExitStopped;
    }

    // Qt's own event dispatcher wakes its loop once for all the events posted meanwhile (GLib's writes its
    // wake-up descriptor for each, a system call per reading); the gateway uses nothing of GLib.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // The whole fleet is driven from this one thread, which then reads the heads' sockets itself: a reading
    // reaches the gateway without waking a second thread and waiting for it.
    drav::ReceiverPool::ServeOnEngineThread();
    drav::gateway::Gateway gateway(config, password);
    gateway.setKeyPassword(keyPassword);
    QString error;
    if (!gateway.open(&error)) {
        drav::gateway::Log(error);
        return ExitFailure;
    }

    drav::gateway::SystemdNotifier notifier;
    const QString broker = QStringLiteral("%1:%2").arg(config.brokerHost).arg(config.brokerPort);
    const auto runningStatus = [&] {
        const qsizetype heads = gateway.headNames().size();
        if (heads == 0)
            return QStringLiteral("no [head NAME] section in %1: waiting for a reload that adds heads").arg(configPath);
        return QStringLiteral("driving %1 head%2, broker %3")
            .arg(heads)
            .arg(heads == 1 ? QString() : QStringLiteral("s"), broker);
    };
    // The HTTP face, when [http] asks for it, sees every state from the first connect on.
    std::unique_ptr<drav::gateway::HttpFace> httpFace;
    if (config.http.enabled) {
        httpFace = std::make_unique<drav::gateway::HttpFace>(gateway, httpSecret);
        if (!httpFace->start(&error)) {
            drav::gateway::Log(error);
            return ExitFailure;
        }
    }

    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        while (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                drav::gateway::Log(QStringLiteral("SIGHUP received: reading %1 again").arg(configPath));
                notifier.reloading(QStringLiteral("reloading %1").arg(configPath));
                if (gateway.reloadFrom(configPath))
                    notifier.ready(runningStatus());
                else
                    notifier.ready(QStringLiteral("reload refused, the running configuration is kept: %1; %2")
                                       .arg(gateway.reloadError(), runningStatus()));
                continue;
            }
            static int count = 0;
            if (++count > 1) {
                drav::gateway::Log(QStringLiteral("a second signal: ending at once"));
                std::_Exit(128 + int(info.ssi_signo));
            }
            const QString name = QStringLiteral("SIG%1").arg(QString::fromLatin1(sigabbrev_np(int(info.ssi_signo))));
            drav::gateway::Log(QStringLiteral("%1 received").arg(name));
            notifier.stopping(QStringLiteral("stopping on %1: taking the heads out of remote mode").arg(name));
            gateway.stop();
        }
    });
    QObject::connect(&gateway, &drav::gateway::Gateway::finished, &app, [&] {
        notifier.stopping(gateway.credentialsRefused()
                              ? QStringLiteral("stopped: the broker does not take the user name and password")
                              : QStringLiteral("stopped"));
        QCoreApplication::quit();
    });
    gateway.start();
    // The state is open and locked, the queue read and every head set up: systemd may start what follows.
    notifier.ready(runningStatus());
    const int status = app.exec();
    close(signalFd);
    if (gateway.credentialsRefused())
        return ExitCredentials;
    return status == 0 ? ExitStopped : ExitFailure;
}
