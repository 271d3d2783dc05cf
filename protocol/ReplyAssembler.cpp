// SPDX-License-Identifier: MIT
#include "protocol/ReplyAssembler.h"

#include "protocol/HexField.h"

#include <cstring>

namespace drav {

namespace {

// Reply bytes beyond the body: lead byte, SOH, three length digits, sequence character, four checksum characters.
constexpr qsizetype kFrameOverhead = 10;
constexpr qsizetype kLengthFieldOffset = 2;
constexpr char kSoh = '\x01';

} // namespace

ReplyAssembler::ReplyAssembler()
{
    // Room for the largest reply and the start of the next, so a busy link does not reallocate.
    m_buffer.reserve(2 * kMaxReplySize);
}

quint32 ReplyAssembler::ParseLengthField(const char* threeBytes)
{
    return ReadLengthField(threeBytes).value_or(0);
}

std::optional<quint32> ReplyAssembler::ReadLengthField(const char* threeBytes)
{
    const auto unit = [threeBytes](int index) { return char16_t(static_cast<unsigned char>(threeBytes[index])); };
    const std::optional<HexField> field = ReadHexField(unit, 3);
    if (!field)
        return std::nullopt;
    // "-FF" would otherwise ask for some four thousand million bytes and stall the link for good.
    return field->negative ? 0 : field->magnitude;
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
        m_scanFrom = qMax<qsizetype>(m_scanFrom - m_taken, 0);
        m_taken = 0;
    }
    m_buffer.append(data, size);
    cutReadyReplies();
}

// Decides here, while the bytes of this read are counted, whether each reply came whole: the window
// orders the pause after a stop-run reply by it, so it must not depend on when the replies are taken.
// Every cut depends on the bytes alone, never on how the reads split them.
void ReplyAssembler::cutReadyReplies()
{
    for (;;) {
        const qsizetype available = m_buffer.size() - m_cutEnd;
        const char* const start = m_buffer.constData() + m_cutEnd;
        if (!m_skipping) {
            if (available < kMinimumRead)
                return;
            if (m_cutSize == 0) {
                const std::optional<quint32> length
                    = start[1] == kSoh ? ReadLengthField(start + kLengthFieldOffset) : std::nullopt;
                if (length) {
                    m_cutSize = qsizetype(*length) + kFrameOverhead;
                } else {
                    m_skipping = true;
                    m_scanFrom = m_cutEnd + 2;
                }
            }
            if (!m_skipping) {
                if (available < m_cutSize) {
                    m_cutEndSeen = true;
                    return;
                }
                m_ready.push_back(Cut{m_cutSize, !m_cutEndSeen, false});
                m_cutEnd += m_cutSize;
                m_cutSize = 0;
                m_cutEndSeen = false;
                continue;
            }
        }

        // The run stops short of the byte ahead of the next SOH, which may lead the next reply. A run
        // longer than the largest reply goes out in parts, so that noise cannot fill the memory.
        const qsizetype searchEnd = qMin(m_buffer.size(), m_cutEnd + kMaxReplySize + 2);
        const void* const soh = m_scanFrom < searchEnd
            ? std::memchr(m_buffer.constData() + m_scanFrom, kSoh, size_t(searchEnd - m_scanFrom))
            : nullptr;
        qsizetype skipped = 0;
        if (soh)
            skipped = static_cast<const char*>(soh) - start - 1;
        else if (available > kMaxReplySize)
            skipped = kMaxReplySize; // the same whether or not the next byte is an SOH
        if (skipped == 0) {
            m_scanFrom = m_buffer.size();
            return;
        }
        m_ready.push_back(Cut{skipped, true, true});
        m_cutEnd += skipped;
        m_skipping = false;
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
    Reply reply;
    reply.bytes = QByteArray(start, cut.size);
    reply.whole = cut.whole;
    reply.skipped = cut.skipped;
    reply.skippedCount = cut.skipped ? cut.size : 0;
    if (cut.skipped) {
        // Shown whole: a zero byte in noise is worth seeing, and nothing follows it in a reply's text.
        reply.text = QString::fromLatin1(start, cut.size);
    } else {
        // The lead byte is not text; a zero byte ends the text, but not the reply.
        const char* const textStart = start + 1;
        const qsizetype textRoom = cut.size - 1;
        const void* const zero = std::memchr(textStart, 0, static_cast<size_t>(textRoom));
        const qsizetype textSize = zero ? static_cast<const char*>(zero) - textStart : textRoom;
        reply.text = QString::fromLatin1(textStart, textSize);
    }

    m_taken += cut.size;
    if (m_taken == m_buffer.size()) {
        // Everything handed out: start over at the front without moving a byte.
        m_buffer.resize(0);
        m_taken = 0;
        m_cutEnd = 0;
        m_scanFrom = 0;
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
    // Any byte may be the SOH that ends a skipped run.
    if (m_skipping)
        return 1;
    const qsizetype available = m_buffer.size() - m_cutEnd;
    if (available < kMinimumRead)
        return kMinimumRead - available;
    return m_cutSize - available;
}

void ReplyAssembler::clear()
{
    m_buffer.resize(0);
    m_taken = 0;
    m_cutEnd = 0;
    m_cutSize = 0;
    m_cutEndSeen = false;
    m_skipping = false;
    m_scanFrom = 0;
    m_ready.clear();
}

void NoiseStretch::add(Reply item)
{
    if (item.skipped) {
        if (m_stretch)
            m_stretch->skippedCount += item.skippedCount;
        else
            m_stretch = std::move(item);
        return;
    }
    finish();
    m_ready.push_back(std::move(item));
}

std::optional<Reply> NoiseStretch::take()
{
    if (m_ready.empty())
        return std::nullopt;
    Reply item = std::move(m_ready.front());
    m_ready.pop_front();
    return item;
}

void NoiseStretch::finish()
{
    if (!m_stretch)
        return;
    m_ready.push_back(std::move(*m_stretch));
    m_stretch.reset();
}

} // namespace drav
