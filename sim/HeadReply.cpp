// SPDX-License-Identifier: MIT
#include "sim/HeadReply.h"

#include "sim/HexText.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace drav::sim {

namespace {

// Builds the bytes the head sends and reads back the stamps in flood replies. ReplyFor picks the
// answer to a parsed unit, and replies of every kind get their length, sequence character and
// checksum from BuildReply. Measurement replies go through MeasurementBytes first, which works on
// bit patterns because their last value shares a digit with the checksum. The only state kept
// between calls is the read counter in HeadState, so equal inputs give equal bytes. Built replies
// begin with the lead byte, while ReadFloodStamp expects text that begins at SOH, so positions
// differ by one between the two.
constexpr char kSoh = '\x01';
// The literal is split because a hex escape takes every hex digit that follows it, so "\x01" and
// "1120H" in one piece would be read as a single huge escape. 112 is 274 in hex, the body length.
constexpr std::string_view kMeasurementPrefix = "\x01"
                                                "1120H";
// Text position of the first checksum character of a measurement reply (SOH = 0); value 33 ends there.
constexpr std::size_t kMeasurementChecksumPosition = 5 + kMeasurementBodyLength;

using MeasurementBits = std::array<std::uint32_t, kMeasurementValueCount>;

// Builds the measurement reply from bit patterns, so that flood stamps pass through untouched;
// returns the bits of value 33 as they end up on the wire.
std::string MeasurementBytes(const MeasurementBits& bits, std::uint32_t& lastBits)
{
    // SOH, three length digits, the sequence character and these three characters fill positions 0
    // to 7, which puts value 0 at position 8.
    std::string body = "H00";
    body.reserve(kMeasurementBodyLength);
    for (std::size_t i = 0; i + 1 < kMeasurementValueCount; ++i)
        body += HexText(bits[i], 8);
    // Dropping the last digit gives 3 + 33 * 8 + 7 = 274 characters, and the first checksum digit
    // then lands where the eighth digit would be. The checksum does not depend on the dropped
    // digit, so it can be computed first and read back.
    body += HexText(bits.back(), 8).substr(0, 7);
    std::string reply = BuildReply('0', body);
    // The reply starts with the lead byte, so text position p is byte p + 1.
    const char checksumDigit = reply[kMeasurementChecksumPosition + 1];
    // With bits 0x3F666666 and a checksum that starts with 2, value 33 goes out as 0x3F666662.
    lastBits = (bits.back() & ~0xFU) | HexDigitValue(checksumDigit);
    return reply;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only and does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::uint64_t> HexAt(std::string_view text, std::size_t position, std::size_t digits)
{
    // The size test has to come first: substr throws when position is past the end and returns a
    // shorter text when digits are missing.
    if (text.size() < position + digits || !AllHexDigits(text.substr(position, digits)))
        return std::nullopt;
    return HexTextValue(text.substr(position, digits));
}

char CyclingSequence(std::uint64_t number)
{
    // 0 gives '1', 6 gives '7' and 7 gives '1' again. '0' does not occur, which sets these replies
    // apart from measurement replies.
    return static_cast<char>('1' + number % 7);
}

} // namespace

std::string BuildReply(char sequenceChar, std::string_view body)
{
    body = body.substr(0, kMaxReplyBody);
    std::string reply;
    reply.reserve(body.size() + 10);
    reply += kReplyLead;
    reply += kSoh;
    reply += HexText(body.size(), 3);
    reply += sequenceChar;
    reply += body;
    // The lead byte is left out of the sum. The mask matters for long bodies, whose sum can pass
    // 65535.
    reply += HexText(ByteSum(std::string_view(reply).substr(1)) & 0xFFFFU, 4);
    return reply;
}

bool IsReadCommand(std::string_view body)
{
    // The length test comes first, so front() and substr(1) are not reached with an empty body.
    // The green standardize command has the form of a read and must be excluded by name; ReplyFor
    // then echoes it.
    return body.size() == 9 && body.front() == 'H' && AllHexDigits(body.substr(1)) && body != kGreenStandardize;
}

MeasurementReply BuildMeasurementReply(const std::array<float, kMeasurementValueCount>& values)
{
    MeasurementBits bits{};
    std::transform(values.begin(), values.end(), bits.begin(),
                   [](float value) { return std::bit_cast<std::uint32_t>(value); });
    MeasurementReply reply;
    std::uint32_t lastBits = 0;
    reply.bytes = MeasurementBytes(bits, lastBits);
    reply.values = values;
    reply.values.back() = std::bit_cast<float>(lastBits);
    return reply;
}

std::array<float, kMeasurementValueCount> MeasurementCurve(unsigned readNumber)
{
    std::array<float, kMeasurementValueCount> values{};
    const double last = static_cast<double>(kMeasurementValueCount - 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = static_cast<double>(i);
        // Half a cosine wave: rise is 0 at the first value and 1 at the last. The clamp keeps the
        // wobble of at most 0.004 from pushing the ends outside 0.1 to 0.9.
        const double rise = (1.0 - std::cos(std::numbers::pi * x / last)) / 2.0;
        const double wobble = 0.004 * std::sin(0.9 * readNumber + 0.37 * x);
        values[i] = static_cast<float>(std::clamp(0.1 + 0.8 * rise + wobble, 0.1, 0.9));
    }
    return values;
}

Tile StandardizedTile(std::string_view body)
{
    if (body == kGreenStandardize)
        return Tile::Green;
    if (body.size() == 10 && body[0] == 'I' && (body[1] == '0' || body[1] == '1') && AllHexDigits(body.substr(2)))
        return body[1] == '0' ? Tile::Black : Tile::White;
    return Tile::None;
}

double TileReflectance(Tile tile, int nm)
{
    const double x = nm;
    switch (tile) {
    case Tile::White:
        return 0.88 - 0.0001 * (x - 550); // a slightly warm white ceramic
    case Tile::Black:
        return 0.04 + 0.00002 * (x - 400);
    case Tile::Green:
        return 0.06 + 0.42 * std::exp(-std::pow((x - 530) / 45.0, 2));
    case Tile::None:
        break;
    }
    return 0;
}

std::array<float, kMeasurementValueCount> TileReading(Tile tile, unsigned readNumber)
{
    std::array<float, kMeasurementValueCount> values = MeasurementCurve(readNumber);
    if (tile == Tile::None)
        return values;
    for (std::size_t band = 0; band < kTileBands; ++band)
        values[band] = static_cast<float>(TileReflectance(tile, 400 + 10 * static_cast<int>(band)));
    return values;
}

std::array<float, kMeasurementValueCount> ReadingValues(const HeadState& state, unsigned readNumber)
{
    return TileReading(state.tiles ? state.tile : Tile::None, readNumber);
}

bool IsStartRunCommand(std::string_view body)
{
    return body.size() >= 2 && body[0] == 'R' && body[1] == '1';
}

bool IsStopRunCommand(std::string_view body)
{
    return body.size() >= 2 && body[0] == 'R' && body[1] == '0';
}

std::array<float, kMeasurementValueCount> StreamReading(double seconds, std::uint64_t number, unsigned head)
{
    std::array<float, kMeasurementValueCount> values{};
    const double last = static_cast<double>(kMeasurementValueCount - 1);
    const double phase = 2.0 * std::numbers::pi * seconds / 60.0 + 0.7 * head;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = static_cast<double>(i);
        const double rise = (1.0 - std::cos(std::numbers::pi * x / last)) / 2.0;
        const double drift = 0.15 * std::sin(phase + 0.4 * x);
        const double noise = 0.003 * std::sin(1.7 * static_cast<double>(number % 100000) + 0.9 * x + head);
        values[i]
            = static_cast<float>(std::clamp(0.2 + 1.4 * rise + drift + noise, double{kStreamMin}, double{kStreamMax}));
    }
    return values;
}

