// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drav::sim {

// One unit that the head took from the console's byte stream: a command frame, a bare product setup
// text, or a run of bytes that was skipped while looking for the next SOH.
struct ReceivedFrame {
    std::string body;             // the frame body; the whole setup text; or the skipped bytes
    char sequenceChar = '\0';     // the byte in the sequence position ('\0' when the frame ended before it)
    int sequence = -1;            // that byte's value when it is a decimal digit, otherwise -1
    bool lengthOk = false;        // the length field is the canonical hex of the body length
    bool sequenceOk = false;      // digit 1..7 that follows the previous frame's digit
    bool checksumOk = false;      // the checksum field is what the console's rule gives
    bool bare = false;            // a product setup text: no SOH, no fields; the three checks count as passed
    bool garbage = false;         // skipped bytes; the three checks count as failed
    std::size_t index = 0;        // 1-based among the frames and setup texts of one stream; 0 for garbage
    int connection = 0;           // 1-based connection number, filled in by HeadSimulator
    std::string lengthField;      // as received
    int expectedSequence = 0;     // the digit that had to come; 0 when any of 1..7 would do
    std::string checksumField;    // as received
    std::string expectedChecksum; // the console's checksum of the bytes ahead of the checksum field
    std::size_t wireLength = 0;   // bytes of the stream that this unit took

    bool ok() const { return !garbage && lengthOk && sequenceOk && checksumOk; }
};

// The head's one-line report of a unit, e.g. `frame 3 seq 3 body "D0000" ok` or
// `frame 1 seq 1 body "+0001" bad checksum (got 01B4, want 01B3)`. Long bodies are cut in the line.
std::string DescribeFrame(const ReceivedFrame& frame);

// Cuts the console's byte stream into frames and checks each one. Pure: bytes in, units out.
//
// A frame is SOH, the body length in at least three hex digits (four or more only from 0x1000 on,
// so a field never starts with '0' beyond three digits), the sequence digit, the body and the byte
// sum of all of that in at least four hex digits. A frame whose checksum agrees at the position its
// length field gives is taken at once. One that does not is held until the next SOH, a call of
// flush() or kMaxBuffered bytes, and then diagnosed from the whole text: a split whose checksum
// agrees shows a wrong length field, otherwise the checksum is wrong.
//
// Bytes that are not an SOH between frames form a run that ends at the next SOH, at flush() or at
// kMaxRun bytes. A run that begins with '0' and holds only printable ASCII is a product setup text
// (the console sends it without any framing); any other run is garbage. The caller calls flush()
// when the console has gone quiet (the head uses a short idle gap) or the stream has ended.
//
// Sequence digits are checked per parser, that is per connection; the first frame may carry any
// digit 1..7 because the console's counter lives on across connections. After a wrong digit the
// next frame is expected to follow the digit received, so one lost frame costs one complaint.
class FrameParser {
public:
    static constexpr std::size_t kMaxBody = 0xFFFF; // four length digits at most
    static constexpr std::size_t kMaxRun = 0x10000;
    // The largest frame: SOH, four length digits, the digit, the body and a checksum field that even
    // a body of 0xFF bytes cannot widen past eight digits. Nothing beyond this is ever held.
    static constexpr std::size_t kMaxBuffered = 1 + 4 + 1 + kMaxBody + 8;

    std::vector<ReceivedFrame> feed(const char* data, std::size_t size);
    std::vector<ReceivedFrame> feed(std::string_view bytes) { return feed(bytes.data(), bytes.size()); }

    // The sender went quiet or the stream ended: whatever is held becomes one unit.
    std::vector<ReceivedFrame> flush();

    // Bytes held for a unit that is not complete yet; never more than kMaxBuffered after a call.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    enum class Fit { NotPlausible, NeedMore, Bad, Ok };
    struct Attempt {
        Fit fit = Fit::NotPlausible;
        std::size_t total = 0;
    };

    void process(std::vector<ReceivedFrame>& out);
    Attempt tryLayout(std::size_t digits) const;
    std::size_t findSoh();
    void consume(std::size_t count);
    void emitRun(std::string_view run, std::vector<ReceivedFrame>& out);
    void emitFrame(std::string_view text, std::size_t digits, std::vector<ReceivedFrame>& out);
    void emitSuspect(std::string_view text, std::vector<ReceivedFrame>& out);
    void checkSequence(ReceivedFrame& frame);
    std::string_view pending() const { return std::string_view(buffer_).substr(start_); }

    std::string buffer_;
    std::size_t start_ = 0;    // first byte of buffer_ not consumed yet
    std::size_t scanned_ = 1;  // bytes of the pending unit known to hold no SOH after its first byte
    int previousSequence_ = 0; // 0 until the first frame with a digit 1..7
    std::size_t count_ = 0;
};

} // namespace drav::sim
