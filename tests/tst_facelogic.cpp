// SPDX-License-Identifier: MIT
// The logic every face shares: finding a predefined command by its label (and naming the closest ones
// when there is none), the carry check's message, a reply's body, the messages for a wait's outcome, and
// the one CSV table of readings with its value texts and local times.
#include "engine/ReadingCsv.h"
#include "engine/script/ReplyWaiter.h"
#include "protocol/CommandLabels.h"

#include <QDateTime>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <limits>

using namespace drav;

namespace {

// Builds a fresh table on each call, so a test may rename, append or drop entries without
// affecting the next test.
QList<CommandEntry> NewestInches()
{
    QList<CommandEntry> table;
    InsertPredefinedCommands(table, kUnitsInches);
    return table;
}

// Reads the calendar fields as UTC whatever TZ says, so an expected instant stays the same while
// SetZone moves the local zone around it.
qint64 Utc(int year, int month, int day, int hour, int minute, int second, int ms)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC).toMSecsSinceEpoch();
}

// Changes the zone of the whole process, and the setting outlasts the calling test. Each test that
// compares a local time therefore sets its own zone first. The strings follow POSIX, where the
// sign counts hours west of Greenwich: "CET-1" is one hour ahead of UTC.
void SetZone(const QByteArray& tz)
{
    // The variable must be set before tzset(), which reads TZ to refresh the C library's zone
    // data.
    qputenv("TZ", tz);
    tzset();
}

MeasurementValue Valid(double v)
{
    return MeasurementValue{QString(), v, true};
}

} // namespace

// Qt Test runs the private slots in the order declared, once per row where a slot has a partner
// ending in _data. The tests share no members, but they do share the process's TZ variable.
class TestFaceLogic : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void findCommand_data();
    void findCommand();
    void findsOnlyTheNewestSet();
    void closestLabels_data();
    void closestLabels();
    void unknownLabelMessage();
    void uncarriable_data();
    void uncarriable();
    void replyBody_data();
    void replyBody();
    void waitMessages_data();
    void waitMessages();
    void valueTexts_data();
    void valueTexts();
    void header();
    void rowTimes_data();
    void rowTimes();
    void offsetChangesWithinOneWriter();
    void rowCells();
};

// Qt Test calls this once after the last test. Removing TZ and calling tzset() again puts the C
// library back on the system's default zone.
void TestFaceLogic::cleanupTestCase()
{
    qunsetenv("TZ");
    tzset();
}

// A row's index is the position expected in the table, written through the command's enumerator,
// or -1 for no match. The rows also pin that the lookup is exact: a different case or one trailing
// space is enough to miss.
void TestFaceLogic::findCommand_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("index");

    QTest::newRow("first") << QStringLiteral("RemoteMode ON") << int(RemoteModeOn);
    QTest::newRow("read") << QStringLiteral("Read") << int(Read);
    QTest::newRow("with spaces") << QStringLiteral("Set Measurement Units") << int(SetMeasurementUnits);
    QTest::newRow("last") << QStringLiteral("SWM_Cleanliness-height") << int(CleanlinessHeight);
    QTest::newRow("other case") << QStringLiteral("read") << -1;
    QTest::newRow("trailing space") << QStringLiteral("Read ") << -1;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("unknown") << QStringLiteral("Read Twice") << -1;
}

void TestFaceLogic::findCommand()
{
    QFETCH(QString, label);
    QFETCH(int, index);
    const QList<CommandEntry> table = NewestInches();
    QCOMPARE(FindPredefinedCommand(table, label), qsizetype(index));
}

