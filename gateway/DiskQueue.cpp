// SPDX-License-Identifier: MIT
#include "gateway/DiskQueue.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace drav::gateway {

namespace {

constexpr qint64 kHeaderBytes = 8;
// A record larger than this is not a record but a torn or damaged length.
constexpr quint32 kMaxRecordBytes = 16u << 20;
// Batched: what is held for the next sync is written at once when it reaches this.
constexpr qint64 kMaxUnwrittenBytes = 4 << 20;
// Batched: room kept reserved on disk beyond the written records, so that a full disk is known at once,
// even while every record is acknowledged before it would be written.
constexpr qint64 kReserveBytes = 64 << 10;
// Batched, on a disk that refuses: how often an append looks again whether it takes records.
constexpr qint64 kRetryNs = 100'000'000;

qint64 MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString SegmentName(quint64 first)
{
    return QStringLiteral("segment-%1.q").arg(first, 20, 10, QLatin1Char('0'));
}

void PutU32(char* out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (8 * i)) & 0xFF);
}

quint32 GetU32(const char* in)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value |= quint32(quint8(in[i])) << (8 * i);
    return value;
}

QString Errno()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool WriteAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

quint32 DiskQueue::Crc32(const char* data, qsizetype size)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

DiskQueue::~DiskQueue()
{
    if (m_writeFd >= 0) {
        sync();
        ::close(m_writeFd);
    }
    closeReadFd();
}

bool DiskQueue::open(const QString& folder, qint64 limitBytes, QString* error,
                     const std::function<void(const Record&)>& visit)
{
    m_folder = folder;
    m_limit = limitBytes;
    // Eight segments or more fill the limit, so that dropping the oldest frees an eighth at most.
    m_segmentLimit = qBound(qint64(16) << 10, limitBytes / 8, qint64(64) << 20);
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create the queue folder %1").arg(folder);
        return false;
    }

    // The cursor: how far the broker acknowledged, and drops not yet reported.
    quint64 acked = 0;
    bool haveCursor = false;
    {
        QFile file(QDir(folder).filePath(QStringLiteral("cursor")));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QList<QByteArray> words = line.split(' ');
                // Records refused for their head's share; a cursor of a queue without shares has none.
                if (words.size() == 3 && words[0] == "refused") {
                    bool ok = false;
                    const quint64 value = words[2].toULongLong(&ok);
                    if (ok && value > 0)
                        m_refused[QByteArray::fromPercentEncoding(words[1])] += value;
                    continue;
                }
                if (words.size() != 2)
                    continue;
                bool ok = false;
                const quint64 value = words[1].toULongLong(&ok);
                if (!ok)
                    continue;
                if (words[0] == "acked") {
                    acked = value;
                    haveCursor = true;
                } else if (words[0] == "dropped")
                    m_dropped = value;
            }
        }
    }

    const QStringList names = QDir(folder).entryList({QStringLiteral("segment-*.q")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        bool ok = false;
        const quint64 first = name.mid(8, 20).toULongLong(&ok);
        if (!ok)
            continue;
        Segment segment;
        segment.first = first;
        segment.path = QDir(folder).filePath(name);
        // A segment that starts below the end of the one before overlaps it: a damaged folder. Its
        // records would repeat indices, so it is set aside.
        if (!m_segments.empty() && first < m_segments.back().first + m_segments.back().count) {
            QFile::rename(segment.path, segment.path + QStringLiteral(".damaged"));
            continue;
        }
        QFile file(segment.path);
        if (!file.open(QIODevice::ReadWrite)) {
            *error = QStringLiteral("cannot open %1: %2").arg(segment.path, file.errorString());
            return false;
        }
        const QByteArray bytes = file.readAll();
        qint64 offset = 0;
        while (offset + kHeaderBytes <= bytes.size()) {
            const quint32 length = GetU32(bytes.constData() + offset);
            const quint32 crc = GetU32(bytes.constData() + offset + 4);
            if (length > kMaxRecordBytes || offset + kHeaderBytes + length > bytes.size())
                break;
            const char* data = bytes.constData() + offset + kHeaderBytes;
            if (Crc32(data, length) != crc)
                break;
            const QByteArray recordData(data, length);
            // The bytes each key holds come back from the records themselves, so any queue has them.
            segment.keyBytes[m_keyOf ? m_keyOf(recordData) : QByteArray()] += kHeaderBytes + length;
            if (visit)
                visit(Record{first + segment.count, recordData});
            ++segment.count;
            offset += kHeaderBytes + length;
        }
        if (offset < bytes.size()) {
            // A torn tail (the gateway was killed during a write): cut off what does not check.
            if (!file.resize(offset)) {
                *error = QStringLiteral("cannot cut the torn tail of %1: %2").arg(segment.path, file.errorString());
                return false;
            }
        }
        segment.bytes = offset;
        m_bytes += offset;
        for (const auto& [key, held] : segment.keyBytes)
            m_held[key] += held;
        m_segments.push_back(segment);
    }
    for (const QByteArray& key : m_sharedKeys)
        m_held.emplace(key, 0);
    recomputeShare();

    if (m_segments.empty()) {
        m_end = acked;
        m_acked = acked;
    } else {
        m_end = m_segments.back().first + m_segments.back().count;
        const quint64 oldest = m_segments.front().first;
        m_acked = haveCursor ? qBound(oldest, acked, m_end) : oldest;
        // Indices between two segments were acknowledged before they were written: a cursor written
        // before they were skipped moves past them.
        if (!segmentFor(m_acked))
            for (const Segment& segment : m_segments)
                if (segment.first > m_acked) {
                    m_acked = segment.first;
                    break;
                }
    }
    m_read = m_acked;
    m_readOffset = -1; // found on the first next()
    if (!startSegment(error))
        return false;
    return true;
}

