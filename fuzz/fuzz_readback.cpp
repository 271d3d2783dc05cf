// SPDX-License-Identifier: MIT
// The read-back of an integer field on any text, compared with std::strtol on the same first 63
// characters, wrapped to 32 bits.
//
// Byte 0 chooses how the rest becomes text: 0 UTF-16 (little-endian code units, lone surrogates
// included), 1 UTF-8 (invalid sequences become U+FFFD), 2 Latin-1.
#include "fuzz/ChunkedInput.h"
#include "platform/DataExchange.h"

#include <QString>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

constexpr qsizetype kLookedAt = 63;

std::optional<qint32> Reference(const QString& text)
{
    // strtol sees the same first 63 code units; anything beyond ASCII is neither blank, sign nor digit
    // in the "C" locale, so DEL stands in for it. A zero code unit ends the text for both.
    char narrow[kLookedAt + 1] = {};
    const qsizetype n = text.size() < kLookedAt ? text.size() : kLookedAt;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t unit = text[i].unicode();
        narrow[i] = unit < 0x80 ? char(unit) : '\x7F';
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(narrow, &end, 10);
    if (end == narrow)
        return std::nullopt;
    if (errno != ERANGE)
        return qint32(quint32(static_cast<unsigned long>(value)));

    // Beyond the range of long: the value of the digits strtol took, modulo 2^32.
    const char* p = narrow;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    std::uint64_t modulo = 0;
    for (; p < end; ++p)
        modulo = (modulo * 10 + std::uint64_t(*p - '0')) & 0xFFFFFFFFU;
    if (negative)
        modulo = (0 - modulo) & 0xFFFFFFFFU;
    return qint32(quint32(modulo));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype restSize = qsizetype(size - 1);

    QString text;
    switch (data[0] % 3) {
    case 0:
        text.resize(restSize / 2);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(
                char16_t(static_cast<unsigned char>(rest[2 * i]) | (static_cast<unsigned char>(rest[2 * i + 1]) << 8)));
        break;
    case 1:
        text = QString::fromUtf8(rest, restSize);
        break;
    default:
        text = QString::fromLatin1(rest, restSize);
        break;
    }

    const std::optional<qint32> got = ParseLeadingInteger(text);
    const std::optional<qint32> want = Reference(text);
    if (got != want) {
        std::fprintf(stderr, "ParseLeadingInteger: got %s%d, want %s%d\n", got ? "" : "none ", got.value_or(0),
                     want ? "" : "none ", want.value_or(0));
    }
    DRAV_FUZZ_CHECK(got == want);
    return 0;
}
