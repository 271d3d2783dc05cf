// SPDX-License-Identifier: MIT
#include "protocol/MeasurementDecode.h"

#include <bit>
#include <cstdio>
#include <cstdint>

namespace drav {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// "%8lx" on the eight characters: white space skipped (it counts towards the eight), an optional
// "0x" prefix, then hexadecimal digits up to the width.
MeasurementValue readValue(QStringView field)
{
    MeasurementValue out;
    out.hex = field.toString();
    qsizetype i = 0;
    while (i < field.size() && (field[i] == u' ' || (field[i] >= u'\t' && field[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) {
        negative = field[i] == u'-';
        ++i;
    }
    if (i + 1 < field.size() && field[i] == u'0' && (field[i + 1] == u'x' || field[i + 1] == u'X')
        && i + 2 < field.size() && hexDigit(field[i + 2]) >= 0)
        i += 2;
    std::uint32_t bits = 0;
    bool any = false;
    for (; i < field.size(); ++i) {
        const int digit = hexDigit(field[i]);
        if (digit < 0)
            break;
        bits = (bits << 4) | std::uint32_t(digit);
        any = true;
    }
    if (negative)
        bits = 0u - bits;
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
    for (const MeasurementValue& v : values)
    {
        // The C library's own conversion, so that -0.00 and -nan read as the head's bits mean.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%3.2lf", v.value);
        text += u'*' + QString::fromLatin1(buffer);
    }
    return text;
}

} // namespace drav
