// SPDX-License-Identifier: MIT
#include "window/MeasurementView.h"

#include "engine/ReadingRecorder.h"
#include "platform/FileDialog.h"
#include "platform/MessageBox.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPolygonF>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace {

// Fills a window with the latest reading (a plot against the index, a spectrum against wavelength,
// a table, the colour and its verdict) and follows chosen values over the kept readings.
// `showReadingNow` passes a reading both to the history and to the widgets, while `recordReading`
// feeds the history alone and `showReading` the widgets alone. The trend plot reads the view's
// history at each paint, so new readings need no more than a repaint. `applyColourSetup` must run
// after a change of the standards file or the standard: it renews the setup that the spectrum, the
// verdict, the trend's colour series and the recorder's extra columns share.
constexpr int kTopMargin = 12;
constexpr int kRightMargin = 16;
constexpr int kIndexLabelStep = 5;
constexpr double kMarkerRadius = 2.5;

// A value marked valid can still be infinite or NaN. Both plots of a single reading leave such a
// value out of the scale and break the line there, so one test has to serve both places.
bool drawable(const drav::MeasurementValue& v)
{
    return v.valid && std::isfinite(v.value);
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw)
{
    // `raw` must be positive and finite, or the logarithm gives no usable power. For 0.36 the
    // logarithm is about -0.44, so the magnitude is 0.1, the normalized value 3.6 and the step
    // 0.5.
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double normalized = raw / magnitude;
    if (normalized <= 1.0)
        return magnitude;
    if (normalized <= 2.0)
        return 2.0 * magnitude;
    if (normalized <= 5.0)
        return 5.0 * magnitude;
    return 10.0 * magnitude;
}

// The defaults are a ready axis from 0 to 1 in five steps, used by the plots while they have no
// finite value to scale to.
struct AxisScale {
    double min = 0.0;
    double max = 1.0;
    double step = 0.2;
};

// An axis from `lo` to `hi` (finite, lo <= hi) that ends on whole steps of 1, 2 or 5 times a power of ten.
AxisScale niceScale(double lo, double hi)
{
    // A flat series, or one whose spread is lost in the precision of its size, gets a band around it.
    const double largest = std::max(std::abs(lo), std::abs(hi));
    // Without the band, equal ends would ask `niceStep` for the logarithm of zero. A flat series
    // at 50 gets 45 to 55, then a step of 2 and an axis from 44 to 56. All zeros get -1 to 1, as a
    // tenth of zero would be no band at all.
    if (hi - lo <= largest * 1e-6) {
        // Halving before adding keeps the centre finite for two values near the largest double.
        // The band's ends are clamped for the same reason.
        const double centre = lo / 2 + hi / 2;
        const double half = centre == 0.0 ? 1.0 : std::abs(centre) * 0.1;
        constexpr double largestDouble = std::numeric_limits<double>::max();
        lo = std::max(centre - half, -largestDouble);
        hi = std::min(centre + half, largestDouble);
    }
    // Spans are taken of halves: a single-precision reading is far from overflow, but a double of
    // the largest size on each side would make the plain difference infinite.
    AxisScale scale;
    // Half the span over 2.5 is a fifth of the span. For 12 to 47 that is (23.5 - 6) / 2.5 = 7,
    // which becomes a step of 10, and the ends round outwards to 10 and 50.
    scale.step = niceStep((hi / 2 - lo / 2) / 2.5);
    scale.min = std::floor(lo / scale.step) * scale.step;
    scale.max = std::ceil(hi / scale.step) * scale.step;
    // Rounding outwards can overflow for very large values. The data's own ends then serve as the
    // axis, so that callers can divide by its span. The negated comparison also catches NaN.
    if (!std::isfinite(scale.min) || !std::isfinite(scale.max) || !(scale.max > scale.min)) {
        scale.min = lo;
        scale.max = hi;
    }
    return scale;
}

struct Tick {
    double value;
    QString label;
};

// Ticks at the whole multiples of the step inside the axis, so that zero is exactly zero. The scale
// keeps about five steps between the axis ends; the cap only guards against a scale that went wrong.
QList<Tick> ticks(double axisMin, double axisMax, double step)
{
    QList<Tick> out;
    // The small slack keeps an end that is a multiple of the step but came out a rounding error
    // off, such as 4.9999999999 steps instead of 5.
    const double first = std::ceil(axisMin / step - 1e-9);
    const double last = std::floor(axisMax / step + 1e-9);
    if (!std::isfinite(first) || !std::isfinite(last) || last < first || last - first > 50)
        return out;
    // Enough digits to tell neighbouring ticks apart, also far from zero (1e38 in steps of 1e32).
    const double largest = std::max(std::abs(axisMin), std::abs(axisMax));
    // The digits are those of the largest value counted in steps, plus three. For 10 to 50 in
    // steps of 10 the ratio is 5 and the precision 4; for 1e38 in steps of 1e32 the ratio is a
    // million and the precision 9.
    const int precision = std::clamp(3 + int(std::ceil(std::log10(std::max(largest / step, 1.0)))), 3, 12);
    // `k` counts whole steps, and each value is multiplied out afresh. Adding the step repeatedly
    // would gather rounding errors and could label a near-zero value in place of 0.
    for (double k = first; k <= last; ++k) {
        const double value = k * step;
        out.append(Tick{value, QString::number(value, 'g', precision)});
    }
    return out;
}

// Steps of the time axis, in milliseconds.
constexpr qint64 kTimeSteps[] = {1,      2,      5,       10,      20,      50,       100,      200,      500,
                                 1000,   2000,   5000,    10000,   15000,   30000,    60000,    120000,   300000,
                                 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000, 43200000, 86400000};

struct TimeTick {
    qint64 msecs;
    QString label;
};

// Ticks at whole steps of local time between `from` and `to`, as many as fit labels of `labelWidth`
// into `width` pixels.
QList<TimeTick> timeTicks(qint64 from, qint64 to, double width, int labelWidth)
{
    QList<TimeTick> out;
    // How many labels fit side by side with 24 pixels between them, and at least one. With 600
    // pixels and labels of 76 the answer is 6.
    const double fit = std::max(1.0, width / double(labelWidth + 24));
    qint64 step = kTimeSteps[std::size(kTimeSteps) - 1];
    // The first step that fits is taken, so the table must stay in ascending order. For 60 seconds
    // and room for 6 labels, 5000 ms would need 12 and 10000 ms needs 6, so the ticks stand ten
    // seconds apart. If nothing fits, the step stays at one day.
    for (const qint64 candidate : kTimeSteps) {
        if (double(to - from) / double(candidate) <= fit) {
            step = candidate;
            break;
        }
    }
    // Whole minutes and hours of local time, also where the zone is half an hour off UTC.
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(from).offsetFromUtc()) * 1000;
    // Plain division rounds towards zero, which for times before the epoch would be upwards. This
    // one rounds down there too: -1 by 5 gives -1, not 0.
    const auto floorDiv = [](qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    const QString format = step < 1000 ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss");
    // The time is moved to local time, rounded down to a whole step and moved back. In a zone 5:30
    // ahead, hourly ticks from 10:10 local time round down to 10:00, which lies before `from`, so
    // the first tick is 11:00 local time.
    qint64 first = floorDiv(from + offset, step) * step - offset;
    if (first < from)
        first += step;
    // The step is normally chosen so that few ticks result, but a span of many days falls back to
    // daily steps whatever the width. The cap bounds the list in that case.
    for (qint64 t = first; t <= to && out.size() < 100; t += step)
        out.append(TimeTick{t, QDateTime::fromMSecsSinceEpoch(t).toString(format)});
    return out;
}

