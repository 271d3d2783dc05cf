// SPDX-License-Identifier: MIT
#include "protocol/ReplyAssembler.h"

#include <cstring>

namespace drav {

namespace {

// Reply bytes beyond the body: lead byte, SOH, three length digits, sequence character, four checksum characters.
constexpr qsizetype kFrameOverhead = 10;
constexpr qsizetype kLengthFieldOffset = 2;

int HexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// White space of the "C" locale only: a byte such as 0xA0 must not count as a blank on any machine.
bool IsBlank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

ReplyAssembler::ReplyAssembler()
{
    // Room for the largest reply and the start of the next, so a busy link does not reallocate.
    m_buffer.reserve(2 * kMaxReplySize);
}

quint32 ReplyAssembler::ParseLengthField(const char* threeBytes)
{
    constexpr int kWidth = 3;
    int i = 0;
    const auto at = [threeBytes](int index) { return static_cast<unsigned char>(threeBytes[index]); };

    while (i < kWidth && IsBlank(at(i)))
        ++i;
    bool negative = false;
    if (i < kWidth && (at(i) == '+' || at(i) == '-')) {
        negative = at(i) == '-';
        ++i;
    }
    if (i + 1 < kWidth && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X'))
        i += 2;

    quint32 value = 0;
    for (; i < kWidth; ++i) {
        const int digit = HexDigitValue(at(i));
        if (digit < 0)
            break;
        value = value * 16 + static_cast<quint32>(digit);
    }
    // "-FF" would otherwise ask for some four thousand million bytes and stall the link for good.
    return negative ? 0 : value;
}

void ReplyAssembler::append(const char* data, qsizetype size)
{
    if (size <= 0)
        return;
    Q_ASSERT(data);

    // Compact once per read, not once per reply: a chunk of many replies is then moved at most once.
    if (m_taken > 0) {
        const qsizetype rest = m_buffer.size() - m_taken;
        if (rest > 0)
            std::memmove(m_buffer.data(), m_buffer.constData() + m_taken, static_cast<size_t>(rest));
        m_buffer.resize(rest);
        m_cutEnd -= m_taken;
        m_taken = 0;
    }
    m_buffer.append(data, size);
    cutReadyReplies();
}

// Decides here, while the bytes of this read are counted, whether each reply came whole: the window
// orders the pause after a stop-run reply by it, so it must not depend on when the replies are taken.
void ReplyAssembler::cutReadyReplies()
{
    for (;;) {
        const qsizetype available = m_buffer.size() - m_cutEnd;
        if (available < kMinimumRead)
            return;
        const qsizetype size =
            qsizetype(ParseLengthField(m_buffer.constData() + m_cutEnd + kLengthFieldOffset)) + kFrameOverhead;
        if (available < size) {
            m_cutEndSeen = true;
            return;
        }
        m_ready.push_back(Cut{size, !m_cutEndSeen});
        m_cutEnd += size;
        m_cutEndSeen = false;
    }
}

std::optional<Reply> ReplyAssembler::takeReply()
{
    if (m_ready.empty())
        return std::nullopt;
    const Cut cut = m_ready.front();
    m_ready.pop_front();

    const char* const start = m_buffer.constData() + m_taken;
    // The lead byte is not text; a zero byte ends the text, but not the reply.
    const char* const textStart = start + 1;
    const qsizetype textRoom = cut.size - 1;
    const void* const zero = std::memchr(textStart, 0, static_cast<size_t>(textRoom));
    const qsizetype textSize = zero ? static_cast<const char*>(zero) - textStart : textRoom;

    Reply reply;
    reply.bytes = QByteArray(start, cut.size);
    reply.text = QString::fromLatin1(textStart, textSize);
    reply.whole = cut.whole;

    m_taken += cut.size;
    if (m_taken == m_buffer.size()) {
        // Everything handed out: start over at the front without moving a byte.
        m_buffer.resize(0);
        m_taken = 0;
        m_cutEnd = 0;
    }
    return reply;
}

bool ReplyAssembler::hasReply() const
{
    return !m_ready.empty();
}

qsizetype ReplyAssembler::buffered() const
{
    return m_buffer.size() - m_taken;
}

qsizetype ReplyAssembler::bytesWanted() const
{
    if (!m_ready.empty())
        return 0;
    const qsizetype available = m_buffer.size() - m_cutEnd;
    if (available < kMinimumRead)
        return kMinimumRead - available;
    const qsizetype size =
        qsizetype(ParseLengthField(m_buffer.constData() + m_cutEnd + kLengthFieldOffset)) + kFrameOverhead;
    return size - available;
}

void ReplyAssembler::clear()
{
    m_buffer.resize(0);
    m_taken = 0;
    m_cutEnd = 0;
    m_cutEndSeen = false;
    m_ready.clear();
}

} // namespace drav
