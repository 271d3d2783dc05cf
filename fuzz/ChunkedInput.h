// SPDX-License-Identifier: MIT
#pragma once
// The input layout shared by the targets that take a byte stream in pieces, as a socket hands it over.
//
//   byte 0        bits 0-2: n - 1, the number of size bytes that follow (1 to 8);
//                 bits 4-7 all set: the stream is the payload's first byte, then the rest of the
//                 payload a target-given number of times over, so that short inputs still reach the
//                 limits of long streams (one SOH ahead of a long run, say); else it is the payload
//   n size bytes  piece k takes size byte k mod n: (s & 0x7F) + 1 bytes, or all the rest for 0x7F;
//                 the high bit marks the piece (each target says what a marked piece does)
//   the rest      the payload

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace drav::fuzz {

// A broken invariant: say which, then abort so that libFuzzer keeps the input.
#define DRAV_FUZZ_CHECK(condition)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

struct Piece {
    std::size_t offset = 0; // into stream()
    std::size_t size = 0;
    bool marked = false;
};

class ChunkedInput {
public:
    ChunkedInput(const std::uint8_t* data, std::size_t size, std::size_t longRepeat)
    {
        if (size == 0)
            return;
        const std::size_t sizeBytes = std::size_t(data[0] & 0x07U) + 1;
        const std::size_t repeat = (data[0] & 0xF0U) == 0xF0U ? longRepeat : 1;
        const std::size_t head = 1 + sizeBytes < size ? 1 + sizeBytes : size;
        m_sizes.assign(data + 1, data + head);
        if (m_sizes.empty())
            m_sizes.push_back(0x7F);
        const char* const payload = reinterpret_cast<const char*>(data + head);
        const std::size_t payloadSize = size - head;
        if (payloadSize == 0)
            return;
        m_stream.reserve(1 + (payloadSize - 1) * repeat);
        m_stream.push_back(payload[0]);
        for (std::size_t i = 0; i < repeat; ++i)
            m_stream.append(payload + 1, payloadSize - 1);
    }

    const std::string& stream() const { return m_stream; }
    const char* at(const Piece& piece) const { return m_stream.data() + piece.offset; }

    // Calls `visit` with each piece in stream order. The pieces are made as they are visited: a
    // stream of small pieces would otherwise need a list larger than the stream.
    template <typename Visit>
    void forEachPiece(Visit visit) const
    {
        std::size_t offset = 0;
        for (std::size_t k = 0; offset < m_stream.size(); ++k) {
            const std::uint8_t s = m_sizes[k % m_sizes.size()];
            const std::size_t rest = m_stream.size() - offset;
            std::size_t length = (s & 0x7FU) == 0x7FU ? rest : std::size_t(s & 0x7FU) + 1;
            if (length > rest)
                length = rest;
            visit(Piece{offset, length, (s & 0x80U) != 0});
            offset += length;
        }
    }

private:
    std::vector<std::uint8_t> m_sizes;
    std::string m_stream;
};

} // namespace drav::fuzz
