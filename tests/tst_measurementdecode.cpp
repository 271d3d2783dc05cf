// SPDX-License-Identifier: MIT
// The decoder of measurement replies: 34 values of eight characters each, read as "%8lx" reads them
// and taken as the bits of a single-precision number. The odd fields are checked three ways: the
// words path, the list of values, and the C library's sscanf on each field (the reference model).
//
// Expected values were computed outside the console: with python3,
//   struct.unpack('>f', int(hex, 16).to_bytes(4, 'big'))[0]
// and cross-checked with a C program doing sscanf(field, "%8lx", &u) on the eight characters, then
// printf("%.17g") and printf("%3.2lf") of the float; the literals below are what those printed.
#include "protocol/MeasurementDecode.h"

#include <QTest>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

using drav::DecodeMeasurement;
using drav::DecodeMeasurementByScanf;
using drav::DecodeMeasurementWords;
using drav::FormatMeasurement;
using drav::MeasurementValue;

namespace {

// Six characters, SOH and then 1120H. The rejection rows cut exactly that many off with mid(6), so
// a change of length here must be followed there.
const QString kPrefix = QStringLiteral("\u0001"
                                       "1120H");

// A measurement reply: prefix, the two body characters before the first value, the fields, and four
// characters in the checksum position that no value reaches.
QString reply(const QStringList& fields, const QString& tail = QStringLiteral("1A2B"))
{
    // Value i starts at character 8 + 8 * i, after six of prefix and two of body. The last, value
    // 33, takes 272 to 279, and the tail starts at 280.
    return kPrefix + QStringLiteral("00") + fields.join(QString()) + tail;
}

// A count below 34 makes a reply that ends early. Tests then overwrite single entries to put the
// field of interest among known neighbours.
QStringList fieldsOf(const QString& fill, int count = drav::kMeasurementValueCount)
{
    return QStringList(count, fill);
}

// Doubles are compared by their bits, so that -0.0 differs from 0.0 and nothing is fuzzy.
std::uint64_t bitsOf(double v)
{
    // A NaN matches here only when its payload is the same too, so the tests ask std::isnan first
    // and leave NaN out of this comparison.
    return std::bit_cast<std::uint64_t>(v);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks that the list of values, the words and the sscanf reference agree on `text`: whether it is a
// measurement reply at all, and for each value its text, validity and the bits of its double.
void compareWithReference(const QString& text, const QString& prefix)
{
    const auto reference = DecodeMeasurementByScanf(text, prefix);
    const auto values = DecodeMeasurement(text, prefix);
    const auto words = DecodeMeasurementWords(text, prefix);
    QCOMPARE(values.has_value(), reference.has_value());
    QCOMPARE(words.has_value(), reference.has_value());
    if (!reference)
        return;
    QCOMPARE(reference->size(), drav::kMeasurementValueCount);
    QCOMPARE(values->size(), drav::kMeasurementValueCount);
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        const MeasurementValue& want = reference->at(i);
        const MeasurementValue& got = values->at(i);
        const QByteArray where = "value " + QByteArray::number(i) + " of " + text.toUtf8().toPercentEncoding();
        QVERIFY2(got.hex == want.hex, where.constData());
        QVERIFY2(got.valid == want.valid, where.constData());
        QVERIFY2(bitsOf(got.value) == bitsOf(want.value), where.constData());
        QVERIFY2(words->valid(i) == want.valid, where.constData());
        QVERIFY2(bitsOf(words->value(i)) == bitsOf(want.value), where.constData());
        QVERIFY2((i < words->present) == !want.hex.isEmpty(), where.constData());
        if (!want.valid)
            QVERIFY2(words->bits[std::size_t(i)] == 0, where.constData());
    }
}

} // namespace

class tst_MeasurementDecode : public QObject {
    Q_OBJECT
private slots:
    void decodesField_data();
    void decodesField();
    void takesSignLikeScanf_data();
    void takesSignLikeScanf();
    void shortReply_data();
    void shortReply();
    void rejectsOtherReplies_data();
    void rejectsOtherReplies();
    void formatsValues_data();
    void formatsValues();
    void formatsDecodedReply();
    void oddFieldsAsScanf_data();
    void oddFieldsAsScanf();
    void wholeRepliesAsScanf_data();
    void wholeRepliesAsScanf();
    void valuesFromWordsStayInsideTheReply();
};

