// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace drav::sim {

// How the simulated head listens and how it misbehaves on purpose. Each field is also a flag of
// drav-head-sim (shown after the field).
struct Options {
    std::string address = "127.0.0.1"; // --listen ADDR:PORT
    int port = 10001;                  //   port 0 takes any free port
    bool anyAddress = false;           // --any-address: allow addresses outside 127.0.0.0/8
    int splitPieces = 0;               // --split N:MS: each reply in N pieces ...
    int splitIntervalMs = 0;           //   ... MS ms apart
    bool pair = false;                 // --pair: hold each reply and send it with the next one
    int delayMs = 0;                   // --delay MS: wait before each reply
    bool silent = false;               // --silent: never answer
    bool garbage = false;              // --garbage: random bytes other than SOH before each reply
    int closeAfter = 0;                // --close-after N: close after the Nth reply of a connection
    bool badLength = false;            // --bad-length: length field "0G2" in every reply
    int byteIntervalMs = 0;            // --byte-interval MS: replies one byte at a time
    std::size_t burstBytes = 0;        // --burst BYTES[K|M]: after the first reply, that many bytes of replies at once
    bool resetMid = false;             // --reset-mid: half of the first reply, then a reset (RST)
    bool closeMid = false;             // --close-mid: half of the first reply, then a close
    int floodCount = 0;                // --flood N:BODYLEN: after the first reply, N stamped replies ...
    std::size_t floodBodyLength = 0;   //   ... with bodies of BODYLEN characters (see BuildFloodReply)
    bool quiet = false;                // --quiet: no line per frame or connection
    int idleMs = 100;                  // --idle MS: a quiet gap this long ends a setup text or a broken frame
    double streamRate = 0;             // --stream RATE: readings per second while a measurement run is on
    int replyDelayMs = 0;              // --reply-delay MS: wait before each measurement reply to a read
    bool notReading = false;           // --not-reading: answer a read with its own body, no measurement
    bool oddValues = false;            // --odd-values: readings whose values 0, 1, 2 are NaN, +inf, -inf
    bool tiles = false;                // --tiles: after a standardize, reads measure that tile (white, black, green)
    int heads = 1;                     // --heads N: heads on PORT..PORT+N-1, or on N free ports with port 0
    std::vector<int> badHeads;         // --bad-heads LIST: 1-based heads that misbehave; empty: all of them
    // Heads of a fleet with a misbehaviour of their own, on top of the one --bad-heads gives them, so that
    // one process serves several kinds of hostile head among good ones.
    std::vector<int> silentHeads;  // --silent-heads LIST: never answer
    std::vector<int> garbageHeads; // --garbage-heads LIST: random bytes before each reply
    std::vector<int> deafHeads;    // --deaf-heads LIST: read nothing more after the first reply
    bool record = true;            // keep frames and bytes for frames()/receivedBytes(); the executable does not
};

struct ParsedArguments {
    Options options;
    bool help = false;
    std::string error; // empty when the arguments were understood
};

// The options that make a head misbehave on purpose (split ... flood) switched off, the rest kept.
Options WellBehaved(Options options);

// Whether the misbehaviour options apply to head `head` (1-based) of a fleet.
bool Misbehaves(const Options& options, int head);

inline constexpr int kMaxHeads = 4096;
inline constexpr double kMaxStreamRate = 100000;

// Reads the flags of drav-head-sim (without the program name).
ParsedArguments ParseArguments(const std::vector<std::string>& arguments);

std::string UsageText();

} // namespace drav::sim
