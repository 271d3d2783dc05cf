// SPDX-License-Identifier: MIT
#include "sim/FrameParser.h"

#include "sim/HexText.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace drav::sim {

namespace {

// Cuts a byte stream into units and renders each unit as one report line. feed() appends bytes to
// a shared buffer and process() takes units off its front: a leading SOH is tried as a frame in
// two layouts, anything else is a run. A unit that cannot be settled stays in the buffer for a
// later feed() or for flush(), so the caller must flush to get the last one. The start offset, the
// SOH scan position, the previous sequence digit and the unit count carry over between calls.
// DescribeFrame() needs only a finished unit and no parser state.
constexpr char kSoh = '\x01';
constexpr std::size_t kDescribedBody = 120;

// The length field as the console writes it: at least three uppercase digits.
std::string CanonicalLength(std::size_t length)
{
    return HexText(length, 3);
}

// The sum covers SOH, length field, sequence digit and body. For SOH, "005", "1", "+0001" it is 1
// + 149 + 49 + 43 + 193 = 435, giving "01B3". A sum of 0x10000 or more widens the field, so
// callers must use the size of the result and not assume four.
std::string ConsoleChecksum(std::string_view headAndBody)
{
    return HexText(ByteSum(headAndBody), 4);
}

bool IsSetupCharacter(char c)
{
    return c >= 0x20 && c <= 0x7E;
}

std::string Escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the unsigned cast, a byte such as 0xFF could sign-extend and print as eight hex
        // digits. The quote and the backslash are escaped too, so that the quoted text reads only
        // one way.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && c != '"' && c != '\\') {
            out.push_back(c);
        } else {
            std::array<char, 8> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
            out += hex.data();
        }
    }
    return out;
}

std::string QuotedBody(std::string_view body)
{
    if (body.size() <= kDescribedBody)
        return '"' + Escaped(body) + '"';
    // The cut is made before escaping, so the limit counts received bytes and no escape is split.
    // The size shown is that of the full body.
    return '"' + Escaped(body.substr(0, kDescribedBody)) + "\"... (" + std::to_string(body.size()) + " chars)";
}

std::string SequenceText(const ReceivedFrame& frame)
{
    // '\0' marks a frame that ended before its sequence position, so a zero byte received there
    // also reads "none".
    if (frame.sequenceChar == '\0')
        return "none";
    return Escaped(std::string_view(&frame.sequenceChar, 1));
}

} // namespace

std::string DescribeFrame(const ReceivedFrame& frame)
{
    if (frame.garbage)
        return "garbage " + std::to_string(frame.body.size()) + " bytes " + QuotedBody(frame.body) + " skipped";
    std::string line = "frame " + std::to_string(frame.index);
    if (frame.bare)
        return line + " setup text " + std::to_string(frame.body.size()) + " chars " + QuotedBody(frame.body) + " ok";

    line += " seq " + SequenceText(frame) + " body " + QuotedBody(frame.body);
    if (frame.ok())
        return line + " ok";
    std::string problems;
    const auto add = [&problems](const std::string& problem) {
        problems += problems.empty() ? " " : ", ";
        problems += problem;
    };
    if (!frame.lengthOk)
        add("bad length (field " + Escaped(frame.lengthField) + ", body " + std::to_string(frame.body.size())
            + " chars)");
    // An expected digit of 0 means no valid digit had come before, hence the range in place of one
    // number.
    if (!frame.sequenceOk) {
        const std::string want
            = frame.expectedSequence == 0 ? std::string("1..7") : std::to_string(frame.expectedSequence);
        add("bad sequence (got " + SequenceText(frame) + ", want " + want + ")");
    }
    if (!frame.checksumOk)
        add("bad checksum (got " + Escaped(frame.checksumField) + ", want " + frame.expectedChecksum + ")");
    return line + problems;
}

