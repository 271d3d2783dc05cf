// SPDX-License-Identifier: MIT
#include "protocol/CommandTable.h"

#include <QTest>

using namespace drav;

// Fixes the list of predefined commands: the position, name and body of each entry, and what
// happens when the list is built again. The enumerators double as list positions, so inserting or
// reordering a command shifts what they refer to. PredefinedCommands returns a new list, while
// InsertPredefinedCommands puts the same entries at the front of an existing one and keeps what
// was there. The units value passed in affects the body at SetMeasurementUnits.
class TestCommandTable : public QObject {
    Q_OBJECT

private slots:
    void firstBuild_data();
    void firstBuild();
    void bodyLengths();
    void rebuilds_data();
    void rebuilds();
    void insertsAheadOfOtherEntries();
    void unitsField_data();
    void unitsField();
};

void TestCommandTable::firstBuild_data()
{
    // The enumerators are cast to int in the rows because a streamed value must have exactly its
    // column's type.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("body");

    // Each row ties an enumerator to the number in its row name. Names and bodies are compared
    // character for character, so spacing, case and underscores count as much as the command text.
    QTest::newRow("0 remote mode on") << int(RemoteModeOn) << QStringLiteral("RemoteMode ON")
                                      << QStringLiteral("+0001");
    QTest::newRow("1 read") << int(Read) << QStringLiteral("Read") << QStringLiteral("H42680000");
    QTest::newRow("2 start run") << int(StartRun) << QStringLiteral("StartRun") << QStringLiteral("R1000020");
    QTest::newRow("3 stop run") << int(StopRun) << QStringLiteral("StopRun") << QStringLiteral("R0");
    QTest::newRow("4 capabilities") << int(Capabilities) << QStringLiteral("Capabitites") << QStringLiteral("#0000");
    QTest::newRow("5 white tile distance")
        << int(QueryWhiteTileDistance) << QStringLiteral("Query_White Tile Distance") << QStringLiteral("Q12002");
    QTest::newRow("6 green tile distance")
        << int(QueryGreenTileDistance) << QStringLiteral("Query_Green Tile Distance") << QStringLiteral("Q12001");
    // The body is "Q00001" followed by the units value in four hex digits; inches is 1, hence
    // "0001".
    QTest::newRow("7 units, inches") << int(SetMeasurementUnits) << QStringLiteral("Set Measurement Units")
                                     << QStringLiteral("Q000010001");
    QTest::newRow("8 analog output") << int(SetAnalogOutput) << QStringLiteral("SetAnalog Output")
                                     << QStringLiteral(
                                            "M00000000100000001000000010000000100000001000000010000000100000001");
    QTest::newRow("9 height compensation")
        << int(HeightCompensation) << QStringLiteral("Height Compensation") << QStringLiteral("@P00001200140647AE1");
    QTest::newRow("10 temperature and voltage")
        << int(TempVoltage) << QStringLiteral("Temperature&voltage") << QStringLiteral("D0000");
    QTest::newRow("11 paddle in enable") << int(PaddleInEnable) << QStringLiteral("Paddle In Enable")
                                         << QStringLiteral("D10017000");
    QTest::newRow("12 paddle in disable")
        << int(PaddleInDisable) << QStringLiteral("Paddle In Motor Disable") << QStringLiteral("D10017200");
    QTest::newRow("13 black tile") << int(StandardizeBlack) << QStringLiteral("StandardizeBlack Tile")
                                   << QStringLiteral("I0427C0000");
    QTest::newRow("14 white tile") << int(StandardizeWhite) << QStringLiteral("StandardizeWhite Tile")
                                   << QStringLiteral("I1427C0000");
    QTest::newRow("15 green tile") << int(StandardizeGreen) << QStringLiteral("StandardizeGreen Tile")
                                   << QStringLiteral("H427C0000");
    QTest::newRow("16 paddle out enable")
        << int(PaddleOutEnable) << QStringLiteral("PaddleOutEnable") << QStringLiteral("D10010000");
    QTest::newRow("17 paddle out disable")
        << int(PaddleOutDisable) << QStringLiteral("PaddleOutDisable") << QStringLiteral("D10010200");
    QTest::newRow("18 remote mode off") << int(RemoteModeOff) << QStringLiteral("RemoteMode OFF")
                                        << QStringLiteral("+0000");
    QTest::newRow("19 cleanliness height")
        << int(CleanlinessHeight) << QStringLiteral("SWM_Cleanliness-height") << QStringLiteral("@P10001A012");
}

void TestCommandTable::firstBuild()
{
    QFETCH(int, index);
    QFETCH(QString, name);
    QFETCH(QString, body);

    QList<CommandEntry> table;
    InsertPredefinedCommands(table, kUnitsInches);
    // A failed QCOMPARE leaves the test function, so a list that is too short stops here before
    // at(index) goes out of range.
    QCOMPARE(table.size(), kPredefinedCommandCount);
    QCOMPARE(table.at(index).strName, name);
    QCOMPARE(table.at(index).strCmd, body);

    // The list returned directly must match the one inserted into an empty list, so both ways of
    // building are held to the same row.
    const QList<CommandEntry> fresh = PredefinedCommands(kUnitsInches);
    QCOMPARE(fresh.size(), kPredefinedCommandCount);
    QCOMPARE(fresh.at(index).strName, name);
    QCOMPARE(fresh.at(index).strCmd, body);
}

void TestCommandTable::bodyLengths()
{
    const QList<CommandEntry> table = PredefinedCommands(kUnitsMetric);
    // 66 is 0x42, the "042" in the length field when the command frame test sends this same body.
    QCOMPARE(table.at(SetAnalogOutput).strCmd.size(), 66);
    for (int i = 0; i < table.size(); ++i) {
        // The longest of the others is the height compensation body with exactly 19 characters, so
        // the limit has no slack. The entry's name is the failure message, which tells which
        // command grew.
        if (i != SetAnalogOutput)
            QVERIFY2(table.at(i).strCmd.size() <= 19, qPrintable(table.at(i).strName));
    }
}

