// SPDX-License-Identifier: MIT
#include "engine/LogStore.h"

#include "protocol/LogFile.h"

#include <QFileInfo>
#include <QLatin1StringView>
#include <QRegularExpression>
#include <QSignalBlocker>

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace drav {

namespace {

// Pieces of the Save Log block handed to the sink: large enough that a million lines take a few
// hundred calls, small enough that saving a week of log costs no memory worth mentioning.
constexpr qsizetype kPieceBytes = 256 * 1024;
// Bytes the store lets wait in memory before writing them out without waiting for the event loop.
constexpr qint64 kWriteBehindBytes = 64 * 1024;
constexpr qint64 kMiB = qint64(1) << 20;

// A bound in MiB from the environment, else `fallback`.
qint64 LimitFromEnvironment(const char* name, qint64 fallback)
{
    bool ok = false;
    const qint64 mib = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && mib > 0 ? mib * kMiB : fallback;
}

// Columns after `size` more bytes of a line at column `column`, a tab reaching the next multiple of 8.
qint64 Columns(qint64 column, const char* data, qint64 size)
{
    // Without a tab each byte takes one column, so the sum is enough and the byte-by-byte walk is
    // left to lines that hold one.
    if (!std::memchr(data, '\t', size_t(size)))
        return column + size;
    // From column 5 a tab gives (5 / 8 + 1) * 8 = 8; from column 8, already a tab stop, it goes on
    // to 16.
    for (qint64 i = 0; i < size; ++i)
        column = data[i] == '\t' ? (column / 8 + 1) * 8 : column + 1;
    return column;
}

// The Save Log block made from the journal's bytes (lines ended by LF), handed to a sink in pieces: the
// start line, every line with the view's CR LF written as CR CR LF, the end line.
} // namespace

class LogBlockPieces {
public:
    LogBlockPieces(const QString& date, const LogStore::Sink& sink) : m_sink(sink)
    {
        // The start and end lines come from the log file's own format, around a byte that is in neither.
        const QByteArray frame = LogBlockBytes(QStringLiteral("\x01"), date);
        const qsizetype body = frame.indexOf('\x01');
        m_piece = frame.left(body);
        m_end = frame.mid(body + 1);
        m_piece.reserve(kPieceBytes + 4096);
    }

    // False once the sink has stopped taking pieces.
    bool add(QByteArrayView bytes)
    {
        const char* data = bytes.data();
        const char* end = data + bytes.size();
        while (data < end) {
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size_t(end - data)));
            const char* stop = newline ? newline : end;
            m_piece.append(data, stop - data);
            if (newline)
                m_piece.append("\r\r\n", 3);
            // Kept from one call to the next: a line split between two calls gets its line end
            // only when the LF arrives, so callers may cut the bytes anywhere.
            m_lineOpen = !newline;
            data = newline ? newline + 1 : end;
            if (m_piece.size() >= kPieceBytes) {
                if (!m_sink(m_piece))
                    return false;
                // resize(0) keeps the reserved buffer for the next piece, where clear() would give
                // it up.
                m_piece.resize(0);
            }
        }
        return true;
    }

    // An open last line stays open, as the view's window text leaves it, unless `endOpenLine`.
    bool finish(bool endOpenLine)
    {
        if (endOpenLine && m_lineOpen)
            m_piece.append("\r\r\n", 3);
        m_piece += m_end;
        // This call is made for an empty log too, so the sink then still gets the start and end
        // lines.
        return m_sink(m_piece);
    }

private:
    const LogStore::Sink& m_sink;
    QByteArray m_piece;
    QByteArray m_end;
    bool m_lineOpen = false;
};

namespace {
using LogBlockWriter = LogBlockPieces;
} // namespace

LogStore::LogStore(QObject* parent) : LogStore(Tuning{}, parent) {}

LogStore::LogStore(const Tuning& tuning, QObject* parent)
    : QObject(parent)
    , m_tuning(tuning)
    , m_journal(std::make_unique<LogJournal>())
{
    m_tuning.blockBytes = std::max<qint64>(m_tuning.blockBytes, 1);
    m_tuning.cachedBlocks = std::max(m_tuning.cachedBlocks, 1);
    if (m_tuning.journalLimitBytes <= 0)
        m_tuning.journalLimitBytes = LimitFromEnvironment("DRAV_LOG_JOURNAL_MIB", 2048 * kMiB);
    if (m_tuning.memoryLimitBytes <= 0)
        m_tuning.memoryLimitBytes = LimitFromEnvironment("DRAV_LOG_MEMORY_MIB", 256 * kMiB);
    m_writeTimer.setSingleShot(true);
    m_writeTimer.setInterval(0);
    connect(&m_writeTimer, &QTimer::timeout, this, &LogStore::writeOut);
    m_syncTimer.setSingleShot(true);
    m_syncTimer.setInterval(m_tuning.syncIntervalMs);
    connect(&m_syncTimer, &QTimer::timeout, this, &LogStore::syncJournal);
}

