// SPDX-License-Identifier: MIT
#pragma once

#include "colour/Colour.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace drav::colour {

// A named colour that readings are judged against: typed as L*a*b* or measured (its spectrum), under
// one illuminant and observer, with a ΔE formula and tolerance and optional limits per axis.
struct ColourStandard {
    QString name;
    int line = 0; // where its section starts in the file
    Viewing viewing;
    std::vector<double> spectrum; // empty for a standard typed as L*a*b*
    Lab lab;                      // typed, or computed from the spectrum under `viewing`
    DeltaEMethod method;
    double tolerance = 0;
    std::optional<double> dL, da, db;       // |sample - standard| on that axis at most this
    SpectralLayout layout;                  // the file's, which readings are taken through
    std::optional<Colorimeter> colorimeter; // for `layout` and `viewing`, made once
};

struct StandardsFile {
    SpectralLayout layout;
    QList<ColourStandard> standards;

    const ColourStandard* find(const QString& name) const;
};

// Reads a standards file's text; a mistake gives "<fileName>:<line>: <reason>" and no standards.
Result<StandardsFile> ParseStandards(QStringView text, const QString& fileName);
// The same for a file on disk (one that cannot be read gives its name and the system's reason).
Result<StandardsFile> ReadStandardsFile(const QString& path);

// How a colour compares with a standard: its L*a*b* and L*C*h, the differences (sample minus standard)
// and the verdict; `failures` says which limits it passed, empty when it passes.
struct Judgement {
    Lab sample;
    LCh sampleLCh;
    Lab standard;
    double deltaE = 0;
    double dL = 0, da = 0, db = 0;
    bool pass = false;
    QStringList failures;
};

// A colour against a standard: ΔE and every axis limit inclusive (a colour exactly at a limit passes).
Judgement JudgeLab(const ColourStandard& standard, const Lab& sample);
// A reading against a standard, taken through the standard's layout; no judgement but the reason when
// the reading gives no colour.
Result<Judgement> Judge(const ColourStandard& standard, const QList<MeasurementValue>& reading);

} // namespace drav::colour
