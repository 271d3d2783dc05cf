// SPDX-License-Identifier: MIT
#include "cli/ColourOutput.h"

#include <QJsonArray>

namespace drav::cli {

namespace {

QString Fixed(double value)
{
    // Never "-0.00": a neutral's a* of -0.001 is no colour of its own.
    const QString text = QString::number(value, 'f', 2);
    return text == u"-0.00" ? QStringLiteral("0.00") : text;
}

// A cell of the CSV as RFC 4180 writes it: quoted, with its quotes doubled, when it holds a comma, a
// quote or a line end, so that a reason in words never splits the row.
QByteArray CsvCell(const QString& text)
{
    QByteArray cell = text.toUtf8();
    if (!cell.contains(',') && !cell.contains('"') && !cell.contains('\n') && !cell.contains('\r'))
        return cell;
    cell.replace("\"", "\"\"");
    return '"' + cell + '"';
}

const QLatin1String kNoColour("no colour: ");

} // namespace

ReadingColour ColourOfReading(const ColourSetup& setup, const QList<MeasurementValue>& reading)
{
    ReadingColour out;
    const auto failed = [&out](const QString& reason) {
        out.error = reason.startsWith(kNoColour) ? reason.mid(kNoColour.size()) : reason;
        return out;
    };
    if (setup.standard) {
        const colour::Result<colour::Judgement> judged = colour::Judge(*setup.standard, reading);
        if (!judged)
            return failed(judged.error());
        out.judgement = *judged;
        out.lab = judged->sample;
        out.lch = judged->sampleLCh;
        return out;
    }
    if (!setup.colorimeter)
        return failed(QStringLiteral("no colorimeter for the layout and illuminant"));
    const colour::Result<std::vector<double>> spectrum = colour::SpectrumOf(setup.layout, reading);
    if (!spectrum)
        return failed(spectrum.error());
    out.lab = setup.colorimeter->lab(*spectrum);
    out.lch = colour::ToLCh(out.lab);
    return out;
}

QString ColourTextLine(const ColourSetup& setup, const ReadingColour& colour)
{
    if (!colour.hasColour())
        return QStringLiteral("Colour: none, %1\n").arg(colour.error);
    const colour::Viewing& viewing = setup.standard ? setup.standard->viewing : setup.viewing;
    QString line = QStringLiteral("Colour %1: L*a*b* %2 %3 %4, L*C*h %5 %6 %7")
                       .arg(viewing.text(), Fixed(colour.lab.L), Fixed(colour.lab.a), Fixed(colour.lab.b),
                            Fixed(colour.lch.L), Fixed(colour.lch.C), Fixed(colour.lch.h));
    if (colour.judgement) {
        const colour::Judgement& j = *colour.judgement;
        line += QStringLiteral(", ΔE %1 %2 against %3: %4")
                    .arg(setup.standard->method.text(), Fixed(j.deltaE), setup.standard->name,
                         j.pass ? QStringLiteral("pass") : QStringLiteral("FAIL"));
        if (!j.pass)
            line += QStringLiteral(" (%1)").arg(j.failures.join(QStringLiteral("; ")));
    }
    return line + u'\n';
}

void AddColourJson(QJsonObject& object, const ColourSetup& setup, const ReadingColour& colour)
{
    if (!colour.hasColour()) {
        object.insert(QStringLiteral("colour_error"), colour.error);
        return;
    }
    object.insert(QStringLiteral("lab"),
                  QJsonObject{{QStringLiteral("L"), colour.lab.L},
                              {QStringLiteral("a"), colour.lab.a},
                              {QStringLiteral("b"), colour.lab.b}});
    object.insert(QStringLiteral("lch"),
                  QJsonObject{{QStringLiteral("L"), colour.lch.L},
                              {QStringLiteral("C"), colour.lch.C},
                              {QStringLiteral("h"), colour.lch.h}});
    if (!colour.judgement)
        return;
    object.insert(QStringLiteral("delta_e"), colour.judgement->deltaE);
    object.insert(QStringLiteral("pass"), colour.judgement->pass);
    object.insert(QStringLiteral("standard"), setup.standard->name);
    object.insert(QStringLiteral("formula"), setup.standard->method.text());
    if (!colour.judgement->pass)
        object.insert(QStringLiteral("failures"), QJsonArray::fromStringList(colour.judgement->failures));
}

QByteArray ColourCsvHeader(const ColourSetup& setup)
{
    return setup.standard ? QByteArrayLiteral(",L,a,b,C,h,delta_e,pass,colour_error")
                          : QByteArrayLiteral(",L,a,b,C,h,colour_error");
}

QByteArray ColourCsvCells(const ColourSetup& setup, const ReadingColour& colour)
{
    if (!colour.hasColour())
        return (setup.standard ? QByteArrayLiteral(",,,,,,,,") : QByteArrayLiteral(",,,,,,")) + CsvCell(colour.error);
    QByteArray cells;
    for (double value : {colour.lab.L, colour.lab.a, colour.lab.b, colour.lch.C, colour.lch.h})
        cells += ',' + Fixed(value).toLatin1();
    if (colour.judgement)
        cells += ',' + Fixed(colour.judgement->deltaE).toLatin1() + (colour.judgement->pass ? ",pass" : ",FAIL");
    return cells + ',';
}

} // namespace drav::cli
