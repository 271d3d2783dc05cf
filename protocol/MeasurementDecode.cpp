// SPDX-License-Identifier: MIT
#include "protocol/MeasurementDecode.h"

#include "protocol/HexField.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drav {

namespace {

constexpr qsizetype kFirstValue = 8;
constexpr qsizetype kFieldWidth = 8;

#if !defined(__SSE2__)
// Four code units in the 16-bit lanes of a word, the first in the lowest lane: true when all four
// are hexadecimal digits, with their value (the first digit highest) in `value`. Every lane holds at
// most 0x7F when the sums below are formed, so bit 8 of a lane is the outcome of its comparison and
// no carry reaches the next lane.
inline bool fourDigits(std::uint64_t units, std::uint32_t& value)
{
    constexpr std::uint64_t kLanes = 0x0001000100010001U;
    constexpr std::uint64_t kBit8 = kLanes * 0x100U;
    if ((units & (kLanes * 0xFF80U)) != 0)
        return false;                                      // beyond ASCII
    const std::uint64_t folded = units | (kLanes * 0x20U); // 'A'-'F' to 'a'-'f'; digits keep their bit
    const std::uint64_t digit = (units + kLanes * (0x100U - '0')) & ~(units + kLanes * (0x100U - ':'));
    const std::uint64_t letter = (folded + kLanes * (0x100U - 'a')) & ~(folded + kLanes * (0x100U - 'g'));
    if (((digit | letter) & kBit8) != kBit8)
        return false;
    // '0'-'9' carry their value in the low four bits, 'a'-'f' and 'A'-'F' their value minus 9.
    const std::uint64_t nibbles = (units & (kLanes * 0xFU)) + ((letter & kBit8) >> 8) * 9U;
    const std::uint64_t pairs = ((nibbles << 4) | (nibbles >> 16)) & 0x000000FF000000FFU;
    value = std::uint32_t(((pairs << 8) | (pairs >> 32)) & 0xFFFFU);
    return true;
}

#endif

// The common field: eight hexadecimal digits and nothing else, which "%8lx" reads as they stand.
// False when any of the eight is something else; the field then takes the full reading.
inline bool readEightDigits(const char16_t* field, std::uint32_t& word)
{
#if defined(__SSE2__)
    // The eight code units in the 16-bit lanes of one register; the comparisons are signed, so a
    // unit from 0x8000 on is below '0' and fails like any other.
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field));
    const __m128i folded = _mm_or_si128(units, _mm_set1_epi16(0x20)); // 'A'-'F' to 'a'-'f'
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi16(units, _mm_set1_epi16('0' - 1)),
                                        _mm_cmplt_epi16(units, _mm_set1_epi16('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi16(folded, _mm_set1_epi16('a' - 1)),
                                         _mm_cmplt_epi16(folded, _mm_set1_epi16('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF)
        return false;
    // '0'-'9' carry their value in the low four bits, 'a'-'f' and 'A'-'F' their value minus 9.
    const __m128i nibbles
        = _mm_add_epi16(_mm_and_si128(units, _mm_set1_epi16(0xF)), _mm_and_si128(letter, _mm_set1_epi16(9)));
    // Pairs of digits into bytes (the first one high), then pairs of bytes into 16-bit halves.
    const __m128i bytes = _mm_madd_epi16(nibbles, _mm_set_epi16(1, 16, 1, 16, 1, 16, 1, 16));
    const __m128i halves = _mm_madd_epi16(_mm_packs_epi32(bytes, bytes), _mm_set_epi16(1, 256, 1, 256, 1, 256, 1, 256));
    const auto first = std::uint32_t(_mm_cvtsi128_si32(halves));
    const auto second = std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(halves, 4)));
    word = (first << 16) | second;
    return true;
#else
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::memcpy(&first, field, sizeof first);
        std::memcpy(&second, field + 4, sizeof second);
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (!fourDigits(first, high) || !fourDigits(second, low))
            return false;
        word = (high << 16) | low;
        return true;
    } else {
        return false; // every field takes the full reading
    }
#endif
}

// Everything else (blanks, a sign, "0x", a short field, a character that ends the number): the
// field read the way "%8lx" reads it. A minus negates the unsigned number, modulo 2^32.
inline bool readField(const char16_t* field, int width, std::uint32_t& word)
{
    const std::optional<HexField> read = ReadHexField([field](int i) { return field[i]; }, width);
    if (!read)
        return false;
    word = read->negative ? 0U - read->magnitude : read->magnitude;
    return true;
}

