// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/CommandTable.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace drav {

// Position of the predefined command labelled `label` (exactly, case and spaces included) in the newest
// set of the table, positions 0 to 19 as the window's list shows them; -1 when no command has that label.
qsizetype FindPredefinedCommand(const QList<CommandEntry>& table, const QString& label);

// The `count` labels of the newest set closest to `label`: fewest single-character edits first (letters
// compared without case), ties in the table's order.
QStringList ClosestCommandLabels(const QList<CommandEntry>& table, const QString& label, int count = 3);

// The message for a label that names no predefined command, with the closest labels one per line:
//   no predefined command is labelled "Raed"; the closest labels are:
//     "Read"
//     ...
QString UnknownCommandLabelMessage(const QList<CommandEntry>& table, const QString& label);

// A character's code point as Unicode writes it: "U+20AC", at least four uppercase hex digits.
QString CodePointText(char32_t c);

// Why a body with the character `c` (above U+00FF) cannot be sent: "the character U+20AC cannot be
// carried to the head, which takes characters up to U+00FF only"; with a `body`, it is named after the
// code: "the character U+20AC in "D€" cannot be carried ...".
QString UncarriableCharacterMessage(char32_t c, const QString& body = {});

// The body of a reply's text as the session delivers it (SOH, three length digits, the sequence
// character, then the body): as many characters as the length field says, or fewer where the text ends
// first; empty for a text too short to hold the header.
QString ReplyBodyText(const QString& replyText);

} // namespace drav
