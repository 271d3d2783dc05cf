// SPDX-License-Identifier: MIT
// The colour core: which values of a reading are the spectrum, what gives no colour, tristimulus values
// and CIELAB checked against ArgyllCMS's spec2cie run here and now, and the colour differences against
// published pairs and other libraries' figures.
#include "colour/Colour.h"
#include "protocol/MeasurementDecode.h"
#include "sim/HeadReply.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

using namespace drav;
using namespace drav::colour;

// Runs Qt Test data tables through the colour code: a row's text and numbers are turned into a
// layout, a reading or a method, and the result is held to an expected value, error text or
// outside program's answer. Readings are mostly built as hex replies and decoded, so the spectra
// carry the single precision of the protocol and pass through the same extraction that refuses bad
// values. Spectra then go through a Colorimeter to XYZ and L*a*b*, while LCh and colour
// differences start from Lab values written in the tables. The tests share constants and free
// helpers but no state, so they can run singly.
Q_DECLARE_METATYPE(drav::colour::Lab)
Q_DECLARE_METATYPE(std::vector<double>)

namespace {

// Six characters long. With the two characters "00" that ReplyText adds, the first value field
// starts at character 8, and the rows in noColour_data that cut a reply short count on that.
const QString kPrefix = QStringLiteral("\u0001"
                                       "1120H");

// A measurement reply as the head sends it, from 34 fields of hex text (the text after its lead byte).
QString ReplyText(const QStringList& fields)
{
    // Eight characters come before the fields and four after them. The fields are joined as they
    // are, so each has to be eight characters wide or the ones behind it shift.
    return kPrefix + QStringLiteral("00") + fields.join(QString()) + QStringLiteral("1A2B");
}

// Gives the IEEE 754 bits of the float as eight upper-case hex digits, padded with leading zeros
// to keep the field width. 0.5 becomes "3F000000". Working on the bits lets NaN and the infinities
// through as well.
QString Field(float value)
{
    return QStringLiteral("%1").arg(std::bit_cast<std::uint32_t>(value), 8, 16, QLatin1Char('0')).toUpper();
}

// A reading whose values are `values`, decoded the way the console decodes a reply.
QList<MeasurementValue> Reading(const std::vector<float>& values)
{
    // The floats are written as hex and decoded again, not put into MeasurementValue directly, so
    // the tests get the values as a real reply would give them. The decoded result is dereferenced
    // unchecked: the fields must make up a reply that decodes.
    QStringList fields;
    for (float v : values)
        fields << Field(v);
    return *DecodeMeasurement(ReplyText(fields), kPrefix);
}

// Fills the entire reading, including values outside the layout under test. Callers then overwrite
// the values they care about.
std::vector<float> Flat(float value)
{
    return std::vector<float>(kMeasurementValueCount, value);
}

// A reading of the simulated head, from the very bytes it sends for a read.
QList<MeasurementValue> SimulatedRead(unsigned number)
{
    // The first byte is dropped because DecodeMeasurement is given the text that follows the lead
    // byte, the same form that ReplyText builds.
    const std::string bytes = sim::BuildMeasurementReply(sim::MeasurementCurve(number)).bytes;
    return *DecodeMeasurement(QString::fromLatin1(bytes.substr(1)), kPrefix);
}

// Reflectance at nm of the test spectra (tile-like shapes, a saturated red, a near-black).
double Shape(const QString& name, int nm)
{
    // The shapes take any wavelength, so the layouts starting at 360 or 380 nm can use them too.
    const double x = nm;
    if (name == u"white tile")
        return 0.88 - 0.0001 * (x - 550);
    // Runs from 0.04 at 400 nm to 0.046 at 700 nm.
    if (name == u"black tile")
        return 0.04 + 0.00002 * (x - 400);
    // A bell on a floor of 0.06: 0.48 at the 530 nm peak, and about 0.21 at 45 nm to either side.
    // Its curvature makes it the sample most sensitive to how the bandpass is treated.
    if (name == u"green tile")
        return 0.06 + 0.42 * std::exp(-std::pow((x - 530) / 45.0, 2));
    // A ramp between two flat parts: 0.03 up to 590 nm, 0.475 at 605 nm, 0.92 from 620 nm on.
    if (name == u"saturated red")
        return x < 590 ? 0.03 : x > 620 ? 0.92 : 0.03 + 0.89 * (x - 590) / 30.0;
    if (name == u"near-black")
        return 0.004 + 0.000004 * (x - 380); // Y/Yn below 0.008856: CIELAB's straight segment
    // A misspelt sample name gives NaN, which SpectrumOf refuses, so the test stops at its size
    // check and does not compare a wrong spectrum.
    return std::nan("");
}

// A refused reading comes back as an empty vector, with the error text dropped. Callers that index
// the result by band have to check its size first, as againstArgyll does.
std::vector<double> Spectrum(const SpectralLayout& layout, const QList<MeasurementValue>& reading)
{
    const Result<std::vector<double>> spectrum = SpectrumOf(layout, reading);
    return spectrum ? *spectrum : std::vector<double>{};
}

// What spec2cie answered. A column missing from its output is NaN here, and NaN fails every
// tolerance comparison in againstArgyll, so a changed output format shows up as a failed test.
struct Oracle {
    Xyz xyz;
    Lab lab; // against the illuminant's white (D65LAB_*), or the ICC D50 white for D50 (LAB_*)
};

// ArgyllCMS's spec2cie on one spectrum, as percent reflectance in a .ti3 file.
std::optional<Oracle> Spec2cie(const SpectralLayout& layout, const std::vector<double>& spectrum,
                               const Viewing& viewing, QString& problem)
{
    // Looks the tool up in PATH. Without it the caller's QVERIFY2 fails with this text: the
    // comparison is reported as failed, not skipped.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("spec2cie"));
    if (tool.isEmpty()) {
        problem = QStringLiteral("spec2cie is not installed (Debian's argyll: scripts/deps.sh test)");
        return std::nullopt;
    }
    // Deletes itself and both .ti3 files when the function returns, so the output has to be read
    // before then.
    QTemporaryDir dir;
    // Four columns come before the spectral ones, which is where the 4 added to NUMBER_OF_FIELDS
    // comes from: 31 bands make 35 fields. The loop below extends names and values together, so
    // the two lists stay in the same order.
    QString fields = QStringLiteral("SAMPLE_ID RGB_R RGB_G RGB_B");
    QString data = QStringLiteral("1 50 50 50");
    for (int band = 0; band < layout.count(); ++band) {
        fields += QStringLiteral(" SPEC_%1").arg(layout.wavelength(band));
        // Reflectance 0.5 is written as 50.000000. Six decimals of a percentage keep the rounding
        // of the input far below the tolerances, even for the near-black sample at about 0.4
        // percent.
        data += u' ' + QString::number(spectrum[std::size_t(band)] * 100.0, 'f', 6);
    }
    QFile in(dir.filePath(QStringLiteral("in.ti3")));
    if (!in.open(QIODevice::WriteOnly))
        return std::nullopt;
    // The numeric arguments fill %1 to %4 in turn and the last call fills %5 and %6 together, so
    // the order of the arg calls has to follow the markers. For "0 31 400" the header says 31
    // bands, 400 to 700 nm and 35 fields. The counts must match the data lines, as they describe
    // the table to the reader of the file.
    in.write(QStringLiteral("CTI3\n\nDESCRIPTOR \"colour test\"\nORIGINATOR \"tst_colour\"\nCREATED \"2025-01-01\"\n"
                            "DEVICE_CLASS \"OUTPUT\"\nCOLOR_REP \"RGB_XYZ\"\nSPECTRAL_BANDS \"%1\"\n"
                            "SPECTRAL_START_NM \"%2.000000\"\nSPECTRAL_END_NM \"%3.000000\"\n\nNUMBER_OF_FIELDS %4\n"
                            "BEGIN_DATA_FORMAT\n%5\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS 1\nBEGIN_DATA\n%6\nEND_DATA\n")
                 .arg(layout.count())
                 .arg(layout.startNm())
                 .arg(layout.endNm())
                 .arg(layout.count() + 4)
                 .arg(fields, data)
                 .toLatin1());
    // Closing flushes the buffered text to disk. Without it the other process could read an empty
    // or partial file.
    in.close();
    QProcess run;
    // Illuminant and observer must be those the Colorimeter is made with, or the two results
    // describe different viewing conditions. An observer other than 2 is passed as the 10 degree
    // one.
    run.start(tool,
              {QStringLiteral("-i"), viewing.illuminant, QStringLiteral("-o"),
               viewing.observer == 2 ? QStringLiteral("1931_2") : QStringLiteral("1964_10"), in.fileName(),
               dir.filePath(QStringLiteral("out.ti3"))});
    // waitForFinished is false if the program does not start or is still running after 30 seconds.
    // An exit code other than 0 counts as failure too, and whatever was written to standard error
    // goes into the message.
    if (!run.waitForFinished(30000) || run.exitCode() != 0) {
        problem = QStringLiteral("spec2cie failed: ") + QString::fromLocal8Bit(run.readAllStandardError());
        return std::nullopt;
    }
    QFile out(dir.filePath(QStringLiteral("out.ti3")));
    if (!out.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromLatin1(out.readAll()).split(u'\n');
    QStringList names;
    QStringList values;
    // The line after each marker holds the column names or the values. One value line is enough
    // because the input has a single set. The whole trimmed line is compared, so BEGIN_DATA does
    // not match BEGIN_DATA_FORMAT, and the loop stops one line early so that i + 1 exists.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].trimmed() == u"BEGIN_DATA_FORMAT")
            names = lines[i + 1].split(u' ', Qt::SkipEmptyParts);
        if (lines[i].trimmed() == u"BEGIN_DATA")
            values = lines[i + 1].split(u' ', Qt::SkipEmptyParts);
    }
    // Finds a value by column name, not by fixed position, since the spectral columns may sit
    // between the ones wanted here. A name that is absent (index -1) or has no value beside it
    // gives NaN.
    const auto get = [&](const char* name) {
        const qsizetype at = names.indexOf(QLatin1String(name));
        return at >= 0 && at < values.size() ? values[at].toDouble() : std::nan("");
    };
    const bool d50 = viewing.illuminant == u"D50";
    Oracle o;
    o.xyz = Xyz{get("XYZ_X"), get("XYZ_Y"), get("XYZ_Z")};
    o.lab
        = d50 ? Lab{get("LAB_L"), get("LAB_A"), get("LAB_B")} : Lab{get("D65LAB_L"), get("D65LAB_A"), get("D65LAB_B")};
    return o;
}

// Plain Euclidean distance, kept separate from DeltaE so that the Table 5 comparison with spec2cie
// does not depend on the difference code that other tests here check.
double DeltaEab(const Lab& a, const Lab& b)
{
    return std::hypot(a.L - b.L, a.a - b.a, a.b - b.b);
}

} // namespace

