// SPDX-License-Identifier: MIT
#include "colour/Colour.h"

#include <lcms2.h>

#include <cmath>

namespace drav::colour {

namespace {

// Six significant digits in the C locale, so 0.123456789 reads "0.123457" and 2.0 reads "2".
// DeltaEMethod::text() relies on the short form to write "2000 1:1:1".
QString Number(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return QString::number(value, 'g', 6);
}

// Names a band by its index in the reading and by its wavelength: with a first value of 3 and a
// start of 400 nm, band 2 is "value 5 (420 nm)".
QString Band(const SpectralLayout& layout, int band)
{
    return QStringLiteral("value %1 (%2 nm)").arg(layout.firstValue() + band).arg(layout.wavelength(band));
}

// Returns the bare reason. SpectrumOf puts "no colour: " in front of it, while SpectrumProblem
// hands it on as it is.
std::optional<QString> ValueProblem(const SpectralLayout& layout, int band, double value)
{
    // Must come before the limits: a NaN compares false with both of them and would pass.
    if (!std::isfinite(value))
        return QStringLiteral("%1 is %2").arg(Band(layout, band), Number(value));
    // The head's values are single precision: -0.05 as it sends it is a hair below -0.05 in double.
    if (value < double(float(kLowestReflectance)))
        return QStringLiteral("%1 is %2, below the lowest sane reflectance %3")
            .arg(Band(layout, band), Number(value), Number(kLowestReflectance));
    // Both limits are inclusive, so a value of exactly 2.0 is still accepted.
    if (value > double(float(kHighestReflectance)))
        return QStringLiteral("%1 is %2, above the highest sane reflectance %3")
            .arg(Band(layout, band), Number(value), Number(kHighestReflectance));
    return std::nullopt;
}

cmsCIELab ToCms(const Lab& lab)
{
    return cmsCIELab{lab.L, lab.a, lab.b};
}

// "2:1:1" or "2:1" into its numbers; each must be a positive finite number.
std::optional<std::vector<double>> Ratio(QStringView text, int parts)
{
    // Empty fields are kept, so "2::1" has three fields and fails on the middle one instead of
    // passing as "2:1".
    const QList<QStringView> fields = text.split(u':');
    if (fields.size() != parts)
        return std::nullopt;
    std::vector<double> out;
    for (QStringView field : fields) {
        bool ok = false;
        const double value = field.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value) || value <= 0)
            return std::nullopt;
        out.push_back(value);
    }
    return out;
}

} // namespace

// Weighting, observer and illuminant must all match, the illuminant in any case ("d65" finds
// "D65"). The result points into the WeightTables() entries and is null when there is no such
// table, so callers must test it.
const WeightTable* FindWeightTable(Weighting weighting, QStringView illuminant, int observer)
{
    for (const WeightTable& table : WeightTables())
        if (table.weighting == weighting && table.observer == observer
            && illuminant.compare(QStringView(table.illuminant), Qt::CaseInsensitive) == 0)
            return &table;
    return nullptr;
}