LogStore::~LogStore()
{
    if (!m_keepJournalAtEnd) {
        if (m_older)
            m_older->remove();
        m_journal->remove();
        return;
    }
    // Closed with its lock given up, the journal is one that the next start finds and offers. Nobody is
    // left to hear about the sync.
    const QSignalBlocker quiet(this);
    syncJournal();
    if (m_older)
        m_older->closeUnsaved();
    m_journal->closeUnsaved();
}

QString LogStore::openJournal(const QString& folder)
{
    if (m_journal->isOpen())
        return QStringLiteral("The log already has a journal: %1").arg(m_journal->path());
    m_folder = folder;
    if (const QString why = m_journal->create(folder); !why.isEmpty()) {
        failJournal(why);
        return m_journalError;
    }
    // Lines logged before the journal existed go first; the blocks then live on disk like the rest.
    m_written = m_synced = m_journalBase = m_blocks.empty() ? m_totalBytes : m_blocks.front().fileOffset;
    writeOut();
    if (!m_journal->isWritable())
        return m_journalError;
    for (Block& block : m_blocks) {
        if (block.closed) {
            block.onDisk = true;
            block.memory = QByteArray();
        }
    }
    syncJournal();
    return {};
}

QString LogStore::adoptLeftover(const QString& path)
{
    if (m_lineCount > 0)
        return QStringLiteral("The log already holds lines; a journal left behind can only start it.");
    auto journal = std::make_unique<LogJournal>();
    if (const QString why = journal->adopt(path); !why.isEmpty())
        return why;
    m_writeTimer.stop();
    m_syncTimer.stop();
    m_unsyncedSince.invalidate();
    if (m_older)
        std::exchange(m_older, nullptr)->remove();
    m_journal->remove();
    m_journal = std::move(journal);
    if (m_folder.isEmpty())
        m_folder = QFileInfo(path).absolutePath();
    resetLines();

    const qint64 size = m_journal->size();
    QByteArray chunk(qsizetype(std::min<qint64>(size, qint64(1) << 20)), Qt::Uninitialized);
    for (qint64 offset = 0; offset < size;) {
        const qint64 piece = std::min<qint64>(chunk.size(), size - offset);
        if (!m_journal->read(offset, chunk.data(), piece)) {
            // The leftover stays where it was for another try; this console starts a journal of its own.
            const QString why = QStringLiteral("%1 cannot be read.").arg(path);
            resetLines();
            m_journal = std::make_unique<LogJournal>();
            if (const QString own = m_journal->create(m_folder); !own.isEmpty())
                failJournal(own);
            return why;
        }
        ingest(chunk.constData(), piece, true);
        offset += piece;
    }
    if (m_openLine) {
        // The crash cut the last line short: new lines must not be glued to it.
        ingest("\n", 1, false);
        syncJournal();
    }
    if (m_lineCount > 0)
        emit appended();
    return {};
}

void LogStore::append(QStringView text)
{
    add(text, false);
}

void LogStore::appendLine(QStringView line)
{
    // The line end is added even to an empty text, which makes a blank line; append() ignores an
    // empty text and leaves its last line open for the next call.
    add(line, true);
}

void LogStore::add(QStringView text, bool endLine)
{
    if (text.isEmpty() && !endLine)
        return;
    m_scratch.resize(text.size() + 1);
    char* out = m_scratch.data();
    qsizetype used = 0;
    const QChar* in = text.data();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = in[i].unicode();
        if (c < 0x100) {
            if (c == u'\r') {
                if (i + 1 < size && in[i + 1] == u'\n')
                    ++i;
                out[used++] = '\n';
            } else {
                out[used++] = char(c);
            }
        } else if (c == 0x2028 || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1) {
            // The view starts a new line at these, and its window text ends the line there.
            out[used++] = '\n';
        } else {
            out[used++] = '?';
        }
    }
    if (endLine)
        out[used++] = '\n';
    ingest(out, used, false);
    keepWithinBounds();

    if (m_journal->isWritable()) {
        if (m_totalBytes - m_written >= kWriteBehindBytes)
            writeOut();
        else if (!m_writeTimer.isActive())
            m_writeTimer.start();
        // The timer keeps the second while the event loop runs; the clock keeps it while a long burst
        // holds the loop up.
        if (!m_unsyncedSince.isValid()) {
            m_unsyncedSince.start();
            m_syncTimer.start();
        } else if (m_unsyncedSince.elapsed() >= m_tuning.syncIntervalMs) {
            syncJournal();
        }
    }
    emit appended();
}