// A double as the float the trend keeps; beyond the float range it is an infinity, as a float would read.
float keptValue(double value)
{
    constexpr double largest = std::numeric_limits<float>::max();
    // The range is checked before the conversion because converting a double beyond the float
    // range is undefined in C++. NaN fails both comparisons and passes through as NaN.
    if (value > largest)
        return std::numeric_limits<float>::infinity();
    if (value < -largest)
        return -std::numeric_limits<float>::infinity();
    return float(value);
}

} // namespace

// --- TrendHistory ---

void TrendHistory::append(const QList<drav::MeasurementValue>& values, qint64 msecsSinceEpoch)
{
    // The storage for the full capacity is taken at the first reading, so a view that never gets
    // one does not pay for it, and later appends do not allocate.
    if (m_values.empty()) {
        m_values.resize(size_t(kCapacity) * drav::kMeasurementValueCount);
        m_times.resize(size_t(kCapacity));
    }
    // While there is room the reading goes behind the newest; once full it overwrites the oldest,
    // at `m_first`. The slot must be worked out before the size and `m_first` change below. Either
    // way, reading number n (from 0) lands in slot n modulo the capacity, which `updateColour`
    // relies on.
    const size_t at = m_size < kCapacity ? slot(m_size) : size_t(m_first);
    float* row = &m_values[at * drav::kMeasurementValueCount];
    // Each row has the full number of values. A short reading is filled up with NaN, which the
    // trend draws as a gap, and values beyond the row's length are dropped.
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        const bool present = i < values.size() && values[i].valid;
        row[i] = present ? keptValue(values[i].value) : std::numeric_limits<float>::quiet_NaN();
    }
    m_times[at] = msecsSinceEpoch;
    ++m_appended;
    if (m_size < kCapacity)
        ++m_size;
    else
        m_first = (m_first + 1) % kCapacity;
}

// Nothing is computed here: setting the mark back to 0 makes the next `updateColour` take the kept
// readings through the new function. Changing the setup several times in a row therefore costs no
// more than one recomputation.
void TrendHistory::setColourOf(ColourOf colourOf)
{
    m_colourOf = std::move(colourOf);
    m_colourUpTo = 0;
}

// Brings the colours up to date with the readings and does no work when nothing was added since.
// It must be called before a colour series is read, as `layOut` and `trendSeriesValues` do;
// appending a reading alone leaves its colour uncomputed.
void TrendHistory::updateColour() const
{
    if (m_colour.empty())
        m_colour.resize(size_t(kCapacity) * 4, std::numeric_limits<float>::quiet_NaN());
    // Starts at the first reading without a colour, but no earlier than the oldest one kept. With
    // 10 kept out of 25 appended and colours done up to 12, it starts at 15, because 12 to 14 are
    // already overwritten.
    for (qint64 t = std::max(m_colourUpTo, m_appended - qint64(m_size)); t < m_appended; ++t) {
        const size_t at = size_t(t % kCapacity);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::array<float, 4> colour = m_colourOf ? m_colourOf(&m_values[at * drav::kMeasurementValueCount])
                                                       : std::array<float, 4>{nan, nan, nan, nan};
        // Four floats per slot, in the order the function returns them: L, a, b, ΔE. Writing them
        // also when there is no function or no colour replaces what an overwritten reading left in
        // the slot.
        std::copy(colour.begin(), colour.end(), m_colour.begin() + std::ptrdiff_t(at * 4));
    }
    m_colourUpTo = m_appended;
}

// --- MeasurementPlot ---

MeasurementPlot::MeasurementPlot(QWidget* parent) : QWidget(parent)
{
    // With this attribute Qt does not clear the background first, so `paintEvent` has to fill the
    // whole widget before it draws anything.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QColor MeasurementPlot::seriesColor()
{
    return QColor(0, 90, 200);
}

QSize MeasurementPlot::sizeHint() const
{
    return {520, 300};
}

QSize MeasurementPlot::minimumSizeHint() const
{
    return {240, 140};
}

// The scale is worked out here and not in the paint, since it changes only with the values.
// `update` merely asks for a repaint, so several readings arriving together may be painted once.
void MeasurementPlot::setValues(const QList<drav::MeasurementValue>& values)
{
    m_values = values;
    updateScale();
    update();
}

// The first drawable value sets both ends, so the axis fits the data and is not pulled to zero.
// `m_haveFinite` serves as the mark for that first value here, and afterwards tells the paint
// whether there is a series to draw.
void MeasurementPlot::updateScale()
{
    double lo = 0.0;
    double hi = 0.0;
    m_haveFinite = false;
    for (const drav::MeasurementValue& v : std::as_const(m_values)) {
        if (!drawable(v))
            continue;
        lo = m_haveFinite ? std::min(lo, v.value) : v.value;
        hi = m_haveFinite ? std::max(hi, v.value) : v.value;
        m_haveFinite = true;
    }
    const AxisScale scale = m_haveFinite ? niceScale(lo, hi) : AxisScale{};
    m_axisMin = scale.min;
    m_axisMax = scale.max;
    m_tickStep = scale.step;
}

// The margin depends on the tick labels, hence on the scale, so `updateScale` has to come first.
// Labels end 6 pixels left of the axis, which leaves the other 6 of the 12 as space at the
// widget's edge.
int MeasurementPlot::leftMargin() const
{
    const QFontMetrics metrics(font());
    int widest = metrics.horizontalAdvance(QStringLiteral("0"));
    for (const Tick& tick : ticks(m_axisMin, m_axisMax, m_tickStep))
        widest = std::max(widest, metrics.horizontalAdvance(tick.label));
    return widest + 12;
}

QRectF MeasurementPlot::plotArea() const
{
    const QFontMetrics metrics(font());
    const int bottomMargin = metrics.height() + 10;
    const int left = leftMargin();
    // Width and height are kept at 1 or more, so a window squeezed smaller than its margins does
    // not give an inverted area.
    return QRectF(left, kTopMargin, std::max(1, width() - left - kRightMargin),
                  std::max(1, height() - kTopMargin - bottomMargin));
}

void MeasurementPlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRectF area = plotArea();
    const QColor textColor = palette().color(QPalette::Text);
    const QColor gridColor = palette().color(QPalette::Mid);
    const QFontMetrics metrics(font());

    const auto count = m_values.size();
    // At least 1, so that a reading with a single value does not divide by zero; that value then
    // sits on the left edge.
    const double lastIndex = double(std::max<qsizetype>(count - 1, 1));
    const auto xFor = [&](double index) { return area.left() + area.width() * index / lastIndex; };
    // Halves are used as in `niceScale`, so that an axis between very large values of opposite
    // sign does not overflow. On an axis from 10 to 50 the value 20 gives (10 - 5) / 20, a quarter
    // of the height above the bottom edge.
    const double halfSpan = m_axisMax / 2 - m_axisMin / 2;
    const auto yFor
        = [&](double value) { return area.bottom() - (value / 2 - m_axisMin / 2) / halfSpan * area.height(); };

    // Grid and value labels.
    painter.setPen(QPen(gridColor, 1, Qt::DotLine));
    const QList<Tick> valueTicks = ticks(m_axisMin, m_axisMax, m_tickStep);
    for (const Tick& tick : valueTicks) {
        const double y = yFor(tick.value);
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    // With an empty reading the mark at index 0 is still drawn, so the plot keeps its frame. A
    // reading of 34 values gets marks at 0, 5 and so on up to 30.
    for (qsizetype i = 0; i < std::max<qsizetype>(count, 2); i += kIndexLabelStep) {
        const double x = xFor(double(i));
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    }
    painter.setPen(textColor);
    for (const Tick& tick : valueTicks) {
        const QRectF box(0, yFor(tick.value) - metrics.height() / 2.0, area.left() - 6, metrics.height());
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, tick.label);
    }
    for (qsizetype i = 0; i < std::max<qsizetype>(count, 2); i += kIndexLabelStep) {
        const QRectF box(xFor(double(i)) - 30, area.bottom() + 4, 60, metrics.height());
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, QString::number(i));
    }

    // Axes.
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    painter.drawLine(area.bottomLeft(), area.topLeft());

    // The grid and axes are already painted, so the message stands inside an empty frame. The
    // return also keeps values that are not finite from reaching the drawing below.
    if (!m_haveFinite) {
        painter.drawText(area, Qt::AlignCenter,
                         count == 0 ? tr("No reading yet") : tr("No valid values in this reading"));
        return;
    }

    // The series: runs of drawable values joined by lines, a gap at every other value.
    painter.setRenderHint(QPainter::Antialiasing);
    // The clip is wider than the area by a marker's radius and a pixel, so that markers of values
    // on the edges are drawn whole.
    painter.setClipRect(area.adjusted(-kMarkerRadius - 1, -kMarkerRadius - 1, kMarkerRadius + 1, kMarkerRadius + 1));
    painter.setPen(QPen(seriesColor(), 2));
    painter.setBrush(seriesColor());
    QPolygonF run;
    // A run of one point needs no line, because its marker is drawn on its own. With values 0 and
    // 1 good, 2 bad and 3 good, a line joins 0 and 1 while 3 stands alone.
    const auto flush = [&] {
        if (run.size() > 1)
            painter.drawPolyline(run);
        run.clear();
    };
    for (qsizetype i = 0; i < count; ++i) {
        const drav::MeasurementValue& v = m_values[i];
        if (!drawable(v)) {
            flush();
            continue;
        }
        const QPointF point(xFor(double(i)), yFor(v.value));
        run.append(point);
        painter.drawEllipse(point, kMarkerRadius, kMarkerRadius);
    }
    // A run that reaches the last value meets no gap to end it, so it is drawn here.
    flush();
}

