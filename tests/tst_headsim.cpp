// SPDX-License-Identifier: MIT
// Tests of the simulated sensor head: its frame parser, its replies, its options and, over loopback,
// the head itself. Every golden frame and reply below was computed with python3, not with this code.
#include "sim/FrameParser.h"
#include "sim/HeadOptions.h"
#include "sim/HeadReply.h"
#include "sim/HeadSimulator.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QRandomGenerator>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

using namespace drav::sim;

namespace {

// The frames of the console's own worked examples.
const QByteArray kRemoteOn("\x01"
                           "0051+000101B3"); // "+0001", digit 1
// The literal is split after \x01 because a hex escape takes in every hex digit that follows it.
// The checksum is the byte sum with the SOH included: 1 + 203 for "0092" + 476 for the body = 680
// = 0x2A8.
const QByteArray kRead("\x01"
                       "0092H4268000002A8"); // "H42680000", digit 2
// The volts frames share one body and differ in the sequence digit, so their checksums differ by
// the same amount: 0x1CB for digit 1, 0x1CD for digit 3, 0x1D1 for digit 7.
const QByteArray kVoltsDigit1("\x01"
                              "0051D000001CB"); // "D0000", digit 1
const QByteArray kVoltsDigit3("\x01"
                              "0053D000001CD");
const QByteArray kVoltsDigit4("\x01"
                              "0054D000001CE");
const QByteArray kVoltsDigit7("\x01"
                              "0057D000001D1");

// A frame whose checksum needs five digits: 600 = 0x258, and 1 + 208 for "2581" + 600 x 122 =
// 73409 = 0x11EC1. The console's frames carry the whole sum, while the head's replies cut it to 16
// bits.
QByteArray FrameOf600Z()
{
    return QByteArray("\x01"
                      "2581")
        + QByteArray(600, 'z') + "11EC1";
}

// The shortest body whose length no longer fits three hex digits: 4096 = 0x1000, which moves the
// sequence digit one place to the right. The sum is 1 + 242 + 4096 x 65 = 266483 = 0x410F3.
QByteArray FrameOf4096A()
{
    return QByteArray("\x01"
                      "1000"
                      "1")
        + QByteArray(4096, 'A') + "410F3";
}

// The product setup text with its defaults, piece by piece as the console encodes it (741 chars).
QByteArray SetupText()
{
    // The leading fields take 44 characters. The whole text is made of capital hex digits and has
    // no SOH, length or checksum, which is why the parser needs a following frame or a quiet gap
    // to know where it ends.
    QByteArray text = "0"
                      "0000"
                      "001"
                      "1"
                      "01"
                      "00"
                      "0"
                      "0"
                      "3A98"
                      "41000000"
                      "40000000"
                      "41000000"
                      "0";
    // 32 values of 8 characters, 256 in all, which brings the text to 300.
    text += "00000000" + QByteArray("00000000").repeated(31);
    // Twelve values, 96 characters, up to 396.
    text += QByteArray("00000000").repeated(6) + QByteArray("43480000").repeated(3)
        + "C2C80000"
          "00000000"
          "00000000";
    // Twelve more values, 96 characters, up to 492.
    text
        += QByteArray("3F800000").repeated(3) + QByteArray("3F000000").repeated(6) + QByteArray("3F800000").repeated(3);
    // Four values and one single digit, 33 characters, up to 525.
    text += "3F800000"
            "3F000000"
            "3F000000"
            "3F800000"
            "8";
    // Each slot takes 27 characters, so eight of them add 216 and complete the 741. The slot
    // number stays one digit because it ends at 7, and slot 0 differs from the others by its "01".
    for (int slot = 0; slot < 8; ++slot)
        text += QByteArray::number(slot)
            + "0"
              "00"
              "0D"
            + (slot == 0 ? "01" : "00")
            + "00"
              "5"
              "40000000"
              "40000000";
    return text;
}

// Passes the size along, so NUL bytes and other unprintable bytes in a frame survive the
// conversion.
QByteArray Bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::vector<ReceivedFrame> Feed(FrameParser& parser, const QByteArray& bytes)
{
    return parser.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Takes the new units by value, so the result of a feed() or flush() call can be passed straight
// in.
void Append(std::vector<ReceivedFrame>& to, std::vector<ReceivedFrame> more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// "<body> seq <digit> <LSC>", a capital for a check that passed; "setup <text>"; "garbage <bytes>".
QByteArray Summary(const ReceivedFrame& unit)
{
    // Garbage and setup text have no digit or checks to show, so they are dealt with before the
    // frame fields are read.
    if (unit.garbage)
        return "garbage " + Bytes(unit.body);
    if (unit.bare)
        return "setup " + Bytes(unit.body);
    // A NUL in sequenceChar means that the frame ended before its digit; it is written as "none"
    // to keep the summary readable.
    const QByteArray digit = unit.sequenceChar == '\0' ? QByteArray("none") : QByteArray(1, unit.sequenceChar);
    QByteArray checks;
    // One letter per check, independent of the others, so "lSC" says that the length alone is
    // wrong.
    checks += unit.lengthOk ? 'L' : 'l';
    checks += unit.sequenceOk ? 'S' : 's';
    checks += unit.checksumOk ? 'C' : 'c';
    return Bytes(unit.body) + " seq " + digit + " " + checks;
}

QByteArrayList Summaries(const std::vector<ReceivedFrame>& units)
{
    QByteArrayList out;
    for (const ReceivedFrame& unit : units)
        out << Summary(unit);
    return out;
}

// Cuts a stream of replies the way the console does: L from bytes 2..4, L + 10 bytes a reply.
QByteArrayList CutReplies(const QByteArray& stream, qsizetype* leftOver)
{
    QByteArrayList replies;
    qsizetype at = 0;
    // Five bytes are ACK, SOH and the three length digits, the least needed to tell how long the
    // reply is.
    while (stream.size() - at >= 5) {
        bool ok = false;
        // The ten bytes beyond the body are ACK, SOH, three length digits, the sequence digit and
        // four checksum digits. A field of 005 therefore gives a reply of 15 bytes.
        const qsizetype length = stream.mid(at + 2, 3).toInt(&ok, 16);
        // An unreadable length or an incomplete reply ends the cutting, and what remains is
        // reported through leftOver instead of being lost.
        if (!ok || stream.size() - at < length + 10)
            break;
        replies << stream.mid(at, length + 10);
        at += length + 10;
    }
    *leftOver = stream.size() - at;
    return replies;
}

// The reply text's checksum field as the head promises it: the byte sum of the text ahead, 16 bits.
QByteArray TextChecksum(const QByteArray& reply)
{
    // Skips the ACK in front and the four checksum digits at the end; the SOH stays in, since it
    // is part of the sum.
    const QByteArray text = reply.mid(1, reply.size() - 5);
    quint32 sum = 0;
    // char may be signed, and without the cast a byte above 0x7F would lower the sum.
    for (char c : text)
        sum += static_cast<unsigned char>(c);
    // Padded to four digits because the reply field has a fixed width: the sum 461 of a D0000
    // reply with digit 3 becomes "01CD".
    return QByteArray::number(sum & 0xFFFFU, 16).toUpper().rightJustified(4, '0');
}

// What the console reads from a measurement reply: value i from text position 8 + 8i.
QList<quint32> MeasurementBits(const QByteArray& reply)
{
    // Without the ACK the text is SOH, three length digits, the digit, "H00" and then the values,
    // so value 0 starts at position 8. Value 33 covers positions 272 to 279, and 279 is already
    // the first checksum digit.
    const QByteArray text = reply.mid(1);
    QList<quint32> bits;
    for (int i = 0; i < 34; ++i) {
        bool ok = false;
        // One unreadable value gives back an empty list, which the caller notices by the size of
        // 34 it expects.
        bits << text.mid(8 + 8 * i, 8).toUInt(&ok, 16);
        if (!ok)
            return {};
    }
    return bits;
}

// A plain TCP client standing in for the console. Reads wait at most 10 s, a generous bound for
// bytes that the head sends at once; the tests never depend on how fast they come.
class Client {
public:
    // Connects in the constructor without reporting a failure itself; the tests have to check
    // connected() before they send.
    explicit Client(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<quint16>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // The limit applies to each single recv call, so a head that never answers makes a test
        // fail instead of hanging it.
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close the same number a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(const QByteArray& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program. An error or a short write makes the result false.
        return ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Reads until `count` bytes have come or the stream ends (end(), error()) or 10 s pass.
    QByteArray read(qsizetype count)
    {
        QByteArray got;
        char buffer[65536];
        while (got.size() < count && !ended_) {
            // Asks for no more than is still missing, so the bytes of the next reply stay in the
            // socket for the next read() call.
            const ssize_t n
                = ::recv(fd_, buffer, std::min<size_t>(sizeof buffer, static_cast<size_t>(count - got.size())), 0);
            if (n > 0) {
                got.append(buffer, n);
            } else {
                // An orderly end, a reset and the 10 s timeout all set ended_. They are told apart
                // by error_: 0 for the orderly end, otherwise the errno, such as ECONNRESET.
                ended_ = true;
                error_ = n == 0 ? 0 : errno;
            }
        }
        return got;
    }
    // The count is only a bound that no test stream comes near, so the read goes on until the
    // stream ends or the time limit passes.
    QByteArray readToEnd() { return read(1 << 30); }
    bool ended() const { return ended_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    int error_ = 0;
};

Options QuietOptions(const QByteArrayList& arguments)
{
    std::vector<std::string> list;
    for (const QByteArray& argument : arguments)
        list.push_back(argument.toStdString());
    // The flags go through the real argument parser, so the loopback tests use the options exactly
    // as the command line would set them.
    ParsedArguments parsed = ParseArguments(list);
    // Port 0 lets the system pick a free port, which start() returns, so tests running at the same
    // time do not collide.
    parsed.options.port = 0;
    parsed.options.quiet = true;
    return parsed.options;
}

// Puts the options into one line so that a single comparison covers them together: a flag that
// also changed some other option would show up. Switches appear only when set, numbers appear even
// when 0.
QByteArray OptionSummary(const Options& o)
{
    return QByteArray::fromStdString(o.address) + ":" + QByteArray::number(o.port) + (o.anyAddress ? " any" : "")
        + " split " + QByteArray::number(o.splitPieces) + "/" + QByteArray::number(o.splitIntervalMs)
        + (o.pair ? " pair" : "") + " delay " + QByteArray::number(o.delayMs) + (o.silent ? " silent" : "")
        + (o.garbage ? " garbage" : "") + " close-after " + QByteArray::number(o.closeAfter)
        + (o.badLength ? " bad-length" : "") + " byte " + QByteArray::number(o.byteIntervalMs) + " burst "
        + QByteArray::number(static_cast<qulonglong>(o.burstBytes)) + (o.resetMid ? " reset-mid" : "")
        + (o.closeMid ? " close-mid" : "") + " flood " + QByteArray::number(o.floodCount) + "/"
        + QByteArray::number(static_cast<qulonglong>(o.floodBodyLength)) + (o.quiet ? " quiet" : "") + " idle "
        + QByteArray::number(o.idleMs);
}

} // namespace

// The slots go from the parser over the reply builders and the options to the head on a real
// socket, so the first failure tends to point at the lowest layer that is wrong. A table belongs
// to its test by the _data suffix.
class TestHeadSim : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void parseSplitAnywhere_data();
    void parseSplitAnywhere();
    void parseKeepsBufferBounded_data();
    void parseKeepsBufferBounded();
    void describe_data();
    void describe();

    void buildReply_data();
    void buildReply();
    void measurementReplyGolden();
    void measurementReplyDecodes_data();
    void measurementReplyDecodes();
    void replyFor_data();
    void replyFor();
    void floodReply_data();
    void floodReply();
    void burst_data();
    void burst();

    void arguments_data();
    void arguments();
    void startRefusesAddress_data();
    void startRefusesAddress();

    void loopbackTwoFrames();
    void shapedReplies_data();
    void shapedReplies();
    void resetMidReply();
    void garbageBeforeReplies();
    void burstAfterFirstReply();
    void floodAfterFirstReply_data();
    void floodAfterFirstReply();
    void closeClientThenReconnect();
};

void TestHeadSim::parse_data()
{
    QTest::addColumn<QByteArray>("stream");
    // Tells whether the parser is flushed after the stream, which stands for the console going
    // quiet. Rows without it expect the units to come out from the bytes alone.
    QTest::addColumn<bool>("flushAtEnd");
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("first frame after start-up") << kRemoteOn << false << QByteArrayList{"+0001 seq 1 LSC"};
    QTest::newRow("second frame follows")
        << kRemoteOn + kRead << false << QByteArrayList{"+0001 seq 1 LSC", "H42680000 seq 2 LSC"};
    // Without an earlier frame there is no digit to follow, so the sequence check passes for 3.
    QTest::newRow("first frame may carry any digit") << kVoltsDigit3 << false << QByteArrayList{"D0000 seq 3 LSC"};
    QTest::newRow("three frames in one chunk") << kRemoteOn + kRead
            + kVoltsDigit3 << false << QByteArrayList{"+0001 seq 1 LSC", "H42680000 seq 2 LSC", "D0000 seq 3 LSC"};
    // Digits run from 1 to 7 and then start again at 1; 0 and 8 are not part of the cycle, as the
    // rows below show.
    QTest::newRow("digit 7 then 1") << kVoltsDigit7 + kVoltsDigit1 << false
                                    << QByteArrayList{"D0000 seq 7 LSC", "D0000 seq 1 LSC"};
    // Digit 3 after 1 fails, but the check then goes on from the 3, so one lost frame is reported
    // once and the 4 passes.
    QTest::newRow("digit skipped, then following the digit received") << kVoltsDigit1 + kVoltsDigit3
            + kVoltsDigit4 << false << QByteArrayList{"D0000 seq 1 LSC", "D0000 seq 3 LsC", "D0000 seq 4 LSC"};
    QTest::newRow("digit repeated") << kVoltsDigit3 + kVoltsDigit3 << false
                                    << QByteArrayList{"D0000 seq 3 LSC", "D0000 seq 3 LsC"};
    // The checksum 01CA is right for digit 0, which leaves the sequence check as the only one to
    // fail.
    QTest::newRow("digit 0") << QByteArray("\x01"
                                           "0050D000001CA")
                             << false << QByteArrayList{"D0000 seq 0 LsC"};
    QTest::newRow("digit 8") << QByteArray("\x01"
                                           "0058D000001D2")
                             << false << QByteArrayList{"D0000 seq 8 LsC"};
    // A wrong checksum does not cost the frame after it: its SOH shows where the bad frame ended.
    QTest::newRow("wrong checksum, next frame follows") << QByteArray("\x01"
                                                                      "0051+000101B4")
            + kRead << false << QByteArrayList{"+0001 seq 1 LSc", "H42680000 seq 2 LSC"};
    QTest::newRow("wrong checksum, console goes quiet") << QByteArray("\x01"
                                                                      "0051+000101B4")
                                                        << true << QByteArrayList{"+0001 seq 1 LSc"};
    // The field says 6 where the body has 5 characters, so the parser is still waiting for a
    // fifteenth byte when the flush comes. The checksum counts the changed field, 0x1B4, and so
    // still passes.
    QTest::newRow("length field one too long") << QByteArray("\x01"
                                                             "0061+000101B4")
                                               << true << QByteArrayList{"+0001 seq 1 lSC"};
    // Cutting by the field of 4 would leave "101B" as the checksum, which is wrong. The next SOH
    // shows the true end, and the body is reported whole with the length as its only fault.
    QTest::newRow("length field one too short, next frame follows") << QByteArray("\x01"
                                                                                  "0041+000101B2")
            + kRead << false << QByteArrayList{"+0001 seq 1 lSC", "H42680000 seq 2 LSC"};
    QTest::newRow("length field not hexadecimal") << QByteArray("\x01"
                                                                "0G51+000101CA")
                                                  << true << QByteArrayList{"+0001 seq 1 lSC"};
    // The field value is right, 0xa = 10 characters, and the frame comes out without a flush, but
    // lower-case digits still count as a length fault.
    QTest::newRow("length field in lower case") << QByteArray("\x01"
                                                              "00a1ABCDEFGHIJ03AA")
                                                << false << QByteArrayList{"ABCDEFGHIJ seq 1 lSC"};
    // Bytes ahead of an SOH are handed out as a unit of their own, so they can be reported and
    // counted.
    QTest::newRow("garbage before SOH") << QByteArray("xy\x02\xFF") + kRemoteOn << false
                                        << QByteArrayList{"garbage xy\x02\xFF", "+0001 seq 1 LSC"};
    QTest::newRow("garbage at the end, console goes quiet") << kRemoteOn
            + "\r\n" << true << QByteArrayList{"+0001 seq 1 LSC", "garbage \r\n"};
    // The parser has to accept the fourth length digit here and must not take it for the sequence
    // digit.
    QTest::newRow("4096-char body, four-digit length")
        << FrameOf4096A() << false << QByteArrayList{QByteArray(4096, 'A') + " seq 1 LSC"};
    QTest::newRow("checksum above 0xFFFF, five digits")
        << FrameOf600Z() << false << QByteArrayList{QByteArray(600, 'z') + " seq 1 LSC"};
    // With no body the checksum follows the digit directly: 1 + 193 = 194 = 0xC2.
    QTest::newRow("empty body") << QByteArray("\x01"
                                              "000100C2")
                                << false << QByteArrayList{" seq 1 LSC"};
    QTest::newRow("setup text, console goes quiet") << SetupText() << true << QByteArrayList{"setup " + SetupText()};
    QTest::newRow("setup text ended by the next frame")
        << SetupText() + kRemoteOn << false << QByteArrayList{"setup " + SetupText(), "+0001 seq 1 LSC"};
    // The counterpart of the two rows above: with neither a flush nor an SOH after it, the text
    // must stay in the buffer and give no unit.
    QTest::newRow("setup text held until the console goes quiet") << SetupText() << false << QByteArrayList{};
    // The three characters after the digit are too few for a checksum, so no body can be split off
    // and it is reported empty.
    QTest::newRow("frame cut short by the next frame") << QByteArray("\x01"
                                                                     "0051+00")
            + kRead << false << QByteArrayList{" seq 1 lSc", "H42680000 seq 2 LSC"};
    QTest::newRow("frame cut short, console goes quiet") << QByteArray("\x01"
                                                                       "0051+00")
                                                         << true << QByteArrayList{" seq 1 lSc"};
    // Nothing follows the SOH, so there is no digit and all three checks fail.
    QTest::newRow("lone SOH") << QByteArray("\x01") << true << QByteArrayList{" seq none lsc"};
}

void TestHeadSim::parse()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, flushAtEnd);
    QFETCH(QByteArrayList, expected);

    FrameParser parser;
    std::vector<ReceivedFrame> units = Feed(parser, stream);
    if (flushAtEnd)
        Append(units, parser.flush());
    QCOMPARE(Summaries(units), expected);

    // Every byte of the stream is accounted for exactly once, by a unit or as still held.
    std::size_t taken = 0;
    // wireLength counts the raw bytes a unit used up, framing included, which the body size alone
    // would not give.
    for (const ReceivedFrame& unit : units)
        taken += unit.wireLength;
    QCOMPARE(taken + parser.buffered(), static_cast<std::size_t>(stream.size()));
}

void TestHeadSim::parseSplitAnywhere_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("+0001") << kRemoteOn << QByteArrayList{"+0001 seq 1 LSC"};
    QTest::newRow("H42680000") << kRead << QByteArrayList{"H42680000 seq 2 LSC"};
    QTest::newRow("two frames") << kRemoteOn + kRead << QByteArrayList{"+0001 seq 1 LSC", "H42680000 seq 2 LSC"};
    QTest::newRow("600 z") << FrameOf600Z() << QByteArrayList{QByteArray(600, 'z') + " seq 1 LSC"};
    // No flush follows in parseSplitAnywhere(), so a stream must end in something the parser can
    // finish by itself. Here the intact second frame both ends the faulty one and completes the
    // stream.
    QTest::newRow("length one too short, next frame follows") << QByteArray("\x01"
                                                                            "0041+000101B2")
            + kRead << QByteArrayList{"+0001 seq 1 lSC", "H42680000 seq 2 LSC"};
    QTest::newRow("garbage, frame") << QByteArray("xyz") + kRemoteOn
                                    << QByteArrayList{"garbage xyz", "+0001 seq 1 LSC"};
}

void TestHeadSim::parseSplitAnywhere()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, expected);

    // The cut runs from 0 to the full size, so the first or the second chunk is empty at the two
    // ends; feeding nothing must change nothing.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        FrameParser parser;
        std::vector<ReceivedFrame> units = Feed(parser, stream.left(cut));
        Append(units, Feed(parser, stream.mid(cut)));
        QVERIFY2(Summaries(units) == expected, (QByteArray("cut at byte ") + QByteArray::number(cut)).constData());
    }

    // The hardest split, one byte per call, where every field is interrupted at every place.
    FrameParser byByte;
    std::vector<ReceivedFrame> units;
    for (char c : stream)
        Append(units, byByte.feed(&c, 1));
    QCOMPARE(Summaries(units), expected);
}

