// SPDX-License-Identifier: MIT
// The cleanliness sequence and Get Vol && Temp's flow as plain plans: no window, no socket.
#include "engine/RunFlows.h"
#include "protocol/CommandTable.h"

#include <QTest>

using namespace drav;

// Compares what CleanlinessSequence::PlanStep and PlanVolTemp return with tables written by hand.
// One cleanliness test asks for single steps, some of them outside the sequence, and looks at the
// fields of each plan. The other starts at step 0 and feeds every nextStep back in, so it catches
// a wrong link between steps that look right alone. Whether a run is active is an input to both
// flows, and decides if a stop and a restart frame the commands. The tests share no state and can
// run in any order.
Q_DECLARE_METATYPE(QList<drav::VolTempAction>)

class TestRunFlows : public QObject {
    Q_OBJECT
private slots:
    void cleanlinessStep_data();
    void cleanlinessStep();
    void cleanlinessWalksNineStepsOnePerReply_data();
    void cleanlinessWalksNineStepsOnePerReply();
    void volTemp_data();
    void volTemp();
};

void TestRunFlows::cleanlinessStep_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("runActive");
    QTest::addColumn<bool>("stopRunFirst");
    // An index into the command table, so it cannot be negative for a real command; the test turns
    // -1 into the expectation that send is null.
    QTest::addColumn<int>("entry");    // -1: no command of its own
    QTest::addColumn<QString>("line"); // log line with "F" for the frame
    QTest::addColumn<bool>("pause");
    QTest::addColumn<bool>("restartRun");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("nextStep");

    // Entries and lines written out from the table of the test, not from the code under test.
    QTest::newRow("start, no run: step 1 at once") << 0 << false << false << 0 << "(REmote ON): F\r\n"
                                                   << false << false << false << 2;
    // With a run active, step 0 plans the stop alone and leads to step 1, which sends entry 0.
    // Without a run, step 0 already does the work of step 1 and leads straight to step 2.
    QTest::newRow("start, run active: stop first")
        << 0 << true << true << -1 << QString() << false << false << false << 1;
    // A run is active in this row, yet no stop is expected: the stop belongs to step 0, and
    // repeating it here would stop the run twice.
    QTest::newRow("1 remote on") << 1 << true << false << 0 << "(REmote ON): F\r\n" << false << false << false << 2;
    QTest::newRow("2 temp and voltage") << 2 << false << false << 10 << "(TEmp&Vol): F\r\n"
                                        << false << false << false << 3;
    QTest::newRow("3 paddle in enable pauses") << 3 << false << false << 11 << "(PaddleIn Enable): F\r\n"
                                               << true << false << false << 4;
    QTest::newRow("4 paddle in disable") << 4 << false << false << 12 << "(PaddleIn Disable): F\r\n"
                                         << false << false << false << 5;
    QTest::newRow("5 single read") << 5 << false << false << 1 << "(Single Read): F\r\n"
                                   << false << false << false << 6;
    // Entry 19 serves steps 6 and 9 under different log texts, so the text has to come from the
    // step and cannot be looked up by entry.
    QTest::newRow("6 height after read") << 6 << false << false << 19 << "(SWM_Cleanliness_afterread_height): F\r\n"
                                         << false << false << false << 7;
    QTest::newRow("7 paddle out enable pauses") << 7 << false << false << 16 << "(PaddleOut-Enable): F\r\n"
                                                << true << false << false << 8;
    QTest::newRow("8 paddle out disable") << 8 << false << false << 17 << "(PaddleOut- Disable): F\r\n"
                                          << false << false << false << 9;
    // The last command does not restart the run, even with one active; that waits for step 10,
    // which is asked for after this command's reply.
    QTest::newRow("9 height after paddle out")
        << 9 << true << false << 19 << "(SWM_Cleanliness_height After paddle Out): F\r\n"
        << false << false << false << 10;
    QTest::newRow("10 with run: restart, over")
        << 10 << true << false << -1 << QString() << false << true << true << 11;
    QTest::newRow("10 without run: over") << 10 << false << false << -1 << QString() << false << false << true << 11;
    // Past the end nothing is restarted although a run is active, so a stray reply after step 10
    // cannot start the run a second time.
    QTest::newRow("11: over, step kept") << 11 << true << false << -1 << QString() << false << false << true << -1;
    QTest::newRow("negative: over, step kept")
        << -3 << false << false << -1 << QString() << false << false << true << -1;
}

