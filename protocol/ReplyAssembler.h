// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <optional>

namespace drav {

// One reply of the sensor head, cut from the byte stream by its length field; or, with `skipped`
// set, a run of bytes that could not start a reply and were passed over to find the next one.
struct Reply {
    QByteArray bytes;     // all L + 10 bytes, the lead byte included; or the skipped bytes
    QString text;         // from the SOH byte up to the first zero byte, one character per byte;
                          // for skipped bytes all of them, one character per byte, zero bytes included
    bool whole = true;    // every byte was already there when the reply's first 8 bytes were;
                          // always true for skipped bytes
    bool skipped = false; // the bytes are no reply and must never be taken for one
    // For skipped bytes: how many were skipped. An item of a whole stretch of noise (NoiseStretch) keeps
    // only the first kMaxReplySize of them in `bytes` and `text`, and counts the rest here.
    qsizetype skippedCount = 0;
};

// Turns the bytes read from the head into whole replies. No socket and no thread: the receiver
// appends what it read, takes out every reply that is ready and waits for bytesWanted() more.
//
// A reply starts with a lead byte and SOH; its length field says how long it is, and every byte it
// covers stays in it, SOH bytes included. A start without SOH as its second byte, or whose length field
// holds no number, is skipped up to the byte before the next SOH (that byte leads the next reply), so
// that the console finds its footing after noise or a reply cut off by a reset. Skipped bytes come out
// in order as their own items, at most kMaxReplySize bytes each.
class ReplyAssembler {
public:
    // The receiver reads nothing until this many bytes of a reply are there: enough for the length field.
    static constexpr int kMinimumRead = 8;
    // A three-digit length field cannot say more, so no reply is ever longer than kMaxReplySize.
    static constexpr quint32 kMaxLength = 0xFFF;
    static constexpr qsizetype kMaxReplySize = qsizetype(kMaxLength) + 10;

    ReplyAssembler();

    void append(const char* data, qsizetype size);
    // The oldest reply (or run of skipped bytes) whose bytes are all there, or nothing.
    std::optional<Reply> takeReply();
    bool hasReply() const;
    // Bytes held and not yet handed out.
    qsizetype buffered() const;
    // How many more bytes must arrive before there is anything new to decide; 0 only while an item is
    // ready. A start is decided once 8 of its bytes are there; a skipped run ends with the next SOH.
    qsizetype bytesWanted() const;
    void clear();

    // Reads the three length bytes as "%x" would: blanks, a sign, "0x", hex digits up to the first other
    // byte. A negative value, which the head never means, counts as 0 so that no reply outgrows the buffer.
    static quint32 ParseLengthField(const char* threeBytes);
    // The same reading, or nothing when "%x" would find no number at all: no hex digit after the blanks,
    // the sign and the "0x" (whose 0 is a digit of its own, as "%x" takes it).
    static std::optional<quint32> ReadLengthField(const char* threeBytes);

private:
    struct Cut {
        qsizetype size;
        bool whole;
        bool skipped;
    };

    void cutReadyReplies();

    QByteArray m_buffer;
    qsizetype m_taken = 0;     // bytes at the front already handed out
    qsizetype m_cutEnd = 0;    // start of the first item that is not complete yet
    qsizetype m_cutSize = 0;   // its size once known to be a reply, else 0
    bool m_cutEndSeen = false; // that reply already had its first 8 bytes after an earlier append
    bool m_skipping = false;   // the bytes from m_cutEnd start no reply; the next SOH ends them
    qsizetype m_scanFrom = 0;  // where the search for that SOH goes on
    std::deque<Cut> m_ready;   // complete items from m_taken on, oldest first
};

// Joins the skipped items that follow one another into one item per stretch of noise, so that noise
// cannot fill the log with lines: the first item's bytes are kept (what its line shows), the bytes of the
// others are only counted. A stretch ends at the next reply, or at finish() (the stream ended). No socket
// and no thread: the receiver passes each item of the assembler through it.
class NoiseStretch {
public:
    void add(Reply item);
    // The next item to hand on, in order: a stretch that has ended, then the reply that ended it.
    std::optional<Reply> take();
    // Ends the pending stretch, so that take() hands it on.
    void finish();
    bool pending() const { return m_stretch.has_value(); }

private:
    std::optional<Reply> m_stretch;
    std::deque<Reply> m_ready; // at most a stretch and a reply
};

} // namespace drav
