// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace drav {

inline constexpr int kMeasurementValueCount = 34;

// The text of one value as it stands in the reply: at most eight UTF-16 code units, held in place, so
// that the 34 values of a reading need no allocation each. It reads as a QString wherever one is
// wanted and compares with one; a longer text given to it keeps its first eight units only (a value's
// field is never longer).
class MeasurementHex {
public:
    static constexpr qsizetype kCapacity = 8;

    MeasurementHex() = default;
    MeasurementHex(QStringView text) { assign(text.utf16(), text.size()); }
    MeasurementHex(const QString& text) : MeasurementHex(QStringView(text)) {}
    MeasurementHex(const char16_t* units, qsizetype size) { assign(units, size); }

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    QStringView view() const { return QStringView(m_units.data(), m_size); }
    QString toString() const { return view().toString(); }
    operator QString() const { return toString(); }

    friend bool operator==(const MeasurementHex& a, const MeasurementHex& b) { return a.view() == b.view(); }
    friend bool operator==(const MeasurementHex& a, const QString& b) { return a.view() == QStringView(b); }
    friend bool operator==(const MeasurementHex& a, QStringView b) { return a.view() == b; }

private:
    void assign(const char16_t* units, qsizetype size)
    {
        if (size >= kCapacity) {
            // A whole field, the common case: one fixed-size copy.
            std::memcpy(m_units.data(), units, sizeof m_units);
            m_size = kCapacity;
            return;
        }
        m_size = std::uint8_t(size > 0 ? size : 0);
        for (qsizetype i = 0; i < m_size; ++i)
            m_units[std::size_t(i)] = units[i];
    }

    std::array<char16_t, kCapacity> m_units{};
    std::uint8_t m_size = 0;
};

// One value of a measurement reply: the eight characters as they stand in the reply, and the value
// they give when read as the bit pattern of a single-precision number ("%8lx"), widened to double.
struct MeasurementValue {
    MeasurementHex hex;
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
// The values of a reading already decoded into `words` from `reply`: each value's text as it stands in the
// reply beside its number, the same list DecodeMeasurement gives for that reply, without reading it again.
QList<MeasurementValue> MeasurementValues(const MeasurementWords& words, QStringView reply);

// The same result as DecodeMeasurement, read the slow way with the C library's sscanf(field, "%8lx")
// on each field in the "C" locale. Kept as the reference model that tests, the fuzz target and the
// benchmark check the decoder against; the console itself never calls it.
std::optional<QList<MeasurementValue>> DecodeMeasurementByScanf(const QString& reply, const QString& prefix);
// The words of the same reference: each the low 32 bits of the number sscanf's "%8lx" gives, so that
// a check sees every bit (a signalling NaN's among them, which widening to double would hide).
std::optional<MeasurementWords> DecodeMeasurementWordsByScanf(QStringView reply, QStringView prefix);

// The text that the decoder forms from the values: each value as "%3.2lf" behind a "*".
QString FormatMeasurement(const QList<MeasurementValue>& values);

} // namespace drav