bool hasPrefix(QStringView reply, QStringView prefix)
{
    return reply.left(6) == prefix.left(6) && reply.size() >= prefix.size();
}

} // namespace

std::optional<MeasurementWords> DecodeMeasurementWords(QStringView reply, QStringView prefix)
{
    if (!hasPrefix(reply, prefix))
        return std::nullopt;
    MeasurementWords out;
    const char16_t* const text = reply.utf16();
    const qsizetype size = reply.size();
    for (int i = 0; i < kMeasurementValueCount; ++i) {
        const qsizetype position = kFirstValue + kFieldWidth * i;
        if (position >= size)
            break;
        out.present = i + 1;
        std::uint32_t word = 0;
        const qsizetype width = size - position < kFieldWidth ? size - position : kFieldWidth;
        const bool read = (width == kFieldWidth && readEightDigits(text + position, word))
            || readField(text + position, int(width), word);
        if (read) {
            out.bits[std::size_t(i)] = word;
            out.validMask |= std::uint64_t(1) << i;
        }
    }
    return out;
}

std::optional<QList<MeasurementValue>> DecodeMeasurement(const QString& reply, const QString& prefix)
{
    const std::optional<MeasurementWords> words = DecodeMeasurementWords(reply, prefix);
    if (!words)
        return std::nullopt;
    return MeasurementValues(*words, reply);
}

QList<MeasurementValue> MeasurementValues(const MeasurementWords& words, QStringView reply)
{
    QList<MeasurementValue> values(kMeasurementValueCount);
    MeasurementValue* out = values.data();
    for (int i = 0; i < words.present; ++i) {
        const qsizetype position = kFirstValue + kFieldWidth * i;
        if (position >= reply.size())
            break;
        const qsizetype width = reply.size() - position < kFieldWidth ? reply.size() - position : kFieldWidth;
        out[i].hex = MeasurementHex(reply.utf16() + position, width);
        out[i].valid = words.valid(i);
        out[i].value = words.value(i);
    }
    return values;
}

std::optional<MeasurementWords> DecodeMeasurementWordsByScanf(QStringView reply, QStringView prefix)
{
    if (!hasPrefix(reply, prefix))
        return std::nullopt;
    // White space is that of the "C" locale whatever the environment says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const locale_t previous = uselocale(cLocale);
    MeasurementWords out;
    for (int i = 0; i < kMeasurementValueCount; ++i) {
        const qsizetype position = kFirstValue + kFieldWidth * i;
        if (position >= reply.size())
            break;
        out.present = i + 1;
        const QStringView field = reply.mid(position, kFieldWidth);
        // One byte per character as the head sends them; a character beyond Latin-1 becomes "?",
        // and a zero character ends the text for sscanf.
        char narrow[kFieldWidth + 1] = {};
        for (qsizetype k = 0; k < field.size(); ++k) {
            const char16_t unit = field[k].unicode();
            narrow[k] = unit <= 0xFF ? char(unit) : '?';
        }
        unsigned long word = 0;
        if (std::sscanf(narrow, "%8lx", &word) == 1) {
            // The low 32 bits of the unsigned long are the single-precision number's bits.
            out.bits[std::size_t(i)] = std::uint32_t(word);
            out.validMask |= std::uint64_t(1) << i;
        }
    }
    uselocale(previous);
    return out;
}

std::optional<QList<MeasurementValue>> DecodeMeasurementByScanf(const QString& reply, const QString& prefix)
{
    const std::optional<MeasurementWords> words = DecodeMeasurementWordsByScanf(reply, prefix);
    if (!words)
        return std::nullopt;
    QList<MeasurementValue> values;
    for (int i = 0; i < kMeasurementValueCount; ++i) {
        MeasurementValue value;
        if (i < words->present) {
            value.hex = reply.mid(kFirstValue + kFieldWidth * i, kFieldWidth);
            value.valid = words->valid(i);
            value.value = words->value(i);
        }
        values.append(value);
    }
    return values;
}

QString FormatMeasurement(const QList<MeasurementValue>& values)
{
    QString text;
    for (const MeasurementValue& v : values) {
        // The C library's own conversion, so that -0.00 and -nan read as the head's bits mean.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%3.2lf", v.value);
        text += u'*' + QString::fromLatin1(buffer);
    }
    return text;
}

} // namespace drav