// --- SpectrumPlot ---

SpectrumPlot::SpectrumPlot(QWidget* parent) : QWidget(parent)
{
    // As in the plot against the index, the paint must cover the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QColor SpectrumPlot::seriesColor()
{
    return QColor(140, 40, 160);
}

QSize SpectrumPlot::sizeHint() const
{
    return {520, 220};
}

QSize SpectrumPlot::minimumSizeHint() const
{
    return {240, 60};
}

// Picks the spectrum out of the reading: band 0 is the value at the layout's `firstValue`, and the
// rest follow in order. The layout is kept beside the values, because the paint asks it for each
// band's wavelength; the two must be set together.
void SpectrumPlot::setSpectrum(const drav::colour::SpectralLayout& layout, const QList<drav::MeasurementValue>& values)
{
    m_layout = layout;
    m_values.clear();
    // There is one entry per band even when the reading ends early; the missing ones become
    // default values. Dropping them instead would break the match between position and band.
    for (int band = 0; band < layout.count(); ++band) {
        const int at = layout.firstValue() + band;
        m_values.append(at < values.size() ? values[at] : drav::MeasurementValue{});
    }
    // Reflectance from zero up: a dark tile is not stretched to look like a bright one.
    double lo = 0.0;
    // Starting from 0 and 1 keeps both on the axis; values beyond only widen it. With a highest
    // value of 1.13 the raw step 0.226 becomes 0.5, and the axis runs from 0 to 1.5.
    double hi = 1.0;
    m_haveFinite = false;
    for (const drav::MeasurementValue& v : std::as_const(m_values)) {
        if (!drawable(v))
            continue;
        lo = std::min(lo, v.value);
        hi = std::max(hi, v.value);
        m_haveFinite = true;
    }
    const AxisScale scale = niceScale(lo, hi);
    m_axisMin = scale.min;
    m_axisMax = scale.max;
    m_tickStep = scale.step;
    update();
}

QRectF SpectrumPlot::plotArea() const
{
    const QFontMetrics metrics(font());
    int widest = metrics.horizontalAdvance(QStringLiteral("0"));
    for (const Tick& tick : ticks(m_axisMin, m_axisMax, m_tickStep))
        widest = std::max(widest, metrics.horizontalAdvance(tick.label));
    const int left = widest + 12;
    const int bottom = metrics.height() + 10;
    // Room for half of the last wavelength's label, which is centred on the right edge.
    const int right = std::max(kRightMargin, metrics.horizontalAdvance(tr("%1 nm").arg(m_layout.endNm())) / 2 + 4);
    return QRectF(left, kTopMargin, std::max(1, width() - left - right), std::max(1, height() - kTopMargin - bottom));
}

void SpectrumPlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRectF area = plotArea();
    const QColor textColor = palette().color(QPalette::Text);
    const QColor gridColor = palette().color(QPalette::Mid);
    const QFontMetrics metrics(font());

    const double first = m_layout.startNm();
    // At least 1, so that a layout whose ends are equal does not divide by zero.
    const double span = std::max(1, m_layout.endNm() - m_layout.startNm());
    const auto xFor = [&](double nm) { return area.left() + area.width() * (nm - first) / span; };
    const double halfSpan = m_axisMax / 2 - m_axisMin / 2;
    const auto yFor
        = [&](double value) { return area.bottom() - (value / 2 - m_axisMin / 2) / halfSpan * area.height(); };

    // Wavelength marks every 50 nm (every step when the steps are wider), labelled in nm.
    const int markStep = std::max(50, m_layout.stepNm());
    // The first multiple of the mark step at or above the start, so that labels are round numbers.
    // From 380 nm with marks every 50, 7.6 rounds up to 8 and the first mark is 400. `first` is a
    // double, which keeps the division from being cut to a whole number.
    const int firstMark = int(std::ceil(first / markStep)) * markStep;
    const QList<Tick> valueTicks = ticks(m_axisMin, m_axisMax, m_tickStep);
    painter.setPen(QPen(gridColor, 1, Qt::DotLine));
    for (const Tick& tick : valueTicks)
        painter.drawLine(QPointF(area.left(), yFor(tick.value)), QPointF(area.right(), yFor(tick.value)));
    for (int nm = firstMark; nm <= m_layout.endNm(); nm += markStep)
        painter.drawLine(QPointF(xFor(nm), area.top()), QPointF(xFor(nm), area.bottom()));
    painter.setPen(textColor);
    for (const Tick& tick : valueTicks) {
        const QRectF box(0, yFor(tick.value) - metrics.height() / 2.0, area.left() - 6, metrics.height());
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, tick.label);
    }
    for (int nm = firstMark; nm <= m_layout.endNm(); nm += markStep) {
        const QRectF box(xFor(nm) - 40, area.bottom() + 4, 80, metrics.height());
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, tr("%1 nm").arg(nm));
    }
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    painter.drawLine(area.bottomLeft(), area.topLeft());

    if (!m_haveFinite) {
        painter.drawText(area, Qt::AlignCenter,
                         m_values.isEmpty() ? tr("No reading yet") : tr("No valid values in this spectrum"));
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(area.adjusted(-kMarkerRadius - 1, -kMarkerRadius - 1, kMarkerRadius + 1, kMarkerRadius + 1));
    painter.setPen(QPen(seriesColor(), 2));
    painter.setBrush(seriesColor());
    QPolygonF run;
    const auto flush = [&] {
        if (run.size() > 1)
            painter.drawPolyline(run);
        run.clear();
    };
    for (int band = 0; band < int(m_values.size()); ++band) {
        const drav::MeasurementValue& v = m_values[band];
        if (!drawable(v)) {
            flush();
            continue;
        }
        // The point is placed by the band's wavelength and not by its position in the reading, so
        // the curve agrees with the labelled marks.
        const QPointF point(xFor(m_layout.wavelength(band)), yFor(v.value));
        run.append(point);
        painter.drawEllipse(point, kMarkerRadius, kMarkerRadius);
    }
    flush();
}