// Qt Test finds the private slots through the meta-object. For a test X it calls X_data first to
// fill the table, then X once per row. QFETCH looks columns up by name and type at run time, so a
// renamed or retyped column has to change in both functions; the compiler does not notice a
// mismatch.
class TestColour : public QObject {
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void noColour_data();
    void noColour();
    void weightTables_data();
    void weightTables();
    void truncatedRange_data();
    void truncatedRange();
    void table5AgainstNumpy_data();
    void table5AgainstNumpy();
    void againstArgyll_data();
    void againstArgyll();
    void lch_data();
    void lch();
    void ciede2000Sharma_data();
    void ciede2000Sharma();
    void differencesAgainstOtherLibraries_data();
    void differencesAgainstOtherLibraries();
    void deltaEMethodText_data();
    void deltaEMethodText();
};

// The accepted rows reach the limits from inside, the refused ones break a rule each. The error
// column holds a part of the message that names the offending numbers, so a refusal for some other
// reason does not pass.
void TestColour::layout_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("error"); // empty: the layout is taken

    QTest::newRow("values 0-30 at 400-700 nm") << 0 << 31 << 400 << 10 << QString();
    QTest::newRow("all 34 values from 380 nm") << 0 << 34 << 380 << 10 << QString();
    // Uses the last value of the reading, 3 + 31 - 1 = 33, and the lowest wavelength allowed.
    QTest::newRow("values 3-33 from 360 nm") << 3 << 31 << 360 << 10 << QString();
    // 500 + 28 * 10 = 780 nm, the upper end of the allowed range and still accepted.
    QTest::newRow("ends at 780 nm") << 0 << 29 << 500 << 10 << QString();
    // 4 + 31 - 1 = 34, while the last index is 33. This row spells out the whole message, the
    // following ones a fragment.
    QTest::newRow("one value past the reading")
        << 4 << 31 << 400 << 10
        << QStringLiteral(
               "a spectrum of 31 values from value 4 needs values 4 to 34, but a reading has values 0 to 33");
    QTest::newRow("35 values") << 0 << 35 << 380 << 10 << QStringLiteral("needs values 0 to 34");
    QTest::newRow("negative first value") << -1 << 31 << 400 << 10 << QStringLiteral("needs values -1 to 29");
    QTest::newRow("one value") << 0 << 1 << 400 << 10 << QStringLiteral("at least 2 values, not 1");
    QTest::newRow("5 nm step") << 0 << 31 << 400 << 5 << QStringLiteral("the step must be 10 nm");
    // 16 values at 20 nm run from 400 to 700 nm, so the range is fine and the step alone is the
    // reason to refuse.
    QTest::newRow("20 nm step") << 0 << 16 << 400 << 20 << QStringLiteral("the step must be 10 nm");
    // 405 to 705 nm lies between the limits, so this row is refused for its grid position. The
    // next two have good positions but leave the range, at 350 nm below and at 500 + 30 * 10 = 800
    // nm above.
    QTest::newRow("off the 10 nm grid") << 0 << 31 << 405 << 10 << QStringLiteral("from 405 to 705 nm must lie");
    QTest::newRow("below 360 nm") << 0 << 31 << 350 << 10 << QStringLiteral("from 350 to 650 nm must lie");
    QTest::newRow("beyond 780 nm") << 0 << 31 << 500 << 10 << QStringLiteral("from 500 to 800 nm must lie");
}

