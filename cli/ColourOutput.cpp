// SPDX-License-Identifier: MIT
#include "cli/ColourOutput.h"

namespace drav::cli {

namespace {

// Builds the line that reports one reading's colour: the reason when there is none, otherwise the
// numbers and, if judged, the verdict. Each number goes through this helper, so they are all
// formatted alike.
QString Fixed(double value)
{
    return colour::ColourNumberText(value);
}

} // namespace

QString ColourTextLine(const ColourSetup& setup, const ReadingColour& colour)
{
    if (!colour.hasColour())
        return QStringLiteral("Colour: none, %1\n").arg(colour.error);
    // A standard's own viewing wins over setup.viewing, which then plays no part.
    const colour::Viewing& viewing = setup.standard ? setup.standard->viewing : setup.viewing;
    QString line = QStringLiteral("Colour %1: L*a*b* %2 %3 %4, L*C*h %5 %6 %7")
                       .arg(viewing.text(), Fixed(colour.lab.L), Fixed(colour.lab.a), Fixed(colour.lab.b),
                            Fixed(colour.lch.L), Fixed(colour.lch.C), Fixed(colour.lch.h));
    if (colour.judgement) {
        // The standard's method and name are read below without a check, so a judgement has to
        // come with setup.standard set.
        const colour::Judgement& j = *colour.judgement;
        line += QStringLiteral(", ΔE %1 %2 against %3: %4")
                    .arg(setup.standard->method.text(), Fixed(j.deltaE), setup.standard->name,
                         j.pass ? QStringLiteral("pass") : QStringLiteral("FAIL"));
        if (!j.pass)
            line += QStringLiteral(" (%1)").arg(j.failures.join(QStringLiteral("; ")));
    }
    return line + u'\n';
}

} // namespace drav::cli