void LogStore::ingest(const char* data, qint64 size, bool alreadyOnDisk)
{
    qint64 pos = 0;
    while (pos < size) {
        if (m_blocks.empty() || m_blocks.back().closed) {
            Block block;
            block.fileOffset = m_totalBytes;
            block.firstLine = m_lineCount;
            block.memory.reserve(qsizetype(std::min<qint64>(m_tuning.blockBytes, qint64(1) << 20) + 4096));
            m_blocks.push_back(std::move(block));
        }
        Block& block = m_blocks.back();
        if (!m_openLine) {
            if (block.lines % kMarkEvery == 0)
                block.marks.push_back(quint32(block.bytes));
            ++block.lines;
            ++m_lineCount;
            m_openLine = true;
            m_columns = 0;
        }
        const char* from = data + pos;
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', size_t(size - pos)));
        const qint64 length = newline ? newline - from : size - pos;
        m_columns = Columns(m_columns, from, length);
        if (m_columns > m_maxColumns || m_longestLine < 0) {
            m_maxColumns = m_columns;
            m_longestLine = m_lineCount - 1;
        }
        if (m_columns > block.maxColumns || block.longestLine < 0) {
            block.maxColumns = m_columns;
            block.longestLine = m_lineCount - 1;
        }
        const qint64 take = newline ? length + 1 : length;
        block.memory.append(from, qsizetype(take));
        block.bytes += take;
        m_totalBytes += take;
        if (alreadyOnDisk)
            m_written = m_synced = m_totalBytes;
        pos += take;
        if (newline) {
            m_openLine = false;
            if (block.bytes >= m_tuning.blockBytes)
                closeBlock();
        }
    }
}

void LogStore::closeBlock()
{
    // The block may leave memory only when the file holds all of it, so what is waiting is written
    // first.
    writeOut();
    const qsizetype index = qsizetype(m_blocks.size()) - 1;
    Block& block = m_blocks.back();
    block.closed = true;
    // isOpen() is enough here, not isWritable(): a journal that has failed still gives back what
    // was written before.
    if (m_journal->isOpen() && m_written >= block.fileOffset + block.bytes) {
        block.onDisk = true;
        // The newest lines are the ones on screen: keep them at hand instead of reading them back.
        auto oldest = m_cache.end();
        // When the cache is full, the entry with the lowest clock value, the one unused for
        // longest, makes room.
        if (qsizetype(m_cache.size()) >= m_tuning.cachedBlocks)
            oldest = std::min_element(m_cache.begin(), m_cache.end(),
                                      [](const Cached& a, const Cached& b) { return a.used < b.used; });
        Cached cached{index, std::move(block.memory), ++m_cacheClock};
        if (oldest != m_cache.end())
            *oldest = std::move(cached);
        else
            m_cache.push_back(std::move(cached));
        block.memory = QByteArray();
    } else {
        // The file lacks at least part of this block, so memory stays its only full copy; just the
        // unused reserve is returned.
        block.memory.squeeze();
    }
}

