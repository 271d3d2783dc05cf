// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

class QTimer;

namespace drav::gateway {

// The gateway's side of systemd's notify protocol (Type=notify), through libsystemd's sd_notify: READY=1
// once it runs, RELOADING=1 and READY=1 around a reload, STOPPING=1, STATUS= lines, and WATCHDOG=1 at half
// of $WATCHDOG_USEC from the event loop, so that a loop that freezes misses its beats. Without
// $NOTIFY_SOCKET nothing is sent.
class SystemdNotifier : public QObject {
    Q_OBJECT
public:
    explicit SystemdNotifier(QObject* parent = nullptr);
    ~SystemdNotifier() override;

    void ready(const QString& status);
    // With the monotonic time of the reload's start, as systemd 253's Type=notify-reload expects.
    void reloading(const QString& status);
    void stopping(const QString& status);
    void status(const QString& status);
    // The watchdog's beat, 0 when systemd asked for none.
    int watchdogIntervalMs() const { return m_intervalMs; }

private:
    void send(const QByteArray& state, const QString& status);

    QTimer* m_watchdog = nullptr;
    int m_intervalMs = 0;
    bool m_stopping = false;
};

} // namespace drav::gateway
