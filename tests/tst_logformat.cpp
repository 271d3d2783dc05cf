// SPDX-License-Identifier: MIT
#include "protocol/LogFormat.h"

#include <QByteArray>
#include <QString>
#include <QTest>

using drav::EscapeReplyText;
using drav::EscapeSkippedBytes;
using drav::FormatLogLine;

namespace {

// Every control character and what the log shows for it, written out by hand.
struct ControlEscape {
    // Where plain char is signed, bytes from 0x80 up are negative here, so printing one as a
    // number needs a cast to unsigned char first.
    char byte;
    const char* shown;
};
// Tab, LF and CR have short escapes; the rest are shown as \x and two upper-case hex digits. The
// 65 entries, together with the 95 printable ASCII and 96 high Latin-1 characters tested further
// down, cover all 256 byte values.
constexpr ControlEscape kControls[] = {
    {'\x00', "\\x00"},
    {'\x01', "\\x01"},
    {'\x02', "\\x02"},
    {'\x03', "\\x03"},
    {'\x04', "\\x04"},
    {'\x05', "\\x05"},
    {'\x06', "\\x06"},
    {'\x07', "\\x07"},
    {'\x08', "\\x08"},
    {'\x09', "\\t"},
    {'\x0A', "\\n"},
    {'\x0B', "\\x0B"},
    {'\x0C', "\\x0C"},
    {'\x0D', "\\r"},
    {'\x0E', "\\x0E"},
    {'\x0F', "\\x0F"},
    {'\x10', "\\x10"},
    {'\x11', "\\x11"},
    {'\x12', "\\x12"},
    {'\x13', "\\x13"},
    {'\x14', "\\x14"},
    {'\x15', "\\x15"},
    {'\x16', "\\x16"},
    {'\x17', "\\x17"},
    {'\x18', "\\x18"},
    {'\x19', "\\x19"},
    {'\x1A', "\\x1A"},
    {'\x1B', "\\x1B"},
    {'\x1C', "\\x1C"},
    {'\x1D', "\\x1D"},
    {'\x1E', "\\x1E"},
    {'\x1F', "\\x1F"},
    {'\x7F', "\\x7F"},
    // The C1 controls: NEL (0x85) ends a line for some tools that read the file.
    {'\x80', "\\x80"},
    {'\x81', "\\x81"},
    {'\x82', "\\x82"},
    {'\x83', "\\x83"},
    {'\x84', "\\x84"},
    {'\x85', "\\x85"},
    {'\x86', "\\x86"},
    {'\x87', "\\x87"},
    {'\x88', "\\x88"},
    {'\x89', "\\x89"},
    {'\x8A', "\\x8A"},
    {'\x8B', "\\x8B"},
    {'\x8C', "\\x8C"},
    {'\x8D', "\\x8D"},
    {'\x8E', "\\x8E"},
    {'\x8F', "\\x8F"},
    {'\x90', "\\x90"},
    {'\x91', "\\x91"},
    {'\x92', "\\x92"},
    {'\x93', "\\x93"},
    {'\x94', "\\x94"},
    {'\x95', "\\x95"},
    {'\x96', "\\x96"},
    {'\x97', "\\x97"},
    {'\x98', "\\x98"},
    {'\x99', "\\x99"},
    {'\x9A', "\\x9A"},
    {'\x9B', "\\x9B"},
    {'\x9C', "\\x9C"},
    {'\x9D', "\\x9D"},
    {'\x9E', "\\x9E"},
    {'\x9F', "\\x9F"},
};

// Texts come from replies as one character per byte.
QString latin1(const QByteArray& bytes)
{
    // Latin-1 maps byte 0x85 to U+0085, one to one. Decoding as UTF-8 would turn a lone high byte
    // into a replacement character, and the C1 rows would no longer test what they name.
    return QString::fromLatin1(bytes);
}

} // namespace