// The checks build on each other: the end wavelength below is worked out only once the count and
// the step are known to be good. The first check that fails gives the reason.
Result<SpectralLayout> SpectralLayout::make(int firstValue, int count, int startNm, int stepNm, Weighting weighting)
{
    using R = Result<SpectralLayout>;
    if (count < 2)
        return R::failure(QStringLiteral("a spectrum needs at least 2 values, not %1").arg(count));
    // The last value used is firstValue + count - 1. Of a reading's 34 values, 31 starting at
    // value 3 end at value 33 and fit; starting at value 4 they would need a value 34.
    if (firstValue < 0 || firstValue + count > kMeasurementValueCount)
        return R::failure(QStringLiteral("a spectrum of %1 values from value %2 needs values %2 to %3, but a "
                                         "reading has values 0 to %4")
                              .arg(count)
                              .arg(firstValue)
                              .arg(firstValue + count - 1)
                              .arg(kMeasurementValueCount - 1));
    if (stepNm != kWeightStepNm)
        return R::failure(QStringLiteral("the step must be %1 nm (the weighting tables are for 10 nm data), not %2 nm")
                              .arg(kWeightStepNm)
                              .arg(stepNm));
    // The first band lies at the start itself, so there is one step fewer than there are values:
    // 400 + 30 * 10 = 700 nm.
    const int endNm = startNm + (count - 1) * stepNm;
    // The step equals the tables' step by now, so a start on a table row puts every band on one. A
    // start 5 nm past a row leaves a remainder of 5 and is refused.
    if (startNm < kWeightFirstNm || endNm > kWeightLastNm || (startNm - kWeightFirstNm) % kWeightStepNm != 0)
        return R::failure(QStringLiteral("the spectrum from %1 to %2 nm must lie on the weighting tables' "
                                         "wavelengths, %3 to %4 nm in steps of 10 nm")
                              .arg(startNm)
                              .arg(endNm)
                              .arg(kWeightFirstNm)
                              .arg(kWeightLastNm));
    // The fields are private and set only here, after all the checks, so a layout is either the
    // default one or one that passed them.
    SpectralLayout layout;
    layout.m_firstValue = firstValue;
    layout.m_count = count;
    layout.m_startNm = startNm;
    layout.m_stepNm = stepNm;
    layout.m_weighting = weighting;
    return layout;
}

// All or nothing: the first band with a problem ends the work with its reason, and no partly
// filled spectrum is returned.
Result<std::vector<double>> SpectrumOf(const SpectralLayout& layout, const QList<MeasurementValue>& reading)
{
    using R = Result<std::vector<double>>;
    std::vector<double> spectrum(std::size_t(layout.count()));
    for (int band = 0; band < layout.count(); ++band) {
        const int index = layout.firstValue() + band;
        // The size test must stay first, as it keeps the index inside a short reading. An invalid
        // value without hex text counts as missing; one with hex text was received but not
        // understood, and the next test quotes that text.
        if (index >= reading.size() || (!reading[index].valid && reading[index].hex.isEmpty()))
            return R::failure(QStringLiteral("no colour: %1 is missing from the reading").arg(Band(layout, band)));
        if (!reading[index].valid)
            return R::failure(QStringLiteral("no colour: %1 could not be read (\"%2\")")
                                  .arg(Band(layout, band), reading[index].hex.toString()));
        // The prefix here and in the two reasons above is what ColourOfReading takes off again, so
        // its wording must stay the same in both places.
        if (const std::optional<QString> problem = ValueProblem(layout, band, reading[index].value))
            return R::failure(QStringLiteral("no colour: ") + *problem);
        spectrum[std::size_t(band)] = reading[index].value;
    }
    return spectrum;
}

std::optional<QString> SpectrumProblem(const SpectralLayout& layout, std::span<const double> spectrum)
{
    // The loop below runs to the layout's count, so this test also keeps it inside the span.
    if (spectrum.size() != std::size_t(layout.count()))
        return QStringLiteral("the spectrum has %1 values, the layout %2 (%3 to %4 nm)")
            .arg(spectrum.size())
            .arg(layout.count())
            .arg(layout.startNm())
            .arg(layout.endNm());
    for (int band = 0; band < layout.count(); ++band)
        if (std::optional<QString> problem = ValueProblem(layout, band, spectrum[std::size_t(band)]))
            return problem;
    return std::nullopt;
}