void tst_MeasurementDecode::decodesField_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("expected");

    // Sign 0, exponent 0x7E = 126 and an empty fraction give 2^(126 - 127) = 0.5.
    QTest::newRow("3F000000 half") << QStringLiteral("3F000000") << true << 0.5;
    // Sign 1, exponent 0x85 = 133 and fraction 0.5625 give -(1.5625 * 2^6) = -100.
    QTest::newRow("C2C80000 minus hundred") << QStringLiteral("C2C80000") << true << -100.0;
    QTest::newRow("3f800000 lower case") << QStringLiteral("3f800000") << true << 1.0;
    QTest::newRow("4048f5C3 mixed case") << QStringLiteral("4048f5C3") << true << 3.1400001049041748;
    // The lowest bit alone is 2^-149. Widening to double keeps it exactly, so it must not arrive
    // as zero.
    QTest::newRow("00000001 smallest subnormal") << QStringLiteral("00000001") << true << 1.4012984643248171e-45;
    QTest::newRow("7F7FFFFF largest finite") << QStringLiteral("7F7FFFFF") << true << 3.4028234663852886e+38;
    QTest::newRow("7E967699 about 1e38") << QStringLiteral("7E967699") << true << 9.9999996802856925e+37;
    QTest::newRow("80000000 negative zero") << QStringLiteral("80000000") << true << -0.0;
    QTest::newRow("7FC00000 NaN") << QStringLiteral("7FC00000") << true << kNaN;
    // Negating a NaN flips only its sign bit, which decodesField checks separately because the
    // formatted text depends on it.
    QTest::newRow("FFC00000 negative NaN") << QStringLiteral("FFC00000") << true << -kNaN;
    QTest::newRow("7F800000 infinity") << QStringLiteral("7F800000") << true << kInf;
    QTest::newRow("FF800000 minus infinity") << QStringLiteral("FF800000") << true << -kInf;
    // "%8lx" stops at the first character that is not hexadecimal and keeps what it read.
    QTest::newRow("3F80G000 stops at G") << QStringLiteral("3F80G000") << true << 2.2779507836064226e-41;
    // The blank ends the number after 3F80, which leaves 0x3F80 = 16256 as the bits. With a zero
    // exponent that is 16256 * 2^-149, about 2.28e-41.
    QTest::newRow("3F80 000 stops at blank") << QStringLiteral("3F80 000") << true << 2.2779507836064226e-41;
    // Leading white space is skipped, but the eight characters are all there is.
    QTest::newRow("blanks then 3F8000") << QStringLiteral("  3F8000") << true << 5.8315540060324419e-39;
    // The tab uses up one of the eight characters, so seven digits remain and are read as
    // 0x03F80000: 1.9375 * 2^-120, about 1.46e-36.
    QTest::newRow("tab then 3F80000") << QStringLiteral("\t3F80000") << true << 1.4576129950196365e-36;
    // The 0x takes two of the eight characters. The six digits left are the same as after two
    // blanks, hence the same value.
    QTest::newRow("0x3F8000 prefix") << QStringLiteral("0x3F8000") << true << 5.8315540060324419e-39;
    // The 0 before the x counts as a digit, so the field is valid with value zero, unlike the next
    // row, which has no digit at all.
    QTest::newRow("0xZZZZZZ reads the zero") << QStringLiteral("0xZZZZZZ") << true << 0.0;
    // For an invalid field the 0.0 is only a filler: decodesField does not compare the number
    // then.
    QTest::newRow("G0000000 no digit") << QStringLiteral("G0000000") << false << 0.0;
    QTest::newRow("eight blanks") << QStringLiteral("        ") << false << 0.0;
}