// --- TrendPlot ---

TrendPlot::TrendPlot(TrendHistory* history, QWidget* parent) : QWidget(parent), m_history(history)
{
    // Besides the opaque painting, note that the plot keeps just a pointer to the history, which
    // belongs to the view. It is read in each paint, so whoever appends a reading has to ask for
    // the repaint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The colour follows the place in the chosen list, not the value's index, so the first series is
// blue whichever value it is. From the ninth on, the colours repeat. The legend and the lines must
// pass the same position to agree.
QColor TrendPlot::seriesColor(qsizetype position)
{
    static const QColor colors[] = {
        QColor(0, 90, 200),   QColor(220, 110, 0), QColor(0, 150, 70),   QColor(200, 30, 60),
        QColor(120, 60, 190), QColor(0, 150, 160), QColor(150, 100, 40), QColor(210, 60, 170),
    };
    return colors[size_t(position) % std::size(colors)];
}

// Tells how long a pause must be to break the line: a multiple of the usual spacing, but not below
// a fixed minimum. The median is the usual spacing because a few long pauses hardly move it: for
// 1000, 1000, 1000 and 60000 ms it is 1000, where the mean would be 16000.
qint64 TrendPlot::gapMs(const TrendHistory& history)
{
    std::vector<qint64> spacings;
    // An empty history would give -1, which as a `size_t` is an enormous number, so it is held at
    // 0.
    spacings.reserve(size_t(std::max<qsizetype>(0, history.size() - 1)));
    for (qsizetype i = 1; i < history.size(); ++i)
        spacings.push_back(history.timeAt(i) - history.timeAt(i - 1));
    if (spacings.empty())
        return kMinGapMs;
    const auto middle = spacings.begin() + std::ptrdiff_t(spacings.size() / 2);
    // This puts the middle element in its place without sorting the rest, which is enough for the
    // median of a long history. `middle` stays valid as the elements only swap places; for an even
    // count it is the upper of the two middle ones.
    std::nth_element(spacings.begin(), middle, spacings.end());
    return std::max(kMinGapMs, kGapSpacings * *middle);
}

QSize TrendPlot::sizeHint() const
{
    return {520, 300};
}

QSize TrendPlot::minimumSizeHint() const
{
    return {240, 140};
}

// The list is taken as it comes. The view has already checked the range and dropped repeats before
// it calls this.
void TrendPlot::setIndices(const QList<int>& indices)
{
    m_indices = indices;
    update();
}

QString TrendPlot::seriesName(int series)
{
    switch (series) {
    case TrendHistory::kColourL:
        return QStringLiteral("L*");
    case TrendHistory::kColourA:
        return QStringLiteral("a*");
    case TrendHistory::kColourB:
        return QStringLiteral("b*");
    case TrendHistory::kColourDeltaE:
        return QStringLiteral("ΔE");
    default:
        return tr("value %1").arg(series);
    }
}

// Works out the axes, the time span and the drawing area from the history as it is now. It runs at
// the start of each paint, since readings are appended without telling the plot, and later steps
// of the paint rely on the members it sets.
void TrendPlot::layOut()
{
    const qsizetype count = m_history->size();
    // Colours are brought up to date only when a colour series is being followed, which spares a
    // stream of readings that cost otherwise. It has to happen before `valueAt` is called below.
    if (std::any_of(m_indices.begin(), m_indices.end(), [](int i) { return i >= TrendHistory::kColourL; }))
        m_history->updateColour();
    double lo = 0.0;
    double hi = 0.0;
    m_haveFinite = false;
    // The chosen series share one value axis, so its ends are searched over all of them. Gaps
    // (NaN) and values beyond the float range (infinities) are passed over, or they would spoil
    // the scale.
    for (const int index : std::as_const(m_indices)) {
        for (qsizetype i = 0; i < count; ++i) {
            const float v = m_history->valueAt(i, index);
            if (!std::isfinite(v))
                continue;
            lo = m_haveFinite ? std::min(lo, double(v)) : double(v);
            hi = m_haveFinite ? std::max(hi, double(v)) : double(v);
            m_haveFinite = true;
        }
    }
    const AxisScale scale = m_haveFinite ? niceScale(lo, hi) : AxisScale{};
    m_axisMin = scale.min;
    m_axisMax = scale.max;
    m_tickStep = scale.step;

    // The kept readings from the first to the last; a second at least, so that the first readings of a
    // session start at the left and move across.
    m_timeMin = count > 0 ? m_history->timeAt(0) : QDateTime::currentMSecsSinceEpoch();
    // The minimum of one second also keeps the time span from being zero, by which the paint
    // divides. It covers a single reading, and a clock set back so that the last time lies before
    // the first.
    m_timeMax = std::max(count > 0 ? m_history->timeAt(count - 1) : m_timeMin, m_timeMin + 1000);

    const QFontMetrics metrics(font());
    int widest = metrics.horizontalAdvance(QStringLiteral("0"));
    for (const Tick& tick : ticks(m_axisMin, m_axisMax, m_tickStep))
        widest = std::max(widest, metrics.horizontalAdvance(tick.label));
    const int left = widest + 12;
    const int top = metrics.height() + 12; // the legend
    const int bottom = metrics.height() + 10;
    m_area = QRectF(left, top, std::max(1, width() - left - kRightMargin), std::max(1, height() - top - bottom));
}

void TrendPlot::paintEvent(QPaintEvent*)
{
    layOut();
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRectF area = m_area;
    const QColor textColor = palette().color(QPalette::Text);
    const QColor gridColor = palette().color(QPalette::Mid);
    const QFontMetrics metrics(font());

    const double timeSpan = double(m_timeMax - m_timeMin);
    const auto xFor = [&](qint64 t) { return area.left() + area.width() * double(t - m_timeMin) / timeSpan; };
    const double halfSpan = m_axisMax / 2 - m_axisMin / 2;
    const auto yFor
        = [&](double value) { return area.bottom() - (value / 2 - m_axisMin / 2) / halfSpan * area.height(); };

    // Grid and labels of both axes.
    const QList<Tick> valueTicks = ticks(m_axisMin, m_axisMax, m_tickStep);
    // The label width is measured with milliseconds, the longer of the two formats, because the
    // step and with it the format are not known until the ticks are chosen.
    const QList<TimeTick> timeMarks
        = timeTicks(m_timeMin, m_timeMax, area.width(), metrics.horizontalAdvance(QStringLiteral("00:00:00.000")));
    painter.setPen(QPen(gridColor, 1, Qt::DotLine));
    for (const Tick& tick : valueTicks)
        painter.drawLine(QPointF(area.left(), yFor(tick.value)), QPointF(area.right(), yFor(tick.value)));
    for (const TimeTick& tick : timeMarks)
        painter.drawLine(QPointF(xFor(tick.msecs), area.top()), QPointF(xFor(tick.msecs), area.bottom()));
    painter.setPen(textColor);
    for (const Tick& tick : valueTicks) {
        const QRectF box(0, yFor(tick.value) - metrics.height() / 2.0, area.left() - 6, metrics.height());
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, tick.label);
    }
    for (const TimeTick& tick : timeMarks) {
        const QRectF box(xFor(tick.msecs) - 60, area.bottom() + 4, 120, metrics.height());
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, tick.label);
    }
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    painter.drawLine(area.bottomLeft(), area.topLeft());

    // The legend above the area: a stroke of each colour and the value's index.
    double legendX = area.left();
    const double legendY = kTopMargin / 2.0 + metrics.height() / 2.0;
    // The loop goes by position, as the drawing loop below does, so a stroke here has the colour
    // of its line there. Each entry takes a 16 pixel stroke, a gap of 4, the text and 14 pixels
    // before the next.
    for (qsizetype k = 0; k < m_indices.size(); ++k) {
        painter.setPen(QPen(seriesColor(k), 3));
        painter.drawLine(QPointF(legendX, legendY), QPointF(legendX + 16, legendY));
        painter.setPen(textColor);
        const QString label = seriesName(m_indices[k]);
        painter.drawText(QPointF(legendX + 20, legendY + metrics.ascent() / 2.0 - 1), label);
        legendX += 20 + metrics.horizontalAdvance(label) + 14;
    }

    const qsizetype count = m_history->size();
    if (m_indices.isEmpty() || count == 0 || !m_haveFinite) {
        painter.drawText(area, Qt::AlignCenter,
                         m_indices.isEmpty() ? tr("Choose values by index above, for example 0, 5, 12")
                             : count == 0    ? tr("No reading yet")
                                             : tr("No valid values of these indices yet"));
        return;
    }

    // Each value: runs of finite values joined by lines, a gap at every other. Within one pixel column a
    // run keeps at most four points (where it enters, its lowest, its highest, where it leaves), so ten
    // thousand readings draw as quickly as a few hundred.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(area.adjusted(-kMarkerRadius - 1, -kMarkerRadius - 1, kMarkerRadius + 1, kMarkerRadius + 1));
    // Markers are 5 pixels wide, so they are drawn only while there are about 6 pixels for each
    // reading. An area 600 pixels wide shows them for up to 100 readings.
    const bool markers = double(count) * 6 <= area.width();
    // Taken once for the paint, as it goes through the whole history; the pauses are the same for
    // each series.
    const qint64 gap = gapMs(*m_history);
    for (qsizetype k = 0; k < m_indices.size(); ++k) {
        const int index = m_indices[k];
        painter.setPen(QPen(seriesColor(k), 1.5));
        painter.setBrush(seriesColor(k));
        QPolygonF run;
        // No real pixel column has this number, so the first point of a run opens a new column.
        qint64 column = LLONG_MIN;
        QPointF entered;
        QPointF left;
        double lowest = 0.0;
        double highest = 0.0;
        int inColumn = 0;
        // Completes the current column. The entering point is already in the run, so a column with
        // one point adds nothing. For y values 50, 42, 61 and 55 the run holds 50 and gets 42, 61
        // and 55. `lowest` is the smallest y, which on the screen is the top.
        const auto endColumn = [&] {
            if (inColumn > 1) {
                run << QPointF(entered.x(), lowest) << QPointF(entered.x(), highest) << left;
            }
            inColumn = 0;
        };
        // The column is closed first, or its extremes would be missing from the line. A run of one
        // point has no line and would not show when markers are off, hence the circle. Resetting
        // `column` makes the next run start with a point of its own, even when it begins in the
        // same pixel column.
        const auto endRun = [&] {
            endColumn();
            if (run.size() > 1)
                painter.drawPolyline(run);
            else if (run.size() == 1)
                painter.drawEllipse(run.front(), kMarkerRadius, kMarkerRadius); // a lone reading
            run.clear();
            column = LLONG_MIN;
        };
        for (qsizetype i = 0; i < count; ++i) {
            // A long pause breaks the line even between two good values, so that the plot does not
            // suggest readings where there were none. This comes before the value is looked at,
            // because the pause belongs to the reading's time.
            if (i > 0 && m_history->timeAt(i) - m_history->timeAt(i - 1) > gap)
                endRun();
            const float v = m_history->valueAt(i, index);
            if (!std::isfinite(v)) {
                endRun();
                continue;
            }
            const QPointF point(xFor(m_history->timeAt(i)), yFor(double(v)));
            if (markers)
                painter.drawEllipse(point, kMarkerRadius, kMarkerRadius);
            const qint64 pointColumn = qint64(std::floor(point.x()));
            // A new column ends the previous one before its own first point is added, which keeps
            // the points of the run in time order.
            if (pointColumn != column) {
                endColumn();
                column = pointColumn;
                run << point;
                entered = point;
                lowest = highest = point.y();
                inColumn = 1;
            } else {
                lowest = std::min(lowest, point.y());
                highest = std::max(highest, point.y());
                left = point;
                ++inColumn;
            }
        }
        // The last run is still open when the readings end, and drawing it here also leaves
        // nothing behind for the next series.
        endRun();
    }
}

