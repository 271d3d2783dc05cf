// SPDX-License-Identifier: MIT
// The standards file: good files, every kind of mistake named by its line, and readings judged at the
// edges of their tolerance.
#include "colour/Standards.h"
#include "protocol/MeasurementDecode.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <cmath>
#include <limits>

using namespace drav;
using namespace drav::colour;

// Checks parsing and judging of colour standards with table-driven Qt tests. Text goes through
// ParseStandards, and the test compares either the parsed standard or the exact error message.
// JudgeLab then compares a sample colour with a parsed standard, and Judge does the same from a
// decoded reading, so the rows rest on the parser as well as on the colour formulas. Small helpers
// build the file text and the readings, and their line counting must agree with the line numbers
// in the expected errors. Lab is declared as a metatype so that test tables can hold it as a
// column.
Q_DECLARE_METATYPE(drav::colour::Lab)

namespace {

// Used both to build the reply and to decode it in Reading(), so the two always agree.
const QString kPrefix = QStringLiteral("\u0001"
                                       "1120H");

// Builds a reply as text and runs it through the real decoder, so that Judge() gets what a decoded
// reply would give. The result is dereferenced unchecked: pass a list the decoder accepts, such as
// one of kMeasurementValueCount values.
QList<MeasurementValue> Reading(const std::vector<float>& values)
{
    QString reply = kPrefix + QStringLiteral("00");
    // Each float travels as its raw bits in eight hex digits, so no precision is lost and NaN can
    // be sent too: 0.5 becomes 3f000000. The zero padding keeps the width fixed; 0 would otherwise
    // shrink to one digit and shift the values after it.
    for (float v : values)
        reply += QStringLiteral("%1").arg(std::bit_cast<std::uint32_t>(v), 8, 16, QLatin1Char('0'));
    return *DecodeMeasurement(reply + QStringLiteral("1A2B"), kPrefix);
}

// The n-th argument becomes line n of the file, counted from 1, and the last line is also closed
// with a newline.
QString Lines(std::initializer_list<const char*> lines)
{
    QStringList out;
    for (const char* line : lines)
        out << QString::fromUtf8(line);
    return out.join(u'\n') + u'\n';
}

// 31 values as the file writes a spectrum.
QString SpectrumText(double base)
{
    // QString::number keeps six significant digits, which hides binary rounding: base 0.2 gives
    // 0.2, 0.21, 0.22 and so on to 0.5. The mistake rows search for these exact spellings, so
    // another format would leave their replacements without effect.
    QStringList values;
    for (int i = 0; i < 31; ++i)
        values << QString::number(base + 0.01 * i);
    return values.join(QStringLiteral(", "));
}

} // namespace

// Qt Test runs the private slots in order, and calls a slot once for each row of the slot with the
// same name plus _data.
class TestColourStandards : public QObject {
    Q_OBJECT

private slots:
    void goodFiles_data();
    void goodFiles();
    void mistakes_data();
    void mistakes();
    void toleranceEdge_data();
    void toleranceEdge();
    void judgeReading();
    void fileOnDisk();
};

