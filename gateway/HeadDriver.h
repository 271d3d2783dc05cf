// SPDX-License-Identifier: MIT
#pragma once

#include "engine/Exchange.h"
#include "protocol/MeasurementDecode.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <memory>
#include <optional>

class QTimer;

namespace drav {
class Session;
}

namespace drav::gateway {

// One head as the gateway sees it: connect, exchanges that each finish once with their replies, the
// readings, the log lines, and the reason a connection ended. The only class of the gateway that knows
// the engine's session; everything else talks to this.
//
// Every command is an exchange: the frames it sends are paired, in order, with the replies that come
// back (the head answers in order), and when the last reply is in the exchange finishes with them and
// the round trip of its first frame. A head that leaves a frame unanswered for the reply limit is
// dropped and reported lost; every open exchange then finishes with that reason. All waits are timers.
class HeadDriver : public QObject {
    Q_OBJECT
public:
    enum class Command { Read, StartRun, StopRun, Voltage, Black, White, Green, Units, Predefined, Free, Cleanliness };

    struct Limits {
        int connectTimeoutMs = 10000;
        int replyTimeoutMs = 5000;
        int closeReplyMs = 2000; // the wait for the answer to the remote-mode-off frame at shutdown
        int settleAfterStopMs = 3000;
        int cleanStepPauseMs = 500;
        int sendStallMs = 5000;
    };

    struct Outcome {
        bool ok = false;
        QStringList replies;
        qint64 roundTripUs = -1;
        QString error;
        // The decoded values of the last reply when it is a measurement reply.
        std::optional<QList<drav::MeasurementValue>> values;
    };

    HeadDriver(const QString& address, int port, const Limits& limits, QObject* parent = nullptr);
    ~HeadDriver() override;

    void connectHead();
    bool isConnected() const;
    bool isConnecting() const;
    // Ends the connection at once.
    void drop();
    // Takes the head out of remote mode, waits for its answer (at most closeReplyMs) and ends the
    // connection; closed() follows (at once when there is no connection).
    void closeGracefully();

    bool cleanlinessRunning() const;
    // Frames sent whose replies have not come yet.
    int unanswered() const { return int(m_owners.size()); }

    // Readings per second that reading() passes on, at most (0: no bound); those over it are counted.
    void setReadingRate(double perSecond);
    // Readings over the rate since the last call.
    quint64 takeReadingsOverRate();

    // Starts an exchange; returns its id (>= 1), or 0 with `error` when nothing was sent.
    // `argument`: "inches"/"metric" for Units, the label for Predefined, the body for Free.
    int start(Command command, const QString& argument, QString* error);

signals:
    // The connection is open and the head answered the remote-mode frame: it takes commands now.
    void connected();
    void connectFailed(const QString& reason);
    void lost(const QString& reason);
    void closed();
    // A measurement reply: its values, when it was delivered (UTC), and its round trip.
    void reading(const QList<drav::MeasurementValue>& values, const QDateTime& time, qint64 roundTripUs);
    void finished(int id, const drav::gateway::HeadDriver::Outcome& outcome);
    void logLine(const QString& line);

private:
    struct Exchange {
        int framesOutstanding = 0;
        bool cleanliness = false;
        Outcome outcome;
    };

    void onFrameSent();
    void onExchangeFinished(const drav::Exchange& finished);
    void onLost(const QString& reason);
    void finish(int id, bool ok, const QString& error);
    void failAll(const QString& reason);
    void armWatchdog();
    void onWatchdog();
    bool takeReadingToken();

    std::unique_ptr<Session> m_session;
    QString m_address;
    int m_port = 0;
    Limits m_limits;
    int m_nextId = 1;
    int m_current = 0;     // the exchange whose frames are being sent now
    int m_cleanliness = 0; // the exchange of a running cleanliness test
    // Per unanswered frame, oldest first: the command it belongs to, the session's exchange, when it left.
    struct Frame {
        int owner = 0;
        quint64 exchangeId = 0;
        qint64 sentNs = 0; // for the watchdog
    };
    std::deque<Frame> m_owners;
    std::map<int, Exchange> m_exchanges;
    QTimer* m_watchdog = nullptr;
    QTimer* m_closeTimer = nullptr;
    int m_closeExchange = 0;
    bool m_closing = false;
    // The remote-mode frame the session sends on connect: connected() waits for its answer.
    int m_remoteModeExchange = 0;
    double m_readingRate = 0;
    double m_readingTokens = 0;
    qint64 m_tokensAtNs = 0;
    quint64 m_overRate = 0;
};

} // namespace drav::gateway