// --- MeasurementView ---

MeasurementView::MeasurementView(QWidget* parent) : QWidget(parent)
{
    // Its own window also when the main window is its parent, so that it is not blocked by the
    // main window's modality and closes with it.
    setWindowFlag(Qt::Window);
    setWindowTitle(tr("Measurement View - Test_DRAV"));

    m_timeLabel = new QLabel(tr("No reading yet"), this);
    m_plot = new MeasurementPlot(this);

    m_table = new QTableWidget(0, 3, this);
    m_table->setHorizontalHeaderLabels({tr("Index"), tr("Hex"), tr("Value")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(m_table->font()).height() + 6);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    m_table->setMinimumWidth(QFontMetrics(m_table->font()).horizontalAdvance(QStringLiteral("00 00000000 -100000.00"))
                             + 60);

    // The trend beside the latest reading: the values to follow, a line for a refused list, the plot.
    auto* trendPanel = new QWidget(this);
    m_trendEdit = new QLineEdit(trendPanel);
    m_trendEdit->setPlaceholderText(tr("for example 0, 5, 12"));
    m_trendEdit->setToolTip(tr("Indices of the values to follow across readings, 0 to 33, separated by commas"));
    auto* trendLabel = new QLabel(tr("&Trend of values:"), trendPanel);
    trendLabel->setBuddy(m_trendEdit);
    m_trendMessage = new QLabel(trendPanel);
    m_trendMessage->setWordWrap(true);
    QPalette warning = m_trendMessage->palette();
    warning.setColor(QPalette::WindowText, QColor(180, 0, 0));
    m_trendMessage->setPalette(warning);
    m_trendMessage->hide();
    m_trendPlot = new TrendPlot(&m_history, trendPanel);
    // Qt sends this signal on Enter and when the field loses the focus, so half-typed lists are
    // not judged at each key.
    connect(m_trendEdit, &QLineEdit::editingFinished, this, &MeasurementView::applyTrendText);
    auto* trendChoice = new QHBoxLayout;
    trendChoice->addWidget(trendLabel);
    trendChoice->addWidget(m_trendEdit, 1);
    auto* trendLayout = new QVBoxLayout(trendPanel);
    trendLayout->setContentsMargins(0, 0, 0, 0);
    trendLayout->addLayout(trendChoice);
    trendLayout->addWidget(m_trendMessage);
    trendLayout->addWidget(m_trendPlot, 1);

    // During a flood of readings the trend is drawn at most once per display frame.
    m_trendRefresh = new QTimer(this);
    // The timer runs once per start. `recordReading` starts it when it is idle, so readings that
    // arrive within the 16 ms share one repaint.
    m_trendRefresh->setSingleShot(true);
    m_trendRefresh->setInterval(16);
    connect(m_trendRefresh, &QTimer::timeout, m_trendPlot, qOverload<>(&QWidget::update));

    m_spectrumPlot = new SpectrumPlot(this);
    m_spectrumPlot->setToolTip(tr("The spectrum against wavelength, as the colour layout places the values"));

    // The spectrum against wavelength beside the values against their index, over the table, so that
    // the view still fits a small screen beside the console.
    auto* tableColumn = new QSplitter(Qt::Vertical, this);
    tableColumn->addWidget(m_spectrumPlot);
    tableColumn->addWidget(m_table);
    tableColumn->setChildrenCollapsible(false);
    tableColumn->setStretchFactor(0, 1);
    tableColumn->setStretchFactor(1, 1);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(m_plot);
    splitter->addWidget(tableColumn);
    splitter->addWidget(trendPanel);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    splitter->setStretchFactor(2, 3);

    // The reading's colour above the plots: the standards file and standard to judge against, the
    // colour, and the verdict large enough to read from the line.
    m_standardsButton = new QPushButton(tr("Standards &File..."), this);
    m_standardsButton->setToolTip(
        tr("A standards file: the layout of the spectrum and the standards to judge against"));
    m_standardsFileLabel = new QLabel(tr("no standards file"), this);
    m_standardCombo = new QComboBox(this);
    // Entry 0 must remain the one without a standard: `chooseStandard` and `applyColourSetup` take
    // index 0 to mean none and look up the others by their text.
    m_standardCombo->addItem(tr("(no standard)"));
    m_standardCombo->setEnabled(false);
    m_standardCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* standardLabel = new QLabel(tr("&Standard:"), this);
    standardLabel->setBuddy(m_standardCombo);
    m_colourColumns = new QCheckBox(tr("Colour in recording"), this);
    m_colourColumns->setToolTip(tr("The next Record Readings adds L, a, b, C, h (with a standard delta_e, pass) "
                                   "and colour_error after the 34 values, as drav --colour does"));
    m_colourLabel = new QLabel(this);
    m_colourLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont colourFont = m_colourLabel->font();
    colourFont.setPointSizeF(colourFont.pointSizeF() * 1.25);
    m_colourLabel->setFont(colourFont);
    m_verdictLabel = new QLabel(this);
    QFont verdictFont = m_verdictLabel->font();
    verdictFont.setPointSizeF(verdictFont.pointSizeF() * 2.2);
    verdictFont.setBold(true);
    m_verdictLabel->setFont(verdictFont);
    m_verdictLabel->setAlignment(Qt::AlignCenter);
    // Without this the label would not paint its background, and the green or red that
    // `showColour` puts in its palette would not be seen.
    m_verdictLabel->setAutoFillBackground(true);
    m_verdictLabel->setMinimumWidth(QFontMetrics(verdictFont).horizontalAdvance(QStringLiteral("FAIL")) + 32);
    m_verdictLabel->hide();
    m_verdictDetail = new QLabel(this);
    m_verdictDetail->setWordWrap(true);
    m_verdictDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(m_standardsButton, &QPushButton::clicked, this, &MeasurementView::chooseStandardsFile);
    // `activated` comes from the user's choice alone and not from `setCurrentIndex`. The code can
    // therefore rebuild the list or move the selection without getting back in here.
    connect(m_standardCombo, &QComboBox::activated, this,
            [this](int at) { chooseStandard(at > 0 ? m_standardCombo->itemText(at) : QString()); });
    connect(m_colourColumns, &QCheckBox::toggled, this, &MeasurementView::offerColourColumns);
    m_colourLabel->setWordWrap(true);
    auto* shown = new QVBoxLayout;
    shown->addWidget(m_colourLabel);
    shown->addWidget(m_verdictDetail);
    auto* readingRow = new QHBoxLayout;
    readingRow->addWidget(m_timeLabel);
    readingRow->addSpacing(16);
    readingRow->addWidget(m_verdictLabel);
    readingRow->addLayout(shown, 1);
    m_copyButton = new QPushButton(tr("&Copy"), this);
    m_copyButton->setToolTip(tr("Copy the values as tab-separated lines: index, hex, value"));
    m_copyButton->setEnabled(false);
    auto* closeButton = new QPushButton(tr("Close"), this);
    connect(m_copyButton, &QPushButton::clicked, this, &MeasurementView::copyToClipboard);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_standardsButton);
    buttons->addWidget(m_standardsFileLabel);
    buttons->addWidget(standardLabel);
    buttons->addWidget(m_standardCombo);
    buttons->addWidget(m_colourColumns);
    buttons->addStretch();
    buttons->addWidget(m_copyButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(readingRow);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);
    resize(1280, 520);
    // This must come last, as it writes to the spectrum, the trend plot and the colour and verdict
    // labels created above.
    applyColourSetup();
}

