// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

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

} // namespace drav