// Only positions 0 to 19 count, as in the window's list: a label that only an older set has is unknown.
void TestFaceLogic::findsOnlyTheNewestSet()
{
    QList<CommandEntry> table = NewestInches();
    // The extra entry lands behind the newest set, so a search over the whole list would find it;
    // the lookup has to stop earlier and give -1.
    table.append(CommandEntry{QStringLiteral("Old Label"), QStringLiteral("X1")});
    // Renaming an entry in place shows that the search compares the labels held in the table it is
    // given, not a fixed list of names.
    table[Read].strName = QStringLiteral("Read Now");
    QCOMPARE(FindPredefinedCommand(table, QStringLiteral("Old Label")), qsizetype(-1));
    QCOMPARE(FindPredefinedCommand(table, QStringLiteral("Read Now")), qsizetype(Read));
    // An empty table must give -1 and an empty list, although the lookup normally covers twenty
    // positions.
    QCOMPARE(FindPredefinedCommand({}, QStringLiteral("Read")), qsizetype(-1));
    QCOMPARE(ClosestCommandLabels({}, QStringLiteral("Read")), QStringList{});
}

void TestFaceLogic::closestLabels_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("closest");

    // Fewest edits first, letters without case; on a tie (StartRun and StopRun are both seven edits
    // from "Raed") the earlier position comes first.
    QTest::newRow("transposed letters") << QStringLiteral(
        "Raed") << QStringList{QStringLiteral("Read"), QStringLiteral("StartRun"), QStringLiteral("StopRun")};
    // Without case "stoprun" equals StopRun, so it is zero edits away. StartRun needs three ("op"
    // to "art") and Read seven.
    QTest::newRow("case only") << QStringLiteral(
        "stoprun") << QStringList{QStringLiteral("StopRun"), QStringLiteral("StartRun"), QStringLiteral("Read")};
    // Dropping the extra space is one edit. Black and Green are both six edits away, so their
    // order in the table decides.
    QTest::newRow("a space too many") << QStringLiteral("Standardize White Tile")
                                      << QStringList{QStringLiteral("StandardizeWhite Tile"),
                                                     QStringLiteral("StandardizeBlack Tile"),
                                                     QStringLiteral("StandardizeGreen Tile")};
    // The distances are three ("Dis" to "En"), four (" In " to "Out") and six ("Motor " inserted),
    // which gives this order.
    QTest::newRow("a word changed") << QStringLiteral("Paddle In Disable")
                                    << QStringList{QStringLiteral("Paddle In Enable"),
                                                   QStringLiteral("PaddleOutDisable"),
                                                   QStringLiteral("Paddle In Motor Disable")};
    QTest::newRow("the other mode") << QStringLiteral("remote mode off")
                                    << QStringList{QStringLiteral("RemoteMode OFF"), QStringLiteral("RemoteMode ON"),
                                                   QStringLiteral("Read")};
}

void TestFaceLogic::closestLabels()
{
    QFETCH(QString, label);
    QFETCH(QStringList, closest);
    QCOMPARE(ClosestCommandLabels(NewestInches(), label), closest);
    // The last argument limits the number of labels, and leaving it out gives up to three. A limit
    // of one must keep the best match, not just the first entry in the table.
    QCOMPARE(ClosestCommandLabels(NewestInches(), label, 1), closest.mid(0, 1));
}

void TestFaceLogic::unknownLabelMessage()
{
    // Alpha and Alps are both one edit from "Alph", so Alpha comes first by position. Beta and
    // Gamma are both four edits away; Beta stands earlier and takes the third and last place.
    QList<CommandEntry> table{{QStringLiteral("Alpha"), QStringLiteral("A")},
                              {QStringLiteral("Beta"), QStringLiteral("B")},
                              {QStringLiteral("Gamma"), QStringLiteral("G")},
                              {QStringLiteral("Alps"), QStringLiteral("P")}};
    QCOMPARE(UnknownCommandLabelMessage(table, QStringLiteral("Alph")),
             QStringLiteral("no predefined command is labelled \"Alph\"; the closest labels are:\n"
                            "  \"Alpha\"\n"
                            "  \"Alps\"\n"
                            "  \"Beta\""));
    // With one entry left the message changes to the singular "label is", and with an empty table
    // it ends after the first clause.
    table.resize(1);
    QCOMPARE(UnknownCommandLabelMessage(table, QStringLiteral("x")),
             QStringLiteral("no predefined command is labelled \"x\"; the closest label is:\n  \"Alpha\""));
    QCOMPARE(UnknownCommandLabelMessage({}, QStringLiteral("x")),
             QStringLiteral("no predefined command is labelled \"x\""));
}

