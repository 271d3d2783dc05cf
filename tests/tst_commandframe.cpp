// SPDX-License-Identifier: MIT
#include "protocol/CommandFrame.h"

#include <QTest>

#include <climits>

using namespace drav;

namespace {

// Start of every frame, written apart so that "\x01" never swallows the hex digits behind it.
QString Soh()
{
    // A single code unit of value 1. It adds 1 to the checksum and 1 to the frame's size, but the
    // length field leaves it out because that counts the body alone.
    return QString(QChar(u'\x01'));
}

} // namespace

// Pins down the text FrameBody builds and the helpers SequenceDigit, FrameChecksum, AppendHex and
// HexDigitCount. A frame is SOH, the body length in at least three hex digits, one sequence digit,
// the body, then the sum of everything before it in at least four hex digits. Qt Test runs a test
// slot once per row added by its _data partner. QFETCH looks columns up by name at run time, so
// names and types must agree within each pair.
class TestCommandFrame : public QObject {
    Q_OBJECT

private slots:
    void wholeFrame_data();
    void wholeFrame();
    void longBody_data();
    void longBody();
    void sequenceDigit_data();
    void sequenceDigit();
    void checksum_data();
    void checksum();
    void hexWriter_data();
    void hexWriter();
};

void TestCommandFrame::wholeFrame_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("counter");
    QTest::addColumn<QString>("expected");

    // The body has 5 characters, so the head is SOH, "005" and digit 1, which sum to 0xC7. The
    // body adds 0xEC, giving 0x1B3, written "01B3". The QString(...) wrap keeps the streamed type
    // equal to the column's even where + on strings yields a builder object.
    QTest::newRow("remote mode on, first frame")
        << QStringLiteral("+0001") << 0 << QString(Soh() + QStringLiteral("0051+000101B3"));
    QTest::newRow("read, second frame") << QStringLiteral("H42680000") << 1
                                        << QString(Soh() + QStringLiteral("0092H4268000002A8"));
    QTest::newRow("analog output, eighth frame")
        << QStringLiteral("M00000000100000001000000010000000100000001000000010000000100000001") << 7
        << QString(Soh()
                   + QStringLiteral("0421M00000000100000001000000010000000100000001000000010000000100000001"
                                    "0D4D"));
    QTest::newRow("empty body, digit 1") << QString() << 0 << QString(Soh() + QStringLiteral("000100C2"));
    QTest::newRow("empty body, digit 7") << QString() << 6 << QString(Soh() + QStringLiteral("000700C8"));
    QTest::newRow("stop run, counter 13 gives digit 7")
        << QStringLiteral("R0") << 13 << QString(Soh() + QStringLiteral("0027R0014C"));
    // U+00E9 counts once in the length and adds 0xE9 to the sum, whatever the wire bytes become.
    QTest::newRow("plain e") << QStringLiteral("e") << 0 << QString(Soh() + QStringLiteral("0011e0128"));
    QTest::newRow("e acute") << QStringLiteral("\u00e9") << 0 << QString(Soh() + QStringLiteral("0011\u00e901AC"));
    QTest::newRow("cafe with accent, digit 4")
        << QStringLiteral("caf\u00e9") << 3 << QString(Soh() + QStringLiteral("0044caf\u00e902DC"));
    // Outside the BMP: two UTF-16 code units, both counted and summed.
    QTest::newRow("surrogate pair") << QString::fromUtf16(u"\U0001F600") << 0
                                    << QString(Soh() + QStringLiteral("0021\U0001F6001B701"));
    // Twenty times 0xFFFF is 0x13FFEC and the head adds 0xC7. The checksum field grows to six
    // digits for 0x1400B3 rather than being cut to four.
    QTest::newRow("sum above 0xFFFFF, six digits")
        << QString(20, QChar(0xFFFF)) << 0
        << QString(Soh() + QStringLiteral("0141") + QString(20, QChar(0xFFFF)) + QStringLiteral("1400B3"));
}

void TestCommandFrame::wholeFrame()
{
    QFETCH(QString, body);
    QFETCH(int, counter);
    QFETCH(QString, expected);

    QCOMPARE(FrameBody(body, counter), expected);
}

void TestCommandFrame::longBody_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("checksum");
    QTest::addColumn<int>("frameLength");

    // 0xFFF is the largest length that fits three digits. The frame is 1 + 3 + 1 + 4095 + 5 = 4105
    // units; one more body character also adds a length digit, hence 4107 in the next row.
    QTest::newRow("4095 x A, last three-digit length")
        << QString(4095, QLatin1Char('A')) << QString(Soh() + QStringLiteral("FFF1")) << QStringLiteral("410C3")
        << 4105;
    QTest::newRow("4096 x A, length widens to four digits")
        << QString(4096, QLatin1Char('A')) << QString(Soh() + QStringLiteral("10001")) << QStringLiteral("410F3")
        << 4107;
    QTest::newRow("600 x z, five-digit checksum")
        << QString(600, QLatin1Char('z')) << QString(Soh() + QStringLiteral("2581")) << QStringLiteral("11EC1") << 610;
    // 65537 * 0xFFFF is 0xFFFFFFFF: the 32-bit sum wraps to the head's 0x124 less one.
    QTest::newRow("65537 x U+FFFF, sum wraps at 32 bits")
        << QString(65537, QChar(0xFFFF)) << QString(Soh() + QStringLiteral("100011")) << QStringLiteral("0123")
        << 65548;
}

