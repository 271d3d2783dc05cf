// SPDX-License-Identifier: MIT
// A script's reading in colour: the script runner in process against the simulated head's tiles, the
// example standards file, and the colour core run here on the very values the script was given. r.lab,
// r.lch, r.deltaE() and r.judge() must say what the colour core says for those values, and what drav
// --colour prints for the same reading; bad input throws at the script's file and line; a spectrum
// without colour gives its reason and never a colour.
#include "support/EngineFixture.h"
#include "support/ProgramRun.h"

#include "colour/Colour.h"
#include "colour/Standards.h"
#include "engine/Session.h"
#include "engine/script/ScriptRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>
#include <optional>

using drav::ScriptResult;
using Status = drav::ScriptResult::Status;
namespace colour = drav::colour;

Q_DECLARE_METATYPE(Status)

namespace {

const QString kTilesFile = QStringLiteral(DRAV_SOURCE_DIR "/examples/tiles.standards");
const QString kCheckTile = QStringLiteral(DRAV_SOURCE_DIR "/examples/check_tile.js");

// What every script here does first: the head measures the white tile from then on.
const QString kWhiteReading = QStringLiteral("head.command('StandardizeWhite Tile');\nvar r = head.read();\n");

drav::sim::Options TileHead(bool oddValues = false, bool notReading = false)
{
    drav::sim::Options options;
    options.tiles = true;
    options.oddValues = oddValues;
    options.notReading = notReading;
    return options;
}

// A script runner over a session connected to a simulated head, with the standards of `standardsFile`
// given to it (none for an empty name); what the script logs is kept.
struct ScriptRig {
    explicit ScriptRig(const drav::sim::Options& options, const QString& standardsFile = kTilesFile)
        : fixture(options)
        , runner(session)
    {
        session.setRemoteModeOnConnect(false);
        session.initCommandList();
        if (!standardsFile.isEmpty()) {
            const colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(standardsFile);
            if (file)
                runner.setStandards(standardsFile, *file);
            standardsRead = bool(file);
        }
        QObject::connect(&runner, &drav::ScriptRunner::logged, &runner,
                         [this](const QString& text) { logged << text; });
    }
    bool connect()
    {
        QSignalSpy connected(&session, &drav::Session::headConnected);
        session.connectToHead(QStringLiteral("127.0.0.1"), fixture.port);
        return connected.wait(10000) || connected.count() == 1;
    }
    ScriptResult run(const QString& source, const QString& path = QStringLiteral("colour.js"),
                     const QStringList& args = {})
    {
        std::optional<ScriptResult> ended;
        const QMetaObject::Connection watch = QObject::connect(&runner, &drav::ScriptRunner::finished, &runner,
                                                               [&](const ScriptResult& result) { ended = result; });
        if (runner.startSource(source, path, args))
            (void)QTest::qWaitFor([&] { return ended.has_value(); }, 60000);
        QObject::disconnect(watch);
        return ended ? *ended : ScriptResult{Status::Exception, QStringLiteral("the script did not end"), {}, 0, {}};
    }
    // The script's log() lines read as JSON objects, merged into one (a line is cut at 1000 characters, so
    // the values go in a line of their own).
    QJsonObject lastLogged() const
    {
        QJsonObject merged;
        for (const QString& line : logged) {
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            for (auto it = object.begin(); it != object.end(); ++it)
                merged.insert(it.key(), it.value());
        }
        return merged;
    }