void TestColourStandards::goodFiles_data()
{
    // The column names and types must match the QFETCH calls in goodFiles(), and each row must
    // stream its values in this order.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name"); // the standard checked
    QTest::addColumn<QString>("viewing");
    QTest::addColumn<QString>("formula"); // as DeltaEMethod::text() writes it
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<Lab>("lab");
    QTest::addColumn<QString>("limits"); // "dL da db", "-" where none
    QTest::addColumn<QString>("layout"); // "first count start weights"

    // Shows what is filled in when left out: "2000" alone reads back as 2000 1:1:1, and a file
    // without [layout] gets 31 values from value 0, starting at 400 nm, with Table 5. The name may
    // contain a blank.
    QTest::newRow("typed lab, default layout")
        << Lines({"# line 1", "[standard green tile]", "illuminant = D65/10", "lab = 52.1, -40.2, 18.5",
                  "formula = 2000", "tolerance = 1.0"})
        << QStringLiteral("green tile") << QStringLiteral("D65/10") << QStringLiteral("2000 1:1:1") << 1.0
        << Lab{52.1, -40.2, 18.5} << QStringLiteral("- - -") << QStringLiteral("0 31 400 5");
    // The same content in looser form: the illuminant in lower case comes back as D50/2, and the
    // lab numbers are apart by blanks instead of commas. dL and db are given without da, so a
    // mix-up between the three limits would show.
    QTest::newRow("blanks, CRLF, ; comments, limits")
        << QStringLiteral("; standards\r\n[standard red-1]\r\n  illuminant=d50/2  \r\nlab = 40 60 30\r\nformula = cmc "
                          "1:1\r\ntolerance = 0.8\r\ndL = 0.5\r\ndb = 0.25\r\n")
        << QStringLiteral("red-1") << QStringLiteral("D50/2") << QStringLiteral("cmc 1:1") << 0.8 << Lab{40, 60, 30}
        << QStringLiteral("0.5 - 0.25") << QStringLiteral("0 31 400 5");
    // Value 3 is the highest possible start for 31 values, as 3 + 31 - 1 = 33 is the last value of
    // a reading. Units are accepted with and without a blank before them. The limit and tolerance
    // of b must not mix with those of a.
    QTest::newRow("layout then two standards, the second checked")
        << Lines({"[layout]", "first-value = 3", "values = 31", "start = 380nm", "step = 10 nm", "weights = table6", "",
                  "[standard a]", "illuminant = D65/2", "lab = 50, 0, 0", "formula = ab", "tolerance = 2",
                  "[standard b]", "illuminant = A/10", "lab = 70, 1, 2", "formula = 2000 2:1:1", "tolerance = 1.5",
                  "da = 1"})
        << QStringLiteral("b") << QStringLiteral("A/10") << QStringLiteral("2000 2:1:1") << 1.5 << Lab{70, 1, 2}
        << QStringLiteral("- 1 -") << QStringLiteral("3 31 380 6");
    // A flat 0.5 under D65/10, Table 5: computed by hand from the table's sums and white,
    // Y = 0.5 * 99.997, L* = 116 * (Y / 100)^(1/3) - 16.
    QStringList flat;
    for (int i = 0; i < 31; ++i)
        flat << QStringLiteral("0.5");
    // The spectrum stands before the illuminant, so its colour can't be worked out until the
    // illuminant is known. L* comes to about 76.07. a* and b* are about 0.007 and -0.002 rather
    // than 0, because the table sums differ slightly from the white point; that is far more than
    // the 1e-9 allowed in goodFiles().
    QTest::newRow("measured from a spectrum")
        << QStringLiteral("[standard grey]\nspectrum = %1\nilluminant = D65/10\nformula = ab\ntolerance = 3\n")
               .arg(flat.join(u','))
        << QStringLiteral("grey") << QStringLiteral("D65/10") << QStringLiteral("ab") << 3.0
        << Lab{116.0 * std::cbrt(0.5 * 99.997 / 100.0) - 16.0,
               500.0 * (std::cbrt(0.5 * 94.813 / 94.811) - std::cbrt(0.5 * 99.997 / 100.0)),
               200.0 * (std::cbrt(0.5 * 99.997 / 100.0) - std::cbrt(0.5 * 107.304 / 107.304))}
        << QStringLiteral("- - -") << QStringLiteral("0 31 400 5");
}

