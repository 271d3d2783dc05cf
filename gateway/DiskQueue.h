// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace drav::gateway {

// Messages on their way to the broker, in segment files under one folder, so that they outlive a broker
// that is away and a gateway that is killed. Every record is appended (a length, a CRC-32 and the bytes)
// before it is handed out for publishing; sync() makes the appended records durable and records how far
// the broker has acknowledged. A tail torn by a kill fails its length or checksum and is cut off at open.
//
// Records carry consecutive indices. Records are handed out in order by next(); acknowledge() marks one
// done; the acknowledged prefix is the cursor, and segments wholly below it are deleted at sync(). After a
// lost broker connection rewind() hands out again everything not yet acknowledged, in order.
//
// The folder is bounded: when the segments exceed the limit, the oldest segment goes, acknowledged or
// not, and the records lost that way are counted (dropped()).
//
// Batched (setBatched()), an appended record is held in memory and handed out from there; sync() writes
// what was appended since the last one in one write. A record the broker acknowledged before its sync
// never reaches the disk: the records after it start a segment of their own, at their own index, so the
// indices of a segment stay consecutive. A kill loses the records appended since the last sync.
//
// The limit may be shared among heads (shareAmong()): each gets an equal share, and a head that holds its
// share is refused while the rest of the room is what the other heads are still owed, so that a full queue
// drops from the heads that filled it. Only when no head is owed room does the oldest segment go.
class DiskQueue {
public:
    struct Record {
        quint64 index = 0;
        QByteArray data;
    };

    DiskQueue() = default;
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // Opens (creating) the folder's queue. `visit` sees every intact record still on disk, oldest first,
    // acknowledged or not (the gateway recovers its sequence numbers from them).
    bool open(const QString& folder, qint64 limitBytes, QString* error,
              const std::function<void(const Record&)>& visit = {});
    // Holds appended records in memory until sync() (see above); before open().
    void setBatched(bool batched) { m_batched = batched; }
    // Shares the limit among `keys` and the other keys `keyOf` finds in the records; before open().
    void shareAmong(const QList<QByteArray>& keys, std::function<QByteArray(const QByteArray&)> keyOf);
    // Shares the limit among a new list of keys while the queue is open (the heads after a reload): a key
    // no longer named keeps what it holds on disk until it is acknowledged, then leaves its share.
    void reshare(const QList<QByteArray>& keys);
    // Appends one record; false (with the reason) when the disk refuses it. A record whose key holds its
    // share while the others are owed the room left is not written: counted in refused(), `*refused` set.
    bool append(const QByteArray& data, QString* error, bool* refused = nullptr);
    // Makes the appended records durable, writes the cursor and deletes acknowledged segments; false
    // with the reason when the disk refuses either (acknowledged segments then stay until a cursor that
    // passes them is written).
    bool sync(QString* error = nullptr);
    // The next record not handed out yet, or nothing when all are out.
    std::optional<Record> next();
    // The record just appended is handed out by the caller, ahead of any older one next() has still to
    // hand out (which then passes over it).
    void handOutLast();
    // The index next() looks at first (it may pass over records handed out already).
    quint64 readIndex() const { return m_read; }
    // Everything handed out and not acknowledged is handed out again, from the cursor on.
    void rewind();
    void acknowledge(quint64 index);

    quint64 cursor() const { return m_acked; }
    quint64 end() const { return m_end; }
    quint64 pending() const { return m_end - m_acked; }
    quint64 outstanding() const { return m_read - m_acked; }
    qint64 bytes() const { return m_bytes; }
    int segmentCount() const { return int(m_segments.size()); }
    // Records appended and not yet written (batched), and the write calls that put records on disk.
    quint64 unwritten() const { return quint64(m_unwrittenRecords.size()); }
    quint64 recordWrites() const { return m_recordWrites; }
    // Syncs of the folder after a segment was made, so that its name outlives a power loss.
    quint64 folderSyncs() const { return m_folderSyncs; }
    // Records dropped because the queue was full, not yet reported (kept across restarts).
    quint64 dropped() const { return m_dropped; }
    void clearDropped()
    {
        m_dropped = 0;
        m_cursorDirty = true;
    }