void TestHeadSim::parseKeepsBufferBounded_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("maxChunk");

    // Without an SOH the input could be held for ever as an unfinished unit, so the parser has to
    // let go of it in portions.
    QTest::newRow("no SOH at all") << QByteArray(300000, 'x') << 70000;
    // The length field announces 65535 characters and 300000 follow, so the parser cannot simply
    // wait for the announced end.
    QTest::newRow("largest length field, body never ends") << QByteArray("\x01"
                                                                         "FFFF1")
            + QByteArray(300000, 'x') << 4096;
    // 50000 copies of a five-byte frame start, 250000 bytes, each start cutting the one before it
    // short.
    QTest::newRow("many SOHs with short lengths") << QByteArray("\x01"
                                                                "0011")
                                                         .repeated(50000)
                                                  << 333;
    QByteArray noise(1 << 20, '\0');
    // The fixed seed makes the noise the same in every run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    for (char& byte : noise)
        byte = static_cast<char>(random.bounded(256));
    QTest::newRow("random bytes") << noise << 9000;
    // maxChunk is an upper bound and not the chunk size: the test draws each chunk at random, here
    // up to the whole 1048576 bytes.
    QTest::newRow("random bytes in one call") << noise << (1 << 20);
}

void TestHeadSim::parseKeepsBufferBounded()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, maxChunk);

    FrameParser parser;
    QRandomGenerator random(7);
    std::size_t taken = 0;
    for (qsizetype at = 0; at < stream.size();) {
        // bounded(n) gives 0 to n - 1, so adding 1 keeps a chunk from being empty and the loop
        // moves on each time. The min cuts the last chunk to what is left.
        const qsizetype chunk = std::min<qsizetype>(stream.size() - at, 1 + random.bounded(maxChunk));
        for (const ReceivedFrame& unit : Feed(parser, stream.mid(at, chunk)))
            taken += unit.wireLength;
        at += chunk;
        // Checked after each feed, since a bound that is exceeded for a moment and met again at
        // the end would go unnoticed otherwise.
        QVERIFY2(parser.buffered() <= FrameParser::kMaxBuffered,
                 QByteArray::number(qulonglong(parser.buffered())).constData());
    }
    // What is still held has to come out at the flush, so the byte count below adds up to the
    // whole stream.
    for (const ReceivedFrame& unit : parser.flush())
        taken += unit.wireLength;
    QCOMPARE(parser.buffered(), std::size_t{0});
    QCOMPARE(taken, static_cast<std::size_t>(stream.size()));
}

