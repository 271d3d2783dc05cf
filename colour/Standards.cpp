// SPDX-License-Identifier: MIT
#include "colour/Standards.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <cmath>
#include <functional>

namespace drav::colour {

namespace {

// A problem that shows only when a section ends. It carries its own line, counted from 1, because
// the parser has by then moved on to a later one.
struct Failure {
    int line;
    QString reason;
};
using Check = std::optional<QString>; // the reason a value is refused, or nothing

bool IsGoodName(const QString& name)
{
    // The empty test comes first because front() needs a character. The length counts UTF-16
    // units. Letters and digits are Unicode's, so "Grün 2" is a good name, while a name starting
    // with a blank or "-" is not.
    if (name.isEmpty() || name.size() > 64 || !name.front().isLetterOrNumber())
        return false;
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == u' ' || c == u'_' || c == u'.' || c == u'-'))
            return false;
    return true;
}

// A number as the file writes it: finite, "." as the decimal point, nothing else on the line.
std::optional<double> Number(QStringView text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Numbers apart by commas, blanks or both.
std::optional<std::vector<double>> Numbers(QStringView text)
{
    std::vector<double> out;
    QString spaced = text.toString();
    // A comma always separates, so a decimal comma is not understood: "1,5" gives the two numbers
    // 1 and 5.
    spaced.replace(u',', u' ');
    // Empty fields are dropped, so "1,,2" gives two numbers and "," gives an empty list, not a
    // failure. A value left out shows only in the count, which the callers must check.
    const QStringList fields = spaced.split(u' ', Qt::SkipEmptyParts);
    for (const QString& field : fields) {
        const std::optional<double> value = Number(field);
        if (!value)
            return std::nullopt;
        out.push_back(*value);
    }
    return out;
}

// Wavelengths and counts, with "nm" allowed after a wavelength.
std::optional<int> Whole(QStringView text, bool nanometres)
{
    QStringView t = text.trimmed();
    // "400 nm" and "400nm" both give 400. For the keys that are counts the unit is left on, and
    // toInt() then refuses the text.
    if (nanometres && t.endsWith(u"nm", Qt::CaseInsensitive))
        t = t.chopped(2).trimmed();
    bool ok = false;
    const int value = t.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// The [layout] values as typed, not yet checked against each other, because the keys may come in
// any order. SpectralLayout::make() checks them together when the section ends. The defaults
// repeat SpectralLayout's own and must stay equal to them, so that a key left out means the same
// as no [layout] at all.
struct LayoutDraft {
    int line = 0;
    int firstValue = 0;
    int count = 31;
    int startNm = 400;
    int stepNm = 10;
    Weighting weighting = Weighting::Table5;
};

// The flags record which keys were given. The standard's fields cannot tell, since the viewing and
// the formula have defaults that look like typed values. FinishStandard insists on them; dL, da
// and db are optional and need no flag.
struct StandardDraft {
    ColourStandard standard;
    bool hasLab = false;
    bool hasSpectrum = false;
    bool hasViewing = false;
    bool hasFormula = false;
    bool hasTolerance = false;
};

using LayoutKey = std::function<Check(LayoutDraft&, QStringView)>;
using StandardKey = std::function<Check(StandardDraft&, QStringView, const SpectralLayout&)>;

// Shared by the whole-number keys of [layout]. The target changes only when the text is a number;
// whether the number makes sense is left to SpectralLayout::make().
Check WholeKey(int& target, QStringView value, bool nanometres, QStringView key)
{
    const std::optional<int> parsed = Whole(value, nanometres);
    if (!parsed)
        return QStringLiteral("%1 must be a whole number%2, not \"%3\"")
            .arg(key, nanometres ? QStringLiteral(" of nanometres") : QString(), value);
    target = *parsed;
    return std::nullopt;
}

// Built once, on first use. Lookup is exact, so "Start" is an unknown key. A key added here also
// belongs in the list that ParseStandards prints for unknown ones.
const QHash<QString, LayoutKey>& LayoutKeys()
{
    static const QHash<QString, LayoutKey> keys{
        {QStringLiteral("first-value"),
         [](LayoutDraft& d, QStringView v) { return WholeKey(d.firstValue, v, false, u"first-value"); }},
        {QStringLiteral("values"),
         [](LayoutDraft& d, QStringView v) { return WholeKey(d.count, v, false, u"values"); }},
        {QStringLiteral("start"), [](LayoutDraft& d, QStringView v) { return WholeKey(d.startNm, v, true, u"start"); }},
        {QStringLiteral("step"), [](LayoutDraft& d, QStringView v) { return WholeKey(d.stepNm, v, true, u"step"); }},
        {QStringLiteral("weights"),
         [](LayoutDraft& d, QStringView v) -> Check {
             if (v.compare(u"table5", Qt::CaseInsensitive) == 0)
                 d.weighting = Weighting::Table5;
             else if (v.compare(u"table6", Qt::CaseInsensitive) == 0)
                 d.weighting = Weighting::Table6;
             else
                 return QStringLiteral("weights must be table5 (spectra not corrected for bandpass) or table6 "
                                       "(corrected), not \"%1\"")
                     .arg(v);
             return std::nullopt;
         }},
    };
    return keys;
}

// A limit is the half width of a range around the standard, hence above 0. One that is not given
// stays empty, and JudgeLab then leaves that axis out.
Check LimitKey(std::optional<double>& target, QStringView value, QStringView key)
{
    const std::optional<double> parsed = Number(value);
    if (!parsed || *parsed <= 0)
        return QStringLiteral("%1 must be a number above 0, not \"%2\"").arg(key, value);
    target = *parsed;
    return std::nullopt;
}

// Each handler checks one value, stores it and sets its flag only on success. All get the file's
// layout, but only "spectrum" uses it, to check the number of values and their range.
const QHash<QString, StandardKey>& StandardKeys()
{
    static const QHash<QString, StandardKey> keys{
        {QStringLiteral("illuminant"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) -> Check {
             const Result<Viewing> viewing = ParseViewing(v);
             if (!viewing)
                 return viewing.error();
             d.standard.viewing = *viewing;
             d.hasViewing = true;
             return std::nullopt;
         }},
        {QStringLiteral("formula"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) -> Check {
             const Result<DeltaEMethod> method = ParseDeltaEMethod(v);
             if (!method)
                 return method.error();
             d.standard.method = *method;
             d.hasFormula = true;
             return std::nullopt;
         }},
        {QStringLiteral("tolerance"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) -> Check {
             const std::optional<double> t = Number(v);
             // At a tolerance of 0 only an exact match could pass, so it is refused like a
             // negative one.
             if (!t || *t <= 0)
                 return QStringLiteral("tolerance must be a ΔE above 0, not \"%1\"").arg(v);
             d.standard.tolerance = *t;
             d.hasTolerance = true;
             return std::nullopt;
         }},
        {QStringLiteral("lab"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) -> Check {
             // The "spectrum" handler makes the same test the other way round, so the two clash
             // whichever comes first.
             if (d.hasSpectrum)
                 return QStringLiteral("a standard is typed as lab or measured as spectrum, not both");
             const std::optional<std::vector<double>> n = Numbers(v);
             // The count is tested before the first number is read, as the list may be empty. Only
             // L* has a bound, and only from below.
             if (!n || n->size() != 3 || (*n)[0] < 0)
                 return QStringLiteral("lab must be three numbers L*, a*, b* with L* from 0, not \"%1\"").arg(v);
             d.standard.lab = Lab{(*n)[0], (*n)[1], (*n)[2]};
             d.hasLab = true;
             return std::nullopt;
         }},
        {QStringLiteral("spectrum"),
         [](StandardDraft& d, QStringView v, const SpectralLayout& layout) -> Check {
             if (d.hasLab)
                 return QStringLiteral("a standard is typed as lab or measured as spectrum, not both");
             const std::optional<std::vector<double>> n = Numbers(v);
             if (!n)
                 return QStringLiteral("spectrum must be reflectance factors apart by commas, not \"%1\"").arg(v);
             // Checked at once, while the line number is at hand. That works only because the
             // layout is final before the first standard starts.
             if (const std::optional<QString> problem = SpectrumProblem(layout, *n))
                 return *problem;
             d.standard.spectrum = *n;
             d.hasSpectrum = true;
             return std::nullopt;
         }},
        {QStringLiteral("dL"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) { return LimitKey(d.standard.dL, v, u"dL"); }},
        {QStringLiteral("da"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) { return LimitKey(d.standard.da, v, u"da"); }},
        {QStringLiteral("db"),
         [](StandardDraft& d, QStringView v, const SpectralLayout&) { return LimitKey(d.standard.db, v, u"db"); }},
    };
    return keys;
}

// What a finished standard still lacks, said at its section's line; its colorimeter and L*a*b* otherwise.
std::optional<Failure> FinishStandard(StandardDraft& d, const SpectralLayout& layout)
{
    // Works on the draft in place; finishSection copies the standard into the file only when
    // nothing is returned here. The first thing missing is the one reported.
    ColourStandard& s = d.standard;
    const auto missing = [&](const char* what) {
        return Failure{s.line, QStringLiteral("standard \"%1\" has no %2").arg(s.name, QLatin1String(what))};
    };
    if (!d.hasLab && !d.hasSpectrum)
        return missing("colour: give lab or spectrum");
    if (!d.hasViewing)
        return missing("illuminant");
    if (!d.hasFormula)
        return missing("formula");
    if (!d.hasTolerance)
        return missing("tolerance");
    // Built for each standard, since each may name its own illuminant and observer. It fails when
    // the layout's weighting has no table for them.
    const Result<Colorimeter> colorimeter = Colorimeter::make(layout, s.viewing);
    if (!colorimeter)
        return Failure{s.line, QStringLiteral("standard \"%1\": %2").arg(s.name, colorimeter.error())};
    // The standard keeps its own copies of the layout and the colorimeter, which is all Judge
    // needs besides the reading.
    s.layout = layout;
    s.colorimeter = *colorimeter;
    // The standard goes through the same colorimeter as the samples judged against it, so a
    // reading equal to this spectrum has a ΔE of 0. A standard typed as lab keeps its numbers as
    // they are.
    if (d.hasSpectrum)
        s.lab = colorimeter->lab(s.spectrum);
    return std::nullopt;
}

} // namespace

// The name must match exactly, case included. The pointer leads into `standards`, so it is good
// only as long as that list lives and is not changed; it is null for an unknown name.
const ColourStandard* StandardsFile::find(const QString& name) const
{
    for (const ColourStandard& s : standards)
        if (s.name == name)
            return &s;
    return nullptr;
}

Result<StandardsFile> ParseStandards(QStringView text, const QString& fileName)
{
    // The form is file:line: reason, for example "standards:12: tolerance needs a value". The
    // first failure ends the parse, and nothing of the file is returned.
    const auto fail = [&](int line, const QString& reason) {
        return Result<StandardsFile>::failure(QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(reason));
    };
    enum class Section { None, Layout, Standard };
    Section section = Section::None;
    StandardsFile file;
    // Stays empty until a [layout] header is seen, which is also how a second one is noticed.
    std::optional<LayoutDraft> layoutDraft;
    StandardDraft standard;
    // Names must be unique in the whole file, keys only within their section, so this table is
    // kept while seenKeys is cleared at each header.
    QHash<QString, int> standardLines;
    QSet<QString> seenKeys;

    // Closes the section being read: a layout is checked and put in force, a standard completed
    // and added to the file. Before the first header there is nothing to close. Without a [layout]
    // the file keeps the default layout.
    const auto finishSection = [&]() -> std::optional<Failure> {
        if (section == Section::Layout) {
            const Result<SpectralLayout> layout
                = SpectralLayout::make(layoutDraft->firstValue, layoutDraft->count, layoutDraft->startNm,
                                       layoutDraft->stepNm, layoutDraft->weighting);
            if (!layout)
                return Failure{layoutDraft->line, layout.error()};
            file.layout = *layout;
        } else if (section == Section::Standard) {
            if (std::optional<Failure> failure = FinishStandard(standard, file.layout))
                return failure;
            file.standards.append(standard.standard);
        }
        return std::nullopt;
    };

    const QList<QStringView> lines = text.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNumber = i + 1;
        // Trimming also takes off the "\r" of files with CRLF line ends.
        const QStringView trimmed = lines[i].trimmed();
        // Only whole lines are comments. In "tolerance = 1 # loose" the rest belongs to the value,
        // which is then refused as no number.
        if (trimmed.isEmpty() || trimmed.startsWith(u'#') || trimmed.startsWith(u';'))
            continue;
        if (trimmed.startsWith(u'[')) {
            if (!trimmed.endsWith(u']'))
                return fail(lineNumber, QStringLiteral("a section header must end with \"]\""));
            // Must run before the new header is looked at: it may still add a standard, which the
            // [layout] test below counts, and the drafts it reads are about to be replaced.
            if (const std::optional<Failure> failure = finishSection())
                return fail(failure->line, failure->reason);
            seenKeys.clear();
            const QString inner = trimmed.mid(1, trimmed.size() - 2).trimmed().toString();
            if (inner == u"layout") {
                if (layoutDraft)
                    return fail(lineNumber, QStringLiteral("section [layout] appears twice"));
                // Earlier standards were checked and given their colorimeter under the layout in
                // force at that point, so it may not change after them.
                if (!file.standards.isEmpty())
                    return fail(lineNumber, QStringLiteral("[layout] must come before the first standard"));
                layoutDraft = LayoutDraft{};
                layoutDraft->line = lineNumber;
                section = Section::Layout;
                continue;
            }
            // The inner text is trimmed, so "[standard ]" ends up here as well.
            if (inner == u"standard")
                return fail(lineNumber, QStringLiteral("a standard section needs a name: [standard NAME]"));
            if (inner.startsWith(u"standard ")) {
                // "standard " is 9 characters long, so "standard Red 5" leaves the name "Red 5".
                const QString name = inner.mid(9).trimmed();
                if (!IsGoodName(name))
                    return fail(lineNumber,
                                QStringLiteral("standard name \"%1\" must be 1 to 64 letters, digits, "
                                               "blanks, \"_\", \".\" or \"-\", starting with a letter "
                                               "or digit")
                                    .arg(name));
                if (standardLines.contains(name))
                    return fail(lineNumber,
                                QStringLiteral("standard \"%1\" is already defined on line %2")
                                    .arg(name)
                                    .arg(standardLines.value(name)));
                standardLines.insert(name, lineNumber);
                // A fresh draft, or the flags of the previous standard would hide what this one
                // lacks.
                standard = StandardDraft{};
                standard.standard.name = name;
                standard.standard.line = lineNumber;
                section = Section::Standard;
                continue;
            }
            return fail(lineNumber, QStringLiteral("unknown section [%1]").arg(inner));
        }

        // Only the first "=" divides the line; later ones stay in the value.
        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals < 0)
            return fail(lineNumber, QStringLiteral("expected \"key = value\", a [section] or a comment"));
        const QString key = trimmed.left(equals).trimmed().toString();
        const QStringView value = trimmed.mid(equals + 1).trimmed();
        if (key.isEmpty())
            return fail(lineNumber, QStringLiteral("a key is missing before \"=\""));
        if (section == Section::None)
            return fail(lineNumber, QStringLiteral("\"%1\" is outside any section").arg(key));
        if (seenKeys.contains(key))
            return fail(lineNumber, QStringLiteral("\"%1\" is given twice in this section").arg(key));
        // Entered before the value is checked. That does no harm, as a bad value ends the parse
        // anyway.
        seenKeys.insert(key);
        if (value.isEmpty())
            return fail(lineNumber, QStringLiteral("%1 needs a value").arg(key));
        Check problem;
        if (section == Section::Layout) {
            const auto handler = LayoutKeys().constFind(key);
            if (handler == LayoutKeys().constEnd())
                return fail(lineNumber,
                            QStringLiteral("unknown key \"%1\" in [layout] (first-value, values, start, "
                                           "step, weights)")
                                .arg(key));
            // layoutDraft is set whenever the section is Layout, since the header that starts the
            // section creates it.
            problem = (*handler)(*layoutDraft, value);
        } else {
            const auto handler = StandardKeys().constFind(key);
            if (handler == StandardKeys().constEnd())
                return fail(lineNumber,
                            QStringLiteral("unknown key \"%1\" in a standard (illuminant, lab, spectrum, "
                                           "formula, tolerance, dL, da, db)")
                                .arg(key));
            // file.layout is the finished layout here: the header of this standard closed any
            // [layout] before it.
            problem = (*handler)(standard, value, file.layout);
        }
        if (problem)
            return fail(lineNumber, *problem);
    }
    // No header follows the last section, so it is closed here; without this the last standard
    // would be lost.
    if (const std::optional<Failure> failure = finishSection())
        return fail(failure->line, failure->reason);
    // Reported at the last line. A file holding only a [layout] ends here too.
    if (file.standards.isEmpty())
        return fail(std::max(1, int(lines.size())), QStringLiteral("the file names no standard ([standard NAME])"));
    return file;
}