std::string ReplyFor(const ReceivedFrame& frame, HeadState& state)
{
    if (frame.garbage)
        return {};
    if (frame.bare)
        return BuildReply('0', "SETUP" + HexText(std::min<std::size_t>(frame.body.size(), 0xFFFF), 4));
    const char sequence = frame.sequenceChar == '\0' ? '0' : frame.sequenceChar;
    if (!frame.ok())
        return BuildReply(sequence, "NAK" + frame.body);
    if (IsReadCommand(frame.body))
        return BuildMeasurementReply(ReadingValues(state, state.reads++)).bytes;
    if (state.tiles)
        if (const Tile tile = StandardizedTile(frame.body); tile != Tile::None)
            state.tile = tile;
    if (EqualsIgnoringCase(frame.body, "Q12002"))
        return BuildReply(sequence, "Q" + std::string(kWhiteTileDistance));
    if (EqualsIgnoringCase(frame.body, "Q12001"))
        return BuildReply(sequence, "Q" + std::string(kGreenTileDistance));
    return BuildReply(sequence, frame.body);
}

std::string BuildFloodReply(std::uint32_t number, std::size_t bodyLength, std::uint64_t sendTimeNs)
{
    if (bodyLength == kMeasurementBodyLength) {
        MeasurementBits bits{};
        const auto curve = MeasurementCurve(number);
        std::transform(curve.begin(), curve.end(), bits.begin(),
                       [](float value) { return std::bit_cast<std::uint32_t>(value); });
        // The stamps go in as raw bits. Carried as floats, some of them would be NaN patterns,
        // which a conversion may change.
        bits[0] = number;
        bits[1] = static_cast<std::uint32_t>(sendTimeNs >> 32);
        bits[2] = static_cast<std::uint32_t>(sendTimeNs & 0xFFFFFFFFU);
        std::uint32_t lastBits = 0;
        return MeasurementBytes(bits, lastBits);
    }
    bodyLength = std::clamp<std::size_t>(bodyLength, 10, kMaxReplyBody);
    // 24 is the room for the full stamp, 8 + 16 digits. Both stamps fit the length chosen here, so
    // the resize only pads and does not cut a digit.
    std::string body = bodyLength < 24 ? HexText(number & 0xFFU, 2) + HexText(sendTimeNs & 0xFFFFFFFFU, 8)
                                       : HexText(number, 8) + HexText(sendTimeNs, 16);
    body.resize(bodyLength, '.');
    return BuildReply(CyclingSequence(number), body);
}

