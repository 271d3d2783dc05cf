// SPDX-License-Identifier: MIT
#include "protocol/MeasurementDecode.h"

#include "protocol/HexField.h"

#include <bit>
#include <cstdint>
#include <cstdio>

namespace drav {

namespace {

// "%8lx" on the eight characters: white space skipped (it counts towards the eight), an optional
// sign and "0x" prefix, then hexadecimal digits up to the width.
MeasurementValue readValue(QStringView field)
{
    MeasurementValue out;
    out.hex = field.toString();
    const std::optional<HexField> read = ReadHexField([field](int i) { return field[i].unicode(); }, int(field.size()));
    const bool any = read.has_value();
    const std::uint32_t bits = !read ? 0u : read->negative ? 0u - read->magnitude : read->magnitude;
    out.valid = any;
    out.value = any ? double(std::bit_cast<float>(bits)) : 0.0;
    return out;
}

} // namespace

std::optional<QList<MeasurementValue>> DecodeMeasurement(const QString& reply, const QString& prefix)
{
    if (reply.left(6) != prefix.left(6) || reply.size() < prefix.size())
        return std::nullopt;
    QList<MeasurementValue> values;
    values.reserve(kMeasurementValueCount);
    for (int i = 0; i < kMeasurementValueCount; ++i) {
        const qsizetype position = 8 + 8 * qsizetype(i);
        if (position >= reply.size()) {
            values.append(MeasurementValue{});
            continue;
        }
        values.append(readValue(QStringView(reply).mid(position, 8)));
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