void TestColour::layout()
{
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(int, start);
    QFETCH(int, step);
    QFETCH(QString, error);
    const Result<SpectralLayout> layout = SpectralLayout::make(first, count, start, step);
    if (error.isEmpty()) {
        QVERIFY2(bool(layout), qPrintable(layout.error()));
        QCOMPARE(layout->firstValue(), first);
        QCOMPARE(layout->count(), count);
        // The end is that of the last band, not one step past it: 31 bands from 400 nm end at 400
        // + 30 * 10 = 700.
        QCOMPARE(layout->endNm(), start + (count - 1) * step);
    } else {
        QVERIFY(!layout);
        QVERIFY2(layout.error().contains(error), qPrintable(layout.error()));
    }
}

void TestColour::noColour_data()
{
    QTest::addColumn<QString>("layout"); // "first count start"
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("error"); // empty: a colour

    // Starts from a reply of 0.5 throughout and swaps one field, so a refusal can be traced to
    // that field. It takes hex text instead of a float, which lets a row put in something that is
    // not a number at all.
    const auto with = [](int index, const QString& field) {
        QStringList fields;
        for (int i = 0; i < kMeasurementValueCount; ++i)
            fields << Field(0.5F);
        fields[index] = field;
        return ReplyText(fields);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    QTest::newRow("every value 0.5") << QStringLiteral("0 31 400") << with(0, Field(0.5F)) << QString();
    // Index 3 in a spectrum from 400 nm is 430 nm. The message has to give both the value's index
    // and its wavelength, and that ties the two numberings together.
    QTest::newRow("nan") << QStringLiteral("0 31 400") << with(3, Field(nan))
                         << QStringLiteral("no colour: value 3 (430 nm) is nan");
    // Value 30 is the last one of this spectrum, and value 0 in the row after next to it the
    // first, so a check that skips either end is caught.
    QTest::newRow("inf") << QStringLiteral("0 31 400") << with(30, Field(inf))
                         << QStringLiteral("no colour: value 30 (700 nm) is inf");
    QTest::newRow("-inf") << QStringLiteral("0 31 400") << with(0, Field(-inf))
                          << QStringLiteral("no colour: value 0 (400 nm) is -inf");
    QTest::newRow("below -0.05") << QStringLiteral("0 31 400") << with(5, Field(-0.06F))
                                 << QStringLiteral(
                                        "value 5 (450 nm) is -0.06, below the lowest sane reflectance -0.05");
    // The limit itself is accepted. The float nearest to -0.05, widened to double, is about
    // -0.0500000007, a little below the double -0.05, so a plain comparison in double precision
    // would refuse this row.
    QTest::newRow("-0.05 itself") << QStringLiteral("0 31 400") << with(5, Field(-0.05F)) << QString();
    QTest::newRow("above 2") << QStringLiteral("0 31 400") << with(7, Field(2.01F))
                             << QStringLiteral("value 7 (470 nm) is 2.01, above the highest sane reflectance 2");
    QTest::newRow("2 itself") << QStringLiteral("0 31 400") << with(7, Field(2.0F)) << QString();
    // Close to the largest float but still finite, so it has to be stopped by the upper limit and
    // not by the test for infinity.
    QTest::newRow("a huge number") << QStringLiteral("0 31 400") << with(7, Field(3e38F))
                                   << QStringLiteral("value 7 (470 nm) is 3e+38, above");
    // The bad text is eight characters wide like any other field, so the fields behind it still
    // decode. The message quotes it back.
    QTest::newRow("not hexadecimal") << QStringLiteral("0 31 400") << with(2, QStringLiteral("zz000000"))
                                     << QStringLiteral("no colour: value 2 (420 nm) could not be read (\"zz000000\")");
    // Keeps the eight leading characters and 20 fields, values 0 to 19. The first one missing is
    // value 20, at 400 + 20 * 10 = 600 nm.
    QTest::newRow("reply ends inside the spectrum")
        << QStringLiteral("0 31 400") << with(0, Field(0.5F)).left(8 + 8 * 20)
        << QStringLiteral("no colour: value 20 (600 nm) is missing");
    // Values outside the spectrum are none of its business.
    QTest::newRow("nan outside the spectrum") << QStringLiteral("0 31 400") << with(33, Field(nan)) << QString();
    QTest::newRow("nan in value 0, spectrum from value 3")
        << QStringLiteral("3 31 400") << with(0, Field(nan)) << QString();
    // Here value 33 belongs to the spectrum: it is band 30, at 700 nm. The message still counts
    // from the start of the reading, not from the start of the spectrum.
    QTest::newRow("nan in value 33, spectrum from value 3")
        << QStringLiteral("3 31 400") << with(33, Field(nan)) << QStringLiteral("value 33 (700 nm) is nan");
    // Cut after 31 fields, so values 0 to 30 are all there. Values 31 to 33 are missing, but this
    // layout does not use them.
    QTest::newRow("reply ends after the spectrum")
        << QStringLiteral("0 31 400") << with(0, Field(0.5F)).left(8 + 8 * 31) << QString();
}

// Checks that the refusal comes from SpectrumOf. The decoder has to hand back a reading even for
// cut or unreadable replies, since its result is dereferenced before any error is looked at.
void TestColour::noColour()
{
    QFETCH(QString, layout);
    QFETCH(QString, reply);
    QFETCH(QString, error);
    const QStringList l = layout.split(u' ');
    const Result<SpectralLayout> made = SpectralLayout::make(l[0].toInt(), l[1].toInt(), l[2].toInt(), 10);
    QVERIFY(bool(made));
    const QList<MeasurementValue> reading = *DecodeMeasurement(reply, kPrefix);
    const Result<std::vector<double>> spectrum = SpectrumOf(*made, reading);
    if (error.isEmpty()) {
        QVERIFY2(bool(spectrum), qPrintable(spectrum.error()));
        QCOMPARE(int(spectrum->size()), made->count());
        // Band 0 has to be the layout's first value, so with "3 31 400" band 0 is value 3 and band
        // 30 is value 33. The values must arrive unscaled, as reflectance with 1.0 for a perfect
        // white.
        for (int band = 0; band < made->count(); ++band)
            QCOMPARE((*spectrum)[std::size_t(band)], reading[made->firstValue() + band].value);
        const Result<Colorimeter> colorimeter = Colorimeter::make(*made, Viewing{});
        const Lab lab = colorimeter->lab(*spectrum);
        QVERIFY(std::isfinite(lab.L) && std::isfinite(lab.a) && std::isfinite(lab.b));
    } else {
        QVERIFY(!spectrum);
        QVERIFY2(spectrum.error().contains(error), qPrintable(spectrum.error()));
    }
}

// Makes one row per table, named by weighting, illuminant and observer, so a failure points to the
// table at fault. A table added to WeightTables is picked up without a change here.
void TestColour::weightTables_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(WeightTables().size()); ++i) {
        const WeightTable& t = WeightTables()[std::size_t(i)];
        QTest::addRow("%s %s/%d", t.weighting == Weighting::Table5 ? "Table 5" : "Table 6",
                      qPrintable(QString::fromUtf16(t.illuminant)), t.observer)
            << i;
    }
}