std::optional<FloodStamp> ReadFloodStamp(std::string_view replyText, std::uint64_t receivedNs)
{
    FloodStamp stamp;
    // Must be tested before the general layouts: this text also has a valid length field, but its
    // stamp starts three characters later.
    if (replyText.substr(0, kMeasurementPrefix.size()) == kMeasurementPrefix) {
        const auto number = HexAt(replyText, 8, 8);
        const auto time = HexAt(replyText, 16, 16);
        if (!number || !time)
            return std::nullopt;
        stamp.number = static_cast<std::uint32_t>(*number);
        stamp.sendTimeNs = *time;
        return stamp;
    }
    const auto length = HexAt(replyText, 1, 3);
    if (replyText.empty() || replyText.front() != kSoh || !length || *length < 10)
        return std::nullopt;
    if (*length < 24) {
        const auto number = HexAt(replyText, 5, 2);
        const auto low = HexAt(replyText, 7, 8);
        if (!number || !low)
            return std::nullopt;
        // The subtraction wraps modulo 2^32, so it holds across a rollover of the low half:
        // received at 0x100000100 with low 0xFFFFFF00 gives an age of 0x200 and a send time of
        // 0xFFFFFF00.
        const auto age = static_cast<std::uint32_t>(static_cast<std::uint32_t>(receivedNs) - *low);
        stamp.number = static_cast<std::uint32_t>(*number);
        stamp.numberWrapped = true;
        stamp.sendTimeNs = receivedNs - age;
        return stamp;
    }
    const auto number = HexAt(replyText, 5, 8);
    const auto time = HexAt(replyText, 13, 16);
    if (!number || !time)
        return std::nullopt;
    stamp.number = static_cast<std::uint32_t>(*number);
    stamp.sendTimeNs = *time;
    return stamp;
}

std::string BuildBurst(std::size_t bytes)
{
    std::string out;
    out.reserve(std::max<std::size_t>(bytes, 10));
    std::size_t remaining = bytes;
    std::uint64_t number = 0;
    do {
        // Ten bytes are the cost of an empty reply. A request below ten, even 0, still yields one
        // such reply.
        std::size_t length = remaining < 10 ? 0 : std::min(kMaxReplyBody, remaining - 10);
        const std::size_t after = remaining < 10 ? 0 : remaining - 10 - length;
        // Never leave fewer than ten bytes behind: they could not make a reply.
        if (after > 0 && after < 10)
            length -= 10 - after;
        std::string body = "B" + HexText(number, 8);
        // Pads the body with dots, or cuts into the nine characters of the number when the reply
        // is shorter than that.
        body.resize(length, '.');
        out += BuildReply(CyclingSequence(number), body);
        // The min keeps the unsigned count from wrapping below zero when fewer than ten bytes were
        // asked for.
        remaining -= std::min(remaining, length + 10);
        ++number;
    } while (remaining > 0);
    return out;
}

} // namespace drav::sim
