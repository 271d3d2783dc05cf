// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/MeasurementDecode.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

// The values of one reading against their index: axes, grid, and the points joined by lines. A value
// that is invalid or not finite leaves a gap; the scale comes from the finite values alone, so one
// stray pattern (NaN, infinity, 1e38) never hides or breaks the rest.
class MeasurementPlot : public QWidget {
    Q_OBJECT
public:
    explicit MeasurementPlot(QWidget* parent = nullptr);

    void setValues(const QList<drav::MeasurementValue>& values);
    const QList<drav::MeasurementValue>& values() const { return m_values; }

    // The area inside the axes; index 0 lies on its left edge and the last index on its right edge.
    QRectF plotArea() const;
    // The value range of the vertical axis: bottom and top of the plot area.
    double axisMinimum() const { return m_axisMin; }
    double axisMaximum() const { return m_axisMax; }
    // The colour of the points and of the lines between them.
    static QColor seriesColor();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateScale();
    int leftMargin() const;

    QList<drav::MeasurementValue> m_values;
    double m_axisMin = 0.0;
    double m_axisMax = 1.0;
    double m_tickStep = 0.2;
    bool m_haveFinite = false;
};

// A modeless window with the latest measurement reading: the plot, a table of the values (index, the
// eight characters as received, the value), the local time of the reading, and a Copy button.
class MeasurementView : public QWidget {
    Q_OBJECT
public:
    explicit MeasurementView(QWidget* parent = nullptr);

    // Shows a reading in place of the one before; `when` is shown in local time.
    void showReading(const QList<drav::MeasurementValue>& values, const QDateTime& when);

    // The lines that Copy puts on the clipboard: "index<TAB>hex<TAB>value" per value, each ended by a
    // line feed; empty before the first reading.
    QString clipboardText() const;
    int readingCount() const { return m_readingCount; }

    MeasurementPlot* plot() const { return m_plot; }
    QTableWidget* table() const { return m_table; }
    QLabel* timeLabel() const { return m_timeLabel; }
    QPushButton* copyButton() const { return m_copyButton; }

    // The value column's text: "%.2f" of the value, or "invalid", "nan", "inf", "-inf".
    static QString valueText(const drav::MeasurementValue& value);
    // The received characters with control characters made visible (a tab in the field would
    // otherwise split a copied line).
    static QString hexText(const drav::MeasurementValue& value);

public slots:
    // For the main window's measurementDecoded signal: shows the values as read now.
    void showReadingNow(const QList<drav::MeasurementValue>& values);
    void copyToClipboard() const;

private:
    MeasurementPlot* m_plot = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_timeLabel = nullptr;
    QPushButton* m_copyButton = nullptr;
    QList<drav::MeasurementValue> m_values;
    int m_readingCount = 0;
};
