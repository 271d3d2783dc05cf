// SPDX-License-Identifier: MIT
#include "protocol/ReplyAssembler.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <functional>
#include <limits>

using drav::Reply;
using drav::ReplyAssembler;

namespace {

// Replies written out byte by byte below: lead byte, SOH, length field, sequence character, body, checksum.
// The checksums are what the head would send, but the console does not look at them.
const QByteArray kReply15("\x06\x01"
                          "005"
                          "1"
                          "+0001"
                          "01B3"); // L = 5
// The constant's name gives the whole size: six bytes ahead of the body, the body, and four of
// checksum, so L = 9 makes 9 + 10 = 19 bytes. The literal is cut after the escape because a hex
// escape takes in all hex digits that follow; written in one piece, the length digits would become
// part of \x01.
const QByteArray kReply19("\x06\x01"
                          "009"
                          "2"
                          "H42680000"
                          "02A8"); // L = 9
// The smallest reply there is. With no body, its 8th byte is already the second checksum digit, so
// just two bytes are left to wait for once the length has been looked at.
const QByteArray kReply10("\x06\x01"
                          "000"
                          "3"
                          ""
                          "00C4"); // L = 0

// Puts the parts together in wire order without checking them. The caller must make the length
// field agree with the body's size, or the next reply in a stream is cut in the wrong place.
QByteArray makeReply(const QByteArray& lengthField, const QByteArray& body, char sequence = '1', char lead = '\x06',
                     const QByteArray& checksum = QByteArray("0000"))
{
    QByteArray reply;
    reply += lead;
    reply += '\x01';
    reply += lengthField;
    reply += sequence;
    reply += body;
    reply += checksum;
    return reply;
}

// Letters from A to Z over and over, starting at the letter that salt picks: salt 0 begins with
// "ABC", salt 3 with "DEF". The body holds no zero byte and no SOH, so the text of such a reply is
// not cut short, and bodies with different salts differ where they overlap unless the salts are a
// multiple of 26 apart.
QByteArray printableBody(qsizetype size, int salt)
{
    // The bytes are left unset here because the loop below writes all of them.
    QByteArray body(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        body[i] = static_cast<char>('A' + (i + salt) % 26);
    return body;
}

// Takes items until takeReply() gives an empty optional. Afterwards the assembler holds at most an
// unfinished item, which is the state in which the tests look at buffered() and bytesWanted().
QList<Reply> takeAll(ReplyAssembler& assembler)
{
    QList<Reply> replies;
    while (auto reply = assembler.takeReply())
        replies.append(*reply);
    return replies;
}

// A stream of many replies with the length field written in every form the head might use.
struct Stream {
    QByteArray bytes;
    // Total size of each reply in stream order. The replies lie end to end, so a reply starts at
    // the sum of the sizes before it.
    QList<qsizetype> sizes;
};

// The same seed gives the same stream. There are no bytes between the replies, so one wrongly read
// length shifts all the cuts after it and the comparison with sizes fails.
Stream randomStream(QRandomGenerator& random, int count)
{
    Stream stream;
    for (int n = 0; n < count; ++n) {
        // Mostly short replies, now and then one up to the largest.
        const quint32 length
            = random.bounded(10) == 0 ? random.bounded(ReplyAssembler::kMaxLength + 1) : random.bounded(48u);
        QByteArray field;
        // Four spellings of one number. A length of 10 comes out as "00A", "00a", two blanks and
        // "A", or "0xa". All are three bytes long, which the fixed place of the sequence character
        // needs.
        switch (random.bounded(4)) {
        case 0:
            field = QByteArray::number(length, 16).toUpper().rightJustified(3, '0');
            break;
        case 1:
            field = QByteArray::number(length, 16).rightJustified(3, '0');
            break;
        case 2:
            field = QByteArray::number(length, 16).toUpper().rightJustified(3, ' ');
            break;
        default:
            // The same length with a "0x" prefix where it fits, otherwise plain.
            field = length < 16 ? QByteArray("0x") + QByteArray::number(length, 16)
                                : QByteArray::number(length, 16).rightJustified(3, '0');
            break;
        }
        QByteArray body(length, Qt::Uninitialized);
        for (quint32 i = 0; i < length; ++i)
            body[i] = static_cast<char>(random.bounded(256)); // zero bytes and length-like digits included
        // The lead byte may have any value, SOH included, because a reply is recognised by its
        // second byte and its length field, not by its first byte.
        const char lead = static_cast<char>(random.bounded(256));
        stream.bytes += makeReply(field, body, static_cast<char>('1' + n % 7), lead);
        // Ten bytes surround the body: lead, SOH, three for the length, one for the sequence
        // character and four for the checksum. A length of 5 gives 15.
        stream.sizes.append(qsizetype(length) + 10);
    }
    return stream;
}

// Noise and replies taken turn about, each noise run followed by a reply led by 0x06, so that what
// must come out is known from how the stream was made: every noise run skipped (in parts of at most
// the largest reply's size), every reply whole, SOH bytes in the bodies included.
struct NoisyStream {
    QByteArray bytes;
    QList<qsizetype> sizes;
    // Runs in parallel with sizes, one entry per item: true for a part of a noise run, false for a
    // reply.
    QList<bool> skipped;
};

// A round adds a noise run or none, and then a reply. Two noise runs therefore never touch, which
// matters because the assembler could not tell where one ends and the next begins and would give
// them out as one.
NoisyStream noisyStream(QRandomGenerator& random, int count)
{
    NoisyStream stream;
    for (int n = 0; n < count; ++n) {
        if (random.bounded(2) == 0) {
            // Mostly short runs, now and then one longer than the largest reply.
            qsizetype noise = random.bounded(8) == 0 ? 1 + random.bounded(9000) : 1 + random.bounded(20);
            while (noise > 0) {
                // Works out the cuts that the assembler must make. A run of 9000 bytes is expected
                // as 4105, 4105 and 790.
                const qsizetype part = qMin(noise, ReplyAssembler::kMaxReplySize);
                for (qsizetype i = 0; i < part; ++i) {
                    char c = static_cast<char>(random.bounded(256));
                    // An SOH in the noise could open a reply if the three bytes after it happened
                    // to read as a number. The expected sizes would then be wrong, so the value is
                    // swapped for one that starts nothing.
                    if (c == '\x01')
                        c = '\x02';
                    stream.bytes += c;
                }
                stream.sizes.append(part);
                stream.skipped.append(true);
                noise -= part;
            }
        }
        // Both upper bounds are exclusive: the short case gives 0 to 47, and the + 1 in the long
        // case lets the largest length itself occur.
        const quint32 length
            = random.bounded(10) == 0 ? random.bounded(ReplyAssembler::kMaxLength + 1) : random.bounded(48u);
        QByteArray body(length, Qt::Uninitialized);
        for (quint32 i = 0; i < length; ++i)
            body[i] = static_cast<char>(random.bounded(256));
        stream.bytes += makeReply(QByteArray::number(length, 16).rightJustified(3, '0'), body);
        stream.sizes.append(qsizetype(length) + 10);
        stream.skipped.append(false);
    }
    return stream;
}

// Feeds `stream` to a new assembler in the pieces that `nextPiece` gives (0: as bytesWanted() asks,
// checking that one byte less decides nothing) and takes every item out after each piece.
template <typename NextPiece>
QList<Reply> feed(const QByteArray& stream, NextPiece nextPiece)
{
    // A fresh assembler for each call, so that runs with different pieces start from the same
    // state and their results can be compared.
    ReplyAssembler assembler;
    QList<Reply> out;
    qsizetype fed = 0;
    while (fed < stream.size()) {
        qsizetype piece = nextPiece();
        if (piece == 0) {
            // Positive at this point: a new assembler asks for 8, and the check at the end of the
            // loop returns if the answer drops to 0 or below.
            piece = assembler.bytesWanted();
            // With one byte wanted there is nothing to hold back, and near the end of the stream
            // the assembler may ask for more than is left. In both cases the plain append below
            // does the work.
            if (piece > 1 && fed + piece <= stream.size()) {
                assembler.append(stream.constData() + fed, piece - 1);
                fed += piece - 1;
                // One byte short of the request, nothing may be ready and exactly one byte must
                // still be wanted. If 8 are asked for, 7 go in first and the answer must then be
                // 1.
                if (assembler.hasReply() || assembler.bytesWanted() != 1) {
                    qWarning("asked for %lld bytes, but %lld decided", qlonglong(piece), qlonglong(piece - 1));
                    // The empty list makes the count comparison fail in a caller that expects
                    // items, and the warning above says why.
                    return {};
                }
                // The byte held back goes in through the common path below, so the items it
                // completes are taken out there.
                piece = 1;
            }
        }
        // The last piece may reach past the end of the stream, and append() must get no more bytes
        // than the stream still has.
        piece = qMin(piece, stream.size() - fed);
        assembler.append(stream.constData() + fed, piece);
        fed += piece;
        out += takeAll(assembler);
        // With everything taken out, the assembler has to ask for at least one byte. A receiver
        // told to wait for 0 bytes would gain nothing from waiting, and in the mode that follows
        // bytesWanted() this loop would feed empty pieces without end.
        if (assembler.bytesWanted() <= 0) {
            qWarning("nothing ready, yet bytesWanted() is %lld", qlonglong(assembler.bytesWanted()));
            return {};
        }
    }
    // Bytes of an item still unfinished at the end of the stream are not in this list; they go
    // away with the assembler.
    return out;
}

} // namespace

// Qt Test calls the private slots by name. For a slot X it first runs X_data(), which fills a
// table, and then runs X() once per row, where QFETCH reads the row's columns. The class has no
// fields: each test makes its own assembler, so rows and tests do not depend on their order.
class TestReplyAssembler : public QObject {
    Q_OBJECT

private slots:
    // The _data suffix ties a table to its test. If one of the two is renamed alone, the test runs
    // without its rows and QFETCH finds no data.
    void parseLengthField_data();
    void parseLengthField();
    void repliesFromOneAppend_data();
    void repliesFromOneAppend();
    void repliesFromPieces_data();
    void repliesFromPieces();
    void largestReplyInRandomChunks_data();
    void largestReplyInRandomChunks();
    void manyRepliesInOneAppend_data();
    void manyRepliesInOneAppend();
    void randomStreamInRandomChunks_data();
    void randomStreamInRandomChunks();
    void feedingBytesWantedWakesExactlyOnTime_data();
    void feedingBytesWantedWakesExactlyOnTime();
    void clearForgetsEverything_data();
    void clearForgetsEverything();
    void skipsWhatStartsNoReply_data();
    void skipsWhatStartsNoReply();
    void longLengthThenSilenceThenGoodReplies_data();
    void longLengthThenSilenceThenGoodReplies();
    void wholeAfterSkippedBytes_data();
    void wholeAfterSkippedBytes();
    void noisyStreamInAnyPieces_data();
    void noisyStreamInAnyPieces();
};

void TestReplyAssembler::parseLengthField_data()
{
    // The column names and types must match the QFETCH lines of the test exactly, as the values
    // are looked up by name and checked by type while the test runs.
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<quint32>("expected");
    QTest::addColumn<bool>("number"); // sscanf found a number: it returned 1, not 0 or EOF

    // Values and whether a number was found, from glibc's sscanf(field, "%x", &value) on the three bytes,
    // run separately.
    QTest::newRow("000") << QByteArray("000") << 0u << true;
    QTest::newRow("00A") << QByteArray("00A") << 10u << true;
    QTest::newRow("00a lower case") << QByteArray("00a") << 10u << true;
    QTest::newRow("aBc mixed case") << QByteArray("aBc") << 2748u << true;
    // Three hex digits: 1 * 256 + 1 * 16 + 2 = 274.
    QTest::newRow("112 measurement") << QByteArray("112") << 274u << true;
    QTest::newRow("FFF largest") << QByteArray("FFF") << 4095u << true;
    QTest::newRow("fff largest lower case") << QByteArray("fff") << 4095u << true;
    // White space ahead of the number is skipped but still takes up one of the three bytes,
    // leaving two digits: 1 * 16 + 10 = 26.
    QTest::newRow("' 1A' leading blank") << QByteArray(" 1A") << 26u << true;
    QTest::newRow("'1A ' trailing blank") << QByteArray("1A ") << 26u << true;
    QTest::newRow("'  7' two blanks") << QByteArray("  7") << 7u << true;
    // This row and the next two go through the other white space characters that "%x" skips: tab,
    // line feed, carriage return, vertical tab and form feed.
    QTest::newRow("tab 0F") << QByteArray("\t0F") << 15u << true;
    QTest::newRow("LF CR 5") << QByteArray("\n\r5") << 5u << true;
    QTest::newRow("VT FF A") << QByteArray("\v\fA") << 10u << true;
    // Reading stops at the first byte that cannot belong to the number, and what was read up to
    // there counts. The 2 after the blank is ignored.
    QTest::newRow("'1 2' stops at blank") << QByteArray("1 2") << 1u << true;
    QTest::newRow("1G2 stops at G") << QByteArray("1G2") << 1u << true;
    // An x is part of a prefix only straight after a leading 0. Here it ends the number, so the
    // value is F0, which is 240.
    QTest::newRow("F0x stops at x") << QByteArray("F0x") << 240u << true;
    QTest::newRow("+FF plus sign") << QByteArray("+FF") << 255u << true;
    QTest::newRow("0x1 prefix") << QByteArray("0x1") << 1u << true;
    QTest::newRow("0XF prefix upper case") << QByteArray("0XF") << 15u << true;
    // The 0 ahead of the x already makes a number. That leaves a found value of 0, which is not
    // the same as finding none: such a field starts a reply with an empty body.
    QTest::newRow("0xg prefix without digit") << QByteArray("0xg") << 0u << true;
    QTest::newRow("'0x ' prefix without digit") << QByteArray("0x ") << 0u << true;
    QTest::newRow("+0x sign and prefix") << QByteArray("+0x") << 0u << true;
    QTest::newRow("00x") << QByteArray("00x") << 0u << true;
    QTest::newRow("-00 negative zero") << QByteArray("-00") << 0u << true;
    // From here on come fields in which no digit can be reached. They expect 0 from
    // ParseLengthField() like the zeros above, and differ from them in the last column.
    QTest::newRow("G12 no digit") << QByteArray("G12") << 0u << false;
    QTest::newRow("ZZZ no digit") << QByteArray("ZZZ") << 0u << false;
    QTest::newRow("x12 no digit") << QByteArray("x12") << 0u << false;
    QTest::newRow("three blanks") << QByteArray("   ") << 0u << false;
    QTest::newRow("--1 two signs") << QByteArray("--1") << 0u << false;
    QTest::newRow("+-1 two signs") << QByteArray("+-1") << 0u << false;
    // The size 3 is needed because a QByteArray made from a plain literal ends at the first zero
    // byte and would be empty here. The literal is split because "\012" would be one octal escape,
    // a line feed, and not a zero byte followed by two digits.
    QTest::newRow("zero byte first") << QByteArray("\0"
                                                   "12",
                                                   3)
                                     << 0u << false;
    // A zero byte in the middle ends the number like any other byte that is no digit, so the 2
    // behind it is not read.
    QTest::newRow("zero byte in the middle") << QByteArray("1\0"
                                                           "2",
                                                           3)
                                             << 1u << true;
    // In Latin-1 this byte is a no-break space. A parser that skipped it as white space would read
    // "12" and give 18. The split keeps the digits out of the hex escape.
    QTest::newRow("0xA0 is no blank") << QByteArray("\xA0"
                                                    "12")
                                      << 0u << false;
    // A sign has to be followed directly by a digit. This row and the next two have nothing, a
    // blank or an x there.
    QTest::newRow("'+  ' sign alone") << QByteArray("+  ") << 0u << false;
    QTest::newRow("'- 1' blank after the sign") << QByteArray("- 1") << 0u << false;
    QTest::newRow("' +x' sign and x") << QByteArray(" +x") << 0u << false;
    QTest::newRow("' 0x' blank and prefix") << QByteArray(" 0x") << 0u << true;
    // sscanf gives 0xFFFFFFFF, 0xFFFFFF01, 0xFFFFFFF6 and 0xFFFFFFFF here; the console takes 0 instead,
    // so that no reply can ask for more than the largest length field allows.
    QTest::newRow("-01 taken as 0") << QByteArray("-01") << 0u << true;
    // The last column stays true for the negative fields. They start a reply of ten bytes and are
    // not skipped as noise, although their value is replaced by 0.
    QTest::newRow("-FF taken as 0") << QByteArray("-FF") << 0u << true;
    QTest::newRow("-0A taken as 0") << QByteArray("-0A") << 0u << true;
    QTest::newRow("' -1' taken as 0") << QByteArray(" -1") << 0u << true;
}

void TestReplyAssembler::parseLengthField()
{
    QFETCH(QByteArray, field);
    QFETCH(quint32, expected);
    QFETCH(bool, number);
    // Catches a row whose literal was cut at a zero byte because its size was left out.
    QCOMPARE_EQ(field.size(), 3);

    // Followed by hex digits, so that a parser reading past the third byte gives a wrong value.
    const QByteArray withFollowingBytes = field + QByteArray("ABC");
    // Three blanks show what the added digits do: a parser without a limit would skip the blanks,
    // read "ABC" and give 2748 where 0 is expected.
    QCOMPARE_EQ(ReplyAssembler::ParseLengthField(withFollowingBytes.constData()), expected);
    // A field without a number makes its start no reply start.
    const std::optional<quint32> read = ReplyAssembler::ReadLengthField(withFollowingBytes.constData());
    // ParseLengthField() gives 0 for "000" and for "ZZZ" alike. ReadLengthField() tells them
    // apart: it holds a 0 for the first and is empty for the second.
    QCOMPARE_EQ(read.has_value(), number);
    // An empty optional must not be read through, so the value is compared only where a number is
    // expected; the line above has made sure that one is there.
    if (number)
        QCOMPARE_EQ(*read, expected);
}

// Each row is fed in one append. The leftover column is what stays buffered once all replies are
// out, and wanted follows from it: below 8 bytes it is 8 minus the leftover, from 8 on it is the
// announced size minus the leftover. The texts begin at the SOH, as the lead byte is not part of
// them, and end ahead of the first zero byte.
void TestReplyAssembler::repliesFromOneAppend_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<qsizetype>("leftover");
    QTest::addColumn<qsizetype>("wanted");