void TestFaceLogic::uncarriable_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    const QString tail = QStringLiteral(" cannot be carried to the head, which takes characters up to U+00FF only");
    // U+0100 is the first code point past the limit of U+00FF. The hex digits are padded to at
    // least four.
    QTest::newRow("just above latin-1") << 0x100u << QString() << QStringLiteral("U+0100")
                                        << QStringLiteral("the character U+0100") + tail;
    // A body that isn't empty is quoted in the message; the rows with an empty body leave out the
    // "in ..." part.
    QTest::newRow("euro, with the body") << 0x20ACu << QStringLiteral("D\u20AC") << QStringLiteral("U+20AC")
                                         << QStringLiteral("the character U+20AC in \"D\u20AC\"") + tail;
    // This code point doesn't fit in one QChar, so it is passed as a single char32_t and printed
    // with five digits, not as two surrogates.
    QTest::newRow("beyond the basic plane")
        << 0x1F600u << QString() << QStringLiteral("U+1F600") << QStringLiteral("the character U+1F600") + tail;
}

void TestFaceLogic::uncarriable()
{
    QFETCH(uint, code);
    QFETCH(QString, body);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QCOMPARE(CodePointText(char32_t(code)), text);
    QCOMPARE(UncarriableCharacterMessage(char32_t(code), body), message);
}

void TestFaceLogic::replyBody_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("body");

    // The body starts at the sixth character, after \x01, three length digits and one more digit.
    // Length 005 takes "ABCDE" and leaves the closing \x04 out. The literals are split because a
    // \x escape would otherwise swallow the hex digits after it.
    QTest::newRow("whole") << QStringLiteral("\x01"
                                             "005"
                                             "1ABCDE\x04")
                           << QStringLiteral("ABCDE");
    // 00A is ten in hexadecimal, so ten characters are taken and "xyz" is left out.
    QTest::newRow("hex length") << QStringLiteral("\x01"
                                                  "00A"
                                                  "20123456789xyz")
                                << QStringLiteral("0123456789");
    QTest::newRow("empty body") << QStringLiteral("\x01"
                                                  "000"
                                                  "3tail")
                                << QString();
    // Length 010 is sixteen, but only two characters follow; the result is what is there, with no
    // padding and no error.
    QTest::newRow("text ends first") << QStringLiteral("\x01"
                                                       "010"
                                                       "4AB")
                                     << QStringLiteral("AB");
    QTest::newRow("header only") << QStringLiteral("\x01"
                                                   "0051")
                                 << QString();
    // A reply that ends inside its length digits gives an empty body, as does an empty reply.
    QTest::newRow("too short") << QStringLiteral("\x01"
                                                 "00")
                               << QString();
    QTest::newRow("nothing") << QString() << QString();
}

void TestFaceLogic::replyBody()
{
    QFETCH(QString, reply);
    QFETCH(QString, body);
    QCOMPARE(ReplyBodyText(reply), body);
}