Result<StandardsFile> ReadStandardsFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives "path: reason" without a line number, unlike the reasons
    // from ParseStandards.
    if (!file.open(QIODevice::ReadOnly))
        return Result<StandardsFile>::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return ParseStandards(QString::fromUtf8(file.readAll()), path);
}

Judgement JudgeLab(const ColourStandard& standard, const Lab& sample)
{
    Judgement j;
    j.sample = sample;
    j.sampleLCh = ToLCh(sample);
    j.standard = standard.lab;
    j.deltaE = DeltaE(standard.method, standard.lab, sample);
    // Sample minus standard, so a positive dL means the sample is lighter.
    j.dL = sample.L - standard.lab.L;
    j.da = sample.a - standard.lab.a;
    j.db = sample.b - standard.lab.b;
    // Written as "not within" so that a NaN fails. A ΔE equal to the tolerance passes. The
    // unrounded figure decides: with a tolerance of 1, a ΔE of 1.0004 fails although the text
    // shows 1.000.
    if (!(j.deltaE <= standard.tolerance))
        j.failures << QStringLiteral("ΔE %1 %2 is above the tolerance %3")
                          .arg(standard.method.text(), QString::number(j.deltaE, 'f', 3),
                               QString::number(standard.tolerance));
    const auto axis = [&](const char* name, double d, const std::optional<double>& limit) {
        // With a limit of 0.5, a difference of -0.5 passes and -0.51 fails; a NaN fails as in the
        // test above.
        if (limit && !(std::abs(d) <= *limit))
            j.failures << QStringLiteral("%1 %2 is outside ±%3")
                              .arg(QLatin1String(name), QString::number(d, 'f', 3), QString::number(*limit));
    };
    axis("dL", j.dL, standard.dL);
    axis("da", j.da, standard.da);
    axis("db", j.db, standard.db);
    // Must follow all the tests. They do not stop at the first failure, so the list names each
    // limit that was missed.
    j.pass = j.failures.isEmpty();
    return j;
}

Result<Judgement> Judge(const ColourStandard& standard, const QList<MeasurementValue>& reading)
{
    // FinishStandard sets the colorimeter, so a standard put together by hand without one is
    // refused here.
    if (!standard.colorimeter)
        return Result<Judgement>::failure(
            QStringLiteral("standard \"%1\" was not read from a standards file").arg(standard.name));
    // The reading is taken apart by the standard's own layout, which its colorimeter was built
    // for, so the spectrum has one value for each weight. A reason from here still starts with "no
    // colour: ".
    const Result<std::vector<double>> spectrum = SpectrumOf(standard.layout, reading);
    if (!spectrum)
        return Result<Judgement>::failure(spectrum.error());
    return JudgeLab(standard, standard.colorimeter->lab(*spectrum));
}

} // namespace drav::colour