void tst_MeasurementDecode::decodesField()
{
    QFETCH(QString, field);
    QFETCH(bool, valid);
    QFETCH(double, expected);

    // The field at the first, a middle and the last place, between neighbours of 1.0, so that a
    // position that is off by one shows in the field or in a neighbour.
    for (int at : {0, 16, drav::kMeasurementValueCount - 1}) {
        // Built anew for each place, so that the field put in during the previous round does not
        // remain.
        QStringList fields = fieldsOf(QStringLiteral("3F800000"));
        fields[at] = field;
        const auto values = DecodeMeasurement(reply(fields), kPrefix);
        // QVERIFY returns from the test on failure, so the optional is not dereferenced below when
        // it is empty.
        QVERIFY(values.has_value());
        QCOMPARE(values->size(), drav::kMeasurementValueCount);

        const MeasurementValue& v = values->at(at);
        // The text is kept as received, with its case, blanks and unreadable characters, also when
        // the field is invalid.
        QCOMPARE(v.hex, field);
        QCOMPARE(v.valid, valid);
        // NaN has to be handled first, as it equals nothing, itself included. Its sign is compared
        // but its payload is not.
        if (std::isnan(expected)) {
            QVERIFY2(std::isnan(v.value), qPrintable(QString::number(v.value)));
            QCOMPARE(std::signbit(v.value), std::signbit(expected));
        } else if (valid) {
            QCOMPARE(bitsOf(v.value), bitsOf(expected));
        }
        // At place 0 the left neighbour would be -1 and at place 33 the right one 34; the range
        // check skips both.
        for (int neighbour : {at - 1, at + 1}) {
            if (neighbour < 0 || neighbour >= drav::kMeasurementValueCount)
                continue;
            QCOMPARE(values->at(neighbour).hex, QStringLiteral("3F800000"));
            QVERIFY(values->at(neighbour).valid);
            QCOMPARE(values->at(neighbour).value, 1.0);
        }
    }
}

// "%8lx" also takes a sign, and a minus negates the unsigned number: "-0000001" gives all bits set.
void tst_MeasurementDecode::takesSignLikeScanf_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<std::uint32_t>("floatBits");

    // The sign takes one character of the eight, so only seven digits follow and the top digit of
    // the bits becomes 0.
    QTest::newRow("+3F80000") << QStringLiteral("+3F80000") << std::uint32_t(0x03F80000);
    // Minus 1 in unsigned arithmetic has its low 32 bits all set, and as a float that is a NaN.
    QTest::newRow("-0000001") << QStringLiteral("-0000001") << std::uint32_t(0xFFFFFFFF);
}

void tst_MeasurementDecode::takesSignLikeScanf()
{
    QFETCH(QString, field);
    QFETCH(std::uint32_t, floatBits);

    QStringList fields = fieldsOf(QStringLiteral("3F800000"));
    fields[0] = field;
    const auto values = DecodeMeasurement(reply(fields), kPrefix);
    QVERIFY(values.has_value());
    QVERIFY(values->at(0).valid);
    const double got = values->at(0).value;
    const double want = double(std::bit_cast<float>(floatBits));
    // Both must be NaN or neither. Bits are compared only for numbers, so the row with all bits
    // set checks no more than that the result is NaN.
    QCOMPARE(std::isnan(got), std::isnan(want));
    if (!std::isnan(want))
        QCOMPARE(bitsOf(got), bitsOf(want));
}

void tst_MeasurementDecode::shortReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expectedHex"); // the values that are there; all later ones are missing
    QTest::addColumn<QList<double>>("expectedValues");

    // The prefix alone is enough for a reply to be accepted; the result is then 34 missing values
    // and not an empty optional.
    QTest::newRow("prefix only") << kPrefix << QStringList() << QList<double>();
    QTest::newRow("ends before the first value") << kPrefix + QStringLiteral("0") << QStringList() << QList<double>();
    QTest::newRow("two values") << kPrefix
            + QStringLiteral("00"
                             "3F000000"
                             "C2C80000")
                                << QStringList{QStringLiteral("3F000000"), QStringLiteral("C2C80000")}
                                << QList<double>{0.5, -100.0};
    // Four characters are left for the third value. They are read as they are, without padding, so
    // 3F80 is valid and means 0x3F80, not 0x3F800000.
    QTest::newRow("ends inside the third value")
        << kPrefix
            + QStringLiteral("00"
                             "3F000000"
                             "C2C80000"
                             "3F80")
        << QStringList{QStringLiteral("3F000000"), QStringLiteral("C2C80000"), QStringLiteral("3F80")}
        << QList<double>{0.5, -100.0, 2.2779507836064226e-41};
    // The text is 6 + 2 + 33 * 8 = 272 characters long and ends exactly where value 33 would
    // start, so that one alone is missing.
    QTest::newRow("33 values") << kPrefix + QStringLiteral("00")
            + fieldsOf(QStringLiteral("3F000000"), 33).join(QString())
                               << fieldsOf(QStringLiteral("3F000000"), 33) << QList<double>(33, 0.5);
}

