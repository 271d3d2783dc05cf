// SPDX-License-Identifier: MIT
#include "cli/LogOutput.h"

#include "engine/Session.h"
#include "protocol/LogFormat.h"

#include <QDir>
#include <QTimer>

namespace drav::cli {

LogOutput::LogOutput(Session& session, OutputFormat format, bool quiet, std::FILE* out, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_format(format)
    , m_quiet(quiet)
    , m_out(out)
{
    connect(&m_session, &Session::lineLogged, this, &LogOutput::onLine);
    connect(&m_session, &Session::logged, this, &LogOutput::onLogged);
}

void LogOutput::begin()
{
    if (m_format == OutputFormat::Csv)
        write(ReadingCsvHeader());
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
    entry.time = QDateTime::currentDateTime();
    entry.text = text;
    write(JsonLine(entry));
}

void LogOutput::finish()
{
    std::fflush(m_out);
}

void LogOutput::keepWindowText()
{
    if (m_keepText)
        return;
    m_keepText = true;
    m_textFile = new QTemporaryFile(QDir::temp().filePath(QStringLiteral("drav-log-XXXXXX")), this);
    if (!m_textFile->open()) {
        // No temporary file: the text stays in memory, as it did before there was one.
        delete m_textFile;
        m_textFile = nullptr;
    }
}

void LogOutput::keep(const QString& text)
{
    if (m_textFile) {
        const QByteArrayView units(reinterpret_cast<const char*>(text.utf16()),
                                   text.size() * qsizetype(sizeof(char16_t)));
        if (m_textFile->write(units.data(), units.size()) == units.size())
            return;
        // The file failed (the disk is full): what it holds and the rest go on in memory.
        m_windowText = readBack();
        delete m_textFile;
        m_textFile = nullptr;
    }
    m_windowText += text;
}

QString LogOutput::readBack()
{
    if (!m_textFile || !m_textFile->flush() || !m_textFile->seek(0))
        return m_windowText;
    const QByteArray units = m_textFile->readAll();
    m_textFile->seek(m_textFile->size());
    return QString(reinterpret_cast<const QChar*>(units.constData()), units.size() / qsizetype(sizeof(QChar)));
}

QString LogOutput::windowText()
{
    return m_textFile ? readBack() : m_windowText;
}

void LogOutput::onLine(const QString& formattedLine)
{
    // The view turns CR LF (and a lone CR or LF) into its own line ends; Save Log writes them as CR LF.
    const QString viewText = ToViewText(formattedLine);
    if (m_keepText) {
        QString windowText = viewText;
        windowText.replace(u'\n', QStringLiteral("\r\n"));
        keep(windowText);
    }

    if (m_format == OutputFormat::Text)
        write(viewText.toUtf8());
}

void LogOutput::onLogged(const LogLine& line)
{
    // A reading's values, read as the list that the JSON and the CSV row show.
    std::optional<QList<MeasurementValue>> values;
    if (line.kind == LogLine::Kind::Reply && line.exchange->reading)
        values = DecodeMeasurement(line.exchange->reply, MeasurementPrefix());
    const qint64 roundTripMs
        = line.kind == LogLine::Kind::Reply && line.exchange->roundTripUs >= 0 ? line.exchange->roundTripUs / 1000 : -1;
    switch (m_format) {
    case OutputFormat::Text:
        break;
    case OutputFormat::Json: {
        LogEntry entry;
        entry.line = line.number;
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
        }
        write(JsonLine(entry));
        break;
    }
    case OutputFormat::Csv:
        if (values)
            write(m_csvRows.row(QDateTime::currentMSecsSinceEpoch(), roundTripMs, *values));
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
