// SPDX-License-Identifier: MIT
#pragma once

#include "engine/LogJournal.h"

#include <QByteArray>
#include <QByteArrayMatcher>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace re2 {
class RE2;
}

namespace drav {

// The lines of the log view, kept as the bytes the log file holds: one byte per character (Latin-1; a
// character beyond it is "?"), each line ended by LF. The bytes live in the journal on disk and are read
// back a block at a time; memory holds only a sparse index of where lines start, the block being filled
// and a few blocks read back for the view. Without a journal, or once it cannot be written, the blocks
// stay in memory, so that no line that was shown is lost.
//
// Lines are what the view shows as paragraphs: a text is cut at CR LF, at a lone CR or LF, and at the
// other characters that the view takes as a line end (U+2028, U+2029, U+FDD0, U+FDD1). A text without
// a line end at its close leaves its last line open, and the next text continues it, as in the view.
//
// The store belongs to the thread that made it (the window thread in the console); it is not shared.
class LogStore : public QObject {
    Q_OBJECT
public:
    struct Tuning {
        qint64 blockBytes = qint64(1) << 20; // a block closes at the first line end past this size
        int cachedBlocks = 4;                // blocks read back and kept for the view and for Find
        int syncIntervalMs = 1000;           // at most this long between an append and its fdatasync
        // The journal's files together hold at most this many bytes (two files, each up to half); then the
        // oldest lines leave the log. 0: DRAV_LOG_JOURNAL_MIB, or 2 GiB.
        qint64 journalLimitBytes = 0;
        // Lines held in memory because the journal cannot be written: at most this many bytes; then the
        // oldest lines leave the log. 0: DRAV_LOG_MEMORY_MIB, or 256 MiB.
        qint64 memoryLimitBytes = 0;
    };

    explicit LogStore(QObject* parent = nullptr);
    explicit LogStore(const Tuning& tuning, QObject* parent = nullptr);
    // The journal is deleted, as nothing is left to recover, unless keepJournalAtEnd(true) was called:
    // then what it lacks is written and synced, and the file stays for the next start to offer.
    ~LogStore() override;
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    // Starts keeping the lines in a new journal in `folder`; lines already held are written to it
    // first. Returns an empty text, or the message that journalFailed() also carries (once).
    QString openJournal(const QString& folder = LogJournal::defaultFolder());
    // Takes a journal left behind by a console that did not end normally as this store's own: its lines
    // become the first lines, and new lines follow in the same file. The store must be empty; a last line
    // cut short by the crash is ended. Returns an empty text or why it could not.
    QString adoptLeftover(const QString& path);

    // A text as the log view receives it (FormatLogLine's line, with its CR LF).
    void append(QStringView text);
    // One line without its end.
    void appendLine(QStringView line);
    // Empties the store; the journal starts afresh, the old one deleted.
    void clear();
    // Whether the journal outlives the store: an end that keeps an unsaved log loses no more than a
    // crash would. Deleted (false) unless told otherwise.
    void keepJournalAtEnd(bool keep) { m_keepJournalAtEnd = keep; }
    bool journalKeptAtEnd() const { return m_keepJournalAtEnd; }

    qint64 lineCount() const { return m_lineCount; }
    // The last line has no end yet: the next text continues it.
    bool lastLineOpen() const { return m_openLine; }
    // The bytes of the lines held, LFs included, as the journal holds them.
    qint64 byteCount() const { return m_totalBytes - m_droppedBytes; }
    // Lines that left the log, the oldest first, to keep it within its bounds.
    qint64 droppedLines() const { return m_droppedLines; }
    qint64 journalLimitBytes() const { return m_tuning.journalLimitBytes; }
    qint64 memoryLimitBytes() const { return m_tuning.memoryLimitBytes; }
    // Line `index` (0 is the oldest); empty out of range.
    QString line(qint64 index) const;
    QByteArray lineBytes(qint64 index) const;
    QStringList lines(qint64 first, qint64 count) const;
    // Lines first..first+count-1 joined by `separator` (none after the last).
    QString text(qint64 first, qint64 count, QStringView separator = u"\n") const;
    // The view's whole text as its window text gives it: every ended line followed by CR LF.
    QString windowText() const;

    // Calls `visit` with each line's index and bytes (without LF), oldest first, while it returns true.
    // The bytes are valid only during the call. Returns false when stopped or a block could not be read.
    bool forEachLine(qint64 first, qint64 count,
                     const std::function<bool(qint64 index, QByteArrayView bytes)>& visit) const;

