// SPDX-License-Identifier: MIT
// The trend in the Measurement View: chosen values across the readings of the session, in order, in a
// ring that keeps the newest 10,000; the choice of values by index; the plot against time, painted into
// an image and looked at pixel by pixel; and what a flood of readings costs it.
#include "ConsoleFixture.h"

#include "window/MeasurementView.h"

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

using drav::MeasurementValue;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A reading whose value i is f(i).
template <typename F>
QList<MeasurementValue> readingOf(F f)
{
    QList<MeasurementValue> values;
    for (int i = 0; i < drav::kMeasurementValueCount; ++i)
        values.append(MeasurementValue{QStringLiteral("00000000"), f(i), true});
    return values;
}

const QDateTime kStart(QDate(2026, 3, 2), QTime(9, 0, 0), Qt::UTC);

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// A pixel of the given series colour: near it also where antialiasing blends the line into white.
bool isColor(QRgb pixel, const QColor& color)
{
    return std::abs(qRed(pixel) - color.red()) + std::abs(qGreen(pixel) - color.green())
        + std::abs(qBlue(pixel) - color.blue())
        < 120;
}

struct TrendImage {
    QImage image;
    const TrendPlot* plot = nullptr;

    double xOf(const QDateTime& t) const
    {
        const QRectF area = plot->plotArea();
        return area.left()
            + area.width() * double(t.toMSecsSinceEpoch() - plot->timeMinimum())
            / double(plot->timeMaximum() - plot->timeMinimum());
    }
    double yOf(double v) const
    {
        const QRectF area = plot->plotArea();
        return area.bottom() - (v - plot->axisMinimum()) / (plot->axisMaximum() - plot->axisMinimum()) * area.height();
    }
    bool colorNear(QPointF p, const QColor& color, int radius = 3) const
    {
        for (int y = int(p.y()) - radius; y <= int(p.y()) + radius; ++y)
            for (int x = int(p.x()) - radius; x <= int(p.x()) + radius; ++x)
                if (image.rect().contains(x, y) && isColor(image.pixel(x, y), color))
                    return true;
        return false;
    }
    bool colorInColumn(int x, const QColor& color) const
    {
        const QRectF area = plot->plotArea();
        for (int y = int(area.top()); y <= int(area.bottom()); ++y)
            if (isColor(image.pixel(x, y), color))
                return true;
        return false;
    }
    // The middle height of a colour in a column of the plot area (the legend above it aside), or -1.
    double middleOf(int x, const QColor& color) const
    {
        const QRectF area = plot->plotArea();
        double sum = 0;
        int n = 0;
        for (int y = int(area.top()) - 3; y <= int(area.bottom()) + 3; ++y)
            if (isColor(image.pixel(x, y), color)) {
                sum += y;
                ++n;
            }
        return n ? sum / n : -1.0;
    }
};

// The trend plot as the view lays it out, painted into an image of its size.
TrendImage paint(MeasurementView& view)
{
    TrendImage out;
    out.image = view.trendPlot()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    out.plot = view.trendPlot();
    return out;
}

} // namespace

class TestTrend : public QObject {
    Q_OBJECT
private slots:
    void keepsEveryReadingInOrder();
    void ringKeepsTheNewest();
    void chooseIndices_data();
    void chooseIndices();
    void typedIndices_data();
    void typedIndices();
    void drawsEachChosenValue();
    void drawsDriftAcrossTimeWithGaps();
    void breaksTheLineWhereReadingsPaused_data();
    void breaksTheLineWhereReadingsPaused();
    void drawsManyReadingsAsOneLine();
    void redrawsOnlyWhileOpenAndOncePerFrame();
    void followsEveryReadingOfTheWindow();
};