    HeadFixture fixture;
    drav::Session session;
    drav::ScriptRunner runner;
    bool standardsRead = true;
    QStringList logged;
};

// The reading's values as the colour core reads them: a number is a value, null one that was not read.
QList<drav::MeasurementValue> Values(const QJsonArray& values)
{
    QList<drav::MeasurementValue> list;
    for (const QJsonValue& value : values) {
        drav::MeasurementValue item;
        item.valid = value.isDouble();
        item.value = value.toDouble();
        list << item;
    }
    return list;
}

// The colour core's L*a*b* for the values through `layout` under `viewing`.
std::optional<colour::Lab> CoreLab(const QList<drav::MeasurementValue>& values, const colour::SpectralLayout& layout,
                                   const colour::Viewing& viewing = {})
{
    const colour::Result<colour::Colorimeter> colorimeter = colour::Colorimeter::make(layout, viewing);
    const colour::Result<std::vector<double>> spectrum = colour::SpectrumOf(layout, values);
    if (!colorimeter || !spectrum)
        return std::nullopt;
    return colorimeter->lab(*spectrum);
}

double Axis(const QJsonObject& object, const char* outer, const char* inner)
{
    return object.value(QLatin1String(outer)).toObject().value(QLatin1String(inner)).toDouble(std::nan(""));
}

// drav prints two decimals and never "-0.00".
QString Fixed(double value)
{
    const QString text = QString::number(value, 'f', 2);
    return text == u"-0.00" ? QStringLiteral("0.00") : text;
}

drav::test::ProgramRun Drav(int port, QStringList arguments)
{
    arguments.prepend(QStringLiteral("127.0.0.1:%1").arg(port));
    arguments.prepend(QStringLiteral("--head"));
    return drav::test::RunProgram(QByteArrayLiteral(DRAV_CLI), arguments);
}

} // namespace

class TestScriptColour : public QObject {
    Q_OBJECT

private slots:
    void readingColourIsTheColourCoresAndDravs();
    void deltaEFormulasAndStandards_data();
    void deltaEFormulasAndStandards();
    void badInputThrowsAtTheScriptsLine_data();
    void badInputThrowsAtTheScriptsLine();
    void readingWithoutColour_data();
    void readingWithoutColour();
    void layoutComesFromTheStandardsFile();
    void dravScriptHandsTheStandardsOn_data();
    void dravScriptHandsTheStandardsOn();

private:
    QTemporaryDir m_dir;
};