    QTest::newRow("whole reply, L = 5") << kReply15 << QList<QByteArray>{kReply15}
                                        << QStringList{QStringLiteral("\x01"
                                                                      "0051+000101B3")}
                                        << qsizetype(0) << qsizetype(8);

    const QByteArray reply00A("\x06\x01"
                              "00A"
                              "1"
                              "ABCDEFGHIJ"
                              "0000");
    // 00A is ten in hex, so the reply takes 10 + 10 = 20 bytes. The three bytes behind it begin
    // the next reply and leave 8 - 3 = 5 wanted.
    QTest::newRow("length 00A is a 20-byte reply") << reply00A
            + QByteArray("\x06\x01"
                         "0") << QList<QByteArray>{reply00A}
                                                   << QStringList{QStringLiteral("\x01"
                                                                                 "00A1ABCDEFGHIJ0000")}
                                                   << qsizetype(3) << qsizetype(5);

    const QByteArray replyLower("\x06\x01"
                                "00c"
                                "1"
                                "abcdefghijkl"
                                "1f2e");
    // The second reply is there to show the cut: if 00c were not read as 12, the first reply would
    // not be 22 bytes long and the second would come out damaged.
    QTest::newRow("lower-case length 00c") << replyLower + kReply10 << QList<QByteArray>{replyLower, kReply10}
                                           << QStringList{QStringLiteral("\x01"
                                                                         "00c1abcdefghijkl1f2e"),
                                                          QStringLiteral("\x01"
                                                                         "000300C4")}
                                           << qsizetype(0) << qsizetype(8);

