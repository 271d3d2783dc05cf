// SPDX-License-Identifier: MIT
#include "gateway/SystemdNotifier.h"

#include <QTimer>

#include <systemd/sd-daemon.h>

#include <ctime>

namespace drav::gateway {

// Turns service state changes into sd_notify messages, which all go through send() except the
// watchdog beat. Once stopping() has set m_stopping, ready() and reloading() send nothing, while
// status() still does. The beat comes from a QTimer, so it needs a running event loop.
SystemdNotifier::SystemdNotifier(QObject* parent) : QObject(parent)
{
    uint64_t watchdogUs = 0;
    if (sd_watchdog_enabled(0, &watchdogUs) > 0 && watchdogUs > 0) {
        // Half the timeout in milliseconds, 30000000 us giving 15000; a timeout under 2000 us is
        // held at 1 ms.
        m_intervalMs = int(qBound<uint64_t>(1, watchdogUs / 2000, 24 * 3600 * 1000));
        m_watchdog = new QTimer(this);
        m_watchdog->setInterval(m_intervalMs);
        connect(m_watchdog, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
        m_watchdog->start();
    }
}

SystemdNotifier::~SystemdNotifier() = default;

void SystemdNotifier::send(const QByteArray& state, const QString& status)
{
    QByteArray message = state;
    if (!status.isEmpty()) {
        // One line: systemd reads the message as KEY=VALUE lines.
        QString line = status;
        line.replace(u'\n', u' ');
        // With the empty state from status(), STATUS= starts the message without a leading
        // newline.
        message += (message.isEmpty() ? "" : "\n") + QByteArray("STATUS=") + line.toUtf8();
    }
    sd_notify(0, message.constData());
}

void SystemdNotifier::ready(const QString& status)
{
    if (!m_stopping)
        send("READY=1", status);
}

void SystemdNotifier::reloading(const QString& status)
{
    // A stop has begun: systemd is told nothing that would put the service back into reloading.
    if (m_stopping)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 2500 ns give 5000002.
    const quint64 us = quint64(now.tv_sec) * 1000000u + quint64(now.tv_nsec) / 1000u;
    send("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(us), status);
}

void SystemdNotifier::stopping(const QString& status)
{
    // The first call wins: a later one's status text is dropped too.
    if (m_stopping)
        return;
    m_stopping = true;
    send("STOPPING=1", status);
}

void SystemdNotifier::status(const QString& status)
{
    send({}, status);
}

} // namespace drav::gateway
