// SPDX-License-Identifier: MIT
#include "sim/HeadOptions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace drav::sim {

namespace {

// Turns the command line of drav-head-sim into an Options value, and derives from one Options the
// variant with deliberate misbehaviour switched off. ParseArguments walks the flags once and hands
// each value to a small reader, which returns false on text it can't take in whole; range checks
// sit beside the flag that needs them. The first error ends the walk and stays in
// ParsedArguments::error. Limits that involve two flags, such as a head list against the head
// count, wait until the walk is over, so flags may come in any order.
template <typename Number>
bool ReadNumber(std::string_view text, Number& value)
{
    if (text.empty())
        return false;
    // from_chars skips no blanks and takes no leading plus sign, and the end test refuses
    // leftovers: "12x" parses as 12 but stops before the x, so the result is false. By then value
    // already holds 12, so callers must go by the result and not by value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ReadMillis(std::string_view text, int& value)
{
    // The sign is tested after the store, so "-5" returns false with -5 left in value.
    return ReadNumber(text, value) && value >= 0;
}

bool ReadPair(std::string_view text, std::string_view& first, std::string_view& second)
{
    // Splitting at the last colon leaves earlier colons in the first part. Either part may come
    // out empty, as in ":80"; callers catch that through ReadNumber, which refuses empty text, or
    // with a test of their own. Both views point into text and copy nothing.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    first = text.substr(0, colon);
    second = text.substr(colon + 1);
    return true;
}

bool ReadByteCount(std::string_view text, std::size_t& value)
{
    std::size_t unit = 1;
    // The suffix is cut off before the number is read, so "2K" gives 2 * 1024 = 2048, while a lone
    // "K" leaves empty text and fails.
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        unit = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        unit = 1024 * 1024;
        text.remove_suffix(1);
    }
    std::size_t count = 0;
    // Dividing the maximum by the unit tests for overflow without overflowing; multiplying first
    // would wrap around unnoticed. A minus sign is refused as well, since the target is unsigned.
    if (!ReadNumber(text, count) || count > std::numeric_limits<std::size_t>::max() / unit)
        return false;
    value = count * unit;
    return true;
}

// "2,5-7,10": 1-based head numbers and ranges, ascending or not, repeats allowed.
bool ReadHeadList(std::string_view text, std::vector<int>& heads)
{
    // A flag given twice replaces its earlier list instead of adding to it. On failure the heads
    // read so far stay in the list. "2,5-7" first appends 2, then 5, 6 and 7.
    heads.clear();
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The last item needs its own case: npos + 1 wraps to 0, so substr would return the whole
        // text again and the loop would never end.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // A trailing comma, as in "2,", would otherwise end the loop as if the list were complete.
        // An empty item in the middle, as in "2,,3", fails in ReadNumber below.
        if (comma != std::string_view::npos && text.empty())
            return false;
        const std::size_t dash = item.find('-');
        int from = 0;
        int to = 0;
        // Without a dash, substr(0, npos) is the whole item. With a leading dash, as in "-3", it
        // is empty and gets refused.
        if (!ReadNumber(item.substr(0, dash), from))
            return false;
        to = from;
        if (dash != std::string_view::npos && !ReadNumber(item.substr(dash + 1), to))
            return false;
        // Capping the end of a range at kMaxHeads bounds how much one item can append. "7-5" is
        // refused: the items may come in any order, but a range must ascend.
        if (from < 1 || to < from || to > kMaxHeads)
            return false;
        for (int head = from; head <= to; ++head)
            heads.push_back(head);
    }
    // Empty text never enters the loop and is refused here. This matters because an empty badHeads
    // means every head, not none.
    return !heads.empty();
}

} // namespace