void TestHeadSim::describe_data()
{
    QTest::addColumn<QByteArray>("stream");
    // The index of the unit to describe, since a sequence fault needs an earlier frame in the same
    // stream.
    QTest::addColumn<int>("unit");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("ok") << kVoltsDigit3 << 0 << QByteArray("frame 1 seq 3 body \"D0000\" ok");
    QTest::newRow("bad checksum") << QByteArray("\x01"
                                                "0051+000101B4")
                                  << 0 << QByteArray("frame 1 seq 1 body \"+0001\" bad checksum (got 01B4, want 01B3)");
    // The message gives the field as received and the counted body length, so both sides of the
    // mismatch can be read from the line.
    QTest::newRow("bad length") << QByteArray("\x01"
                                              "0061+000101B4")
                                << 0 << QByteArray("frame 1 seq 1 body \"+0001\" bad length (field 006, body 5 chars)");
    QTest::newRow("bad sequence") << kVoltsDigit1 + kVoltsDigit3 << 1
                                  << QByteArray("frame 2 seq 3 body \"D0000\" bad sequence (got 3, want 2)");
    // A digit outside the cycle is reported against the range 1..7 and not against a next digit,
    // so the message also works for the first frame.
    QTest::newRow("digit out of range") << QByteArray("\x01"
                                                      "0050D000001CA")
                                        << 0
                                        << QByteArray("frame 1 seq 0 body \"D0000\" bad sequence (got 0, want 1..7)");
    // The checksum 01B4 matches the changed length field, so exactly two faults are listed, in the
    // order length, sequence.
    QTest::newRow("several faults") << kVoltsDigit1
            + QByteArray("\x01"
                         "0061+000101B4")
                                    << 1
                                    << QByteArray("frame 2 seq 1 body \"+0001\" bad length (field 006, body 5 chars), "
                                                  "bad sequence (got 1, want 2)");
    // The unprintable byte 0x02 is written out as four visible characters, which is why the
    // expected text has a doubled backslash.
    QTest::newRow("garbage") << QByteArray("xy\x02") + kRemoteOn << 0
                             << QByteArray("garbage 3 bytes \"xy\\x02\" skipped");
    QTest::newRow("setup text") << QByteArray("0123ABC") << 0
                                << QByteArray("frame 1 setup text 7 chars \"0123ABC\" ok");
    // The line shows the first 120 characters and then the full count, so a huge body cannot flood
    // the log.
    QTest::newRow("long body cut in the line")
        << FrameOf600Z() << 0 << "frame 1 seq 1 body \"" + QByteArray(120, 'z') + "\"... (600 chars) ok";
}

