// SPDX-License-Identifier: MIT
#pragma once

#include "sim/FrameParser.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav::sim {

// A reply is one lead byte and then a frame of the console's shape: SOH, the body length as exactly
// three hex digits, a sequence character, the body and four checksum characters (the byte sum from
// SOH to the end of the body, cut to 16 bits; the console never checks it). L + 10 bytes in all.
inline constexpr char kReplyLead = '\x06';
inline constexpr std::size_t kMaxReplyBody = 0xFFF;

// What the head answers with, by command:
// - a read ('H' and eight more characters, except the green standardize "H427C0000"): a measurement
//   reply, sequence character '0', body 'H', the filler "00" and 34 values (see BuildMeasurementReply);
// - "Q12002" / "Q12001" (any case): body 'Q' and the nine characters of the white / green tile
//   distance, which land at positions 6..14 of the reply text (SOH = 0);
// - a product setup text: body "SETUP" and the text's length in four hex digits, sequence '0';
// - a frame that failed a check: body "NAK" and the frame's body;
// - any other command: its body echoed.
// Bodies longer than kMaxReplyBody are cut, since three length digits cannot say more.
inline constexpr std::string_view kWhiteTileDistance = "427C80001";
inline constexpr std::string_view kGreenTileDistance = "427A00002";
inline constexpr std::string_view kGreenStandardize = "H427C0000";

inline constexpr std::size_t kMeasurementValueCount = 34;
inline constexpr std::size_t kMeasurementBodyLength = 274;

// The tiles a head standardizes on. With tiles on, a standardize command puts its tile under the head
// and the reads after it measure that tile, until the next standardize.
enum class Tile { None, Black, White, Green };

// State that lives across the frames (and connections) of a head: it makes each read give slightly
// different values, and with `tiles` on it remembers the tile of the last standardize.
struct HeadState {
    unsigned reads = 0;
    bool tiles = false;
    Tile tile = Tile::None;
};

// The tile that a standardize body names: "I0" and eight hex digits the black, "I1" and eight the
// white, kGreenStandardize the green; Tile::None for any other body.
Tile StandardizedTile(std::string_view body);

// The reflectance of a tile at `nm` (400 to 700 nm): smooth curves of a white, a black and a green
// ceramic tile. Values 0..30 of a tile's reading are these at 400, 410, ... 700 nm.
double TileReflectance(Tile tile, int nm);
inline constexpr std::size_t kTileBands = 31;
// A reading of `tile`: its 31 reflectances as values 0..30, values 31..33 as MeasurementCurve gives them.
// Tile::None gives MeasurementCurve itself.
std::array<float, kMeasurementValueCount> TileReading(Tile tile, unsigned readNumber);
// What the head's next read measures: the tile under it with tiles on, else the usual curve.
std::array<float, kMeasurementValueCount> ReadingValues(const HeadState& state, unsigned readNumber);

std::string BuildReply(char sequenceChar, std::string_view body);

bool IsReadCommand(std::string_view body);

// A measurement reply. Value i sits as eight hex digits of its IEEE-754 single bits at reply-text
// position 8 + 8i (SOH = 0), which is where the console reads it. The body ends one digit short of
// value 33: that digit is the first checksum character. The head therefore sets the lowest four bits
// of value 33 to the top digit of the checksum, and `values` holds the values as they were sent.
struct MeasurementReply {
    std::string bytes;
    std::array<float, kMeasurementValueCount> values{};
};
MeasurementReply BuildMeasurementReply(const std::array<float, kMeasurementValueCount>& values);

// Reflectances along a smooth curve from 0.1 to 0.9 that wobbles a little from read to read.
std::array<float, kMeasurementValueCount> MeasurementCurve(unsigned readNumber);

// A measurement run starts with a command body 'R' '1' ... (the console's start-run is "R1000020") and
// stops with 'R' '0' ... (its stop-run is "R0"). Both are answered like any other command.
bool IsStartRunCommand(std::string_view body);
bool IsStopRunCommand(std::string_view body);

// The readings a head streams during a run, always from kStreamMin to kStreamMax: a reflectance curve
// from about 0.2 to 1.6 that each value follows with a slow drift (a period of a minute, phased by value
// and head) and a little noise from reading to reading. `seconds` is the time since the run started,
// `number` the reading's number in the run, `head` the head (so that heads of a fleet differ).
inline constexpr float kStreamMin = 0.02F;
inline constexpr float kStreamMax = 1.98F;
std::array<float, kMeasurementValueCount> StreamReading(double seconds, std::uint64_t number, unsigned head);

// The reply to one unit from the parser; empty for garbage, which gets no reply.
std::string ReplyFor(const ReceivedFrame& frame, HeadState& state);

// Flood replies carry a number and the head's CLOCK_MONOTONIC send time, so that a reader on the same
// machine can count replies and measure latency. Body layouts by length:
// - 274 (a measurement reply, sequence character '0', text starts SOH "1120H"): value 0 holds the
//   number as eight hex digits (text positions 8..15), values 1 and 2 the send time in ns as sixteen
//   hex digits (positions 16..31), values 3..33 the measurement curve;
// - 10..23: the number modulo 256 as two hex digits, then the low 32 bits of the send time in ns as
//   eight hex digits (text positions 5..14), then '.' up to the length;
// - 24..0xFFF: the number as eight hex digits, the send time as sixteen (positions 5..28), then '.'.
// Other layouts use the sequence characters '1'..'7' in turn.
std::string BuildFloodReply(std::uint32_t number, std::size_t bodyLength, std::uint64_t sendTimeNs);

struct FloodStamp {
    std::uint32_t number = 0; // modulo 256 when numberWrapped
    bool numberWrapped = false;
    std::uint64_t sendTimeNs = 0; // full CLOCK_MONOTONIC time; short bodies are unwrapped by receivedNs
};
// Reads a flood reply's stamp from the reply text (from SOH on, as the console keeps it).
// `receivedNs` is the reader's CLOCK_MONOTONIC time; it restores the high bits of a short stamp,
// which is right as long as the reply took less than about four seconds.
std::optional<FloodStamp> ReadFloodStamp(std::string_view replyText, std::uint64_t receivedNs);

// Well-formed replies that add up to exactly `bytes` bytes (at least one reply of ten bytes).
std::string BuildBurst(std::size_t bytes);

} // namespace drav::sim
