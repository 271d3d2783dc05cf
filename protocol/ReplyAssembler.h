// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <optional>

namespace drav {

// One reply of the sensor head, cut from the byte stream by its length field.
struct Reply {
    QByteArray bytes;  // all L + 10 bytes, the lead byte included
    QString text;      // from the SOH byte up to the first zero byte, one character per byte
    bool whole = true; // every byte was already there when the reply's first 8 bytes were
    bool skipped = false; // bytes that cannot start a reply, skipped to find the next one
};

// Turns the bytes read from the head into whole replies. No socket and no thread: the receiver
// appends what it read, takes out every reply that is ready and waits for bytesWanted() more.
class ReplyAssembler {
public:
    // The receiver reads nothing until this many bytes of a reply are there: enough for the length field.
    static constexpr int kMinimumRead = 8;
    // A three-digit length field cannot say more, so no reply is ever longer than kMaxReplySize.
    static constexpr quint32 kMaxLength = 0xFFF;
    static constexpr qsizetype kMaxReplySize = qsizetype(kMaxLength) + 10;

    ReplyAssembler();

    void append(const char* data, qsizetype size);
    // The oldest reply whose bytes are all there, or nothing.
    std::optional<Reply> takeReply();
    bool hasReply() const;
    // Bytes held and not yet handed out in a reply.
    qsizetype buffered() const;
    // How many more bytes must arrive before there is anything new to decide; 0 only while a reply is ready.
    qsizetype bytesWanted() const;
    void clear();

    // Reads the three length bytes as "%x" would: blanks, a sign, "0x", hex digits up to the first other
    // byte. A negative value, which the head never means, counts as 0 so that no reply outgrows the buffer.
    static quint32 ParseLengthField(const char* threeBytes);

private:
    struct Cut {
        qsizetype size;
        bool whole;
    };

    void cutReadyReplies();

    QByteArray m_buffer;
    qsizetype m_taken = 0;      // bytes at the front already handed out in replies
    qsizetype m_cutEnd = 0;     // start of the first reply that is not complete yet
    bool m_cutEndSeen = false;  // that reply already had its first 8 bytes after an earlier append
    std::deque<Cut> m_ready;    // complete replies from m_taken on, oldest first
};

} // namespace drav