bool DiskQueue::startSegment(QString* error)
{
    if (!m_unwritten.isEmpty() && !writeUnwritten(error))
        return false;
    if (m_writeFd >= 0) {
        ::fdatasync(m_writeFd);
        ::close(m_writeFd);
        m_writeFd = -1;
        m_writeDirty = false;
    }
    // The last segment is written on while it has room (after a restart too).
    if (!m_needSegment && !m_segments.empty() && m_segments.back().bytes < m_segmentLimit) {
        m_writeFd = ::open(QFile::encodeName(m_segments.back().path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (m_writeFd >= 0)
            return true;
    }
    return openSegment(m_end, error);
}

bool DiskQueue::openSegment(quint64 first, QString* error)
{
    if (m_writeFd >= 0) {
        ::fdatasync(m_writeFd);
        ::close(m_writeFd);
        m_writeFd = -1;
    }
    // A segment that holds no record, on disk or in memory, gives its place to the new one.
    if (!m_segments.empty() && m_segments.back().count == 0 && m_segments.back().bytes == 0) {
        if (m_readFdSegment == m_segments.back().first)
            closeReadFd();
        QFile::remove(m_segments.back().path);
        m_segments.pop_back();
    }
    Segment segment;
    segment.first = first;
    segment.path = QDir(m_folder).filePath(SegmentName(first));
    if (m_batched)
        segment.written = 0;
    m_writeFd = ::open(QFile::encodeName(segment.path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                       0600);
    if (m_writeFd < 0) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(segment.path, Errno());
        return false;
    }
    m_segments.push_back(segment);
    m_writeDirty = true;
    m_needSegment = false;
    // The new name must survive a power loss as well as the records in it.
    if (const int dir = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        if (::fsync(dir) == 0)
            ++m_folderSyncs;
        ::close(dir);
    }
    return true;
}

bool DiskQueue::writeUnwritten(QString* error)
{
    if (m_unwrittenRecords.empty())
        return true;
    Segment* segment = &m_segments.back();
    const quint64 firstUnwritten = segment->first + segment->count - quint64(m_unwrittenRecords.size());
    // Records the broker acknowledged before their write never reach the disk.
    const quint64 skip
        = m_acked > firstUnwritten ? qMin<quint64>(m_acked - firstUnwritten, quint64(m_unwrittenRecords.size())) : 0;
    if (skip > 0) {
        qint64 skipBytes = 0;
        for (quint64 i = 0; i < skip; ++i) {
            const auto& [size, key] = m_unwrittenRecords.front();
            skipBytes += size;
            if ((segment->keyBytes[key] -= size) == 0)
                segment->keyBytes.erase(key);
            addHeld(key, -size);
            m_unwrittenRecords.pop_front();
        }
        segment->bytes -= skipBytes;
        segment->count -= skip;
        m_bytes -= skipBytes;
        m_unwritten.remove(0, skipBytes);
        const quint64 oldFirst = segment->first;
        const qint64 base = segment->written + skipBytes; // where the rest began in the old segment
        if (m_unwrittenRecords.empty()) {
            // Nothing left to write: the next record starts a segment at its own index.
            m_needSegment = true;
            m_lastOffset = -1;
            if (m_readOffsetSegment == oldFirst && m_read >= firstUnwritten)
                m_readOffset = -1;
            return true;
        }
        // The rest start a segment of their own, at their own index: a segment's indices are consecutive.
        const quint64 restFirst = firstUnwritten + skip;
        Segment rest;
        for (const auto& [size, key] : m_unwrittenRecords) {
            rest.keyBytes[key] += size;
            if ((segment->keyBytes[key] -= size) == 0)
                segment->keyBytes.erase(key);
        }
        rest.count = quint64(m_unwrittenRecords.size());
        rest.bytes = m_unwritten.size();
        segment->count -= rest.count;
        segment->bytes -= rest.bytes;
        if (!openSegment(restFirst, error)) {
            // The old segment keeps them, as if nothing had been skipped but the acknowledged.
            segment = &m_segments.back();
            segment->count += rest.count;
            segment->bytes += rest.bytes;
            for (const auto& [key, bytes] : rest.keyBytes)
                segment->keyBytes[key] += bytes;
            m_needSegment = true;
            m_writeFailing = true;
            return false;
        }
        segment = &m_segments.back();
        segment->count = rest.count;
        segment->bytes = rest.bytes;
        segment->keyBytes = std::move(rest.keyBytes);
        // What was handed out from the rest is found in its new segment.
        for (auto& [index, place] : m_handedOut)
            if (place.first == oldFirst && index >= restFirst)
                place = {restFirst, place.second - base};
        m_lastOffset = m_lastOffset >= base ? m_lastOffset - base : -1;
        if (m_readOffsetSegment == oldFirst) {
            if (m_read >= restFirst && m_readOffset >= base) {
                m_readOffsetSegment = restFirst;
                m_readOffset -= base;
            } else
                m_readOffset = -1;
        }
    }
    if (!WriteAll(m_writeFd, m_unwritten.constData(), m_unwritten.size())) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(segment->path, Errno());
        // A partial batch would tear the segment: cut it back; the records stay in memory.
        if (::ftruncate(m_writeFd, segment->written) != 0) {
            ::close(m_writeFd);
            m_writeFd = -1;
        }
        m_writeFailing = true;
        return false;
    }
    ++m_recordWrites;
    segment->written += m_unwritten.size();
    m_unwritten.clear();
    m_unwrittenRecords.clear();
    m_writeDirty = true;
    return true;
}

void DiskQueue::shareAmong(const QList<QByteArray>& keys, std::function<QByteArray(const QByteArray&)> keyOf)
{
    m_sharedKeys = std::set<QByteArray>(keys.begin(), keys.end());
    m_keyOf = std::move(keyOf);
}

void DiskQueue::reshare(const QList<QByteArray>& keys)
{
    m_sharedKeys = std::set<QByteArray>(keys.begin(), keys.end());
    for (const QByteArray& key : m_sharedKeys)
        m_held.emplace(key, 0);
    std::erase_if(m_held, [this](const auto& entry) { return entry.second <= 0 && !m_sharedKeys.count(entry.first); });
    recomputeShare();
}

qint64 DiskQueue::heldBytes(const QByteArray& key) const
{
    const auto it = m_held.find(key);
    return it == m_held.end() ? 0 : it->second;
}

void DiskQueue::recomputeShare()
{
    m_share = m_limit / qMax(qsizetype(1), qsizetype(m_held.size()));
    m_owed = 0;
    for (const auto& [key, held] : m_held)
        m_owed += owed(held);
}

void DiskQueue::addHeld(const QByteArray& key, qint64 delta)
{
    const auto it = m_held.find(key);
    if (it == m_held.end()) {
        // One key more: every share gets smaller.
        m_held.emplace(key, delta);
        recomputeShare();
        return;
    }
    m_owed -= owed(it->second);
    it->second += delta;
    if (it->second <= 0 && !m_sharedKeys.count(key)) {
        // A key that is neither named nor on disk any more leaves its share to the others.
        m_held.erase(it);
        recomputeShare();
        return;
    }
    m_owed += owed(it->second);
}

bool DiskQueue::append(const QByteArray& data, QString* error, bool* refused)
{
    if (refused)
        *refused = false;
    const QByteArray key = m_keyOf ? m_keyOf(data) : QByteArray();
    const qint64 size = kHeaderBytes + data.size();
    const qint64 held = heldBytes(key);
    // A key at its share takes only room that no key under its share is owed; otherwise the full queue
    // would make room by dropping the oldest records of every key alike.
    if (held > 0 && held >= m_share) {
        const qint64 owedToOthers = m_owed - owed(held);
        if (owedToOthers > 0 && m_bytes + size + owedToOthers > m_limit) {
            ++m_refused[key];
            m_cursorDirty = true;
            if (refused)
                *refused = true;
            return true;
        }
    }
    if (m_batched)
        return appendBatched(key, data, error);
    if (m_writeFd < 0 && !startSegment(error))
        return false;
    // The full segment is closed; the next one starts at the next index, made as every segment is made.
    if (m_segments.back().bytes >= m_segmentLimit && !startSegment(error))
        return false;
    QByteArray record(kHeaderBytes + data.size(), Qt::Uninitialized);
    PutU32(record.data(), quint32(data.size()));
    PutU32(record.data() + 4, Crc32(data.constData(), data.size()));
    std::memcpy(record.data() + kHeaderBytes, data.constData(), size_t(data.size()));
    Segment& segment = m_segments.back();
    if (!WriteAll(m_writeFd, record.constData(), record.size())) {
        *error = QStringLiteral("cannot write %1: %2").arg(segment.path, Errno());
        // A partial record would tear the segment: cut it back.
        if (::ftruncate(m_writeFd, segment.bytes) != 0) {
            ::close(m_writeFd);
            m_writeFd = -1;
        }
        return false;
    }
    m_lastOffset = segment.bytes;
    segment.bytes += record.size();
    segment.keyBytes[key] += record.size();
    addHeld(key, record.size());
    ++segment.count;
    m_bytes += record.size();
    ++m_end;
    m_writeDirty = true;
    while (m_bytes > m_limit && m_segments.size() > 1)
        dropOldest();
    return true;
}

bool DiskQueue::appendBatched(const QByteArray& key, const QByteArray& data, QString* error)
{
    // A disk that refused is asked again now and then, not at every record.
    if (m_writeFailing) {
        if (MonotonicNs() - m_lastProbeNs < kRetryNs) {
            if (error)
                *error = m_writeError;
            return false;
        }
        if (!haveRoom(error))
            return false;
    }
    if ((m_writeFd < 0 || m_needSegment) && !startSegment(error))
        return false;
    if (m_segments.back().bytes >= m_segmentLimit && !startSegment(error))
        return false;
    Segment& segment = m_segments.back();
    if (segment.written < 0)
        segment.written = segment.bytes;
    const qint64 size = kHeaderBytes + data.size();
    char header[kHeaderBytes];
    PutU32(header, quint32(data.size()));
    PutU32(header + 4, Crc32(data.constData(), data.size()));
    m_unwritten.append(header, kHeaderBytes);
    m_unwritten.append(data);
    m_unwrittenRecords.emplace_back(size, key);
    m_lastOffset = segment.bytes;
    segment.bytes += size;
    segment.keyBytes[key] += size;
    addHeld(key, size);
    ++segment.count;
    m_bytes += size;
    ++m_end;
    // A batch is bounded: a burst far larger than a second of a big fleet goes out at once.
    if (m_unwritten.size() >= kMaxUnwrittenBytes)
        writeUnwritten(nullptr);
    while (m_bytes > m_limit && m_segments.size() > 1)
        dropOldest();
    return true;
}

bool DiskQueue::haveRoom(QString* error)
{
    m_lastProbeNs = MonotonicNs();
    QString reason;
    if (!writeUnwritten(&reason)) {
        m_writeError = reason;
        if (error)
            *error = reason;
        return false;
    }
    if (m_writeFd >= 0 && !m_segments.empty()) {
        const Segment& segment = m_segments.back();
        if (::fallocate(m_writeFd, FALLOC_FL_KEEP_SIZE, writtenBytes(segment), kReserveBytes) != 0
            && errno != EOPNOTSUPP && errno != ENOSYS) {
            m_writeError = QStringLiteral("cannot reserve room in %1: %2").arg(segment.path, Errno());
            m_writeFailing = true;
            if (error)
                *error = m_writeError;
            return false;
        }
    }
    m_writeFailing = false;
    m_writeError.clear();
    return true;
}

void DiskQueue::dropOldest()
{
    const Segment oldest = m_segments.front();
    const quint64 after = oldest.first + oldest.count;
    if (after > m_acked) {
        // Records not acknowledged yet are lost: count them.
        quint64 lost = after - qMax(m_acked, oldest.first);
        for (auto it = m_ackedAhead.begin(); it != m_ackedAhead.end() && *it < after;) {
            --lost;
            it = m_ackedAhead.erase(it);
        }
        m_dropped += lost;
        m_acked = after;
    }
    m_handedOut.erase(m_handedOut.begin(), m_handedOut.lower_bound(after));
    m_handedAhead.erase(m_handedAhead.begin(), m_handedAhead.lower_bound(after));
    if (m_read < after) {
        m_read = after;
        m_readOffset = -1;
    }
    removeSegment(oldest);
    m_segments.pop_front();
    m_cursorDirty = true;
}

void DiskQueue::removeSegment(const Segment& segment)
{
    if (m_readFdSegment == segment.first)
        closeReadFd();
    QFile::remove(segment.path);
    m_bytes -= segment.bytes;
    for (const auto& [key, held] : segment.keyBytes)
        addHeld(key, -held);
}

bool DiskQueue::sync(QString* error)
{
    QString reason;
    // Batched: everything appended since the last sync goes in one write, and room is kept for the next.
    if (m_batched && !m_segments.empty())
        haveRoom(&reason);
    if (m_writeFd >= 0 && m_writeDirty) {
        if (::fdatasync(m_writeFd) == 0)
            m_writeDirty = false;
        else if (reason.isEmpty())
            reason = QStringLiteral("cannot sync %1: %2").arg(m_segments.back().path, Errno());
    }
    if (m_cursorDirty && !writeCursor(reason.isEmpty() ? &reason : nullptr) && reason.isEmpty())
        reason = QStringLiteral("cannot write the cursor");
    if (!m_cursorDirty) {
        // Acknowledged segments go only once the cursor that passes them is on disk.
        while (m_segments.size() > 1 && m_segments.front().first + m_segments.front().count <= m_acked) {
            removeSegment(m_segments.front());
            m_segments.pop_front();
        }
    }
    if (error)
        *error = reason;
    return reason.isEmpty();
}

bool DiskQueue::writeCursor(QString* error)
{
    QSaveFile file(QDir(m_folder).filePath(QStringLiteral("cursor")));
    if (file.open(QIODevice::WriteOnly)) {
        QByteArray text = QStringLiteral("acked %1\ndropped %2\n").arg(m_acked).arg(m_dropped).toLatin1();
        // Lines of three words, which a queue without shares passes over.
        for (const auto& [key, count] : m_refused)
            text += "refused " + key.toPercentEncoding() + ' ' + QByteArray::number(count) + '\n';
        file.write(text);
        if (file.commit()) {
            m_cursorDirty = false;
            return true;
        }
    }
    if (error)
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
    return false;
}

const DiskQueue::Segment* DiskQueue::segmentFor(quint64 index) const
{
    for (const Segment& segment : m_segments)
        if (index >= segment.first && index < segment.first + segment.count)
            return &segment;
    return nullptr;
}

int DiskQueue::readFd(const Segment& segment)
{
    if (m_readFdSegment != segment.first) {
        closeReadFd();
        m_readFdValue = ::open(QFile::encodeName(segment.path).constData(), O_RDONLY | O_CLOEXEC);
        m_readFdSegment = segment.first;
    }
    return m_readFdValue;
}

void DiskQueue::closeReadFd()
{
    if (m_readFdValue >= 0)
        ::close(m_readFdValue);
    m_readFdValue = -1;
    m_readFdSegment = ~quint64(0);
}

bool DiskQueue::readAt(const Segment& segment, qint64 offset, Record* record, qint64* nextOffset)
{
    // Records not yet written are read from memory.
    if (!m_unwritten.isEmpty() && segment.first == m_segments.back().first && offset >= writtenBytes(segment)) {
        const qint64 at = offset - writtenBytes(segment);
        if (at + kHeaderBytes > m_unwritten.size())
            return false;
        const quint32 length = GetU32(m_unwritten.constData() + at);
        if (at + kHeaderBytes + qint64(length) > m_unwritten.size())
            return false;
        record->data = m_unwritten.mid(at + kHeaderBytes, length);
        *nextOffset = offset + kHeaderBytes + length;
        return true;
    }
    const int fd = readFd(segment);
    if (fd < 0)
        return false;
    char header[kHeaderBytes];
    if (::pread(fd, header, kHeaderBytes, offset) != kHeaderBytes)
        return false;
    const quint32 length = GetU32(header);
    if (length > kMaxRecordBytes)
        return false;
    record->data.resize(length);
    if (::pread(fd, record->data.data(), length, offset + kHeaderBytes) != ssize_t(length))
        return false;
    *nextOffset = offset + kHeaderBytes + length;
    return true;
}

std::optional<DiskQueue::Record> DiskQueue::next()
{
    if (m_read < m_acked) {
        m_read = m_acked;
        m_readOffset = -1;
    }
    while (m_read < m_end) {
        const Segment* segment = segmentFor(m_read);
        if (!segment) {
            // Indices between segments were acknowledged before they were written: on to the next one.
            const Segment* after = nullptr;
            for (const Segment& candidate : m_segments)
                if (candidate.first > m_read) {
                    after = &candidate;
                    break;
                }
            if (!after)
                return std::nullopt;
            m_read = after->first;
            m_readOffset = -1;
            continue;
        }
        if (m_readOffset < 0 || m_readOffsetSegment != segment->first) {
            // Walk from the segment's start to the record.
            qint64 offset = 0;
            Record skip;
            for (quint64 i = segment->first; i < m_read; ++i)
                if (!readAt(*segment, offset, &skip, &offset))
                    return std::nullopt;
            m_readOffset = offset;
            m_readOffsetSegment = segment->first;
        }
        Record record;
        record.index = m_read;
        qint64 nextOffset = 0;
        if (!readAt(*segment, m_readOffset, &record, &nextOffset))
            return std::nullopt;
        const qint64 offset = m_readOffset;
        ++m_read;
        m_readOffset = nextOffset;
        // A record acknowledged before a rewind does not go again, nor one handed out ahead of its turn.
        if (m_ackedAhead.count(record.index))
            continue;
        if (const auto ahead = m_handedAhead.find(record.index); ahead != m_handedAhead.end()) {
            m_handedAhead.erase(ahead);
            continue;
        }
        m_handedOut.emplace(record.index, std::make_pair(segment->first, offset));
        return record;
    }
    return std::nullopt;
}

void DiskQueue::handOutLast()
{
    if (m_end == 0 || m_segments.empty() || m_lastOffset < 0)
        return;
    const quint64 index = m_end - 1;
    const Segment& segment = m_segments.back();
    if (index < segment.first || index < m_acked)
        return;
    m_handedOut.emplace(index, std::make_pair(segment.first, m_lastOffset));
    if (m_read == index) {
        ++m_read;
        m_readOffsetSegment = segment.first;
        m_readOffset = segment.bytes;
    } else
        m_handedAhead.insert(index);
}

void DiskQueue::rewind()
{
    m_handedAhead.clear();
    if (m_read == m_acked)
        return;
    const auto it = m_handedOut.find(m_acked);
    m_read = m_acked;
    if (it != m_handedOut.end()) {
        m_readOffsetSegment = it->second.first;
        m_readOffset = it->second.second;
    } else
        m_readOffset = -1;
    m_handedOut.clear();
}

void DiskQueue::acknowledge(quint64 index)
{
    if (index < m_acked || index >= m_end)
        return;
    if (index != m_acked) {
        m_ackedAhead.insert(index);
        return;
    }
    ++m_acked;
    while (!m_ackedAhead.empty() && *m_ackedAhead.begin() == m_acked) {
        m_ackedAhead.erase(m_ackedAhead.begin());
        ++m_acked;
    }
    m_handedOut.erase(m_handedOut.begin(), m_handedOut.lower_bound(m_acked));
    m_handedAhead.erase(m_handedAhead.begin(), m_handedAhead.lower_bound(m_acked));
    m_cursorDirty = true;
}

} // namespace drav::gateway
