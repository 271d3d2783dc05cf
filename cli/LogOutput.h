// SPDX-License-Identifier: MIT
#pragma once

#include "cli/ColourOutput.h"
#include "cli/CommandLine.h"
#include "cli/Formatting.h"
#include "engine/Exchange.h"
#include "engine/LogStore.h"
#include "engine/ReadingCsv.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <optional>

namespace drav {
class Session;
}

namespace drav::cli {

// Shows what the session reports in drav's output format, and, for --log only, keeps the log's lines as
// the window's view holds them: in a log store with its journal on disk, so that a long run does not grow.
//   text: each log line as the window shows it;
//   json: each line as an object, with its frame, or its reply, round trip and values;
//   csv:  the header, then a row per measurement reply.
class LogOutput : public QObject {
    Q_OBJECT
public:
    LogOutput(Session& session, OutputFormat format, bool quiet, std::FILE* out, QObject* parent = nullptr);

    // drav --with-head: every CSV row (in a first column "head") and every JSON object names `head`.
    void setHead(const QString& head);
    // drav --colour: each reading's colour after its reply line, in its JSON object and in its CSV row.
    void setColour(const ColourSetup& setup);
    // Starts the output (the CSV header).
    void begin();
    // A line of a script's log(); not part of the head's log. With CSV it goes to `diverted`.
    void scriptLine(const QString& text, std::FILE* diverted);
    // Writes what is still pending.
    void finish();

    // Removes the log folders in `temp` that a drav left behind when it was killed (SIGKILL, a crash).
    static void RemoveFoldersOfEndedRuns(const QDir& temp);
    // From now on the log's lines are kept for writeLogBlock() (drav --log); without it nothing is kept.
    void keepLog();
    // The block that Save Log appends to the log file for the lines kept, in pieces, as the window's
    // Save Log writes it (see LogStore::writeLogBlock).
    bool writeLogBlock(const QString& date, const LogStore::Sink& sink) const;

private:
    void onLine(const QString& formattedLine);
    void onLogged(const LogLine& line);
    void write(const QByteArray& bytes);

    Session& m_session;
    OutputFormat m_format;
    bool m_quiet;
    std::FILE* m_out;
    // drav --log: the lines in a log store whose journal lives in a private temporary folder.
    std::unique_ptr<QTemporaryDir> m_logFolder;
    std::unique_ptr<LogStore> m_store;
    ReadingCsvRows m_csvRows;
    QString m_head;
    std::optional<ColourSetup> m_colour;
    QByteArray m_headCell; // "HOST:PORT," before each CSV row, or empty
};

} // namespace drav::cli