// Each column of a table sums to its white within the rounding of its 43 entries; a row typed wrong,
// left out or shifted does not.
void TestColour::weightTables()
{
    QFETCH(int, index);
    const WeightTable& t = WeightTables()[std::size_t(index)];
    double x = 0, y = 0, z = 0;
    for (int row = 0; row < kWeightRows; ++row) {
        x += t.rows[row].x;
        y += t.rows[row].y;
        z += t.rows[row].z;
    }
    // The slack is tighter than the worst case, because rounding errors of both signs largely
    // cancel. For weights of three decimals, 43 errors of 0.0005 the same way would make 0.0215,
    // yet 0.01 is allowed.
    const double slack = t.weighting == Weighting::Table5 ? 0.01 : 0.0005;
    QVERIFY2(std::abs(x - t.white.x) <= slack, qPrintable(QString::number(x - t.white.x)));
    QVERIFY2(std::abs(y - t.white.y) <= slack, qPrintable(QString::number(y - t.white.y)));
    QVERIFY2(std::abs(z - t.white.z) <= slack, qPrintable(QString::number(z - t.white.z)));
    // The white's Y is normalised to 100, which puts Y on a percent scale. This check catches a
    // wrong white that happens to agree with equally wrong columns.
    QVERIFY(std::abs(t.white.y - 100.0) <= 0.001);
}

// The end bands of the cut range take over the weights beyond them, so the rows look at 400 and
// 700 nm. Those at 410 and 690 nm check the neighbours, where weight put into the wrong band would
// show.
void TestColour::truncatedRange_data()
{
    QTest::addColumn<QString>("viewing");
    QTest::addColumn<int>("nm");
    QTest::addColumn<double>("wx");
    QTest::addColumn<double>("wy");
    QTest::addColumn<double>("wz");
    // The Table 5 weights cut to 400-700 nm, computed apart from this code (numpy, in
    // reference/colour/weights/color4j_weights_10nm_400_700_folded.csv).
    QTest::newRow("D65/10 400 nm") << QStringLiteral("D65/10") << 400 << 0.103 << 0.010 << 0.459;
    QTest::newRow("D65/10 410 nm") << QStringLiteral("D65/10") << 410 << 0.616 << 0.064 << 2.808;
    QTest::newRow("D65/10 690 nm") << QStringLiteral("D65/10") << 690 << 0.114 << 0.044 << 0.000;
    QTest::newRow("D65/10 700 nm") << QStringLiteral("D65/10") << 700 << 0.106 << 0.040 << 0.000;
    QTest::newRow("D65/2 400 nm") << QStringLiteral("D65/2") << 400 << 0.121 << 0.003 << 0.575;
    QTest::newRow("D65/2 700 nm") << QStringLiteral("D65/2") << 700 << 0.147 << 0.053 << 0.000;
    QTest::newRow("D50/2 400 nm") << QStringLiteral("D50/2") << 400 << 0.070 << 0.002 << 0.335;
    QTest::newRow("D50/2 410 nm") << QStringLiteral("D50/2") << 410 << 0.191 << 0.005 << 0.906;
    QTest::newRow("D50/2 700 nm") << QStringLiteral("D50/2") << 700 << 0.187 << 0.067 << 0.000;
}

void TestColour::truncatedRange()
{
    QFETCH(QString, viewing);
    QFETCH(int, nm);
    QFETCH(double, wx);
    QFETCH(double, wy);
    QFETCH(double, wz);
    // Relies on the default layout being 31 bands from 400 nm with Table 5 weights: the index
    // below, the 31 ones of the white and the expected numbers all assume it.
    const Result<Colorimeter> c = Colorimeter::make(SpectralLayout(), *ParseViewing(viewing));
    QVERIFY(bool(c));
    // 400 nm is index 0 and 700 nm is index 30.
    const WeightRow& w = c->weights()[std::size_t((nm - 400) / 10)];
    // The expected weights are sums of numbers with three decimals, so 1e-9 allows for binary
    // rounding and nothing else.
    QVERIFY2(std::abs(w.x - wx) < 1e-9 && std::abs(w.y - wy) < 1e-9 && std::abs(w.z - wz) < 1e-9,
             qPrintable(QStringLiteral("%1 %2 %3").arg(w.x).arg(w.y).arg(w.z)));
    // Folding moves weight, it loses none: a perfect white still gives the table's white.
    const Xyz white = c->xyz(std::vector<double>(31, 1.0));
    // With reflectance 1.0 in each band Y is simply the sum of the Y weights. Dropping the weights
    // outside 400-700 nm instead of folding them in would make it fall short of 100.
    QVERIFY(std::abs(white.Y - 100.0) < 0.01);
}

void TestColour::table5AgainstNumpy_data()
{
    QTest::addColumn<QString>("viewing");
    QTest::addColumn<QString>("sample");
    QTest::addColumn<double>("X");
    QTest::addColumn<double>("Y");
    QTest::addColumn<double>("Z");
    // Lab can be a column type because of the metatype declaration at the top.
    QTest::addColumn<Lab>("lab");
    // Table 5 cut to 400-700 nm, XYZ and L*a*b* (against the table's white) by numpy
    // (reference/colour/argyll/cross_check_xyz_lab.csv), printed to four decimals.
    QTest::newRow("D65/10 white") << QStringLiteral("D65/10") << QStringLiteral("white") << 85.3317 << 89.9973
                                  << 96.5736 << Lab{95.9956, 0.0082, -0.0019};
    // The red sample has a steep edge, which brings out a shift by one band that the flat samples
    // would hide.
    QTest::newRow("D65/10 red") << QStringLiteral("D65/10") << QStringLiteral("red") << 27.6916 << 16.1835 << 5.3652
                                << Lab{47.2143, 59.2661, 35.3095};
    QTest::newRow("D65/2 black") << QStringLiteral("D65/2") << QStringLiteral("black") << 4.7523 << 5.0001 << 5.4441
                                 << Lab{26.7349, -0.0006, 0.0005};
    QTest::newRow("D65/2 red") << QStringLiteral("D65/2") << QStringLiteral("red") << 29.8503 << 16.8306 << 5.4508
                               << Lab{48.0458, 63.8059, 36.7130};
    QTest::newRow("D50/2 white") << QStringLiteral("D50/2") << QStringLiteral("white") << 86.7798 << 89.9982 << 74.2716
                                 << Lab{95.9960, 0.0032, -0.0036};
    QTest::newRow("D50/2 red") << QStringLiteral("D50/2") << QStringLiteral("red") << 33.5099 << 18.4242 << 4.1343
                               << Lab{50.0066, 67.0243, 40.0749};
}

