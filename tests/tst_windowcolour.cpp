// SPDX-License-Identifier: MIT
// The Measurement View's colour as the window shows it: the real console against the simulated head with
// its tiles, Do White and Read pressed, and beside it drav --colour run as a user runs it against a head
// on the same tile. The view must show the L*a*b*, C*, h and ΔE drav prints, PASS or FAIL as drav says,
// no colour for a reading that has none, and a standards file with a mistake must change nothing.
#include "ConsoleFixture.h"
#include "support/ProgramRun.h"
#include "tests/support/SessionProbe.h"

#include "colour/ReadingColour.h"
#include "platform/FileDialog.h"
#include "window/MeasurementView.h"
#include "window/res/Resource.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace drav;

namespace {

const QString kTilesFile = QStringLiteral(DRAV_SOURCE_DIR "/examples/tiles.standards");

sim::Options TileHead(bool oddValues = false)
{
    sim::Options options;
    options.tiles = true;
    options.oddValues = oddValues;
    return options;
}

test::ProgramRun Drav(int port, QStringList arguments)
{
    arguments.prepend(QStringLiteral("127.0.0.1:%1").arg(port));
    arguments.prepend(QStringLiteral("--head"));
    return test::RunProgram(QByteArrayLiteral(DRAV_CLI), arguments);
}

// drav's colour line for a read of `tile` against `standard` of the example file, from a head of its own.
QString DravColourLine(const QString& tile, const QString& standard, bool oddValues = false)
{
    HeadFixture other(TileHead(oddValues));
    if (other.port <= 0 || Drav(other.port, {QStringLiteral("--quiet"), tile}).status != 0)
        return {};
    QStringList arguments{QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile};
    if (!standard.isEmpty())
        arguments << QStringLiteral("--standard") << standard;
    const test::ProgramRun run = Drav(other.port, arguments << QStringLiteral("read"));
    if (run.status != 0)
        return {};
    for (const QString& line : QString::fromUtf8(run.out).split(u'\n'))
        if (line.startsWith(QStringLiteral("Colour")))
            return line;
    return {};
}

// The same read as a CSV row of drav --colour: header and row.
QStringList DravCsv(const QString& tile, const QString& standard)
{
    HeadFixture other(TileHead());
    if (other.port <= 0 || Drav(other.port, {QStringLiteral("--quiet"), tile}).status != 0)
        return {};
    const test::ProgramRun run
        = Drav(other.port,
               {QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile, QStringLiteral("--standard"),
                standard, QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("read")});
    return run.status == 0 ? QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts) : QStringList{};
}

// A console connected to a tile head that has pressed Do White (or Do Black) and then Read once, with
// its Measurement View open.
struct TileConsole {
    explicit TileConsole(bool oddValues = false, int tileButton = IDC_BTN_WHITE) : head(TileHead(oddValues))
    {
        dlg = makeConsole();
        connectConsole(*dlg, head.port);
        boxes.boxes.clear();
        click(*dlg, tileButton);
        read();
        dlg->OnSysCommand(IDM_MEASUREMENT_VIEW, 0);
    }
    // Presses Read and waits for the reading to reach the view.
    bool read()
    {
        QSignalSpy decoded(dlg.get(), &CTest_DRAVDlg::measurementDecoded);
        QTest::qWait(0);
        if (!QTest::qWaitFor([&] { return SessionProbe(dlg->m_session).unansweredFrames() == 0; }, 5000))
            return false;
        click(*dlg, IDC_BTN_READ);
        return decoded.wait(5000) || !decoded.isEmpty();
    }
    MeasurementView& view() const { return *dlg->measurementView(); }

    BoxRecorder boxes;
    HeadFixture head;
    std::unique_ptr<CTest_DRAVDlg> dlg;
};

// "L*a*b* 95.16 -0.22 -0.71, L*C*h 95.16 0.75 252.67, ΔE 2000 1:1:1 0.01 against white: pass" of drav's line.
struct DravFigures {
    QString L, a, b, C, h, deltaE, verdict, failures;
};

