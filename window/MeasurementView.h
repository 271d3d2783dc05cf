// SPDX-License-Identifier: MIT
#pragma once

#include "colour/ReadingColour.h"
#include "protocol/MeasurementDecode.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace drav {
class ReadingRecorder;
}

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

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

// The spectrum of one reading against wavelength, as the colour setup's layout places its values: nm on
// the horizontal axis, reflectance on the vertical one. A value that gives no colour leaves a gap.
class SpectrumPlot : public QWidget {
    Q_OBJECT
public:
    explicit SpectrumPlot(QWidget* parent = nullptr);

    void setSpectrum(const drav::colour::SpectralLayout& layout, const QList<drav::MeasurementValue>& values);
    const drav::colour::SpectralLayout& layout() const { return m_layout; }
    // The area inside the axes: the layout's first wavelength on its left edge, its last on the right.
    QRectF plotArea() const;
    double axisMinimum() const { return m_axisMin; }
    double axisMaximum() const { return m_axisMax; }
    static QColor seriesColor();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    drav::colour::SpectralLayout m_layout;
    QList<drav::MeasurementValue> m_values; // the layout's values alone, first band first
    double m_axisMin = 0.0;
    double m_axisMax = 1.0;
    double m_tickStep = 0.2;
    bool m_haveFinite = false;
};

// The readings of this session for the trend, oldest first: each value as a float (invalid ones as NaN)
// and the time of the reading. A ring that keeps the newest kCapacity readings: 144 bytes a reading,
// about 1.4 MB when full, and a reading costs one copy of its values however long the session runs.
class TrendHistory {
public:
    static constexpr qsizetype kCapacity = 10000;
    // The colour series the trend can follow beside the 34 values, as series numbers after them.
    static constexpr int kColourL = drav::kMeasurementValueCount;
    static constexpr int kColourA = kColourL + 1;
    static constexpr int kColourB = kColourL + 2;
    static constexpr int kColourDeltaE = kColourL + 3;
    static constexpr int kSeriesCount = kColourL + 4;
    // L*, a*, b* and ΔE of a kept row of 34 values; NaN where the reading has none.
    using ColourOf = std::function<std::array<float, 4>(const float* row)>;

    // Sets how the colour series are made; the kept readings get theirs again when next asked.
    void setColourOf(ColourOf colourOf);
    // Makes the colour series of the readings kept since they were last made. Only a trend that follows
    // a colour series asks, so a flood of readings costs no colour while nobody looks at one.
    void updateColour() const;

    void append(const QList<drav::MeasurementValue>& values, qint64 msecsSinceEpoch);
    qsizetype size() const { return m_size; }
    // Reading `i` counts from the oldest kept one.
    qint64 timeAt(qsizetype i) const { return m_times[slot(i)]; }
    float valueAt(qsizetype i, int index) const
    {
        if (index >= kColourL)
            return m_colour[size_t(slot(i)) * 4 + size_t(index - kColourL)];
        return m_values[size_t(slot(i)) * drav::kMeasurementValueCount + size_t(index)];
    }

private:
    size_t slot(qsizetype i) const { return size_t((m_first + i) % kCapacity); }

    std::vector<float> m_values; // kCapacity rows of all 34 values, taken on the first reading
    std::vector<qint64> m_times;
    qsizetype m_first = 0;
    qsizetype m_size = 0;
    qint64 m_appended = 0; // readings ever appended; reading t sits in slot t % kCapacity
    ColourOf m_colourOf;
    mutable std::vector<float> m_colour; // four a slot, made by updateColour
    mutable qint64 m_colourUpTo = 0;     // readings before this one have their colour made
};

// Chosen values of the kept readings against the time of each reading, one colour per value, so that
// drift during a run shows. A value that is invalid or not finite leaves a gap. However many readings
// are kept, a line costs at most a few points per pixel column.
class TrendPlot : public QWidget {
    Q_OBJECT
public:
    explicit TrendPlot(TrendHistory* history, QWidget* parent = nullptr);

    void setIndices(const QList<int>& indices);
    const QList<int>& indices() const { return m_indices; }

    // The area inside the axes and the ranges of both axes, as the last paint laid them out.
    QRectF plotArea() const { return m_area; }
    double axisMinimum() const { return m_axisMin; }
    double axisMaximum() const { return m_axisMax; }
    qint64 timeMinimum() const { return m_timeMin; }
    qint64 timeMaximum() const { return m_timeMax; }
    // The colour of the value at `position` in the chosen list.
    static QColor seriesColor(qsizetype position);
    // The legend's name of a series: "value 5", "L*", "a*", "b*", "ΔE".
    static QString seriesName(int series);
    // Readings further apart than this are not joined: a pause in the readings is drawn as a gap, not
    // as a straight line that would look like drift. It is five times the median spacing of the kept
    // readings (a missed or late reading stays joined) and at least kMinGapMs (a fast stream's short
    // stall stays joined).
    static qint64 gapMs(const TrendHistory& history);
    static constexpr qint64 kMinGapMs = 2000;
    static constexpr qint64 kGapSpacings = 5;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void layOut();

    TrendHistory* m_history;
    QList<int> m_indices;
    QRectF m_area;
    double m_axisMin = 0.0;
    double m_axisMax = 1.0;
    double m_tickStep = 0.2;
    bool m_haveFinite = false;
    qint64 m_timeMin = 0;
    qint64 m_timeMax = 1000;
};

