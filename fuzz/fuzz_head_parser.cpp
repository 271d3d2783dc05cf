// SPDX-License-Identifier: MIT
// The simulated head's frame parser fed any byte stream in any pieces; a marked piece is followed by
// flush(), as when the console goes quiet. The units must tile the stream: each unit's fields, put
// back together, are exactly the bytes it took, in order, and nothing is held beyond the limit.
#include "fuzz/ChunkedInput.h"
#include "sim/FrameParser.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using drav::fuzz::ChunkedInput;
using drav::fuzz::Piece;
using drav::sim::FrameParser;
using drav::sim::ReceivedFrame;

std::string Printf(const char* format, unsigned long long value)
{
    char text[32] = {};
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The bytes a unit took, put back together from its fields.
std::string Reassembled(const ReceivedFrame& unit)
{
    if (unit.garbage || unit.bare)
        return unit.body;
    std::string bytes = "\x01" + unit.lengthField;
    const std::size_t withoutDigit = bytes.size() + unit.body.size() + unit.checksumField.size();
    // A frame cut off before its sequence position has none; a zero byte there is still a byte.
    if (unit.sequenceChar != '\0' || unit.wireLength == withoutDigit + 1)
        bytes += unit.sequenceChar;
    return bytes + unit.body + unit.checksumField;
}

void CheckClaims(const ReceivedFrame& unit)
{
    DRAV_FUZZ_CHECK(unit.wireLength > 0);
    DRAV_FUZZ_CHECK(!(unit.garbage && unit.bare));
    if (unit.garbage) {
        DRAV_FUZZ_CHECK(!unit.ok() && unit.index == 0);
        return;
    }
    DRAV_FUZZ_CHECK(unit.index > 0);
    if (unit.bare) {
        DRAV_FUZZ_CHECK(!unit.body.empty() && unit.body.front() == '0');
        for (const char c : unit.body)
            DRAV_FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
        return;
    }
    if (unit.lengthOk)
        DRAV_FUZZ_CHECK(unit.lengthField == Printf("%.3llX", unit.body.size()));
    if (unit.sequenceOk)
        DRAV_FUZZ_CHECK(unit.sequenceChar >= '1' && unit.sequenceChar <= '7');
    if (unit.checksumOk) {
        unsigned long long sum = 1;
        for (const std::string* part : {&unit.lengthField, &unit.body})
            for (const char c : *part)
                sum += static_cast<unsigned char>(c);
        sum += static_cast<unsigned char>(unit.sequenceChar);
        DRAV_FUZZ_CHECK(unit.checksumField == Printf("%.4llX", sum));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // 32 times over takes a payload of some 2 KiB past the parser's 64 KiB limits.
    const ChunkedInput input(data, size, 32);
    const std::string& stream = input.stream();
    FrameParser parser;
    std::size_t fed = 0;
    std::size_t accounted = 0;

    const auto take = [&](const std::vector<ReceivedFrame>& units) {
        for (const ReceivedFrame& unit : units) {
            CheckClaims(unit);
            // The head's report line of the first units; every unit would cost more than the parsing.
            if (unit.index < 4)
                DRAV_FUZZ_CHECK(!drav::sim::DescribeFrame(unit).empty());
            DRAV_FUZZ_CHECK(accounted + unit.wireLength <= fed);
            DRAV_FUZZ_CHECK(Reassembled(unit) == stream.substr(accounted, unit.wireLength));
            accounted += unit.wireLength;
        }
        DRAV_FUZZ_CHECK(parser.buffered() <= FrameParser::kMaxBuffered);
        DRAV_FUZZ_CHECK(accounted + parser.buffered() == fed);
    };

    input.forEachPiece([&](const Piece& piece) {
        fed += piece.size;
        take(parser.feed(input.at(piece), piece.size));
        if (piece.marked) {
            take(parser.flush());
            DRAV_FUZZ_CHECK(parser.buffered() == 0);
        }
    });
    take(parser.flush());
    DRAV_FUZZ_CHECK(parser.buffered() == 0);
    DRAV_FUZZ_CHECK(accounted == stream.size());
    return 0;
}