std::optional<DravFigures> Figures(const QString& line)
{
    static const QRegularExpression form(QStringLiteral(
        "L\\*a\\*b\\* (\\S+) (\\S+) (\\S+), L\\*C\\*h \\S+ (\\S+) (\\S+)(?:, ΔE 2000 1:1:1 (\\S+) against \\w+: "
        "(pass|FAIL)(?: \\((.*)\\))?)?$"));
    const QRegularExpressionMatch m = form.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    return DravFigures{m.captured(1), m.captured(2), m.captured(3), m.captured(4),
                       m.captured(5), m.captured(6), m.captured(7), m.captured(8)};
}

} // namespace

class TestWindowColour : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { keepJournalsOutOfHome(); }
    void sameColourAsDrav_data();
    void sameColourAsDrav();
    void noColourForNaN();
    void badStandardsFileChangesNothing();
    void trendFollowsColour();
    void recordingAddsDravsColumns();
};

void TestWindowColour::sameColourAsDrav_data()
{
    QTest::addColumn<QString>("standard");
    QTest::addColumn<bool>("pass");
    QTest::newRow("white tile against white") << QStringLiteral("white") << true;
    QTest::newRow("white tile against black") << QStringLiteral("black") << false;
    QTest::newRow("no standard") << QString() << false;
}

