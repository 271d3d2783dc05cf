// SPDX-License-Identifier: MIT
#include "protocol/CommandFrame.h"

namespace drav {

namespace {

// Start of every frame; the head rejects frames that lack it.
constexpr char16_t kStartOfHeader = u'\x01';
// Minimum digits of the length field and of the checksum; both widen, neither is ever cut.
constexpr int kLengthMinDigits = 3;
constexpr int kChecksumMinDigits = 4;
// The most digits a 32-bit value can need in hex.
constexpr int kMaxHexDigits = 8;

} // namespace

int SequenceDigit(int counter)
{
    int remainder = counter % 7;
    if (remainder < 0)
        remainder += 7;
    return remainder + 1;
}

int HexDigitCount(quint32 value, int minDigits)
{
    int digits = 1;
    while (digits < kMaxHexDigits && (value >> (4 * digits)) != 0)
        ++digits;
    return qMax(digits, minDigits);
}

void AppendHex(QString& out, quint32 value, int minDigits)
{
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    const int digits = HexDigitCount(value, minDigits);
    char16_t text[kMaxHexDigits] = {};
    // Padding zeros beyond eight digits carry no value bits; write them first.
    for (int pad = digits; pad > kMaxHexDigits; --pad)
        out.append(QChar(u'0'));
    const int written = qMin(digits, kMaxHexDigits);
    for (int i = written - 1; i >= 0; --i) {
        text[i] = kDigits[value & 0xFu];
        value >>= 4;
    }
    out.append(QStringView(text, written));
}

quint32 FrameChecksum(QStringView headAndBody)
{
    quint32 sum = 0;
    for (const QChar ch : headAndBody)
        sum += ch.unicode();
    return sum;
}

QString FrameBody(const QString& body, int counter)
{
    const auto length = static_cast<quint32>(body.size());
    QString frame;
    frame.reserve(1 + HexDigitCount(length, kLengthMinDigits) + 1 + body.size() + kMaxHexDigits);
    frame.append(QChar(kStartOfHeader));
    AppendHex(frame, length, kLengthMinDigits);
    AppendHex(frame, static_cast<quint32>(SequenceDigit(counter)), 1);
    frame.append(body);
    AppendHex(frame, FrameChecksum(frame), kChecksumMinDigits);
    return frame;
}

} // namespace drav