void tst_MeasurementDecode::shortReply()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expectedHex);
    QFETCH(QList<double>, expectedValues);

    const auto values = DecodeMeasurement(text, kPrefix);
    QVERIFY(values.has_value());
    // The list has its full length however short the reply is, so the index of a value does not
    // depend on where the text ends.
    QCOMPARE(values->size(), drav::kMeasurementValueCount);
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        const MeasurementValue& v = values->at(i);
        // The two expected lists are read with the same index, so a row must give them equal
        // lengths.
        if (i < expectedHex.size()) {
            QCOMPARE(v.hex, expectedHex[i]);
            QVERIFY(v.valid);
            QCOMPARE(bitsOf(v.value), bitsOf(expectedValues[i]));
        } else {
            // A missing value is invalid and has no text. A field without digits is invalid as
            // well, but keeps its eight characters.
            QVERIFY2(!v.valid, qPrintable(QStringLiteral("value %1 should be missing").arg(i)));
            QVERIFY(v.hex.isEmpty());
        }
    }
}

void tst_MeasurementDecode::rejectsOtherReplies_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("prefix");

    // A reply that decodes with kPrefix. The rows built from it spoil only the start, so the
    // prefix alone can be the cause of the rejection.
    const QString full = reply(fieldsOf(QStringLiteral("3F800000")));
    QTest::newRow("empty") << QString() << kPrefix;
    QTest::newRow("SOH only") << QStringLiteral("\u0001") << kPrefix;
    QTest::newRow("prefix cut short") << QStringLiteral("\u0001"
                                                        "1120")
                                      << kPrefix;
    QTest::newRow("lower-case h in the reply") << QStringLiteral("\u0001"
                                                                 "1120h")
            + full.mid(6) << kPrefix;
    // Here the reply is intact and the prefix asked for differs, so case has to matter in both
    // directions.
    QTest::newRow("lower-case h in the prefix") << full
                                                << QStringLiteral("\u0001"
                                                                  "1120h");
    QTest::newRow("no SOH") << full.mid(1) << kPrefix;
    // The prefix is present but one character late: it must stand at the very start, not merely
    // somewhere in the text.
    QTest::newRow("lead byte still in front") << QStringLiteral("\u0006") + full << kPrefix;
    QTest::newRow("read command reply") << QStringLiteral("\u0001"
                                                          "0092H4268000002A8")
                                        << kPrefix;
    QTest::newRow("sequence 1 instead of 0") << QStringLiteral("\u0001"
                                                               "1121H")
            + full.mid(6) << kPrefix;
}

void tst_MeasurementDecode::rejectsOtherReplies()
{
    QFETCH(QString, text);
    QFETCH(QString, prefix);
    // Rejection is an empty optional, which a caller can tell apart from an accepted reply whose
    // values are all missing.
    QVERIFY(!DecodeMeasurement(text, prefix).has_value());
}

void tst_MeasurementDecode::formatsValues_data()
{
    QTest::addColumn<QList<double>>("numbers");
    QTest::addColumn<QString>("expected");

    // The star stands before each value and not between values, so no values give an empty text
    // rather than a lone star.
    QTest::newRow("none") << QList<double>() << QString();
    QTest::newRow("half and minus hundred") << QList<double>{0.5, -100.0} << QStringLiteral("*0.50*-100.00");
    // The second number is the float nearest to 2.675 and lies just below it, so it rounds down to
    // 2.67.
    QTest::newRow("rounded to two decimals")
        << QList<double>{3.1400001049041748, 2.6749999523162842, 0.0099999997764825821, 8.5600004196166992}
        << QStringLiteral("*3.14*2.67*0.01*8.56");
    QTest::newRow("not finite") << QList<double>{kNaN, -kNaN, kInf, -kInf} << QStringLiteral("*nan*-nan*inf*-inf");
    // The notation is fixed, never with an exponent: about 1e38 is written with all its 38 digits
    // before the point. A negative zero keeps its sign.
    QTest::newRow("huge, tiny and negative zero")
        << QList<double>{9.9999996802856925e+37, 1.4012984643248171e-45, -0.0}
        << QStringLiteral("*99999996802856924650656260769173209088.00*0.00*-0.00");
}