void TestHeadSim::describe()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, unit);
    QFETCH(QByteArray, line);

    FrameParser parser;
    std::vector<ReceivedFrame> units = Feed(parser, stream);
    // The bad length and setup text rows end without a following frame, so their unit comes out
    // only with this flush.
    Append(units, parser.flush());
    // Checked before the index is used, so a parser that gives too few units fails the test
    // instead of reading past the vector.
    QVERIFY(static_cast<std::size_t>(unit) < units.size());
    QCOMPARE(Bytes(DescribeFrame(units[static_cast<std::size_t>(unit)])), line);
}

void TestHeadSim::buildReply_data()
{
    QTest::addColumn<char>("sequence");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("reply");

    // The ACK in front is not part of the checksum: the rest is byte for byte the console's own
    // frame for this body, 01CD included.
    QTest::newRow("D0000") << '3' << QByteArray("D0000")
                           << QByteArray("\x06\x01"
                                         "0053D000001CD");
    QTest::newRow("+0001, same bytes as the console's frame") << '1' << QByteArray("+0001")
                                                              << QByteArray("\x06\x01"
                                                                            "0051+000101B3");
    QTest::newRow("empty body") << '1' << QByteArray()
                                << QByteArray("\x06\x01"
                                              "000100C2");
    // The sum is 73409 = 0x11EC1 as in FrameOf600Z(), but a reply has room for four digits and
    // keeps 0x1EC1.
    QTest::newRow("sum above 0xFFFF cut to 16 bits") << '1' << QByteArray(600, 'z')
                                                     << QByteArray("\x06\x01"
                                                                   "2581")
            + QByteArray(600, 'z') + "1EC1";
    // A reply's length field has three digits, so a body ends at 0xFFF = 4095 characters. Length
    // and checksum describe the cut body: 1 + 259 + 4095 x 65 = 266435 = 0x410C3, cut to 10C3.
    QTest::newRow("body longer than 0xFFF cut") << '1' << QByteArray(5000, 'A')
                                                << QByteArray("\x06\x01"
                                                              "FFF1")
            + QByteArray(4095, 'A') + "10C3";
}

