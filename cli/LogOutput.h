// SPDX-License-Identifier: MIT
#pragma once

#include "cli/CommandLine.h"
#include "cli/Formatting.h"
#include "engine/Exchange.h"
#include "engine/ReadingCsv.h"

#include <QObject>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <optional>

namespace drav {
class Session;
}

namespace drav::cli {

// Shows what the session reports in drav's output format, and, for --log only, keeps the log's text as
// the window's view would hold it: in a temporary file, not in memory, so that a long run does not grow.
//   text: each log line as the window shows it;
//   json: each line as an object, with its frame, or its reply, round trip and values;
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

    // From now on the log's text is kept for windowText() (drav --log); without it nothing is kept.
    void keepWindowText();
    // The log as the window's view gives it to Save Log: every line end CR LF.
    QString windowText();

private:
    void onLine(const QString& formattedLine);
    void onLogged(const LogLine& line);
    void keep(const QString& text);
    QString readBack();
    void write(const QByteArray& bytes);

    Session& m_session;
    OutputFormat m_format;
    bool m_quiet;
    std::FILE* m_out;
    bool m_keepText = false;
    // The kept text as UTF-16, so that it reads back exactly; in memory only when no file could be made.
    QTemporaryFile* m_textFile = nullptr;
    QString m_windowText;
    ReadingCsvRows m_csvRows;
};

} // namespace drav::cli