Result<Viewing> ParseViewing(QStringView text)
{
    const QList<QStringView> parts = text.trimmed().split(u'/');
    bool ok = false;
    // toInt() runs only when there are exactly two parts. For "D65" or "D65/10/2" `ok` stays
    // false, and the next test refuses the text.
    const int observer = parts.size() == 2 ? parts[1].trimmed().toInt(&ok) : 0;
    if (!ok || (observer != 2 && observer != 10))
        return Result<Viewing>::failure(
            QStringLiteral("illuminant must be written as illuminant/observer, e.g. D65/10 or D50/2, not \"%1\"")
                .arg(text));
    const QStringView illuminant = parts[0].trimmed();
    // The weighting is not looked at, since the text does not name one. A viewing accepted here
    // can therefore still lack a table for the layout's weighting, which Colorimeter::make()
    // reports. The illuminant is returned in the table's spelling, not the user's, so that
    // "d65/10" and "D65/10" give equal Viewings.
    for (const WeightTable& table : WeightTables())
        if (table.observer == observer && illuminant.compare(QStringView(table.illuminant), Qt::CaseInsensitive) == 0)
            return Viewing{QString::fromUtf16(table.illuminant), observer};
    return Result<Viewing>::failure(QStringLiteral("no weighting table for illuminant \"%1\"").arg(illuminant));
}

// Folds the full weighting table into one row for each band of the layout, so that xyz() is a
// plain sum of products.
Result<Colorimeter> Colorimeter::make(const SpectralLayout& layout, const Viewing& viewing)
{
    const WeightTable* table = FindWeightTable(layout.weighting(), viewing.illuminant, viewing.observer);
    if (!table)
        return Result<Colorimeter>::failure(
            QStringLiteral("no %1 weighting table for %2")
                .arg(layout.weighting() == Weighting::Table5 ? QStringLiteral("Table 5") : QStringLiteral("Table 6"),
                     viewing.text()));
    Colorimeter colorimeter;
    colorimeter.m_white = Xyz{table->white.x, table->white.y, table->white.z};
    colorimeter.m_weights.resize(std::size_t(layout.count()));
    // Each table row is added to exactly one band, so no weight is lost. With 400 to 700 nm, the
    // row at 520 nm goes to band (520 - 400) / 10 = 12, and the rows from 700 nm up go to band 30.
    // The division leaves no remainder because SpectralLayout::make() accepts only starts that lie
    // on a table row.
    for (int row = 0; row < kWeightRows; ++row) {
        const int nm = kWeightFirstNm + row * kWeightStepNm;
        // A range shorter than the table's: the weights beyond each end go to that end's band.
        const int band = nm <= layout.startNm() ? 0
            : nm >= layout.endNm()              ? layout.count() - 1
                                                : (nm - layout.startNm()) / kWeightStepNm;
        WeightRow& w = colorimeter.m_weights[std::size_t(band)];
        // Added, not assigned: the first and last band may collect several rows.
        w.x += table->rows[row].x;
        w.y += table->rows[row].y;
        w.z += table->rows[row].z;
    }
    return colorimeter;
}

// No scaling follows the sum, because the weights already bring the perfect diffuser to a Y of
// 100.
Xyz Colorimeter::xyz(std::span<const double> spectrum) const
{
    Xyz out;
    // A spectrum of the wrong length is not reported: a short one gives a partial sum, an empty
    // one gives zeros, and extra values are ignored. Callers check the length beforehand, as
    // SpectrumOf and SpectrumProblem do.
    const std::size_t n = std::min(spectrum.size(), m_weights.size());
    for (std::size_t i = 0; i < n; ++i) {
        out.X += m_weights[i].x * spectrum[i];
        out.Y += m_weights[i].y * spectrum[i];
        out.Z += m_weights[i].z * spectrum[i];
    }
    return out;
}

Lab Colorimeter::ToLab(const Xyz& xyz) const
{
    // Little CMS takes any scale, as long as the white and the colour share it.
    const cmsCIEXYZ white{m_white.X, m_white.Y, m_white.Z};
    const cmsCIEXYZ colour{xyz.X, xyz.Y, xyz.Z};
    cmsCIELab lab;
    // The result is the second argument. The white must be this table's own: given a null white,
    // Little CMS would use D50. A colour equal to the white gives L* 100 with a* and b* 0.
    cmsXYZ2Lab(&white, &lab, &colour);
    return Lab{lab.L, lab.a, lab.b};
}

