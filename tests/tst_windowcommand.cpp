// SPDX-License-Identifier: MIT
// The window as a face of the session's commands: a button runs the command from the table and the window
// shows what it came to; the tile distance derivation reads the command a reply answers.
#include "ConsoleFixture.h"

#include "engine/RunFlows.h"

#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(drav::CommandResult)

namespace {

const QString kSoh = QStringLiteral("\x01");

// The position of `label` in the window's list of predefined commands, -1 when it is not there.
int listPosition(const CTest_DRAVDlg& dlg, const QString& label)
{
    for (int i = 0; i < dlg.m_comboCommands.GetCount(); ++i)
        if (dlg.m_comboCommands.GetLBText(i) == label)
            return i;
    return -1;
}

// A console connected to a fresh head, with the remote-mode reply logged; it records every line the
// session logged with what it stands for.
struct Connected {
    Connected()
    {
        dlg = makeConsole();
        QObject::connect(&dlg->m_session, &drav::Session::logged, [this](const drav::LogLine& line) {
            logged.append(line.formatted());
            commandOf.append(line.command);
        });
        connectConsole(*dlg, fixture.port);
        if (!QTest::qWaitFor([&] { return logLines(*dlg).size() == 3; }, 5000))
            qFatal("the head did not answer the remote-mode frame");
    }

    HeadFixture fixture;
    BoxRecorder boxes;
    std::unique_ptr<CTest_DRAVDlg> dlg;
    QStringList logged;       // the session's lines, formatted
    QList<quint64> commandOf; // beside them: the command each belongs to
};

} // namespace

class TestWindowCommand : public QObject {
    Q_OBJECT
private slots:
    void voltageDuringRun();
    void tileDerivationReadsTheAnsweredCommand_data();
    void tileDerivationReadsTheAnsweredCommand();
};

