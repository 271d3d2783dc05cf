// SPDX-License-Identifier: MIT
#pragma once

#include "colour/WeightTables.h"
#include "protocol/MeasurementDecode.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace drav::colour {

// A value or the reason there is none, in words a user can act on.
template <typename T>
class Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    static Result failure(QString reason)
    {
        Result r;
        r.m_error = std::move(reason);
        return r;
    }
    explicit operator bool() const { return m_value.has_value(); }
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return &*m_value; }
    const QString& error() const { return m_error; }

private:
    Result() = default;
    std::optional<T> m_value;
    QString m_error;
};

struct Xyz {
    double X = 0;
    double Y = 0;
    double Z = 0;
};
struct Lab {
    double L = 0;
    double a = 0;
    double b = 0;
};
struct LCh {
    double L = 0;
    double C = 0;
    double h = 0; // degrees, 0 to 360; 0 for a neutral
};

// Which of the head's 34 values are the spectrum: `count` values from value `firstValue`, the first at
// `startNm` and each `stepNm` further on; the other values of a reading are left as they are.
// The default, values 0 to 30 at 400 to 700 nm in 10 nm steps through Table 5, is an assumption about
// the head still to be checked against its documentation (as is whether it corrects for bandpass).
class SpectralLayout {
public:
    SpectralLayout() = default; // the default layout
    // A layout that does not fit the 34 values or the weighting tables is refused with the reason.
    static Result<SpectralLayout> make(int firstValue, int count, int startNm, int stepNm,
                                       Weighting weighting = Weighting::Table5);

    int firstValue() const { return m_firstValue; }
    int count() const { return m_count; }
    int startNm() const { return m_startNm; }
    int stepNm() const { return m_stepNm; }
    int endNm() const { return m_startNm + (m_count - 1) * m_stepNm; }
    int wavelength(int band) const { return m_startNm + band * m_stepNm; }
    Weighting weighting() const { return m_weighting; }

    friend bool operator==(const SpectralLayout&, const SpectralLayout&) = default;

private:
    int m_firstValue = 0;
    int m_count = 31;
    int m_startNm = 400;
    int m_stepNm = 10;
    Weighting m_weighting = Weighting::Table5;
};

// A reflectance outside this range is no sane measurement (a little below zero is noise on black).
inline constexpr double kLowestReflectance = -0.05;
inline constexpr double kHighestReflectance = 2.0;

// The spectrum of a reading under `layout`, or why it gives no colour: a value that is missing, could
// not be read, is NaN or infinite, or lies outside kLowestReflectance to kHighestReflectance.
Result<std::vector<double>> SpectrumOf(const SpectralLayout& layout, const QList<MeasurementValue>& reading);
// The same checks for a spectrum given as numbers (a standard typed as a spectrum).
std::optional<QString> SpectrumProblem(const SpectralLayout& layout, std::span<const double> spectrum);

// Illuminant and observer, written "D65/10".
struct Viewing {
    QString illuminant = QStringLiteral("D65");
    int observer = 10;
    QString text() const { return illuminant + u'/' + QString::number(observer); }
    friend bool operator==(const Viewing&, const Viewing&) = default;
};
Result<Viewing> ParseViewing(QStringView text);

// Tristimulus values by ASTM E308 for one layout and viewing: the table's 10 nm weights over the
// measured range, those outside it added to the first and last measured band.
class Colorimeter {
public:
    static Result<Colorimeter> make(const SpectralLayout& layout, const Viewing& viewing);

    // `spectrum` holds layout.count() reflectance factors (1 = the perfect diffuser); Y of that is 100.
    Xyz xyz(std::span<const double> spectrum) const;
    Lab lab(std::span<const double> spectrum) const { return ToLab(xyz(spectrum)); }
    Lab ToLab(const Xyz& xyz) const;
    const Xyz& white() const { return m_white; }
    const std::vector<WeightRow>& weights() const { return m_weights; }

private:
    Colorimeter() = default;
    std::vector<WeightRow> m_weights;
    Xyz m_white;
};

LCh ToLCh(const Lab& lab);

enum class DeltaEFormula { Cie76, Ciede2000, Cmc };
struct DeltaEMethod {
    DeltaEFormula formula = DeltaEFormula::Ciede2000;
    double kL = 1, kC = 1, kH = 1; // CIEDE2000's parametric factors
    double l = 2, c = 1;           // CMC l:c
    QString text() const;          // "ab", "2000 1:1:1", "cmc 2:1", as the standards file writes them
    friend bool operator==(const DeltaEMethod&, const DeltaEMethod&) = default;
};
Result<DeltaEMethod> ParseDeltaEMethod(QStringView text);

// The difference of `sample` from `standard` (CMC is not symmetric: the standard is its reference).
double DeltaE(const DeltaEMethod& method, const Lab& standard, const Lab& sample);

} // namespace drav::colour
