// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace drav {

// The block that one Save Log appends: the start line, the view's text and the end line, both lines
// with the same date. Every line feed is stored as CR LF, as a text-mode file does, so the view's
// CR LF line ends reach the disk as CR CR LF; each character is one byte (beyond Latin-1: "?").
QByteArray LogBlockBytes(const QString& viewText, const QString& date);

} // namespace drav