void TestRunFlows::cleanlinessStep()
{
    QFETCH(int, step);
    QFETCH(bool, runActive);
    QFETCH(bool, stopRunFirst);
    QFETCH(int, entry);
    QFETCH(QString, line);
    QFETCH(bool, pause);
    QFETCH(bool, restartRun);
    QFETCH(bool, finished);
    QFETCH(int, nextStep);

    const CleanlinessSequence::Plan plan = CleanlinessSequence::PlanStep(step, runActive);
    QCOMPARE(plan.stopRunFirst, stopRunFirst);
    // QCOMPARE leaves the function on a mismatch, so a plan without its expected command fails at
    // this point.
    QCOMPARE(plan.send != nullptr, entry >= 0);
    if (plan.send) {
        QCOMPARE(plan.send->entry, entry);
        // The format keeps a place marker for the frame. Filling it with "F" allows a comparison
        // of the whole line, including its CR LF.
        QCOMPARE(QString::fromUtf16(plan.send->format).arg(QStringLiteral("F")), line);
        QCOMPARE(plan.send->pause, pause);
    }
    QCOMPARE(plan.restartRun, restartRun);
    QCOMPARE(plan.finished, finished);
    QCOMPARE(plan.nextStep, nextStep);
}

void TestRunFlows::cleanlinessWalksNineStepsOnePerReply_data()
{
    QTest::addColumn<bool>("runActive");
    QTest::newRow("no run") << false;
    QTest::newRow("run active") << true;
}

// Following nextStep from 0, as the session does on each reply, gives the nine commands once each in
// order, and ends; with a run active the stop comes first and the restart last.
void TestRunFlows::cleanlinessWalksNineStepsOnePerReply()
{
    QFETCH(bool, runActive);
    QList<int> sent;
    int stops = 0;
    int restarts = 0;
    int step = 0;
    // The walk takes 10 calls without a run (0, then 2 to 10) and 11 with one (0 to 10). The bound
    // of 20 makes a plan that never finishes fail the comparisons below instead of looping
    // forever.
    for (int reply = 0; reply < 20; ++reply) {
        const CleanlinessSequence::Plan plan = CleanlinessSequence::PlanStep(step, runActive);
        stops += plan.stopRunFirst;
        restarts += plan.restartRun;
        if (plan.send)
            sent << plan.send->entry;
        // Tested after the counters and the send, because the plan that finishes is also the one
        // that carries the restart.
        if (plan.finished)
            break;
        step = plan.nextStep;
    }
    // The same list holds for both rows: entry 0 comes from step 0 without a run and from step 1
    // with one.
    QCOMPARE(sent, (QList<int>{0, 10, 11, 12, 1, 19, 16, 17, 19}));
    QCOMPARE(stops, runActive ? 1 : 0);
    QCOMPARE(restarts, runActive ? 1 : 0);
}

void TestRunFlows::volTemp_data()
{
    QTest::addColumn<bool>("runActive");
    QTest::addColumn<QList<VolTempAction>>("actions");
    QTest::newRow("no run: the query alone") << false << QList<VolTempAction>{VolTempAction::Query};
    QTest::newRow("run active: stopped around the query")
        << true
        << QList<VolTempAction>{VolTempAction::StartedBanner, VolTempAction::StopRun, VolTempAction::Query,
                                VolTempAction::StartRun, VolTempAction::EndedBanner};
}

void TestRunFlows::volTemp()
{
    QFETCH(bool, runActive);
    QFETCH(QList<VolTempAction>, actions);
    // The lists must agree in length and order, so a query planned before StopRun would fail.
    QCOMPARE(PlanVolTemp(runActive), actions);
    // The banners take no argument and are the same in both rows.
    QCOMPARE(RunStoppedBanner(), QStringLiteral("/////////////Periodical Cleanness Test Started///////////\r\n"));
    QCOMPARE(RunRestartedBanner(),
             QStringLiteral("//////////////Periodical Cleanness Test Ended////////////////////\r\n"));
}

QTEST_GUILESS_MAIN(TestRunFlows)
#include "tst_runflows.moc"