void TestHeadSim::buildReply()
{
    QFETCH(char, sequence);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, reply);

    QCOMPARE(Bytes(BuildReply(sequence, body.toStdString())), reply);
}

void TestHeadSim::measurementReplyGolden()
{
    std::array<float, kMeasurementValueCount> values{};
    // 0.5 is 0x3F000000 as a float, which makes the expected text easy to write down by hand.
    values.fill(0.5F);
    const MeasurementReply reply = BuildMeasurementReply(values);

    // Value 33 ends on the first checksum character, 3, so the head sends 0x3F000003 for it.
    const QByteArray expected = QByteArray("\x06\x01"
                                           "1120H00")
        + QByteArray("3F000000").repeated(33)
        + "3F00000"
          "378F";
    QCOMPARE(Bytes(reply.bytes), expected);
    // The body is 274 characters: "H00", 33 full values and seven digits of the last one. The
    // eighth digit is the first of the checksum 378F. The builder returns the value as the console
    // will read it, not as it was given.
    QCOMPARE(std::bit_cast<quint32>(reply.values[33]), 0x3F000003U);
    QCOMPARE(std::bit_cast<quint32>(reply.values[0]), 0x3F000000U);
}

void TestHeadSim::measurementReplyDecodes_data()
{
    QTest::addColumn<unsigned>("readNumber");
    // The last number is beyond the signed 32-bit range, so the curve has to cope with any
    // unsigned count.
    for (unsigned read : {0U, 1U, 2U, 57U, 4000000000U})
        QTest::newRow((QByteArray("read ") + QByteArray::number(read)).constData()) << read;
}

void TestHeadSim::measurementReplyDecodes()
{
    QFETCH(unsigned, readNumber);

    const MeasurementReply reply = BuildMeasurementReply(MeasurementCurve(readNumber));
    const QByteArray bytes = Bytes(reply.bytes);
    QCOMPARE(bytes.size(), 274 + 10);
    QCOMPARE(bytes.mid(1, 6),
             QByteArray("\x01"
                        "1120H"));
    // The test computes the checksum again from the bytes, independently of the head's own
    // builder.
    QCOMPARE(bytes.right(4), TextChecksum(bytes));

    const QList<quint32> bits = MeasurementBits(bytes);
    QCOMPARE(bits.size(), 34);
    for (int i = 0; i < 34; ++i) {
        const float value = std::bit_cast<float>(bits[i]);
        // The bits are compared, not the floats, so value 33 with its borrowed checksum digit has
        // to match exactly too.
        QCOMPARE(bits[i], std::bit_cast<quint32>(reply.values[static_cast<std::size_t>(i)]));
        QVERIFY2(value > 0.09F && value < 0.91F, QByteArray::number(value).constData());
    }
    // A reflectance curve: dark at the start, bright at the end.
    QVERIFY(std::bit_cast<float>(bits[0]) < 0.15F);
    QVERIFY(std::bit_cast<float>(bits[33]) > 0.85F);
    QVERIFY(std::bit_cast<float>(bits[16]) > 0.4F && std::bit_cast<float>(bits[16]) < 0.6F);

    // Successive reads differ a little.
    const MeasurementReply next = BuildMeasurementReply(MeasurementCurve(readNumber + 1));
    // The bytes must change from read to read, yet no value may move by 0.01 or more, so two reads
    // look like the same sample measured twice.
    QVERIFY(next.bytes != reply.bytes);
    for (std::size_t i = 0; i < kMeasurementValueCount; ++i)
        QVERIFY(std::abs(next.values[i] - reply.values[i]) < 0.01F);
}

void TestHeadSim::replyFor_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("remote mode echoed") << kRemoteOn
                                        << QByteArray("\x06\x01"
                                                      "0051+000101B3");
    QTest::newRow("other command echoed with its digit") << kVoltsDigit3
                                                         << QByteArray("\x06\x01"
                                                                       "0053D000001CD");
    // This H command differs from kRead in its parameter and is echoed like any other command; the
    // letter H alone does not make a measurement.
    QTest::newRow("green standardize is not a read") << QByteArray("\x01"
                                                                   "0092H427C000002B4")
                                                     << QByteArray("\x06\x01"
                                                                   "0092H427C000002B4");
    // The answer keeps the frame's digit 2 and the letter Q, and its body of ten characters gives
    // the length 00A.
    QTest::newRow("white tile distance") << QByteArray("\x01"
                                                       "0062Q12002020F")
                                         << QByteArray("\x06\x01"
                                                       "00A2Q427C8000102FE");
    QTest::newRow("green tile distance") << QByteArray("\x01"
                                                       "0063Q12001020F")
                                         << QByteArray("\x06\x01"
                                                       "00A3Q427A0000202F6");
    // The query is recognised in lower case as well, and the answer comes with a capital Q.
    QTest::newRow("white tile query in lower case") << QByteArray("\x01"
                                                                  "0064q120020231")
                                                    << QByteArray("\x06\x01"
                                                                  "00A4Q427C800010300");
    // A frame that failed a check is not carried out. It gets "NAK" followed by its body, eight
    // characters, under its own digit.
    QTest::newRow("bad frame refused") << QByteArray("\x01"
                                                     "0051+000101B4")
                                       << QByteArray("\x06\x01"
                                                     "0081NAK+00010290");
    // Setup text has no digit of its own, so the reply uses 0. The body ends in the received
    // length, 741 = 0x2E5.
    QTest::newRow("setup text acknowledged") << SetupText()
                                             << QByteArray("\x06\x01"
                                                           "0090SETUP02E50337");
    QTest::newRow("garbage not answered") << QByteArray("xyz") << QByteArray();
}

void TestHeadSim::replyFor()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, reply);

    FrameParser parser;
    std::vector<ReceivedFrame> units = Feed(parser, stream);
    Append(units, parser.flush());
    // Each stream is meant to give exactly one unit; more would mean that the reply below belongs
    // to a part of the input.
    QCOMPARE(units.size(), std::size_t{1});
    HeadState state;
    QCOMPARE(Bytes(ReplyFor(units.front(), state)), reply);
    // None of these rows is a measurement read, so the counter that moves the curve on must stay
    // at 0.
    QCOMPARE(state.reads, 0U);
}

