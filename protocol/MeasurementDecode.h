// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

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

// Decodes a measurement reply: value i from the eight characters at position 8 + 8i, read as "%8lx"
// reads them (leading white space skipped, stops at the first character that is not hexadecimal).
// Returns nothing when the reply does not begin with `prefix` (compared exactly, case included).
std::optional<QList<MeasurementValue>> DecodeMeasurement(const QString& reply, const QString& prefix);

// The text that the decoder forms from the values: each value as "%3.2lf" behind a "*".
QString FormatMeasurement(const QList<MeasurementValue>& values);

} // namespace drav
