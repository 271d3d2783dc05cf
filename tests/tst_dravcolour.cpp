// SPDX-License-Identifier: MIT
// drav --colour as a user runs it: a drav process against the simulated head with its tiles, the
// example standards file, and ArgyllCMS's spec2cie run here on the very values the head sent, as the
// independent figure for L*a*b*. Text, JSON and CSV must give the same colour for the same tile.
#include "support/ProgramRun.h"

#include "colour/Colour.h"
#include "colour/Standards.h"
#include "protocol/MeasurementDecode.h"
#include "sim/HeadReply.h"
#include "sim/HeadSimulator.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

using namespace drav;

namespace {

// The path is pasted together at compile time, so DRAV_SOURCE_DIR has to be defined as a string
// literal. The drav runs and the test's own ReadStandardsFile call use this same file, so both
// judge by the same certified values.
const QString kTilesFile = QStringLiteral(DRAV_SOURCE_DIR "/examples/tiles.standards");

// Runs the drav program to its end against a head on this machine. The argument list is taken by
// value, so the prepending leaves the caller's list as it was and one list of options can serve
// several runs.
test::ProgramRun Drav(int port, QStringList arguments)
{
    arguments.prepend(QStringLiteral("127.0.0.1:%1").arg(port));
    arguments.prepend(QStringLiteral("--head"));
    return test::RunProgram(QByteArrayLiteral(DRAV_CLI), arguments);
}

// Gives a running head or null, so each caller checks the pointer before asking for its port. The
// head lives as long as the returned pointer, which must therefore outlast every drav run against
// it.
std::unique_ptr<sim::HeadSimulator> StartHead(bool oddValues = false)
{
    sim::Options options;
    // No fixed port is asked for; the tests take the one in use from head->port().
    options.port = 0;
    options.quiet = true;
    options.tiles = true;
    options.oddValues = oddValues;
    auto head = std::make_unique<sim::HeadSimulator>(options);
    // The move must be spelled out: the operand of a conditional expression is not moved
    // implicitly on return, and a unique_ptr cannot be copied.
    return head->start() > 0 ? std::move(head) : nullptr;
}

// ArgyllCMS's spec2cie on one 400-700 nm spectrum: its L*a*b* against the illuminant's white (not D50,
// whose L*a*b* spec2cie gives against the ICC white).
std::optional<colour::Lab> Spec2cie(const std::vector<double>& spectrum, const QString& illuminant, int observer,
                                    QString& problem)
{
    // An empty path means the tool was not found. That comes back as a problem text, which the
    // callers show when their check of the result fails.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("spec2cie"));
    if (tool.isEmpty()) {
        problem = QStringLiteral("spec2cie is not installed (Debian's argyll: scripts/deps.sh test)");
        return std::nullopt;
    }
    // The directory and both files in it are removed when this function returns, so the output has
    // to be read completely before then.
    QTemporaryDir dir;
    // These four columns, the sample's name and three device values, are the "+ 4" in the field
    // count below; 31 bands make 35 fields.
    QString fields = QStringLiteral("SAMPLE_ID RGB_R RGB_G RGB_B");
    QString data = QStringLiteral("1 50 50 50");
    for (std::size_t band = 0; band < spectrum.size(); ++band) {
        // Bands are 10 nm apart from 400: band 0 becomes SPEC_400 and band 30 SPEC_700. The header
        // below states 700 nm as the end whatever the length, so the spectrum must hold 31 values.
        fields += QStringLiteral(" SPEC_%1").arg(400 + 10 * int(band));
        // The head's values are factors of one and the file takes percent, so 0.9 is written as
        // 90.000000.
        data += u' ' + QString::number(spectrum[band] * 100.0, 'f', 6);
    }
    QFile in(dir.filePath(QStringLiteral("in.ti3")));
    if (!in.open(QIODevice::WriteOnly))
        return std::nullopt;
    in.write(QStringLiteral("CTI3\n\nDESCRIPTOR \"tiles\"\nORIGINATOR \"tst_dravcolour\"\nCREATED \"2025-01-01\"\n"
                            "DEVICE_CLASS \"OUTPUT\"\nCOLOR_REP \"RGB_XYZ\"\nSPECTRAL_BANDS \"%1\"\n"
                            "SPECTRAL_START_NM \"400.000000\"\nSPECTRAL_END_NM \"700.000000\"\n\nNUMBER_OF_FIELDS %2\n"
                            "BEGIN_DATA_FORMAT\n%3\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS 1\nBEGIN_DATA\n%4\nEND_DATA\n")
                 .arg(spectrum.size())
                 .arg(spectrum.size() + 4)
                 .arg(fields, data)
                 .toLatin1());
    // Closing flushes the buffered text to disk; the process started next would otherwise find an
    // incomplete file.
    in.close();
    QProcess run;
    run.start(tool,
              {QStringLiteral("-i"), illuminant, QStringLiteral("-o"),
               observer == 2 ? QStringLiteral("1931_2") : QStringLiteral("1964_10"), in.fileName(),
               dir.filePath(QStringLiteral("out.ti3"))});
    // waitForFinished is also false when the program could not be started or is still running
    // after 30 seconds, so the one test covers those cases together with a non-zero exit code.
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
    // In each section the line after the marker is the one wanted, as there is a single sample;
    // the bound i + 1 keeps that look ahead inside the list. Whole lines are compared, so
    // BEGIN_DATA does not match BEGIN_DATA_FORMAT.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].trimmed() == u"BEGIN_DATA_FORMAT")
            names = lines[i + 1].split(u' ', Qt::SkipEmptyParts);
        if (lines[i].trimmed() == u"BEGIN_DATA")
            values = lines[i + 1].split(u' ', Qt::SkipEmptyParts);
    }
    // spec2cie names L*a*b* against the illuminant's own white by the illuminant: D65LAB_L, ALAB_L.
    const auto get = [&](const char* axis) {
        // Names and values are matched by position. A column that is missing gives NaN, and since
        // every comparison with NaN is false, the callers' "difference <= limit" checks then fail
        // instead of passing on a made-up zero.
        const qsizetype at = names.indexOf(illuminant + QStringLiteral("LAB_") + QLatin1String(axis));
        return at >= 0 && at < values.size() ? values[at].toDouble() : std::nan("");
    };
    return colour::Lab{get("L"), get("A"), get("B")};
}

