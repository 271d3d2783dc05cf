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

// The log view keeps lines as paragraphs: CR LF, and a lone CR or LF, each end a line.
QString ToViewText(const QString& text);

// A reply as one log line: its first SOH stays, every other control character is shown escaped.
QString EscapeReplyText(const QString& text);
// Bytes that were skipped as no reply, shown the same way (no character kept as it is).
QString EscapeSkippedBytes(const QByteArray& bytes);

} // namespace drav