// Get Vol && Temp while a run is active: one command of the session stops the run, queries and starts it
// again; the head gets exactly those frames, and the window shows exactly the session's lines.
void TestWindowCommand::voltageDuringRun()
{
    Connected c;
    click(*c.dlg, IDC_BTN_START_RUN);
    QVERIFY(c.fixture.head->waitForFrames(2, 5000));
    QTRY_COMPARE(logLines(*c.dlg).size(), 6);
    QVERIFY(c.dlg->m_session.runActive());
    const int n = c.dlg->m_session.logLine();
    const qsizetype before = c.logged.size();

    QSignalSpy finished(&c.dlg->m_session, &drav::Session::commandFinished);
    click(*c.dlg, IDC_BTN_VOL_TEMP);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    const auto result = finished.first().first().value<drav::CommandResult>();
    QCOMPARE(result.request.operation, drav::HeadOperation::TempVoltage);
    QCOMPARE(result.outcome, drav::CommandResult::Outcome::Done);
    QCOMPARE(result.exchanges.size(), 3);
    for (const drav::Exchange& exchange : result.exchanges)
        QVERIFY(exchange.replied());

    // The frames at the head: remote mode, the start-run, then the command's three in order.
    QVERIFY(c.fixture.head->waitForFrames(5, 5000));
    QCOMPARE(receivedBodies(*c.fixture.head),
             (QStringList{QStringLiteral("+0001"), QStringLiteral("R1000020"), QStringLiteral("R0"),
                          QStringLiteral("D0000"), QStringLiteral("R1000020")}));
    for (const auto& frame : c.fixture.head->frames())
        QVERIFY(frame.ok());
    QVERIFY(c.dlg->m_session.runActive());

    // What the window shows: the banners, the three command lines, then the three replies under the last
    // command's number; the command's lines and replies carry its id.
    const QStringList lines = logLines(*c.dlg).mid(6);
    QCOMPARE(lines.size(), 13);
    QCOMPARE(lines[0], QStringLiteral("%1-> ").arg(n) + drav::RunStoppedBanner().trimmed());
    QVERIFY(lines[2].startsWith(QStringLiteral("%1-> (StopRun) ").arg(n + 1)));
    QVERIFY(lines[4].startsWith(QStringLiteral("%1-> (TEmp&Vol) ").arg(n + 2)));
    QVERIFY(lines[6].startsWith(QStringLiteral("%1-> (StartRun) ").arg(n + 3)));
    QCOMPARE(lines[8], QStringLiteral("%1-> ").arg(n + 3) + drav::RunRestartedBanner().trimmed());
    for (int i = 10; i < 13; ++i)
        QVERIFY2(lines[i].startsWith(QStringLiteral("%1-> \t\x01").arg(n + 3)), qPrintable(lines[i]));
    QCOMPARE(viewText(*c.dlg), c.logged.join(QString()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    const QList<quint64> ids = c.commandOf.mid(before);
    QCOMPARE(ids.size(), 8);
    for (const int i : {1, 2, 3, 5, 6, 7})
        QCOMPARE(ids[i], result.id);
}

void TestWindowCommand::tileDerivationReadsTheAnsweredCommand_data()
{
    QTest::addColumn<bool>("predefined");
    QTest::addColumn<QString>("command"); // typed, or the label picked from the list
    QTest::addColumn<QString>("prefix");

    QTest::newRow("typed with spaces around") << false << QStringLiteral("  Q12002  ") << QStringLiteral("I1");
    QTest::newRow("green, lower case, spaces") << false << QStringLiteral(" q12001 ") << QStringLiteral("H");
    QTest::newRow("picked from the list, other text typed")
        << true << QStringLiteral("Query_White Tile Distance") << QStringLiteral("I1");
}

// The derived command comes from the reply to the query itself; a later reply to another command (a Read)
// leaves it, whatever the command box still holds.
void TestWindowCommand::tileDerivationReadsTheAnsweredCommand()
{
    QFETCH(bool, predefined);
    QFETCH(QString, command);
    QFETCH(QString, prefix);
    Connected c;
    CTest_DRAVDlg& dlg = *c.dlg;
    if (predefined) {
        dlg.m_editCommand.SetWindowText(QStringLiteral("D0000"));
        const int position = listPosition(dlg, command);
        QVERIFY(position >= 0);
        dlg.m_comboCommands.SetCurSel(position);
    } else {
        click(dlg, IDC_CHK_PREDEFINED); // free text
        dlg.m_editCommand.SetWindowText(command);
    }
    click(dlg, IDC_BTN_BUILD_SEND);
    QVERIFY(c.fixture.head->waitForFrames(2, 5000));
    QTRY_COMPARE(logLines(dlg).size(), 6);
    const QString reply = logLines(dlg).at(5).mid(QStringLiteral("2-> \t").size()).chopped(1);
    QVERIFY(reply.startsWith(kSoh));
    const QString expected = prefix + reply.mid(6, 9);
    QCOMPARE(expected.size(), prefix.size() + 9);
    QCOMPARE(dlg.m_editCommand.GetWindowText(), expected);
    QCOMPARE(prefix == u"I1" ? dlg.m_strWhiteStdCmd : dlg.m_strGreenStdCmd, expected);

    // A reading's reply answers the Read: the derived command stays.
    click(dlg, IDC_BTN_READ);
    QVERIFY(c.fixture.head->waitForFrames(3, 5000));
    QTRY_COMPARE(logLines(dlg).size(), 9);
    QVERIFY(logLines(dlg).at(8).startsWith(QStringLiteral("3-> \t") + kSoh + QStringLiteral("1120H")));
    QCOMPARE(dlg.m_editCommand.GetWindowText(), expected);
    QCOMPARE(prefix == u"I1" ? dlg.m_strWhiteStdCmd : dlg.m_strGreenStdCmd, expected);
}

QTEST_MAIN(TestWindowCommand)
#include "tst_windowcommand.moc"