// Qt Test runs a private slot once per row added by the slot of the same name ending in _data.
// QFETCH looks columns up by name and type, so a renamed column must change in both slots.
class TestLogFormat : public QObject {
    Q_OBJECT

private slots:
    void escapeReplyText_data();
    void escapeReplyText();
    void replyIsOneLogLine_data();
    void replyIsOneLogLine();
    void escapeSkippedBytes_data();
    void escapeSkippedBytes();
};

void TestLogFormat::escapeReplyText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("only SOH") << latin1("\x01") << latin1("\x01");
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows:
    // unsplit, the digits 0051 would become part of it.
    QTest::newRow("echo reply unchanged") << latin1("\x01"
                                                    "0051+000101B3")
                                          << latin1("\x01"
                                                    "0051+000101B3");
    // The forged prefix itself stays readable. What changes is that CR and LF become visible
    // backslash pairs, so 999-> no longer stands at the start of a line.
    QTest::newRow("forged line") << latin1("\x01"
                                           "A\r\n999-> (Remote Mode off): FORGED LINE\r\nB")
                                 << latin1("\x01"
                                           "A\\r\\n999-> (Remote Mode off): FORGED LINE\\r\\nB");
    QTest::newRow("lone CR and lone LF") << latin1("\x01"
                                                   "a\rb\nc")
                                         << latin1("\x01"
                                                   "a\\rb\\nc");
    // Only the SOH at index 0 is exempt; the one at index 1 comes out as four visible characters.
    QTest::newRow("second SOH escaped") << latin1("\x01\x01"
                                                  "005")
                                        << latin1("\x01\\x01"
                                                  "005");
    QTest::newRow("no leading SOH: every control escaped") << latin1("A\x01\x02") << latin1("A\\x01\\x02");
    // The input holds a real backslash followed by n, not an LF. As backslashes are not doubled,
    // the escaped text cannot be turned back into the original without ambiguity.
    QTest::newRow("backslash stays") << latin1("\x01"
                                               "a\\nb\\x41")
                                     << latin1("\x01"
                                               "a\\nb\\x41");
    // SOH, backslash, CR becomes SOH, backslash, backslash, r: the first backslash is the reply's
    // own, the second starts the escape for CR.
    QTest::newRow("backslash before a real CR") << latin1("\x01\\\r") << latin1("\x01\\\\r");
    QTest::newRow("control at the end") << latin1("\x01"
                                                  "OK\x1B")
                                        << latin1("\x01"
                                                  "OK\\x1B");
    QTest::newRow("controls in a row") << latin1("\x01\t\t\x7F\x7F") << latin1("\x01\\t\\t\\x7F\\x7F");

    // The leading SOH and the "<" put the tested byte at index 2, so even 0x01 must be escaped
    // here instead of passing as the leading SOH.
    for (const ControlEscape& control : kControls) {
        // The byte is added with an explicit count of 1, because a C string would end at 0x00 and
        // lose it.
        const QByteArray text = QByteArray("\x01"
                                           "<")
            + QByteArray(1, control.byte) + QByteArray(">");
        // Without the cast through unsigned char, a signed char 0x80 would widen to 0xFFFFFF80 in
        // the row name.
        QTest::addRow("byte 0x%02X", unsigned(static_cast<unsigned char>(control.byte)))
            << latin1(text)
            << latin1(QByteArray("\x01"
                                 "<")
                      + control.shown + QByteArray(">"));
    }

    QByteArray printable("\x01");
    for (int c = 0x20; c <= 0x7E; ++c)
        printable += char(c);
    QTest::newRow("printable ASCII untouched") << latin1(printable) << latin1(printable);
    QByteArray high("\x01");
    // The counter is an int so that it can reach 0x100 and end the loop, which a char could not.
    for (int c = 0xA0; c <= 0xFF; ++c)
        high += char(c);
    QTest::newRow("Latin-1 0xA0 to 0xFF untouched") << latin1(high) << latin1(high);
    QTest::newRow("NEL between two texts") << latin1("\x01"
                                                     "A\x85"
                                                     "B")
                                           << latin1("\x01"
                                                     "A\\x85"
                                                     "B");
    // 0x7E and 0xA0 are the nearest unescaped neighbours of the range 0x7F to 0x9F, so a bound
    // that is off by one at either end shows up.
    QTest::newRow("either side of C1 stays") << latin1("\x01\x7E\x9F\xA0") << latin1("\x01\x7E\\x9F\xA0");
}

