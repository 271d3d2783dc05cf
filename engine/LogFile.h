// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/LogFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

namespace drav {

// The one way every file the programs write is opened (Save Log, drav's --log, Record Readings): for
// appending, created when missing (mode 0644 less the umask) and never truncated, and never reached
// through a symbolic link or in a place another user can write:
//   - the folder is opened without following a symbolic link, and must be a folder owned by the
//     effective user (or root) that neither its group nor others can write;
//   - the file is opened inside that folder without following a symbolic link (a dangling link
//     creates nothing), and a regular file must be owned by the effective user and writable by
//     neither its group nor others.
// Opening never waits for a reader. The reasons are the same texts for every caller.
struct SafeAppendOptions {
    bool createFolder = false; // a missing folder is made, one level, as for Save Log
    bool streams = false;      // a pipe or a device of that name is written as it is; otherwise refused
    bool readable = false;     // a regular file is opened for reading too
    // Only looks, with every check above, before a run that writes later (drav's --log): nothing is made,
    // an existing file is let go at once, and `fd` stays -1; an empty reason means the place is fine.
    bool checkOnly = false;
};
struct SafeAppendFile {
    int fd = -1;                // open for appending, or -1
    QString reason;             // why not, without the path
    bool folderNotMade = false; // the folder was missing and could not be made
};
SafeAppendFile OpenFileForAppend(const QString& folder, const QString& fileName, const SafeAppendOptions& options);
// The same for a path, split into its folder (made absolute) and its file name.
SafeAppendFile OpenFileForAppend(const QString& path, const SafeAppendOptions& options);

// Appends `bytes` to the file at `path` (drav's --log), opened as OpenFileForAppend opens it: the folder
// must exist, and only a regular file is written. The file is locked against other writers while it is
// open. On a failed write the file is cut back to where it was, so a block is either whole or absent.
// Returns an empty text, or the reason why nothing was appended.
QString AppendToLogFile(const QString& path, const QByteArray& bytes);

// Save Log's way to the file: appends `bytes` to `fileName` in `folder` as AppendToLogFile does, opened
// by OpenFileForAppend.
//   - A folder that does not exist is created, one level, with mode 0777 less the umask; a folder
//     made here that the umask left writable by its group or others loses that write permission.
//   - Only a regular file is written.
// Returns an empty text, or the whole message for the box, naming the path and the reason:
//   "Failed to Create Log File <folder>: <reason>"     the folder was missing and could not be made
//   "The log could not be saved to <folder>/<fileName>: <reason>"   anything else
// Nothing is written when it refuses.
QString AppendToLogFileInFolder(const QString& folder, const QString& fileName, const QByteArray& bytes);

// The same for a block too large to hold in memory: `produce` hands it to the sink in pieces, which
// go to the file as they come, with every check above. The sink returns false once a write has failed;
// `produce` returns false when it stopped early, and the file is then cut back as for a failed write
// (the reason is the write's, or "The log's lines could not be read back." when no write failed).
using LogBlockSink = std::function<bool(QByteArrayView piece)>;
using LogBlockProducer = std::function<bool(const LogBlockSink& sink)>;
QString AppendToLogFileInFolder(const QString& folder, const QString& fileName, const LogBlockProducer& produce);
// The same for a file named by its path, as AppendToLogFile(path, bytes).
QString AppendToLogFile(const QString& path, const LogBlockProducer& produce);

// Save Log's append taken a piece at a time, so that a long block can be written between the window's
// events: open() does what AppendToLogFileInFolder does before the first byte (folder, checks, lock),
// write() appends a piece, finish() makes the block durable or, when it is not whole or a write failed,
// cuts the file back to where it was. The messages are AppendToLogFileInFolder's.
class LogFileAppend {
public:
    LogFileAppend() = default;
    ~LogFileAppend();
    LogFileAppend(const LogFileAppend&) = delete;
    LogFileAppend& operator=(const LogFileAppend&) = delete;

    QString open(const QString& folder, const QString& fileName);
    // False once a write has failed.
    bool write(QByteArrayView piece);
    QString finish(bool whole);

private:
    int m_fd = -1;
    qint64 m_start = 0;
    int m_error = 0;
    QString m_path;
};

} // namespace drav