void tst_MeasurementDecode::formatsValues()
{
    QFETCH(QList<double>, numbers);
    QFETCH(QString, expected);

    QList<MeasurementValue> values;
    for (double n : numbers)
        values.append(MeasurementValue{QStringLiteral("ignored"), n, true});
    QCOMPARE(FormatMeasurement(values), expected);
}

// The whole path of a reply: every field decoded and formatted, a missing one as 0.
void tst_MeasurementDecode::formatsDecodedReply()
{
    // Only 30 fields, and below an empty tail: the usual four characters would otherwise be read
    // as the beginning of value 30.
    QStringList fields = fieldsOf(QStringLiteral("3F000000"), 30);
    fields[1] = QStringLiteral("C2C80000");
    fields[2] = QStringLiteral("7FC00000");
    fields[3] = QStringLiteral("4048f5C3");
    fields[29] = QStringLiteral("7E967699");
    const auto values = DecodeMeasurement(reply(fields, QString()), kPrefix);
    QVERIFY(values.has_value());

    QString expected = QStringLiteral("*0.50*-100.00*nan*3.14");
    // Indexes 4 to 28 still hold the fill value; 29 was replaced above.
    for (int i = 4; i < 29; ++i)
        expected += QStringLiteral("*0.50");
    expected += QStringLiteral("*99999996802856924650656260769173209088.00");
    // Values 30 to 33 are missing, yet each is written as 0.00, so the text holds 34 numbers for a
    // short reply too.
    for (int i = 30; i < drav::kMeasurementValueCount; ++i)
        expected += QStringLiteral("*0.00");
    QCOMPARE(FormatMeasurement(*values), expected);
}