    const QByteArray replyBlank = makeReply(QByteArray(" 1A"), printableBody(26, 0));
    QCOMPARE_EQ(replyBlank.size(), 36);
    QTest::newRow("' 1A' with a leading blank is 36 bytes")
        << replyBlank + kReply10 << QList<QByteArray>{replyBlank, kReply10}
        << QStringList{QStringLiteral("\x01"
                                      " 1A1ABCDEFGHIJKLMNOPQRSTUVWXYZ0000"),
                       QStringLiteral("\x01"
                                      "000300C4")}
        << qsizetype(0) << qsizetype(8);

    // A negative length must not make the assembler wait for ever; the reply is 10 bytes and the next intact.
    for (const char* field : {"-01", "-FF", "-0A"}) {
        // The body is empty because the value counts as 0. Taken at face value, "-01" would be
        // 0xFFFFFFFF and the reply would never be complete.
        const QByteArray negative = makeReply(QByteArray(field), QByteArray());
        QTest::addRow("%s taken as 0", field)
            << negative + kReply19 << QList<QByteArray>{negative, kReply19}
            << QStringList{QStringLiteral("\x01") + QLatin1String(field) + QStringLiteral("10000"),
                           QStringLiteral("\x01"
                                          "0092H4268000002A8")}
            << qsizetype(0) << qsizetype(8);
    }

    // The size of 15 is given because the literal holds a zero byte: 2 + 3 + 1 + 5 + 4. Without it
    // the array would end after "AB".
    const QByteArray zeroInBody("\x06\x01"
                                "005"
                                "1"
                                "AB\0DE"
                                "0000",
                                15);
    const QByteArray afterZero("\x06\x01"
                               "002"
                               "3"
                               "XY"
                               "0000");
    // The reply's bytes keep all 15, while its text stops ahead of the zero byte. The cut between
    // replies goes by the length field, so the reply after it must come out untouched.
    QTest::newRow("zero byte in the body cuts the text, not the reply")
        << zeroInBody + afterZero << QList<QByteArray>{zeroInBody, afterZero}
        << QStringList{QStringLiteral("\x01"
                                      "0051AB"),
                       QStringLiteral("\x01"
                                      "0023XY0000")}
        << qsizetype(0) << qsizetype(8);

    // The literal is split after the zero byte so that the last digit cannot join the octal
    // escape. The text then ends after two of the four checksum digits.
    const QByteArray zeroInChecksum("\x06\x01"
                                    "002"
                                    "1"
                                    "OK"
                                    "00\0"
                                    "0",
                                    12);
    QTest::newRow("zero byte in the checksum position") << zeroInChecksum << QList<QByteArray>{zeroInChecksum}
                                                        << QStringList{QStringLiteral("\x01"
                                                                                      "0021OK00")}
                                                        << qsizetype(0) << qsizetype(8);

    const QByteArray zeroLead("\0\x01"
                              "002"
                              "1"
                              "OK"
                              "0000",
                              12);
    // If the text were made from byte 0, this reply would give an empty one.
    QTest::newRow("byte 0 zero: text still starts at byte 1") << zeroLead << QList<QByteArray>{zeroLead}
                                                              << QStringList{QStringLiteral("\x01"
                                                                                            "0021OK0000")}
                                                              << qsizetype(0) << qsizetype(8);

    const QByteArray highLead("\xFF\x01"
                              "002"
                              "1"
                              "OK"
                              "0000");
    QTest::newRow("byte 0 0xFF: not part of the text") << highLead << QList<QByteArray>{highLead}
                                                       << QStringList{QStringLiteral("\x01"
                                                                                     "0021OK0000")}
                                                       << qsizetype(0) << qsizetype(8);

    const QByteArray latin1("\x06\x01"
                            "002"
                            "1"
                            "\xE9\xFC"
                            "0000");
    // Latin-1 maps a byte to the character with the same number. Read as UTF-8, E9 FC is no valid
    // sequence and the two characters would be lost.
    QTest::newRow("bytes above 0x7F become one character each")
        << latin1 << QList<QByteArray>{latin1}
        << QStringList{QStringLiteral("\x01"
                                      "0021")
                       + QChar(0xE9) + QChar(0xFC) + QStringLiteral("0000")}
        << qsizetype(0) << qsizetype(8);

