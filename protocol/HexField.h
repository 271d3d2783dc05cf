// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <optional>

namespace drav {

// A number read from a fixed-width field as the C library's "%x" reads it: white space of the "C"
// locale, an optional sign, an optional "0x" prefix, then hexadecimal digits up to the width. The
// head's length fields and measurement values are both read this way.
struct HexField {
    quint32 magnitude = 0;
    bool negative = false;
};

// `unit(i)` gives character i of the field (0 <= i < width). Nothing when no digit could be read.
template <typename Unit>
std::optional<HexField> ReadHexField(Unit unit, int width)
{
    const auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    };
    int i = 0;
    // A byte such as 0xA0 is no blank on any machine: only the "C" locale's white space counts.
    while (i < width && (unit(i) == u' ' || (unit(i) >= u'\t' && unit(i) <= u'\r')))
        ++i;
    HexField field;
    if (i < width && (unit(i) == u'+' || unit(i) == u'-')) {
        field.negative = unit(i) == u'-';
        ++i;
    }
    // "0x" is a prefix only when a digit follows it; otherwise the "0" is the number.
    if (i + 2 < width && unit(i) == u'0' && (unit(i + 1) == u'x' || unit(i + 1) == u'X') && digit(unit(i + 2)) >= 0)
        i += 2;
    bool any = false;
    for (; i < width; ++i) {
        const int value = digit(unit(i));
        if (value < 0)
            break;
        field.magnitude = (field.magnitude << 4) | quint32(value);
        any = true;
    }
    if (!any)
        return std::nullopt;
    return field;
}

} // namespace drav