void TestTrend::keepsEveryReadingInOrder()
{
    MeasurementView view;
    QCOMPARE(view.trendReadingCount(), 0);
    QVERIFY(view.trendValues(0).isEmpty());

    QList<QDateTime> times;
    for (int n = 0; n < 5; ++n) {
        QList<MeasurementValue> values = readingOf([n](int i) { return 100.0 * i + n; });
        if (n == 2) {
            values[5] = MeasurementValue{}; // invalid
            values[12] = MeasurementValue{QString(), kInf, true};
        }
        times.append(kStart.addMSecs(250 * n));
        view.recordReading(values, times.last().toMSecsSinceEpoch());
    }
    QCOMPARE(view.trendReadingCount(), 5);
    QCOMPARE(view.trendValues(0), (QList<double>{0, 1, 2, 3, 4}));
    QCOMPARE(view.trendValues(33), (QList<double>{3300, 3301, 3302, 3303, 3304}));
    const QList<double> five = view.trendValues(5);
    QCOMPARE(five.size(), 5);
    QVERIFY(std::isnan(five[2]));
    QCOMPARE(five[3], 503.0);
    QCOMPARE(view.trendValues(12)[2], kInf);
    QCOMPARE(view.trendTimes(), times);
    // Outside the reading there is nothing to follow.
    QVERIFY(view.trendValues(34).isEmpty());
    QVERIFY(view.trendValues(-1).isEmpty());

    // Kept as single-precision numbers: a reading's values are floats to begin with.
    view.recordReading(readingOf([](int) { return 0.1f; }), kStart.addSecs(10).toMSecsSinceEpoch());
    QCOMPARE(view.trendValues(7).last(), double(0.1f));
    // A short reading leaves the values it lacks invalid.
    view.recordReading(readingOf([](int) { return 1.0; }).mid(0, 3), kStart.addSecs(11).toMSecsSinceEpoch());
    QCOMPARE(view.trendValues(2).last(), 1.0);
    QVERIFY(std::isnan(view.trendValues(3).last()));
}

void TestTrend::ringKeepsTheNewest()
{
    MeasurementView view;
    const int total = int(TrendHistory::kCapacity) + 5;
    for (int n = 0; n < total; ++n)
        view.recordReading(readingOf([n](int i) { return i == 33 ? -double(n) : double(n); }),
                           kStart.addMSecs(n).toMSecsSinceEpoch());
    QCOMPARE(view.trendReadingCount(), qsizetype(10000));
    const QList<double> first = view.trendValues(0);
    const QList<double> last = view.trendValues(33);
    const QList<QDateTime> times = view.trendTimes();
    QCOMPARE(first.size(), 10000);
    for (int k = 0; k < 10000; ++k) {
        if (first[k] != double(k + 5) || last[k] != -double(k + 5) || times[k] != kStart.addMSecs(k + 5))
            QFAIL(qPrintable(QStringLiteral("reading %1 holds %2, %3 at %4")
                                 .arg(k)
                                 .arg(first[k])
                                 .arg(last[k])
                                 .arg(times[k].toString(Qt::ISODateWithMs))));
    }
}

void TestTrend::chooseIndices_data()
{
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QList<int>>("expected"); // what the trend follows afterwards
    QTest::addColumn<QString>("refused");     // a number the message names, empty when accepted

    const QList<int> before{1, 2};
    QTest::newRow("one") << QList<int>{5} << QList<int>{5} << QString();
    QTest::newRow("three") << QList<int>{0, 5, 12} << QList<int>{0, 5, 12} << QString();
    QTest::newRow("both ends") << QList<int>{33, 0} << QList<int>{33, 0} << QString();
    QTest::newRow("twice is once") << QList<int>{5, 0, 5} << QList<int>{5, 0} << QString();
    QTest::newRow("none") << QList<int>{} << QList<int>{} << QString();
    QTest::newRow("34") << QList<int>{34} << before << QStringLiteral("34");
    QTest::newRow("-1") << QList<int>{-1} << before << QStringLiteral("-1");
    QTest::newRow("one bad among good") << QList<int>{0, 40, 5} << before << QStringLiteral("40");
}