// The JSON objects of drav's output that carry a reading's values.
QList<QJsonObject> Readings(const QByteArray& out)
{
    QList<QJsonObject> readings;
    // Each line is parsed by itself. A line that is not a JSON object yields an empty object,
    // which has no "values" key and so drops out, as do objects that report something else.
    for (const QByteArray& line : out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains(QStringLiteral("values")))
            readings << object;
    }
    return readings;
}

// One CSV line split as RFC 4180 reads it (quoted cells with doubled quotes).
QStringList CsvFields(const QString& line)
{
    // Starting with one empty field means that text can always be added to the last one. An empty
    // line gives one empty cell, and a trailing comma gives an empty last cell.
    QStringList fields{QString()};
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        // The doubled quote has to be tested before the single one, which would merely switch
        // quoting off and on and lose the character. For example, "a ""b"", c",d gives the two
        // cells a "b", c and d.
        if (quoted && c == u'"' && i + 1 < line.size() && line[i + 1] == u'"') {
            fields.back() += u'"';
            ++i;
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (c == u',' && !quoted) {
            fields << QString();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The CSV's rows as header name -> cell.
QList<QHash<QString, QString>> CsvRows(const QByteArray& out)
{
    // Lines are cut before quotes are looked at, so this reader works only for cells without line
    // breaks. Skipping empty parts drops the piece after the final newline.
    const QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
    QList<QHash<QString, QString>> rows;
    if (lines.isEmpty())
        return rows;
    const QStringList header = CsvFields(lines.first());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList cells = CsvFields(lines[i]);
        QHash<QString, QString> row;
        // An extra entry beside the real columns: the number of cells in the row minus the number
        // in the header. It is 0 when they agree, 1 for a cell too many and -1 for one missing,
        // which the name lookup alone would hide.
        row.insert(QStringLiteral("#cells"), QString::number(cells.size() - header.size()));
        for (qsizetype c = 0; c < header.size() && c < cells.size(); ++c)
            row.insert(header[c], cells[c]);
        rows << row;
    }
    return rows;
}

// Reads a number one level down, such as "lab" then "L". If either key is absent the result is
// NaN, which fails the tolerance checks it is used in.
double Number(const QJsonObject& object, const char* outer, const char* inner)
{
    return object.value(QLatin1String(outer)).toObject().value(QLatin1String(inner)).toDouble(std::nan(""));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a _data partner once for every row of
// it. The first test calls the simulator's reply function directly; the others start a head of
// their own and run drav processes against it, so no tile carries over from one test or row to the
// next.
class TestDravColour : public QObject {
    Q_OBJECT
private slots:
    void tilesFollowStandardize();
    void tileAgainstStandard_data();
    void tileAgainstStandard();
    void colourWithoutStandard_data();
    void colourWithoutStandard();
    void spectrumWithNaNGivesNoColour();
    void badColourOptions_data();
    void badColourOptions();
};

// The head's state machine itself: a standardize puts its tile under the head until the next one, other
// commands leave it, and without tiles a standardize changes nothing in the readings.
void TestDravColour::tilesFollowStandardize()
{
    // Builds a frame as if it had arrived intact, with the length, sequence and checksum marks all
    // set, so that only the body decides what the head does.
    const auto frame = [](const char* body) {
        sim::ReceivedFrame f;
        f.body = body;
        f.sequenceChar = '1';
        f.lengthOk = f.sequenceOk = f.checksumOk = true;
        return f;
    };
    // Decodes a reply, without its first character, and takes the first value. The reply must not
    // be empty, or substr throws. A failed or empty decode becomes NaN, which cannot equal the
    // finite figures expected below.
    const auto firstValue = [](const std::string& reply) {
        const auto values = DecodeMeasurement(QString::fromLatin1(reply.substr(1)),
                                              QStringLiteral("\u0001"
                                                             "1120H"));
        return values && !values->isEmpty() ? (*values)[0].value : std::nan("");
    };
    // Expected figures are narrowed to float first. QCOMPARE on doubles tolerates only about one
    // part in 10^12, while rounding to float can shift a value by about six parts in 10^8.
    const double white = float(sim::TileReflectance(sim::Tile::White, 400));
    const double black = float(sim::TileReflectance(sim::Tile::Black, 400));
    const double green = float(sim::TileReflectance(sim::Tile::Green, 400));
    const double curve = sim::MeasurementCurve(0)[0];

    // One state object is handed to every call in this part; it carries the tile from a
    // standardize to the readings after it, so the order of the calls matters.
    sim::HeadState tiles;
    tiles.tiles = true;
    QCOMPARE(firstValue(sim::ReplyFor(frame("H42680000"), tiles)), curve); // no tile yet: the usual curve
    // The reply is ignored here, as it is the change to the state that counts; the reading that
    // follows shows it.
    sim::ReplyFor(frame("I1427C0000"), tiles);
    QCOMPARE(firstValue(sim::ReplyFor(frame("H42680000"), tiles)), white);
    sim::ReplyFor(frame("Q12002"), tiles); // not a standardize: the white stays
    QCOMPARE(firstValue(sim::ReplyFor(frame("H42680000"), tiles)), white);
    sim::ReplyFor(frame("I0427C0000"), tiles);
    QCOMPARE(firstValue(sim::ReplyFor(frame("H42680000"), tiles)), black);
    // This body begins with H like the readings do, but its digits make it a standardize, here on
    // the green tile.
    sim::ReplyFor(frame("H427C0000"), tiles);
    QCOMPARE(firstValue(sim::ReplyFor(frame("H42680000"), tiles)), green);
    // Makes sure white is far from black and green at 400 nm; if the figures were alike, the
    // comparisons above could pass without the tile having changed.
    QVERIFY(white > 0.85 && black < 0.05 && green < 0.1);

    // A fresh state with the tile option left alone: the same standardize is sent, and the reading
    // must still be the usual curve.
    sim::HeadState plain;
    sim::ReplyFor(frame("I1427C0000"), plain);
    QCOMPARE(firstValue(sim::ReplyFor(frame("H42680000"), plain)), curve);
}

// The rows with a tile on its own standard must pass and the crossed ones must fail. The test also
// takes the expected size of ΔE from the pass column: below 0.02 or above 10.
void TestDravColour::tileAgainstStandard_data()
{
    QTest::addColumn<QString>("tile");
    QTest::addColumn<QString>("standard");
    QTest::addColumn<bool>("pass");
    QTest::newRow("white on white") << QStringLiteral("white") << QStringLiteral("white") << true;
    QTest::newRow("black on black") << QStringLiteral("black") << QStringLiteral("black") << true;
    QTest::newRow("green on green") << QStringLiteral("green") << QStringLiteral("green") << true;
    QTest::newRow("white on black") << QStringLiteral("white") << QStringLiteral("black") << false;
    QTest::newRow("green on white") << QStringLiteral("green") << QStringLiteral("white") << false;
}

// Standardize on a tile with one drav, read it with another against a standard of the example file: the
// L*a*b* is spec2cie's for the values the head sent, ΔE is CIEDE2000's from the certified values, and
// the text line, the JSON object and the CSV row say the same.
void TestDravColour::tileAgainstStandard()
{
    QFETCH(QString, tile);
    QFETCH(QString, standard);
    QFETCH(bool, pass);
    const auto head = StartHead();
    QVERIFY(head);
    // This run comes first because it puts the tile under the head. The tile stays there after the
    // process ends, so the three separate reading runs below all see it.
    const test::ProgramRun standardized = Drav(head->port(), {QStringLiteral("--quiet"), tile});
    QCOMPARE(standardized.status, 0);

    // Shared by the JSON, text and CSV runs, so that only the output format differs between them.
    // Each run takes a reading of its own, and they can be compared because the head repeats its
    // values while the tile stays.
    const QStringList colour{QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile,
                             QStringLiteral("--standard"), standard};
    const test::ProgramRun json = Drav(
        head->port(), colour + QStringList{QStringLiteral("--format"), QStringLiteral("json"), QStringLiteral("read")});
    QCOMPARE(json.status, 0);
    const QList<QJsonObject> readings = Readings(json.out);
    QCOMPARE(readings.size(), 1);
    const QJsonObject& reading = readings.first();

    std::vector<double> spectrum;
    const QJsonArray values = reading.value(QStringLiteral("values")).toArray();
    // The spectrum is the first 31 of the reading's 34 values: 400 to 700 nm in steps of 10 is 300
    // / 10 + 1 = 31.
    for (int i = 0; i < 31; ++i)
        spectrum.push_back(values.at(i).toDouble());
    QString problem;
    const std::optional<colour::Lab> oracle = Spec2cie(spectrum, QStringLiteral("D65"), 10, problem);
    QVERIFY2(oracle, qPrintable(problem));

    // The file's layout weights the spectra as spec2cie integrates them: they agree to 0.01.
    const colour::Lab lab{Number(reading, "lab", "L"), Number(reading, "lab", "a"), Number(reading, "lab", "b")};
    QVERIFY2(std::abs(lab.L - oracle->L) <= 0.01 && std::abs(lab.a - oracle->a) <= 0.01
                 && std::abs(lab.b - oracle->b) <= 0.01,
             qPrintable(QStringLiteral("drav %1 %2 %3, spec2cie %4 %5 %6")
                            .arg(lab.L)
                            .arg(lab.a)
                            .arg(lab.b)
                            .arg(oracle->L)
                            .arg(oracle->a)
                            .arg(oracle->b)));
    // C is the distance from the neutral axis, so a = 3 and b = 4 would give 5. It is worked out
    // from spec2cie's a and b, not drav's, to stay independent.
    const double chroma = std::hypot(oracle->a, oracle->b);
    QVERIFY(std::abs(Number(reading, "lch", "L") - oracle->L) <= 0.01);
    QVERIFY(std::abs(Number(reading, "lch", "C") - chroma) <= 0.01);

    const colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(kTilesFile);
    QVERIFY2(file, qPrintable(file.error()));
    const colour::ColourStandard* certified = file->find(standard);
    QVERIFY(certified);
    // A missing key reads as -1. As ΔE cannot be negative, the difference from the expected figure
    // is then at least 1 and the check fails.
    const double deltaE = reading.value(QStringLiteral("delta_e")).toDouble(-1);
    const double expected = colour::DeltaE(colour::DeltaEMethod{}, certified->lab, *oracle);
    // The two L*a*b* may already differ by 0.01 on each axis, so the ΔE computed from them is
    // given the wider limit of 0.02.
    QVERIFY2(std::abs(deltaE - expected) <= 0.02,
             qPrintable(QStringLiteral("ΔE %1, expected %2").arg(deltaE).arg(expected)));
    if (pass)
        QVERIFY2(deltaE < 0.02, qPrintable(QString::number(deltaE))); // the certified values are spec2cie's, rounded
    else
        QVERIFY(deltaE > 10);
    // The fallback is the opposite of what is expected, so a missing "pass" key fails in passing
    // and failing rows alike.
    QCOMPARE(reading.value(QStringLiteral("pass")).toBool(!pass), pass);
    QCOMPARE(reading.value(QStringLiteral("standard")).toString(), standard);
    QCOMPARE(reading.value(QStringLiteral("formula")).toString(), QStringLiteral("2000 1:1:1"));
    QVERIFY(!reading.contains(QStringLiteral("colour_error")));
    QCOMPARE(reading.contains(QStringLiteral("failures")), !pass);

    // The text line after the reading's reply.
    const test::ProgramRun text = Drav(head->port(), colour + QStringList{QStringLiteral("read")});
    QCOMPARE(text.status, 0);
    // Groups 1 to 3 are L*a*b*, 4 to 6 L*C*h, 7 ΔE, 8 the standard and 9 the verdict. Numbers need
    // exactly two decimals, and the part before the final newline lets further text follow the
    // verdict.
    static const QRegularExpression form(
        QStringLiteral("\nColour D65/10: L\\*a\\*b\\* (-?\\d+\\.\\d\\d) (-?\\d+\\.\\d\\d) (-?\\d+\\.\\d\\d), L\\*C\\*h "
                       "(\\d+\\.\\d\\d) (\\d+\\.\\d\\d) (\\d+\\.\\d\\d), ΔE 2000 1:1:1 (\\d+\\.\\d\\d) against (\\w+): "
                       "(pass|FAIL)[^\n]*\n"));
    const QRegularExpressionMatch line = form.match(QString::fromUtf8(text.out));
    QVERIFY2(line.hasMatch(), text.out.constData());
    // The colour line belongs between the reply to the read and the message that remote mode is
    // off.
    QVERIFY(text.out.indexOf("(Read)") < text.out.indexOf("\nColour "));
    QVERIFY(text.out.indexOf("\nColour ") < text.out.indexOf("(Remote Mode off)"));
    QCOMPARE(line.captured(1).toDouble(), std::round(lab.L * 100) / 100);
    // Two printed decimals can be off by half a unit of the last one, 0.005; the 1e-9 allows for
    // binary rounding at that edge. A value of -0.874 prints as -0.87, which is 0.004 away.
    QVERIFY(std::abs(line.captured(2).toDouble() - lab.a) <= 0.005 + 1e-9);
    QVERIFY(std::abs(line.captured(3).toDouble() - lab.b) <= 0.005 + 1e-9);
    QVERIFY(std::abs(line.captured(7).toDouble() - deltaE) <= 0.005 + 1e-9);
    QCOMPARE(line.captured(8), standard);
    QCOMPARE(line.captured(9), pass ? QStringLiteral("pass") : QStringLiteral("FAIL"));

    // The CSV row: the colour columns after the 34 values, agreeing with the JSON.
    const test::ProgramRun csv = Drav(
        head->port(), colour + QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read")});
    QCOMPARE(csv.status, 0);
    QVERIFY(csv.out.startsWith("time,round_trip_ms,value0,"));
    // With a standard the header has delta_e and pass, and colour_error closes it even when the
    // reading has no error.
    QVERIFY2(csv.out.contains(",value33,L,a,b,C,h,delta_e,pass,colour_error\n"), csv.out.constData());
    const QList<QHash<QString, QString>> rows = CsvRows(csv.out);
    QCOMPARE(rows.size(), 1);
    const QHash<QString, QString>& row = rows.first();
    QCOMPARE(row.value(QStringLiteral("#cells")), QStringLiteral("0"));
    QVERIFY(std::abs(row.value(QStringLiteral("L")).toDouble() - lab.L) <= 0.005 + 1e-9);
    QVERIFY(std::abs(row.value(QStringLiteral("a")).toDouble() - lab.a) <= 0.005 + 1e-9);
    QVERIFY(std::abs(row.value(QStringLiteral("b")).toDouble() - lab.b) <= 0.005 + 1e-9);
    QVERIFY(std::abs(row.value(QStringLiteral("C")).toDouble() - Number(reading, "lch", "C")) <= 0.005 + 1e-9);
    QVERIFY(std::abs(row.value(QStringLiteral("h")).toDouble() - Number(reading, "lch", "h")) <= 0.005 + 1e-9);
    QVERIFY(std::abs(row.value(QStringLiteral("delta_e")).toDouble() - deltaE) <= 0.005 + 1e-9);
    QCOMPARE(row.value(QStringLiteral("pass")), pass ? QStringLiteral("pass") : QStringLiteral("FAIL"));
    // The row lookup returns empty text for an unknown column too; the header check above is what
    // shows that this column exists.
    QCOMPARE(row.value(QStringLiteral("colour_error")), QString());
}

// The first row gives no option and so pins the default. The last one writes the illuminant in
// lower case, while spec2cie is asked for D65, so drav must accept either case.
void TestDravColour::colourWithoutStandard_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("illuminant");
    QTest::addColumn<int>("observer");
    QTest::newRow("D65/10 by default") << QStringList{} << QStringLiteral("D65") << 10;
    QTest::newRow("A/10") << QStringList{QStringLiteral("--illuminant"), QStringLiteral("A/10")} << QStringLiteral("A")
                          << 10;
    QTest::newRow("D65/2") << QStringList{QStringLiteral("--illuminant"), QStringLiteral("d65/2")}
                           << QStringLiteral("D65") << 2;
}

// Without a standard: the colour under the illuminant chosen, through the file's layout; no verdict.
void TestDravColour::colourWithoutStandard()
{
    QFETCH(QStringList, options);
    QFETCH(QString, illuminant);
    QFETCH(int, observer);
    const auto head = StartHead();
    QVERIFY(head);
    // The green tile has a colour of its own; a neutral one would lie near a = b = 0 under each of
    // these illuminants and hardly tell them apart.
    QCOMPARE(Drav(head->port(), {QStringLiteral("--quiet"), QStringLiteral("green")}).status, 0);
    const test::ProgramRun json
        = Drav(head->port(),
               QStringList{QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile} + options
                   + QStringList{QStringLiteral("--format"), QStringLiteral("json"), QStringLiteral("read")});
    QCOMPARE(json.status, 0);
    const QList<QJsonObject> readings = Readings(json.out);
    QCOMPARE(readings.size(), 1);
    const QJsonObject& reading = readings.first();
    std::vector<double> spectrum;
    const QJsonArray values = reading.value(QStringLiteral("values")).toArray();
    for (int i = 0; i < 31; ++i)
        spectrum.push_back(values.at(i).toDouble());
    QString problem;
    const std::optional<colour::Lab> oracle = Spec2cie(spectrum, illuminant, observer, problem);
    QVERIFY2(oracle, qPrintable(problem));
    const colour::Lab lab{Number(reading, "lab", "L"), Number(reading, "lab", "a"), Number(reading, "lab", "b")};
    // One limit on the distance over all three axes: differences of 0.01 on each would give 0.01
    // times the square root of 3, about 0.017, which is still inside 0.02.
    QVERIFY2(std::hypot(lab.L - oracle->L, lab.a - oracle->a, lab.b - oracle->b) <= 0.02,
             qPrintable(QStringLiteral("drav %1 %2 %3, spec2cie %4 %5 %6")
                            .arg(lab.L)
                            .arg(lab.a)
                            .arg(lab.b)
                            .arg(oracle->L)
                            .arg(oracle->a)
                            .arg(oracle->b)));
    // Without a standard there is nothing to judge against, so these keys must be absent
    // altogether, not present with a null or zero.
    for (const char* key : {"delta_e", "pass", "standard", "formula", "colour_error"})
        QVERIFY2(!reading.contains(QLatin1String(key)), key);

    const test::ProgramRun csv
        = Drav(head->port(),
               QStringList{QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile} + options
                   + QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read")});
    QCOMPARE(csv.status, 0);
    // Compared with a run that names a standard, delta_e and pass are gone from the header, while
    // colour_error remains.
    QVERIFY2(csv.out.contains(",value33,L,a,b,C,h,colour_error\n"), csv.out.constData());
    const QList<QHash<QString, QString>> rows = CsvRows(csv.out);
    QCOMPARE(rows.size(), 1);
    QVERIFY(std::abs(rows.first().value(QStringLiteral("a")).toDouble() - lab.a) <= 0.005 + 1e-9);
}

// A NaN where the spectrum is: the reason in every form, and no colour value anywhere.
void TestDravColour::spectrumWithNaNGivesNoColour()
{
    // With odd values on, the head sends a NaN as value 0, inside the spectrum, even though the
    // standardize below still succeeds.
    const auto head = StartHead(true);
    QVERIFY(head);
    QCOMPARE(Drav(head->port(), {QStringLiteral("--quiet"), QStringLiteral("white")}).status, 0);
    const QStringList colour{QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile,
                             QStringLiteral("--standard"), QStringLiteral("white")};

    const test::ProgramRun json = Drav(
        head->port(), colour + QStringList{QStringLiteral("--format"), QStringLiteral("json"), QStringLiteral("read")});
    // A reading without a colour is still a successful run: the status stays 0 and the reason
    // travels in the output.
    QCOMPARE(json.status, 0);
    const QList<QJsonObject> readings = Readings(json.out);
    QCOMPARE(readings.size(), 1);
    // Kept for the text and CSV checks below, which must repeat this wording exactly.
    const QString reason = readings.first().value(QStringLiteral("colour_error")).toString();
    QVERIFY2(reason.contains(QStringLiteral("nan"), Qt::CaseInsensitive) && reason.contains(QStringLiteral("value 0")),
             qPrintable(reason));
    for (const char* key : {"lab", "lch", "delta_e", "pass", "standard", "formula"})
        QVERIFY2(!readings.first().contains(QLatin1String(key)), key);

    const test::ProgramRun text = Drav(head->port(), colour + QStringList{QStringLiteral("read")});
    QCOMPARE(text.status, 0);
    QVERIFY2(text.out.contains((QStringLiteral("\nColour: none, ") + reason + u'\n').toUtf8()), text.out.constData());
    QVERIFY(!text.out.contains("L*a*b*"));
    // The whole output is searched, not just the colour line, so no verdict may appear anywhere in
    // it.
    QVERIFY(!text.out.contains("pass") && !text.out.contains("FAIL"));

    const test::ProgramRun csv = Drav(
        head->port(), colour + QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read")});
    QCOMPARE(csv.status, 0);
    const QList<QHash<QString, QString>> rows = CsvRows(csv.out);
    QCOMPARE(rows.size(), 1);
    const QHash<QString, QString>& row = rows.first();
    QCOMPARE(row.value(QStringLiteral("#cells")), QStringLiteral("0")); // as many cells as the header names
    QCOMPARE(row.value(QStringLiteral("value0")), QStringLiteral("nan"));
    // The cells stay empty; a 0 here could be taken for a measured colour.
    for (const char* column : {"L", "a", "b", "C", "h", "delta_e", "pass"})
        QVERIFY2(row.value(QLatin1String(column)).isEmpty(), column);
    QCOMPARE(row.value(QStringLiteral("colour_error")), reason);
}

// Each row pairs a standards file and options with the start of the message expected. The @ can
// appear in both options and error, as the file's path is known only once the test has made its
// directory.
void TestDravColour::badColourOptions_data()
{
    QTest::addColumn<QString>("fileText"); // a standards file of the case's own, or empty for the example
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("error"); // what standard error says after "drav: "; @ stands for the file
    // A complete standard named s, for rows whose mistake lies elsewhere; with it in place, the
    // error can only come from the part under test.
    const QString good = QStringLiteral("[standard s]\nilluminant = D65/10\nlab = 50, 0, 0\nformula = 2000\n"
                                        "tolerance = 1\n");
    const QStringList judged{QStringLiteral("--colour"), QStringLiteral("--standards"), QStringLiteral("@"),
                             QStringLiteral("--standard"), QStringLiteral("s")};
    QTest::newRow("unknown key, line 4") << QStringLiteral(
        "# tiles\n[standard s]\nilluminant = D65/10\ncolour = red\nlab = 1, 2, 3\n")
                                         << judged << QStringLiteral("@:4: unknown key \"colour\" in a standard");
    QTest::newRow("bad number, line 3") << QStringLiteral(
        "[standard s]\nilluminant = D65/10\nlab = 50, x, 0\nformula = 2000\ntolerance = 1\n")
                                        << judged << QStringLiteral("@:3: lab must be three numbers");
    // A run of 31 values from 10 on reaches at least 40, beyond the 34 a reading has. Only the
    // file name at the start of the message is checked.
    QTest::newRow("layout that does not fit 34 values")
        << QStringLiteral("[layout]\nfirst-value = 10\nvalues = 31\n") + good << judged << QStringLiteral("@:");
    QTest::newRow("no such standard") << good
                                      << QStringList{QStringLiteral("--colour"), QStringLiteral("--standards"),
                                                     QStringLiteral("@"), QStringLiteral("--standard"),
                                                     QStringLiteral("t")}
                                      << QStringLiteral("--standard: @ has no standard \"t\" (it has: s)");
    // The suffix makes a path next to the case's own file that nothing creates. The message is
    // checked up to the colon, leaving the reason after it open.
    QTest::newRow("no such file") << QString()
                                  << QStringList{QStringLiteral("--colour"), QStringLiteral("--standards"),
                                                 QStringLiteral("@.missing")}
                                  << QStringLiteral("@.missing: ");
    QTest::newRow("standard without a file")
        << QString() << QStringList{QStringLiteral("--colour"), QStringLiteral("--standard"), QStringLiteral("white")}
        << QStringLiteral("--standard goes with --standards FILE");
    QTest::newRow("standards without --colour")
        << good << QStringList{QStringLiteral("--standards"), QStringLiteral("@")}
        << QStringLiteral("--standards goes with --colour");
    QTest::newRow("illuminant with a standard")
        << good << judged + QStringList{QStringLiteral("--illuminant"), QStringLiteral("A/10")}
        << QStringLiteral("--illuminant goes without --standard");
    QTest::newRow("unknown illuminant") << QString()
                                        << QStringList{QStringLiteral("--colour"), QStringLiteral("--illuminant"),
                                                       QStringLiteral("D99/10")}
                                        << QStringLiteral("--illuminant: no weighting table for illuminant \"D99\"");
}

// A mistake in the colour options is a usage error named on one line, before anything connects.
void TestDravColour::badColourOptions()
{
    QFETCH(QString, fileText);
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.standards"));
    // With an empty text no file is written; the rows that leave it empty do not pass the bare @
    // path to drav.
    if (!fileText.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileText.toUtf8());
    }
    options.replaceInStrings(QStringLiteral("@"), path);
    // A working head is offered although drav should not use it; only so does the connection count
    // at the end show that the options were refused first.
    const auto head = StartHead();
    QVERIFY(head);
    const test::ProgramRun run = Drav(head->port(), options + QStringList{QStringLiteral("read")});
    QCOMPARE(run.status, 2);
    const QString err = QString::fromUtf8(run.err);
    // The replacement is made in a copy because replace changes the string it is called on. Only
    // the start has to match, so a message may go on with more detail.
    QVERIFY2(err.startsWith(QStringLiteral("drav: ") + QString(error).replace(u'@', path)), qPrintable(err));
    QCOMPARE(err.count(u'\n'), 1);
    QVERIFY(run.out.isEmpty());
    QCOMPARE(head->connectionCount(), 0);
}

// Builds a main with a core application and no GUI, so the test runs without a display. The moc
// file included after it holds the meta-object code for the class, which is needed because the
// class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDravColour)
#include "tst_dravcolour.moc"
