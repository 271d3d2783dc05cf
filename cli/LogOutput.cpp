// SPDX-License-Identifier: MIT
#include "cli/LogOutput.h"

#include "engine/Session.h"
#include "protocol/LogFormat.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace drav::cli {

LogOutput::LogOutput(Session& session, OutputFormat format, bool quiet, std::FILE* out, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_format(format)
    , m_quiet(quiet)
    , m_out(out)
{
    connect(&m_session, &Session::logged, this, &LogOutput::onLogged);
}

void LogOutput::setHead(const QString& head)
{
    m_head = head;
    m_headCell = head.isEmpty() ? QByteArray() : head.toLatin1() + ',';
}

void LogOutput::setColour(const ColourSetup& setup)
{
    m_colour = setup;
}

void LogOutput::begin()
{
    if (m_format != OutputFormat::Csv)
        return;
    QByteArray header = m_head.isEmpty() ? ReadingCsvHeader() : QByteArrayLiteral("head,") + ReadingCsvHeader();
    if (m_colour)
        header.insert(header.size() - 1, ColourCsvHeader(*m_colour));
    write(header);
}

void LogOutput::scriptLine(const QString& text, std::FILE* diverted)
{
    if (m_format == OutputFormat::Csv) {
        if (diverted) {
            std::fputs((text + u'\n').toUtf8().constData(), diverted);
            std::fflush(diverted);
        }
        return;
    }
    if (m_format == OutputFormat::Text) {
        write((text + u'\n').toUtf8());
        return;
    }
    LogEntry entry;
    entry.fromScript = true;
    entry.head = m_head;
    entry.time = QDateTime::currentDateTime();
    entry.text = text;
    write(JsonLine(entry));
}

void LogOutput::finish()
{
    std::fflush(m_out);
}

void LogOutput::RemoveFoldersOfEndedRuns(const QDir& temp)
{
    const QString prefix = QStringLiteral("drav-log-");
    for (const QFileInfo& entry :
         temp.entryInfoList({prefix + u'*'}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        // Only a real folder of this user's, named by a drav whose process is gone (a process id of another
        // user's answers EPERM, and counts as alive).
        if (entry.isSymLink() || entry.ownerId() != ::getuid())
            continue;
        bool numbered = false;
        const qint64 pid = entry.fileName().mid(prefix.size()).section(u'-', 0, 0).toLongLong(&numbered);
        if (!numbered || pid <= 0 || pid == qint64(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        QDir(entry.filePath()).removeRecursively();
    }
}

void LogOutput::keepLog()
{
    if (m_store)
        return;
    // The lines go to a journal of their own in a private temporary folder, as the window's view keeps
    // them: only a sparse index stays in memory however long drav runs. Its name carries drav's process id,
    // so that a later drav can tell the folder of one that was killed and remove it.
    RemoveFoldersOfEndedRuns(QDir::temp());
    m_logFolder = std::make_unique<QTemporaryDir>(
        QDir::temp().filePath(QStringLiteral("drav-log-%1-XXXXXX").arg(qint64(::getpid()))));
    m_store = std::make_unique<LogStore>();
    if (m_logFolder->isValid())
        m_store->openJournal(m_logFolder->path()); // without one, the lines stay in memory
}

bool LogOutput::writeLogBlock(const QString& date, const LogStore::Sink& sink) const
{
    if (!m_store)
        return LogStore().writeLogBlock(date, sink);
    return m_store->writeLogBlock(date, sink);
}

void LogOutput::onLine(const QString& formattedLine)
{
    // The log store keeps the line as the window's view does, for Save Log.
    if (m_store)
        m_store->append(formattedLine);
    // The view turns CR LF (and a lone CR or LF) into its own line ends.
    if (m_format == OutputFormat::Text)
        write(ToViewText(formattedLine).toUtf8());
}

void LogOutput::onLogged(const LogLine& line)
{
    onLine(line.formatted());
    // A reading's values, read as the list that the JSON and the CSV row show.
    const bool reply = line.kind == LogLine::Kind::Reply;
    const std::optional<QList<MeasurementValue>> values = reply ? line.exchange->readingValues() : std::nullopt;
    const qint64 roundTripMs = reply ? line.exchange->roundTripMs() : -1;
    const std::optional<ReadingColour> colour
        = values && m_colour ? std::optional<ReadingColour>(ColourOfReading(*m_colour, *values)) : std::nullopt;
    switch (m_format) {
    case OutputFormat::Text:
        // After the reply's own line, written just above.
        if (colour)
            write(ColourTextLine(*m_colour, *colour).toUtf8());
        break;
    case OutputFormat::Json: {
        LogEntry entry;
        entry.line = line.number;
        entry.head = m_head;
        entry.time = QDateTime::currentDateTime();
        entry.text = line.text;
        if (line.kind == LogLine::Kind::Command && line.sent) {
            entry.direction = LogEntry::Direction::Sent;
            entry.frame = line.exchange->frame;
        } else if (line.kind == LogLine::Kind::Reply) {
            entry.direction = LogEntry::Direction::Received;
            entry.reply = line.exchange->reply;
            entry.roundTripMs = roundTripMs;
            entry.values = values;
            if (colour)
                AddColourJson(entry.colour, *m_colour, *colour);
        }
        write(JsonLine(entry));
        break;
    }
    case OutputFormat::Csv:
        if (values) {
            QByteArray row = m_headCell + m_csvRows.row(QDateTime::currentMSecsSinceEpoch(), roundTripMs, *values);
            if (colour)
                row.insert(row.size() - 1, ColourCsvCells(*m_colour, *colour));
            write(row);
        }
        break;
    }
}

void LogOutput::write(const QByteArray& bytes)
{
    if (m_quiet || !m_out)
        return;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    // Line by line, so that a reading series or a script shows as it goes.
    std::fflush(m_out);
}

} // namespace drav::cli