// Works on its own copy and takes each reset value from a default Options, so the defaults live
// only in the struct. Address, ports, timing such as replyDelayMs, streamRate, tiles and the head
// lists pass through unchanged. A new misbehaviour option needs a line here too, or it survives
// the reset.
Options WellBehaved(Options options)
{
    const Options defaults;
    options.splitPieces = defaults.splitPieces;
    options.splitIntervalMs = defaults.splitIntervalMs;
    options.pair = defaults.pair;
    options.delayMs = defaults.delayMs;
    options.silent = defaults.silent;
    options.garbage = defaults.garbage;
    options.closeAfter = defaults.closeAfter;
    options.badLength = defaults.badLength;
    options.byteIntervalMs = defaults.byteIntervalMs;
    options.burstBytes = defaults.burstBytes;
    options.resetMid = defaults.resetMid;
    options.closeMid = defaults.closeMid;
    options.floodCount = defaults.floodCount;
    options.floodBodyLength = defaults.floodBodyLength;
    options.notReading = defaults.notReading;
    options.oddValues = defaults.oddValues;
    return options;
}

// An empty list selects every head; otherwise head must appear in it, and repeats do no harm. The
// silent, garbage and deaf lists are not consulted here.
bool Misbehaves(const Options& options, int head)
{
    return options.badHeads.empty()
        || std::find(options.badHeads.begin(), options.badHeads.end(), head) != options.badHeads.end();
}

std::string UsageText()
{
    // Adjacent literals join into one string. The defaults and limits in it are typed by hand, so
    // a change to the Options defaults or to a check in ParseArguments has to be repeated here.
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
           "  --stream RATE        while a measurement run is on, send RATE readings per second\n"
           "  --reply-delay MS     wait MS ms before each measurement reply to a read\n"
           "  --not-reading        answer every read with its own body instead of a measurement\n"
           "  --odd-values         readings whose values 0, 1 and 2 are NaN, +inf and -inf\n"
           "  --tiles              after Do White, Do Black or Do Green, reads measure that tile's spectrum\n"
           "                       (values 0..30 at 400..700 nm) until the next standardize\n"
           "  --heads N            serve N heads on PORT..PORT+N-1 (port 0: N free ports, one line each)\n"
           "  --bad-heads LIST     only these heads (1-based, e.g. 2,5-7) misbehave (default: all)\n"
           "  --silent-heads LIST  these heads never answer, whatever else applies\n"
           "  --garbage-heads LIST these heads send random bytes before each reply\n"
           "  --deaf-heads LIST    these heads stop reading after their first reply\n"
           "  --idle MS            a quiet gap that ends a setup text or a broken frame (default 100)\n"
           "  --quiet              print no line per frame\n"
           "  --help               show this text\n";
}

