// SPDX-License-Identifier: MIT
#pragma once

#include "colour/Standards.h"
#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace drav::colour {

// How each reading of a face is turned into colour. Either judged against a standard (its own layout,
// illuminant and formula), or measured alone under `layout` and `viewing`.
struct ColourSetup {
    SpectralLayout layout;
    Viewing viewing;
    std::optional<ColourStandard> standard;
    std::optional<Colorimeter> colorimeter; // for layout and viewing when there is no standard
};

// The colour of one reading, or why it has none (the reason without the "no colour: " in front).
struct ReadingColour {
    QString error;
    Lab lab;
    LCh lch;
    std::optional<Judgement> judgement;
    bool hasColour() const { return error.isEmpty(); }
};

ReadingColour ColourOfReading(const ColourSetup& setup, const QList<MeasurementValue>& reading);

// A colour figure as every face writes it: two decimals, never "-0.00" (a neutral's a* of -0.001 is no
// colour of its own).
QString ColourNumberText(double value);

// The CSV columns after the 34 values: "L,a,b,C,h", with a standard ",delta_e,pass", then ",colour_error";
// each starts with its comma.
QByteArray ColourCsvHeader(const ColourSetup& setup);
QByteArray ColourCsvCells(const ColourSetup& setup, const ReadingColour& colour);

// Adds lab, lch and with a standard delta_e, pass, standard and formula (and failures when it fails) to a
// reading's JSON object, or colour_error alone: drav's JSON and the gateway's readings.
void AddColourJson(QJsonObject& object, const ColourSetup& setup, const ReadingColour& colour);

} // namespace drav::colour
