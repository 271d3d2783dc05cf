// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace drav {

// The log's copy on disk: the bytes of every line as the log file holds them (one byte per character,
// each line ended by LF), appended as the lines arrive. Each running console keeps a journal file of
// its own and holds a lock on it for as long as it runs; a journal whose lock is free was left behind by
// a console that did not end normally, and its lines can be recovered.
//
// Folders and files are created 0700 and 0600, never through a symbolic link, and only in a folder
// that no other user can write.
class LogJournal {
public:
    LogJournal() = default;
    // Closes the file and leaves it where it is: only remove() ends a journal for good.
    ~LogJournal();
    LogJournal(const LogJournal&) = delete;
    LogJournal& operator=(const LogJournal&) = delete;

    // $XDG_STATE_HOME/Test_DRAV, or ~/.local/state/Test_DRAV when that variable is unset or relative.
    static QString defaultFolder();

    // Starts a new, empty journal of this console in `folder` (created with its missing parents).
    // Returns an empty text, or why there is none.
    QString create(const QString& folder);
    // Takes over a journal left behind, so that the lines it holds and the lines to come share one file.
    QString adopt(const QString& path);
    // Holds a journal left behind to read it and then remove() it once saved: its lock, and a lease that
    // says whether another process opens it to write meanwhile (writerCame()). Refused while a running
    // console holds it or another process has it open for writing. The journal takes no lines.
    QString openForRecovery(const QString& path);
    // Since openForRecovery, a process opened the file to write, or it no longer holds the bytes read
    // (noteRead): removing it now could lose lines.
    bool writerCame() const;
    // The size of the file now; -1 when it cannot be known.
    qint64 fileSize() const;

    bool isOpen() const { return m_fd >= 0; }
    // Open and no write has failed so far.
    bool isWritable() const { return m_fd >= 0 && !m_failed; }
    QString path() const { return m_path; }
    // The bytes in the file, those written by this console included.
    qint64 size() const { return m_size; }

    // Appends `size` bytes. Returns an empty text or why they could not be written; after a failure the
    // journal takes nothing more (what it holds stays readable).
    QString write(const char* data, qint64 size);
    // Takes nothing more, as after a failed write: the log has gone on without it.
    void refuseWrites() { m_failed = true; }
    // Puts what was written on the disk itself (fdatasync), so that a power cut cannot take it back.
    QString sync();
    // Reads back bytes that the journal holds; false when the system cannot.
    bool read(qint64 offset, char* into, qint64 size) const;
    // Up to `size` bytes from `offset`: how many came, 0 at the end of the file, -1 when it cannot be read.
    qint64 readAt(qint64 offset, char* into, qint64 size) const;
    // A recovery read the file up to `bytes`: that is what the file must still hold when it is removed.
    void noteRead(qint64 bytes);
    // A normal end or a clear: the file is deleted and the journal closed. Returns an empty text, or why
    // the file could not be deleted (it is closed all the same).
    QString remove();
    // An end that keeps an unsaved log: the file stays, renamed journal-...unsaved.log so that the next
    // start can say how its console ended, and the journal is closed, its lock given up. Returns an empty
    // text, or why the file could not be renamed (it stays under its name, closed all the same).
    QString closeUnsaved();

    // A journal whose console is gone: where it is, how many bytes it holds, when it was last written,
    // and the process number of the console that wrote it.
    struct Leftover {
        QString path;
        qint64 bytes = 0;
        QDateTime modified;
        qint64 pid = 0;
        bool closedUnsaved = false; // its console was closed at once with the log unsaved; else it did not end
    };
    // The journals in `folder` that no running console holds, oldest first. An empty one holds nothing
    // to recover and is deleted on the way.
    static QList<Leftover> leftoverJournals(const QString& folder = defaultFolder());
    // The lines of a journal left behind, in order, made safe as RecoveredText makes them; a last line cut
    // short by the crash is kept as it is. Refused (with `error` set) while a running console holds the journal
    // or another process has it open for writing.
    static QStringList recover(const QString& path, QString* error = nullptr);
    // Deletes a journal left behind, once its lines are saved or no longer wanted. Returns an empty text or
    // why not; only a file named as a journal is ever deleted, and never one that a console holds or another
    // process has open for writing.
    static QString discard(const QString& path);

private:
    void close();

    int m_fd = -1;
    QString m_path;
    qint64 m_size = 0;
    bool m_failed = false;
    bool m_leased = false;
};

// The bytes of a journal left behind, made safe to show and to save: the file may have been written by
// anything, and its lines must not be able to forge lines of the log file or split in a reader's tools.
// LF stays the line end. Every other control character is shown escaped as a reply's are (\r, \xHH, ...),
// except the tab and SOH that the console's own lines hold; and a line whose first character other than
// a blank is "<" gets it as \x3C, so that no recovered line can stand as the start or end line of a
// block. The console's own lines come through unchanged.
class RecoveredText {
public:
    // Appends the safe form of `bytes` (any stretch of the journal, split anywhere) to `out`.
    void append(QByteArrayView bytes, QByteArray& out);

private:
    bool m_lineHasText = false; // a character other than a blank came since the last LF
};

} // namespace drav
