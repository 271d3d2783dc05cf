// SPDX-License-Identifier: MIT
#pragma once

#include "colour/Standards.h"
#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace drav::cli {

// drav --colour: how each reading is turned into colour. Either judged against a standard (its own layout,
// illuminant and formula), or measured alone under `layout` and `viewing`.
struct ColourSetup {
    colour::SpectralLayout layout;
    colour::Viewing viewing;
    std::optional<colour::ColourStandard> standard;
    std::optional<colour::Colorimeter> colorimeter; // for layout and viewing when there is no standard
};

// The colour of one reading, or why it has none (the reason without the "no colour: " in front).
struct ReadingColour {
    QString error;
    colour::Lab lab;
    colour::LCh lch;
    std::optional<colour::Judgement> judgement;
    bool hasColour() const { return error.isEmpty(); }
};

ReadingColour ColourOfReading(const ColourSetup& setup, const QList<MeasurementValue>& reading);

// The text line after a reading's reply, with a line feed:
//   "Colour D65/10: L*a*b* 95.12 -0.10 1.23, L*C*h 95.12 1.23 94.62, ΔE 2000 1:1:1 0.01 against white: pass"
//   "Colour: none, value 0 (400 nm) is NaN"
QString ColourTextLine(const ColourSetup& setup, const ReadingColour& colour);

// Adds lab, lch and with a standard delta_e, pass, standard and formula (and failures when it fails) to a
// reading's JSON object, or colour_error alone.
void AddColourJson(QJsonObject& object, const ColourSetup& setup, const ReadingColour& colour);

// The CSV columns after the 34 values: "L,a,b,C,h", with a standard ",delta_e,pass", then ",colour_error";
// each starts with its comma.
QByteArray ColourCsvHeader(const ColourSetup& setup);
QByteArray ColourCsvCells(const ColourSetup& setup, const ReadingColour& colour);

} // namespace drav::cli