    // Per key: the bytes of its records on disk, the share of the limit each key gets, and the records
    // refused for holding it, not yet reported (kept across restarts).
    qint64 heldBytes(const QByteArray& key) const;
    qint64 share() const { return m_share; }
    qint64 limit() const { return m_limit; }
    const std::map<QByteArray, quint64>& refused() const { return m_refused; }
    void clearRefused(const QByteArray& key)
    {
        if (m_refused.erase(key) > 0)
            m_cursorDirty = true;
    }

    static quint32 Crc32(const char* data, qsizetype size);

private:
    struct Segment {
        quint64 first = 0;
        quint64 count = 0;
        qint64 bytes = 0;
        QString path;
        std::map<QByteArray, qint64> keyBytes; // bytes of each key's records in it
        qint64 written = -1;                   // bytes on disk (the rest is held in memory); -1: all of them
    };

    bool startSegment(QString* error);
    bool openSegment(quint64 first, QString* error);
    bool writeUnwritten(QString* error);
    bool appendBatched(const QByteArray& key, const QByteArray& data, QString* error);
    bool haveRoom(QString* error);
    qint64 writtenBytes(const Segment& segment) const { return segment.written < 0 ? segment.bytes : segment.written; }
    void dropOldest();
    bool writeCursor(QString* error);
    bool readAt(const Segment& segment, qint64 offset, Record* record, qint64* nextOffset);
    int readFd(const Segment& segment);
    const Segment* segmentFor(quint64 index) const;
    void closeReadFd();
    void removeSegment(const Segment& segment);
    void addHeld(const QByteArray& key, qint64 delta);
    void recomputeShare();
    qint64 owed(qint64 held) const { return held < m_share ? m_share - held : 0; }

    QString m_folder;
    qint64 m_limit = 0;
    qint64 m_segmentLimit = 0;
    std::deque<Segment> m_segments;
    int m_writeFd = -1;
    bool m_writeDirty = false;
    bool m_cursorDirty = false;
    qint64 m_bytes = 0;
    quint64 m_end = 0;               // the index the next append gets
    quint64 m_acked = 0;             // every record below this is acknowledged (or dropped)
    quint64 m_read = 0;              // the index next() hands out
    qint64 m_readOffset = -1;        // of m_read in its segment, -1 when not known
    quint64 m_readOffsetSegment = 0; // the segment m_readOffset belongs to
    std::set<quint64> m_ackedAhead;
    std::set<quint64> m_handedAhead; // handed out by handOutLast() while next() was behind
    qint64 m_lastOffset = -1;        // where the last appended record begins in the last segment
    std::map<quint64, std::pair<quint64, qint64>> m_handedOut; // index -> (segment first, offset)
    quint64 m_dropped = 0;
    quint64 m_folderSyncs = 0;
    int m_readFdValue = -1;
    quint64 m_readFdSegment = ~quint64(0);
    std::function<QByteArray(const QByteArray&)> m_keyOf;
    std::set<QByteArray> m_sharedKeys;   // the keys that keep their share while they hold nothing
    std::map<QByteArray, qint64> m_held; // key -> bytes on disk
    qint64 m_share = 0;
    qint64 m_owed = 0;                       // room the keys under their share may still take
    std::map<QByteArray, quint64> m_refused; // key -> records refused, not yet reported
    bool m_batched = false;
    // Batched: the last segment's records from its written bytes on, with the size and key of each.
    QByteArray m_unwritten;
    std::deque<std::pair<qint64, QByteArray>> m_unwrittenRecords;
    bool m_needSegment = false; // indices were skipped: the next record starts a segment of its own
    bool m_writeFailing = false;
    QString m_writeError;
    qint64 m_lastProbeNs = 0;
    quint64 m_recordWrites = 0;
};

} // namespace drav::gateway