void TestLogFormat::escapeReplyText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE_EQ(EscapeReplyText(text), shown);
}

void TestLogFormat::replyIsOneLogLine_data()
{
    // There is no expected text here: the test checks a property of the finished line, whatever
    // the escapes look like.
    QTest::addColumn<QString>("text");
    QTest::newRow("forged line") << latin1("\x01"
                                           "A\r\n999-> (Remote Mode off): FORGED LINE\r\nB");
    QTest::newRow("CR alone") << latin1("\x01"
                                        "A\rB");
    QTest::newRow("LF alone") << latin1("\x01"
                                        "A\nB");
    // Unicode counts vertical tab and form feed as line breaks too, so escaping CR and LF alone
    // would not keep the reply on one line.
    QTest::newRow("vertical tab, form feed") << latin1("\x01"
                                                       "A\vB\fC");
    QTest::newRow("ends in CR LF") << latin1("\x01"
                                             "0021OK0000\r\n");
    QTest::newRow("NEL and the other C1 controls") << latin1("\x01"
                                                             "A\x85"
                                                             "B\x80\x9F\x8D"
                                                             "C");
}

// A reply's log line has its own line end and no other: no control character but the leading SOH
// is left for the view or the file to break a line at.
void TestLogFormat::replyIsOneLogLine()
{
    QFETCH(QString, text);
    const QString line = FormatLogLine(42, EscapeReplyText(text));
    QVERIFY(line.endsWith(QStringLiteral(" \r\n")));
    // Drops the space, CR and LF just checked, so that the line's own end does not fail the loop
    // below.
    const QString body = line.chopped(3);
    // The loop accepts SOH at any position; the last check ties it to the place right after the
    // "42-> " prefix.
    for (const QChar c : body)
        QVERIFY2((c.unicode() >= 0x20 && c.unicode() != 0x7F && (c.unicode() < 0x80 || c.unicode() > 0x9F))
                     || c.unicode() == 0x01,
                 qPrintable(QStringLiteral("control 0x%1 in the line").arg(c.unicode(), 2, 16, QLatin1Char('0'))));
    QVERIFY(body.startsWith(QStringLiteral("42-> \x01")));
}

void TestLogFormat::escapeSkippedBytes_data()
{
    // The input column is raw bytes, while the result is text, unlike the reply tests where both
    // are strings.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("lead byte and SOH of a bad start") << QByteArray("\x02\x01"
                                                                    "ZZZ1")
                                                      << latin1("\\x02\\x01"
                                                                "ZZZ1");
    // The explicit size 3 keeps the zero bytes; without it the array would end at the first one
    // and be empty. The result has nine characters: four for each zero and the A.
    QTest::newRow("zero bytes are shown, not cut") << QByteArray("\0A\0", 3) << latin1("\\x00A\\x00");
    QTest::newRow("CR LF of a forged line") << QByteArray("x\r\n1-> forged") << latin1("x\\r\\n1-> forged");
    QTest::newRow("Latin-1 stays, C1 escaped")
        << QByteArray("\xE9\xFF\x80\xA0\x85") << latin1("\xE9\xFF\\x80\xA0\\x85");
    QTest::newRow("DEL and backslash") << QByteArray("\x7F\\") << latin1("\\x7F\\");
}

void TestLogFormat::escapeSkippedBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE_EQ(EscapeSkippedBytes(bytes), shown);
}

// The guiless main creates a QCoreApplication, so the tests need no display. The moc include after
// it supplies the meta-object code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestLogFormat)
#include "tst_logformat.moc"
