// SPDX-License-Identifier: MIT
#pragma once

#include "cli/CommandLine.h"
#include "cli/Formatting.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <optional>

namespace drav {
class Session;
}

namespace drav::cli {

// Shows what the session reports in drav's output format, and keeps the log's text as the window's
// view would hold it, for --log.
//   text: each log line as the window shows it;
//   json: each line as an object, once its frame or reply (and decoded values) are known;
//   csv:  the header, then a row per measurement reply.
class LogOutput : public QObject {
    Q_OBJECT
public:
    LogOutput(Session& session, OutputFormat format, bool quiet, std::FILE* out, QObject* parent = nullptr);

    // Starts the output (the CSV header).
    void begin();
    // A line of a script's log(); not part of the head's log. With CSV it goes to `diverted`.
    void scriptLine(const QString& text, std::FILE* diverted);
    // Writes what is still pending.
    void finish();

    // The log as the window's view gives it to Save Log: every line end CR LF.
    const QString& windowText() const { return m_windowText; }

private:
    void onLine(const QString& formattedLine);
    void onFrameSent(const QString& frame);
    void onReply(const QString& reply, qint64 roundTripMs);
    void onMeasurement(const QList<MeasurementValue>& values);
    void flushPending();
    void write(const QByteArray& bytes);

    Session& m_session;
    OutputFormat m_format;
    bool m_quiet;
    std::FILE* m_out;
    QString m_windowText;
    std::optional<LogEntry> m_pending;
    bool m_flushQueued = false;
    qint64 m_lastRoundTripMs = -1;
};

} // namespace drav::cli