void LogStore::keepWithinBounds()
{
    // A save in slices reads the lines by their place: none may leave before it is done.
    if (m_writers > 0)
        return;
    // Bounds are kept a block at a time, once the newest block has closed.
    if (m_blocks.empty() || !m_blocks.back().closed)
        return;
    if (m_journal->isWritable()) {
        if (m_written - m_journalBase >= m_tuning.journalLimitBytes / 2)
            rotateJournal();
    }
    if (!m_journal->isWritable()) {
        qint64 inMemory = 0;
        for (const Block& block : m_blocks)
            if (!block.onDisk)
                inMemory += block.memory.size();
        size_t drop = 0;
        for (; inMemory > m_tuning.memoryLimitBytes && drop + 1 < m_blocks.size(); ++drop)
            if (!m_blocks[drop].onDisk)
                inMemory -= m_blocks[drop].memory.size();
        if (drop > 0) {
            m_droppedBecause = QStringLiteral("the journal cannot be written, and the log keeps at most %1 MiB in "
                                              "memory (DRAV_LOG_MEMORY_MIB)")
                                   .arg(m_tuning.memoryLimitBytes / kMiB);
            dropOldestBlocks(drop);
        }
    }
    if (m_unannounced == 0 || m_openLine)
        return;
    if (!m_boundTold) {
        m_boundTold = true;
        emit boundReached(QStringLiteral("The log has reached its bound: %1. From now on its oldest lines leave it "
                                         "as new ones come, and a line in the log says how many each time. Lines "
                                         "not saved with Save Log before they leave are lost.")
                              .arg(m_droppedBecause));
    }
    // Said in the log itself, where the lines were: how many left, and that they were not kept.
    const QByteArray notice
        = QStringLiteral("(The oldest %1 lines left the log: %2. Those not saved with Save Log are lost.)\n")
              .arg(std::exchange(m_unannounced, 0))
              .arg(m_droppedBecause)
              .toLatin1();
    ingest(notice.constData(), notice.size(), false);
}

void LogStore::rotateJournal()
{
    // The journal is two files of at most half the bound each: when the newer is full, the older goes
    // with its lines, and a fresh file takes the new ones.
    syncJournal();
    if (!m_journal->isWritable())
        return;
    auto fresh = std::make_unique<LogJournal>();
    if (const QString why = fresh->create(m_folder); !why.isEmpty()) {
        // Beyond the bound the journal would grow without end: the log goes on in memory instead.
        m_journal->refuseWrites();
        failJournal(why);
        return;
    }
    if (m_older) {
        size_t drop = 0;
        while (drop + 1 < m_blocks.size() && m_blocks[drop].fileOffset < m_journalBase)
            ++drop;
        m_droppedBecause = QStringLiteral("the journal keeps at most %1 MiB on disk (DRAV_LOG_JOURNAL_MIB)")
                               .arg(m_tuning.journalLimitBytes / kMiB);
        dropOldestBlocks(drop);
        m_older->remove();
    }
    m_older = std::move(m_journal);
    m_olderBase = m_journalBase;
    m_journal = std::move(fresh);
    m_journalBase = m_written;
}

void LogStore::dropOldestBlocks(size_t count)
{
    qint64 lines = 0;
    for (size_t i = 0; i < count; ++i) {
        lines += m_blocks[i].lines;
        m_droppedBytes += m_blocks[i].bytes;
    }
    m_blocks.erase(m_blocks.begin(), m_blocks.begin() + qsizetype(count));
    m_maxColumns = 0;
    m_longestLine = -1;
    for (Block& block : m_blocks) {
        block.firstLine -= lines;
        block.longestLine -= lines;
        if (block.maxColumns > m_maxColumns || m_longestLine < 0) {
            m_maxColumns = block.maxColumns;
            m_longestLine = block.longestLine;
        }
    }
    m_cache.erase(std::remove_if(m_cache.begin(), m_cache.end(),
                                 [count](const Cached& cached) { return cached.block < qsizetype(count); }),
                  m_cache.end());
    for (Cached& cached : m_cache)
        cached.block -= qsizetype(count);
    m_lineCount -= lines;
    m_droppedLines += lines;
    m_unannounced += lines;
}

bool LogStore::readBlock(const Block& block, char* into) const
{
    if (block.fileOffset >= m_journalBase)
        return m_journal->read(block.fileOffset - m_journalBase, into, block.bytes);
    return m_older && m_older->read(block.fileOffset - m_olderBase, into, block.bytes);
}

// Writes from m_written to the end of the log, block by block. The bytes needed are still in
// memory, because a block gives them up only after it is written to its end.
void LogStore::writeOut()
{
    if (!m_journal->isWritable() || m_written >= m_totalBytes)
        return;
    qsizetype first = qsizetype(m_blocks.size()) - 1;
    // Goes back to the first block with unwritten bytes. With blocks at 0, 100 and 200, the last
    // 40 bytes long, and m_written at 150, it stops at the second: 50 bytes of it are written,
    // then the 40 of the third.
    while (first > 0 && m_blocks[size_t(first - 1)].fileOffset + m_blocks[size_t(first - 1)].bytes > m_written)
        --first;
    for (size_t i = size_t(first); i < m_blocks.size(); ++i) {
        const Block& block = m_blocks[i];
        const qint64 from = m_written - block.fileOffset;
        if (const QString why = m_journal->write(block.memory.constData() + from, block.bytes - from); !why.isEmpty()) {
            failJournal(why);
            return;
        }
        // Moved on after each block, so a failure in a later one leaves the earlier ones counted
        // as written.
        m_written = block.fileOffset + block.bytes;
    }
}