// After Do White and Read, the view shows what drav --colour prints for the same tile: the figures to
// the last printed digit, the verdict large and coloured, and the limits that failed.
void TestWindowColour::sameColourAsDrav()
{
    QFETCH(QString, standard);
    QFETCH(bool, pass);
    TileConsole console;
    MeasurementView& view = console.view();
    QTRY_COMPARE(view.readingCount(), 1);
    QVERIFY(view.verdictLabel()->isHidden());

    // The standards file through the platform's open dialog, as the Standards File... button asks for it.
    QString asked;
    SetOpenFileHandler([&](const OpenFileRequest& request) {
        asked = request.caption;
        return kTilesFile;
    });
    view.standardsButton()->click();
    SetOpenFileHandler({});
    QCOMPARE(asked, QStringLiteral("Standards File"));
    QCOMPARE(view.standardsPath(), kTilesFile);
    QCOMPARE(console.boxes.boxes.size(), 0);
    QCOMPARE(view.standardCombo()->count(), 4); // none, and the file's white, black and green
    if (!standard.isEmpty()) {
        const int at = view.standardCombo()->findText(standard);
        QVERIFY(at > 0);
        view.standardCombo()->setCurrentIndex(at);
        emit view.standardCombo()->activated(at);
    }

    const QString line = DravColourLine(QStringLiteral("white"), standard);
    const std::optional<DravFigures> drav = Figures(line);
    QVERIFY2(drav, qPrintable(line));
    const QString shown = view.colourLabel()->text();
    QVERIFY2(shown.contains(QStringLiteral("L*a*b* %1 %2 %3").arg(drav->L, drav->a, drav->b))
                 && shown.contains(QStringLiteral("C* %1").arg(drav->C))
                 && shown.contains(QStringLiteral("h %1").arg(drav->h)),
             qPrintable(shown + QStringLiteral(" | drav: ") + line));
    if (standard.isEmpty()) {
        QVERIFY(view.verdictLabel()->isHidden());
        QVERIFY(!view.readingColour().judgement);
        return;
    }
    QVERIFY(view.verdictLabel()->isVisible());
    QCOMPARE(view.verdictLabel()->text(), pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    QCOMPARE(drav->verdict, pass ? QStringLiteral("pass") : QStringLiteral("FAIL"));
    const QColor background = view.verdictLabel()->palette().color(QPalette::Window);
    QVERIFY2(pass ? background.green() > 2 * background.red() : background.red() > 2 * background.green(),
             qPrintable(background.name()));
    QVERIFY(view.verdictLabel()->font().pointSizeF() >= 2 * view.timeLabel()->font().pointSizeF());
    const QString detail = view.verdictDetailLabel()->text();
    QVERIFY2(detail.contains(QStringLiteral("ΔE 2000 1:1:1 %1 against %2").arg(drav->deltaE, standard)),
             qPrintable(detail + QStringLiteral(" | drav: ") + line));
    if (!pass)
        QVERIFY2(!drav->failures.isEmpty() && detail.contains(drav->failures), qPrintable(detail));

    // Back to no standard: the verdict goes, the colour stays.
    QVERIFY(view.chooseStandard(QString()));
    QVERIFY(view.verdictLabel()->isHidden());
    QVERIFY(view.colourLabel()->text().contains(QStringLiteral("L*a*b* %1").arg(drav->L)));
}

// A head whose readings hold NaN: the view says why there is no colour, in drav's words, and shows no
// L*a*b* and no verdict, also where the reading before had both.
void TestWindowColour::noColourForNaN()
{
    TileConsole console(true);
    MeasurementView& view = console.view();
    QTRY_COMPARE(view.readingCount(), 1);
    QCOMPARE(view.loadStandards(kTilesFile), QString());
    QVERIFY(view.chooseStandard(QStringLiteral("white")));

    const QString line = DravColourLine(QStringLiteral("white"), QStringLiteral("white"), true);
    QVERIFY2(line.startsWith(QStringLiteral("Colour: none, ")), qPrintable(line));
    const QString reason = line.mid(QStringLiteral("Colour: none, ").size());
    QCOMPARE(view.colourLabel()->text(), QStringLiteral("No colour: ") + reason);
    QVERIFY(!view.colourLabel()->text().contains(QStringLiteral("L*a*b*")));
    QVERIFY(view.verdictLabel()->isHidden());
    QVERIFY(view.verdictDetailLabel()->text().isEmpty());

    // A good reading, then the same with a NaN put in: the verdict of the good one does not stay.
    QList<MeasurementValue> good;
    for (int i = 0; i < kMeasurementValueCount; ++i)
        good.append(MeasurementValue{QStringLiteral("3F700000"), 0.9375, true});
    view.showReading(good, QDateTime::currentDateTime());
    QVERIFY(view.verdictLabel()->isVisible());
    QList<MeasurementValue> odd = good;
    odd[4].value = std::nan("");
    view.showReading(odd, QDateTime::currentDateTime());
    QVERIFY(view.verdictLabel()->isHidden());
    QVERIFY2(view.colourLabel()->text().startsWith(QStringLiteral("No colour: value 4 (440 nm)")),
             qPrintable(view.colourLabel()->text()));
}

// A standards file with a mistake: one box "<file>:<line>: <reason>", and the file, its standards, the
// chosen standard and the verdict stay as they were.
void TestWindowColour::badStandardsFileChangesNothing()
{
    TileConsole console;
    MeasurementView& view = console.view();
    QTRY_COMPARE(view.readingCount(), 1);
    QCOMPARE(view.loadStandards(kTilesFile), QString());
    QVERIFY(view.chooseStandard(QStringLiteral("white")));
    const QString colourBefore = view.colourLabel()->text();
    const QString detailBefore = view.verdictDetailLabel()->text();
    QCOMPARE(view.verdictLabel()->text(), QStringLiteral("PASS"));

    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("bad.standards"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[standard red]\nilluminant = D65/10\nlab = 40, sixty, 30\ntolerance = 1\n");
    file.close();
    console.boxes.boxes.clear();
    SetOpenFileHandler([&](const OpenFileRequest&) { return bad; });
    view.standardsButton()->click();
    SetOpenFileHandler({});

    QCOMPARE(console.boxes.boxes.size(), 1);
    const QString box = console.boxes.boxes.first().text;
    QVERIFY2(box.startsWith(bad + QStringLiteral(":3: ")) && box.size() > bad.size() + 4, qPrintable(box));
    QVERIFY(!box.contains(u'\n'));
    QCOMPARE(view.standardsPath(), kTilesFile);
    QCOMPARE(view.standardCombo()->count(), 4);
    QCOMPARE(view.standardCombo()->currentText(), QStringLiteral("white"));
    QCOMPARE(view.colourLabel()->text(), colourBefore);
    QCOMPARE(view.verdictDetailLabel()->text(), detailBefore);
    QCOMPARE(view.verdictLabel()->text(), QStringLiteral("PASS"));
    QVERIFY(view.colourSetup().standard && view.colourSetup().standard->name == u"white");

    // A standard the file does not have is no choice either.
    QVERIFY(!view.chooseStandard(QStringLiteral("red")));
    QCOMPARE(view.standardCombo()->currentText(), QStringLiteral("white"));
}

// The trend's field takes L, a, b and dE beside the indices; the series are the readings' colour against
// the standard chosen now, and a wrong entry is refused with a line under the field.
void TestWindowColour::trendFollowsColour()
{
    TileConsole console;
    MeasurementView& view = console.view();
    QTRY_COMPARE(view.readingCount(), 1);
    QCOMPARE(view.loadStandards(kTilesFile), QString());
    QVERIFY(view.chooseStandard(QStringLiteral("black")));
    QVERIFY(console.read());
    QTRY_COMPARE(view.readingCount(), 2);

    QLineEdit* edit = view.trendIndicesEdit();
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("3, l, dE, B"));
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(view.trendMessageLabel()->isHidden());
    QCOMPARE(view.trendIndices(),
             (QList<int>{3, TrendHistory::kColourL, TrendHistory::kColourDeltaE, TrendHistory::kColourB}));
    QCOMPARE(edit->text(), QStringLiteral("3, L, dE, b"));

    const colour::Judgement judged = *view.readingColour().judgement;
    const QList<double> deltaE = view.trendSeriesValues(TrendHistory::kColourDeltaE);
    const QList<double> lightness = view.trendSeriesValues(TrendHistory::kColourL);
    QCOMPARE(deltaE.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(float(deltaE[i]), float(judged.deltaE));
        QCOMPARE(float(lightness[i]), float(judged.sample.L));
    }
    // Another standard: the kept readings are judged against it.
    QVERIFY(view.chooseStandard(QStringLiteral("white")));
    QVERIFY(view.trendSeriesValues(TrendHistory::kColourDeltaE).first() < 0.05);
    // Without a standard there is no ΔE, only gaps.
    QVERIFY(view.chooseStandard(QString()));
    QVERIFY(std::isnan(view.trendSeriesValues(TrendHistory::kColourDeltaE).first()));

    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("L, c"));
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(view.trendMessageLabel()->isVisible());
    QVERIFY2(view.trendMessageLabel()->text().contains(QStringLiteral("\"c\"")),
             qPrintable(view.trendMessageLabel()->text()));
    QCOMPARE(edit->text(), QStringLiteral("L, c"));
    QCOMPARE(view.trendIndices().size(), 4);
}