void TestColour::table5AgainstNumpy()
{
    QFETCH(QString, viewing);
    QFETCH(QString, sample);
    QFETCH(double, X);
    QFETCH(double, Y);
    QFETCH(double, Z);
    QFETCH(Lab, lab);
    // The reference's spectra: flat 0.90, flat 0.05, and 0.05 rising from 580 to 0.80 at 620 nm.
    std::vector<float> values = Flat(sample == u"white" ? 0.90F : 0.05F);
    // The ramp starts at index 18 (580 nm) with 0.05, has 0.425 at index 20 (600 nm) and would
    // reach 0.05 + 4 * 0.1875 = 0.80 at index 22 (620 nm), where the constant takes over without a
    // jump.
    if (sample == u"red")
        for (int i = 18; i < 31; ++i)
            values[std::size_t(i)] = i >= 22 ? 0.80F : float(0.05 + 0.1875 * (i - 18));
    const SpectralLayout layout;
    const Colorimeter c = *Colorimeter::make(layout, *ParseViewing(viewing));
    // The values pass through hex fields and back, so 0.90 arrives as the nearest float. That is
    // part of what the tolerance below has to cover.
    const std::vector<double> spectrum = Spectrum(layout, Reading(values));
    const Xyz xyz = c.xyz(spectrum);
    const Lab got = c.lab(spectrum);
    // Four printed decimals and the single-precision values of the reading: 1.5e-4.
    const double e = 1.5e-4;
    QVERIFY2(std::abs(xyz.X - X) < e && std::abs(xyz.Y - Y) < e && std::abs(xyz.Z - Z) < e,
             qPrintable(QStringLiteral("%1 %2 %3").arg(xyz.X, 0, 'f', 5).arg(xyz.Y, 0, 'f', 5).arg(xyz.Z, 0, 'f', 5)));
    QVERIFY2(std::abs(got.L - lab.L) < e && std::abs(got.a - lab.a) < e && std::abs(got.b - lab.b) < e,
             qPrintable(QStringLiteral("%1 %2 %3").arg(got.L, 0, 'f', 5).arg(got.a, 0, 'f', 5).arg(got.b, 0, 'f', 5)));
}

// Three viewings, two weightings and seven samples make 42 rows, and the two other layouts add 14.
// Each of the 56 rows runs spec2cie once.
void TestColour::againstArgyll_data()
{
    QTest::addColumn<QString>("layoutText"); // "first count start"
    QTest::addColumn<QString>("viewing");
    QTest::addColumn<int>("weighting");
    QTest::addColumn<QString>("sample");

    const QStringList samples{QStringLiteral("simulated read"), QStringLiteral("simulated stream"),
                              QStringLiteral("white tile"),     QStringLiteral("black tile"),
                              QStringLiteral("green tile"),     QStringLiteral("saturated red"),
                              QStringLiteral("near-black")};
    // The weighting travels through the table as an int and is cast back in the test, which spares
    // a metatype declaration for the enum.
    for (const char* viewing : {"D65/10", "D65/2", "D50/2"})
        for (int weighting : {int(Weighting::Table6), int(Weighting::Table5)})
            for (const QString& sample : samples)
                QTest::addRow("%s %s %s", viewing, weighting == int(Weighting::Table6) ? "Table 6" : "Table 5",
                              qPrintable(sample))
                    << QStringLiteral("0 31 400") << QString::fromLatin1(viewing) << weighting << sample;
    // Other layouts: 34 values from 380 nm, and 31 values from value 3 at 360 nm.
    for (const QString& sample : samples) {
        QTest::addRow("380-710 nm D65/10 Table 6 %s", qPrintable(sample))
            << QStringLiteral("0 34 380") << QStringLiteral("D65/10") << int(Weighting::Table6) << sample;
        // Takes values 3 to 33 as 360 to 660 nm. For the simulated samples that labels the same
        // numbers with other wavelengths, which does no harm: both sides are given the same
        // labels.
        QTest::addRow("360-660 nm from value 3, D65/2 Table 6 %s", qPrintable(sample))
            << QStringLiteral("3 31 360") << QStringLiteral("D65/2") << int(Weighting::Table6) << sample;
    }
}

// The same spectrum through this code and through spec2cie. spec2cie integrates the spectrum over the
// CIE data itself, with the end values held beyond the measured range, which is what E2022's Table 6
// weights folded to the range give: the two agree to spec2cie's six printed digits and the weights'
// four decimals: XYZ within 2e-3 + 1e-4 relative, and L*a*b* within 0.01, which is what 1e-4 relative
// on XYZ moves it by. Its D50 is not the CIE 1 nm table that E2022 starts from (its white Z is 0.016
// higher) and its D50 L*a*b* is against the ICC white: D50 gets 3e-4 relative on XYZ and 0.03 on
// L*a*b*. Table 5 includes the bandpass of a 10 nm instrument that spec2cie leaves out; on these
// spectra that moves the colour by up to 0.6 ΔE*ab (the green tile), so Table 5 is held to 0.8: wide
// for the method, but a wrong table, illuminant or observer is several ΔE away.
void TestColour::againstArgyll()
{
    QFETCH(QString, layoutText);
    QFETCH(QString, viewing);
    QFETCH(int, weighting);
    QFETCH(QString, sample);
    const QStringList l = layoutText.split(u' ');
    const SpectralLayout layout
        = *SpectralLayout::make(l[0].toInt(), l[1].toInt(), l[2].toInt(), 10, Weighting(weighting));

    QList<MeasurementValue> reading;
    if (sample == u"simulated read") {
        reading = SimulatedRead(3);
    } else if (sample == u"simulated stream") {
        // Converted to float because Reading encodes single-precision fields.
        const auto values = sim::StreamReading(12.5, 7, 1);
        reading = Reading(std::vector<float>(values.begin(), values.end()));
    } else {
        // Values outside the layout stay at 0.5, which is a valid reflectance. The shape is
        // written from firstValue on, so band 0 gets the shape at the layout's start wavelength.
        std::vector<float> values = Flat(0.5F);
        for (int band = 0; band < layout.count(); ++band)
            values[std::size_t(layout.firstValue() + band)] = float(Shape(sample, layout.wavelength(band)));
        reading = Reading(values);
    }
    const std::vector<double> spectrum = Spectrum(layout, reading);
    // Has to come before Spec2cie, which indexes the spectrum for every band of the layout. A
    // refused reading gives an empty vector, and the test ends here.
    QCOMPARE(int(spectrum.size()), layout.count());

    const Viewing v = *ParseViewing(viewing);
    QString problem;
    // spec2cie gets the spectrum already extracted from the reading. So this compares weights and
    // conversion, not which values were picked; that is checked in noColour.
    const std::optional<Oracle> oracle = Spec2cie(layout, spectrum, v, problem);
    QVERIFY2(oracle, qPrintable(problem));
    const Colorimeter c = *Colorimeter::make(layout, v);
    const Xyz xyz = c.xyz(spectrum);
    const Lab lab = c.lab(spectrum);
    const bool d50 = v.illuminant == u"D50";
    // Built ahead of the checks so that any of them can report both full results. The arg calls
    // fill the lowest marker left, so their order has to be that of %1 to %12.
    const QString got = QStringLiteral("XYZ %1 %2 %3 L*a*b* %4 %5 %6 against spec2cie XYZ %7 %8 %9 L*a*b* %10 %11 %12")
                            .arg(xyz.X, 0, 'f', 4)
                            .arg(xyz.Y, 0, 'f', 4)
                            .arg(xyz.Z, 0, 'f', 4)
                            .arg(lab.L, 0, 'f', 4)
                            .arg(lab.a, 0, 'f', 4)
                            .arg(lab.b, 0, 'f', 4)
                            .arg(oracle->xyz.X, 0, 'f', 4)
                            .arg(oracle->xyz.Y, 0, 'f', 4)
                            .arg(oracle->xyz.Z, 0, 'f', 4)
                            .arg(oracle->lab.L, 0, 'f', 4)
                            .arg(oracle->lab.a, 0, 'f', 4)
                            .arg(oracle->lab.b, 0, 'f', 4);
    if (Weighting(weighting) == Weighting::Table6) {
        const double relative = d50 ? 3e-4 : 1e-4;
        // The relative part follows the size of the reference value, the fixed part keeps dark
        // samples from needing an impossible match. For Y = 90 the allowance is 0.002 + 0.009 =
        // 0.011, and with D50 0.002 + 0.027 = 0.029; near black the fixed 0.002 is nearly all of
        // it.
        const auto close = [&](double a, double b) { return std::abs(a - b) <= 2e-3 + relative * std::abs(b); };
        QVERIFY2(close(xyz.X, oracle->xyz.X) && close(xyz.Y, oracle->xyz.Y) && close(xyz.Z, oracle->xyz.Z),
                 qPrintable(got));
        const double labSlack = d50 ? 0.03 : 0.01;
        QVERIFY2(std::abs(lab.L - oracle->lab.L) <= labSlack && std::abs(lab.a - oracle->lab.a) <= labSlack
                     && std::abs(lab.b - oracle->lab.b) <= labSlack,
                 qPrintable(got));
    } else {
        // A single distance is used here, not a limit per coordinate, because the expected
        // bandpass effect is itself stated as a ΔE*ab.
        QVERIFY2(DeltaEab(lab, oracle->lab) <= 0.8, qPrintable(got));
    }
}