void LogStore::syncJournal()
{
    // Both timers and the clock are reset before any return below, so the next line appended
    // starts a new interval.
    m_writeTimer.stop();
    m_syncTimer.stop();
    m_unsyncedSince.invalidate();
    writeOut();
    // With nothing written since the last sync, the costly disk flush is skipped and no signal
    // goes out.
    if (!m_journal->isWritable() || m_synced >= m_written)
        return;
    if (const QString why = m_journal->sync(); !why.isEmpty()) {
        failJournal(why);
        return;
    }
    m_synced = m_written;
    emit journalSynced(m_lineCount);
}

void LogStore::failJournal(const QString& reason)
{
    m_writeTimer.stop();
    m_syncTimer.stop();
    m_unsyncedSince.invalidate();
    // One failure tends to bring more, so only the first is announced; clear() lifts this once it
    // has a new journal.
    if (m_reported)
        return;
    m_reported = true;
    m_journalError = QStringLiteral("The log cannot be kept on disk: %1 The console goes on with the log in memory "
                                    "alone, where a crash would lose it.")
                         .arg(reason);
    emit journalFailed(m_journalError);
}

void LogStore::resetLines()
{
    m_blocks.clear();
    m_cache.clear();
    m_lineCount = 0;
    m_totalBytes = 0;
    m_written = 0;
    m_synced = 0;
    m_journalBase = 0;
    m_olderBase = 0;
    m_droppedBytes = 0;
    m_droppedLines = 0;
    m_unannounced = 0;
    m_boundTold = false;
    m_openLine = false;
    m_columns = 0;
    m_maxColumns = 0;
    m_longestLine = -1;
}

void LogStore::clear()
{
    m_writeTimer.stop();
    m_syncTimer.stop();
    m_unsyncedSince.invalidate();
    resetLines();
    if (!m_folder.isEmpty()) {
        if (m_older)
            std::exchange(m_older, nullptr)->remove();
        m_journal->remove();
        if (const QString why = m_journal->create(m_folder); !why.isEmpty()) {
            failJournal(why);
        } else if (m_reported) {
            // A fresh journal: trouble with it would be news.
            m_reported = false;
            m_journalError.clear();
        }
    }
    emit cleared();
}

qsizetype LogStore::blockOf(qint64 line) const
{
    const auto after = std::upper_bound(m_blocks.begin(), m_blocks.end(), line,
                                        [](qint64 wanted, const Block& block) { return wanted < block.firstLine; });
    return qsizetype(after - m_blocks.begin()) - 1;
}

QByteArray LogStore::blockBytes(qsizetype index, bool keep) const
{
    const Block& block = m_blocks[size_t(index)];
    if (!block.onDisk)
        return block.memory;
    for (Cached& cached : m_cache) {
        if (cached.block == index) {
            cached.used = ++m_cacheClock;
            return cached.bytes;
        }
    }
    QByteArray bytes(qsizetype(block.bytes), Qt::Uninitialized);
    if (!readBlock(block, bytes.data())) {
        // Reading back is the store's own business, not the caller's: the message goes out as for a write.
        const_cast<LogStore*>(this)->failJournal(
            QStringLiteral("lines cannot be read back from %1.").arg(m_journal->path()));
        return {};
    }
    if (keep) {
        Cached cached{index, bytes, ++m_cacheClock};
        if (qsizetype(m_cache.size()) < m_tuning.cachedBlocks) {
            m_cache.push_back(std::move(cached));
        } else {
            *std::min_element(m_cache.begin(), m_cache.end(), [](const Cached& a, const Cached& b) {
                return a.used < b.used;
            }) = std::move(cached);
        }
    }
    return bytes;
}

qint64 LogStore::lineOffset(const Block& block, const QByteArray& bytes, qint64 line) const
{
    const qint64 within = line - block.firstLine;
    qint64 offset = block.marks[size_t(within / kMarkEvery)];
    for (qint64 skip = within % kMarkEvery; skip > 0; --skip) {
        const auto* newline
            = static_cast<const char*>(std::memchr(bytes.constData() + offset, '\n', size_t(block.bytes - offset)));
        offset = newline - bytes.constData() + 1;
    }
    return offset;
}

