// SPDX-License-Identifier: MIT
// The measurement view: its table, time label and clipboard text for each reading, and the plot,
// painted into an image and looked at pixel by pixel.
//
// Value texts were computed outside the console with printf("%.2f") of the float (a C program and
// python3's struct.unpack of the same hex).
#include "window/MeasurementView.h"

#include "ConsoleFixture.h"
#include "window/CompanionPlacement.h"
#include "window/LogListView.h"
#include "window/ScriptProgress.h"
#include "window/Test_DRAVDlg.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

using drav::MeasurementValue;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The text has no connection with the number unless a test gives one, so a cell that mixes up the
// two shows.
MeasurementValue value(double v, const QString& hex = QStringLiteral("00000000"))
{
    return MeasurementValue{hex, v, true};
}

// A default-constructed value, which the tests below expect to be shown as invalid with an empty
// text.
MeasurementValue missing()
{
    return MeasurementValue{};
}

QList<MeasurementValue> reading(const QList<double>& numbers)
{
    QList<MeasurementValue> out;
    for (double n : numbers)
        out.append(value(n));
    return out;
}

// Each value equals its own index, so a row or a point in the wrong place is seen at once.
QList<MeasurementValue> ramp(int count = drav::kMeasurementValueCount)
{
    QList<MeasurementValue> out;
    for (int i = 0; i < count; ++i)
        out.append(value(double(i)));
    return out;
}

// A cell without an item yields a marker text, so the comparison fails with a readable message
// instead of a null pointer being followed.
QString cell(const MeasurementView& view, int row, int column)
{
    const QTableWidgetItem* item = view.table()->item(row, column);
    return item ? item->text() : QStringLiteral("<no item>");
}

// A pixel of the series: blue well above red, also where antialiasing blends the line into the
// white background. Grid, axes and labels are grey or black.
bool isSeries(QRgb pixel)
{
    // White, grey and black have equal red and blue, so their difference is 0 and they fail at any
    // brightness.
    return qBlue(pixel) > 120 && qBlue(pixel) - qRed(pixel) > 60;
}

// The painted image together with the geometry of the plot that painted it. The helpers work out
// anew where a value belongs from area and axis, and then look whether series pixels are there.
// Image and area share one coordinate system, as the image has the size of the plot.
struct PlotImage {
    QImage image;
    QRectF area;
    double axisMin = 0;
    double axisMax = 0;

    bool seriesInColumn(int x) const
    {
        // The whole height of the image is searched, not only the plot area, so a line that strays
        // outside counts too.
        for (int y = 0; y < image.height(); ++y)
            if (isSeries(image.pixel(x, y)))
                return true;
        return false;
    }
    bool seriesNear(QPointF p, int radius = 2) const
    {
        // A square of 5 by 5 pixels at the default radius: for (100.7, 50.2) it covers x 98 to 102
        // and y 48 to 52. That leaves room for rounding, and the check against the image rectangle
        // allows points close to its edge.
        for (int y = int(p.y()) - radius; y <= int(p.y()) + radius; ++y)
            for (int x = int(p.x()) - radius; x <= int(p.x()) + radius; ++x)
                if (image.rect().contains(x, y) && isSeries(image.pixel(x, y)))
                    return true;
        return false;
    }
    int seriesPixels() const
    {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += isSeries(image.pixel(x, y)) ? 1 : 0;
        return n;
    }
    // Index i lies at the fraction i / (count - 1) of the area's width.
    double xOf(int index, int count) const { return area.left() + area.width() * index / (count - 1); }
    // Halves, so that the largest doubles do not overflow the difference.
    double yOf(double v) const
    {
        // Rows count downwards, so the share of the axis is taken off the bottom. With an axis of
        // 0 to 40, the value 10 lies a quarter of the height above it. The axis must not have zero
        // width, or this divides by zero.
        return area.bottom() - (v / 2 - axisMin / 2) / (axisMax / 2 - axisMin / 2) * area.height();
    }
    // The middle height of the series in a column, or -1 when the column has none.
    double seriesMiddle(int x) const
    {
        // Averaging the rows evens out the thickness of the line and of a point. Rows are never
        // negative, so -1 cannot be mistaken for a height.
        double sum = 0;
        int n = 0;
        for (int y = 0; y < image.height(); ++y) {
            if (isSeries(image.pixel(x, y))) {
                sum += y;
                ++n;
            }
        }
        return n ? sum / n : -1.0;
    }
};