// The axis rows sit where atan2 changes quadrant. Negative angles have to be brought up by 360:
// for a = 3, b = -4 atan2 gives -53.13 degrees, expected as 306.87.
void TestColour::lch_data()
{
    QTest::addColumn<Lab>("lab");
    QTest::addColumn<double>("C");
    QTest::addColumn<double>("h");
    // By hand: C = hypot(a, b), h = atan2(b, a) in degrees from 0 to 360.
    QTest::newRow("neutral") << Lab{50, 0, 0} << 0.0 << 0.0;
    QTest::newRow("+a") << Lab{50, 10, 0} << 10.0 << 0.0;
    QTest::newRow("+b") << Lab{50, 0, 10} << 10.0 << 90.0;
    QTest::newRow("-a") << Lab{50, -10, 0} << 10.0 << 180.0;
    QTest::newRow("-b") << Lab{50, 0, -10} << 10.0 << 270.0;
    QTest::newRow("-3, 4") << Lab{50, -3, 4} << 5.0 << 126.869897645844;
    QTest::newRow("3, -4") << Lab{50, 3, -4} << 5.0 << 306.869897645844;
}

void TestColour::lch()
{
    QFETCH(Lab, lab);
    QFETCH(double, C);
    QFETCH(double, h);
    const LCh lch = ToLCh(lab);
    QCOMPARE(lch.L, lab.L);
    QVERIFY2(std::abs(lch.C - C) < 1e-9, qPrintable(QString::number(lch.C)));
    // The hues are subtracted directly, not around the circle. A result of 360 where 0 is expected
    // therefore fails, which holds the range to 0 included and 360 excluded.
    QVERIFY2(std::abs(lch.h - h) < 1e-9, qPrintable(QString::number(lch.h)));
}

void TestColour::ciede2000Sharma_data()
{
    QTest::addColumn<Lab>("lab1");
    QTest::addColumn<Lab>("lab2");
    QTest::addColumn<double>("dE00");
    // Sharma, Wu and Dalal (2005), Table 1; pairs 9 to 16 sit on the edges of the hue branches.
    QTest::newRow("pair 1") << Lab{50.0000, 2.6772, -79.7751} << Lab{50.0000, 0.0000, -82.7485} << 2.0425;
    QTest::newRow("pair 2") << Lab{50.0000, 3.1571, -77.2803} << Lab{50.0000, 0.0000, -82.7485} << 2.8615;
    QTest::newRow("pair 3") << Lab{50.0000, 2.8361, -74.0200} << Lab{50.0000, 0.0000, -82.7485} << 3.4412;
    QTest::newRow("pair 4") << Lab{50.0000, -1.3802, -84.2814} << Lab{50.0000, 0.0000, -82.7485} << 1.0000;
    QTest::newRow("pair 5") << Lab{50.0000, -1.1848, -84.8006} << Lab{50.0000, 0.0000, -82.7485} << 1.0000;
    QTest::newRow("pair 6") << Lab{50.0000, -0.9009, -85.5211} << Lab{50.0000, 0.0000, -82.7485} << 1.0000;
    // The first colour is neutral and has no hue of its own, so the formula has to take the hue
    // difference as zero. Pair 8 is the same pair the other way round.
    QTest::newRow("pair 7") << Lab{50.0000, 0.0000, 0.0000} << Lab{50.0000, -1.0000, 2.0000} << 2.3669;
    QTest::newRow("pair 8") << Lab{50.0000, -1.0000, 2.0000} << Lab{50.0000, 0.0000, 0.0000} << 2.3669;
    QTest::newRow("pair 9") << Lab{50.0000, 2.4900, -0.0010} << Lab{50.0000, -2.4900, 0.0009} << 7.1792;
    QTest::newRow("pair 10") << Lab{50.0000, 2.4900, -0.0010} << Lab{50.0000, -2.4900, 0.0010} << 7.1792;
    // Just 0.0001 in one b away from pair 10, yet the result jumps from 7.1792 to 7.2195: the hue
    // angle between the two colours passes 180 degrees and the mean hue flips to the opposite
    // side. Pairs 14 and 15 show the same jump, from 4.8045 to 4.7461.
    QTest::newRow("pair 11") << Lab{50.0000, 2.4900, -0.0010} << Lab{50.0000, -2.4900, 0.0011} << 7.2195;
    QTest::newRow("pair 12") << Lab{50.0000, 2.4900, -0.0010} << Lab{50.0000, -2.4900, 0.0012} << 7.2195;
    QTest::newRow("pair 13") << Lab{50.0000, -0.0010, 2.4900} << Lab{50.0000, 0.0009, -2.4900} << 4.8045;
    QTest::newRow("pair 14") << Lab{50.0000, -0.0010, 2.4900} << Lab{50.0000, 0.0010, -2.4900} << 4.8045;
    QTest::newRow("pair 15") << Lab{50.0000, -0.0010, 2.4900} << Lab{50.0000, 0.0011, -2.4900} << 4.7461;
    // Hues of 0 and 270 degrees are 90 apart across the 360 mark, so the mean hue has to be 315
    // and not the plain average of 135.
    QTest::newRow("pair 16") << Lab{50.0000, 2.5000, 0.0000} << Lab{50.0000, 0.0000, -2.5000} << 4.3065;
    // Pairs 17 to 20 are far apart, well beyond small differences, and pairs 21 to 24 are all
    // published as 1.0000 for shifts in different directions from the same colour.
    QTest::newRow("pair 17") << Lab{50.0000, 2.5000, 0.0000} << Lab{73.0000, 25.0000, -18.0000} << 27.1492;
    QTest::newRow("pair 18") << Lab{50.0000, 2.5000, 0.0000} << Lab{61.0000, -5.0000, 29.0000} << 22.8977;
    QTest::newRow("pair 19") << Lab{50.0000, 2.5000, 0.0000} << Lab{56.0000, -27.0000, -3.0000} << 31.9030;
    QTest::newRow("pair 20") << Lab{50.0000, 2.5000, 0.0000} << Lab{58.0000, 24.0000, 15.0000} << 19.4535;
    QTest::newRow("pair 21") << Lab{50.0000, 2.5000, 0.0000} << Lab{50.0000, 3.1736, 0.5854} << 1.0000;
    QTest::newRow("pair 22") << Lab{50.0000, 2.5000, 0.0000} << Lab{50.0000, 3.2972, 0.0000} << 1.0000;
    QTest::newRow("pair 23") << Lab{50.0000, 2.5000, 0.0000} << Lab{50.0000, 1.8634, 0.5757} << 1.0000;
    QTest::newRow("pair 24") << Lab{50.0000, 2.5000, 0.0000} << Lab{50.0000, 3.2592, 0.3350} << 1.0000;
    QTest::newRow("pair 25") << Lab{60.2574, -34.0099, 36.2677} << Lab{60.4626, -34.1751, 39.4387} << 1.2644;
    QTest::newRow("pair 26") << Lab{63.0109, -31.0961, -5.8663} << Lab{62.8187, -29.7946, -4.0864} << 1.2630;
    QTest::newRow("pair 27") << Lab{61.2901, 3.7196, -5.3901} << Lab{61.4292, 2.2480, -4.9620} << 1.8731;
    QTest::newRow("pair 28") << Lab{35.0831, -44.1164, 3.7933} << Lab{35.0232, -40.0716, 1.5901} << 1.8645;
    QTest::newRow("pair 29") << Lab{22.7233, 20.0904, -46.6940} << Lab{23.0331, 14.9730, -42.5619} << 2.0373;
    QTest::newRow("pair 30") << Lab{36.4612, 47.8580, 18.3852} << Lab{36.2715, 50.5065, 21.2231} << 1.4146;
    QTest::newRow("pair 31") << Lab{90.8027, -2.0831, 1.4410} << Lab{91.1528, -1.6435, 0.0447} << 1.4441;
    QTest::newRow("pair 32") << Lab{90.9257, -0.5406, -0.9208} << Lab{88.6381, -0.8985, -0.7239} << 1.5381;
    QTest::newRow("pair 33") << Lab{6.7747, -0.2908, -2.4247} << Lab{5.8714, -0.0985, -2.2286} << 0.6377;
    QTest::newRow("pair 34") << Lab{2.0776, 0.0795, -1.1350} << Lab{0.9033, -0.0636, -0.5514} << 0.9082;
}