    // Produces the block that Save Log appends to the log file, equal to LogBlockBytes(windowText(), date),
    // in pieces of a few hundred kilobytes, without building the whole text. `date` is the start and end
    // lines' date as FormatLogDate gives it. `sink` returns false to stop. True when every piece was taken.
    using Sink = std::function<bool(QByteArrayView bytes)>;
    bool writeLogBlock(const QString& date, const Sink& sink) const;
    // The same block written a slice at a time, so that the window handles its events between slices:
    // it holds the lines there were when it was made, however many come meanwhile, and the store lets
    // none of those leave while it lives. The store must outlive it and must not be cleared meanwhile.
    class BlockWriter {
    public:
        BlockWriter(LogStore& store, const QString& date, const Sink& sink);
        ~BlockWriter();
        BlockWriter(const BlockWriter&) = delete;
        BlockWriter& operator=(const BlockWriter&) = delete;
        enum class Step { More, Done, Failed };
        // Hands on about `bytes` more of the block.
        Step run(qint64 bytes);
        // The store's bytes up to where the block ends: equal to appendedBytes() when no line came since.
        qint64 end() const { return m_end; }

    private:
        LogStore& m_store;
        Sink m_sink;
        std::unique_ptr<class LogBlockPieces> m_pieces;
        qint64 m_next;
        qint64 m_end;
    };
    // Every byte the store was given since its start or its last clear, those that left included.
    qint64 appendedBytes() const { return m_totalBytes; }

    // The same block for the lines of a journal left behind, opened with LogJournal::openForRecovery (or
    // adopt), read a piece at a time to the end of the file as it is then and made safe as RecoveredText
    // makes them; a last line that the crash cut short is ended. The journal notes how much was read
    // (LogJournal::writerCame). False when the journal could not be read or the sink stopped.
    static bool writeLogBlock(LogJournal& leftover, const QString& date, const Sink& sink);

    // The widest line in character columns, a tab reaching the next multiple of 8, and its index (-1 none).
    qint64 longestLineColumns() const { return m_maxColumns; }
    qint64 longestLine() const { return m_longestLine; }

    // The lines are going to a journal on disk now.
    bool hasJournal() const { return m_journal->isWritable(); }
    QString journalPath() const { return m_journal->path(); }
    // The message given when the journal failed, or empty.
    QString journalError() const { return m_journalError; }
    // Writes and syncs what the journal lacks now, as the timer would.
    void syncJournal();

    // Memory held for the lines: the index, the blocks in memory and those read back.
    qint64 memoryBytes() const;

signals:
    // Lines were added, or the last one was continued.
    void appended();
    void cleared();
    // The journal could not be made, written or read: the message, given once. The store goes on.
    void journalFailed(const QString& message);
    // Every line appended so far is on the disk.
    void journalSynced(qint64 lines);
    // The log reached a bound and its oldest lines begin to leave it: the message, given once. Each time
    // lines leave, a line in the log says how many.
    void boundReached(const QString& message);

private:
    struct Block {
        qint64 fileOffset = 0; // where its bytes start in the journal
        qint64 firstLine = 0;
        qint64 bytes = 0;
        qint64 lines = 0;           // lines that start in it
        std::vector<quint32> marks; // offset of every kMarkEvery-th line in it
        QByteArray memory;          // its bytes while they are not (all) in the journal
        qint64 maxColumns = 0;      // its widest line
        qint64 longestLine = -1;    // and that line's index
        bool closed = false;
        bool onDisk = false;
    };
    struct Cached {
        qsizetype block = -1;
        QByteArray bytes;
        quint64 used = 0;
    };
    static constexpr qint64 kMarkEvery = 64;

    void add(QStringView text, bool endLine);
    void ingest(const char* data, qint64 size, bool alreadyOnDisk);
    void closeBlock();
    void writeOut();
    void failJournal(const QString& reason);
    void keepWithinBounds();
    void rotateJournal();
    void dropOldestBlocks(size_t count);
    bool readBlock(const Block& block, char* into) const;
    void resetLines();
    qsizetype blockOf(qint64 line) const;
    QByteArray blockBytes(qsizetype block, bool keep) const;
    qint64 lineOffset(const Block& block, const QByteArray& bytes, qint64 line) const;

    Tuning m_tuning;
    std::unique_ptr<LogJournal> m_journal;
    qint64 m_journalBase = 0;            // where m_journal's first byte stands among the store's bytes
    std::unique_ptr<LogJournal> m_older; // the journal's previous file, whose lines leave first
    qint64 m_olderBase = 0;
    QString m_folder; // where the journal goes; empty: memory alone
    QString m_journalError;
    bool m_reported = false;
    bool m_keepJournalAtEnd = false;