// Every call uses a new plot, so no scale or values carry over from an earlier reading.
PlotImage paint(const QList<MeasurementValue>& values, QSize size = QSize(480, 300))
{
    MeasurementPlot plot;
    plot.resize(size);
    plot.setValues(values);
    PlotImage out;
    out.image = QImage(size, QImage::Format_ARGB32);
    // A new QImage has undefined contents; without the fill, leftover pixels could pass for the
    // series.
    out.image.fill(Qt::white);
    // Paints the widget into the image without its ever being shown on a screen.
    plot.render(&out.image);
    // Copied out here because the plot is destroyed on return, while the image and its geometry
    // are still needed together.
    out.area = plot.plotArea();
    out.axisMin = plot.axisMinimum();
    out.axisMax = plot.axisMaximum();
    return out;
}

} // namespace

class tst_MeasurementView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void startsEmpty();
    void showsEachNewReading();
    void valueTexts_data();
    void valueTexts();
    void timeIsLocal();
    void copyPutsLinesOnClipboard();
    void controlCharactersKeepLinesApart();
    void followsTheMainWindow();
    void companionFrame_data();
    void companionFrame();
    void companionsInsideScreen_data();
    void companionsInsideScreen();

    void plotsAllValues_data();
    void plotsAllValues();
    void leavesGaps_data();
    void leavesGaps();
    void survivesAnyReading_data();
    void survivesAnyReading();
};

void tst_MeasurementView::initTestCase()
{
    // Three hours east of UTC, with no daylight saving and no zone database needed.
    qputenv("TZ", "XST-3");
    // In this notation the offset is what must be added to local time to get UTC, so -3 lies east.
    // The call makes the C library take up the changed variable.
    tzset();
}

void tst_MeasurementView::startsEmpty()
{
    MeasurementView view;
    QCOMPARE(view.windowTitle(), QStringLiteral("Measurement View - Test_DRAV"));
    QCOMPARE(view.readingCount(), 0);
    QCOMPARE(view.table()->rowCount(), 0);
    QCOMPARE(view.timeLabel()->text(), QStringLiteral("No reading yet"));
    QVERIFY(!view.copyButton()->isEnabled());
    QVERIFY(view.clipboardText().isEmpty());
}

void tst_MeasurementView::showsEachNewReading()
{
    MeasurementView view;
    // A QDateTime without a zone is local time, so the label must repeat these digits. The
    // single-digit month, day and time parts check that zeros are put in front.
    const QDateTime first(QDate(2024, 3, 9), QTime(7, 5, 3));
    view.showReading(ramp(), first);
    QCOMPARE(view.readingCount(), 1);
    QCOMPARE(view.table()->rowCount(), drav::kMeasurementValueCount);
    QCOMPARE(cell(view, 33, 2), QStringLiteral("33.00"));
    QCOMPARE(view.timeLabel()->text(), QStringLiteral("Reading of 2024-03-09 07:05:03"));
    QVERIFY(view.copyButton()->isEnabled());

    // The second reading replaces every cell of the first, also with fewer values.
    QList<MeasurementValue> second = reading({0.5, -100.0, 2.6749999523162842});
    // reading() gives every value the same text, so the matching ones are set by hand to tell the
    // rows apart.
    second[0].hex = QStringLiteral("3F000000");
    second[1].hex = QStringLiteral("C2C80000");
    second[2].hex = QStringLiteral("402B3333");
    // An invalid value still takes a row of its own, so the row number remains the index of the
    // value.
    second.append(missing());
    view.showReading(second, QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59)));
    QCOMPARE(view.readingCount(), 2);
    // Down from 34 rows to 4: rows of the longer reading must not stay behind.
    QCOMPARE(view.table()->rowCount(), 4);
    const QStringList expected[] = {
        {QStringLiteral("0"), QStringLiteral("3F000000"), QStringLiteral("0.50")},
        {QStringLiteral("1"), QStringLiteral("C2C80000"), QStringLiteral("-100.00")},
        {QStringLiteral("2"), QStringLiteral("402B3333"), QStringLiteral("2.67")},
        {QStringLiteral("3"), QString(), QStringLiteral("invalid")},
    };
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column)
            QCOMPARE(cell(view, row, column), expected[row][column]);
    QCOMPARE(view.timeLabel()->text(), QStringLiteral("Reading of 2024-12-31 23:59:59"));
    // The plot receives the invalid value as well, so its indexes agree with the rows of the
    // table.
    QCOMPARE(view.plot()->values().size(), 4);

    // An empty reading leaves nothing to copy.
    view.showReading({}, first);
    // An empty reading counts as a reading, although it clears the table and disables the button
    // again.
    QCOMPARE(view.readingCount(), 3);
    QCOMPARE(view.table()->rowCount(), 0);
    QVERIFY(!view.copyButton()->isEnabled());
}