// Standardize on white and read: r.lab and r.lch are the colour core's for the values the script got (the
// file's layout, D65/10), r.deltaE('white') is CIEDE2000 from the certified white, judge('black') fails,
// and drav --colour prints the same L*a*b* for the same tile.
void TestScriptColour::readingColourIsTheColourCoresAndDravs()
{
    ScriptRig rig(TileHead());
    QVERIFY(rig.standardsRead);
    QVERIFY(rig.connect());
    const ScriptResult result = rig.run(
        kWhiteReading
        + QStringLiteral(
            "log(JSON.stringify({values: r.values}));\n"
            "log(JSON.stringify({lab: r.lab, lch: r.lch, colourError: r.colourError,\n"
            "    white: r.deltaE('white'), judgeWhite: r.judge('white'), judgeBlack: r.judge('black')}));\n"));
    QVERIFY2(result.status == Status::Done, qPrintable(result.message));
    const QJsonObject seen = rig.lastLogged();
    QVERIFY2(!seen.isEmpty(), qPrintable(rig.logged.join(u'\n')));
    QVERIFY(seen.value(QStringLiteral("colourError")).isNull());

    const colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(kTilesFile);
    QVERIFY2(file, qPrintable(file.error()));
    const QList<drav::MeasurementValue> values = Values(seen.value(QStringLiteral("values")).toArray());
    QCOMPARE(values.size(), 34);
    const std::optional<colour::Lab> lab = CoreLab(values, file->layout);
    QVERIFY(lab);
    QVERIFY(lab->L > 90); // the white tile, not the head's usual curve
    const colour::LCh lch = colour::ToLCh(*lab);
    QVERIFY(std::abs(Axis(seen, "lab", "L") - lab->L) <= 1e-9);
    QVERIFY(std::abs(Axis(seen, "lab", "a") - lab->a) <= 1e-9);
    QVERIFY(std::abs(Axis(seen, "lab", "b") - lab->b) <= 1e-9);
    QVERIFY(std::abs(Axis(seen, "lch", "L") - lch.L) <= 1e-9);
    QVERIFY(std::abs(Axis(seen, "lch", "C") - lch.C) <= 1e-9);
    QVERIFY(std::abs(Axis(seen, "lch", "h") - lch.h) <= 1e-9);

    const colour::ColourStandard* white = file->find(QStringLiteral("white"));
    QVERIFY(white);
    const double deltaE = seen.value(QStringLiteral("white")).toDouble(-1);
    QVERIFY(std::abs(deltaE - colour::DeltaE(colour::DeltaEMethod{}, white->lab, *lab)) <= 1e-9);
    QVERIFY2(deltaE < 0.02, qPrintable(QString::number(deltaE)));

    const QJsonObject judgeWhite = seen.value(QStringLiteral("judgeWhite")).toObject();
    QCOMPARE(judgeWhite.value(QStringLiteral("pass")).toBool(false), true);
    QVERIFY(std::abs(judgeWhite.value(QStringLiteral("deltaE")).toDouble(-1) - deltaE) <= 1e-9);
    QCOMPARE(judgeWhite.value(QStringLiteral("failures")).toArray().size(), 0);
    const QJsonObject judgeBlack = seen.value(QStringLiteral("judgeBlack")).toObject();
    QVERIFY(judgeBlack.value(QStringLiteral("pass")).isBool());
    QCOMPARE(judgeBlack.value(QStringLiteral("pass")).toBool(true), false);
    const colour::Judgement againstBlack = colour::JudgeLab(*file->find(QStringLiteral("black")), *lab);
    QVERIFY(std::abs(judgeBlack.value(QStringLiteral("deltaE")).toDouble(-1) - againstBlack.deltaE) <= 1e-9);
    QCOMPARE(judgeBlack.value(QStringLiteral("failures")).toArray().first().toString(), againstBlack.failures.first());

    // drav --colour on the same head, still on the white tile, prints the same colour to two decimals (the
    // head serves one connection at a time).
    rig.session.dropConnection();
    const drav::test::ProgramRun printed
        = Drav(rig.fixture.port,
               {QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile, QStringLiteral("--standard"),
                QStringLiteral("white"), QStringLiteral("read")});
    QCOMPARE(printed.status, 0);
    static const QRegularExpression form(
        QStringLiteral("\nColour D65/10: L\\*a\\*b\\* (\\S+) (\\S+) (\\S+), L\\*C\\*h (\\S+) (\\S+) (\\S+), ΔE 2000 "
                       "1:1:1 (\\S+) against white: pass\n"));
    const QRegularExpressionMatch line = form.match(QString::fromUtf8(printed.out));
    QVERIFY2(line.hasMatch(), printed.out.constData());
    const QStringList fromScript{Fixed(Axis(seen, "lab", "L")),
                                 Fixed(Axis(seen, "lab", "a")),
                                 Fixed(Axis(seen, "lab", "b")),
                                 Fixed(Axis(seen, "lch", "L")),
                                 Fixed(Axis(seen, "lch", "C")),
                                 Fixed(Axis(seen, "lch", "h")),
                                 Fixed(deltaE)};
    for (int i = 0; i < fromScript.size(); ++i)
        QCOMPARE(line.captured(i + 1), fromScript[i]);
}

void TestScriptColour::deltaEFormulasAndStandards_data()
{
    // The expression the script evaluates, and the difference it must give: from the standard (a name of
    // the file or typed L*a*b*) to the reading's colour, by the formula.
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("standard"); // a name of the file, or empty for `typed`
    QTest::addColumn<double>("L");
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<QString>("formula");
    const auto row = [](const char* name, const char* expression, const char* standard, const char* formula,
                        colour::Lab typed = {}) {
        QTest::newRow(name) << QString::fromUtf8(expression) << QString::fromLatin1(standard) << typed.L << typed.a
                            << typed.b << QString::fromLatin1(formula);
    };
    row("named, default 2000", "r.deltaE('green')", "green", "2000");
    row("named, ab", "r.deltaE('black', 'ab')", "black", "ab");
    row("named, cmc alone is 2:1", "r.deltaE('green', 'cmc')", "green", "cmc 2:1");
    row("named, cmc 1:1", "r.deltaE('green', 'cmc 1:1')", "green", "cmc 1:1");
    row("named, 2000 2:1:1", "r.deltaE('black', '2000 2:1:1')", "black", "2000 2:1:1");
    row("typed, default 2000", "r.deltaE({L: 60, a: 20, b: -10})", "", "2000", {60, 20, -10});
    // CMC takes the standard as its reference: from a saturated standard it differs from the other way round.
    row("typed, cmc: the standard is the reference", "r.deltaE({L: 50, a: 60, b: 40}, 'cmc 1:1')", "", "cmc 1:1",
        {50, 60, 40});
    row("typed with extra keys", "r.deltaE({L: 95, a: 0, b: 0, name: 'x'}, 'ab')", "", "ab", {95, 0, 0});
    row("undefined formula is the default", "r.deltaE('black', undefined)", "black", "2000");
    // The reading keeps the values the head sent: a script that writes over its copy changes no colour.
    row("values changed by the script", "(r.values[0] = 1.9, r.values[5] = null, r.deltaE('black'))", "black", "2000");
}