void TestColourStandards::goodFiles()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, viewing);
    QFETCH(QString, formula);
    QFETCH(double, tolerance);
    QFETCH(Lab, lab);
    QFETCH(QString, limits);
    QFETCH(QString, layout);
    const Result<StandardsFile> file = ParseStandards(text, QStringLiteral("standards.conf"));
    // Must come before the first use of file->, since a failed result holds no file. QVERIFY2
    // leaves the function on failure and shows the parser's message.
    QVERIFY2(bool(file), qPrintable(file.error()));
    const ColourStandard* s = file->find(name);
    QVERIFY(s);
    QCOMPARE(s->viewing.text(), viewing);
    QCOMPARE(s->method.text(), formula);
    QCOMPARE(s->tolerance, tolerance);
    // An absolute bound, because QCOMPARE on doubles is relative and becomes far too strict near
    // zero, where a* and b* of the grey row lie.
    QVERIFY2(
        std::abs(s->lab.L - lab.L) < 1e-9 && std::abs(s->lab.a - lab.a) < 1e-9 && std::abs(s->lab.b - lab.b) < 1e-9,
        qPrintable(
            QStringLiteral("%1 %2 %3").arg(s->lab.L, 0, 'f', 6).arg(s->lab.a, 0, 'f', 6).arg(s->lab.b, 0, 'f', 6)));
    const QStringList l = limits.split(u' ');
    // Turns a limit back into the notation of the row, so that an absent limit and a limit with a
    // value can't be taken for each other.
    const auto limit = [](const std::optional<double>& v) { return v ? QString::number(*v) : QStringLiteral("-"); };
    QCOMPARE(QStringList({limit(s->dL), limit(s->da), limit(s->db)}), l);
    const QStringList lay = layout.split(u' ');
    QCOMPARE(file->layout.firstValue(), lay[0].toInt());
    QCOMPARE(file->layout.count(), lay[1].toInt());
    QCOMPARE(file->layout.startNm(), lay[2].toInt());
    QCOMPARE(file->layout.weighting(), lay[3] == u"6" ? Weighting::Table6 : Weighting::Table5);
    // The standard carries the layout itself, which lets Judge() work from a standard and a
    // reading without the file.
    QCOMPARE(s->layout, file->layout);
    // Checked for the typed lab rows too, where no spectrum had to be converted while parsing.
    QVERIFY(s->colorimeter);
}

