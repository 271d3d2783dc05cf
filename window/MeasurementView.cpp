// SPDX-License-Identifier: MIT
#include "window/MeasurementView.h"

#include <QByteArray>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPolygonF>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace {

constexpr int kTopMargin = 12;
constexpr int kRightMargin = 16;
constexpr int kIndexLabelStep = 5;
constexpr double kMarkerRadius = 2.5;

bool drawable(const drav::MeasurementValue& v)
{
    return v.valid && std::isfinite(v.value);
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw)
{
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

struct Tick {
    double value;
    QString label;
};

// Ticks at the whole multiples of the step inside the axis, so that zero is exactly zero. The scale
// keeps about five steps between the axis ends; the cap only guards against a scale that went wrong.
QList<Tick> ticks(double axisMin, double axisMax, double step)
{
    QList<Tick> out;
    const double first = std::ceil(axisMin / step - 1e-9);
    const double last = std::floor(axisMax / step + 1e-9);
    if (!std::isfinite(first) || !std::isfinite(last) || last < first || last - first > 50)
        return out;
    // Enough digits to tell neighbouring ticks apart, also far from zero (1e38 in steps of 1e32).
    const double largest = std::max(std::abs(axisMin), std::abs(axisMax));
    const int precision = std::clamp(3 + int(std::ceil(std::log10(std::max(largest / step, 1.0)))), 3, 12);
    for (double k = first; k <= last; ++k) {
        const double value = k * step;
        out.append(Tick{value, QString::number(value, 'g', precision)});
    }
    return out;
}

} // namespace

// --- MeasurementPlot ---

MeasurementPlot::MeasurementPlot(QWidget* parent) : QWidget(parent)
{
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

void MeasurementPlot::setValues(const QList<drav::MeasurementValue>& values)
{
    m_values = values;
    updateScale();
    update();
}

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
    if (!m_haveFinite) {
        m_axisMin = 0.0;
        m_axisMax = 1.0;
        m_tickStep = 0.2;
        return;
    }
    // A flat reading, or one whose spread is lost in the precision of its size, gets a band around it.
    const double largest = std::max(std::abs(lo), std::abs(hi));
    if (hi - lo <= largest * 1e-6) {
        const double centre = lo / 2 + hi / 2;
        const double half = centre == 0.0 ? 1.0 : std::abs(centre) * 0.1;
        constexpr double largestDouble = std::numeric_limits<double>::max();
        lo = std::max(centre - half, -largestDouble);
        hi = std::min(centre + half, largestDouble);
    }
    // Spans are taken of halves: a single-precision reading is far from overflow, but a double of
    // the largest size on each side would make the plain difference infinite.
    m_tickStep = niceStep((hi / 2 - lo / 2) / 2.5);
    m_axisMin = std::floor(lo / m_tickStep) * m_tickStep;
    m_axisMax = std::ceil(hi / m_tickStep) * m_tickStep;
    if (!std::isfinite(m_axisMin) || !std::isfinite(m_axisMax) || !(m_axisMax > m_axisMin)) {
        m_axisMin = lo;
        m_axisMax = hi;
    }
}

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
    const double lastIndex = double(std::max<qsizetype>(count - 1, 1));
    const auto xFor = [&](double index) { return area.left() + area.width() * index / lastIndex; };
    const double halfSpan = m_axisMax / 2 - m_axisMin / 2;
    const auto yFor = [&](double value) {
        return area.bottom() - (value / 2 - m_axisMin / 2) / halfSpan * area.height();
    };

    // Grid and value labels.
    painter.setPen(QPen(gridColor, 1, Qt::DotLine));
    const QList<Tick> valueTicks = ticks(m_axisMin, m_axisMax, m_tickStep);
    for (const Tick& tick : valueTicks) {
        const double y = yFor(tick.value);
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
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

    if (!m_haveFinite) {
        painter.drawText(area, Qt::AlignCenter,
                         count == 0 ? tr("No reading yet") : tr("No valid values in this reading"));
        return;
    }

    // The series: runs of drawable values joined by lines, a gap at every other value.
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
    flush();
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
    m_table->setMinimumWidth(QFontMetrics(m_table->font()).horizontalAdvance(QStringLiteral("00 00000000 -100000.00")) + 60);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(m_plot);
    splitter->addWidget(m_table);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);

    m_copyButton = new QPushButton(tr("&Copy"), this);
    m_copyButton->setToolTip(tr("Copy the values as tab-separated lines: index, hex, value"));
    m_copyButton->setEnabled(false);
    auto* closeButton = new QPushButton(tr("Close"), this);
    connect(m_copyButton, &QPushButton::clicked, this, &MeasurementView::copyToClipboard);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_copyButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_timeLabel);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);
    resize(860, 480);
}

QString MeasurementView::valueText(const drav::MeasurementValue& value)
{
    if (!value.valid)
        return QStringLiteral("invalid");
    if (std::isnan(value.value))
        return QStringLiteral("nan");
    if (std::isinf(value.value))
        return value.value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The C library's "%.2f" rather than QString::asprintf, which drops the sign of negative zero.
    const int length = std::snprintf(nullptr, 0, "%.2f", value.value);
    QByteArray text(length + 1, '\0');
    std::snprintf(text.data(), size_t(text.size()), "%.2f", value.value);
    text.chop(1);
    return QString::fromLatin1(text);
}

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

void MeasurementView::showReading(const QList<drav::MeasurementValue>& values, const QDateTime& when)
{
    m_values = values;
    ++m_readingCount;
    m_timeLabel->setText(when.isValid()
                             ? tr("Reading of %1").arg(when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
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
        m_table->setItem(row, 0, index);
        m_table->setItem(row, 1, new QTableWidgetItem(hexText(v)));
        m_table->setItem(row, 2, value);
    }
    m_copyButton->setEnabled(count > 0);
}

void MeasurementView::showReadingNow(const QList<drav::MeasurementValue>& values)
{
    showReading(values, QDateTime::currentDateTime());
}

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