    // A read reply: "0" in the sequence position and a body that begins with the read command's "H".
    const QByteArray measurement
        = makeReply(QByteArray("112"), QByteArray("H") + QByteArray(273, '5'), '0', '\x06', QByteArray("3C1D"));
    // The body is "H" and 273 digits, 274 bytes or 0x112, and ten more bytes make 284.
    QCOMPARE_EQ(measurement.size(), 284);
    // Nine bytes of the next reply are enough to know its length, so the assembler asks for the
    // rest of it: 19 - 9 = 10.
    QTest::newRow("measurement reply, L = 0x112") << measurement + kReply19.left(9) << QList<QByteArray>{measurement}
                                                  << QStringList{QStringLiteral("\x01"
                                                                                "1120H")
                                                                 + QString(273, u'5') + QStringLiteral("3C1D")}
                                                  << qsizetype(9) << qsizetype(10);

    QTest::newRow("two replies in one append") << kReply15 + kReply19 << QList<QByteArray>{kReply15, kReply19}
                                               << QStringList{QStringLiteral("\x01"
                                                                             "0051+000101B3"),
                                                              QStringLiteral("\x01"
                                                                             "0092H4268000002A8")}
                                               << qsizetype(0) << qsizetype(8);

    // With seven bytes the length field of the next reply has arrived in full, yet one byte is
    // wanted and not twelve: a start is not looked at before its 8th byte.
    QTest::newRow("reply plus 7 bytes of the next") << kReply15 + kReply19.left(7) << QList<QByteArray>{kReply15}
                                                    << QStringList{QStringLiteral("\x01"
                                                                                  "0051+000101B3")}
                                                    << qsizetype(7) << qsizetype(1);

    // One byte more than in the row above and the length counts: 19 - 8 = 11.
    QTest::newRow("reply plus 8 bytes of the next") << kReply15 + kReply19.left(8) << QList<QByteArray>{kReply15}
                                                    << QStringList{QStringLiteral("\x01"
                                                                                  "0051+000101B3")}
                                                    << qsizetype(8) << qsizetype(11);
}

void TestReplyAssembler::repliesFromOneAppend()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QStringList, texts);
    QFETCH(qsizetype, leftover);
    QFETCH(qsizetype, wanted);

    ReplyAssembler assembler;
    assembler.append(data.constData(), data.size());
    const QList<Reply> out = takeAll(assembler);

    // QCOMPARE_EQ leaves the test function on a mismatch, so the loop below cannot index past the
    // end of either expected list.
    QCOMPARE_EQ(out.size(), replies.size());
    for (qsizetype i = 0; i < out.size(); ++i) {
        QCOMPARE_EQ(out[i].bytes, replies[i]);
        QCOMPARE_EQ(out[i].text, texts[i]);
        // All bytes came with one append, so no reply in these rows can have arrived in pieces.
        QVERIFY(out[i].whole);
    }
    QCOMPARE_EQ(assembler.buffered(), leftover);
    QCOMPARE_EQ(assembler.bytesWanted(), wanted);
    QVERIFY(!assembler.hasReply());
}

// A row cuts one stream into appends. The chunks must add up to the stream's size, and readyAfter
// and wantedAfter need one entry per chunk, while sizes and whole have one per reply.
void TestReplyAssembler::repliesFromPieces_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("chunks");
    QTest::addColumn<QList<int>>("readyAfter");        // replies out after each append
    QTest::addColumn<QList<qsizetype>>("wantedAfter"); // bytesWanted() once they are taken
    QTest::addColumn<QList<qsizetype>>("sizes");
    QTest::addColumn<QList<bool>>("whole");

    using Sizes = QList<qsizetype>;

    // After 7 bytes one more is wanted; the 8th shows L = 0, so 10 - 8 = 2 are left. The 8th byte
    // came with the second append and the last with the third, which makes the reply not whole.
    QTest::newRow("7 bytes, 1 more, then the last 2: L = 0 in pieces")
        << kReply10 << QList<int>{7, 1, 2} << QList<int>{0, 0, 1} << Sizes{1, 2, 8} << Sizes{10} << QList<bool>{false};
    // The same bytes as above, but the 8th to the 10th now come together. The seven bytes sent
    // ahead do not matter, so the reply counts as whole.
    QTest::newRow("7 bytes, then the last 3 at once: L = 0 whole")
        << kReply10 << QList<int>{7, 3} << QList<int>{0, 1} << Sizes{1, 8} << Sizes{10} << QList<bool>{true};
    QTest::newRow("7 bytes, 1 more, then the rest: L = 9") << kReply19 << QList<int>{7, 1, 11} << QList<int>{0, 0, 1}
                                                           << Sizes{1, 11, 8} << Sizes{19} << QList<bool>{false};
    QTest::newRow("whole reply in one append")
        << kReply19 << QList<int>{19} << QList<int>{1} << Sizes{8} << Sizes{19} << QList<bool>{true};
    QTest::newRow("L + 9 bytes wait, the last byte completes")
        << kReply19 << QList<int>{18, 1} << QList<int>{0, 1} << Sizes{1, 8} << Sizes{19} << QList<bool>{false};
    // The wanted count goes down to 1, jumps to 15 - 8 = 7 when the 8th byte shows the length, and
    // goes down again. After the last byte it is back at 8 for the next start.
    QTest::newRow("byte by byte") << kReply15 << QList<int>(15, 1)
                                  << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}
                                  << Sizes{7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 8} << Sizes{15}
                                  << QList<bool>{false};
    QTest::newRow("two replies in one append") << kReply15 + kReply19 << QList<int>{34} << QList<int>{2} << Sizes{8}
                                               << Sizes{15, 19} << QList<bool>{true, true};
    // The first append holds 15 + 3 bytes, so 8 - 3 = 5 are wanted. The second reply's 8th and
    // last byte both lie in the second append.
    QTest::newRow("3 bytes of the next carried over, its rest in one append: whole")
        << kReply15 + kReply19 << QList<int>{18, 16} << QList<int>{1, 1} << Sizes{5, 8} << Sizes{15, 19}
        << QList<bool>{true, true};
    // The counterpart of the row above: with 15 + 8 bytes in the first append, the 8th byte of the
    // second reply comes ahead of its last one, and the reply is in pieces.
    QTest::newRow("8 bytes of the next carried over, its rest later: in pieces")
        << kReply15 + kReply19 << QList<int>{23, 11} << QList<int>{1, 1} << Sizes{11, 8} << Sizes{15, 19}
        << QList<bool>{true, false};
    QTest::newRow("last byte of one reply arrives with all of the next")
        << kReply15 + kReply19 << QList<int>{14, 20} << QList<int>{0, 2} << Sizes{1, 8} << Sizes{15, 19}
        << QList<bool>{false, true};
    QTest::newRow("last byte of one reply with 7 bytes of the next")
        << kReply15 + kReply19 << QList<int>{14, 8, 12} << QList<int>{0, 1, 1} << Sizes{1, 1, 8} << Sizes{15, 19}
        << QList<bool>{false, true};
    // 20 bytes are the first reply and 10 of the second, leaving 19 - 10 = 9 wanted. The next 17
    // bring those 9 and 8 of the third, leaving 15 - 8 = 7. Both later replies have their 8th byte
    // in an earlier append than their last one.
    QTest::newRow("three replies, the middle one cut across two appends")
        << kReply10 + kReply19 + kReply15 << QList<int>{20, 17, 7} << QList<int>{1, 1, 1} << Sizes{9, 7, 8}
        << Sizes{10, 19, 15} << QList<bool>{true, false, false};
}