// The view given to `visit` points into the block's bytes and is valid only during the call. False
// means either that a block could not be read or that `visit` stopped the walk.
bool LogStore::forEachLine(qint64 first, qint64 count,
                           const std::function<bool(qint64 index, QByteArrayView bytes)>& visit) const
{
    // Lines first..first+count-1, as far as they exist.
    const qint64 end = count <= 0 ? first : (count > m_lineCount - first ? m_lineCount : first + count);
    qint64 line = std::max<qint64>(first, 0);
    // Only the first block is searched for; the lines that follow are in the blocks right after
    // it.
    for (qsizetype index = line < end ? blockOf(line) : 0; line < end; ++index) {
        const Block& block = m_blocks[size_t(index)];
        const QByteArray bytes = blockBytes(index, true);
        if (bytes.size() != block.bytes)
            return false;
        const char* data = bytes.constData();
        qint64 offset = lineOffset(block, bytes, line);
        const qint64 blockEnd = std::min(end, block.firstLine + block.lines);
        for (; line < blockEnd; ++line) {
            const auto* newline
                = static_cast<const char*>(std::memchr(data + offset, '\n', size_t(block.bytes - offset)));
            // An open last line has no LF and runs to the end of its block.
            const qint64 stop = newline ? newline - data : block.bytes;
            if (!visit(line, QByteArrayView(data + offset, stop - offset)))
                return false;
            offset = stop + 1;
        }
    }
    return true;
}

QByteArray LogStore::lineBytes(qint64 index) const
{
    QByteArray bytes;
    forEachLine(index, 1, [&bytes](qint64, QByteArrayView line) {
        // Copied, since the view does not outlive the visit. An index with no line leaves the
        // result empty.
        bytes = line.toByteArray();
        return true;
    });
    return bytes;
}

QString LogStore::line(qint64 index) const
{
    QString text;
    forEachLine(index, 1, [&text](qint64, QByteArrayView line) {
        text = QString::fromLatin1(line);
        return true;
    });
    return text;
}

QStringList LogStore::lines(qint64 first, qint64 count) const
{
    QStringList out;
    forEachLine(first, count, [&out](qint64, QByteArrayView line) {
        out.append(QString::fromLatin1(line));
        return true;
    });
    return out;
}

QString LogStore::text(qint64 first, qint64 count, QStringView separator) const
{
    QString out;
    bool firstLine = true;
    forEachLine(first, count, [&](qint64, QByteArrayView line) {
        if (!firstLine)
            out += separator;
        firstLine = false;
        out += QLatin1StringView(line);
        return true;
    });
    return out;
}

QString LogStore::windowText() const
{
    QString out;
    // Each LF in the count becomes CR LF, one character more per line: "a" and "bb", both ended,
    // are 5 bytes and need 5 + 2 = 7 characters.
    out.reserve(qsizetype(m_totalBytes + m_lineCount));
    forEachLine(0, m_lineCount, [&](qint64 index, QByteArrayView line) {
        out += QLatin1StringView(line);
        if (index + 1 < m_lineCount || !m_openLine)
            out += u"\r\n";
        return true;
    });
    return out;
}

bool LogStore::writeLogBlock(const QString& date, const Sink& sink) const
{
    LogBlockWriter writer(date, sink);
    for (size_t index = 0; index < m_blocks.size(); ++index) {
        // A save reads the whole log once: it goes past the cache, which keeps what the view shows.
        const QByteArray bytes = blockBytes(qsizetype(index), false);
        // A block that cannot be read ends the save with false, though the sink may already have
        // received earlier pieces.
        if (bytes.size() != m_blocks[index].bytes || !writer.add(bytes))
            return false;
    }
    return writer.finish(false);
}

LogStore::BlockWriter::BlockWriter(LogStore& store, const QString& date, const Sink& sink)
    : m_store(store)
    , m_sink(sink)
    , m_pieces(std::make_unique<LogBlockPieces>(date, m_sink))
    , m_next(store.m_blocks.empty() ? store.m_totalBytes : store.m_blocks.front().fileOffset)
    , m_end(store.m_totalBytes)
{
    ++m_store.m_writers;
}

LogStore::BlockWriter::~BlockWriter()
{
    --m_store.m_writers;
}