// A modeless window with the latest measurement reading: the plot, a table of the values (index, the
// eight characters as received, the value), the local time of the reading, and a Copy button; beside
// them the trend of chosen values across the readings of this session. Above them the reading's colour
// (L*a*b*, C*, h) and, against a standard chosen from a standards file, ΔE with PASS or FAIL; the
// spectrum against wavelength below the plot.
class MeasurementView : public QWidget {
    Q_OBJECT
public:
    explicit MeasurementView(QWidget* parent = nullptr);
    ~MeasurementView() override;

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

    // Keeps a reading taken at `msecsSinceEpoch` for the trend. Cheap enough for every reading of a flood
    // (a plain time, no time-zone lookup): the trend is drawn at most once per display frame, and not at
    // all while the view is closed.
    void recordReading(const QList<drav::MeasurementValue>& values, qint64 msecsSinceEpoch);
    // Chooses the values of the trend by index. Returns an empty text, or why the list is refused (an
    // index outside 0..33); the refusal is shown in the view and the trend keeps its values.
    QString setTrendIndices(const QList<int>& indices);
    QList<int> trendIndices() const { return m_trendPlot->indices(); }
    // The kept readings of value `index`, oldest first (NaN where it was invalid), and their times.
    QList<double> trendValues(int index) const;
    // The same of a series, the colour ones included (NaN where a reading had no colour).
    QList<double> trendSeriesValues(int series) const;
    QList<QDateTime> trendTimes() const;
    qsizetype trendReadingCount() const { return m_history.size(); }
    // Reads a list such as "0, 5, 12" (commas or blanks between); nothing, with the reason, when refused.
    static std::optional<QList<int>> ParseTrendIndices(const QString& text, QString* error = nullptr);

    // The trend's series by number: 0 to 33 are the values, TrendHistory::kColourL and after the colour.
    // Returns an empty text, or why the list is refused; the refusal is shown and the trend is unchanged.
    QString setTrendSeries(const QList<int>& series);
    // Reads "0, 5, L, dE": value indices and L, a, b, dE (ΔE) for the colour, in any case.
    static std::optional<QList<int>> ParseTrendSeries(const QString& text, QString* error = nullptr);

    // Reads a standards file and offers its standards; a file with a mistake is one box with
    // "<file>:<line>: <reason>" and changes nothing. Returns an empty text or that reason.
    QString loadStandards(const QString& path);
    QString standardsPath() const { return m_standardsPath; }
    // Chooses a standard of the loaded file by name, or none with an empty name; false when it has none
    // of that name (nothing changes then).
    bool chooseStandard(const QString& name);
    // How the view turns a reading into colour now: the standard's layout and viewing, or the file's
    // layout (the default one without a file) under D65/10.
    const drav::colour::ColourSetup& colourSetup() const { return m_colourSetup; }
    // The colour of the reading shown, as the labels show it.
    const drav::colour::ReadingColour& readingColour() const { return m_readingColour; }
    // Record Readings of `recorder` adds the colour columns while the box is ticked (from the next start).
    void attachRecorder(drav::ReadingRecorder* recorder);

    SpectrumPlot* spectrumPlot() const { return m_spectrumPlot; }
    QPushButton* standardsButton() const { return m_standardsButton; }
    QComboBox* standardCombo() const { return m_standardCombo; }
    QLabel* colourLabel() const { return m_colourLabel; }
    QLabel* verdictLabel() const { return m_verdictLabel; }
    QLabel* verdictDetailLabel() const { return m_verdictDetail; }
    QCheckBox* colourColumnsCheck() const { return m_colourColumns; }

    TrendPlot* trendPlot() const { return m_trendPlot; }
    QLineEdit* trendIndicesEdit() const { return m_trendEdit; }
    QLabel* trendMessageLabel() const { return m_trendMessage; }

public slots:
    // For the main window's measurementDecoded signal: shows the values as read now, and keeps them
    // for the trend.
    void showReadingNow(const QList<drav::MeasurementValue>& values);
    void copyToClipboard() const;
    // Standards File...: asks for a file through the platform's open dialog and loads it.
    void chooseStandardsFile();

private:
    void applyTrendText();
    void applySeries(const QList<int>& series);
    void applyColourSetup();
    void showColour();
    void offerColourColumns();
    void showTrendMessage(const QString& text);

    TrendHistory m_history;
    TrendPlot* m_trendPlot = nullptr;
    QLineEdit* m_trendEdit = nullptr;
    QLabel* m_trendMessage = nullptr;
    QTimer* m_trendRefresh = nullptr;
    MeasurementPlot* m_plot = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_timeLabel = nullptr;
    QPushButton* m_copyButton = nullptr;
    QList<drav::MeasurementValue> m_values;
    int m_readingCount = 0;

    SpectrumPlot* m_spectrumPlot = nullptr;
    QPushButton* m_standardsButton = nullptr;
    QLabel* m_standardsFileLabel = nullptr;
    QComboBox* m_standardCombo = nullptr;
    QLabel* m_colourLabel = nullptr;
    QLabel* m_verdictLabel = nullptr;
    QLabel* m_verdictDetail = nullptr;
    QCheckBox* m_colourColumns = nullptr;
    drav::ReadingRecorder* m_recorder = nullptr;
    std::optional<drav::colour::StandardsFile> m_standards;
    QString m_standardsPath;
    drav::colour::ColourSetup m_colourSetup;
    drav::colour::ReadingColour m_readingColour;
};