// Record Readings with the view's colour box ticked writes the colour columns drav --colour writes, in its
// order and with its cells; without the box the file is the 34 values alone.
void TestWindowColour::recordingAddsDravsColumns()
{
    TileConsole console;
    MeasurementView& view = console.view();
    QTRY_COMPARE(view.readingCount(), 1);
    QCOMPARE(view.loadStandards(kTilesFile), QString());
    QVERIFY(view.chooseStandard(QStringLiteral("black")));
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain.csv"));
    const QString coloured = dir.filePath(QStringLiteral("colour.csv"));
    QString target;
    SetSaveFileHandler([&](const SaveFileRequest&) { return target; });
    const auto recordOne = [&](const QString& path) {
        target = path;
        console.dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
        const bool read = console.read();
        console.dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
        QFile file(path);
        return read && file.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
            : QStringList{};
    };
    const QStringList plainLines = recordOne(plain);
    view.colourColumnsCheck()->setChecked(true);
    const QStringList colourLines = recordOne(coloured);
    SetSaveFileHandler({});

    QCOMPARE(plainLines.size(), 2);
    QVERIFY(plainLines[0].endsWith(QStringLiteral(",value33")));
    QCOMPARE(plainLines[1].count(u','), 35);

    const QStringList drav = DravCsv(QStringLiteral("white"), QStringLiteral("black"));
    QCOMPARE(drav.size(), 2);
    QCOMPARE(colourLines.size(), 2);
    QCOMPARE(colourLines[0], drav[0]);
    QVERIFY(colourLines[0].endsWith(QStringLiteral(",value33,L,a,b,C,h,delta_e,pass,colour_error")));
    // Time, round trip and the values past the spectrum (31 to 33) differ from read to read; the spectrum
    // and the colour cells are the tile's.
    const auto spectrum = [](const QString& row) { return row.section(u',', 2, 32); };
    const auto colourCells = [](const QString& row) { return row.section(u',', 36); };
    QCOMPARE(spectrum(colourLines[1]), spectrum(drav[1]));
    QCOMPARE(colourCells(colourLines[1]), colourCells(drav[1]));
    QVERIFY(colourLines[1].endsWith(QStringLiteral(",FAIL,")));
}

QTEST_MAIN(TestWindowColour)
#include "tst_windowcolour.moc"