void TestColourStandards::mistakes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // the whole message

    // A complete five-line standard. Rows change one line of it, so the expected line numbers
    // depend on this order: header 1, illuminant 2, lab 3, formula 4, tolerance 5.
    const char* good[] = {"[standard s]", "illuminant = D65/10", "lab = 50, 0, 0", "formula = ab", "tolerance = 1"};
    // Replaces one line, counted from 1. A number past the end appends instead, so with(6, ...)
    // adds a sixth line, and 0 leaves the standard as it is.
    const auto with = [&](int line, const char* replacement) {
        QStringList out;
        for (const char* l : good)
            out << QString::fromUtf8(l);
        if (line > out.size())
            out << QString::fromUtf8(replacement);
        else if (line > 0) // 0: the good standard as it is
            out[line - 1] = QString::fromUtf8(replacement);
        return out.join(u'\n') + u'\n';
    };
    // Builds the whole message, file name and line included, because mistakes() compares it in
    // full. The reason is read as UTF-8 for the sake of the Δ in some messages.
    const auto error = [](int line, const char* reason) {
        return QStringLiteral("standards.conf:%1: %2").arg(line).arg(QString::fromUtf8(reason));
    };
    QTest::newRow("section not closed") << with(1, "[standard s") << error(1, "a section header must end with \"]\"");
    QTest::newRow("unknown section") << with(1, "[colour]") << error(1, "unknown section [colour]");
    QTest::newRow("standard without a name")
        << with(1, "[standard]") << error(1, "a standard section needs a name: [standard NAME]");
    QTest::newRow("bad name") << with(1, "[standard a/b]")
                              << error(1,
                                       "standard name \"a/b\" must be 1 to 64 letters, digits, blanks, \"_\", \".\" "
                                       "or \"-\", starting with a letter or digit");
    // The first standard is complete here, so the repeated name is the only mistake. The message
    // names both lines: 6 for the repeat, 1 for the original.
    QTest::newRow("same name twice") << with(6, "[standard s]")
                                     << error(6, "standard \"s\" is already defined on line 1");
    QTest::newRow("not key = value") << with(3, "lab 50 0 0")
                                     << error(3, "expected \"key = value\", a [section] or a comment");
    QTest::newRow("key missing") << with(3, "= 50") << error(3, "a key is missing before \"=\"");
    QTest::newRow("value missing") << with(5, "tolerance =") << error(5, "tolerance needs a value");
    QTest::newRow("key twice") << with(6, "formula = 2000") << error(6, "\"formula\" is given twice in this section");
    QTest::newRow("unknown key")
        << with(4, "formula-name = ab")
        << error(4,
                 "unknown key \"formula-name\" in a standard (illuminant, lab, spectrum, formula, tolerance, dL, "
                 "da, db)");
    QTest::newRow("key outside a section")
        << QStringLiteral("tolerance = 1\n") + with(0, "") << error(1, "\"tolerance\" is outside any section");
    QTest::newRow("illuminant without observer")
        << with(2, "illuminant = D65")
        << error(2, "illuminant must be written as illuminant/observer, e.g. D65/10 or D50/2, not \"D65\"");
    QTest::newRow("observer 5") << with(2, "illuminant = D65/5")
                                << error(2,
                                         "illuminant must be written as illuminant/observer, e.g. D65/10 or "
                                         "D50/2, not \"D65/5\"");
    // The form illuminant/observer is right here, so the complaint is about the missing table and
    // not about the spelling.
    QTest::newRow("unknown illuminant") << with(2, "illuminant = D93/10")
                                        << error(2, "no weighting table for illuminant \"D93\"");
    QTest::newRow("lab with two numbers")
        << with(3, "lab = 50, 0") << error(3, "lab must be three numbers L*, a*, b* with L* from 0, not \"50, 0\"");
    QTest::newRow("lab with negative L") << with(
        3, "lab = -1, 0, 0") << error(3, "lab must be three numbers L*, a*, b* with L* from 0, not \"-1, 0, 0\"");
    QTest::newRow("lab nan") << with(3, "lab = nan, 0, 0")
                             << error(3, "lab must be three numbers L*, a*, b* with L* from 0, not \"nan, 0, 0\"");
    // The comma separates numbers, so "50,5 0 0" reads as the four numbers 50, 5, 0 and 0 and is
    // refused instead of being taken as 50.5.
    QTest::newRow("lab with a decimal comma")
        << with(3, "lab = 50,5 0 0")
        << error(3, "lab must be three numbers L*, a*, b* with L* from 0, not \"50,5 0 0\"");
    QTest::newRow("lab and spectrum") << with(6, "spectrum = 0.5")
                                      << error(6, "a standard is typed as lab or measured as spectrum, not both");
    QTest::newRow("formula cie94")
        << with(4, "formula = 94")
        << error(4,
                 "formula must be ab, 2000 (optionally kL:kC:kH, e.g. 2000 2:1:1) or cmc (optionally l:c, e.g. cmc "
                 "2:1), not \"94\"");
    QTest::newRow("tolerance zero") << with(5, "tolerance = 0")
                                    << error(5, "tolerance must be a ΔE above 0, not \"0\"");
    QTest::newRow("tolerance inf") << with(5, "tolerance = inf")
                                   << error(5, "tolerance must be a ΔE above 0, not \"inf\"");
    QTest::newRow("tolerance with a unit")
        << with(5, "tolerance = 1 dE") << error(5, "tolerance must be a ΔE above 0, not \"1 dE\"");
    QTest::newRow("dL negative") << with(6, "dL = -0.5") << error(6, "dL must be a number above 0, not \"-0.5\"");
    QTest::newRow("no tolerance") << with(5, "# none") << error(1, "standard \"s\" has no tolerance");
    QTest::newRow("no formula") << with(4, "# none") << error(1, "standard \"s\" has no formula");
    QTest::newRow("no illuminant") << with(2, "# none") << error(1, "standard \"s\" has no illuminant");
    QTest::newRow("no colour") << with(3, "# none") << error(1, "standard \"s\" has no colour: give lab or spectrum");
    QTest::newRow("missing key found when the next standard starts")
        << with(5, "[standard t]") << error(1, "standard \"s\" has no tolerance");
    QTest::newRow("no standard at all") << QStringLiteral("# nothing\n\n[layout]\nvalues = 31\n")
                                        << error(5, "the file names no standard ([standard NAME])");

    const QString standard = with(0, "");
    QTest::newRow("layout after a standard")
        << standard + QStringLiteral("[layout]\n") << error(6, "[layout] must come before the first standard");
    QTest::newRow("layout twice") << QStringLiteral("[layout]\n[layout]\n") + standard
                                  << error(2, "section [layout] appears twice");
    // The last value would be 4 + 31 - 1 = 34, one past the 33 a reading ends with. This depends
    // on several keys together, so the error names the [layout] header and not the line of
    // first-value.
    QTest::newRow("layout past the 34 values")
        << QStringLiteral("[layout]\nfirst-value = 4\n") + standard
        << error(1, "a spectrum of 31 values from value 4 needs values 4 to 34, but a reading has values 0 to 33");
    QTest::newRow("layout step 5") << QStringLiteral("[layout]\nstep = 5\n")
            + standard << error(1, "the step must be 10 nm (the weighting tables are for 10 nm data), not 5 nm");
    QTest::newRow("layout start not a number") << QStringLiteral("[layout]\nstart = 4OO\n") + standard
                                               << error(2, "start must be a whole number of nanometres, not \"4OO\"");
    QTest::newRow("layout values not a number") << QStringLiteral("[layout]\nvalues = 31.5\n") + standard
                                                << error(2, "values must be a whole number, not \"31.5\"");
    QTest::newRow("layout weights") << QStringLiteral("[layout]\nweights = table7\n") + standard
                                    << error(2,
                                             "weights must be table5 (spectra not corrected for bandpass) or "
                                             "table6 (corrected), not \"table7\"");
    QTest::newRow("layout unknown key") << QStringLiteral("[layout]\nfirst = 0\n")
            + standard << error(2, "unknown key \"first\" in [layout] (first-value, values, start, step, weights)");
    QTest::newRow("no Table 6 for this illuminant") << QStringLiteral("[layout]\nweights = table6\n")
            + with(2, "illuminant = F11/10") << error(3, "standard \"s\": no Table 6 weighting table for F11/10");

    const char* spectral[] = {"[standard m]", "illuminant = D65/10", "formula = ab", "tolerance = 1"};
    const auto measured = [&](const QString& spectrum) {
        QStringList out;
        for (const char* l : spectral)
            out << QString::fromUtf8(l);
        out << QStringLiteral("spectrum = ") + spectrum;
        return out.join(u'\n') + u'\n';
    };
    // The layout's range in the message comes from 400 + 30 * 10 = 700 nm.
    QTest::newRow("spectrum too short") << measured(QStringLiteral("0.5, 0.5"))
                                        << error(5, "the spectrum has 2 values, the layout 31 (400 to 700 nm)");
    // "0.23" occurs once, as value 3. A nan is refused as text, so the message quotes the whole
    // spectrum instead of naming a value.
    QTest::newRow("spectrum with nan") << measured(
        SpectrumText(0.2).replace(QStringLiteral("0.23"), QStringLiteral("nan")))
                                       << error(5, "spectrum must be reflectance factors apart by commas, not \"")
            + SpectrumText(0.2).replace(QStringLiteral("0.23"), QStringLiteral("nan")) + u'"';
    // 2.5 can be read as a number and fails on its size, so here the message names the value and
    // its wavelength: 400 + 3 * 10 = 430 nm.
    QTest::newRow("spectrum above 2") << measured(
        SpectrumText(0.2).replace(QStringLiteral("0.23"), QStringLiteral("2.5")))
                                      << error(5, "value 3 (430 nm) is 2.5, above the highest sane reflectance 2");
    // "0.5" matches only the last value, 0.2 + 30 * 0.01, so the check must reach the end of the
    // spectrum: value 30 at 700 nm.
    QTest::newRow("spectrum below -0.05")
        << measured(SpectrumText(0.2).replace(QStringLiteral("0.5"), QStringLiteral("-0.1")))
        << error(5, "value 30 (700 nm) is -0.1, below the lowest sane reflectance -0.05");
}

