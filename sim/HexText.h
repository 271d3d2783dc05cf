// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drav::sim {

// Uppercase hex with at least `minDigits` digits; a larger value widens the field, as the console does.
inline std::string HexText(std::uint64_t value, int minDigits)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string reversed;
    do {
        reversed.push_back(kDigits[value & 0xFU]);
        value >>= 4;
    } while (value != 0);
    while (reversed.size() < static_cast<std::size_t>(minDigits))
        reversed.push_back('0');
    return std::string(reversed.rbegin(), reversed.rend());
}

inline bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

inline unsigned HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return static_cast<unsigned>(c - 'a' + 10);
}

// The value of a text made only of hex digits (the caller checks that); at most 16 digits count.
inline std::uint64_t HexTextValue(std::string_view digits)
{
    std::uint64_t value = 0;
    for (char c : digits)
        value = (value << 4) | HexDigitValue(c);
    return value;
}

inline bool AllHexDigits(std::string_view text)
{
    for (char c : text) {
        if (!IsHexDigit(c))
            return false;
    }
    return !text.empty();
}

// The console sums byte values (its characters are ISO 8859-1, one byte each).
inline std::uint64_t ByteSum(std::string_view bytes)
{
    std::uint64_t sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    return sum;
}

} // namespace drav::sim