void TestTrend::chooseIndices()
{
    QFETCH(QList<int>, indices);
    QFETCH(QList<int>, expected);
    QFETCH(QString, refused);

    MeasurementView view;
    view.show();
    QCOMPARE(view.setTrendIndices({1, 2}), QString());
    const QString error = view.setTrendIndices(indices);
    QCOMPARE(view.trendIndices(), expected);
    QCOMPARE(view.trendPlot()->indices(), expected);
    if (refused.isEmpty()) {
        QCOMPARE(error, QString());
        QVERIFY(view.trendMessageLabel()->isHidden());
    } else {
        QVERIFY2(error.contains(QStringLiteral("Index %1 ").arg(refused)) && error.contains(QStringLiteral("0 to 33")),
                 qPrintable(error));
        QVERIFY(view.trendMessageLabel()->isVisible());
        QCOMPARE(view.trendMessageLabel()->text(), error);
        // A good list afterwards clears the message.
        QCOMPARE(view.setTrendIndices({3}), QString());
        QVERIFY(view.trendMessageLabel()->isHidden());
    }
}

void TestTrend::typedIndices_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("commas") << QStringLiteral("0, 5, 12") << QList<int>{0, 5, 12} << true;
    QTest::newRow("blanks") << QStringLiteral("0 5 12") << QList<int>{0, 5, 12} << true;
    QTest::newRow("stray separators") << QStringLiteral(" ,7 ,, 9, ") << QList<int>{7, 9} << true;
    QTest::newRow("last index") << QStringLiteral("33") << QList<int>{33} << true;
    QTest::newRow("nothing") << QString() << QList<int>{} << true;
    QTest::newRow("34") << QStringLiteral("0, 34") << QList<int>{1} << false;
    QTest::newRow("negative") << QStringLiteral("-3") << QList<int>{1} << false;
    QTest::newRow("a word") << QStringLiteral("0, five") << QList<int>{1} << false;
    QTest::newRow("a fraction") << QStringLiteral("1.5") << QList<int>{1} << false;
    QTest::newRow("beyond int") << QStringLiteral("99999999999") << QList<int>{1} << false;
}

void TestTrend::typedIndices()
{
    QFETCH(QString, typed);
    QFETCH(QList<int>, expected);
    QFETCH(bool, accepted);

    MeasurementView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.setTrendIndices({1}), QString());
    QLineEdit* edit = view.trendIndicesEdit();
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, typed);
    QTest::keyClick(edit, Qt::Key_Return);

    QCOMPARE(view.trendIndices(), expected);
    QCOMPARE(view.trendMessageLabel()->isVisible(), !accepted);
    if (!accepted) {
        QVERIFY(!view.trendMessageLabel()->text().isEmpty());
        QCOMPARE(edit->text(), typed); // left as typed, to be corrected
    }
}

void TestTrend::drawsEachChosenValue()
{
    MeasurementView view;
    for (int n = 0; n < 60; ++n)
        view.recordReading(readingOf([](int i) {
                               return i == 0 ? 1.0 : i == 5 ? 2.0 : i == 12 ? 3.0 : 50.0;
                           }),
                           kStart.addSecs(n).toMSecsSinceEpoch());
    QCOMPARE(view.setTrendIndices({0, 5, 12}), QString());
    const TrendImage trend = paint(view);

    // The axis holds the chosen values only (not the 50 of the others), in time from first to last.
    QVERIFY(trend.plot->axisMinimum() <= 1.0 && trend.plot->axisMaximum() >= 3.0 && trend.plot->axisMaximum() < 50.0);
    QCOMPARE(trend.plot->timeMinimum(), kStart.toMSecsSinceEpoch());
    QCOMPARE(trend.plot->timeMaximum(), kStart.addSecs(59).toMSecsSinceEpoch());
    const double chosen[] = {1.0, 2.0, 3.0};
    for (qsizetype k = 0; k < 3; ++k) {
        const QColor color = TrendPlot::seriesColor(k);
        for (int n : {0, 20, 40, 59}) {
            const QPointF p(trend.xOf(kStart.addSecs(n)), trend.yOf(chosen[k]));
            QVERIFY2(
                trend.colorNear(p, color),
                qPrintable(
                    QStringLiteral("value %1 not drawn at reading %2 (%3, %4)").arg(k).arg(n).arg(p.x()).arg(p.y())));
        }
        // Its own colour, nowhere near the other values' lines.
        const QPointF other(trend.xOf(kStart.addSecs(30)), trend.yOf(chosen[(k + 1) % 3]));
        QVERIFY(!trend.colorNear(other, color, 1));
    }
    QVERIFY(TrendPlot::seriesColor(0) != TrendPlot::seriesColor(1));
    QVERIFY(TrendPlot::seriesColor(1) != TrendPlot::seriesColor(2));
}