void TestReplyAssembler::repliesFromPieces()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, chunks);
    QFETCH(QList<int>, readyAfter);
    QFETCH(QList<qsizetype>, wantedAfter);
    QFETCH(QList<qsizetype>, sizes);
    QFETCH(QList<bool>, whole);
    // The loop below uses one index for all three lists, so a row with lists of different lengths
    // must stop here.
    QCOMPARE_EQ(chunks.size(), readyAfter.size());
    QCOMPARE_EQ(chunks.size(), wantedAfter.size());

    // The receiver's way: take out everything after each read.
    ReplyAssembler eager;
    QList<Reply> eagerOut;
    qsizetype fed = 0;
    for (qsizetype step = 0; step < chunks.size(); ++step) {
        eager.append(stream.constData() + fed, chunks[step]);
        fed += chunks[step];
        const QList<Reply> out = takeAll(eager);
        // Checks when a reply comes out and not just that it does: too late would keep a finished
        // reply from the receiver, too early would give an unfinished one.
        QCOMPARE_EQ(out.size(), readyAfter[step]);
        QCOMPARE_EQ(eager.bytesWanted(), wantedAfter[step]);
        eagerOut += out;
    }
    // Fails if a row's chunks do not add up to its stream, which would otherwise look like a fault
    // in the assembler.
    QCOMPARE_EQ(fed, stream.size());

    // Taking the replies only at the end must not change which of them arrived whole.
    ReplyAssembler late;
    fed = 0;
    for (const int chunk : chunks) {
        late.append(stream.constData() + fed, chunk);
        fed += chunk;
    }
    const QList<Reply> lateOut = takeAll(late);

    // Both ways of taking the replies are held against one list of expectations. The start of each
    // reply is the sum of the sizes before it.
    for (const QList<Reply>& out : {eagerOut, lateOut}) {
        QCOMPARE_EQ(out.size(), sizes.size());
        qsizetype start = 0;
        for (qsizetype i = 0; i < out.size(); ++i) {
            QCOMPARE_EQ(out[i].bytes, stream.mid(start, sizes[i]));
            QCOMPARE_EQ(out[i].whole, whole[i]);
            start += sizes[i];
        }
    }
    QCOMPARE_EQ(eager.buffered(), 0);
    QCOMPARE_EQ(late.buffered(), 0);
}

void TestReplyAssembler::largestReplyInRandomChunks_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("FFF, seed 1") << 1u << QByteArray("FFF");
    QTest::newRow("FFF, seed 7") << 7u << QByteArray("FFF");
    QTest::newRow("fff, seed 2024") << 2024u << QByteArray("fff");
    QTest::newRow("fff, seed 99991") << 99991u << QByteArray("fff");
}

void TestReplyAssembler::largestReplyInRandomChunks()
{
    QFETCH(quint32, seed);
    QFETCH(QByteArray, field);

    // Salt 3 makes the body begin with "DEF", which the check on the start of the text looks for.
    const QByteArray body = printableBody(0xFFF, 3);
    const QByteArray reply = makeReply(field, body, '5', '\x06', QByteArray("BEEF"));
    // 4095 + 10, the largest size that a three-digit length field can ask for.
    QCOMPARE_EQ(reply.size(), 4105);

    QRandomGenerator random(seed);
    ReplyAssembler assembler;
    qsizetype fed = 0;
    while (fed < reply.size()) {
        // Chunks of 1 to 700 bytes, the last one cut to what is left. Even the fastest run needs
        // six appends.
        const qsizetype chunk = qMin<qsizetype>(1 + random.bounded(700), reply.size() - fed);
        assembler.append(reply.constData() + fed, chunk);
        fed += chunk;
        if (fed < reply.size()) {
            QVERIFY2(!assembler.hasReply(), qPrintable(QStringLiteral("out early at %1 bytes").arg(fed)));
            // Up to the 8th byte the length is unknown and the count runs towards 8; after that it
            // runs towards the full size. With 5 bytes in, 3 are wanted, and with 700 in, 3405.
            QCOMPARE_EQ(assembler.bytesWanted(), fed < 8 ? 8 - fed : 4105 - fed);
        }
    }

    const std::optional<Reply> out = assembler.takeReply();
    QVERIFY(out.has_value());
    QCOMPARE_EQ(out->bytes, reply);
    // One character for each byte but the lead byte, as the reply holds no zero byte that would
    // end the text earlier.
    QCOMPARE_EQ(out->text.size(), 4104);
    QVERIFY(out->text.startsWith(QStringLiteral("\x01") + QLatin1String(field) + QStringLiteral("5DEF")));
    QVERIFY(out->text.endsWith(QStringLiteral("BEEF")));
    // From the 8th to the last byte there are 4098 bytes, against chunks of at most 700.
    QVERIFY(!out->whole); // no chunk is large enough to bring the whole reply at once
    QVERIFY(!assembler.takeReply().has_value());
    QCOMPARE_EQ(assembler.buffered(), 0);
    QCOMPARE_EQ(assembler.bytesWanted(), 8);
}

void TestReplyAssembler::manyRepliesInOneAppend_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<quint32>("lengthStep");
    QTest::newRow("3000 short replies") << 3000 << 7u;
    // Lengths wrap after 4095, so a step of 0x3FF gives 0, 1023, 2046, 3069, 4092, 1019 and so on:
    // tiny and nearly full replies side by side.
    QTest::newRow("200 replies of up to the largest size") << 200 << 0x3FFu;
}

void TestReplyAssembler::manyRepliesInOneAppend()
{
    QFETCH(int, count);
    QFETCH(quint32, lengthStep);

    QList<QByteArray> replies;
    QByteArray chunk;
    for (int n = 0; n < count; ++n) {
        // The remainder keeps the length within three hex digits, whatever the count.
        const quint32 length = (quint32(n) * lengthStep) % (ReplyAssembler::kMaxLength + 1);
        const QByteArray field = QByteArray::number(length, 16).toUpper().rightJustified(3, '0');
        // The checksum position carries the reply's number, so a reply out of order or cut wrongly shows.
        const QByteArray number = QByteArray::number(n % 10000).rightJustified(4, '0');
        replies.append(makeReply(field, printableBody(length, n), static_cast<char>('1' + n % 7), '\x06', number));
        chunk += replies.last();
    }

    ReplyAssembler assembler;
    assembler.append(chunk.constData(), chunk.size());
    // What buffered() has to report. It starts at the whole append and goes down by the size of a
    // reply when that reply is taken, so bytes given out no longer count.
    qsizetype left = chunk.size();
    for (int n = 0; n < count; ++n) {
        QCOMPARE_EQ(assembler.buffered(), left);
        // While a finished reply waits, no more bytes are wanted. The count turns positive when
        // the last one has been taken.
        QCOMPARE_EQ(assembler.bytesWanted(), 0);
        const std::optional<Reply> out = assembler.takeReply();
        QVERIFY(out.has_value());
        QCOMPARE_EQ(out->bytes, replies[n]);
        // A reply taken after thousands of others is still whole, as it is the append that decides
        // and not the time of taking.
        QVERIFY(out->whole);
        left -= replies[n].size();
    }
    QVERIFY(!assembler.takeReply().has_value());
    QCOMPARE_EQ(assembler.buffered(), 0);
    QCOMPARE_EQ(assembler.bytesWanted(), 8);

    // Still in step afterwards: a reply in two pieces comes out as it should.
    assembler.append(kReply19.constData(), 11);
    // This 8 is 19 - 11, the rest of a reply whose length is known, and not the 8 of an empty
    // assembler.
    QCOMPARE_EQ(assembler.bytesWanted(), 8);
    assembler.append(kReply19.constData() + 11, 8);
    const std::optional<Reply> last = assembler.takeReply();
    QVERIFY(last.has_value());
    QCOMPARE_EQ(last->bytes, kReply19);
    // The 8th byte was among the first 11, and the last byte came with the second append.
    QVERIFY(!last->whole);
}

void TestReplyAssembler::randomStreamInRandomChunks_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("maxChunk");
    // From its 8th byte on, a reply has L + 3 bytes. With chunks of at most 3, a reply with any
    // body is thus in pieces, and one without can be whole if the cuts fall right. The largest
    // chunks hold many replies at once.
    QTest::newRow("chunks of 1 to 3 bytes") << 11u << 3;
    QTest::newRow("chunks of 1 to 40 bytes") << 12u << 40;
    QTest::newRow("chunks of 1 to 600 bytes") << 13u << 600;
    QTest::newRow("chunks of 1 to 20000 bytes") << 14u << 20000;
}