void TestCommandFrame::longBody()
{
    QFETCH(QString, body);
    QFETCH(QString, head);
    QFETCH(QString, checksum);
    QFETCH(int, frameLength);

    // Comparing size, head, body and checksum apart shows which part differs. Counter 0 gives
    // digit 1, the last character of each expected head.
    const QString frame = FrameBody(body, 0);
    QCOMPARE(frame.size(), frameLength);
    QCOMPARE(frame.left(head.size()), head);
    QCOMPARE(frame.mid(head.size(), body.size()), body);
    QCOMPARE(frame.mid(head.size() + body.size()), checksum);
}

void TestCommandFrame::sequenceDigit_data()
{
    QTest::addColumn<int>("counter");
    QTest::addColumn<int>("digit");

    // Fifteen frames in a row: 1 to 7, 1 to 7, 1; never 0, never above 7.
    const int cycle[] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1};
    // The digit is counter % 7 + 1, so counter 6 gives 7 and counter 7 starts again at 1.
    for (int counter = 0; counter < 15; ++counter)
        QTest::addRow("counter %d", counter) << counter << cycle[counter];
    QTest::newRow("counter 700") << 700 << 1;
    // INT_MAX is 7 * 306783378 + 1, so its remainder 1 gives digit 2. These rows need the
    // remainder taken before the 1 is added; INT_MAX + 1 would overflow an int.
    QTest::newRow("counter INT_MAX - 1") << INT_MAX - 1 << 1;
    QTest::newRow("counter INT_MAX") << INT_MAX << 2;
}

void TestCommandFrame::sequenceDigit()
{
    QFETCH(int, counter);
    QFETCH(int, digit);

    QCOMPARE(SequenceDigit(counter), digit);
    const QString frame = FrameBody(QStringLiteral("R0"), counter);
    // Index 4 comes after SOH and the three length digits. That position holds here because the
    // two-character body keeps the length field at "002".
    QCOMPARE(frame.at(4), QChar(u'0' + digit));
}

void TestCommandFrame::checksum_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("sum");

    QTest::newRow("empty") << QString() << quint32(0);
    QTest::newRow("SOH alone") << Soh() << quint32(1);
    QTest::newRow("remote mode on head and body") << QString(Soh() + QStringLiteral("0051+0001")) << quint32(0x1B3);
    QTest::newRow("read head and body") << QString(Soh() + QStringLiteral("0092H42680000")) << quint32(0x2A8);
    // The code units sum to 0x2195; adding up the UTF-8 bytes would give 0x37C.
    QTest::newRow("code units, not bytes") << QStringLiteral("\u00e9\u20ac") << quint32(0xE9 + 0x20AC);
    // 65537 units of 0xFFFF reach 0xFFFFFFFF exactly. The last one adds 0xFFFF more and leaves
    // 0xFFFE after the wrap.
    QTest::newRow("wraps at 32 bits") << QString(65538, QChar(0xFFFF)) << quint32(0xFFFE);
}

void TestCommandFrame::checksum()
{
    QFETCH(QString, text);
    QFETCH(quint32, sum);

    QCOMPARE(FrameChecksum(text), sum);
}

void TestCommandFrame::hexWriter_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<int>("minDigits");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero, one digit") << QString() << quint32(0) << 1 << QStringLiteral("0");
    // A minimum of 0 still writes one digit, so a zero value does not vanish from the text.
    QTest::newRow("zero, no minimum") << QString() << quint32(0) << 0 << QStringLiteral("0");
    QTest::newRow("zero, four digits") << QString() << quint32(0) << 4 << QStringLiteral("0000");
    QTest::newRow("uppercase") << QString() << quint32(0xABCDEF) << 1 << QStringLiteral("ABCDEF");
    QTest::newRow("widens past minimum") << QString() << quint32(0x12345) << 4 << QStringLiteral("12345");
    QTest::newRow("largest value") << QString() << quint32(0xFFFFFFFF) << 2 << QStringLiteral("FFFFFFFF");
    // The seven zeros behind the leading 1 have to be written; only zeros ahead of the first
    // nonzero digit depend on the minimum.
    QTest::newRow("top digit only") << QString() << quint32(0x10000000) << 1 << QStringLiteral("10000000");
    QTest::newRow("pads past eight digits") << QString() << quint32(0x5) << 10 << QStringLiteral("0000000005");
    QTest::newRow("appends, keeps the text before")
        << QStringLiteral("Q00001") << quint32(2) << 4 << QStringLiteral("Q000010002");
}

void TestCommandFrame::hexWriter()
{
    QFETCH(QString, prefix);
    QFETCH(quint32, value);
    QFETCH(int, minDigits);
    QFETCH(QString, expected);

    QString out = prefix;
    AppendHex(out, value, minDigits);
    QCOMPARE(out, expected);
    // HexDigitCount must predict exactly what AppendHex added: 4 for the "Q00001" row, where the
    // text grows from 6 to 10 characters.
    QCOMPARE(HexDigitCount(value, minDigits), expected.size() - prefix.size());
}

// No widgets are used, so the guiless main suffices. The .moc include below is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCommandFrame)
#include "tst_commandframe.moc"