void TestFaceLogic::waitMessages_data()
{
    QTest::addColumn<ReplyWaiter::Outcome>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("message");

    // A timeout has its own wording with the command's label and the limit in milliseconds; the
    // reason passed in must not appear.
    QTest::newRow("timed out") << ReplyWaiter::Outcome::TimedOut << QStringLiteral("ignored")
                               << QStringLiteral("no reply from the head to Read within 1500 ms");
    QTest::newRow("lost, with a reason")
        << ReplyWaiter::Outcome::ConnectionLost << QStringLiteral("the head closed the connection")
        << QStringLiteral("the connection to the head was lost during Read: the head closed the connection");
    // An empty reason is replaced by "the connection ended", so the text never stops at the colon.
    QTest::newRow("lost, no reason") << ReplyWaiter::Outcome::ConnectionLost << QString()
                                     << QStringLiteral("the connection to the head was lost during Read: the "
                                                       "connection ended");
    QTest::newRow("done") << ReplyWaiter::Outcome::Done << QString() << QString();
    // Done and Interrupted give an empty message, even when a reason is passed.
    QTest::newRow("interrupted") << ReplyWaiter::Outcome::Interrupted << QStringLiteral("x") << QString();
}

void TestFaceLogic::waitMessages()
{
    QFETCH(ReplyWaiter::Outcome, outcome);
    QFETCH(QString, reason);
    QFETCH(QString, message);
    QCOMPARE(WaitOutcomeMessage(outcome, QStringLiteral("Read"), 1500, reason), message);
}

void TestFaceLogic::valueTexts_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");

    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("plain") << 12.3456 << true << QStringLiteral("12.35");
    // 0.125 and 0.375 are exact in binary, so both are true ties at two decimals. The tie goes to
    // the even digit: 0.12 goes down and 0.38 goes up.
    QTest::newRow("half, even below") << 0.125 << true << QStringLiteral("0.12");
    QTest::newRow("half, even above") << 0.375 << true << QStringLiteral("0.38");
    // The double nearest to 2.675 lies slightly below it, so this is no tie and rounds down.
    QTest::newRow("just below half") << 2.675 << true << QStringLiteral("2.67");
    QTest::newRow("negative zero") << -0.0 << true << QStringLiteral("-0.00");
    // The sign survives even when the value rounds to zero.
    QTest::newRow("tiny negative") << -0.001 << true << QStringLiteral("-0.00");
    QTest::newRow("large") << 1e20 << true << QStringLiteral("100000000000000000000.00");
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << true << QStringLiteral("nan");
    QTest::newRow("inf") << inf << true << QStringLiteral("inf");
    QTest::newRow("-inf") << -inf << true << QStringLiteral("-inf");
    // The valid flag decides before the number does: 1.0 isn't printed here, while a NaN marked
    // valid is printed as "nan".
    QTest::newRow("invalid") << 1.0 << false << QStringLiteral("invalid");
}

void TestFaceLogic::valueTexts()
{
    QFETCH(double, value);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    const MeasurementValue v{QString(), value, valid};
    QCOMPARE(ReadingValueText(v), text);
    // Starting from a buffer that isn't empty shows that the function appends the same text
    // ReadingValueText returns and keeps what was there.
    QByteArray out = "x";
    AppendReadingValueText(out, v);
    QCOMPARE(out, "x" + text.toLatin1());
}

void TestFaceLogic::header()
{
    QByteArray expected = "time,round_trip_ms";
    // Both ends count, so there are 34 value columns, value0 to value33, and 36 columns with the
    // two in front.
    for (int i = 0; i <= 33; ++i)
        expected += ",value" + QByteArray::number(i);
    QCOMPARE(ReadingCsvHeader(), expected + '\n');
}