ParsedArguments ParseArguments(const std::vector<std::string>& arguments)
{
    ParsedArguments parsed;
    Options& options = parsed.options;
    for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
        // Stays bound to the option's own name even after value() moves i on, so fail() still
        // reports the right flag.
        const std::string& flag = arguments[i];
        const auto fail = [&](const std::string& why) { parsed.error = flag + ": " + why; };
        // Consumes the next argument, whatever it looks like: in "--delay --quiet" the second word
        // is taken as the delay and then refused. When nothing follows, it sets the error itself,
        // and callers test parsed.error before parsing so that "needs a value" isn't overwritten.
        // The view stays valid because arguments outlives the loop.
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
            // Parsing goes on after this, so help and an error can both be set.
            parsed.help = true;
        } else if (flag == "--listen") {
            const std::string_view text = value();
            // The order of the tests matters: ReadNumber has to fill options.port before its range
            // is checked.
            if (parsed.error.empty()
                && (!ReadPair(text, first, second) || first.empty() || !ReadNumber(second, options.port)
                    || options.port < 0 || options.port > 65535))
                fail("expects ADDR:PORT with a port from 0 to 65535");
            options.address = std::string(first);
        } else if (flag == "--any-address") {
            options.anyAddress = true;
        } else if (flag == "--split") {
            const std::string_view text = value();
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
            // Zero is refused because a closeAfter of 0 is the default, which stands for the
            // option being off.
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
            if (parsed.error.empty() && (!ReadByteCount(text, options.burstBytes) || options.burstBytes == 0))
                fail("expects a byte count, optionally with K or M");
        } else if (flag == "--reset-mid") {
            options.resetMid = true;
        } else if (flag == "--close-mid") {
            options.closeMid = true;
        } else if (flag == "--flood") {
            const std::string_view text = value();
            if (parsed.error.empty()
                && (!ReadPair(text, first, second) || !ReadNumber(first, options.floodCount) || options.floodCount < 1
                    || !ReadNumber(second, options.floodBodyLength) || options.floodBodyLength < 10
                    || options.floodBodyLength > 0xFFF))
                fail("expects N:BODYLEN with BODYLEN from 10 to 4095");
        } else if (flag == "--idle") {
            const std::string_view text = value();
            if (parsed.error.empty() && (!ReadMillis(text, options.idleMs) || options.idleMs < 1))
                fail("expects milliseconds, at least 1");
        } else if (flag == "--stream") {
            const std::string_view text = value();
            // Written as !(rate > 0) so that "nan", which from_chars accepts for a double, is
            // refused; rate <= 0 would be false for it. "inf" fails the upper limit.
            if (parsed.error.empty()
                && (!ReadNumber(text, options.streamRate) || !(options.streamRate > 0)
                    || options.streamRate > kMaxStreamRate))
                fail("expects readings per second, more than 0 and at most 100000");
        } else if (flag == "--reply-delay") {
            const std::string_view text = value();
            if (parsed.error.empty() && !ReadMillis(text, options.replyDelayMs))
                fail("expects milliseconds");
        } else if (flag == "--heads") {
            const std::string_view text = value();
            if (parsed.error.empty()
                && (!ReadNumber(text, options.heads) || options.heads < 1 || options.heads > kMaxHeads))
                fail("expects a count from 1 to " + std::to_string(kMaxHeads));
        } else if (flag == "--bad-heads") {
            const std::string_view text = value();
            if (parsed.error.empty() && !ReadHeadList(text, options.badHeads))
                fail("expects head numbers from 1 and ranges, e.g. 2,5-7");
        } else if (flag == "--silent-heads" || flag == "--garbage-heads" || flag == "--deaf-heads") {
            // The three flags share one syntax, so only the target list differs.
            std::vector<int>& list = flag == "--silent-heads" ? options.silentHeads
                : flag == "--garbage-heads"                   ? options.garbageHeads
                                                              : options.deafHeads;
            const std::string_view text = value();
            if (parsed.error.empty() && !ReadHeadList(text, list))
                fail("expects head numbers from 1 and ranges, e.g. 2,5-7");
        } else if (flag == "--not-reading") {
            options.notReading = true;
        } else if (flag == "--odd-values") {
            options.oddValues = true;
        } else if (flag == "--tiles") {
            options.tiles = true;
        } else if (flag == "--quiet") {
            options.quiet = true;
        } else {
            parsed.error = "unknown option " + flag;
        }
    }
    // The last port is port + heads - 1: 65534 with 2 heads ends at 65535 and passes, with 3 it is
    // refused. Port 0 is exempt, as each head then takes a free port.
    if (parsed.error.empty() && options.port > 0 && options.port + options.heads - 1 > 65535)
        parsed.error = "--heads: ports " + std::to_string(options.port) + " to "
            + std::to_string(options.port + options.heads - 1) + " go beyond 65535";
    // Checked only now because --heads may follow --bad-heads. The emptiness test also keeps
    // max_element from returning end(), which must not be dereferenced. With the default of one
    // head, "--bad-heads 2" fails.
    if (parsed.error.empty() && !options.badHeads.empty()
        && *std::max_element(options.badHeads.begin(), options.badHeads.end()) > options.heads)
        parsed.error = "--bad-heads: names a head beyond the " + std::to_string(options.heads) + " served";
    // Pointers spare copying the lists, and std::pair decays the names to const char*, which gives
    // the three entries the one type a braced list needs. The error test inside the loop keeps the
    // first complaint.
    for (const auto& [name, list] :
         {std::pair{"--silent-heads", &options.silentHeads}, std::pair{"--garbage-heads", &options.garbageHeads},
          std::pair{"--deaf-heads", &options.deafHeads}})
        if (parsed.error.empty() && !list->empty() && *std::max_element(list->begin(), list->end()) > options.heads)
            parsed.error = std::string(name) + ": names a head beyond the " + std::to_string(options.heads) + " served";
    // When error is set, options may be partly filled or hold a refused value, so look at error
    // first.
    return parsed;
}

} // namespace drav::sim