// All 34 published pairs, both ways round (CIEDE2000 is symmetric), to the four published decimals.
void TestColour::ciede2000Sharma()
{
    QFETCH(Lab, lab1);
    QFETCH(Lab, lab2);
    QFETCH(double, dE00);
    // Names no factors, so the published values, which are for 1:1:1, also hold the default
    // factors to that.
    const DeltaEMethod method{DeltaEFormula::Ciede2000};
    const double forward = DeltaE(method, lab1, lab2);
    const double backward = DeltaE(method, lab2, lab1);
    // Half a unit of the fourth decimal is 5e-5; the extra 1e-6 leaves room for a result right on
    // the rounding edge. Both directions are held to the published value, not just to each other.
    QVERIFY2(std::abs(forward - dE00) <= 5.1e-5, qPrintable(QString::number(forward, 'f', 6)));
    QVERIFY2(std::abs(backward - dE00) <= 5.1e-5, qPrintable(QString::number(backward, 'f', 6)));
}

void TestColour::differencesAgainstOtherLibraries_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<Lab>("standard");
    QTest::addColumn<Lab>("sample");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("slack");

    // scikit-image 0.19.3 (reference/colour/difference/deltaE_10pairs_skimage_0.19.3.csv), the first
    // colour the reference: ΔE*ab, CMC 2:1 both ways round (CMC is not symmetric), CMC 1:1, CIEDE2000.
    struct Pair {
        int n;
        Lab standard, sample;
        // The order matters: the table below fills these by position, and since all are doubles a
        // swapped pair of columns would still compile.
        double ab, cmc21, cmc21Swapped, cmc11, de00;
    };
    // The plain column can be checked by hand: in pair 2 a differs by 1 and b by 2, and the square
    // root of 5 is 2.2360679775.
    const Pair pairs[] = {
        {1,
         {50.0000, 2.6772, -79.7751},
         {50.0000, 0.0000, -82.7485},
         4.0010632837,
         1.7387361057,
         1.7014058708,
         1.7387361057,
         2.0424596802},
        {2,
         {50.0000, 0.0000, 0.0000},
         {50.0000, -1.0000, 2.0000},
         2.2360679775,
         3.5048087422,
         2.8793003179,
         3.5048087422,
         2.3668588192},
        {3,
         {50.0000, 2.5000, 0.0000},
         {73.0000, 25.0000, -18.0000},
         36.8680078117,
         37.9232761694,
         16.8739588679,
         42.1087548456,
         27.1492313007},
        {4,
         {50.0000, 2.5000, 0.0000},
         {56.0000, -27.0000, -3.0000},
         30.2530990148,
         38.0617694109,
         17.3296660586,
         38.3600591921,
         31.9030046469},
        {5,
         {60.2574, -34.0099, 36.2677},
         {60.4626, -34.1751, 39.4387},
         3.1819238017,
         1.4204860454,
         1.3933722793,
         1.4282295093,
         1.2644200136},
        {6,
         {22.7233, 20.0904, -46.6940},
         {23.0331, 14.9730, -42.5619},
         6.5846798867,
         3.0604414320,
         3.2664309664,
         3.0869550793,
         2.0372582697},
        {7,
         {90.8027, -2.0831, 1.4410},
         {91.1528, -1.6435, 0.0447},
         1.5051484512,
         1.8890829138,
         1.9994278536,
         1.9009516451,
         1.4441290781},
        {8,
         {6.7747, -0.2908, -2.4247},
         {5.8714, -0.0985, -2.2286},
         0.9441320829,
         0.9528008883,
         0.9545758249,
         1.8031720666,
         0.6377276719},
        {9,
         {95.0000, -0.5000, 2.0000},
         {94.2000, -0.3000, 3.1000},
         1.3747727085,
         1.4907191202,
         1.3907076014,
         1.5649968699,
         1.1459016438},
        {10,
         {45.0000, 60.0000, 40.0000},
         {46.5000, 57.0000, 44.0000},
         5.2201532545,
         3.3730185736,
         3.5482136435,
         3.6021026894,
         3.1173556914},
    };
    for (const Pair& p : pairs) {
        QTest::addRow("skimage pair %d ab", p.n) << QStringLiteral("ab") << p.standard << p.sample << p.ab << 1e-9;
        QTest::addRow("skimage pair %d cmc 2:1", p.n)
            << QStringLiteral("cmc 2:1") << p.standard << p.sample << p.cmc21 << 1e-9;
        // The roles are exchanged by passing the sample as the standard. Pair 3 shows how much
        // this matters for CMC: 37.92 one way and 16.87 the other.
        QTest::addRow("skimage pair %d cmc 2:1 swapped", p.n)
            << QStringLiteral("cmc 2:1") << p.sample << p.standard << p.cmc21Swapped << 1e-9;
        // The lightness factor shows only where L differs. Pairs 1 and 2 have equal L and give the
        // same figure for 2:1 and 1:1; pair 3 tells them apart, with 37.92 against 42.11.
        QTest::addRow("skimage pair %d cmc 1:1", p.n)
            << QStringLiteral("cmc 1:1") << p.standard << p.sample << p.cmc11 << 1e-9;
        QTest::addRow("skimage pair %d 2000", p.n)
            << QStringLiteral("2000") << p.standard << p.sample << p.de00 << 1e-9;
    }
    // colour-science's tests (reference/colour/difference/deltaE_colour_science_tests.csv): extreme
    // chromas, the textile CIEDE2000 (kL = 2) and CMC at 2:1 and 1:1.
    const Lab ref{100.00000000, 21.57210357, 272.22819350};
    const Lab s1{100.00000000, 426.67945353, 72.39590835};
    const Lab s2{100.00000000, 74.05216981, 276.45318193};
    const Lab s3{100.00000000, 8.32281957, -73.58297716};
    QTest::newRow("colour 2000 1") << QStringLiteral("2000") << ref << s1 << 94.03564903 << 1e-7;
    QTest::newRow("colour 2000 2") << QStringLiteral("2000") << ref << s2 << 14.87906419 << 1e-7;
    QTest::newRow("colour 2000 3") << QStringLiteral("2000") << ref << s3 << 68.23111251 << 1e-7;
    // The same a and b as s1 to s3, but at L 50 instead of 100. The reference has L 100, so the
    // lightness term is not zero and kL = 2 has an effect.
    const Lab t1{50.00000000, 426.67945353, 72.39590835};
    const Lab t2{50.00000000, 74.05216981, 276.45318193};
    const Lab t3{50.00000000, 8.32281957, -73.58297716};
    QTest::newRow("colour 2000 2:1:1 1") << QStringLiteral("2000 2:1:1") << ref << t1 << 95.79205352 << 1e-7;
    QTest::newRow("colour 2000 2:1:1 2") << QStringLiteral("2000 2:1:1") << ref << t2 << 23.55420943 << 1e-7;
    QTest::newRow("colour 2000 2:1:1 3") << QStringLiteral("2000 2:1:1") << ref << t3 << 70.63213819 << 1e-7;
    // Written without factors, so these rows also require plain "cmc" to mean 2:1.
    QTest::newRow("colour cmc 2:1 1") << QStringLiteral("cmc") << ref << s1 << 172.70477129 << 1e-7;
    QTest::newRow("colour cmc 2:1 2") << QStringLiteral("cmc") << ref << s2 << 20.59732717 << 1e-7;
    QTest::newRow("colour cmc 2:1 3") << QStringLiteral("cmc") << ref << s3 << 121.71841479 << 1e-7;
    // Equal to the 2:1 figure for the same colours, since both have L 100 and the lightness factor
    // drops out.
    QTest::newRow("colour cmc 1:1 2") << QStringLiteral("cmc 1:1") << ref << s2 << 20.59732717 << 1e-7;
}

