// SPDX-License-Identifier: MIT
#pragma once

#include <QStringView>

#include <span>

namespace drav::colour {

// Which of ASTM E308's kinds of 10 nm weighting table turns a spectrum into tristimulus values:
// Table 5 for spectra as an instrument measures them (its bandpass not corrected), Table 6 for spectra
// already corrected for the bandpass. The Table 6 weights here are computed by ASTM E2022 from the CIE
// 1 nm data (see colour/data/README.md).
enum class Weighting { Table5, Table6 };

// Every table covers 360 to 780 nm in 10 nm steps.
inline constexpr int kWeightFirstNm = 360;
inline constexpr int kWeightLastNm = 780;
inline constexpr int kWeightStepNm = 10;
inline constexpr int kWeightRows = (kWeightLastNm - kWeightFirstNm) / kWeightStepNm + 1;

struct WeightRow {
    double x;
    double y;
    double z;
};

struct WeightTable {
    Weighting weighting;
    const char16_t* illuminant; // "D65", "D50", "A", ...
    int observer;               // 2 (CIE 1931) or 10 (CIE 1964) degrees
    WeightRow white;            // the illuminant's white, Y = 100, as the table goes with it
    const WeightRow* rows;      // kWeightRows rows from kWeightFirstNm
};

std::span<const WeightTable> WeightTables();

// The table for an illuminant and observer, or null when there is none of that kind.
const WeightTable* FindWeightTable(Weighting weighting, QStringView illuminant, int observer);

} // namespace drav::colour