void TestColourStandards::mistakes()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    const Result<StandardsFile> file = ParseStandards(text, QStringLiteral("standards.conf"));
    QVERIFY(!file);
    // Comparing the whole message pins the line number and the wording together, so a changed text
    // in the parser needs its row changed as well.
    QCOMPARE(file.error(), error);
}

void TestColourStandards::toleranceEdge_data()
{
    // The rules are pasted into a standard after its lab line, so they hold the formula, the
    // tolerance and any limits, one to a line.
    QTest::addColumn<QString>("rules");
    QTest::addColumn<Lab>("standard");
    QTest::addColumn<Lab>("sample");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("failure"); // the first failure's start, empty when it passes

    const Lab grey{50, 0, 0};
    // ΔE*ab of (0, 3, 4) is 5 exactly.
    QTest::newRow("ab exactly at the tolerance")
        << QStringLiteral("formula = ab\ntolerance = 5") << grey << Lab{50, 3, 4} << true << QString();
    // ΔE is the root of 9 + 16.0008, about 5.00008. The message rounds it to 5.000, yet the row
    // must fail, so the verdict has to use the unrounded value.
    QTest::newRow("ab just above") << QStringLiteral("formula = ab\ntolerance = 5") << grey << Lab{50, 3, 4.0001}
                                   << false << QStringLiteral("ΔE ab 5.000 is above the tolerance 5");
    QTest::newRow("dL exactly at its limit")
        << QStringLiteral("formula = ab\ntolerance = 5\ndL = 0.5") << grey << Lab{50.5, 0, 0} << true << QString();
    // 49.4 - 50 = -0.6 is beyond 0.5 in size, while the ΔE of 0.6 is well inside 5. A limit counts
    // in both directions and can fail a sample without help from the tolerance.
    QTest::newRow("dL below its limit") << QStringLiteral("formula = ab\ntolerance = 5\ndL = 0.5") << grey
                                        << Lab{49.4, 0, 0} << false << QStringLiteral("dL -0.600 is outside ±0.5");
    QTest::newRow("db over its limit, ΔE inside")
        << QStringLiteral("formula = ab\ntolerance = 5\ndb = 1") << grey << Lab{50, 0, 1.5} << false
        << QStringLiteral("db 1.500 is outside ±1");
    QTest::newRow("da at its limit, other way")
        << QStringLiteral("formula = ab\ntolerance = 5\nda = 1") << grey << Lab{50, -1, 0} << true << QString();
    // scikit-image's pair 2: CMC 2:1 is 3.5048 with the first colour the standard, 2.8793 the other
    // way round; a tolerance of 3 between them tells which is the standard.
    QTest::newRow("cmc takes the standard as reference")
        << QStringLiteral("formula = cmc 2:1\ntolerance = 3") << Lab{50, 0, 0} << Lab{50, -1, 2} << false
        << QStringLiteral("ΔE cmc 2:1 3.505 is above the tolerance 3");
    QTest::newRow("cmc the other way round")
        << QStringLiteral("formula = cmc 2:1\ntolerance = 3") << Lab{50, -1, 2} << Lab{50, 0, 0} << true << QString();
    // Sharma pair 10 (ΔE00 7.1792, at the 180° hue edge where a slip gives 7.2195): a tolerance of
    // 7.2 passes it.
    QTest::newRow("2000 at the hue edge passes 7.2")
        << QStringLiteral("formula = 2000\ntolerance = 7.2") << Lab{50, 2.49, -0.001} << Lab{50, -2.49, 0.001} << true
        << QString();
    // 7.1792 lies above 7.17 and below the 7.2 of the row before, so the two rows together hold
    // the result in a narrow band.
    QTest::newRow("2000 at the hue edge fails 7.17")
        << QStringLiteral("formula = 2000\ntolerance = 7.17") << Lab{50, 2.49, -0.001} << Lab{50, -2.49, 0.001} << false
        << QStringLiteral("ΔE 2000 1:1:1 7.179 is above the tolerance 7.17");
}

