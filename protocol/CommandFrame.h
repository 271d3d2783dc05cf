// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

namespace drav {

// Sequence digit carried by the frame built while the counter holds `counter`: (counter mod 7) + 1,
// always 1 to 7. A negative counter (which the console never holds) is taken modulo 7 the
// mathematical way, so the digit still stays in 1 to 7.
int SequenceDigit(int counter);

// The whole frame of `body` built with the counter value `counter` (the caller advances its counter):
// SOH, the body length in at least three uppercase hex digits, the sequence digit, the body verbatim,
// then the checksum in at least four uppercase hex digits. Neither hex field is ever cut: a body of
// 4096 characters or more widens the length field, a sum above 0xFFFF widens the checksum.
QString FrameBody(const QString& body, int counter);

// The sum of the UTF-16 code units of `headAndBody` (SOH, length, digit and body), as a 32-bit
// unsigned integer that wraps on overflow.
quint32 FrameChecksum(QStringView headAndBody);

// Appends `value` in uppercase hexadecimal with at least `minDigits` digits, zero-padded and never
// cut; the one hex writer of the protocol (frames, the table's units field, the product setup text).
void AppendHex(QString& out, quint32 value, int minDigits);

// Number of hex digits AppendHex writes for `value` with `minDigits`.
int HexDigitCount(quint32 value, int minDigits);

} // namespace drav