void TestReplyAssembler::randomStreamInRandomChunks()
{
    QFETCH(quint32, seed);
    QFETCH(int, maxChunk);

    QRandomGenerator random(seed);
    // The generator first makes the stream and then the cuts, so a row's seed settles both.
    // Another draw in between would change the cuts.
    const Stream stream = randomStream(random, 600);

    // Where each append ends, so that each reply's "whole" can be told from the cuts alone: a reply is
    // whole when its 8th byte and its last byte came with the same append.
    QList<qsizetype> appendEnds;
    // The ends rise by at least one byte a step, and the last one is the stream's size. Sorted and
    // without repeats, they can be searched by halves below.
    for (qsizetype end = 0; end < stream.bytes.size();) {
        end = qMin(end + 1 + random.bounded(maxChunk), stream.bytes.size());
        appendEnds.append(end);
    }
    // Gives the number of the append that brought the byte at a zero-based position: the first end
    // greater than it. With ends at 3 and 10, byte 2 belongs to append 0 and byte 3 to append 1.
    const auto appendHolding = [&appendEnds](qsizetype byte) {
        return std::upper_bound(appendEnds.cbegin(), appendEnds.cend(), byte) - appendEnds.cbegin();
    };

    ReplyAssembler assembler;
    QList<Reply> out;
    qsizetype fed = 0;
    for (const qsizetype end : appendEnds) {
        assembler.append(stream.bytes.constData() + fed, end - fed);
        fed = end;
        out += takeAll(assembler);
        QVERIFY(assembler.bytesWanted() > 0);
    }

    QCOMPARE_EQ(out.size(), stream.sizes.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const qsizetype size = stream.sizes[i];
        QCOMPARE_EQ(out[i].bytes, stream.bytes.mid(start, size));
        // start + 7 is the reply's 8th byte and start + size - 1 its last. The expectation comes
        // from the cuts alone, so it does not lean on the assembler's own bookkeeping.
        QCOMPARE_EQ(out[i].whole, appendHolding(start + 7) == appendHolding(start + size - 1));
        start += size;
    }
    // The stream ends with the last byte of a reply, so nothing may stay behind.
    QCOMPARE_EQ(assembler.buffered(), 0);
}

void TestReplyAssembler::feedingBytesWantedWakesExactlyOnTime_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::newRow("seed 5") << 5u;
    QTest::newRow("seed 6") << 6u;
}

// The receiver sets its low-water mark from bytesWanted(): each wake-up must bring a decision, and
// no reply may need a wake-up beyond its last byte.
void TestReplyAssembler::feedingBytesWantedWakesExactlyOnTime()
{
    QFETCH(quint32, seed);

    QRandomGenerator random(seed);
    const Stream stream = randomStream(random, 300);

    ReplyAssembler assembler;
    qsizetype fed = 0;
    // Two wake-ups a reply: one after 8 bytes for the length, one after the rest. The shortest
    // reply has 10 bytes, so the first append stays within the reply and the second is never
    // empty.
    for (const qsizetype size : stream.sizes) {
        QCOMPARE_EQ(assembler.bytesWanted(), 8);
        assembler.append(stream.bytes.constData() + fed, 8);
        fed += 8;
        // A reply of at least 10 bytes cannot be complete after 8.
        QVERIFY(!assembler.hasReply());
        QCOMPARE_EQ(assembler.bytesWanted(), size - 8);
        assembler.append(stream.bytes.constData() + fed, size - 8);
        fed += size - 8;
        const std::optional<Reply> out = assembler.takeReply();
        QVERIFY(out.has_value());
        // fed has already moved past the reply, so the reply starts size bytes before it.
        QCOMPARE_EQ(out->bytes, stream.bytes.mid(fed - size, size));
        // The 8th byte closed the first append and the last byte came with the second. Feeding in
        // just this way gives no whole replies.
        QVERIFY(!out->whole);
        QVERIFY(!assembler.hasReply());
    }
    QCOMPARE_EQ(fed, stream.bytes.size());
}

void TestReplyAssembler::clearForgetsEverything_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("5 bytes of a reply") << kReply19.left(5);
    // The length is already known in this state, so clear() has to forget the size it was waiting
    // for as well as the bytes.
    QTest::newRow("12 of 19 bytes") << kReply19.left(12);
    QTest::newRow("a complete reply not taken") << kReply15;
    QTest::newRow("a reply and 9 bytes of the next") << kReply15 + kReply19.left(9);
}

void TestReplyAssembler::clearForgetsEverything()
{
    QFETCH(QByteArray, before);

    ReplyAssembler assembler;
    assembler.append(before.constData(), before.size());
    // In the row with 12 of 19 bytes, 7 more are wanted at this point. If that were kept, the
    // first 7 bytes of the new connection would be used up to finish the old reply.
    assembler.clear();
    QCOMPARE_EQ(assembler.buffered(), 0);
    QCOMPARE_EQ(assembler.bytesWanted(), 8);
    QVERIFY(!assembler.takeReply().has_value());

    // A new connection's first reply, in one piece, is cut from its own start and counts as whole.
    assembler.append(kReply19.constData(), kReply19.size());
    const std::optional<Reply> out = assembler.takeReply();
    QVERIFY(out.has_value());
    QCOMPARE_EQ(out->bytes, kReply19);
    QVERIFY(out->whole);
    QVERIFY(!assembler.takeReply().has_value());
}