void TestColourStandards::toleranceEdge()
{
    QFETCH(QString, rules);
    QFETCH(Lab, standard);
    QFETCH(Lab, sample);
    QFETCH(bool, pass);
    QFETCH(QString, failure);
    // The standard passes through text with six significant digits while the sample goes to
    // JudgeLab directly. Standards in the rows therefore need numbers that survive this, such as
    // 2.49 or -0.001.
    const QString text = QStringLiteral("[standard s]\nilluminant = D65/10\nlab = %1, %2, %3\n%4\n")
                             .arg(standard.L)
                             .arg(standard.a)
                             .arg(standard.b)
                             .arg(rules);
    const Result<StandardsFile> file = ParseStandards(text, QStringLiteral("edge.conf"));
    QVERIFY2(bool(file), qPrintable(file.error()));
    const Judgement j = JudgeLab(file->standards.constFirst(), sample);
    QCOMPARE(j.pass, pass);
    // The verdict and the list of failures must agree: a pass has none, a fail at least one. This
    // also guards constFirst() below, which needs a list that isn't empty.
    QCOMPARE(j.failures.isEmpty(), pass);
    if (!pass)
        QVERIFY2(j.failures.constFirst().startsWith(failure), qPrintable(j.failures.join(u'|')));
    // Fixes the sign: sample minus standard, so a darker sample gives a negative dL.
    QCOMPARE(j.dL, sample.L - standard.L);
}