void TestScriptColour::deltaEFormulasAndStandards()
{
    QFETCH(QString, expression);
    QFETCH(QString, standard);
    QFETCH(double, L);
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(QString, formula);
    ScriptRig rig(TileHead());
    QVERIFY(rig.standardsRead);
    QVERIFY(rig.connect());
    const ScriptResult result
        = rig.run(kWhiteReading + QStringLiteral("var values = r.values.slice();\nvar d = %1;\n").arg(expression)
                  + QStringLiteral("log(JSON.stringify({values: values}));\nlog(JSON.stringify({deltaE: d}));\n"));
    QVERIFY2(result.status == Status::Done,
             qPrintable(QStringLiteral("%1 (line %2)").arg(result.message).arg(result.line)));
    const QJsonObject seen = rig.lastLogged();
    const QList<drav::MeasurementValue> values = Values(seen.value(QStringLiteral("values")).toArray());

    const colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(kTilesFile);
    QVERIFY(file);
    const colour::Result<colour::DeltaEMethod> method = colour::ParseDeltaEMethod(formula);
    QVERIFY(method);
    double expected = 0;
    double reversed = 0;
    if (!standard.isEmpty()) {
        // A named standard: the reading's colour under the standard's own illuminant and layout.
        const colour::ColourStandard* named = file->find(standard);
        QVERIFY(named);
        const std::optional<colour::Lab> sample = CoreLab(values, named->layout, named->viewing);
        QVERIFY(sample);
        expected = colour::DeltaE(*method, named->lab, *sample);
        reversed = colour::DeltaE(*method, *sample, named->lab);
    } else {
        const std::optional<colour::Lab> sample = CoreLab(values, file->layout);
        QVERIFY(sample);
        expected = colour::DeltaE(*method, colour::Lab{L, a, b}, *sample);
        reversed = colour::DeltaE(*method, *sample, colour::Lab{L, a, b});
    }
    const double deltaE = seen.value(QStringLiteral("deltaE")).toDouble(-1);
    QVERIFY2(std::abs(deltaE - expected) <= 1e-9,
             qPrintable(QStringLiteral("script %1, colour core %2").arg(deltaE).arg(expected)));
    QVERIFY(expected > 0.5); // a difference the formulas tell apart
    if (QByteArray(QTest::currentDataTag()).contains("reference"))
        QVERIFY2(std::abs(reversed - expected) > 0.5, qPrintable(QStringLiteral("%1 %2").arg(reversed).arg(expected)));
}