void TestHeadSim::floodReply_data()
{
    QTest::addColumn<quint32>("number");
    QTest::addColumn<int>("bodyLength");
    QTest::addColumn<quint64>("sendNs");
    QTest::addColumn<quint64>("receivedNs");
    QTest::addColumn<QByteArray>("golden"); // empty: no golden for the whole reply

    // A 10-character body holds two digits of the number, 05, and the low 32 bits of the send
    // time, 9ABCDEF0. The upper half comes from the receive time: its low half, 0x10, is smaller,
    // so the send fell into the period before, 0x12345678.
    QTest::newRow("short body, golden") << quint32(5) << 10 << Q_UINT64_C(0x123456789ABCDEF0)
                                        << Q_UINT64_C(0x1234567900000010)
                                        << QByteArray("\x06\x01"
                                                      "00A6059ABCDEF0033B");
    // The low byte of 0x1234 is 0x34, so the reader can give back 52 and has to mark the number as
    // wrapped.
    QTest::newRow("short body, number wraps at 256")
        << quint32(0x1234) << 16 << Q_UINT64_C(5000000000) << Q_UINT64_C(5000300000) << QByteArray();
    // From 24 characters on there is room for the full number, 8 digits, and the full 64-bit time,
    // 16 digits, so nothing has to be rebuilt.
    QTest::newRow("long body") << quint32(0xDEADBEEF) << 40 << Q_UINT64_C(0xFEDCBA9876543210)
                               << Q_UINT64_C(0xFEDCBA9876543210) << QByteArray();
    QTest::newRow("measurement body") << quint32(77) << 274 << Q_UINT64_C(0x0000123456789ABC)
                                      << Q_UINT64_C(0x0000123456789ABC) << QByteArray();
}

void TestHeadSim::floodReply()
{
    QFETCH(quint32, number);
    QFETCH(int, bodyLength);
    QFETCH(quint64, sendNs);
    QFETCH(quint64, receivedNs);
    QFETCH(QByteArray, golden);

    const QByteArray reply = Bytes(BuildFloodReply(number, static_cast<std::size_t>(bodyLength), sendNs));
    if (!golden.isEmpty())
        QCOMPARE(reply, golden);
    QCOMPARE(reply.size(), bodyLength + 10);
    QCOMPARE(reply.mid(2, 3).toInt(nullptr, 16), bodyLength);
    QCOMPARE(reply.right(4), TextChecksum(reply));
    if (bodyLength == 274) {
        QCOMPARE(reply.mid(1, 6),
                 QByteArray("\x01"
                            "1120H"));
        // In a measurement body the number and the time sit where the values are, from text
        // position 8 and 16. The 1 added to each position steps over the ACK, and 77 is 0x4D.
        QCOMPARE(reply.mid(1 + 8, 8), QByteArray("0000004D"));
        QCOMPARE(reply.mid(1 + 16, 16), QByteArray("0000123456789ABC"));
    }

    // The reader expects the reply text without its ACK.
    const auto stamp = ReadFloodStamp(reply.mid(1).toStdString(), receivedNs);
    QVERIFY(stamp.has_value());
    QCOMPARE(stamp->sendTimeNs, sendNs);
    QCOMPARE(stamp->numberWrapped, bodyLength < 24);
    QCOMPARE(stamp->number, bodyLength < 24 ? (number & 0xFFU) : number);
}

void TestHeadSim::burst_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("replies");

    // Ten bytes are a reply with an empty body, the smallest there is.
    QTest::newRow("smallest reply") << 10 << 1;
    QTest::newRow("one reply") << 25 << 1;
    QTest::newRow("one full reply") << 4105 << 1;
    // A full reply of 4095 + 10 = 4105 bytes would leave five, too few for another reply, so the
    // first one has to be made shorter.
    QTest::newRow("would leave five bytes") << 4110 << 2;
    QTest::newRow("two replies") << 4200 << 2;
    // 255 full replies take 1046775 of the 1048576 bytes and the rest makes one more, 256 in all.
    QTest::newRow("1 MiB") << (1 << 20) << 256;
}

void TestHeadSim::burst()
{
    QFETCH(int, bytes);
    QFETCH(int, replies);

    const QByteArray stream = Bytes(BuildBurst(static_cast<std::size_t>(bytes)));
    QCOMPARE(stream.size(), bytes);
    // Starts at -1, so a helper that failed to set it could not pass for "nothing left over".
    qsizetype leftOver = -1;
    const QByteArrayList cut = CutReplies(stream, &leftOver);
    QCOMPARE(leftOver, qsizetype{0});
    QCOMPARE(cut.size(), replies);
    for (const QByteArray& reply : cut) {
        // Each piece must start with ACK and SOH, which shows that the cuts fell on real reply
        // starts and not merely on matching lengths.
        QVERIFY(reply.startsWith("\x06\x01"));
        QCOMPARE(reply.right(4), TextChecksum(reply));
    }
}

void TestHeadSim::arguments_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("options"); // empty when the arguments are refused

    // Written in the form of OptionSummary(), so a changed default has to be changed here as well.
    const QByteArray defaults = "127.0.0.1:10001 split 0/0 delay 0 close-after 0 byte 0 burst 0 flood 0/0 idle 100";
    QTest::newRow("none") << QByteArrayList{} << defaults;
    QTest::newRow("listen") << QByteArrayList{"--listen", "127.0.0.5:0"}
                            << QByteArray(
                                   "127.0.0.5:0 split 0/0 delay 0 close-after 0 byte 0 burst 0 flood 0/0 idle 100");
    // Sets each option to something other than its default, so a flag stored in the wrong place
    // changes the summary. 1M means 1048576 bytes.
    QTest::newRow("every flag")
        << QByteArrayList{"--listen",
                          "10.1.2.3:2000",
                          "--any-address",
                          "--split",
                          "3:20",
                          "--pair",
                          "--delay",
                          "15",
                          "--silent",
                          "--garbage",
                          "--close-after",
                          "4",
                          "--bad-length",
                          "--byte-interval",
                          "2",
                          "--burst",
                          "1M",
                          "--reset-mid",
                          "--close-mid",
                          "--flood",
                          "1000:274",
                          "--quiet",
                          "--idle",
                          "50"}
        << QByteArray("10.1.2.3:2000 any split 3/20 pair delay 15 silent garbage close-after 4 bad-length byte 2 "
                      "burst 1048576 reset-mid close-mid flood 1000/274 quiet idle 50");
    QTest::newRow("burst in KiB") << QByteArrayList{"--burst", "64k"}
                                  << QByteArray("127.0.0.1:10001 split 0/0 delay 0 close-after 0 byte 0 burst 65536 "
                                                "flood 0/0 idle 100");
    QTest::newRow("listen without port") << QByteArrayList{"--listen", "127.0.0.1"} << QByteArray();
    QTest::newRow("port out of range") << QByteArrayList{"--listen", "127.0.0.1:65536"} << QByteArray();
    QTest::newRow("split into no pieces") << QByteArrayList{"--split", "0:5"} << QByteArray();
    // 9 and 4096 lie just outside the allowed flood bodies. Ten characters are needed for the
    // number and the short time stamp, and 4095 is the most that three length digits can express.
    QTest::newRow("flood body too short") << QByteArrayList{"--flood", "10:9"} << QByteArray();
    QTest::newRow("flood body too long") << QByteArrayList{"--flood", "10:4096"} << QByteArray();
    QTest::newRow("negative delay") << QByteArrayList{"--delay", "-5"} << QByteArray();
    QTest::newRow("missing value") << QByteArrayList{"--delay"} << QByteArray();
    // The whole value has to be a number; the 3 in front must not be taken on its own.
    QTest::newRow("trailing junk") << QByteArrayList{"--close-after", "3x"} << QByteArray();
    QTest::newRow("unknown flag") << QByteArrayList{"--loud"} << QByteArray();
}

