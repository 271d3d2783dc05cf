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
    connect(&m_session, &Session::frameSent, this, &LogOutput::onFrameSent);
    connect(&m_session, &Session::replyDelivered, this, &LogOutput::onReply);
    connect(&m_session, &Session::measurementDecoded, this,
            [this](const QList<MeasurementValue>& values, const QString&) { onMeasurement(values); });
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
    flushPending();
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
    flushPending();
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

    switch (m_format) {
    case OutputFormat::Text:
        write(viewText.toUtf8());
        break;
    case OutputFormat::Json: {
        flushPending();
        LogEntry entry;
        entry.line = m_session.logLine();
        entry.time = QDateTime::currentDateTime();
        entry.text = LogLineText(formattedLine);
        m_pending = entry;
        // A frame or a reply (and its values) follows its line at once, inside the same call of the
        // session; the line is written when that call is over.
        if (!m_flushQueued) {
            m_flushQueued = true;
            QTimer::singleShot(0, this, [this] {
                m_flushQueued = false;
                flushPending();
            });
        }
        break;
    }
    case OutputFormat::Csv:
        break;
    }
}

void LogOutput::onFrameSent(const QString& frame)
{
    if (m_pending && m_pending->direction == LogEntry::Direction::Info) {
        m_pending->direction = LogEntry::Direction::Sent;
        m_pending->frame = frame;
    }
}

void LogOutput::onReply(const QString& reply, qint64 roundTripMs)
{
    m_lastRoundTripMs = roundTripMs;
    if (m_pending && m_pending->direction == LogEntry::Direction::Info) {
        m_pending->direction = LogEntry::Direction::Received;
        m_pending->reply = reply;
        m_pending->roundTripMs = roundTripMs;
    }
}

void LogOutput::onMeasurement(const QList<MeasurementValue>& values)
{
    if (m_format == OutputFormat::Csv)
        write(m_csvRows.row(QDateTime::currentMSecsSinceEpoch(), m_lastRoundTripMs, values));
    else if (m_pending && m_pending->direction == LogEntry::Direction::Received)
        m_pending->values = values;
}

void LogOutput::flushPending()
{
    if (!m_pending)
        return;
    const LogEntry entry = *m_pending;
    m_pending.reset();
    write(JsonLine(entry));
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