void TestScriptColour::badInputThrowsAtTheScriptsLine_data()
{
    QTest::addColumn<QString>("call");    // on line 3 of the script
    QTest::addColumn<bool>("standards");  // the tiles' standards are given to the script
    QTest::addColumn<QString>("message"); // part of the error
    QTest::newRow("unknown standard")
        << QStringLiteral("r.deltaE('grey')") << true
        << QStringLiteral("RangeError: reading.deltaE: %1 has no standard \"grey\" (it has: white, black, green)")
               .arg(kTilesFile);
    QTest::newRow("unknown standard to judge")
        << QStringLiteral("r.judge('White')") << true
        << QStringLiteral("reading.judge: %1 has no standard \"White\"").arg(kTilesFile);
    QTest::newRow("no standards file") << QStringLiteral("r.deltaE('white')") << false
                                       << QStringLiteral(
                                              "there is no standard \"white\": the script was given no standards file");
    QTest::newRow("judge with no standards file")
        << QStringLiteral("r.judge('white')") << false << QStringLiteral("the script was given no standards file");
    QTest::newRow("formula unknown") << QStringLiteral("r.deltaE('white', '94')") << true
                                     << QStringLiteral("RangeError: reading.deltaE: formula must be ab, 2000");
    QTest::newRow("formula with a bad ratio")
        << QStringLiteral("r.deltaE('white', 'cmc 3')") << true << QStringLiteral("not \"cmc 3\"");
    QTest::newRow("formula not a text") << QStringLiteral("r.deltaE('white', 2000)") << true
                                        << QStringLiteral("TypeError: reading.deltaE: the formula must be a text");
    QTest::newRow("formula null") << QStringLiteral("r.deltaE('white', null)") << true
                                  << QStringLiteral("the formula must be a text");
    QTest::newRow("lab without b") << QStringLiteral("r.deltaE({L: 50, a: 0})") << false
                                   << QStringLiteral("TypeError: reading.deltaE: the standard must be the name of a "
                                                     "standard or {L, a, b}");
    QTest::newRow("lab with a text") << QStringLiteral("r.deltaE({L: '50', a: 0, b: 0})") << false
                                     << QStringLiteral("not {\"L\":\"50\",\"a\":0,\"b\":0}");
    QTest::newRow("lab with NaN") << QStringLiteral("r.deltaE({L: 50, a: NaN, b: 0})") << false
                                  << QStringLiteral("three finite numbers");
    QTest::newRow("lab with L below 0") << QStringLiteral("r.deltaE({L: -1, a: 0, b: 0})") << false
                                        << QStringLiteral("L from 0");
    QTest::newRow("lab as an array") << QStringLiteral("r.deltaE([50, 0, 0])") << false
                                     << QStringLiteral("the standard must be");
    QTest::newRow("no standard at all") << QStringLiteral("r.deltaE()") << true
                                        << QStringLiteral("the standard must be the name of a standard or {L, a, b} "
                                                          "with three finite numbers and L from 0, not undefined");
    QTest::newRow("judge against typed lab")
        << QStringLiteral("r.judge({L: 50, a: 0, b: 0})") << true
        << QStringLiteral("TypeError: reading.judge: needs the name of a standard");
}

// Each mistake ends the run as an exception of the script's, at its own file and line, with nothing sent
// after it; the same call caught by the script lets it go on.
void TestScriptColour::badInputThrowsAtTheScriptsLine()
{
    QFETCH(QString, call);
    QFETCH(bool, standards);
    QFETCH(QString, message);
    ScriptRig rig(TileHead(), standards ? kTilesFile : QString());
    QVERIFY(rig.connect());
    const QString path = m_dir.filePath(QStringLiteral("bad.js"));
    const ScriptResult result = rig.run(kWhiteReading + call + QStringLiteral(";\nhead.read();\n"), path);
    QCOMPARE(result.status, Status::Exception);
    QVERIFY2(result.message.contains(message), qPrintable(result.message));
    QCOMPARE(result.file, path);
    QCOMPARE(result.line, 3);
    QCOMPARE(rig.fixture.head->frames().size(), std::size_t(2)); // the standardize and the first read alone

    const ScriptResult caught = rig.run(
        kWhiteReading + QStringLiteral("try { %1; log('no error'); } catch (e) { log(String(e)); }\n").arg(call), path);
    QCOMPARE(caught.status, Status::Done);
    QCOMPARE(rig.logged.size(), 1);
    QVERIFY2(rig.logged.first().contains(message), qPrintable(rig.logged.first()));
}

void TestScriptColour::readingWithoutColour_data()
{
    QTest::addColumn<bool>("oddValues");
    QTest::addColumn<bool>("notReading");
    QTest::addColumn<QString>("reason");
    QTest::newRow("NaN in the spectrum") << true << false << QStringLiteral("value 0 (400 nm) is nan");
    QTest::newRow("reply is no reading") << false << true << QStringLiteral("the reply is not a reading");
}