namespace {

// One table position and what must stand there.
struct Expected {
    // Position counted from the front of the whole list, across builds: 27 is entry 7 of the
    // second block of 20.
    int index;
    QString name;
    QString body;
};

} // namespace

// Lets Expected, and with it QList<Expected>, serve as a test data column. The macro specialises a
// Qt template, so it has to stand outside the unnamed namespace and after the full definition of
// the type.
Q_DECLARE_METATYPE(Expected)

void TestCommandTable::rebuilds_data()
{
    // The units value of each build, in the order in which the builds run on one list.
    QTest::addColumn<QList<int>>("builds");
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<Expected>>("entries");

    const QString units = QStringLiteral("Set Measurement Units");
    const QString on = QStringLiteral("RemoteMode ON");
    const QString cleanliness = QStringLiteral("SWM_Cleanliness-height");
    const QString inches = QStringLiteral("Q000010001");
    const QString metric = QStringLiteral("Q000010002");

    QTest::newRow("inches") << QList<int>{kUnitsInches} << 20
                            << QList<Expected>{{7, units, inches},
                                               {4, QStringLiteral("Capabitites"), QStringLiteral("#0000")},
                                               {19, cleanliness, QStringLiteral("@P10001A012")}};
    // The second build goes in front and pushes the first back by 20. The metric entry is
    // therefore at 7 and the inches entry at 20 + 7 = 27; nothing is replaced or merged.
    QTest::newRow("inches, metric") << QList<int>{kUnitsInches, kUnitsMetric} << 40
                                    << QList<Expected>{{0, on, QStringLiteral("+0001")},
                                                       {7, units, metric},
                                                       {19, cleanliness, QStringLiteral("@P10001A012")},
                                                       {20, on, QStringLiteral("+0001")},
                                                       {27, units, inches},
                                                       {39, cleanliness, QStringLiteral("@P10001A012")}};
    // After three builds the oldest block starts at 40, so its inches entry sits at 47 and its
    // last entry at 59.
    QTest::newRow("inches, metric, metric")
        << QList<int>{kUnitsInches, kUnitsMetric, kUnitsMetric} << 60
        << QList<Expected>{{7, units, metric},  {20, on, QStringLiteral("+0001")},
                           {27, units, metric}, {40, on, QStringLiteral("+0001")},
                           {47, units, inches}, {59, cleanliness, QStringLiteral("@P10001A012")}};
    QTest::newRow("metric, inches") << QList<int>{kUnitsMetric, kUnitsInches} << 40
                                    << QList<Expected>{{7, units, inches}, {27, units, metric}};
}

void TestCommandTable::rebuilds()
{
    QFETCH(QList<int>, builds);
    QFETCH(int, size);
    QFETCH(QList<Expected>, entries);

    QList<CommandEntry> table;
    for (const int units : builds)
        InsertPredefinedCommands(table, units);
    // Checked before the entries because their positions are only valid in a list of this size.
    QCOMPARE(table.size(), size);
    for (const Expected& entry : entries) {
        QCOMPARE(table.at(entry.index).strName, entry.name);
        QCOMPARE(table.at(entry.index).strCmd, entry.body);
    }
}

void TestCommandTable::insertsAheadOfOtherEntries()
{
    // An entry that is not predefined shows that insertion leaves foreign content alone: "mine"
    // moves from 0 to 20, right behind the last predefined command.
    QList<CommandEntry> table{{QStringLiteral("mine"), QStringLiteral("X1")}};
    InsertPredefinedCommands(table, kUnitsMetric);
    QCOMPARE(table.size(), 21);
    QCOMPARE(table.at(0).strName, QStringLiteral("RemoteMode ON"));
    QCOMPARE(table.at(19).strName, QStringLiteral("SWM_Cleanliness-height"));
    QCOMPARE(table.at(20).strName, QStringLiteral("mine"));
    QCOMPARE(table.at(20).strCmd, QStringLiteral("X1"));
}

void TestCommandTable::unitsField_data()
{
    QTest::addColumn<int>("units");
    QTest::addColumn<QString>("body");

    // The rows go beyond the two known units to show that the number is formatted as it comes,
    // without a range check: 0 gives "0000".
    QTest::newRow("inches") << 1 << QStringLiteral("Q000010001");
    QTest::newRow("metric") << 2 << QStringLiteral("Q000010002");
    QTest::newRow("zero") << 0 << QStringLiteral("Q000010000");
    QTest::newRow("uppercase hex") << 0xABC << QStringLiteral("Q000010ABC");
    // Four digits are a minimum. 0x12345 needs five, so the body becomes 11 characters long
    // instead of losing a digit.
    QTest::newRow("five digits widen, not cut") << 0x12345 << QStringLiteral("Q0000112345");
    // -1 converts to 0xFFFFFFFF, which takes eight digits and no sign.
    QTest::newRow("negative as 32-bit unsigned") << -1 << QStringLiteral("Q00001FFFFFFFF");
}

void TestCommandTable::unitsField()
{
    QFETCH(int, units);
    QFETCH(QString, body);

    // Reads the entry through its enumerator, so this test also relies on SetMeasurementUnits
    // being the right position.
    QCOMPARE(PredefinedCommands(units).at(SetMeasurementUnits).strCmd, body);
}

// The table is plain data, so no GUI application object is needed.
QTEST_GUILESS_MAIN(TestCommandTable)
#include "tst_commandtable.moc"