void tst_MeasurementView::valueTexts_data()
{
    QTest::addColumn<double>("number");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("expected");

    QTest::newRow("half") << 0.5 << true << QStringLiteral("0.50");
    QTest::newRow("minus hundred") << -100.0 << true << QStringLiteral("-100.00");
    // The float lies just below 2.675, so two decimals give 2.67 and not 2.68.
    QTest::newRow("2.675f rounds down") << 2.6749999523162842 << true << QStringLiteral("2.67");
    QTest::newRow("0.01f rounds up") << 0.0099999997764825821 << true << QStringLiteral("0.01");
    QTest::newRow("negative zero") << -0.0 << true << QStringLiteral("-0.00");
    QTest::newRow("subnormal") << 1.4012984643248171e-45 << true << QStringLiteral("0.00");
    QTest::newRow("about 1e38") << 9.9999996802856925e+37 << true
                                << QStringLiteral("99999996802856924650656260769173209088.00");
    QTest::newRow("NaN") << kNaN << true << QStringLiteral("nan");
    // The sign of a NaN is not shown in the table, whereas FormatMeasurement writes -nan for the
    // same number. Infinity and zero do keep their sign here.
    QTest::newRow("negative NaN") << -kNaN << true << QStringLiteral("nan");
    QTest::newRow("infinity") << kInf << true << QStringLiteral("inf");
    QTest::newRow("minus infinity") << -kInf << true << QStringLiteral("-inf");
    QTest::newRow("invalid") << 0.0 << false << QStringLiteral("invalid");
    // The valid flag decides before the number is looked at, so 12.50 must not appear.
    QTest::newRow("invalid hides its number") << 12.5 << false << QStringLiteral("invalid");
}

void tst_MeasurementView::valueTexts()
{
    QFETCH(double, number);
    QFETCH(bool, valid);
    QFETCH(QString, expected);

    // In the table at a middle row, and in that row's copied line.
    QList<MeasurementValue> values = ramp();
    // The text deliberately does not belong to the number: the view has to show it as given, not
    // work it out from the value.
    values[20] = MeasurementValue{QStringLiteral("ABCDEF01"), number, valid};
    MeasurementView view;
    view.showReading(values, QDateTime::currentDateTime());
    QCOMPARE(cell(view, 20, 2), expected);
    QCOMPARE(cell(view, 20, 1), QStringLiteral("ABCDEF01"));
    // The neighbours keep their own values, which shows that row 20 alone has changed.
    QCOMPARE(cell(view, 19, 2), QStringLiteral("19.00"));
    QCOMPARE(cell(view, 21, 2), QStringLiteral("21.00"));
    // One line for each row in table order, so the list index is the row number.
    const QStringList lines = view.clipboardText().split(u'\n');
    QCOMPARE(lines.at(20), QStringLiteral("20\tABCDEF01\t") + expected);
}

// Depends on the zone set in initTestCase; in another zone the expected texts would not hold.
void tst_MeasurementView::timeIsLocal()
{
    MeasurementView view;
    // 10:30 UTC is 13:30 three hours east, and the day moves on at 21:00 UTC.
    view.showReading(ramp(), QDateTime(QDate(2024, 6, 1), QTime(10, 30, 0), Qt::UTC));
    QCOMPARE(view.timeLabel()->text(), QStringLiteral("Reading of 2024-06-01 13:30:00"));
    // 22:15:09 plus three hours is past midnight, so the label has to move the date on as well as
    // the hour.
    view.showReading(ramp(), QDateTime(QDate(2024, 6, 1), QTime(22, 15, 9), Qt::UTC));
    QCOMPARE(view.timeLabel()->text(), QStringLiteral("Reading of 2024-06-02 01:15:09"));
}

void tst_MeasurementView::copyPutsLinesOnClipboard()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    QVERIFY(clipboard);
    // A known text, so that a view which copies on its own when a reading arrives is noticed.
    clipboard->setText(QStringLiteral("before"));

    MeasurementView view;
    QList<MeasurementValue> values = {
        MeasurementValue{QStringLiteral("3F000000"), 0.5, true},
        MeasurementValue{QStringLiteral("C2C80000"), -100.0, true},
        MeasurementValue{QStringLiteral("7FC00000"), kNaN, true},
        MeasurementValue{QStringLiteral("3F80"), 2.2779507836064226e-41, true},
        missing(),
    };
    view.showReading(values, QDateTime::currentDateTime());
    // Index, text and value are separated by tabs. The missing value leaves its middle field empty
    // but keeps both tabs, so every line has three fields.
    const QString expected = QStringLiteral("0\t3F000000\t0.50\n"
                                            "1\tC2C80000\t-100.00\n"
                                            "2\t7FC00000\tnan\n"
                                            "3\t3F80\t0.00\n"
                                            "4\t\tinvalid\n");
    QCOMPARE(view.clipboardText(), expected);
    QCOMPARE(clipboard->text(), QStringLiteral("before")); // nothing is copied until Copy is pressed

    // The click goes through the button itself, so this also needs showReading to have enabled it.
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    QCOMPARE(clipboard->text(), expected);

    // A full reading: 34 lines of three fields each.
    view.showReading(ramp(), QDateTime::currentDateTime());
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    QStringList lines = clipboard->text().split(u'\n');
    // Splitting a text that ends in a line feed gives one empty entry at the end. It must be taken
    // off before the lines are counted.
    QCOMPARE(lines.takeLast(), QString()); // the last line ends with a line feed too
    QCOMPARE(lines.size(), drav::kMeasurementValueCount);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i], QStringLiteral("%1\t00000000\t%1.00").arg(i));
}

