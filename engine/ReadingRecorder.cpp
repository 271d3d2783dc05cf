// SPDX-License-Identifier: MIT
#include "engine/ReadingRecorder.h"

#include "engine/LogFile.h"
#include "engine/ReadingCsv.h"
#include "protocol/SystemError.h"

#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace drav {

namespace {

// Writes all of `bytes`, carrying on after a partial write. Returns 0 or the system's error code.
int writeAll(int fd, const char* bytes, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += written;
        size -= written;
    }
    return 0;
}

} // namespace

ReadingRecorder::ReadingRecorder(QObject* parent) : QObject(parent)
{
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushIntervalMs);
    connect(m_flushTimer, &QTimer::timeout, this, &ReadingRecorder::flush);
}

ReadingRecorder::~ReadingRecorder()
{
    if (isRecording())
        writePending();
    closeFile();
}

QByteArray ReadingRecorder::headerRow()
{
    return ReadingCsvHeader();
}

QString ReadingRecorder::valueText(const MeasurementValue& value)
{
    return ReadingValueText(value);
}

void ReadingRecorder::setExtraColumns(QByteArray header, ExtraCells cells)
{
    m_nextExtraHeader = cells ? std::move(header) : QByteArray();
    m_nextExtraCells = std::move(cells);
}

QString ReadingRecorder::start(const QString& path)
{
    if (isRecording())
        stop();
    m_extraHeader = m_nextExtraHeader;
    m_extraCells = m_nextExtraCells;
    m_path = path;
    m_rows = 0;
    m_pending.clear();
    const auto refused = [&path](const QString& reason) {
        return QStringLiteral("The readings cannot be recorded to %1: %2").arg(path, reason);
    };
    if (path.isEmpty())
        return refused(SystemErrorText(ENOENT));
    // The same opening as the log file's: no symbolic link, no folder or file that another user can
    // write. A pipe or a device stays allowed (a recording can feed another program), and opening it
    // never waits for a reader; a write that finds it full fails instead of waiting.
    SafeAppendOptions options;
    options.streams = true;
    options.readable = true;
    const SafeAppendFile opened = OpenFileForAppend(path, options);
    if (opened.fd < 0)
        return refused(opened.reason);
    const int fd = opened.fd;

    struct stat info {};
    QByteArray lead;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        // A file that ends in the middle of a row (a console that was killed) gets its row ended, so that
        // the next reading starts a row of its own.
        char last = '\n';
        if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
            lead = "\n";
    } else {
        lead = ReadingCsvHeader(m_extraHeader);
    }
    if (const int error = writeAll(fd, lead.constData(), lead.size())) {
        ::close(fd);
        return QStringLiteral("The readings cannot be recorded to %1: %2").arg(path, SystemErrorText(error));
    }
    m_fd = fd;
    return {};
}

QString ReadingRecorder::stop()
{
    if (!isRecording())
        return {};
    const QString problem = writePending();
    // A file system that writes late (over the network) reports its failure on close.
    const int error = closeFile();
    if (problem.isEmpty() && error != 0)
        return QStringLiteral("The readings could not be written to %1: %2").arg(m_path, SystemErrorText(error));
    return problem;
}

void ReadingRecorder::record(qint64 msecsSinceEpoch, qint64 roundTripMs, const QList<MeasurementValue>& values)
{
    if (!isRecording())
        return;
    if (m_pending.isEmpty())
        m_flushTimer->start();
    if (m_extraCells)
        m_rowWriter.append(m_pending, msecsSinceEpoch, roundTripMs, values, m_extraCells(values));
    else
        m_rowWriter.append(m_pending, msecsSinceEpoch, roundTripMs, values);
    ++m_rows;
    if (m_pending.size() >= kFlushBytes)
        flush();
}

bool ReadingRecorder::flush()
{
    if (!isRecording())
        return true;
    const QString problem = writePending();
    if (problem.isEmpty())
        return true;
    closeFile();
    emit failed(problem);
    return false;
}

QString ReadingRecorder::writePending()
{
    m_flushTimer->stop();
    if (m_pending.isEmpty())
        return {};
    const QByteArray rows = std::exchange(m_pending, QByteArray());
    struct stat info {};
    const bool regular = ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode);
    const int error = writeAll(m_fd, rows.constData(), rows.size());
    if (error == 0)
        return {};
    // The file keeps whole rows only: what this write added of a row is taken back.
    if (regular) {
        // Should this fail too, the message below already says the file is incomplete.
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, info.st_size);
    }
    return QStringLiteral("Recording stopped: the readings could not be written to %1: %2 The readings of the last "
                          "second are not in the file.")
        .arg(m_path, SystemErrorText(error));
}

int ReadingRecorder::closeFile()
{
    m_flushTimer->stop();
    m_pending.clear();
    const int result = m_fd >= 0 ? ::close(m_fd) : 0;
    m_fd = -1;
    // After a failed close the descriptor is gone all the same; it is never closed twice.
    return result == 0 || errno == EINTR ? 0 : errno;
}

} // namespace drav