// The items column lists what must come out in order, replies and skipped runs alike, and together
// with the leftover bytes it makes up the stream: bytes that start no reply are given out as
// skipped, not dropped.
void TestReplyAssembler::skipsWhatStartsNoReply_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("items");
    QTest::addColumn<QList<bool>>("skipped");
    QTest::addColumn<qsizetype>("leftover");
    QTest::addColumn<qsizetype>("wanted");

    using Items = QList<QByteArray>;
    using Flags = QList<bool>;

    // Five noise bytes, with the size given because the first is zero. The run ends ahead of 0x06
    // and not ahead of the SOH, as the byte before an SOH is the reply's lead.
    QTest::newRow("noise ahead of a reply")
        << QByteArray("\x00\x7F\xFE\r\n", 5) + kReply15 << Items{QByteArray("\x00\x7F\xFE\r\n", 5), kReply15}
        << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // Any byte can lead a reply, so the Z straight before the SOH belongs to the reply and just
    // "XY" is skipped.
    QTest::newRow("the last noise byte leads the reply") << QByteArray("XYZ\x01"
                                                                       "005"
                                                                       "1"
                                                                       "+0001"
                                                                       "01B3")
                                                         << Items{QByteArray("XY"),
                                                                  QByteArray("Z\x01"
                                                                             "005"
                                                                             "1"
                                                                             "+0001"
                                                                             "01B3")}
                                                         << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // An SOH needs a byte ahead of it to start a reply. The stray one is the first byte of the
    // stream, so it is skipped and the reply begins at the 0x06 behind it.
    QTest::newRow("stray SOH ahead of a reply") << QByteArray("\x01") + kReply15 << Items{QByteArray("\x01"), kReply15}
                                                << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // Started at 0x06, the length field would be SOH, 0, 0, which holds no number. One byte later
    // the first SOH is the lead, the second is in its place and the field is "005".
    QTest::newRow("SOH twice: the first one leads the reply") << QByteArray("\x06\x01\x01"
                                                                            "005"
                                                                            "1"
                                                                            "+0001"
                                                                            "01B3")
                                                              << Items{QByteArray("\x06"),
                                                                       QByteArray("\x01\x01"
                                                                                  "005"
                                                                                  "1"
                                                                                  "+0001"
                                                                                  "01B3")}
                                                              << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // A skipped run keeps its text in full, zero bytes included, unlike the text of a reply, which
    // ends at the first one.
    QTest::newRow("zero bytes in noise are kept, text too")
        << QByteArray("\0A\0B", 4) + kReply15 << Items{QByteArray("\0A\0B", 4), kReply15} << Flags{true, false}
        << qsizetype(0) << qsizetype(8);

    // A length field without a number makes its start no reply start.
    QTest::newRow("length ZZZ") << QByteArray("\x02\x01"
                                              "ZZZ"
                                              "1"
                                              "0000")
            + kReply15
                                << Items{QByteArray("\x02\x01"
                                                    "ZZZ"
                                                    "1"
                                                    "0000"),
                                         kReply15}
                                << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // The SOH is in its place, but the field holds no number. All eight bytes are skipped in one
    // run, up to the lead byte of the good reply.
    QTest::newRow("length of three blanks") << QByteArray("\x06\x01"
                                                          "   "
                                                          "1"
                                                          "AB")
            + kReply19
                                            << Items{QByteArray("\x06\x01"
                                                                "   "
                                                                "1"
                                                                "AB"),
                                                     kReply19}
                                            << Flags{true, false} << qsizetype(0) << qsizetype(8);
    QTest::newRow("length +-1") << QByteArray("\x06\x01"
                                              "+-1"
                                              "1")
            + kReply10
                                << Items{QByteArray("\x06\x01"
                                                    "+-1"
                                                    "1"),
                                         kReply10}
                                << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // "%x" reads the 0 of "0x": a number, so a reply of ten bytes.
    QTest::newRow("length 0xg is a number") << QByteArray("\x06\x01"
                                                          "0xg"
                                                          "1"
                                                          "0000")
            + kReply10
                                            << Items{QByteArray("\x06\x01"
                                                                "0xg"
                                                                "1"
                                                                "0000"),
                                                     kReply10}
                                            << Flags{false, false} << qsizetype(0) << qsizetype(8);

    // Bytes taken by a length field stay in the reply, SOH or not.
    QTest::newRow("SOH in a body stays in the reply") << QByteArray("\x06\x01"
                                                                    "00A"
                                                                    "1"
                                                                    "\x06\x01"
                                                                    "005"
                                                                    "1"
                                                                    "ABCD"
                                                                    "0000")
            + kReply10
                                                      << Items{QByteArray("\x06\x01"
                                                                          "00A"
                                                                          "1"
                                                                          "\x06\x01"
                                                                          "005"
                                                                          "1"
                                                                          "ABCD"
                                                                          "0000"),
                                                               kReply10}
                                                      << Flags{false, false} << qsizetype(0) << qsizetype(8);
    // The cut reply has 12 of its 19 bytes and takes 7 more from its neighbour, up to the "+". The
    // 8 bytes left of that neighbour hold no SOH and are skipped, and from the next reply on the
    // cuts are right again.
    QTest::newRow("reply cut off by a reset, then good replies")
        << kReply19.left(12) + kReply15 + kReply10 + kReply19
        << Items{QByteArray("\x06\x01"
                            "009"
                            "2"
                            "H42680"
                            "\x06\x01"
                            "005"
                            "1"
                            "+"),
                 QByteArray("0001"
                            "01B3"),
                 kReply10, kReply19}
        << Flags{false, true, false, false} << qsizetype(0) << qsizetype(8);
    // The length field is made of the "0" and the next reply's first two bytes. The number ends
    // after the 0, so the length is 0 and the reply takes ten bytes: its own 3 and 7 of the next
    // one.
    QTest::newRow("reply cut off inside its length field, then good replies")
        << QByteArray("\x06\x01"
                      "0")
            + kReply15 + kReply19
        << Items{QByteArray("\x06\x01"
                            "0"
                            "\x06\x01"
                            "005"
                            "1"
                            "+"),
                 QByteArray("0001"
                            "01B3"),
                 kReply19}
        << Flags{false, true, false} << qsizetype(0) << qsizetype(8);

    // Noise is held until an SOH shows where it ends.
    QTest::newRow("byte 1 not SOH and no SOH after it: held") << QByteArray("\x06"
                                                                            "X"
                                                                            "002"
                                                                            "1"
                                                                            "OK"
                                                                            "0000")
                                                              << Items{} << Flags{} << qsizetype(12) << qsizetype(1);
    // The SOH shows where the noise ends, so "NOISE" goes out although the reply behind it has 5
    // of the 8 bytes needed to look at it.
    QTest::newRow("noise, then the start of a reply")
        << QByteArray("NOISE") + kReply19.left(5) << Items{QByteArray("NOISE")} << Flags{true} << qsizetype(5)
        << qsizetype(3);
    // The E in front of the SOH is held back as a possible lead byte. E, SOH and two zeros make 4
    // bytes, with 8 - 4 = 4 to come before this start can be judged.
    QTest::newRow("noise, then a stray SOH without its reply")
        << QByteArray("NOISE\x01"
                      "00")
        << Items{QByteArray("NOIS")} << Flags{true} << qsizetype(4) << qsizetype(4);
    // A start is looked at once 8 of its bytes are there, noise or not.
    QTest::newRow("7 bytes of noise wait for the 8th") << QByteArray("NOISE\x01"
                                                                     "0")
                                                       << Items{} << Flags{} << qsizetype(7) << qsizetype(1);

    // A run longer than the largest reply goes out in parts of that size.
    const QByteArray n4105(4105, 'N');
    QTest::newRow("noise of the largest reply's size")
        << n4105 + kReply15 << Items{n4105, kReply15} << Flags{true, false} << qsizetype(0) << qsizetype(8);
    // 4106 bytes of noise: a part of 4105 and then a single byte, which is an item of its own.
    QTest::newRow("noise one byte longer")
        << n4105 + QByteArray("N") + kReply15 << Items{n4105, QByteArray("N"), kReply15} << Flags{true, true, false}
        << qsizetype(0) << qsizetype(8);
    QTest::newRow("5000 bytes of noise") << QByteArray(5000, 'N') + kReply15
                                         << Items{n4105, QByteArray(895, 'N'), kReply15} << Flags{true, true, false}
                                         << qsizetype(0) << qsizetype(8);
    // 4300 - 4105 = 195 bytes stay. One byte is wanted, since the very next one may be the SOH
    // that ends the run.
    QTest::newRow("noise without SOH beyond the largest reply: one part out, the rest held")
        << QByteArray(4300, 'N') << Items{n4105} << Flags{true} << qsizetype(195) << qsizetype(1);

    // The head announces the largest reply and falls silent; after a reset it answers again. The long
    // reply takes its 4105 bytes, then the rest of the reply cut through is skipped.
    QByteArray afterReset;
    for (int i = 0; i < 216; ++i)
        afterReset += kReply19;
    const QByteArray announced = QByteArray("\x06\x01"
                                            "FFF"
                                            "1"
                                            "ABCDE");
    // Keeps the row below true to its numbers: 11 bytes, 215 whole replies of 19 and 9 bytes of
    // the 216th fill the long reply. The other 10 bytes of that one are the skipped item.
    QCOMPARE_EQ(announced.size() + 215 * kReply19.size() + 9, 4105);
    QTest::newRow("FFF, then good replies") << announced + afterReset + kReply15 + kReply10
                                            << Items{(announced + afterReset).left(4105),
                                                     QByteArray("680000"
                                                                "02A8"),
                                                     kReply15, kReply10}
                                            << Flags{false, true, false, false} << qsizetype(0) << qsizetype(8);
}

// All at once, byte by byte and in random pieces, the same items: the cuts depend on the bytes alone.
void TestReplyAssembler::skipsWhatStartsNoReply()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, items);
    QFETCH(QList<bool>, skipped);
    QFETCH(qsizetype, leftover);
    QFETCH(qsizetype, wanted);
    QCOMPARE_EQ(items.size(), skipped.size());

    ReplyAssembler assembler;
    assembler.append(stream.constData(), stream.size());
    const QList<Reply> out = takeAll(assembler);
    QCOMPARE_EQ(out.size(), items.size());
    for (qsizetype i = 0; i < out.size(); ++i) {
        QCOMPARE_EQ(out[i].bytes, items[i]);
        QCOMPARE_EQ(out[i].skipped, skipped[i]);
        // Holds for skipped runs too: everything came with one append.
        QVERIFY(out[i].whole);
        if (skipped[i]) {
            // The size is compared first so that a text cut at a zero byte shows as a wrong
            // length.
            QCOMPARE_EQ(out[i].text.size(), items[i].size());
            QCOMPARE_EQ(out[i].text, QString::fromLatin1(items[i]));
        } else {
            QCOMPARE_EQ(out[i].text.front(), QChar(0x01));
        }
    }
    QCOMPARE_EQ(assembler.buffered(), leftover);
    QCOMPARE_EQ(assembler.bytesWanted(), wanted);

    // A fixed seed, so that a failing cut comes back on the next run. The generator is declared
    // ahead of the list because two of the lambdas hold a reference to it.
    QRandomGenerator random(17);
    // std::function gives the four different lambdas one type, so that they fit in a list. The
    // last one returns 0, which makes feed() follow bytesWanted().
    const QList<std::function<qsizetype()>> pieces = {
        [] { return qsizetype(1); },
        [&random] { return qsizetype(1 + random.bounded(13)); },
        [&random] { return qsizetype(1 + random.bounded(3000)); },
        [] { return qsizetype(0); },
    };
    for (const auto& nextPiece : pieces) {
        const QList<Reply> again = feed(stream, nextPiece);
        QCOMPARE_EQ(again.size(), out.size());
        for (qsizetype i = 0; i < again.size(); ++i) {
            // Bytes, text and the skipped flag must be the same for all cuts. The whole flag is
            // left out because it does depend on how the stream was cut.
            QCOMPARE_EQ(again[i].bytes, out[i].bytes);
            QCOMPARE_EQ(again[i].text, out[i].text);
            QCOMPARE_EQ(again[i].skipped, out[i].skipped);
        }
    }
}