// r.lab and r.lch are null and r.colourError says why; judge() fails with the reason, and deltaE(), whose
// number a check would take for a colour, throws at the script's line.
void TestScriptColour::readingWithoutColour()
{
    QFETCH(bool, oddValues);
    QFETCH(bool, notReading);
    QFETCH(QString, reason);
    ScriptRig rig(TileHead(oddValues, notReading));
    QVERIFY(rig.connect());
    const QString path = m_dir.filePath(QStringLiteral("nocolour.js"));
    const ScriptResult result
        = rig.run(kWhiteReading
                      + QStringLiteral("log(JSON.stringify({lab: r.lab, lch: r.lch, colourError: r.colourError, judge: "
                                       "r.judge('white')}));\nr.deltaE({L: 50, a: 0, b: 0});\n"),
                  path);
    const QJsonObject seen = rig.lastLogged();
    QVERIFY2(!seen.isEmpty(), qPrintable(result.message));
    QVERIFY(seen.contains(QStringLiteral("lab")) && seen.value(QStringLiteral("lab")).isNull());
    QVERIFY(seen.contains(QStringLiteral("lch")) && seen.value(QStringLiteral("lch")).isNull());
    QCOMPARE(seen.value(QStringLiteral("colourError")).toString(), reason);
    const QJsonObject judge = seen.value(QStringLiteral("judge")).toObject();
    QVERIFY(judge.value(QStringLiteral("pass")).isBool());
    QCOMPARE(judge.value(QStringLiteral("pass")).toBool(true), false);
    QVERIFY(judge.contains(QStringLiteral("deltaE")) && judge.value(QStringLiteral("deltaE")).isNull());
    QCOMPARE(judge.value(QStringLiteral("failures")).toArray().first().toString(),
             QStringLiteral("no colour: ") + reason);

    QCOMPARE(result.status, Status::Exception);
    QCOMPARE(result.message, QStringLiteral("Error: reading.deltaE: the reading has no colour: ") + reason);
    QCOMPARE(result.file, path);
    QCOMPARE(result.line, 4);
}

// The standards file's [layout] says which values are the spectrum: a file that takes values 3 to 33 gives
// the colour of those values, and without a file the default layout (values 0 to 30, Table 5) holds.
void TestScriptColour::layoutComesFromTheStandardsFile()
{
    const QString shifted = m_dir.filePath(QStringLiteral("shifted.standards"));
    QFile out(shifted);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("[layout]\nfirst-value = 3\nvalues = 31\nstart = 400nm\nstep = 10nm\nweights = table6\n\n"
              "[standard grey]\nilluminant = D50/2\nlab = 50, 0, 0\nformula = ab\ntolerance = 1\n");
    out.close();

    for (const QString& standardsFile : {shifted, QString()}) {
        ScriptRig rig(TileHead(), standardsFile);
        QVERIFY(rig.standardsRead);
        QVERIFY(rig.connect());
        const ScriptResult result = rig.run(
            kWhiteReading
                + QStringLiteral("log(JSON.stringify({values: r.values}));\nlog(JSON.stringify({lab: r.lab, grey: "
                                 "r.lab && args.length ? r.deltaE('grey', 'ab') : null}));\n"),
            QStringLiteral("colour.js"), standardsFile.isEmpty() ? QStringList() : QStringList{QStringLiteral("grey")});
        QVERIFY2(result.status == Status::Done, qPrintable(result.message));
        const QJsonObject seen = rig.lastLogged();
        const QList<drav::MeasurementValue> values = Values(seen.value(QStringLiteral("values")).toArray());
        colour::SpectralLayout layout;
        if (!standardsFile.isEmpty()) {
            const colour::Result<colour::SpectralLayout> made
                = colour::SpectralLayout::make(3, 31, 400, 10, colour::Weighting::Table6);
            QVERIFY(made);
            layout = *made;
        }
        const std::optional<colour::Lab> lab = CoreLab(values, layout);
        QVERIFY(lab);
        QVERIFY2(std::abs(Axis(seen, "lab", "L") - lab->L) <= 1e-9 && std::abs(Axis(seen, "lab", "a") - lab->a) <= 1e-9
                     && std::abs(Axis(seen, "lab", "b") - lab->b) <= 1e-9,
                 qPrintable(standardsFile));
        if (!standardsFile.isEmpty()) {
            // A standard's own illuminant and observer (D50/2 here), not the reading's D65/10.
            const std::optional<colour::Lab> underD50
                = CoreLab(values, layout, colour::Viewing{QStringLiteral("D50"), 2});
            QVERIFY(underD50);
            const double expected
                = colour::DeltaE(colour::DeltaEMethod{colour::DeltaEFormula::Cie76}, {50, 0, 0}, *underD50);
            QVERIFY2(
                std::abs(seen.value(QStringLiteral("grey")).toDouble(-1) - expected) <= 1e-9,
                qPrintable(QStringLiteral("%1 %2").arg(seen.value(QStringLiteral("grey")).toDouble(-1)).arg(expected)));
            QVERIFY(std::abs(colour::DeltaE(colour::DeltaEMethod{colour::DeltaEFormula::Cie76}, {50, 0, 0}, *lab)
                             - expected)
                    > 0.01);
        }
        // Not the tiles file's own layout: the choice shows in the colour.
        const colour::Result<colour::StandardsFile> tiles = colour::ReadStandardsFile(kTilesFile);
        QVERIFY(tiles);
        QVERIFY(std::abs(CoreLab(values, tiles->layout)->b - lab->b) > 1e-6);
    }
}