// Every odd field, at the first, a middle and the last place of a full reply, and as the cut-short
// last field of a reply that ends inside it: the words and the list give the word that sscanf gives.
// `word` is what sscanf(field, "%8lx") stores (its low 32 bits), checked by a C program outside.
void tst_MeasurementDecode::oddFieldsAsScanf_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<std::uint32_t>("word");

    const auto row = [](const char* name, const QString& field, bool valid, std::uint32_t word) {
        QTest::newRow(name) << field << valid << word;
    };
    // Digits and case, and the bit patterns that are not ordinary numbers.
    row("upper case", QStringLiteral("3F800000"), true, 0x3F800000);
    row("lower case", QStringLiteral("abcdef01"), true, 0xABCDEF01);
    row("mixed case", QStringLiteral("aBcDeF09"), true, 0xABCDEF09);
    row("all digits", QStringLiteral("01234567"), true, 0x01234567);
    row("quiet NaN", QStringLiteral("7FC00000"), true, 0x7FC00000);
    row("negative quiet NaN", QStringLiteral("FFC00000"), true, 0xFFC00000);
    row("signalling NaN", QStringLiteral("7F800001"), true, 0x7F800001);
    row("negative signalling NaN", QStringLiteral("ff800001"), true, 0xFF800001);
    row("NaN with payload", QStringLiteral("7FFFFFFF"), true, 0x7FFFFFFF);
    row("infinity", QStringLiteral("7F800000"), true, 0x7F800000);
    row("minus infinity", QStringLiteral("FF800000"), true, 0xFF800000);
    row("negative zero", QStringLiteral("80000000"), true, 0x80000000);
    row("smallest subnormal", QStringLiteral("00000001"), true, 0x00000001);
    // Leading blanks of the "C" locale are skipped; other blanks end the field with no digit.
    row("two spaces", QStringLiteral("  3F8000"), true, 0x3F8000);
    row("every C blank", QStringLiteral("\t\n\v\f\r 12"), true, 0x12);
    row("eight spaces", QStringLiteral("        "), false, 0);
    row("no-break space", QStringLiteral("\u00A03F80000"), false, 0);
    row("next line", QStringLiteral("\u00853F80000"), false, 0);
    row("en space", QStringLiteral("\u20003F80000"), false, 0);
    row("unit whose low byte is a blank", QStringLiteral("\u01203F80000"), false, 0);
    row("file separator", QStringLiteral("\u001C3F80000"), false, 0);
    // Signs: one, straight before the digits; a minus negates the word modulo 2^32.
    row("plus", QStringLiteral("+3F80000"), true, 0x03F80000);
    row("minus one", QStringLiteral("-0000001"), true, 0xFFFFFFFF);
    row("minus", QStringLiteral("-3F80000"), true, 0xFC080000);
    row("minus zero", QStringLiteral("-0000000"), true, 0);
    row("blank then plus", QStringLiteral(" +123456"), true, 0x123456);
    row("plus then blank", QStringLiteral("+ 123456"), false, 0);
    row("two signs", QStringLiteral("+-123456"), false, 0);
    row("sign alone", QStringLiteral("-       "), false, 0);
    // "0x" is skipped when a digit follows; otherwise the 0 is the number.
    row("0x prefix", QStringLiteral("0x3F8000"), true, 0x3F8000);
    row("0X prefix", QStringLiteral("0X3f8000"), true, 0x3F8000);
    row("minus 0x", QStringLiteral("-0x12345"), true, 0xFFFEDCBB);
    row("blanks then 0x", QStringLiteral("     0x1"), true, 0x1);
    row("0x at the end", QStringLiteral("      0x"), true, 0);
    row("0x then no digit", QStringLiteral("0xZZZZZZ"), true, 0);
    row("0x then a sign", QStringLiteral("0x+12345"), true, 0);
    row("0xx", QStringLiteral("0xx12345"), true, 0);
    row("x without 0", QStringLiteral("x1234567"), false, 0);
    // The first character that is no hex digit ends the number, whatever follows.
    row("G", QStringLiteral("3F80G000"), true, 0x3F80);
    row("g", QStringLiteral("3F80g000"), true, 0x3F80);
    row("slash", QStringLiteral("3F80/000"), true, 0x3F80);
    row("colon", QStringLiteral("3F80:000"), true, 0x3F80);
    row("at sign", QStringLiteral("3F80@000"), true, 0x3F80);
    row("grave accent", QStringLiteral("3F80`000"), true, 0x3F80);
    row("blank inside", QStringLiteral("3F80 000"), true, 0x3F80);
    row("DEL", QStringLiteral("3F80\u007F000"), true, 0x3F80);
    row("control that folds to a digit", QStringLiteral("3F80\u0013000"), true, 0x3F80);
    row("control that folds to a letter", QStringLiteral("3F80\u0001000"), true, 0x3F80);
    row("byte 0x80", QStringLiteral("3F80\u0080000"), true, 0x3F80);
    row("unit whose low byte is a digit", QStringLiteral("3F80\u0133000"), true, 0x3F80);
    row("unit 0x233, a digit plus 0x200", QStringLiteral("3F80\u0233000"), true, 0x3F80);
    row("unit 0xFFFF", QStringLiteral("3F80\uFFFF000"), true, 0x3F80);
    row("fullwidth digit", QStringLiteral("3F80\uFF10000"), true, 0x3F80);
    row("zero character", QStringLiteral("3F80").append(QChar(0)).append(QStringLiteral("000")), true, 0x3F80);
    row("zero character first", QString(QChar(0)).append(QStringLiteral("3F80000")), false, 0);
    row("last one not hex", QStringLiteral("3F80000G"), true, 0x3F80000);
    row("first one not hex", QStringLiteral("G0000000"), false, 0);
}

void tst_MeasurementDecode::oddFieldsAsScanf()
{
    QFETCH(QString, field);
    QFETCH(bool, valid);
    QFETCH(std::uint32_t, word);
    QCOMPARE(field.size(), 8);

    QList<QString> texts;
    for (int at : {0, 16, drav::kMeasurementValueCount - 1}) {
        QStringList fields = fieldsOf(QStringLiteral("3F800000"));
        fields[at] = field;
        texts.append(reply(fields));
    }
    for (const QString& text : std::as_const(texts)) {
        compareWithReference(text, kPrefix);
        if (QTest::currentTestFailed())
            return;
    }
    // Value 16 in the middle: its word is the one expected, and its neighbours are untouched.
    const auto words = DecodeMeasurementWords(texts[1], kPrefix);
    QVERIFY(words.has_value());
    QCOMPARE(words->present, drav::kMeasurementValueCount);
    QCOMPARE(words->valid(16), valid);
    QCOMPARE(words->bits[16], word);
    QCOMPARE(words->validMask & ~(std::uint64_t(1) << 16),
             (std::uint64_t(1) << drav::kMeasurementValueCount) - 1 - (std::uint64_t(1) << 16));
    QCOMPARE(words->bits[15], 0x3F800000U);
    QCOMPARE(words->bits[17], 0x3F800000U);
    const auto values = DecodeMeasurement(texts[1], kPrefix);
    QCOMPARE(values->at(16).hex, field);
    QCOMPARE(bitsOf(values->at(16).value), bitsOf(valid ? double(std::bit_cast<float>(word)) : 0.0));

    // The same field cut short at every length, as the last one of a reply that ends inside it.
    for (int length = 1; length < 8; ++length) {
        QStringList fields = fieldsOf(QStringLiteral("3F800000"), 5);
        fields.append(field.left(length));
        compareWithReference(reply(fields, QString()), kPrefix);
        if (QTest::currentTestFailed())
            return;
    }
}

