// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

namespace drav {

// One predefined command: the label the drop-down list shows and the body that goes into a frame.
struct CommandEntry {
    QString strName;
    QString strCmd;
};

constexpr int kPredefinedCommandCount = 20;

// Units codes of the head's "Set Measurement Units" command.
constexpr int kUnitsInches = 1;
constexpr int kUnitsMetric = 2;

// Fixed positions of the predefined commands; the operations pick their command by these.
enum CommandIndex : int {
    RemoteModeOn = 0,
    Read = 1,
    StartRun = 2,
    StopRun = 3,
    Capabilities = 4,
    QueryWhiteTileDistance = 5,
    QueryGreenTileDistance = 6,
    SetMeasurementUnits = 7,
    SetAnalogOutput = 8,
    HeightCompensation = 9,
    TempVoltage = 10,
    PaddleInEnable = 11,
    PaddleInDisable = 12,
    StandardizeBlack = 13,
    StandardizeWhite = 14,
    StandardizeGreen = 15,
    PaddleOutEnable = 16,
    PaddleOutDisable = 17,
    RemoteModeOff = 18,
    CleanlinessHeight = 19,
};

// The twenty predefined commands for the units code `units` (1 inches, 2 metric), in index order;
// entry 7 carries the units as four uppercase hex digits behind "Q00001".
QList<CommandEntry> PredefinedCommands(int units);

// Inserts a fresh set of the twenty commands at positions 0 to 19, one insert-at each in ascending
// order, removing nothing: the sets already there move up by twenty and keep their order, so after
// n builds the table holds 20 * n entries and positions 0 to 19 hold the newest set.
void InsertPredefinedCommands(QList<CommandEntry>& table, int units);

} // namespace drav