LogStore::BlockWriter::Step LogStore::BlockWriter::run(qint64 bytes)
{
    while (bytes > 0 && m_next < m_end) {
        // The block that holds the next byte; lines only ever join at the end, so it is still there.
        const auto& blocks = m_store.m_blocks;
        const auto after
            = std::upper_bound(blocks.begin(), blocks.end(), m_next,
                               [](qint64 offset, const Block& block) { return offset < block.fileOffset; });
        const qsizetype index = qsizetype(after - blocks.begin()) - 1;
        if (index < 0)
            return Step::Failed;
        const Block& block = blocks[size_t(index)];
        // The block's bytes at the moment: the open block may have grown past the end since.
        const QByteArray data = m_store.blockBytes(index, false);
        if (data.size() < qMin(block.bytes, m_end - block.fileOffset))
            return Step::Failed;
        const qint64 from = m_next - block.fileOffset;
        const qint64 to = std::min<qint64>(qint64(data.size()), m_end - block.fileOffset);
        if (!m_pieces->add(QByteArrayView(data.constData() + from, to - from)))
            return Step::Failed;
        m_next = block.fileOffset + to;
        bytes -= to - from;
    }
    if (m_next < m_end)
        return Step::More;
    return m_pieces->finish(false) ? Step::Done : Step::Failed;
}

bool LogStore::writeLogBlock(LogJournal& leftover, const QString& date, const Sink& sink)
{
    LogBlockWriter writer(date, sink);
    QByteArray chunk(qsizetype(1) << 20, Qt::Uninitialized);
    // Whatever wrote the file, its lines reach the log file escaped and cannot forge a block's lines.
    RecoveredText recovered;
    QByteArray safe;
    // To the end of the file as it is now, not as it was when it was offered: lines that something
    // added meanwhile are saved with the rest.
    qint64 offset = 0;
    for (;;) {
        const qint64 got = leftover.readAt(offset, chunk.data(), chunk.size());
        if (got < 0)
            return false;
        if (got == 0)
            break;
        safe.resize(0);
        recovered.append(QByteArrayView(chunk.constData(), got), safe);
        if (!writer.add(safe))
            return false;
        offset += got;
    }
    leftover.noteRead(offset);
    // The crash may have cut the last line short; it ends like any other.
    return writer.finish(true);
}

qint64 LogStore::memoryBytes() const
{
    // Capacities are counted, not sizes, because reserved room takes memory as well.
    qint64 bytes = qint64(m_blocks.capacity() * sizeof(Block)) + m_scratch.capacity();
    for (const Block& block : m_blocks)
        bytes += qint64(block.marks.capacity() * sizeof(quint32)) + block.memory.capacity();
    for (const Cached& cached : m_cache)
        bytes += cached.bytes.capacity();
    return bytes;
}

// ---------------------------------------------------------------------------------------------------------

LogMatcher::LogMatcher(const QString& pattern, bool caseSensitive, bool regularExpression)
{
    if (pattern.isEmpty())
        return;
    // The lines hold Latin-1 alone, so a character beyond it is nowhere in them.
    const auto wide = std::find_if(pattern.cbegin(), pattern.cend(), [](QChar c) { return c.unicode() > 0xFF; });
    if (regularExpression) {
        if (wide != pattern.cend()) {
            m_error
                = QStringLiteral("The log holds Latin-1 characters only; \u201C%1\u201D cannot be in it.").arg(*wide);
            return;
        }
        const QByteArray latin1 = pattern.toLatin1();
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_case_sensitive(caseSensitive);
        options.set_log_errors(false);
        auto expression
            = std::make_shared<const RE2>(re2::StringPiece(latin1.constData(), size_t(latin1.size())), options);
        if (!expression->ok()) {
            const QString why = QString::fromStdString(expression->error());
            if (expression->error_code() == RE2::ErrorPatternTooLarge) {
                m_error = QStringLiteral("The expression is too large for Find.");
            } else if (QRegularExpression(pattern).isValid()) {
                // A valid expression elsewhere that RE2 refuses: what it uses would need backtracking.
                m_unsupported = true;
                m_error = QStringLiteral("Find does not support this expression (%1): back-references and "
                                         "look-around are not offered, so that no search can hold the window.")
                              .arg(why);
            } else {
                m_error = QStringLiteral("Invalid expression: %1").arg(why);
            }
            return;
        }
        if (const int size = std::max(expression->ProgramSize(), expression->ReverseProgramSize());
            size > kMaxProgramSize) {
            m_error = QStringLiteral("The expression is too large for Find (%1 steps; at most %2).")
                          .arg(size)
                          .arg(kMaxProgramSize);
            return;
        }
        m_window = std::clamp<qsizetype>(kLookWork / std::max(1, expression->ProgramSize()), kMinWindow, kMaxWindow);
        m_expression = std::move(expression);
        m_kind = Kind::Expression;
        return;
    }
    if (wide != pattern.cend()) {
        m_kind = Kind::Never;
        return;
    }
    m_needle = pattern.toLatin1();
    if (caseSensitive) {
        m_exact.setPattern(m_needle);
        m_kind = Kind::Exact;
    } else {
        m_kind = Kind::AnyCase;
    }
}