// Whole replies, each compared value by value with the reference.
void tst_MeasurementDecode::wholeRepliesAsScanf_data()
{
    QTest::addColumn<QString>("text");

    const QString full = reply(fieldsOf(QStringLiteral("3F800000")));
    QString run; // one long run of digits: every field is eight of them, none reaches into the next
    for (int i = 0; i < 40; ++i)
        run += QStringLiteral("0123456789abcDEF");
    QTest::newRow("typical") << reply({QStringLiteral("3F000000"), QStringLiteral("C2C80000"),
                                       QStringLiteral("4048f5C3"), QStringLiteral("7E967699")});
    QTest::newRow("all 34 and the checksum") << full;
    QTest::newRow("a run of more than eight digits") << kPrefix + QStringLiteral("00") + run;
    QTest::newRow("a run of signs and blanks")
        << kPrefix + QStringLiteral("00") + QString(300, u'-').replace(7, 1, u' ');
    QTest::newRow("every field short of digits")
        << kPrefix + QStringLiteral("00") + fieldsOf(QStringLiteral(" -0x1 Zz")).join(QString());
    QTest::newRow("prefix only") << kPrefix;
    QTest::newRow("ends at the first value") << kPrefix + QStringLiteral("00");
    QTest::newRow("ends one into the first value") << kPrefix + QStringLiteral("003");
    QTest::newRow("ends one into the last value") << full.left(8 + 8 * 33 + 1);
    QTest::newRow("not a measurement reply") << QStringLiteral("\u0001") + QStringLiteral("0092H4268000002A8");
    QTest::newRow("empty") << QString();
    QTest::newRow("NaN and infinities") << reply({QStringLiteral("7FC00000"), QStringLiteral("FFC00000"),
                                                  QStringLiteral("7F800001"), QStringLiteral("FF800000"),
                                                  QStringLiteral("7F800000")});
}

void tst_MeasurementDecode::wholeRepliesAsScanf()
{
    QFETCH(QString, text);
    compareWithReference(text, kPrefix);
}

// The values made from words that were read from a longer reply than the one given take their texts from
// the reply given alone: nothing is read past its end, and the values it does not hold are missing.
void tst_MeasurementDecode::valuesFromWordsStayInsideTheReply()
{
    const QString full = reply(fieldsOf(QStringLiteral("3F800000")));
    const auto words = DecodeMeasurementWords(full, kPrefix);
    QVERIFY(words.has_value());
    QCOMPARE(words->present, drav::kMeasurementValueCount);

    const QString cut = full.left(8 + 8 * 3 + 2);
    const QList<MeasurementValue> values = drav::MeasurementValues(*words, cut);
    QCOMPARE(values.size(), drav::kMeasurementValueCount);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(values[i].hex, QStringLiteral("3F800000"));
        QVERIFY(values[i].valid);
        QCOMPARE(values[i].value, 1.0);
    }
    QCOMPARE(values[3].hex, QStringLiteral("3F"));
    for (int i = 4; i < drav::kMeasurementValueCount; ++i) {
        QVERIFY2(values[i].hex.isEmpty() && !values[i].valid, qPrintable(QString::number(i)));
        QCOMPARE(bitsOf(values[i].value), bitsOf(0.0));
    }
}

// Creates a QCoreApplication only, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_MeasurementDecode)
#include "tst_measurementdecode.moc"
