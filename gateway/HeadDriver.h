// SPDX-License-Identifier: MIT
#pragma once

#include "engine/CommandReply.h"
#include "protocol/CommandTable.h"
#include "protocol/HeadCommands.h"
#include "protocol/MeasurementDecode.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace drav {
class Session;
}

namespace drav::gateway {

// One head as the gateway sees it: connect, commands that the engine's session runs one at a time and
// finishes once each, the readings, the log lines, and the reason a connection ended. The only class of
// the gateway that knows the engine's session; everything else talks to this.
//
// The session owns every reply limit: a command whose frame gets no reply within it ends as timed out,
// and the head that left it unanswered is dropped and reported lost.
class HeadDriver : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int connectTimeoutMs = 10000;
        int replyTimeoutMs = 5000;
        int closeReplyMs = 2000; // the pause after the remote-mode-off frame at shutdown
        int settleAfterStopMs = 3000;
        int cleanStepPauseMs = 500;
        int sendStallMs = 5000;
    };

    HeadDriver(const QString& address, int port, const Limits& limits, QObject* parent = nullptr);
    ~HeadDriver() override;

    void connectHead();
    bool isConnected() const;
    bool isConnecting() const;
    // The connection is open and its remote-mode frame has left: commands may be asked for.
    bool isReady() const;
    // Ends the connection at once.
    void drop();
    // Takes the head out of remote mode and ends the connection after the close pause; closed() follows
    // (at once when there is no connection).
    void closeGracefully();

    // A cleanliness test runs or waits for its turn: other commands are refused meanwhile.
    bool cleanlinessRunning() const;
    // The predefined commands of the session, for the checks of a request's label.
    const QList<CommandEntry>& commandList() const;

    // Readings per second that reading() passes on, at most (0: no bound); those over it are counted.
    void setReadingRate(double perSecond);
    // Readings over the rate since the last call.
    quint64 takeReadingsOverRate();

    // Runs the command on the head's session; `then` gets its finished result once (at once when it is
    // refused). The handle is null when the gateway refused it before the session saw it.
    CommandReply run(const HeadRequest& request, QObject* context, std::function<void(const CommandResult&)> then);

signals:
    // The head may take commands: its remote-mode frame has left.
    void ready();
    // The head answered the remote-mode frame.
    void connected();
    void connectFailed(const QString& reason);
    void lost(const QString& reason);
    void closed();
    // A measurement reply: its values, when it was delivered (UTC), and its round trip.
    void reading(const QList<drav::MeasurementValue>& values, const QDateTime& time, qint64 roundTripUs);
    void logLine(const QString& line);

private:
    void onCommandFinished(const CommandResult& result);
    bool takeReadingToken();

    std::unique_ptr<Session> m_session;
    QString m_address;
    int m_port = 0;
    Limits m_limits;
    bool m_closing = false;
    CommandReply m_cleanliness; // the latest cleanliness test asked for
    double m_readingRate = 0;
    double m_readingTokens = 0;
    qint64 m_tokensAtNs = 0;
    quint64 m_overRate = 0;
};

} // namespace drav::gateway