MeasurementView::~MeasurementView()
{
    // The indices field loses its focus while the children are deleted, after this part of the view is
    // gone; what it reports then must not reach it.
    m_trendEdit->disconnect(this);
}

QString MeasurementView::valueText(const drav::MeasurementValue& value)
{
    // One rule for the view, the clipboard and the recorded file.
    return drav::ReadingRecorder::valueText(value);
}

// Works on a copy, so the reading keeps its raw text. Each control character becomes one visible
// symbol: a tab (0x09) turns into U+2409. This also keeps a tab or line end inside the text from
// breaking the rows that `clipboardText` builds.
QString MeasurementView::hexText(const drav::MeasurementValue& value)
{
    QString text = value.hex;
    for (QChar& c : text) {
        if (c.unicode() < 0x20)
            c = QChar(char16_t(0x2400 + c.unicode())); // the Control Pictures block: ␀ … ␟
        else if (c.unicode() == 0x7F)
            c = QChar(char16_t(0x2421)); // ␡
    }
    return text;
}

// Shows a reading without adding it to the trend, which is the work of `recordReading`. The values
// must be stored before `showColour` at the end, because that reads them from `m_values`. An
// invalid time is allowed and is shown as unknown.
void MeasurementView::showReading(const QList<drav::MeasurementValue>& values, const QDateTime& when)
{
    m_values = values;
    ++m_readingCount;
    m_timeLabel->setText(
        when.isValid() ? tr("Reading of %1").arg(when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                       : tr("Reading of unknown time"));
    m_plot->setValues(values);

    const auto count = values.size();
    m_table->setRowCount(int(count));
    for (int row = 0; row < int(count); ++row) {
        const drav::MeasurementValue& v = values[row];
        auto* index = new QTableWidgetItem(QString::number(row));
        index->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* value = new QTableWidgetItem(valueText(v));
        value->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The table takes ownership of the items and deletes those it held in the same cells, so
        // the items of the previous reading need no cleaning up here.
        m_table->setItem(row, 0, index);
        m_table->setItem(row, 1, new QTableWidgetItem(hexText(v)));
        m_table->setItem(row, 2, value);
    }
    m_copyButton->setEnabled(count > 0);
    showColour();
}

// The clock is read once, so that the time in the trend and the time in the label are the same
// moment.
void MeasurementView::showReadingNow(const QList<drav::MeasurementValue>& values)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    recordReading(values, now);
    showReading(values, QDateTime::fromMSecsSinceEpoch(now));
}

// Keeps a reading for the trend and leaves the table, the plots and the verdict as they are, so a
// caller may record many readings and show just some of them.
void MeasurementView::recordReading(const QList<drav::MeasurementValue>& values, qint64 msecsSinceEpoch)
{
    m_history.append(values, msecsSinceEpoch);
    // A running timer is left alone: starting it again would put the repaint off each time, and a
    // steady stream of readings could hold it back for good. A hidden view needs no timer, as it
    // is painted from the history when it is shown.
    if (isVisible() && !m_trendRefresh->isActive())
        m_trendRefresh->start();
}