// A measured standard and readings of the same and of another spectrum, through the whole path.
void TestColourStandards::judgeReading()
{
    const QString text = QStringLiteral("[standard tile]\nilluminant = D65/10\nformula = 2000\ntolerance = 0.5\n"
                                        "spectrum = %1\n")
                             .arg(SpectrumText(0.2));
    const Result<StandardsFile> file = ParseStandards(text, QStringLiteral("tile.conf"));
    QVERIFY2(bool(file), qPrintable(file.error()));
    const ColourStandard& standard = file->standards.constFirst();

    // The default layout reads values 0 to 30 only. The ones after them hold 0.7, unlike anything
    // in the spectrum, so reading from the wrong place would change the colour and break the
    // match.
    std::vector<float> same(kMeasurementValueCount, 0.7F);
    // Must follow the formula of SpectrumText(0.2), from which the standard was measured.
    for (int i = 0; i < 31; ++i)
        same[std::size_t(i)] = float(0.2 + 0.01 * i);
    const Result<Judgement> match = Judge(standard, Reading(same));
    QVERIFY2(bool(match), qPrintable(match.error()));
    QVERIFY(match->pass);
    QVERIFY(match->deltaE < 1e-5); // the reading's single precision only
    QVERIFY(std::abs(match->sampleLCh.L - standard.lab.L) < 1e-5);

    // Scaling by 0.97 scales Y alike, and the cube root of 0.97 is about 0.990, so L* + 16 drops
    // by about 1%. That takes dL below -0.5 for any L* above about 34.
    std::vector<float> darker = same;
    for (int i = 0; i < 31; ++i)
        darker[std::size_t(i)] *= 0.97F;
    const Result<Judgement> off = Judge(standard, Reading(darker));
    QVERIFY(bool(off));
    QVERIFY(!off->pass);
    QVERIFY(off->dL < -0.5);
    // The file sets no dL limit, so the change in lightness fails through ΔE and the tolerance.
    QVERIFY2(off->failures.constFirst().startsWith(QStringLiteral("ΔE 2000 1:1:1")),
             qPrintable(off->failures.join(u'|')));

    // A value that can't be used must give an error instead of a failed judgement. Value 12 lies
    // at 400 + 12 * 10 = 520 nm, as the message says.
    std::vector<float> broken = same;
    broken[12] = std::numeric_limits<float>::quiet_NaN();
    const Result<Judgement> none = Judge(standard, Reading(broken));
    QVERIFY(!none);
    QCOMPARE(none.error(), QStringLiteral("no colour: value 12 (520 nm) is nan"));
}

void TestColourStandards::fileOnDisk()
{
    // The directory and its content are removed when this object goes out of scope.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("standards.conf"));
    // Has to run before the file is created below. Only the path and the colon are compared, as
    // the reason after them may differ between systems.
    const Result<StandardsFile> missing = ReadStandardsFile(path);
    QVERIFY(!missing);
    QVERIFY2(missing.error().startsWith(path + QStringLiteral(": ")), qPrintable(missing.error()));

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[standard s]\nilluminant = D50/2\nlab = 50, 0, 0\nformula = ab\ntolerance = x\n");
    // Closing writes out what QFile still buffers; without it the read below could find an empty
    // file.
    file.close();
    const Result<StandardsFile> bad = ReadStandardsFile(path);
    // Messages start with the path as it was passed in, followed by the line, in the same form
    // ParseStandards gives for text.
    QCOMPARE(bad.error(), path + QStringLiteral(":5: tolerance must be a ΔE above 0, not \"x\""));
}

// Runs on a QCoreApplication, so the tests need no display. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestColourStandards)
#include "tst_colourstandards.moc"