void TestTrend::drawsDriftAcrossTimeWithGaps()
{
    MeasurementView view;
    // Value 3 rises over a minute; readings 20 to 29 lost it (NaN, invalid or infinite).
    for (int n = 0; n < 60; ++n) {
        QList<MeasurementValue> values = readingOf([n](int) { return 0.5 + 0.01 * n; });
        if (n >= 20 && n < 30)
            values[3] = n % 3 == 0 ? MeasurementValue{} : MeasurementValue{QString(), n % 3 == 1 ? kNaN : kInf, true};
        view.recordReading(values, kStart.addSecs(n).toMSecsSinceEpoch());
    }
    QCOMPARE(view.setTrendIndices({3}), QString());
    const TrendImage trend = paint(view);
    const QColor color = TrendPlot::seriesColor(0);

    // Later readings higher up.
    double previous = trend.image.height();
    for (int n : {0, 10, 19, 30, 45, 59}) {
        const double middle = trend.middleOf(int(std::lround(trend.xOf(kStart.addSecs(n)))), color);
        QVERIFY2(middle >= 0 && middle < previous,
                 qPrintable(QStringLiteral("reading %1 at height %2").arg(n).arg(middle)));
        previous = middle;
    }
    // No line across the readings without the value.
    for (int x = int(trend.xOf(kStart.addSecs(19))) + 4; x <= int(trend.xOf(kStart.addSecs(30))) - 4; ++x)
        QVERIFY2(!trend.colorInColumn(x, color), qPrintable(QStringLiteral("line in the gap at x = %1").arg(x)));
    // The infinite values did not stretch the axis.
    QVERIFY(std::isfinite(trend.plot->axisMaximum()) && trend.plot->axisMaximum() < 2.0);
}

void TestTrend::breaksTheLineWhereReadingsPaused_data()
{
    QTest::addColumn<int>("before");    // readings before the pause
    QTest::addColumn<int>("spacingMs"); // between readings, on both sides of the pause
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<bool>("gap");
    QTest::newRow("a run stopped for five minutes, read every second") << 30 << 1000 << 300'000 << true;
    QTest::newRow("a 20/s stream, stopped for 3 s") << 40 << 50 << 3000 << true;
    QTest::newRow("read every second, one reading missed") << 8 << 1000 << 2000 << false;
    QTest::newRow("read every second, a slow reply of 4 s") << 30 << 1000 << 4000 << false;
    QTest::newRow("a 20/s stream, held up for 1 s") << 40 << 50 << 1000 << false;
}

// Readings far apart in time are not joined by a straight line that would look like drift: a pause of
// more than five times the readings' usual spacing, and of more than 2 s, leaves a gap. A late or missed
// reading or a short stall of a fast stream keeps the line whole.
void TestTrend::breaksTheLineWhereReadingsPaused()
{
    QFETCH(int, before);
    QFETCH(int, spacingMs);
    QFETCH(int, pauseMs);
    QFETCH(bool, gap);

    MeasurementView view;
    std::vector<QDateTime> times;
    QDateTime t = kStart;
    for (int n = 0; n < 2 * before; ++n) {
        times.push_back(t);
        view.recordReading(readingOf([n](int) { return 0.2 + 0.01 * n; }), t.toMSecsSinceEpoch());
        t = t.addMSecs(n == before - 1 ? pauseMs : spacingMs);
    }
    QCOMPARE(view.setTrendIndices({5}), QString());
    const TrendImage trend = paint(view);
    const QColor color = TrendPlot::seriesColor(0);
    const int from = int(trend.xOf(times[size_t(before - 1)])) + 4;
    const int to = int(trend.xOf(times[size_t(before)])) - 4;
    QVERIFY2(to - from >= 8, qPrintable(QStringLiteral("%1 to %2").arg(from).arg(to)));
    int drawn = 0;
    for (int x = from; x <= to; ++x)
        drawn += trend.colorInColumn(x, color) ? 1 : 0;
    QCOMPARE(drawn, gap ? 0 : to - from + 1);
    // Both sides of the pause are drawn as lines.
    for (const size_t n : {size_t(before / 2), size_t(before + before / 2)})
        QVERIFY(trend.colorNear(QPointF(trend.xOf(times[n]), trend.yOf(0.2 + 0.01 * double(n))), color));
}

