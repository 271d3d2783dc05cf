// SPDX-License-Identifier: MIT
// The reply assembler fed any byte stream in any pieces. A marked piece is appended without taking
// the items out afterwards, so that several wait at once. Every reply and every run of skipped bytes,
// every answer of bytesWanted() and the "whole" flag are compared with a cut of the whole stream made
// here, and every byte must come out exactly once, in order.
#include "fuzz/ChunkedInput.h"
#include "protocol/ReplyAssembler.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using drav::ReplyAssembler;
using drav::fuzz::ChunkedInput;
using drav::fuzz::Piece;

constexpr std::size_t kMinimumRead = 8;
constexpr std::size_t kOverhead = 10;
constexpr std::size_t kMaxItem = std::size_t(ReplyAssembler::kMaxReplySize);
constexpr char kSoh = '\x01';

// The length field read as "%x" reads a three-character text: nothing when no number is there; a sign
// that makes it negative gives 0.
std::optional<std::size_t> LengthOf(const char* reply)
{
    char field[4] = {reply[2], reply[3], reply[4], '\0'};
    char* end = nullptr;
    const unsigned long value = std::strtoul(field, &end, 16);
    if (end == field)
        return std::nullopt;
    const char* p = field;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p == '-' ? 0 : std::size_t(value);
}

// The size of the reply that starts at `start`, or nothing when the start is to be skipped.
std::optional<std::size_t> ReplyAt(const std::string& stream, std::size_t start)
{
    if (stream[start + 1] != kSoh)
        return std::nullopt;
    const std::optional<std::size_t> length = LengthOf(stream.data() + start);
    return length ? std::optional<std::size_t>(*length + kOverhead) : std::nullopt;
}

struct Expected {
    std::size_t start = 0;
    std::size_t size = 0;
    bool skipped = false;
    std::size_t readyAt = 0; // the stream length from which on the item is decided
};

// Every complete item of the stream, cut from the front: a reply by its length field once 8 of its
// bytes are there; a start that is none up to the byte before the next SOH, at most kMaxItem bytes.
std::vector<Expected> CutStream(const std::string& stream, std::size_t& incompleteStart)
{
    std::vector<Expected> items;
    std::size_t start = 0;
    while (stream.size() - start >= kMinimumRead) {
        if (const std::optional<std::size_t> size = ReplyAt(stream, start)) {
            if (stream.size() - start < *size)
                break;
            items.push_back(Expected{start, *size, false, start + *size});
            start += *size;
            continue;
        }
        std::size_t soh = start + 2;
        while (soh < stream.size() && stream[soh] != kSoh)
            ++soh;
        if (soh < stream.size() && soh - 1 - start < kMaxItem) {
            items.push_back(Expected{start, soh - 1 - start, true, std::max(start + kMinimumRead, soh + 1)});
            start = soh - 1;
        } else if (stream.size() - start > kMaxItem) {
            // A run of the largest size is out as soon as the byte behind it is there, SOH or not.
            items.push_back(Expected{start, kMaxItem, true, start + kMaxItem + 1});
            start += kMaxItem;
        } else {
            break;
        }
    }
    incompleteStart = start;
    return items;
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
    std::size_t taken = 0;    // items handed out
    std::size_t takenEnd = 0; // stream offset behind the last item handed out
    std::size_t ready = 0;    // items complete in what was appended
    // Whether each reply came whole: all its bytes were there at the end of the first append after
    // which at least 8 of them were. Decided in order, as the appends reach each item.
    std::vector<bool> whole(expected.size(), false);
    std::size_t decided = 0;

    const auto takeAll = [&] {
        while (auto reply = assembler.takeReply()) {
            DRAV_FUZZ_CHECK(taken < expected.size());
            const Expected& cut = expected[taken];
            DRAV_FUZZ_CHECK(cut.start == takenEnd);
            DRAV_FUZZ_CHECK(reply->skipped == cut.skipped);
            DRAV_FUZZ_CHECK(std::size_t(reply->bytes.size()) == cut.size);
            DRAV_FUZZ_CHECK(cut.size >= 1 && cut.size <= kMaxItem);
            DRAV_FUZZ_CHECK(std::memcmp(reply->bytes.constData(), stream.data() + cut.start, cut.size) == 0);

            if (cut.skipped) {
                // Skipped bytes: every one of them as one character, zero bytes included; and the run
                // ends where a reply may begin, or at the largest size.
                DRAV_FUZZ_CHECK(std::size_t(reply->text.size()) == cut.size);
                for (std::size_t i = 0; i < cut.size; ++i)
                    DRAV_FUZZ_CHECK(reply->text[qsizetype(i)].unicode()
                                    == static_cast<unsigned char>(stream[cut.start + i]));
                const std::size_t next = cut.start + cut.size;
                DRAV_FUZZ_CHECK(cut.size == kMaxItem || (next + 1 < stream.size() && stream[next + 1] == kSoh));
                DRAV_FUZZ_CHECK(reply->whole);
            } else {
                DRAV_FUZZ_CHECK(reply->bytes[1] == kSoh);
                const std::optional<quint32> length = ReplyAssembler::ReadLengthField(reply->bytes.constData() + 2);
                DRAV_FUZZ_CHECK(length.has_value());
                DRAV_FUZZ_CHECK(*length <= ReplyAssembler::kMaxLength);
                DRAV_FUZZ_CHECK(*length == LengthOf(reply->bytes.constData()));
                DRAV_FUZZ_CHECK(std::size_t(reply->bytes.size()) == *length + kOverhead);

                // The text: one character per byte from byte 1 up to the first zero byte of the reply.
                std::size_t textSize = 0;
                while (1 + textSize < cut.size && stream[cut.start + 1 + textSize] != '\0')
                    ++textSize;
                DRAV_FUZZ_CHECK(std::size_t(reply->text.size()) == textSize);
                for (std::size_t i = 0; i < textSize; ++i)
                    DRAV_FUZZ_CHECK(reply->text[qsizetype(i)].unicode()
                                    == static_cast<unsigned char>(stream[cut.start + 1 + i]));
                DRAV_FUZZ_CHECK(reply->whole == whole[taken]);
            }

            takenEnd += cut.size;
            ++taken;
        }
        DRAV_FUZZ_CHECK(!assembler.hasReply());
    };

    const auto checkState = [&] {
        // Nothing lost and nothing twice: what was handed out plus what is held is what came in.
        DRAV_FUZZ_CHECK(std::size_t(assembler.buffered()) == appended - takenEnd);

        // Items that are cut and waiting, then the one being collected.
        while (ready < expected.size() && expected[ready].readyAt <= appended)
            ++ready;
        const std::size_t collecting = ready < expected.size() ? expected[ready].start : tailStart;
        DRAV_FUZZ_CHECK(assembler.hasReply() == (ready > taken));
        // Memory stays bounded whatever the head sends: beyond the waiting items, at most one item's bytes.
        DRAV_FUZZ_CHECK(std::size_t(assembler.buffered()) - (collecting - takenEnd) <= kMaxItem);

        const qsizetype wanted = assembler.bytesWanted();
        if (ready > taken) {
            DRAV_FUZZ_CHECK(wanted == 0);
            return;
        }
        DRAV_FUZZ_CHECK(wanted > 0);
        // A start once 8 of its bytes are there; a reply once all of them are; a skipped run with any
        // byte, which may be the SOH that ends it.
        const std::size_t have = appended - collecting;
        std::size_t need = 1;
        if (have < kMinimumRead)
            need = kMinimumRead - have;
        else if (const std::optional<std::size_t> size = ReplyAt(stream, collecting))
            need = *size - have;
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