// Little CMS's ΔE*ab, CMC (its first colour is the standard) and CIEDE2000 with its parametric factors,
// as the formulae stand.
void TestColour::differencesAgainstOtherLibraries()
{
    QFETCH(QString, formula);
    QFETCH(Lab, standard);
    QFETCH(Lab, sample);
    QFETCH(double, expected);
    QFETCH(double, slack);
    // The formula goes through the text parser, so the rows also tie each spelling to the numbers
    // it has to produce.
    const Result<DeltaEMethod> method = ParseDeltaEMethod(formula);
    QVERIFY2(bool(method), qPrintable(method.error()));
    // The standard has to be the first colour. For ΔE*ab and CIEDE2000 the order makes no
    // difference, but for CMC it does.
    const double got = DeltaE(*method, standard, sample);
    QVERIFY2(std::abs(got - expected) <= slack, qPrintable(QString::number(got, 'f', 10)));
}

// The canonical text writes out the factors, lower-cases the name and leaves a single space, so
// inputs that mean the same method end up as the same text.
void TestColour::deltaEMethodText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical"); // empty: refused
    QTest::newRow("ab") << QStringLiteral("ab") << QStringLiteral("ab");
    QTest::newRow("2000") << QStringLiteral("2000") << QStringLiteral("2000 1:1:1");
    QTest::newRow("2000 2:1:1") << QStringLiteral("2000  2:1:1") << QStringLiteral("2000 2:1:1");
    QTest::newRow("2000 with decimals") << QStringLiteral("2000 1.5:1:0.5") << QStringLiteral("2000 1.5:1:0.5");
    QTest::newRow("cmc") << QStringLiteral("cmc") << QStringLiteral("cmc 2:1");
    QTest::newRow("CMC 1:1") << QStringLiteral("CMC 1:1") << QStringLiteral("cmc 1:1");
    QTest::newRow("cie94 is not offered") << QStringLiteral("94") << QString();
    // The number of factors is fixed by the formula: three for 2000, two for cmc and none for ab.
    // The rows here and below try the wrong count for each.
    QTest::newRow("2000 with two factors") << QStringLiteral("2000 2:1") << QString();
    QTest::newRow("cmc with three") << QStringLiteral("cmc 2:1:1") << QString();
    // The factors are divisors in the formulae, so zero cannot be accepted; negative and NaN
    // factors are refused as well.
    QTest::newRow("cmc 0:1") << QStringLiteral("cmc 0:1") << QString();
    QTest::newRow("2000 -1:1:1") << QStringLiteral("2000 -1:1:1") << QString();
    QTest::newRow("2000 nan:1:1") << QStringLiteral("2000 nan:1:1") << QString();
    QTest::newRow("ab with factors") << QStringLiteral("ab 1:1") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestColour::deltaEMethodText()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    const Result<DeltaEMethod> method = ParseDeltaEMethod(text);
    if (canonical.isEmpty()) {
        QVERIFY(!method);
        // All refusals share the text that lists the accepted forms, whether the name, the count
        // or a factor was wrong.
        QVERIFY2(method.error().contains(QStringLiteral("formula must be ab, 2000")), qPrintable(method.error()));
    } else {
        QVERIFY2(bool(method), qPrintable(method.error()));
        QCOMPARE(method->text(), canonical);
        // Parsing the canonical text again has to give an equal method, so a method can be written
        // out as text and read back without loss.
        QCOMPARE(*ParseDeltaEMethod(method->text()), *method);
    }
}

// Starts with a QCoreApplication and no GUI, so the tests run without a display. The moc file has
// to be included after the class because the class with Q_OBJECT is defined in a source file, not
// in a header.
QTEST_GUILESS_MAIN(TestColour)
#include "tst_colour.moc"