void TestReplyAssembler::longLengthThenSilenceThenGoodReplies_data()
{
    QTest::addColumn<bool>("onePerRead");
    QTest::newRow("good replies in one read") << false;
    QTest::newRow("good replies one per read") << true;
}

// The receiver sets its low-water mark from bytesWanted(); after the silence it must wake for the
// good replies and hand each out as soon as its bytes are there.
void TestReplyAssembler::longLengthThenSilenceThenGoodReplies()
{
    // Both rows send the same bytes, so the checks after the branches hold for either way of
    // reading.
    QFETCH(bool, onePerRead);

    const QByteArray announced("\x06\x01"
                               "FFF"
                               "1"
                               "ABCDE");
    ReplyAssembler assembler;
    assembler.append(announced.constData(), announced.size());
    QVERIFY(!assembler.hasReply());
    // The 11 bytes hold the length, so the assembler now waits for 4094 more. The good replies
    // that follow are first used up to fill this gap.
    QCOMPARE_EQ(assembler.bytesWanted(), 4105 - 11);

    // The sizes repeat as 19, 15, 10, which makes 44 bytes a round. The arithmetic further down
    // rests on this order.
    QList<QByteArray> good;
    for (int i = 0; i < 300; ++i)
        good.append(i % 3 == 0 ? kReply19 : i % 3 == 1 ? kReply15 : kReply10);
    QList<Reply> out;
    if (onePerRead) {
        for (const QByteArray& reply : good) {
            assembler.append(reply.constData(), reply.size());
            out += takeAll(assembler);
            // A wait of 0 bytes after a read would leave the receiver without a sensible mark for
            // the next one.
            QVERIFY(assembler.bytesWanted() > 0);
        }
    } else {
        const QByteArray all = good.join();
        assembler.append(all.constData(), all.size());
        out = takeAll(assembler);
    }
    QCOMPARE_EQ(assembler.buffered(), 0);
    QCOMPARE_EQ(assembler.bytesWanted(), 8);

    // 11 bytes, 93 rounds of 19 + 15 + 10 bytes and the first 2 bytes of a 19-byte reply come to 4105.
    QCOMPARE_EQ(11 + 93 * 44 + 2, 4105);
    // The long reply uses up 279 good replies and cuts into one more. What comes out is the long
    // reply, the rest of the cut one, and the 20 good ones left: 22 items.
    QCOMPARE_EQ(out.size(), 2 + 300 - (93 * 3 + 1));
    QCOMPARE_EQ(out[0].bytes, announced + good.mid(0, 93 * 3).join() + QByteArray("\x06\x01"));
    QVERIFY(!out[0].skipped);
    QVERIFY(!out[0].whole);
    // The reply cut through has index 279, and 279 % 3 == 0 makes it a 19-byte one. Two of its
    // bytes went into the long reply, and these 17 remain.
    QCOMPARE_EQ(out[1].bytes,
                QByteArray("009"
                           "2"
                           "H42680000"
                           "02A8"));
    // The rest of the cut reply has no SOH, so it comes out once the next good reply shows where
    // it ends.
    QVERIFY(out[1].skipped);
    for (qsizetype i = 2; i < out.size(); ++i) {
        // The 280 replies used up come first in the list, and the first two items out are not good
        // replies, so item 2 is good[280].
        QCOMPARE_EQ(out[i].bytes, good[93 * 3 + 1 + i - 2]);
        QVERIFY(!out[i].skipped);
        QVERIFY(out[i].whole);
    }
}

void TestReplyAssembler::wholeAfterSkippedBytes_data()
{
    QTest::addColumn<QList<int>>("chunks");
    QTest::addColumn<bool>("whole");

    // The stream is "NOISE" and a 19-byte reply: whole when its 8th byte (stream byte 12) and its last
    // came with the same append.
    QTest::newRow("all in one append") << QList<int>{24} << true;
    // Noise in an earlier append has no say in whether the reply counts as whole, since that is
    // judged from the reply's own bytes.
    QTest::newRow("noise alone, then the reply") << QList<int>{5, 19} << true;
    QTest::newRow("noise and the reply's lead and SOH, then the rest") << QList<int>{7, 17} << true;
    QTest::newRow("noise and 5 bytes of the reply, then the rest") << QList<int>{10, 14} << true;
    // 12 bytes are the 5 of noise and 7 of the reply. Its 8th byte is the first of the second
    // append, so this is the latest cut before the end that leaves the reply whole.
    QTest::newRow("noise and 7 bytes of the reply, then the rest") << QList<int>{12, 12} << true;
    // One byte later than in the row above, and the 8th byte falls in the first append.
    QTest::newRow("noise and 8 bytes of the reply, then the rest") << QList<int>{13, 11} << false;
    QTest::newRow("noise and all but the last byte, then it") << QList<int>{23, 1} << false;
}

void TestReplyAssembler::wholeAfterSkippedBytes()
{
    QFETCH(QList<int>, chunks);
    QFETCH(bool, whole);

    const QByteArray stream = QByteArray("NOISE") + kReply19;
    ReplyAssembler assembler;
    qsizetype fed = 0;
    // Items are taken out after the last append, so a flag that is right here was kept from the
    // time the bytes came in.
    for (const int chunk : chunks) {
        assembler.append(stream.constData() + fed, chunk);
        fed += chunk;
    }
    QCOMPARE_EQ(fed, stream.size());
    const QList<Reply> out = takeAll(assembler);
    QCOMPARE_EQ(out.size(), 2);
    QCOMPARE_EQ(out[0].bytes, QByteArray("NOISE"));
    QVERIFY(out[0].skipped);
    QCOMPARE_EQ(out[1].bytes, kReply19);
    QVERIFY(!out[1].skipped);
    QCOMPARE_EQ(out[1].whole, whole);
}

void TestReplyAssembler::noisyStreamInAnyPieces_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("maxChunk"); // 0: as bytesWanted() asks
    // The test caps this limit at the stream's size. A random piece is then drawn up to that size,
    // so the stream may still be cut in a few places.
    QTest::newRow("all at once") << 21u << std::numeric_limits<int>::max();
    QTest::newRow("byte by byte") << 22u << 1;
    QTest::newRow("chunks of 1 to 40 bytes") << 23u << 40;
    QTest::newRow("chunks of 1 to 6000 bytes") << 24u << 6000;
    QTest::newRow("as bytesWanted() asks") << 25u << 0;
}

void TestReplyAssembler::noisyStreamInAnyPieces()
{
    QFETCH(quint32, seed);
    QFETCH(int, maxChunk);

    QRandomGenerator random(seed);
    // One generator makes the stream first and the pieces after it, so the seed alone repeats a
    // run.
    const NoisyStream stream = noisyStream(random, 300);
    const QList<Reply> out = feed(stream.bytes, [&] {
        // The cap keeps the bound within what is there to feed. Adding 1 keeps 0 out of the random
        // pieces, as feed() takes a 0 as the request to follow bytesWanted().
        return maxChunk == 0 ? qsizetype(0) : qsizetype(1 + random.bounded(qMin(maxChunk, int(stream.bytes.size()))));
    });

    // Must come ahead of the loop, which indexes sizes and skipped by the items that came out.
    QCOMPARE_EQ(out.size(), stream.sizes.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i < out.size(); ++i) {
        QCOMPARE_EQ(out[i].bytes, stream.bytes.mid(start, stream.sizes[i]));
        QCOMPARE_EQ(out[i].skipped, stream.skipped[i]);
        start += stream.sizes[i];
    }
    // The items account for all bytes of the stream. None may be held at the end, as the last
    // round closes with a complete reply.
    QCOMPARE_EQ(start, stream.bytes.size());
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header,
// and it has to come after the class.
QTEST_GUILESS_MAIN(TestReplyAssembler)
#include "tst_replyassembler.moc"