bool LogMatcher::next(QByteArrayView line, qsizetype from, qsizetype* start, qsizetype* length) const
{
    for (;;) {
        qsizetype resume = 0;
        switch (step(line, from, start, length, &resume)) {
        case Step::Found:
            return true;
        case Step::None:
            return false;
        case Step::More:
            from = resume;
            break;
        }
    }
}

LogMatcher::Step LogMatcher::step(QByteArrayView line, qsizetype from, qsizetype* start, qsizetype* length,
                                  qsizetype* resume) const
{
    if (from > line.size())
        return Step::None;
    qsizetype at = -1;
    switch (m_kind) {
    case Kind::Nothing:
    case Kind::Never:
        return Step::None;
    case Kind::Exact:
        at = m_exact.indexIn(line.data(), line.size(), from);
        *length = m_needle.size();
        break;
    case Kind::AnyCase:
        at = QLatin1StringView(line.data(), line.size())
                 .indexOf(QLatin1StringView(m_needle), from, Qt::CaseInsensitive);
        *length = m_needle.size();
        break;
    case Kind::Expression: {
        // The whole line is the context (for ^, $ and \b); the look reads one window of it from `from`.
        const re2::StringPiece text(line.data(), size_t(line.size()));
        const qsizetype end = std::min(line.size(), from + m_window);
        re2::StringPiece match;
        if (!m_expression->Match(text, size_t(from), size_t(end), RE2::UNANCHORED, &match, 1)) {
            if (end == line.size())
                return Step::None;
            // Every match of up to half a window that starts in the first half was inside this one.
            *resume = from + m_window / 2;
            return Step::More;
        }
        const auto matchStart = qsizetype(match.data() - text.data());
        // An empty match would be found again at the same place forever; it is no match to show.
        if (match.empty()) {
            *resume = matchStart + 1;
            return *resume > line.size() ? Step::None : Step::More;
        }
        if (matchStart + qsizetype(match.size()) == end && end < line.size() && matchStart > from) {
            // The match may go on past this window: it is taken whole from a window of its own.
            const qsizetype own = std::min(line.size(), matchStart + m_window);
            re2::StringPiece whole;
            if (m_expression->Match(text, size_t(matchStart), size_t(own), RE2::ANCHOR_START, &whole, 1)
                && !whole.empty())
                match = whole;
        }
        *start = matchStart;
        *length = qsizetype(match.size());
        return Step::Found;
    }
    }
    if (at < 0)
        return Step::None;
    *start = at;
    return Step::Found;
}

bool LogMatcher::find(QByteArrayView line, qsizetype from, qsizetype* start, qsizetype* length) const
{
    return next(line, from, start, length);
}

void LogMatcher::forEach(QByteArrayView line, const std::function<bool(qsizetype start, qsizetype length)>& found) const
{
    qsizetype start = 0;
    qsizetype length = 0;
    for (qsizetype from = 0; next(line, from, &start, &length); from = start + length) {
        if (!found(start, length))
            return;
    }
}

// Walks from the left and keeps the latest match that starts before `before`, so it picks among
// the same matches as forEach(). With matches at 2, 9 and 15 and `before` 15, the answer is 9.
// When there is none, `start` and `length` are left untouched.
bool LogMatcher::findLast(QByteArrayView line, qsizetype before, qsizetype* start, qsizetype* length) const
{
    bool any = false;
    forEach(line, [&](qsizetype s, qsizetype l) {
        if (s >= before)
            return false;
        *start = s;
        *length = l;
        any = true;
        return true;
    });
    return any;
}

qsizetype LogMatcher::count(QByteArrayView line) const
{
    qsizetype matches = 0;
    forEach(line, [&matches](qsizetype, qsizetype) {
        ++matches;
        return true;
    });
    return matches;
}

} // namespace drav
