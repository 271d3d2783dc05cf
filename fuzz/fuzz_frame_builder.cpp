// SPDX-License-Identifier: MIT
// Frame building on any body and any counter, checked field by field against printf's "%.3X" and
// "%.4X" and a checksum summed here.
//
//   bytes 0-3  the counter, a 32-bit little-endian signed integer
//   byte 4     r: the body is the unit (r - 191) times over for r >= 192 (1 to 64), else once,
//              so that short inputs reach four-digit length fields and wide checksums
//   the rest   the unit of the body, as little-endian UTF-16 code units
#include "fuzz/ChunkedInput.h"
#include "protocol/CommandFrame.h"

#include <QString>

#include <cstdint>
#include <cstdio>

namespace {

QString Printf(const char* format, unsigned value)
{
    char text[32] = {};
    std::snprintf(text, sizeof text, format, value);
    return QString::fromLatin1(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const auto counter = static_cast<std::int32_t>(std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8)
                                                   | (std::uint32_t(data[2]) << 16) | (std::uint32_t(data[3]) << 24));
    const int repeat = data[4] >= 192 ? data[4] - 191 : 1;
    QString unit((qsizetype(size) - 5) / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < unit.size(); ++i)
        unit[i] = QChar(char16_t(data[5 + 2 * i] | (data[6 + 2 * i] << 8)));
    const QString body = unit.repeated(repeat);

    const QString frame = drav::FrameBody(body, counter);

    DRAV_FUZZ_CHECK(!frame.isEmpty() && frame[0] == QChar(u'\x01'));
    const QString lengthField = Printf("%.3X", unsigned(body.size()));
    DRAV_FUZZ_CHECK(frame.mid(1, lengthField.size()) == lengthField);

    // (counter mod 7) + 1, with the mathematical modulo for a negative counter.
    const int digit = int(((std::int64_t(counter) % 7) + 7) % 7) + 1;
    const qsizetype digitAt = 1 + lengthField.size();
    DRAV_FUZZ_CHECK(frame.size() > digitAt && frame[digitAt] == QChar(char16_t(u'0' + digit)));
    DRAV_FUZZ_CHECK(drav::SequenceDigit(counter) == digit);

    const qsizetype bodyAt = digitAt + 1;
    DRAV_FUZZ_CHECK(QStringView(frame).mid(bodyAt, body.size()) == body);

    const qsizetype checksumAt = bodyAt + body.size();
    quint32 sum = 0;
    for (qsizetype i = 0; i < checksumAt; ++i)
        sum += frame[i].unicode();
    // The checksum is the last field: nothing follows it.
    DRAV_FUZZ_CHECK(frame.mid(checksumAt) == Printf("%.4X", sum));
    DRAV_FUZZ_CHECK(drav::FrameChecksum(QStringView(frame).left(checksumAt)) == sum);

    // The one hex writer of the protocol, with any minimum width, against printf.
    const int minDigits = 1 + data[4] % 12;
    QString hex = QStringLiteral("x");
    drav::AppendHex(hex, quint32(counter), minDigits);
    char printed[32] = {};
    std::snprintf(printed, sizeof printed, "x%.*X", minDigits, unsigned(counter));
    DRAV_FUZZ_CHECK(hex == QString::fromLatin1(printed));
    DRAV_FUZZ_CHECK(drav::HexDigitCount(quint32(counter), minDigits) == hex.size() - 1);
    return 0;
}