// Accepts indices of measured values only; `setTrendSeries` takes the colour series as well. The
// whole list is checked before anything changes, so a refusal leaves the trend as it was. The
// result is the message shown, or an empty string on success.
QString MeasurementView::setTrendIndices(const QList<int>& indices)
{
    for (const int index : indices) {
        if (index < 0 || index >= drav::kMeasurementValueCount) {
            const QString refused = tr("Index %1 is refused: a reading has values 0 to %2. The trend is unchanged.")
                                        .arg(index)
                                        .arg(drav::kMeasurementValueCount - 1);
            showTrendMessage(refused);
            return refused;
        }
    }
    // Repeats are dropped and the first place of each index is kept, as the place decides the
    // colour: 5, 0, 5 becomes 5, 0.
    QList<int> unique;
    for (const int index : indices)
        if (!unique.contains(index))
            unique.append(index);
    showTrendMessage({});
    m_trendPlot->setIndices(unique);
    QStringList texts;
    for (const int index : std::as_const(unique))
        texts << QString::number(index);
    // The field shows the list in force, also when it was set here and not typed.
    m_trendEdit->setText(texts.join(QStringLiteral(", ")));
    return {};
}

// Gives the whole list or nothing: one bad part refuses the text. Empty text is a valid empty
// list. The range is not checked here, so "-3" or "99" passes and is left to `setTrendIndices`.
std::optional<QList<int>> MeasurementView::ParseTrendIndices(const QString& text, QString* error)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    QList<int> indices;
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        bool ok = false;
        const int index = part.toInt(&ok, 10);
        if (!ok) {
            if (error)
                *error = tr("\"%1\" is not a value index: type whole numbers from 0 to %2, separated by commas. "
                            "The trend is unchanged.")
                             .arg(part)
                             .arg(drav::kMeasurementValueCount - 1);
            return std::nullopt;
        }
        indices.append(index);
    }
    return indices;
}

// Refused text stays in the field for correction, and the plot goes on with its former list. An
// emptied field is accepted and clears the trend.
void MeasurementView::applyTrendText()
{
    QString error;
    if (const auto series = ParseTrendSeries(m_trendEdit->text(), &error))
        setTrendSeries(*series);
    else
        showTrendMessage(error);
}

// Like `ParseTrendIndices`, but with names for the colour series and with the range checked here.
// Names are compared in lower case, so "L", "dE", "DE" and "ΔE" are all understood. "0; L dE"
// gives value 0 and the two colour series, in that order.
std::optional<QList<int>> MeasurementView::ParseTrendSeries(const QString& text, QString* error)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    QList<int> series;
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        const QString name = part.toLower();
        if (name == u"l") {
            series.append(TrendHistory::kColourL);
        } else if (name == u"a") {
            series.append(TrendHistory::kColourA);
        } else if (name == u"b") {
            series.append(TrendHistory::kColourB);
        } else if (name == u"de" || name == u"δe") {
            series.append(TrendHistory::kColourDeltaE);
        } else {
            bool ok = false;
            const int index = part.toInt(&ok, 10);
            if (!ok) {
                if (error)
                    *error = tr("\"%1\" is not a value index: type whole numbers from 0 to %2, or L, a, b, dE for the "
                                "colour, separated by commas. The trend is unchanged.")
                                 .arg(part)
                                 .arg(drav::kMeasurementValueCount - 1);
                return std::nullopt;
            }
            // A typed number is a value's index; the colour series are typed by their names.
            if (index < 0 || index >= drav::kMeasurementValueCount) {
                if (error)
                    *error = tr("Index %1 is refused: a reading has values 0 to %2 (and L, a, b, dE for the "
                                "colour). The trend is unchanged.")
                                 .arg(index)
                                 .arg(drav::kMeasurementValueCount - 1);
                return std::nullopt;
            }
            series.append(index);
        }
    }
    return series;
}

// The range is wider than for typed numbers, because here the colour series come as their own
// numbers from `TrendHistory`. A refused list changes nothing but the message.
QString MeasurementView::setTrendSeries(const QList<int>& series)
{
    for (const int index : series) {
        if (index < 0 || index >= TrendHistory::kSeriesCount) {
            const QString refused
                = tr("Index %1 is refused: a reading has values 0 to %2 (and L, a, b, dE). The trend is unchanged.")
                      .arg(index)
                      .arg(drav::kMeasurementValueCount - 1);
            showTrendMessage(refused);
            return refused;
        }
    }
    applySeries(series);
    return {};
}

// Puts a checked list in force. The names written to the field must be ones that
// `ParseTrendSeries` reads, because leaving the field parses its text again. `setText` does not
// send `editingFinished`, so this does not call itself.
void MeasurementView::applySeries(const QList<int>& series)
{
    QList<int> unique;
    for (const int index : series)
        if (!unique.contains(index))
            unique.append(index);
    showTrendMessage({});
    m_trendPlot->setIndices(unique);
    QStringList texts;
    for (const int index : std::as_const(unique)) {
        switch (index) {
        case TrendHistory::kColourL:
            texts << QStringLiteral("L");
            break;
        case TrendHistory::kColourA:
            texts << QStringLiteral("a");
            break;
        case TrendHistory::kColourB:
            texts << QStringLiteral("b");
            break;
        case TrendHistory::kColourDeltaE:
            texts << QStringLiteral("dE");
            break;
        default:
            texts << QString::number(index);
        }
    }
    // The field shows the list in force, also when it was set here and not typed.
    m_trendEdit->setText(texts.join(QStringLiteral(", ")));
}

void MeasurementView::chooseStandardsFile()
{
    // The folder of the last standards file is offered again, also after a restart.
    QSettings settings;
    const QString folder = settings.value(QStringLiteral("Colour/LastFolder"), QDir::homePath()).toString();
    const QString path = GetOpenFileName(
        {this, tr("Standards File"), folder, tr("Standards files (*.standards *.ini *.txt);;All files (*)")});
    if (path.isEmpty())
        return;
    // The folder is stored before the file is read, so it is remembered even if the file turns out
    // to be unreadable. A cancelled dialog has already returned and leaves the stored folder
    // alone.
    settings.setValue(QStringLiteral("Colour/LastFolder"), QFileInfo(path).absolutePath());
    loadStandards(path);
}

// Reads the file completely before touching any member, so a failure keeps the old state. On
// success the earlier choice of standard is dropped, since the new file may not have it. The
// result is the error text, or empty.
QString MeasurementView::loadStandards(const QString& path)
{
    drav::colour::Result<drav::colour::StandardsFile> file = drav::colour::ReadStandardsFile(path);
    if (!file) {
        // The file, standard and colour shown stay as they were.
        MessageBox(this, file.error(), tr("Standards File"), MB_ICONEXCLAMATION | MB_OK);
        return file.error();
    }
    m_standards = *file;
    m_standardsPath = path;
    m_standardsFileLabel->setText(QFileInfo(path).fileName());
    m_standardsFileLabel->setToolTip(path);
    m_standardCombo->clear();
    m_standardCombo->addItem(tr("(no standard)"));
    for (const drav::colour::ColourStandard& standard : std::as_const(m_standards->standards))
        m_standardCombo->addItem(standard.name);
    m_standardCombo->setEnabled(true);
    m_standardCombo->setCurrentIndex(0);
    // Comes after both the file and the list are replaced, because the setup is built from the two
    // together.
    applyColourSetup();
    return {};
}

// An empty name means no standard. An unknown name, or any name while no file is loaded, returns
// false and leaves the selection and the colour as they were.
bool MeasurementView::chooseStandard(const QString& name)
{
    if (name.isEmpty()) {
        m_standardCombo->setCurrentIndex(0);
        applyColourSetup();
        return true;
    }
    if (!m_standards || !m_standards->find(name))
        return false;
    m_standardCombo->setCurrentIndex(m_standardCombo->findText(name, Qt::MatchExactly));
    applyColourSetup();
    return true;
}

