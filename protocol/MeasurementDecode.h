// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

namespace drav {

inline constexpr int kMeasurementValueCount = 34;

// One value of a measurement reply: the eight characters as they stand in the reply, and the value
// they give when read as the bit pattern of a single-precision number ("%8lx"), widened to double.
struct MeasurementValue {
    QString hex;
    double value = 0.0;
    bool valid = false; // false when the reply ends before the value or it starts with no hex digit
};

// A measurement reply's values as 32-bit words, decoded without allocating anything. Value i is
// read from the (up to) eight characters at position 8 + 8i of the reply.
struct MeasurementWords {
    std::array<std::uint32_t, kMeasurementValueCount> bits{}; // the word "%8lx" gives; 0 when not valid
    std::uint64_t validMask = 0;                              // bit i set: value i was read
    int present = 0; // values whose field starts inside the reply; the later ones are missing

    bool valid(int i) const { return (validMask >> i) & 1U; }
    // The word as a single-precision number, widened to double (0.0 when not valid).
    double value(int i) const { return valid(i) ? double(std::bit_cast<float>(bits[std::size_t(i)])) : 0.0; }
};

// The cheap path: decodes a measurement reply into words, with exactly the values, validity and bit
// patterns of DecodeMeasurement. Nothing when the reply does not begin with `prefix`.
std::optional<MeasurementWords> DecodeMeasurementWords(QStringView reply, QStringView prefix);

// Decodes a measurement reply: value i from the eight characters at position 8 + 8i, read as "%8lx"
// reads them (leading white space skipped, stops at the first character that is not hexadecimal).
// Returns nothing when the reply does not begin with `prefix` (compared exactly, case included).
std::optional<QList<MeasurementValue>> DecodeMeasurement(const QString& reply, const QString& prefix);

// The same result as DecodeMeasurement, read the slow way with the C library's sscanf(field, "%8lx")
// on each field in the "C" locale. Kept as the reference model that tests, the fuzz target and the
// benchmark check the decoder against; the console itself never calls it.
std::optional<QList<MeasurementValue>> DecodeMeasurementByScanf(const QString& reply, const QString& prefix);

// The text that the decoder forms from the values: each value as "%3.2lf" behind a "*".
QString FormatMeasurement(const QList<MeasurementValue>& values);

} // namespace drav
