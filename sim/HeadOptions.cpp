// SPDX-License-Identifier: MIT
#include "sim/HeadOptions.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace drav::sim {

namespace {

// Turns the flags of the command line into an Options value, or into one error message that names
// the flag at fault. ParseArguments walks the arguments once from left to right and hands each
// value to a small reader, which reports success as a bool and leaves the wording of the error to
// the caller. The readers are strict: the number must fill the whole text, so "12x", " 12" and ""
// all fail. A failed check can still leave a number in Options (12 for "12x"), so the options mean
// something only while the error is empty.
template <typename Number>
bool ReadNumber(std::string_view text, Number& value)
{
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Zero passes and means no wait. A negative number is rejected only after it has been stored in
// value.
bool ReadMillis(std::string_view text, int& value)
{
    return ReadNumber(text, value) && value >= 0;
}

bool ReadPair(std::string_view text, std::string_view& first, std::string_view& second)
{
    // Splits at the last colon, so "a:b:5" gives "a:b" and "5". Either half may come out empty,
    // which callers must check, and both are views into text rather than copies.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    first = text.substr(0, colon);
    second = text.substr(colon + 1);
    return true;
}

// The suffixes are powers of 1024: "64K" gives 65536. A lone "K" fails, because nothing is left to
// read once the suffix is removed. value is written only on success.
bool ReadByteCount(std::string_view text, std::size_t& value)
{
    std::size_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        unit = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        unit = 1024 * 1024;
        text.remove_suffix(1);
    }
    std::size_t count = 0;
    // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
    // With a 64-bit size_t and the suffix M, the largest count accepted is 17592186044415.
    if (!ReadNumber(text, count) || count > std::numeric_limits<std::size_t>::max() / unit)
        return false;
    value = count * unit;
    return true;
}

} // namespace

// The defaults in this text are plain characters, not taken from Options, so a changed default has
// to be changed in both places.
std::string UsageText()
{
    return "usage: drav-head-sim [options]\n"
           "  --listen ADDR:PORT   listen there (default 127.0.0.1:10001; port 0 = any free port)\n"
           "  --any-address        allow an address outside 127.0.0.0/8\n"
           "  --split N:MS         send each reply in N pieces, MS ms apart\n"
           "  --pair               hold each reply and send it together with the next one\n"
           "  --delay MS           wait MS ms before each reply\n"
           "  --silent             never answer\n"
           "  --garbage            send random bytes (never SOH) before each reply\n"
           "  --close-after N      close the connection after the Nth reply\n"
           "  --bad-length         write the length field of every reply as \"0G2\"\n"
           "  --byte-interval MS   send replies one byte at a time, MS ms apart\n"
           "  --burst BYTES[K|M]   after the first reply, send that many bytes of replies at once\n"
           "  --reset-mid          send half of the first reply, then reset the connection\n"
           "  --close-mid          send half of the first reply, then close the connection\n"
           "  --flood N:BODYLEN    after the first reply, send N time-stamped replies of BODYLEN chars\n"
           "  --idle MS            a quiet gap that ends a setup text or a broken frame (default 100)\n"
           "  --quiet              print no line per frame\n"
           "  --help               show this text\n";
}

ParsedArguments ParseArguments(const std::vector<std::string>& arguments)
{
    ParsedArguments parsed;
    Options& options = parsed.options;
    // The first error ends the loop, so later flags are not looked at. A flag given twice keeps
    // its last value, and --help does not stop the walk, so help and an error can both be set.
    for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
        const std::string& flag = arguments[i];
        const auto fail = [&](const std::string& why) { parsed.error = flag + ": " + why; };
        // Takes the next argument whatever it looks like: in "--delay --quiet" the value is
        // "--quiet", which then fails as a number. Moving i here keeps the loop from reading the
        // value as a flag, while flag stays bound to the earlier element, so messages still name
        // it.
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= arguments.size()) {
                fail("needs a value");
                return {};
            }
            return arguments[++i];
        };
        std::string_view first;
        std::string_view second;

        if (flag == "--help" || flag == "-h") {
            parsed.help = true;
        } else if (flag == "--listen") {
            const std::string_view text = value();
            // The test for an empty error keeps "needs a value" from being replaced by the format
            // message; the other flags with values do the same. The port is read as an int, so
            // 70000 gets as far as the range check instead of wrapping.
            if (parsed.error.empty()
                && (!ReadPair(text, first, second) || first.empty() || !ReadNumber(second, options.port)
                    || options.port < 0 || options.port > 65535))
                fail("expects ADDR:PORT with a port from 0 to 65535");
            options.address = std::string(first);
        } else if (flag == "--any-address") {
            options.anyAddress = true;
        } else if (flag == "--split") {
            const std::string_view text = value();
            // A count of 1 is accepted and sends the reply whole, since sendShaped cuts only for
            // more than one piece.
            if (parsed.error.empty()
                && (!ReadPair(text, first, second) || !ReadNumber(first, options.splitPieces) || options.splitPieces < 1
                    || !ReadMillis(second, options.splitIntervalMs)))
                fail("expects N:MS with N at least 1");
        } else if (flag == "--pair") {
            options.pair = true;
        } else if (flag == "--delay") {
            const std::string_view text = value();
            if (parsed.error.empty() && !ReadMillis(text, options.delayMs))
                fail("expects milliseconds");
        } else if (flag == "--silent") {
            options.silent = true;
        } else if (flag == "--garbage") {
            options.garbage = true;
        } else if (flag == "--close-after") {
            const std::string_view text = value();
            if (parsed.error.empty() && (!ReadNumber(text, options.closeAfter) || options.closeAfter < 1))
                fail("expects a count of at least 1");
        } else if (flag == "--bad-length") {
            options.badLength = true;
        } else if (flag == "--byte-interval") {
            const std::string_view text = value();
            if (parsed.error.empty() && !ReadMillis(text, options.byteIntervalMs))
                fail("expects milliseconds");
        } else if (flag == "--burst") {
            const std::string_view text = value();
            // Zero is refused because burstBytes == 0 is how Options says that no burst is wanted.
            if (parsed.error.empty() && (!ReadByteCount(text, options.burstBytes) || options.burstBytes == 0))
                fail("expects a byte count, optionally with K or M");
        } else if (flag == "--reset-mid") {
            options.resetMid = true;
        } else if (flag == "--close-mid") {
            options.closeMid = true;
        } else if (flag == "--flood") {
            const std::string_view text = value();
            // Ten characters are the shortest stamp (two digits of number, eight of time), and
            // 0xFFF is the most that three length digits can express.
            if (parsed.error.empty()
                && (!ReadPair(text, first, second) || !ReadNumber(first, options.floodCount) || options.floodCount < 1
                    || !ReadNumber(second, options.floodBodyLength) || options.floodBodyLength < 10
                    || options.floodBodyLength > 0xFFF))
                fail("expects N:BODYLEN with BODYLEN from 10 to 4095");
        } else if (flag == "--idle") {
            const std::string_view text = value();
            // Zero is refused because the gap becomes a poll() timeout: with 0, a held unit would
            // be ended as soon as no further byte was ready.
            if (parsed.error.empty() && (!ReadMillis(text, options.idleMs) || options.idleMs < 1))
                fail("expects milliseconds, at least 1");
        } else if (flag == "--quiet") {
            options.quiet = true;
        } else {
            parsed.error = "unknown option " + flag;
        }
    }
    return parsed;
}

} // namespace drav::sim