void TestHeadSim::arguments()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, options);

    std::vector<std::string> list;
    for (const QByteArray& argument : arguments)
        list.push_back(argument.toStdString());
    const ParsedArguments parsed = ParseArguments(list);
    // For refused arguments only the presence of an error text is checked, not its wording and not
    // the options parsed so far.
    if (options.isEmpty()) {
        QVERIFY(!parsed.error.empty());
    } else {
        QVERIFY2(parsed.error.empty(), parsed.error.c_str());
        QCOMPARE(OptionSummary(parsed.options), options);
    }
}

void TestHeadSim::startRefusesAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    // From a range that standards reserve for documentation, so it does not belong to a real
    // machine.
    QTest::newRow("outside loopback") << QByteArray("192.0.2.1");
    // Would listen on every interface, which needs the --any-address option; it is left unset
    // here.
    QTest::newRow("any address") << QByteArray("0.0.0.0");
    QTest::newRow("not an address") << QByteArray("head.local");
}

void TestHeadSim::startRefusesAddress()
{
    QFETCH(QByteArray, address);

    Options options;
    // The options are filled in directly, so the refusal tested here is that of start() and not
    // that of the argument parser.
    options.address = address.toStdString();
    options.port = 0;
    options.quiet = true;
    HeadSimulator head(options);
    QCOMPARE(head.start(), -1);
    QVERIFY(!head.lastError().empty());
}

void TestHeadSim::loopbackTwoFrames()
{
    HeadSimulator head(QuietOptions({}));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());

    Client console(port);
    QVERIFY(console.connected());
    // Both frames go out in one write, so the head has to separate them itself and answer them in
    // order.
    QVERIFY(console.send(kRemoteOn + kRead));

    // Reads exactly one reply, 5 + 10 bytes; the measurement that follows, 274 + 10 = 284 bytes,
    // is left for the next call.
    const QByteArray first = console.read(15);
    QCOMPARE(first,
             QByteArray("\x06\x01"
                        "0051+000101B3"));
    const QByteArray second = console.read(284);
    QCOMPARE(second.size(), 284);
    QCOMPARE(second.mid(1, 6),
             QByteArray("\x01"
                        "1120H"));

    // The head works alongside the test, which blocks in read(), so the test waits until both
    // frames are recorded before it takes the list.
    QVERIFY(head.waitForFrames(2, 10000));
    const std::vector<ReceivedFrame> frames = head.frames();
    QCOMPARE(Summaries(frames), (QByteArrayList{"+0001 seq 1 LSC", "H42680000 seq 2 LSC"}));
    QVERIFY(frames[0].ok() && frames[1].ok());
    QCOMPARE(frames[1].connection, 1);
    QCOMPARE(Bytes(head.receivedBytes()), kRemoteOn + kRead);
    QCOMPARE(head.connectionCount(), 1);
}

void TestHeadSim::shapedReplies_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("send");
    QTest::addColumn<QByteArray>("expected");
    // Selects how the test reads: up to the end of the stream when the head closes, otherwise just
    // the expected number of bytes, since waiting for an end would run into the 10 s limit.
    QTest::addColumn<bool>("headCloses");

    const QByteArray remoteOnReply("\x06\x01"
                                   "0051+000101B3");
    const QByteArray voltsReply("\x06\x01"
                                "0053D000001CD");
    QTest::newRow("plain") << QByteArrayList{} << kRemoteOn << remoteOnReply << false;
    QTest::newRow("split 3:5") << QByteArrayList{"--split", "3:5"} << kRemoteOn << remoteOnReply << false;
    // Asks for 40 pieces of a 15-byte reply; no byte may be lost or sent twice.
    QTest::newRow("split into more pieces than bytes")
        << QByteArrayList{"--split", "40:0"} << kRemoteOn << remoteOnReply << false;
    QTest::newRow("byte interval 1") << QByteArrayList{"--byte-interval", "1"} << kRemoteOn << remoteOnReply << false;
    QTest::newRow("delay 20") << QByteArrayList{"--delay", "20"} << kRemoteOn << remoteOnReply << false;
    // Two frames are sent so that there are two replies to put together; the joined bytes must
    // equal the two single replies in order.
    QTest::newRow("pair") << QByteArrayList{"--pair"}
                          << kRemoteOn
            + QByteArray("\x01"
                         "0052D000001CC")
                          << remoteOnReply
            + QByteArray("\x06\x01"
                         "0052D000001CC")
                          << false;
    // The length field 005 becomes 0G2, which is not hexadecimal, while the digit, the body and
    // the checksum stay those of the plain reply.
    QTest::newRow("bad length") << QByteArrayList{"--bad-length"} << kRemoteOn
                                << QByteArray("\x06\x01"
                                              "0G21+000101B3")
                                << false;
    // The second frame gets no answer: the connection ends after the first reply.
    QTest::newRow("close after 1") << QByteArrayList{"--close-after", "1"} << kRemoteOn + kRead << remoteOnReply
                                   << true;
    QTest::newRow("close after 2") << QByteArrayList{"--close-after", "2"} << kVoltsDigit3 + kVoltsDigit4
                                   << voltsReply
            + QByteArray("\x06\x01"
                         "0054D000001CE")
                                   << true;
    // The first half of the 15 bytes, rounded down to 7, and then an orderly close.
    QTest::newRow("close mid") << QByteArrayList{"--close-mid"} << kRemoteOn << remoteOnReply.left(7) << true;
    // Closing after the one frame lets the test prove the silence by the end of the stream instead
    // of waiting for a timeout.
    QTest::newRow("silent") << QByteArrayList{"--silent", "--close-after", "1"} << kRemoteOn << QByteArray() << true;
    // Setup text has no end mark, so the head answers it once the line has been quiet for the idle
    // time, set to 30 ms here to keep the test short.
    QTest::newRow("setup text answered after the quiet gap") << QByteArrayList{"--idle", "30"} << SetupText()
                                                             << QByteArray("\x06\x01"
                                                                           "0090SETUP02E50337")
                                                             << false;
}

void TestHeadSim::shapedReplies()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, send);
    QFETCH(QByteArray, expected);
    QFETCH(bool, headCloses);

    HeadSimulator head(QuietOptions(arguments));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());
    Client console(port);
    QVERIFY(console.connected());
    QVERIFY(console.send(send));

    if (headCloses) {
        QCOMPARE(console.readToEnd(), expected);
        QVERIFY(console.ended());
        // Error 0 means an orderly close; a reset or a read that timed out would leave its errno
        // here.
        QCOMPARE(console.error(), 0);
    } else {
        QCOMPARE(console.read(expected.size()), expected);
        QVERIFY(!console.ended());
    }
}

void TestHeadSim::resetMidReply()
{
    HeadSimulator head(QuietOptions({"--reset-mid"}));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());
    Client console(port);
    QVERIFY(console.connected());
    QVERIFY(console.send(kRemoteOn));

    // The reset may overtake the half reply in the receive queue, so only a prefix is sure to come.
    const QByteArray got = console.readToEnd();
    QVERIFY(console.ended());
    // The connection has to end with a reset, which is what separates this option from
    // --close-mid.
    QCOMPARE(console.error(), ECONNRESET);
    // At most the 7 bytes of the half reply may come, and the comparison below takes the same
    // number of bytes from the full reply, so an empty result passes as well.
    QVERIFY(got.size() <= 7);
    QCOMPARE(got,
             QByteArray("\x06\x01"
                        "0051+000101B3")
                 .left(got.size()));
}