// Ten thousand readings in 600 pixels: one unbroken line that still reaches every reading's extremes.
void TestTrend::drawsManyReadingsAsOneLine()
{
    MeasurementView view;
    const int count = int(TrendHistory::kCapacity);
    for (int n = 0; n < count; ++n) {
        // A slow wave with one spike far above it at the middle reading.
        const double v = n == count / 2 ? 10.0 : std::sin(n / 800.0);
        view.recordReading(readingOf([v](int) { return v; }), kStart.addMSecs(100 * qint64(n)).toMSecsSinceEpoch());
    }
    QCOMPARE(view.setTrendIndices({0}), QString());
    const TrendImage trend = paint(view);
    const QColor color = TrendPlot::seriesColor(0);
    const int left = int(std::ceil(trend.xOf(kStart)));
    const int right = int(trend.xOf(kStart.addMSecs(100 * qint64(count - 1))));
    for (int x = left; x <= right; ++x)
        QVERIFY2(trend.colorInColumn(x, color), qPrintable(QStringLiteral("the line breaks at x = %1").arg(x)));
    QVERIFY(trend.colorNear(QPointF(trend.xOf(kStart.addMSecs(100 * qint64(count / 2))), trend.yOf(10.0)), color));
}

void TestTrend::redrawsOnlyWhileOpenAndOncePerFrame()
{
    MeasurementView view;
    QCOMPARE(view.setTrendIndices({0, 1}), QString());
    PaintCounter counter(view.trendPlot());
    const auto flood = [&view](int from) {
        for (int n = from; n < from + 1000; ++n)
            view.recordReading(readingOf([n](int) { return double(n); }), kStart.addMSecs(n).toMSecsSinceEpoch());
    };

    // Closed: readings are kept, nothing is drawn.
    flood(0);
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);
    QCOMPARE(view.trendReadingCount(), 1000);

    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_VERIFY(counter.paints >= 1);
    counter.paints = 0;
    // A thousand readings in one pass of the event loop are one drawing, not a thousand.
    flood(1000);
    QCOMPARE(counter.paints, 0);
    QTRY_VERIFY(counter.paints >= 1);
    QVERIFY2(counter.paints <= 2, qPrintable(QString::number(counter.paints)));
    QCOMPARE(view.trendReadingCount(), 2000);
}

// The window gives the trend every reading of the session, also those that arrive while the view is
// closed and that the latest-reading table skips.
void TestTrend::followsEveryReadingOfTheWindow()
{
    drav::sim::Options options;
    options.floodCount = 50;
    options.floodBodyLength = drav::sim::kMeasurementBodyLength;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    QSignalSpy decoded(dlg.get(), &CTest_DRAVDlg::measurementDecoded);
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(decoded.size(), 50);

    MeasurementView* view = dlg->measurementView();
    QVERIFY(view->isHidden());
    QCOMPARE(view->readingCount(), 0);
    QCOMPARE(view->trendReadingCount(), 50);
    // Value 0 of a flood reading carries its number, 1 to 50, as the bits of a float.
    const QList<double> numbers = view->trendValues(0);
    const QList<double> curve = view->trendValues(20);
    for (int n = 0; n < 50; ++n) {
        QCOMPARE(numbers[n], double(std::bit_cast<float>(std::uint32_t(n + 1))));
        const auto values = decoded[n].at(0).value<QList<MeasurementValue>>();
        QCOMPARE(curve[n], double(float(values[20].value)));
    }
    const QList<QDateTime> times = view->trendTimes();
    for (int n = 1; n < 50; ++n)
        QVERIFY(times[n - 1] <= times[n]);
}

QTEST_MAIN(TestTrend)
#include "tst_trend.moc"