std::vector<ReceivedFrame> FrameParser::feed(const char* data, std::size_t size)
{
    std::vector<ReceivedFrame> out;
    // Taking the input in pieces keeps the buffer bounded whatever one call hands in.
    while (size > 0) {
        const std::size_t piece = std::min(size, kMaxRun);
        buffer_.append(data, piece);
        data += piece;
        size -= piece;
        process(out);
        // Erasing once per piece, not once per unit, moves the remaining bytes at most once. Views
        // from pending() point into the buffer and do not survive this line.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return out;
}

std::vector<ReceivedFrame> FrameParser::flush()
{
    std::vector<ReceivedFrame> out;
    const std::string_view text = pending();
    if (!text.empty()) {
        // process() has already looked for a later SOH and found none, so the held bytes are a
        // single unit. The sequence digit and the count are kept, so numbering goes on after a
        // flush.
        if (text.front() == kSoh)
            emitSuspect(text, out);
        else
            emitRun(text, out);
    }
    buffer_.clear();
    start_ = 0;
    scanned_ = 1;
    return out;
}

void FrameParser::process(std::vector<ReceivedFrame>& out)
{
    while (buffered() > 0) {
        const std::string_view text = pending();
        if (text.front() != kSoh) {
            const std::size_t soh = findSoh();
            // The search starts after the first byte, so a found SOH is at 1 or more and 0 is free
            // to mean "wait for more".
            const std::size_t cut = soh != std::string_view::npos ? soh : (text.size() >= kMaxRun ? kMaxRun : 0);
            if (cut == 0)
                return;
            emitRun(text.substr(0, cut), out);
            consume(cut);
            continue;
        }

        // Both layouts are tried because a failed one proves little. With the field "1000", the
        // three-digit reading sees length 0x100 and sequence character '0' and will normally fail
        // its checksum, while the four-digit reading may still need more bytes. If both agree,
        // three digits win.
        const Attempt three = tryLayout(3);
        const Attempt four = tryLayout(4);
        const Attempt* taken = three.fit == Fit::Ok ? &three : (four.fit == Fit::Ok ? &four : nullptr);
        if (taken != nullptr) {
            emitFrame(text.substr(0, taken->total), taken == &three ? 3 : 4, out);
            consume(taken->total);
            continue;
        }
        // No layout agrees. The console never puts SOH into a body, so the next SOH ends this frame;
        // without one, wait for more bytes, for flush() or for the size limit.
        const std::size_t soh = findSoh();
        const std::size_t cut = soh != std::string_view::npos ? soh : (text.size() >= kMaxBuffered ? kMaxBuffered : 0);
        if (cut == 0)
            return;
        emitSuspect(text.substr(0, cut), out);
        consume(cut);
    }
}

FrameParser::Attempt FrameParser::tryLayout(std::size_t digits) const
{
    const std::string_view text = pending();
    const std::size_t fieldEnd = 1 + digits;
    const std::size_t present = std::min(text.size(), fieldEnd);
    for (std::size_t i = 1; i < present; ++i) {
        if (!IsHexDigit(text[i]))
            return {};
    }
    // Beyond three digits the console's field has no leading zero, so "0051" is never a long field.
    if (digits > 3 && present > 1 && text[1] == '0')
        return {};
    // The sequence character must be there as well before the length is of use.
    if (text.size() <= fieldEnd)
        return {Fit::NeedMore, 0};

    const std::size_t length = HexTextValue(text.substr(1, digits));
    const std::size_t headEnd = fieldEnd + 1 + length;
    if (text.size() < headEnd)
        return {Fit::NeedMore, 0};
    // The checksum's width follows from the sum, so the total is known only once the whole head
    // and body are there. For "005" and a five-byte body, the head ends at 4 + 1 + 5 = 10 and the
    // total is 14.
    const std::string want = ConsoleChecksum(text.substr(0, headEnd));
    const std::size_t total = headEnd + want.size();
    if (text.size() < total)
        return {Fit::NeedMore, 0};
    return {text.substr(headEnd, want.size()) == want ? Fit::Ok : Fit::Bad, total};
}

std::size_t FrameParser::findSoh()
{
    const std::string_view text = pending();
    const std::size_t from = std::max<std::size_t>(scanned_, 1);
    const std::size_t at = text.find(kSoh, from);
    // The position counts from the start of the pending unit, so it stays right when feed() erases
    // consumed bytes. Remembering it spares a long incomplete unit from being searched again on
    // each feed; consume() and flush() must reset it for the next unit.
    scanned_ = at == std::string_view::npos ? std::max(from, text.size()) : at;
    return at;
}

void FrameParser::consume(std::size_t count)
{
    start_ += count;
    scanned_ = 1;
}

void FrameParser::emitRun(std::string_view run, std::vector<ReceivedFrame>& out)
{
    ReceivedFrame unit;
    unit.body.assign(run);
    unit.wireLength = run.size();
    // Only setup texts get an index. Garbage keeps index 0 and does not advance the count, and
    // neither kind touches the sequence check.
    if (!run.empty() && run.front() == '0' && std::all_of(run.begin(), run.end(), IsSetupCharacter)) {
        unit.bare = true;
        unit.index = ++count_;
        unit.lengthOk = unit.sequenceOk = unit.checksumOk = true;
    } else {
        unit.garbage = true;
    }
    out.push_back(std::move(unit));
}

// Call this only with text that tryLayout() found Ok for the same digit count: the checksum is
// taken as right and not computed again.
void FrameParser::emitFrame(std::string_view text, std::size_t digits, std::vector<ReceivedFrame>& out)
{
    ReceivedFrame frame;
    const std::size_t length = HexTextValue(text.substr(1, digits));
    frame.lengthField.assign(text.substr(1, digits));
    frame.sequenceChar = text[1 + digits];
    frame.body.assign(text.substr(2 + digits, length));
    frame.checksumField.assign(text.substr(2 + digits + length));
    frame.expectedChecksum = frame.checksumField;
    // The text is compared, not just the value, so a field that parses to the right length but is
    // written differently still counts as bad.
    frame.lengthOk = frame.lengthField == CanonicalLength(length);
    frame.checksumOk = true;
    frame.index = ++count_;
    frame.wireLength = text.size();
    checkSequence(frame);
    out.push_back(std::move(frame));
}

void FrameParser::emitSuspect(std::string_view text, std::vector<ReceivedFrame>& out)
{
    ReceivedFrame frame;
    frame.index = ++count_;
    frame.wireLength = text.size();
    const std::size_t n = text.size();
    bool found = false;

    // A split whose checksum agrees means the sender summed what it sent, so only the length field
    // can be wrong. A split that also has the right length field is preferred.
    for (std::size_t digits : {3U, 4U}) {
        // The width is guessed from the end of the text, and a guess counts only if the computed
        // checksum has that same width. If "006" is sent with the body "+0001" and the sum "01B4",
        // width 4 agrees and the body is 5 characters, so the length is reported as bad and the
        // checksum as good. The search goes on after such a match, but only a split with a right
        // length field can replace it.
        for (std::size_t width = 4; width <= 8 && !(found && frame.lengthOk); ++width) {
            if (n < 2 + digits + width)
                continue;
            const std::size_t headEnd = n - width;
            const std::string want = ConsoleChecksum(text.substr(0, headEnd));
            if (want.size() != width || text.substr(headEnd) != want)
                continue;
            const std::string_view body = text.substr(2 + digits, headEnd - 2 - digits);
            const bool lengthOk = text.substr(1, digits) == CanonicalLength(body.size());
            if (found && !lengthOk)
                continue;
            frame.lengthField.assign(text.substr(1, digits));
            frame.sequenceChar = text[1 + digits];
            frame.body.assign(body);
            frame.checksumField = want;
            frame.expectedChecksum = want;
            frame.lengthOk = lengthOk;
            frame.checksumOk = true;
            found = true;
        }
    }

    // The length field fits the text exactly: the checksum is what is wrong.
    for (std::size_t digits : {3U, 4U}) {
        if (found || n < 2 + digits || !AllHexDigits(text.substr(1, digits)))
            continue;
        if (digits > 3 && text[1] == '0')
            continue;
        // With "005", the body "+0001" and a received "01B4", the head ends at 10 and the wanted
        // "01B3" brings the total to 14, the size of the text. The length field is then believed
        // and the checksum blamed.
        const std::size_t headEnd = 2 + digits + HexTextValue(text.substr(1, digits));
        if (headEnd > n)
            continue;
        const std::string want = ConsoleChecksum(text.substr(0, headEnd));
        if (headEnd + want.size() != n)
            continue;
        frame.lengthField.assign(text.substr(1, digits));
        frame.sequenceChar = text[1 + digits];
        frame.body.assign(text.substr(2 + digits, headEnd - 2 - digits));
        frame.checksumField.assign(text.substr(headEnd));
        frame.expectedChecksum = want;
        frame.lengthOk = frame.lengthField == CanonicalLength(frame.body.size());
        frame.checksumOk = false;
        found = true;
    }

    // Nothing fits: report it in the shape of a three-digit field and a four-digit checksum.
    if (!found) {
        const std::size_t bodyStart = std::min<std::size_t>(n, 5);
        // A text too short for both parts gives its bytes to the checksum field and leaves the
        // body empty: with 7 bytes, 2 remain after position 5, so the body ends where it starts.
        const std::size_t bodyEnd = n - bodyStart >= 4 ? n - 4 : bodyStart;
        frame.lengthField.assign(text.substr(1, std::min<std::size_t>(n, 4) - 1));
        frame.sequenceChar = n > 4 ? text[4] : '\0';
        frame.body.assign(text.substr(bodyStart, bodyEnd - bodyStart));
        frame.checksumField.assign(text.substr(bodyEnd));
        frame.expectedChecksum = ConsoleChecksum(text.substr(0, bodyEnd));
        frame.lengthOk = frame.lengthField == CanonicalLength(frame.body.size());
        frame.checksumOk = frame.checksumField == frame.expectedChecksum;
    }
    checkSequence(frame);
    out.push_back(std::move(frame));
}

void FrameParser::checkSequence(ReceivedFrame& frame)
{
    const char c = frame.sequenceChar;
    frame.sequence = c >= '0' && c <= '9' ? c - '0' : -1;
    // The digits run 1 to 7 and wrap: after 3 comes 3 % 7 + 1 = 4, after 7 comes 1.
    frame.expectedSequence = previousSequence_ == 0 ? 0 : previousSequence_ % 7 + 1;
    const bool inRange = frame.sequence >= 1 && frame.sequence <= 7;
    frame.sequenceOk = inRange && (frame.expectedSequence == 0 || frame.sequence == frame.expectedSequence);
    // A wrong digit within 1..7 becomes the new reference: 5 after 3 fails, and 6 is wanted next.
    // A character outside the range changes nothing, so 4 is still wanted.
    if (inRange)
        previousSequence_ = frame.sequence;
}

} // namespace drav::sim
