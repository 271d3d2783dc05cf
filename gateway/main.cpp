// SPDX-License-Identifier: MIT
// drav-gateway: a fleet of sensor heads in one process, their readings, statuses and command results
// published to an MQTT broker.
#include "engine/ReceiverPool.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayConfig.h"
#include "gateway/HttpFace.h"
#include "gateway/Log.h"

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
    // The signals that end a service are read from a signalfd in the event loop; blocked before any thread
    // starts, so that no thread takes them. Until the gateway can reload, SIGHUP ends it
    // as SIGTERM does, heads out of remote mode and statuses published, rather than killing it outright.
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

    QCoreApplication app(argc, argv);
    // The whole fleet is driven from this one thread, which then reads the heads' sockets itself: a reading
    // reaches the gateway without waking a second thread and waiting for it.
    drav::ReceiverPool::ServeOnEngineThread();
    drav::gateway::Gateway gateway(config, password);
    QString error;
    if (!gateway.open(&error)) {
        drav::gateway::Log(error);
        return ExitFailure;
    }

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
    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        while (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            static int count = 0;
            if (++count > 1) {
                drav::gateway::Log(QStringLiteral("a second signal: ending at once"));
                std::_Exit(128 + int(info.ssi_signo));
            }
            drav::gateway::Log(
                QStringLiteral("SIG%1 received").arg(QString::fromLatin1(sigabbrev_np(int(info.ssi_signo)))));
            gateway.stop();
        }
    });
    QObject::connect(&gateway, &drav::gateway::Gateway::finished, &app, &QCoreApplication::quit);
    gateway.start();
    const int status = app.exec();
    close(signalFd);
    if (gateway.credentialsRefused())
        return ExitCredentials;
    return status == 0 ? ExitStopped : ExitFailure;
}