void TestHeadSim::garbageBeforeReplies()
{
    HeadSimulator head(QuietOptions({"--garbage"}));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());
    Client console(port);
    QVERIFY(console.connected());

    // Digits 3 and 4 follow each other, so the second frame passes the sequence check and is
    // echoed instead of refused.
    const QList<QByteArray> sent{kVoltsDigit3, kVoltsDigit4};
    const QList<QByteArray> replies{QByteArray("\x06\x01"
                                               "0053D000001CD"),
                                    QByteArray("\x06\x01"
                                               "0054D000001CE")};
    for (qsizetype i = 0; i < sent.size(); ++i) {
        QVERIFY(console.send(sent[i]));
        QByteArray got;
        // The amount of garbage is unknown, so the bytes are taken one by one until the reply is
        // complete. Reply size plus 8, here 23 bytes, is the most that may come and keeps the loop
        // from running on.
        while (!got.endsWith(replies[i]) && got.size() < replies[i].size() + 8 && !console.ended())
            got += console.read(1);
        QVERIFY2(got.endsWith(replies[i]), got.toHex().constData());
        const QByteArray garbage = got.chopped(replies[i].size());
        QVERIFY(garbage.size() >= 1 && garbage.size() <= 8);
        // An SOH in the garbage would look like the start of a reply to the console, so there must
        // be none.
        QVERIFY(!garbage.contains('\x01'));
    }
}

void TestHeadSim::burstAfterFirstReply()
{
    HeadSimulator head(QuietOptions({"--burst", "5000"}));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());
    Client console(port);
    QVERIFY(console.connected());
    QVERIFY(console.send(kRemoteOn));

    // The first reply of 15 bytes and the whole burst, which has to be exactly as long as the
    // option says.
    const QByteArray got = console.read(15 + 5000);
    QCOMPARE(got.left(15),
             QByteArray("\x06\x01"
                        "0051+000101B3"));
    qsizetype leftOver = -1;
    const QByteArrayList replies = CutReplies(got.mid(15), &leftOver);
    QCOMPARE(leftOver, qsizetype{0});
    // 5000 bytes are more than one full reply of 4105 and fit into two.
    QCOMPARE(replies.size(), 2);

    // The burst comes once per connection, not after later frames.
    QVERIFY(console.send(QByteArray("\x01"
                                    "0052D000001CC")));
    // Had another burst been sent in between, its bytes would be read here in place of the echo.
    QCOMPARE(console.read(15),
             QByteArray("\x06\x01"
                        "0052D000001CC"));
}

void TestHeadSim::floodAfterFirstReply_data()
{
    QTest::addColumn<int>("bodyLength");
    // The three lengths stand for the three layouts: the short one with a wrapped number, the
    // measurement shape and, with 64, the full number and time in a plain body.
    QTest::newRow("10-char bodies") << 10;
    QTest::newRow("274-char measurement bodies") << 274;
    QTest::newRow("64-char bodies") << 64;
}

void TestHeadSim::floodAfterFirstReply()
{
    QFETCH(int, bodyLength);
    // More than 256, so the two-digit number of the short bodies wraps within the run: reply 256
    // carries 0 and reply 300 carries 44.
    const int count = 300;

    HeadSimulator head(QuietOptions({"--flood", QByteArray::number(count) + ":" + QByteArray::number(bodyLength)}));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());
    Client console(port);
    QVERIFY(console.connected());
    QVERIFY(console.send(kRemoteOn));

    const QByteArray got = console.read(15 + count * (bodyLength + 10));
    QCOMPARE(got.left(15),
             QByteArray("\x06\x01"
                        "0051+000101B3"));
    qsizetype leftOver = -1;
    const QByteArrayList replies = CutReplies(got.mid(15), &leftOver);
    QCOMPARE(leftOver, qsizetype{0});
    QCOMPARE(replies.size(), count);

    timespec now{};
    // Read after the last reply has come, so no stamp can be later than this. The monotonic clock
    // does not jump when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The short bodies carry only the low 32 bits, about 4.29 s in nanoseconds, so their times can
    // be rebuilt because the whole flood takes less than that.
    const quint64 receivedNs = quint64(now.tv_sec) * 1000000000U + quint64(now.tv_nsec);
    quint64 previousNs = 0;
    for (int i = 0; i < count; ++i) {
        const auto stamp = ReadFloodStamp(replies[i].mid(1).toStdString(), receivedNs);
        QVERIFY(stamp.has_value());
        // The head numbers its flood replies from 1, not from 0.
        const quint32 number = quint32(i + 1);
        QCOMPARE(stamp->number, stamp->numberWrapped ? (number & 0xFFU) : number);
        // Same clock on both sides: every stamp lies before the reading and after the one before it.
        QVERIFY(stamp->sendTimeNs >= previousNs);
        QVERIFY(stamp->sendTimeNs <= receivedNs);
        previousNs = stamp->sendTimeNs;
    }
}

void TestHeadSim::closeClientThenReconnect()
{
    HeadSimulator head(QuietOptions({}));
    const int port = head.start();
    QVERIFY2(port > 0, head.lastError().c_str());

    {
        // The block ends the first client, and with it its socket, before the second one connects.
        Client first(port);
        QVERIFY(first.connected());
        QVERIFY(first.send(kVoltsDigit7));
        QCOMPARE(first.read(15),
                 QByteArray("\x06\x01"
                            "0057D000001D1"));
        head.closeClient();
        // The reply was already read in full, so the close must bring the end of the stream and no
        // further byte.
        QCOMPARE(first.readToEnd(), QByteArray());
        QVERIFY(first.ended());
    }

    // A new connection starts a new sequence check: digit 3 after 7 is fine there.
    Client second(port);
    QVERIFY(second.connected());
    QVERIFY(second.send(kVoltsDigit3));
    QCOMPARE(second.read(15),
             QByteArray("\x06\x01"
                        "0053D000001CD"));
    // The frames are counted over all connections, so two means one from each client.
    QVERIFY(head.waitForFrames(2, 10000));
    const std::vector<ReceivedFrame> frames = head.frames();
    QCOMPARE(Summaries(frames), (QByteArrayList{"D0000 seq 7 LSC", "D0000 seq 3 LSC"}));
    // Connections are numbered from 1 and each frame keeps the number of the one it came on.
    QCOMPARE(frames[0].connection, 1);
    QCOMPARE(frames[1].connection, 2);
    QCOMPARE(head.connectionCount(), 2);

    head.stop();
    // stop() has to end the open connection too; otherwise this read would wait for its time limit
    // and still pass, only later.
    QVERIFY(second.readToEnd().isEmpty());
    QVERIFY(second.ended());
}

// Runs with a QCoreApplication and needs no display, since nothing here uses widgets.
QTEST_GUILESS_MAIN(TestHeadSim)
#include "tst_headsim.moc"
