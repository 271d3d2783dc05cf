// SPDX-License-Identifier: MIT
#include "protocol/CommandTable.h"

#include "protocol/CommandFrame.h"

namespace drav {

namespace {

// The units code travels as four hex digits; a wider code widens the field rather than being cut.
constexpr int kUnitsMinDigits = 4;

// Joins six fixed characters and the code, so units 2 gives "Q000010002" and units 0x12345 gives
// "Q0000112345", one character longer. The code isn't checked against the two units constants
// here.
QString UnitsCommand(int units)
{
    QString body = QStringLiteral("Q00001");
    AppendHex(body, static_cast<quint32>(units), kUnitsMinDigits);
    return body;
}

} // namespace

// A row's place in this list is its CommandIndex value, so a row added, removed or moved must be
// matched in that enum and in kPredefinedCommandCount.
QList<CommandEntry> PredefinedCommands(int units)
{
    // Bodies stand here bare, since FrameBody adds the rest: "R0" with counter 0 becomes SOH,
    // "002", "1", "R0" and the checksum "0146".
    return {
        {QStringLiteral("RemoteMode ON"), QStringLiteral("+0001")},
        {QStringLiteral("Read"), QStringLiteral("H42680000")},
        {QStringLiteral("StartRun"), QStringLiteral("R1000020")},
        {QStringLiteral("StopRun"), QStringLiteral("R0")},
        {QStringLiteral("Capabitites"), QStringLiteral("#0000")},
        {QStringLiteral("Query_White Tile Distance"), QStringLiteral("Q12002")},
        {QStringLiteral("Query_Green Tile Distance"), QStringLiteral("Q12001")},
        {QStringLiteral("Set Measurement Units"), UnitsCommand(units)},
        {QStringLiteral("SetAnalog Output"),
         QStringLiteral("M00000000100000001000000010000000100000001000000010000000100000001")},
        {QStringLiteral("Height Compensation"), QStringLiteral("@P00001200140647AE1")},
        {QStringLiteral("Temperature&voltage"), QStringLiteral("D0000")},
        {QStringLiteral("Paddle In Enable"), QStringLiteral("D10017000")},
        {QStringLiteral("Paddle In Motor Disable"), QStringLiteral("D10017200")},
        {QStringLiteral("StandardizeBlack Tile"), QStringLiteral("I0427C0000")},
        {QStringLiteral("StandardizeWhite Tile"), QStringLiteral("I1427C0000")},
        {QStringLiteral("StandardizeGreen Tile"), QStringLiteral("H427C0000")},
        {QStringLiteral("PaddleOutEnable"), QStringLiteral("D10010000")},
        {QStringLiteral("PaddleOutDisable"), QStringLiteral("D10010200")},
        {QStringLiteral("RemoteMode OFF"), QStringLiteral("+0000")},
        {QStringLiteral("SWM_Cleanliness-height"), QStringLiteral("@P10001A012")},
    };
}

// The new set is built in full before the table is touched, and the single reserve makes room for
// both sets.
void InsertPredefinedCommands(QList<CommandEntry>& table, int units)
{
    const QList<CommandEntry> fresh = PredefinedCommands(units);
    table.reserve(table.size() + fresh.size());
    // Inserting at i rather than at 0 keeps the set in index order: x, y put into a table holding
    // A, B gives x, A, B and then x, y, A, B. With an empty table i equals the size, which is a
    // plain append.
    for (qsizetype i = 0; i < fresh.size(); ++i)
        table.insert(i, fresh.at(i));
}

} // namespace drav