void MeasurementView::applyColourSetup()
{
    // As drav --colour takes them: a standard brings its own layout and viewing; without one the file's
    // layout (or the default) under D65/10.
    drav::colour::ColourSetup setup;
    if (m_standards)
        setup.layout = m_standards->layout;
    const int chosen = m_standardCombo->currentIndex();
    // The lookup may be dereferenced because the entries after the first are filled from this same
    // file in `loadStandards`. If the two were changed apart, the name might not be found.
    if (m_standards && chosen > 0)
        setup.standard = *m_standards->find(m_standardCombo->itemText(chosen));
    else if (drav::colour::Result<drav::colour::Colorimeter> colorimeter
             = drav::colour::Colorimeter::make(setup.layout, setup.viewing))
        setup.colorimeter = *colorimeter;
    m_colourSetup = setup;
    // The trend's colour series follow the setup: every kept reading is taken through it again.
    m_history.setColourOf([setup](const float* row) {
        // Rebuilds a reading from the kept floats, with NaN standing for a missing value. The hex
        // text is not kept and stays empty. Because the floats are rounded, a trend colour can
        // differ slightly from the one in the label, which comes from the full values.
        QList<drav::MeasurementValue> values;
        values.reserve(drav::kMeasurementValueCount);
        for (int i = 0; i < drav::kMeasurementValueCount; ++i)
            values.append(std::isnan(row[i]) ? drav::MeasurementValue{}
                                             : drav::MeasurementValue{QString(), double(row[i]), true});
        const drav::colour::ReadingColour colour = drav::colour::ColourOfReading(setup, values);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        if (!colour.hasColour())
            return std::array<float, 4>{nan, nan, nan, nan};
        return std::array<float, 4>{float(colour.lab.L), float(colour.lab.a), float(colour.lab.b),
                                    colour.judgement ? float(colour.judgement->deltaE) : nan};
    });
    m_trendPlot->update();
    // The recorder's columns hold a copy of the setup too, so they are offered anew whenever it
    // changes.
    offerColourColumns();
    showColour();
}

// Brings the spectrum, the colour line and the verdict in step with the latest reading and the
// current setup. It is called when either changes. The paths that end early hide the verdict, so
// that one reading's result does not remain beside another's values.
void MeasurementView::showColour()
{
    const drav::colour::SpectralLayout& layout
        = m_colourSetup.standard ? m_colourSetup.standard->layout : m_colourSetup.layout;
    // Done before the check for an empty reading, so that a new layout shows on the wavelength
    // axis even while there are no values.
    m_spectrumPlot->setSpectrum(layout, m_values);
    if (m_values.isEmpty()) {
        m_readingColour = {};
        m_colourLabel->setText(tr("Colour: no reading yet"));
        m_verdictLabel->hide();
        m_verdictDetail->clear();
        return;
    }
    m_readingColour = drav::colour::ColourOfReading(m_colourSetup, m_values);
    const drav::colour::ReadingColour& c = m_readingColour;
    if (!c.hasColour()) {
        // Never a colour for a reading that has none, nor the verdict of the reading before.
        m_colourLabel->setText(tr("No colour: %1").arg(c.error));
        m_verdictLabel->hide();
        m_verdictDetail->clear();
        return;
    }
    const auto fixed = [](double value) { return drav::colour::ColourNumberText(value); };
    const drav::colour::Viewing& viewing
        = m_colourSetup.standard ? m_colourSetup.standard->viewing : m_colourSetup.viewing;
    m_colourLabel->setText(
        tr("%1:  L*a*b* %2 %3 %4   C* %5   h %6")
            .arg(viewing.text(), fixed(c.lab.L), fixed(c.lab.a), fixed(c.lab.b), fixed(c.lch.C), fixed(c.lch.h)));
    // There is a colour but nothing to judge it against, so the line below says what to choose
    // next: a file first, then a standard.
    if (!c.judgement) {
        m_verdictLabel->hide();
        m_verdictDetail->setText(m_standards ? tr("Choose a standard to see ΔE")
                                             : tr("Choose a standards file to see ΔE"));
        return;
    }
    const drav::colour::Judgement& j = *c.judgement;
    // Relies on a judgement being present only when the setup has a standard.
    const drav::colour::ColourStandard& standard = *m_colourSetup.standard;
    m_verdictLabel->setText(j.pass ? tr("PASS") : tr("FAIL"));
    QPalette verdict = m_verdictLabel->palette();
    verdict.setColor(QPalette::Window, j.pass ? QColor(0, 140, 60) : QColor(200, 20, 30));
    verdict.setColor(QPalette::WindowText, Qt::white);
    m_verdictLabel->setPalette(verdict);
    m_verdictLabel->show();
    QString detail
        = tr("ΔE %1 %2 against %3 (tolerance %4)")
              .arg(standard.method.text(), fixed(j.deltaE), standard.name, QString::number(standard.tolerance));
    if (!j.pass)
        detail += tr(": %1").arg(j.failures.join(QStringLiteral("; ")));
    m_verdictDetail->setText(detail);
}

// The view keeps the pointer and hands over the colour columns at once if the box is already
// ticked. A null recorder is accepted: offering columns then does nothing.
void MeasurementView::attachRecorder(drav::ReadingRecorder* recorder)
{
    m_recorder = recorder;
    offerColourColumns();
}

// Called when the box is toggled, the setup changes or a recorder is attached, so the order of
// these steps does not matter. An unticked box clears the columns, which undoes an earlier offer.
void MeasurementView::offerColourColumns()
{
    if (!m_recorder)
        return;
    if (!m_colourColumns->isChecked()) {
        m_recorder->setExtraColumns({}, {});
        return;
    }
    // The columns and their cells as drav --colour writes them, for the setup chosen now.
    const drav::colour::ColourSetup setup = m_colourSetup;
    // The header and the cells come from the same copy of the setup, so their columns belong
    // together even if the user picks another standard afterwards.
    m_recorder->setExtraColumns(
        drav::colour::ColourCsvHeader(setup), [setup](const QList<drav::MeasurementValue>& values) {
            return drav::colour::ColourCsvCells(setup, drav::colour::ColourOfReading(setup, values));
        });
}

void MeasurementView::showTrendMessage(const QString& text)
{
    m_trendMessage->setText(text);
    m_trendMessage->setVisible(!text.isEmpty());
}

// Limited to measured values; a number outside them, including that of a colour series, gives an
// empty list.
QList<double> MeasurementView::trendValues(int index) const
{
    QList<double> out;
    if (index < 0 || index >= drav::kMeasurementValueCount)
        return out;
    return trendSeriesValues(index);
}

// One entry per kept reading, NaN where there is no value, so that position i belongs to the same
// reading as in `trendTimes`. Colours are brought up to date first, because the plot may not have
// been painted since the last reading.
QList<double> MeasurementView::trendSeriesValues(int series) const
{
    QList<double> out;
    if (series < 0 || series >= TrendHistory::kSeriesCount)
        return out;
    if (series >= TrendHistory::kColourL)
        m_history.updateColour();
    const int index = series;
    out.reserve(m_history.size());
    for (qsizetype i = 0; i < m_history.size(); ++i)
        out.append(double(m_history.valueAt(i, index)));
    return out;
}

QList<QDateTime> MeasurementView::trendTimes() const
{
    QList<QDateTime> out;
    out.reserve(m_history.size());
    for (qsizetype i = 0; i < m_history.size(); ++i)
        out.append(QDateTime::fromMSecsSinceEpoch(m_history.timeAt(i)));
    return out;
}

// One line per value, with index, hex text and value separated by tabs. The last line ends with a
// line feed as well, and an empty reading gives empty text.
QString MeasurementView::clipboardText() const
{
    QString text;
    for (qsizetype i = 0; i < m_values.size(); ++i) {
        text += QString::number(i) + u'\t' + hexText(m_values[i]) + u'\t' + valueText(m_values[i]) + u'\n';
    }
    return text;
}

void MeasurementView::copyToClipboard() const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(clipboardText());
}
