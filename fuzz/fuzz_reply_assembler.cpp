// SPDX-License-Identifier: MIT
// The reply assembler fed any byte stream in any pieces. A marked piece is appended without taking
// the replies out afterwards, so that several replies wait at once. Every reply, every answer of
// bytesWanted() and the "whole" flag are compared with a cut of the whole stream made here.
#include "fuzz/ChunkedInput.h"
#include "protocol/ReplyAssembler.h"

#include <QByteArray>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using drav::ReplyAssembler;
using drav::fuzz::ChunkedInput;
using drav::fuzz::Piece;

constexpr std::size_t kMinimumRead = 8;
constexpr std::size_t kOverhead = 10;

// The length field read as "%x" reads a three-character text; a sign that makes it negative gives 0.
std::size_t LengthOf(const char* reply)
{
    char field[4] = {reply[2], reply[3], reply[4], '\0'};
    const char* p = field;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return 0;
    return std::strtoul(field, nullptr, 16);
}

struct Expected {
    std::size_t start = 0;
    std::size_t size = 0;
};

// Every complete reply of the stream, cut by its length field from the front.
std::vector<Expected> CutStream(const std::string& stream, std::size_t& incompleteStart)
{
    std::vector<Expected> replies;
    std::size_t start = 0;
    while (stream.size() - start >= kMinimumRead) {
        const std::size_t size = LengthOf(stream.data() + start) + kOverhead;
        if (stream.size() - start < size)
            break;
        replies.push_back(Expected{start, size});
        start += size;
    }
    incompleteStart = start;
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Four times over makes several replies of the largest size from one input.
    const ChunkedInput input(data, size, 4);
    const std::string& stream = input.stream();
    std::size_t tailStart = 0;
    const std::vector<Expected> expected = CutStream(stream, tailStart);

    ReplyAssembler assembler;
    std::size_t appended = 0;
    std::size_t taken = 0;     // replies handed out
    std::size_t takenEnd = 0;  // stream offset behind the last reply handed out
    std::size_t ready = 0;     // replies complete in what was appended
    // Whether each reply came whole: all its bytes were there at the end of the first append after
    // which at least 8 of them were. Decided in order, as the appends reach each reply.
    std::vector<bool> whole(expected.size(), false);
    std::size_t decided = 0;

    const auto takeAll = [&] {
        while (auto reply = assembler.takeReply()) {
            DRAV_FUZZ_CHECK(taken < expected.size());
            const Expected& cut = expected[taken];
            DRAV_FUZZ_CHECK(cut.start == takenEnd);
            DRAV_FUZZ_CHECK(std::size_t(reply->bytes.size()) == cut.size);
            DRAV_FUZZ_CHECK(std::memcmp(reply->bytes.constData(), stream.data() + cut.start, cut.size) == 0);
            const quint32 length = ReplyAssembler::ParseLengthField(reply->bytes.constData() + 2);
            DRAV_FUZZ_CHECK(length <= ReplyAssembler::kMaxLength);
            DRAV_FUZZ_CHECK(length == LengthOf(reply->bytes.constData()));
            DRAV_FUZZ_CHECK(std::size_t(reply->bytes.size()) == length + kOverhead);

            // The text: one character per byte from byte 1 up to the first zero byte of the reply.
            std::size_t textSize = 0;
            while (1 + textSize < cut.size && stream[cut.start + 1 + textSize] != '\0')
                ++textSize;
            DRAV_FUZZ_CHECK(std::size_t(reply->text.size()) == textSize);
            for (std::size_t i = 0; i < textSize; ++i)
                DRAV_FUZZ_CHECK(reply->text[qsizetype(i)].unicode()
                                == static_cast<unsigned char>(stream[cut.start + 1 + i]));
            DRAV_FUZZ_CHECK(reply->whole == whole[taken]);

            takenEnd += cut.size;
            ++taken;
        }
        DRAV_FUZZ_CHECK(!assembler.hasReply());
    };

    const auto checkState = [&] {
        // Nothing lost and nothing twice: what was handed out plus what is held is what came in.
        DRAV_FUZZ_CHECK(std::size_t(assembler.buffered()) == appended - takenEnd);

        // Replies that are cut and waiting, then the one being collected.
        while (ready < expected.size() && expected[ready].start + expected[ready].size <= appended)
            ++ready;
        const std::size_t collecting = ready < expected.size() ? expected[ready].start : tailStart;
        DRAV_FUZZ_CHECK(assembler.hasReply() == (ready > taken));
        DRAV_FUZZ_CHECK(std::size_t(assembler.buffered()) - (collecting - takenEnd)
                        < std::size_t(ReplyAssembler::kMaxReplySize));

        const qsizetype wanted = assembler.bytesWanted();
        if (ready > taken) {
            DRAV_FUZZ_CHECK(wanted == 0);
            return;
        }
        DRAV_FUZZ_CHECK(wanted > 0);
        const std::size_t have = appended - collecting;
        const std::size_t need =
            have < kMinimumRead ? kMinimumRead - have : LengthOf(stream.data() + collecting) + kOverhead - have;
        DRAV_FUZZ_CHECK(std::size_t(wanted) == need);
    };

    checkState();
    input.forEachPiece([&](const Piece& piece) {
        assembler.append(input.at(piece), qsizetype(piece.size));
        appended += piece.size;
        for (; decided < expected.size() && expected[decided].start + kMinimumRead <= appended; ++decided)
            whole[decided] = appended >= expected[decided].start + expected[decided].size;
        checkState();
        if (!piece.marked) {
            takeAll();
            checkState();
        }
    });
    DRAV_FUZZ_CHECK(decided == expected.size());
    takeAll();
    checkState();
    DRAV_FUZZ_CHECK(taken == expected.size());
    DRAV_FUZZ_CHECK(takenEnd == tailStart);
    DRAV_FUZZ_CHECK(std::size_t(assembler.buffered()) == stream.size() - tailStart);

    assembler.clear();
    DRAV_FUZZ_CHECK(assembler.buffered() == 0 && !assembler.hasReply());
    DRAV_FUZZ_CHECK(assembler.bytesWanted() == qsizetype(kMinimumRead));
    return 0;
}
