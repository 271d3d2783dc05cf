// SPDX-License-Identifier: MIT
#include "colour/ReadingColour.h"

#include <QJsonArray>

namespace drav::colour {

namespace {

// A cell of the CSV as RFC 4180 writes it: quoted, with its quotes doubled, when it holds a comma, a
// quote or a line end, so that a reason in words never splits the row.
QByteArray CsvCell(const QString& text)
{
    // Most cells need no quoting and go out unchanged.
    QByteArray cell = text.toUtf8();
    if (!cell.contains(',') && !cell.contains('"') && !cell.contains('\n') && !cell.contains('\r'))
        return cell;
    // The inner quotes are doubled before the outer ones are added, or the outer ones would be
    // doubled too: say "x" becomes "say ""x""".
    cell.replace("\"", "\"\"");
    return '"' + cell + '"';
}

// Must match the start of SpectrumOf's reasons letter for letter, or the prefix shows up in the
// CSV and the JSON.
const QLatin1String kNoColour("no colour: ");

} // namespace

QString ColourNumberText(double value)
{
    // Rounds first and then looks at the text, so -0.001 becomes "0.00" while -0.006 stays
    // "-0.01".
    const QString text = QString::number(value, 'f', 2);
    return text == u"-0.00" ? QStringLiteral("0.00") : text;
}

// A standard takes precedence: when there is one, the setup's own layout, viewing and colorimeter
// are not used.
ReadingColour ColourOfReading(const ColourSetup& setup, const QList<MeasurementValue>& reading)
{
    ReadingColour out;
    const auto failed = [&out](const QString& reason) {
        // hasColour() goes by an empty error alone, so a reason passed here must never be empty.
        out.error = reason.startsWith(kNoColour) ? reason.mid(kNoColour.size()) : reason;
        return out;
    };
    if (setup.standard) {
        const Result<Judgement> judged = Judge(*setup.standard, reading);
        if (!judged)
            return failed(judged.error());
        out.judgement = *judged;
        out.lab = judged->sample;
        out.lch = judged->sampleLCh;
        return out;
    }
    if (!setup.colorimeter)
        return failed(QStringLiteral("no colorimeter for the layout and illuminant"));
    const Result<std::vector<double>> spectrum = SpectrumOf(setup.layout, reading);
    if (!spectrum)
        return failed(spectrum.error());
    out.lab = setup.colorimeter->lab(*spectrum);
    out.lch = ToLCh(out.lab);
    return out;
}

QByteArray ColourCsvHeader(const ColourSetup& setup)
{
    // Column order and count must match ColourCsvCells: eight columns with a standard, six
    // without.
    return setup.standard ? QByteArrayLiteral(",L,a,b,C,h,delta_e,pass,colour_error")
                          : QByteArrayLiteral(",L,a,b,C,h,colour_error");
}

QByteArray ColourCsvCells(const ColourSetup& setup, const ReadingColour& colour)
{
    // The commas stand for the empty figures and open the error cell: eight with a standard, six
    // without. The setup decides here, since a reading without a colour has no judgement to go by.
    if (!colour.hasColour())
        return (setup.standard ? QByteArrayLiteral(",,,,,,,,") : QByteArrayLiteral(",,,,,,")) + CsvCell(colour.error);
    QByteArray cells;
    for (double value : {colour.lab.L, colour.lab.a, colour.lab.b, colour.lch.C, colour.lch.h})
        cells += ',' + ColourNumberText(value).toLatin1();
    if (colour.judgement)
        cells += ',' + ColourNumberText(colour.judgement->deltaE).toLatin1()
            + (colour.judgement->pass ? ",pass" : ",FAIL");
    // The last comma opens the empty colour_error cell, so this row is as wide as one with an
    // error.
    return cells + ',';
}

void AddColourJson(QJsonObject& object, const ColourSetup& setup, const ReadingColour& colour)
{
    if (!colour.hasColour()) {
        object.insert(QStringLiteral("colour_error"), colour.error);
        return;
    }
    // The JSON carries the figures unrounded, unlike the two decimals of the CSV.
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
    // Reads setup.standard without a test: a judgement exists only when the setup had a standard,
    // so the colour must come from this same setup.
    object.insert(QStringLiteral("standard"), setup.standard->name);
    object.insert(QStringLiteral("formula"), setup.standard->method.text());
    if (!colour.judgement->pass)
        object.insert(QStringLiteral("failures"), QJsonArray::fromStringList(colour.judgement->failures));
}

} // namespace drav::colour