// A field may hold white space that the head sent (a tab is skipped when the value is read); as
// received it would split the copied line into more fields or lines.
void tst_MeasurementView::controlCharactersKeepLinesApart()
{
    MeasurementView view;
    view.showReading({MeasurementValue{QStringLiteral("\t3F80000"), 1.4576129950196365e-36, true},
                      MeasurementValue{QStringLiteral("3F\r\n0000"), 0.0, true}},
                     QDateTime::currentDateTime());
    // Each control character becomes one visible symbol: U+2409 for the tab, U+240D for the
    // carriage return and U+240A for the line feed. The text keeps its length, and the only real
    // tabs and line feeds are those between fields and lines.
    QCOMPARE(view.clipboardText(),
             QStringLiteral("0\t\u24093F80000\t0.00\n"
                            "1\t3F\u240D\u240A0000\t0.00\n"));
    // The table shows the same replaced text as the copied line.
    QCOMPARE(cell(view, 0, 1), QStringLiteral("\u24093F80000"));
}

// The main window's signal carries each decoded reply to the view, stamped with the time it arrived.
void tst_MeasurementView::followsTheMainWindow()
{
    CTest_DRAVDlg dlg;
    MeasurementView view(&dlg);
    QVERIFY(view.isWindow());
    QObject::connect(&dlg, &CTest_DRAVDlg::measurementDecoded, &view, &MeasurementView::showReadingNow);

    dlg.m_strReply = QStringLiteral("\u0001"
                                    "1120H"
                                    "00")
        + QStringLiteral("3F000000").repeated(33) + QStringLiteral("C2C80000") + QStringLiteral("1A2B");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    dlg.OnMeasurementDecode();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    QCOMPARE(view.readingCount(), 1);
    QCOMPARE(cell(view, 0, 2), QStringLiteral("0.50"));
    QCOMPARE(cell(view, 33, 1), QStringLiteral("C2C80000"));
    QCOMPARE(cell(view, 33, 2), QStringLiteral("-100.00"));
    const QDateTime shown
        = QDateTime::fromString(view.timeLabel()->text().mid(11), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY2(shown.isValid(), qPrintable(view.timeLabel()->text()));
    QVERIFY(shown >= before && shown <= after);

    // Any other reply leaves the view alone.
    dlg.m_strReply = QStringLiteral("\u0001"
                                    "0092H4268000002A8");
    dlg.OnMeasurementDecode();
    QCOMPARE(view.readingCount(), 1);
}

void tst_MeasurementView::companionFrame_data()
{
    QTest::addColumn<QRect>("console");
    QTest::addColumn<QRect>("log"); // the part of the console without a control; empty: none given
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("placed");

    // A 1920 x 1000 area under a 40-pixel panel; the gap beside the console is 8 pixels.
    const QRect wide(0, 40, 1920, 1000);
    const QSize small(200, 150);
    QTest::newRow("room on the right") << QRect(100, 100, 600, 500) << QRect() << QSize(400, 300) << small << wide
                                       << QRect(708, 100, 400, 300);
    QTest::newRow("no room right, room left")
        << QRect(1300, 100, 600, 500) << QRect() << QSize(400, 300) << small << wide << QRect(892, 100, 400, 300);
    QTest::newRow("no room beside or below, room above")
        << QRect(100, 900, 600, 100) << QRect() << QSize(1280, 520) << small << wide << QRect(100, 372, 1280, 520);
    QTest::newRow("no room either side, room below")
        << QRect(300, 100, 1000, 500) << QRect() << QSize(800, 300) << small << wide << QRect(300, 608, 800, 300);
    QTest::newRow("larger than the screen: shrunk to the room beside")
        << QRect(0, 40, 600, 500) << QRect() << QSize(1400, 900) << small << QRect(0, 0, 1024, 768)
        << QRect(608, 0, 416, 768);
    QTest::newRow("console above the area")
        << QRect(100, -50, 300, 200) << QRect() << QSize(200, 100) << small << wide << QRect(408, 40, 200, 100);
    QTest::newRow("second screen to the right") << QRect(2000, 100, 600, 500) << QRect() << QSize(400, 300) << small
                                                << QRect(1920, 0, 1280, 1024) << QRect(2608, 100, 400, 300);

    // The console as the offscreen platform lays it out (1065 x 625 with its frame, the log 200 pixels
    // down), the Measurement View (1280 x 520, at least 729 x 238) and the script window (460 x 300, at
    // least 188 x 160).
    const QSize console(1065, 625);
    const QRect log(9, 200, 1029, 371);
    const QSize view(1280, 520);
    const QSize viewLeast(729, 238);
    const QSize script(460, 300);
    const QSize scriptLeast(188, 160);
    const auto at = [&](int x, int y) { return QRect(QPoint(x, y), console); };
    const auto logAt = [&](int x, int y) { return log.translated(x, y); };
    QTest::newRow("1600x1000, console top left: the Measurement View below it, as tall as the room")
        << at(0, 0) << logAt(0, 0) << view << viewLeast << QRect(0, 0, 1600, 1000) << QRect(0, 633, 1280, 367);
    QTest::newRow("1600x1000, console top left: the script window beside it")
        << at(0, 0) << logAt(0, 0) << script << scriptLeast << QRect(0, 0, 1600, 1000) << QRect(1073, 0, 460, 300);
    QTest::newRow("1920x1080, console centred: the Measurement View over the log only")
        << at(427, 227) << logAt(427, 227) << view << viewLeast << QRect(0, 0, 1920, 1080)
        << QRect(427, 435, 1280, 355);
    QTest::newRow("1920x1080, console centred: the script window beside it, narrowed")
        << at(427, 227) << logAt(427, 227) << script << scriptLeast << QRect(0, 0, 1920, 1080)
        << QRect(1500, 227, 420, 300);
    QTest::newRow("1600x1000, console centred: a tall script window beside it, narrowed")
        << at(267, 187) << logAt(267, 187) << QSize(600, 600) << scriptLeast << QRect(0, 0, 1600, 1000)
        << QRect(1340, 187, 260, 600);
    QTest::newRow("800x600 under the console: over the log, clear of its buttons")
        << at(0, 0) << logAt(0, 0) << script << scriptLeast << QRect(0, 0, 800, 600) << QRect(0, 208, 460, 300);
    QTest::newRow("no room even over the log: the least over the console")
        << at(0, 0) << logAt(0, 0) << QSize(460, 420) << QSize(188, 400) << QRect(0, 0, 800, 600)
        << QRect(0, 0, 460, 420);
}

// Where a companion window goes, against the screen's available area and the console's controls.
void tst_MeasurementView::companionFrame()
{
    QFETCH(QRect, console);
    QFETCH(QRect, log);
    QFETCH(QSize, wanted);
    QFETCH(QSize, minimum);
    QFETCH(QRect, available);
    QFETCH(QRect, placed);
    const QRect frame = CompanionFrame(console, log, wanted, minimum, available);
    QCOMPARE(frame, placed);
    QVERIFY(available.contains(frame));
    QVERIFY(frame.width() <= wanted.width() && frame.height() <= wanted.height());
}

void tst_MeasurementView::companionsInsideScreen_data()
{
    // The offscreen screen (800 x 600) is smaller than the console: it is where companions went off it.
    QTest::addColumn<QPoint>("consoleAt"); // from the available area's top left
    QTest::newRow("top left") << QPoint(0, 0);
    QTest::newRow("partly off to the left and top") << QPoint(-400, -100);
    QTest::newRow("towards the bottom right") << QPoint(300, 250);
}

// The console's controls that a companion covers: every visible widget that takes the focus (buttons,
// fields, boxes) outside the log view, by its object name or text.
QStringList CoveredControls(const QWidget& console, const QRect& companion)
{
    QStringList covered;
    const LogListView* log = console.findChild<const LogListView*>();
    for (const QWidget* control : console.findChildren<const QWidget*>()) {
        // The companions are the console's children too, in windows of their own.
        if (control->window() != &console || !control->isVisible() || control->focusPolicy() == Qt::NoFocus
            || control == log || (log && log->isAncestorOf(control)))
            continue;
        if (QRect(control->mapToGlobal(QPoint(0, 0)), control->size()).intersects(companion)) {
            const auto* button = qobject_cast<const QAbstractButton*>(control);
            covered << (button ? button->text() : QString::fromLatin1(control->metaObject()->className()));
        }
    }
    return covered;
}

// The Measurement View as the window menu opens it, and the script window, wherever the console is on
// the (small, offscreen) screen: inside the screen's available area, over none of the console's
// controls, and beside the console where there is room for it.
void tst_MeasurementView::companionsInsideScreen()
{
    QFETCH(QPoint, consoleAt);
    const auto console = makeConsole();
    CTest_DRAVDlg& dlg = *console;
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QRect available = dlg.screen()->availableGeometry();
    dlg.move(available.topLeft() + consoleAt);
    QTRY_COMPARE(dlg.frameGeometry().topLeft(), available.topLeft() + consoleAt);

    dlg.OnSysCommand(IDM_MEASUREMENT_VIEW, 0);
    MeasurementView* view = dlg.measurementView();
    QVERIFY(view->isVisible());
    QVERIFY2(available.contains(view->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                            .arg(view->frameGeometry().x())
                            .arg(view->frameGeometry().y())
                            .arg(view->frameGeometry().width())
                            .arg(view->frameGeometry().height())
                            .arg(available.width())
                            .arg(available.height())));
    const QStringList underView = CoveredControls(dlg, view->frameGeometry());
    QVERIFY2(underView.isEmpty(), qPrintable(underView.join(u", ")));

    ScriptProgress progress(&dlg);
    PlaceCompanion(&progress, &dlg);
    progress.show();
    QVERIFY(QTest::qWaitForWindowExposed(&progress));
    const QRect frame = progress.frameGeometry();
    QVERIFY(available.contains(frame));
    const bool roomBeside = dlg.frameGeometry().right() + 8 + frame.width() <= available.right()
        || dlg.frameGeometry().left() - 8 - frame.width() >= available.left();
    if (roomBeside)
        QVERIFY(!frame.intersects(dlg.frameGeometry()));
    const QStringList underScript = CoveredControls(dlg, frame);
    QVERIFY2(underScript.isEmpty(), qPrintable(underScript.join(u", ")));
    view->close();
}

void tst_MeasurementView::plotsAllValues_data()
{
    QTest::addColumn<QList<MeasurementValue>>("values");
    QTest::addColumn<bool>("rising"); // each value above the one before

    QTest::newRow("ramp 0 to 33") << ramp() << true;
    QList<MeasurementValue> wave;
    // Index 33 gives sin(11), so the curve runs through nearly two periods and crosses zero
    // several times.
    for (int i = 0; i < drav::kMeasurementValueCount; ++i)
        wave.append(value(100.0 * std::sin(i / 3.0)));
    QTest::newRow("wave of -100 to 100") << wave << false;
    QList<double> spread;
    // The sign alternates while the size grows, from +1/34 of the largest float at index 0 to
    // minus the whole of it at index 33. Successive lines thus cross more and more of the height.
    for (int i = 0; i < drav::kMeasurementValueCount; ++i)
        spread.append((i % 2 ? -1 : 1) * 3.4028234663852886e+38 * (i + 1) / 34);
    QTest::newRow("the whole single-precision range") << reading(spread) << false;
    QList<double> tinySteps;
    // Values from 0 to 0.033: the scale has to shrink to them, or all points would lie on one
    // height.
    for (int i = 0; i < drav::kMeasurementValueCount; ++i)
        tinySteps.append(1e-3 * i);
    QTest::newRow("steps of a thousandth") << reading(tinySteps) << true;
}

void tst_MeasurementView::plotsAllValues()
{
    QFETCH(QList<MeasurementValue>, values);
    QFETCH(bool, rising);
    const int count = int(values.size());

    const PlotImage plot = paint(values);
    // Enough room for the pixel checks: at a width of 200 the 34 points are still about six pixels
    // apart.
    QVERIFY(plot.area.width() > 200 && plot.area.height() > 150);

    // The axis holds every value, and the values fill most of it.
    double lo = values[0].value;
    double hi = values[0].value;
    for (const MeasurementValue& v : values) {
        lo = std::min(lo, v.value);
        hi = std::max(hi, v.value);
    }
    QVERIFY(plot.axisMin <= lo && plot.axisMax >= hi);
    // Guards against a scale far wider than the data. For values from 0 to 33 the axis may span at
    // most 33 / 0.4 = 82.5.
    QVERIFY2(
        (hi - lo) >= 0.4 * (plot.axisMax - plot.axisMin),
        qPrintable(
            QStringLiteral("axis %1 to %2 for values %3 to %4").arg(plot.axisMin).arg(plot.axisMax).arg(lo).arg(hi)));

    // A point at every value's place.
    for (int i = 0; i < count; ++i) {
        // Worked out from the reported area and axis, so this fails when the plot draws by another
        // scale than the one it reports.
        const QPointF p(plot.xOf(i, count), plot.yOf(values[i].value));
        QVERIFY2(plot.seriesNear(p),
                 qPrintable(QStringLiteral("no point for value %1 at (%2, %3)").arg(i).arg(p.x()).arg(p.y())));
    }
    // One unbroken line from the first point to the last.
    for (int x = int(std::ceil(plot.xOf(0, count))); x <= int(plot.xOf(count - 1, count)); ++x)
        QVERIFY2(plot.seriesInColumn(x), qPrintable(QStringLiteral("the line breaks at x = %1").arg(x)));
    // Nothing of the series outside the area (a point's half may stand over its edge).
    for (int y = 0; y < plot.image.height(); ++y)
        for (int x = 0; x < plot.image.width(); ++x)
            if (isSeries(plot.image.pixel(x, y)))
                QVERIFY2(plot.area.adjusted(-4, -4, 4, 4).contains(QPointF(x, y)),
                         qPrintable(QStringLiteral("series pixel at (%1, %2)").arg(x).arg(y)));
    // Larger values higher up, as the image shows them.
    if (rising) {
        // Rows count downwards, so higher up means a smaller number. Starting at the image height
        // lets the first value pass wherever it lies.
        double previous = plot.image.height();
        for (int i = 0; i < count; ++i) {
            // A column without series pixels gives -1, which the lower bound below turns into a
            // failure.
            const double middle = plot.seriesMiddle(int(std::lround(plot.xOf(i, count))));
            QVERIFY2(
                middle >= 0 && middle < previous,
                qPrintable(
                    QStringLiteral("value %1 at height %2, the one before at %3").arg(i).arg(middle).arg(previous)));
            previous = middle;
        }
    }
}

void tst_MeasurementView::leavesGaps_data()
{
    QTest::addColumn<QList<MeasurementValue>>("values");
    QTest::addColumn<QList<int>>("gaps");

    // Starts from the ramp and replaces single places. Keep indexes 0 and 33 out of the holes:
    // leavesGaps looks at both neighbours of a gap and expects the finite values to reach from 0
    // to 33.
    const auto with = [](QList<std::pair<int, MeasurementValue>> holes) {
        QList<MeasurementValue> values = ramp();
        for (const auto& [index, v] : holes)
            values[index] = v;
        return values;
    };
    QTest::newRow("NaN") << with({{10, value(kNaN)}}) << QList<int>{10};
    QTest::newRow("infinity") << with({{10, value(kInf)}}) << QList<int>{10};
    QTest::newRow("minus infinity") << with({{10, value(-kInf)}}) << QList<int>{10};
    QTest::newRow("invalid") << with({{10, missing()}}) << QList<int>{10};
    // The number 5.0 would fit the scale well, so only the valid flag can cause this gap.
    QTest::newRow("invalid with a number") << with({{10, MeasurementValue{QString(), 5.0, false}}}) << QList<int>{10};
    QTest::newRow("one of each") << with({{5, value(kNaN)}, {12, value(kInf)}, {20, value(-kInf)}, {27, missing()}})
                                 << QList<int>{5, 12, 20, 27};
    // Between two gaps there is no point either, so the columns from value 14 to value 17 stay
    // empty apart from the points at both ends.
    QTest::newRow("two in a row") << with({{15, value(kNaN)}, {16, value(kInf)}}) << QList<int>{15, 16};
}

void tst_MeasurementView::leavesGaps()
{
    QFETCH(QList<MeasurementValue>, values);
    QFETCH(QList<int>, gaps);
    const int count = int(values.size());

    const PlotImage plot = paint(values);
    // The scale is that of the finite values, 0 to 33, as if the gaps were not there.
    QVERIFY(plot.axisMin <= 0 && plot.axisMax >= 33 && plot.axisMax - plot.axisMin <= 66);

    for (int gap : gaps) {
        // No line through the gap: the columns between the neighbours' points are empty.
        const int from = int(plot.xOf(gap - 1, count)) + 5;
        // Five pixels are left out at each side for the neighbours' points, which reach into the
        // gap. With points 13 pixels apart, about 16 columns remain to be checked.
        const int to = int(plot.xOf(gap + 1, count)) - 5;
        // Without this, a plot too narrow for the margins would make the loop run zero times and
        // the test pass unchecked.
        QVERIFY(from < to);
        for (int x = from; x <= to; ++x)
            QVERIFY2(!plot.seriesInColumn(x), qPrintable(QStringLiteral("series in gap %1 at x = %2").arg(gap).arg(x)));
    }
    // The values around the gaps are still drawn, with their lines between them.
    for (int i = 0; i < count; ++i) {
        if (gaps.contains(i))
            continue;
        QVERIFY(plot.seriesNear(QPointF(plot.xOf(i, count), plot.yOf(values[i].value))));
        // A line is expected only where two drawn values follow each other; the last index has no
        // successor.
        if (i + 1 < count && !gaps.contains(i + 1)) {
            // Halfway between the two points, where the line and not a point is what colours the
            // column.
            const int middle = int((plot.xOf(i, count) + plot.xOf(i + 1, count)) / 2);
            QVERIFY2(plot.seriesInColumn(middle),
                     qPrintable(QStringLiteral("no line from %1 to %2").arg(i).arg(i + 1)));
        }
    }
}

// Whatever the head sends, the whole window paints and shows it; the plot draws exactly the values
// that are valid and finite.
void tst_MeasurementView::survivesAnyReading_data()
{
    QTest::addColumn<QList<MeasurementValue>>("values");
    QTest::addColumn<bool>("anyPlotted");

    QTest::newRow("nothing") << QList<MeasurementValue>() << false;
    QTest::newRow("all invalid") << QList<MeasurementValue>(drav::kMeasurementValueCount, missing()) << false;
    QTest::newRow("all NaN") << reading(QList<double>(drav::kMeasurementValueCount, kNaN)) << false;
    QTest::newRow("infinities only") << reading({kInf, -kInf, kInf, -kInf}) << false;
    // One value gives neither a range nor a distance between points, yet it has to be drawn.
    QTest::newRow("one value") << reading({42.0}) << true;
    QTest::newRow("one value among NaN") << reading({kNaN, 1e38, kNaN}) << true;
    // Minimum and maximum are equal, so the axis must be widened for it to have any height.
    QTest::newRow("all zero") << reading(QList<double>(drav::kMeasurementValueCount, 0.0)) << true;
    QTest::newRow("1e38 and -1e38") << reading({1e38, -1e38, 1e38, kNaN, -1e38}) << true;
    QTest::newRow("largest floats") << reading({3.4028234663852886e+38, -3.4028234663852886e+38}) << true;
    // The two differ by only about 1e31, roughly a ten-millionth of their size.
    QTest::newRow("neighbouring floats near 1e38") << reading({9.9999996802856925e+37, 1.0000000694406173e+38}) << true;
    QTest::newRow("subnormals") << reading({1.4012984643248171e-45, 2.8025969286496341e-45, 0.0}) << true;
    QTest::newRow("negative only") << reading({-5.0, -7.5, -1e-3}) << true;
    constexpr double largestDouble = std::numeric_limits<double>::max();
    // The plain difference of these two overflows to infinity, which would ruin both the axis and
    // the positions.
    QTest::newRow("largest doubles") << reading({largestDouble, -largestDouble}) << true;
    // Flat like the zeros, but nothing finite lies above this value, so the axis has to gain its
    // width without overflowing.
    QTest::newRow("largest double, flat") << reading({largestDouble, largestDouble}) << true;
    QList<MeasurementValue> mixed = ramp();
    // Replaces 0, 3, 6 and so on up to 33, the even ones by minus infinity and the odd ones by
    // NaN. The series therefore begins and ends with a gap.
    for (int i = 0; i < mixed.size(); i += 3)
        mixed[i] = value(i % 2 ? kNaN : -kInf);
    QTest::newRow("every third not finite") << mixed << true;
}

void tst_MeasurementView::survivesAnyReading()
{
    QFETCH(QList<MeasurementValue>, values);
    QFETCH(bool, anyPlotted);

    MeasurementView view;
    view.resize(900, 500);
    view.showReading(values, QDateTime::currentDateTime());
    QImage window(view.size(), QImage::Format_ARGB32);
    window.fill(Qt::white);
    // Makes the whole window paint the reading. The image itself is not examined; the pixel checks
    // use the separate plot below.
    view.render(&window);

    const PlotImage plot = paint(values);
    // Holds for readings without a single finite value too: the axis must then still be a proper
    // range.
    QVERIFY(std::isfinite(plot.axisMin) && std::isfinite(plot.axisMax) && plot.axisMax > plot.axisMin);
    QCOMPARE(plot.seriesPixels() > 0, anyPlotted);
    const int count = int(values.size());
    for (int i = 0; i < count; ++i) {
        const MeasurementValue& v = values[i];
        if (v.valid && std::isfinite(v.value)) {
            QVERIFY(v.value >= plot.axisMin && v.value <= plot.axisMax);
            // With a single value, count - 1 would be zero and xOf would divide by it. Taking at
            // least 2 puts that point at the left edge of the area.
            QVERIFY(plot.seriesNear(QPointF(plot.xOf(i, std::max(count, 2)), plot.yOf(v.value))));
        }
        // Values that cannot be drawn are still listed in the table under their own index.
        QCOMPARE(cell(view, i, 0), QString::number(i));
    }
    QCOMPARE(view.table()->rowCount(), count);
}

// Creates a QApplication, which the widgets and the clipboard need.
QTEST_MAIN(tst_MeasurementView)
#include "tst_measurementview.moc"