// L is passed through, C is the distance from the neutral axis and h the angle around it: a = 3, b
// = 4 gives C = 5 and h of about 53.13 degrees.
LCh ToLCh(const Lab& lab)
{
    const cmsCIELab in = ToCms(lab);
    cmsCIELCh out;
    cmsLab2LCh(&out, &in);
    return LCh{out.L, out.C, out.h};
}

// Writes a form that ParseDeltaEMethod reads back, with the factors rounded to six significant
// digits. Only the factors of the chosen formula appear.
QString DeltaEMethod::text() const
{
    switch (formula) {
    case DeltaEFormula::Cie76:
        return QStringLiteral("ab");
    case DeltaEFormula::Ciede2000:
        return QStringLiteral("2000 %1:%2:%3").arg(Number(kL), Number(kC), Number(kH));
    case DeltaEFormula::Cmc:
        return QStringLiteral("cmc %1:%2").arg(Number(l), Number(c));
    }
    return {};
}

Result<DeltaEMethod> ParseDeltaEMethod(QStringView text)
{
    using R = Result<DeltaEMethod>;
    // Several blanks count as one, but blanks inside the ratio split it: "2000 2 : 1 : 1" has six
    // words and is refused.
    const QList<QStringView> words = text.trimmed().split(u' ', Qt::SkipEmptyParts);
    const auto bad = [&] {
        return R::failure(QStringLiteral("formula must be ab, 2000 (optionally kL:kC:kH, e.g. 2000 2:1:1) or cmc "
                                         "(optionally l:c, e.g. cmc 2:1), not \"%1\"")
                              .arg(text.trimmed()));
    };
    // Also guards words[0] below against an empty text.
    if (words.isEmpty() || words.size() > 2)
        return bad();
    // Factors that are not given keep their defaults: "2000" alone means 1:1:1 and "cmc" alone
    // 2:1. Those of the other formulas stay at their defaults too, which matters because ==
    // compares all of them.
    DeltaEMethod method;
    const QStringView name = words[0];
    if (name.compare(u"ab", Qt::CaseInsensitive) == 0 || name == u"76") {
        // This formula has no factors, so "ab 1:1" is refused instead of dropping the ratio.
        if (words.size() != 1)
            return bad();
        method.formula = DeltaEFormula::Cie76;
    } else if (name == u"2000" || name.compare(u"de2000", Qt::CaseInsensitive) == 0) {
        method.formula = DeltaEFormula::Ciede2000;
        if (words.size() == 2) {
            const std::optional<std::vector<double>> k = Ratio(words[1], 3);
            if (!k)
                return bad();
            method.kL = (*k)[0];
            method.kC = (*k)[1];
            method.kH = (*k)[2];
        }
    } else if (name.compare(u"cmc", Qt::CaseInsensitive) == 0) {
        method.formula = DeltaEFormula::Cmc;
        if (words.size() == 2) {
            const std::optional<std::vector<double>> lc = Ratio(words[1], 2);
            if (!lc)
                return bad();
            method.l = (*lc)[0];
            method.c = (*lc)[1];
        }
    } else {
        return bad();
    }
    return method;
}

double DeltaE(const DeltaEMethod& method, const Lab& standard, const Lab& sample)
{
    const cmsCIELab s = ToCms(standard);
    const cmsCIELab t = ToCms(sample);
    switch (method.formula) {
    case DeltaEFormula::Cie76:
        return cmsDeltaE(&s, &t);
    case DeltaEFormula::Ciede2000:
        return cmsCIE2000DeltaE(&s, &t, method.kL, method.kC, method.kH);
    case DeltaEFormula::Cmc:
        // Little CMS takes its first colour as CMC's reference, the standard.
        return cmsCMCdeltaE(&s, &t, method.l, method.c);
    }
    // Reached only with a value outside the enum. JudgeLab counts a NaN as a failure, so it can't
    // turn into a pass.
    return std::nan("");
}

} // namespace drav::colour