    std::vector<Block> m_blocks;
    qint64 m_lineCount = 0;
    qint64 m_totalBytes = 0;
    qint64 m_written = 0; // bytes in the journal
    qint64 m_synced = 0;  // of those, bytes synced
    bool m_openLine = false;
    qint64 m_droppedBytes = 0; // bytes of the lines that left, before the first block's
    qint64 m_droppedLines = 0; // since the start or the last clear
    qint64 m_unannounced = 0;  // lines that left and that no line of the log has named yet
    QString m_droppedBecause;  // which bound they left for
    bool m_boundTold = false;
    int m_writers = 0;    // BlockWriters alive: no line leaves meanwhile
    qint64 m_columns = 0; // of the open line
    qint64 m_maxColumns = 0;
    qint64 m_longestLine = -1;
    QByteArray m_scratch;

    mutable std::vector<Cached> m_cache;
    mutable quint64 m_cacheClock = 0;

    QTimer m_writeTimer;
    QTimer m_syncTimer;
    QElapsedTimer m_unsyncedSince;
};

// What Find looks for in the log's lines: a text, or a regular expression, with or without regard to
// case. Matches are never empty and never overlap: the next is looked for from the end of the last.
//
// Expressions are matched by RE2, which never backtracks: one look costs at most a constant times the
// text it reads times the size of the compiled pattern, and patterns larger than kMaxProgramSize are
// refused. A look reads at most window() characters of the line (more for a small pattern, fewer for a
// large one), so that one look stays within a few milliseconds whatever the line's length; step() is one
// look, and a caller can stop between looks, even inside one long line. A match of up to half a window is
// always found whole; a longer one is cut at the window's end. The lines are Latin-1, one byte per
// character, and RE2 matches them as Latin-1: a match's byte offsets are the offsets of the line's
// characters. What RE2 does not offer (back-references, look-around) is refused with a message rather
// than searched in some other way.
class LogMatcher {
public:
    // Instructions of a compiled expression; beyond it the expression is refused as too large.
    static constexpr int kMaxProgramSize = 1000;

    LogMatcher() = default;
    LogMatcher(const QString& pattern, bool caseSensitive, bool regularExpression);

    bool isEmpty() const { return m_kind == Kind::Nothing; }
    bool isValid() const { return m_error.isEmpty(); }
    // Why the expression cannot be searched for: a mistake in it, or something it uses that Find does
    // not offer (isUnsupported()).
    QString errorString() const { return m_error; }
    bool isUnsupported() const { return m_unsupported; }

    // The first match in `line` that starts at or after `from`; false when there is none.
    bool find(QByteArrayView line, qsizetype from, qsizetype* start, qsizetype* length) const;
    // The last match in `line` that starts before `before`.
    bool findLast(QByteArrayView line, qsizetype before, qsizetype* start, qsizetype* length) const;
    qsizetype count(QByteArrayView line) const;
    // Every match in `line`, left to right, while `found` returns true.
    void forEach(QByteArrayView line, const std::function<bool(qsizetype start, qsizetype length)>& found) const;

    // One look for the first match in `line` at or after `from`: Found (at *start, *length long), None (no
    // match from `from` on) or More (none yet: look again from *resume, which is past `from`).
    enum class Step { Found, None, More };
    Step step(QByteArrayView line, qsizetype from, qsizetype* start, qsizetype* length, qsizetype* resume) const;
    // The most characters one look of an expression reads (the whole line for a text).
    qsizetype window() const { return m_window; }

    // What one look may cost: a window's characters times the compiled pattern's size, a few ms at most.
    static constexpr qsizetype kLookWork = qsizetype(1) << 21;
    static constexpr qsizetype kMinWindow = 2048;
    static constexpr qsizetype kMaxWindow = 64 * 1024;

private:
    enum class Kind { Nothing, Never, Exact, AnyCase, Expression };
    bool next(QByteArrayView line, qsizetype from, qsizetype* start, qsizetype* length) const;

    Kind m_kind = Kind::Nothing;
    QByteArray m_needle;
    QByteArrayMatcher m_exact;
    std::shared_ptr<const re2::RE2> m_expression; // shared by the copies in the bar and the view
    qsizetype m_window = 0;
    QString m_error;
    bool m_unsupported = false;
};

} // namespace drav
