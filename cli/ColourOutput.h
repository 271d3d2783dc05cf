// SPDX-License-Identifier: MIT
#pragma once

#include "colour/ReadingColour.h"
#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace drav::cli {

// drav --colour takes each reading's colour through the colour core's shared helpers.
using colour::AddColourJson;
using colour::ColourCsvCells;
using colour::ColourCsvHeader;
using colour::ColourOfReading;
using colour::ColourSetup;
using colour::ReadingColour;

// The text line after a reading's reply, with a line feed:
//   "Colour D65/10: L*a*b* 95.12 -0.10 1.23, L*C*h 95.12 1.23 94.62, ΔE 2000 1:1:1 0.01 against white: pass"
//   "Colour: none, value 0 (400 nm) is NaN"
QString ColourTextLine(const ColourSetup& setup, const ReadingColour& colour);

} // namespace drav::cli