void TestScriptColour::dravScriptHandsTheStandardsOn_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");  // part of standard output
    QTest::addColumn<QString>("err");  // part of standard error
    QTest::addColumn<bool>("reached"); // the head got frames
    const QStringList withTiles{QStringLiteral("--standards"), kTilesFile, QStringLiteral("script"), kCheckTile};
    QTest::newRow("the example passes") << withTiles << 0
                                        << QStringLiteral("white tile: ΔE 2000 0.01 from the certified white, below 1")
                                        << QString() << true;
    QTest::newRow("with --colour too") << (QStringList{QStringLiteral("--colour")} + withTiles) << 0
                                       << QStringLiteral("below 1") << QString() << true;
    QTest::newRow("a limit it misses") << (withTiles + QStringList{QStringLiteral("0.001")}) << 1 << QString()
                                       << QStringLiteral("check_tile.js:23: check failed: the white tile is ΔE 0.0")
                                       << true;
    QTest::newRow("no standards file") << QStringList{QStringLiteral("script"), kCheckTile} << 1 << QString()
                                       << QStringLiteral("check_tile.js:22: Error: reading.deltaE: there is no "
                                                         "standard \"white\"")
                                       << true;
    // A mistake in the file is a usage error before anything connects, named by its file and line.
    QTest::newRow("a broken standards file")
        << QStringList{QStringLiteral("--standards"), QStringLiteral("@broken"), QStringLiteral("script"), kCheckTile}
        << 2 << QString() << QStringLiteral("broken.standards:2: unknown key \"colour\"") << false;
    QTest::newRow("--standard still goes with --colour")
        << (QStringList{QStringLiteral("--standard"), QStringLiteral("white")} + withTiles) << 2 << QString()
        << QStringLiteral("--standard goes with --colour") << false;
    QTest::newRow("--standards goes with --colour for other commands")
        << QStringList{QStringLiteral("--standards"), kTilesFile, QStringLiteral("read")} << 2 << QString()
        << QStringLiteral("--standards goes with --colour") << false;
}

// drav script --standards FILE gives the script the file's standards, as the example shows.
void TestScriptColour::dravScriptHandsTheStandardsOn()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(bool, reached);
    const QString broken = m_dir.filePath(QStringLiteral("broken.standards"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[standard white]\ncolour = white\n");
    file.close();
    arguments.replaceInStrings(QStringLiteral("@broken"), broken);

    HeadFixture head(TileHead());
    const drav::test::ProgramRun run = Drav(head.port, arguments);
    QVERIFY2(run.status == status, run.err.constData());
    QVERIFY2(QString::fromUtf8(run.out).contains(out), run.out.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(err), run.err.constData());
    QCOMPARE(!head.head->frames().empty(), reached);
}

QTEST_GUILESS_MAIN(TestScriptColour)
#include "tst_scriptcolour.moc"
