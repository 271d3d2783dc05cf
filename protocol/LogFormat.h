// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <ctime>

namespace drav {

// One line of the log view: "%d-> %s \r\n" with the current line number and the caller's text.
QString FormatLogLine(int lineNumber, const QString& text);

// The time stamp of command lines: "%d:%d:%d" of the local hour, minute and second (9:5:7).
QString FormatTimeStamp(const std::tm& local);

// The date of the log file's start and end lines: "%A, %B %d, %Y" with English names
// (Friday, March 05, 2021); empty when it cannot be formed.
QString FormatLogDate(const std::tm& local);

// A reply's text as one log line: its leading SOH stays as it is; every other control character
// (0x00 to 0x1F, 0x7F and the C1 controls 0x80 to 0x9F, further SOH bytes included) is shown as \r, \n,
// \t or \xHH (two upper-case hex digits), so that no reply can end a line or forge one, in the view or
// for a tool that reads the file. Everything else, a backslash and the Latin-1 characters 0xA0 to 0xFF
// included, stays as it is.
QString EscapeReplyText(const QString& text);

// Bytes the receiver skipped, one character per byte, with every control character escaped as in
// EscapeReplyText (the first byte too: skipped bytes have no leading SOH to keep).
QString EscapeSkippedBytes(const QByteArray& bytes);

// The log view keeps lines as paragraphs: CR LF, and a lone CR or LF, each end a line.
QString ToViewText(const QString& text);

} // namespace drav
