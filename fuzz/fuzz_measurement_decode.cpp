// SPDX-License-Identifier: MIT
// The decoder of measurement replies on any text, compared with sscanf(field, "%8lx") on each field
// (DecodeMeasurementByScanf, the reference model): whether the text is a measurement reply, and for
// each of the 34 values its text, validity and the bits of its double, NaN included; the words path
// gives the same 32-bit words as sscanf bit for bit, and the formatted text is the same.
//
// Byte 0: bits 0-1 choose how the rest becomes text: 0 UTF-16 (little-endian code units, lone
// surrogates included), 1 UTF-8 (invalid sequences become U+FFFD), 2 or 3 Latin-1; bit 2 set puts the
// measurement prefix and the two characters before the first value in front, so that most inputs
// reach the values.
#include "fuzz/ChunkedInput.h"
#include "protocol/MeasurementDecode.h"

#include <QString>

#include <bit>
#include <cstdint>
#include <cstdio>

namespace {

std::uint64_t bitsOf(double v)
{
    return std::bit_cast<std::uint64_t>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype restSize = qsizetype(size - 1);
    const QString prefix = QStringLiteral("\u0001"
                                          "1120H");

    QString text;
    switch (data[0] & 3U) {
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
    if ((data[0] & 4U) != 0)
        text.prepend(prefix + QStringLiteral("00"));

    const auto want = drav::DecodeMeasurementByScanf(text, prefix);
    const auto wantWords = drav::DecodeMeasurementWordsByScanf(text, prefix);
    const auto got = drav::DecodeMeasurement(text, prefix);
    const auto words = drav::DecodeMeasurementWords(text, prefix);
    DRAV_FUZZ_CHECK(got.has_value() == want.has_value());
    DRAV_FUZZ_CHECK(words.has_value() == want.has_value());
    DRAV_FUZZ_CHECK(wantWords.has_value() == want.has_value());
    if (!want)
        return 0;
    // The words bit for bit against sscanf's: a double cannot tell a signalling NaN from a quiet one.
    DRAV_FUZZ_CHECK(words->present == wantWords->present);
    DRAV_FUZZ_CHECK(words->validMask == wantWords->validMask);
    DRAV_FUZZ_CHECK(words->bits == wantWords->bits);
    DRAV_FUZZ_CHECK(want->size() == drav::kMeasurementValueCount);
    DRAV_FUZZ_CHECK(got->size() == drav::kMeasurementValueCount);
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        const drav::MeasurementValue& w = want->at(i);
        const drav::MeasurementValue& g = got->at(i);
        if (g.hex != w.hex || g.valid != w.valid || bitsOf(g.value) != bitsOf(w.value)) {
            std::fprintf(stderr, "value %d of \"%s\": got %d %016llx, want %d %016llx\n", i, qPrintable(w.hex),
                         int(g.valid), static_cast<unsigned long long>(bitsOf(g.value)), int(w.valid),
                         static_cast<unsigned long long>(bitsOf(w.value)));
        }
        DRAV_FUZZ_CHECK(g.hex == w.hex);
        // The text held in place reads back as the reply's own characters.
        DRAV_FUZZ_CHECK(QString(g.hex) == text.mid(8 + 8 * i, 8));
        DRAV_FUZZ_CHECK(g.valid == w.valid);
        DRAV_FUZZ_CHECK(bitsOf(g.value) == bitsOf(w.value));
        DRAV_FUZZ_CHECK(words->valid(i) == w.valid);
        DRAV_FUZZ_CHECK(bitsOf(words->value(i)) == bitsOf(w.value));
        DRAV_FUZZ_CHECK(w.valid || words->bits[std::size_t(i)] == 0);
        DRAV_FUZZ_CHECK((i < words->present) == !w.hex.isEmpty());
    }
    DRAV_FUZZ_CHECK(drav::FormatMeasurement(*got) == drav::FormatMeasurement(*want));
    return 0;
}
