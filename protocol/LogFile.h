// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

namespace drav {

// The block that one Save Log appends: the start line, the view's text and the end line, both lines
// with the same date. Every line feed is stored as CR LF, as a text-mode file does, so the view's
// CR LF line ends reach the disk as CR CR LF; each character is one byte (beyond Latin-1: "?").
QByteArray LogBlockBytes(const QString& viewText, const QString& date);

// Appends `bytes` to the file at `path`, creating it when missing and never truncating what is there.
// The file is locked against other writers while it is open. On a failed write the file is cut back
// to where it was, so a block is either whole or absent. Only a regular file is written: a folder,
// a pipe or a device of that name is refused, and opening never waits for a reader.
// Returns an empty text, or the reason why nothing was appended.
QString AppendToLogFile(const QString& path, const QByteArray& bytes);

// Save Log's way to the file: appends `bytes` to `fileName` in `folder` as AppendToLogFile does, and
// reaches neither through a symbolic link nor into a place another user can write.
//   - A folder that does not exist is created, one level, with mode 0777 less the umask; a folder
//     made here that the umask left writable by its group or others loses that write permission.
//   - The folder is opened without following a symbolic link, and must be a folder owned by the
//     effective user (or root) that neither its group nor others can write.
//   - The file is opened inside that folder without following a symbolic link (a dangling link
//     creates nothing), and must be a regular file owned by the effective user that neither its
//     group nor others can write.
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

} // namespace drav