void TestFaceLogic::rowTimes_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<QByteArray>("time");

    const qint64 at = Utc(2026, 12, 16, 6, 26, 17, 32);
    QTest::newRow("UTC: +00:00, never Z") << QByteArray("UTC0") << at << QByteArray("2026-12-16T06:26:17.032+00:00");
    QTest::newRow("east") << QByteArray("CET-1") << at << QByteArray("2026-12-16T07:26:17.032+01:00");
    // Plus means west here: 06:26 UTC less 3:30 is 02:56, and the printed offset has the opposite
    // sign, -03:30.
    QTest::newRow("west, half hour") << QByteArray("XST+3:30") << at << QByteArray("2026-12-16T02:56:17.032-03:30");
    QTest::newRow("east, 45 minutes") << QByteArray("XST-5:45") << at << QByteArray("2026-12-16T12:11:17.032+05:45");
    QTest::newRow("far east, next day") << QByteArray("XST-14") << Utc(2026, 12, 16, 23, 0, 0, 0)
                                        << QByteArray("2026-12-17T13:00:00.000+14:00");
    // This instant is -999 ms. Its seconds must round down to -1 with 1 ms left over; cutting
    // toward zero would leave negative milliseconds.
    QTest::newRow("before 1970") << QByteArray("UTC0") << Utc(1969, 12, 31, 23, 59, 59, 1)
                                 << QByteArray("1969-12-31T23:59:59.001+00:00");
}

void TestFaceLogic::rowTimes()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, at);
    QFETCH(QByteArray, time);
    // The zone is set before the writer exists, so the writer works in this row's zone from its
    // first call.
    SetZone(zone);
    ReadingCsvRows rows;
    QByteArray out;
    rows.appendTime(out, at);
    QCOMPARE(out, time);
}

// One writer across a change to summer time: the rows on each side carry their own offset, and a clock
// set back gets the earlier one again.
void TestFaceLogic::offsetChangesWithinOneWriter()
{
    // Summer time starts on the last Sunday of March at 02:00 local time, which is 01:00 UTC on 29
    // March 2026.
    SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    ReadingCsvRows rows;
    QByteArray out;
    const qint64 before = Utc(2026, 3, 29, 0, 59, 59, 999);
    rows.appendTime(out, before);
    out += '|';
    // One millisecond later the local clock jumps from 01:59:59.999 to 03:00:00.000 and the offset
    // from +01:00 to +02:00. A writer that kept its first offset would fail here.
    rows.appendTime(out, before + 1);
    out += '|';
    rows.appendTime(out, before);
    QCOMPARE(out,
             QByteArray("2026-03-29T01:59:59.999+01:00|2026-03-29T03:00:00.000+02:00|"
                        "2026-03-29T01:59:59.999+01:00"));
}

void TestFaceLogic::rowCells()
{
    SetZone("UTC0");
    ReadingCsvRows rows;
    const qint64 at = Utc(2026, 12, 16, 6, 26, 17, 32);

    QList<MeasurementValue> values(34, Valid(1.0));
    values[0] = Valid(0.5);
    // A default MeasurementValue counts as not valid, so the last cell reads "invalid".
    values[33] = MeasurementValue{};
    QCOMPARE(rows.row(at, 12, values),
             "2026-12-16T06:26:17.032+00:00,12,0.50" + QByteArray(",1.00").repeated(32) + ",invalid\n");

    // No round trip leaves its cell empty; missing values are invalid, surplus ones left out.
    const QList<MeasurementValue> two{Valid(2.0), Valid(-3.0)};
    // A round trip of -1 means there is none. Two values are given, so 32 cells are filled up to
    // reach 34.
    QCOMPARE(rows.row(at + 1000, -1, two),
             "2026-12-16T06:26:18.032+00:00,,2.00,-3.00" + QByteArray(",invalid").repeated(32) + '\n');
    QList<MeasurementValue> many(40, Valid(7.0));
    const QByteArray row = rows.row(at, 0, many);
    // 35 commas separate 36 cells: the time, the round trip and 34 values, so six of the forty are
    // dropped. The round trip of 0 is a real time and is printed, unlike -1.
    QCOMPARE(row.count(','), 35);
    QVERIFY(row.startsWith("2026-12-16T06:26:17.032+00:00,0,7.00,"));

    // append() adds to what is there.
    QByteArray out = "head\n";
    rows.append(out, at, 5, two);
    QVERIFY(out.startsWith("head\n2026-12-16T06:26:17.032+00:00,5,2.00,-3.00,invalid"));
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc include
// after it is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestFaceLogic)
#include "tst_facelogic.moc"
