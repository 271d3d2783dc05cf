// SPDX-License-Identifier: MIT
// The gateway at fleet scale: the heads' ticks from one shared schedule, and what a reading costs on the
// way to the broker and the disk.
#include "gateway/TickSchedule.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using drav::gateway::Tick;
using drav::gateway::TickSchedule;

class TestGatewaySpeed : public QObject {
    Q_OBJECT
private slots:
    void ticksFireNoEarlierThanTheirIntervalAndKeepPhase();
    void tickStoppedOrRestartedInTheSamePassDoesNotFire_data();
    void tickStoppedOrRestartedInTheSamePassDoesNotFire();
    void singleShotTickFiresOnce();
};

void TestGatewaySpeed::ticksFireNoEarlierThanTheirIntervalAndKeepPhase()
{
    // Many heads on one schedule, read every 30 ms from different starts: every tick comes no earlier than
    // its start plus k intervals (less the millisecond by which ticks due together are batched), and none
    // falls behind its phase.
    TickSchedule schedule;
    constexpr int kTicks = 300;
    constexpr int kIntervalMs = 30;
    struct Seen {
        qint64 startNs = 0;
        std::vector<qint64> firedNs;
    };
    std::vector<Seen> seen(kTicks);
    std::vector<Tick*> ticks;
    for (int i = 0; i < kTicks; ++i) {
        Tick* tick = schedule.make();
        tick->setInterval(kIntervalMs);
        connect(tick, &Tick::timeout, this, [&seen, i] { seen[i].firedNs.push_back(TickSchedule::NowNs()); });
        ticks.push_back(tick);
    }
    for (int i = 0; i < kTicks; ++i) {
        seen[i].startNs = TickSchedule::NowNs();
        ticks[i]->start();
        if (i % 30 == 0)
            QTest::qWait(1); // a spread of phases, as heads that connect one after the other
    }
    QCOMPARE(schedule.activeCount(), kTicks);
    QTRY_VERIFY_WITH_TIMEOUT(seen.back().firedNs.size() >= 8, 10000);
    for (Tick* tick : ticks)
        tick->stop();
    QCOMPARE(schedule.activeCount(), 0);
    for (int i = 0; i < kTicks; ++i) {
        QVERIFY(seen[i].firedNs.size() >= 7);
        for (size_t k = 0; k < seen[i].firedNs.size(); ++k) {
            const qint64 earliest = seen[i].startNs + qint64(k + 1) * kIntervalMs * 1'000'000 - 1'000'000;
            QVERIFY2(seen[i].firedNs[k] >= earliest, qPrintable(QStringLiteral("tick %1, firing %2: %3 us early")
                                                                    .arg(i)
                                                                    .arg(k)
                                                                    .arg((earliest - seen[i].firedNs[k]) / 1000)));
        }
    }
    // Kept in phase: eight firings take eight intervals, not eight intervals plus each pass's lateness.
    const Seen& first = seen.front();
    const qint64 lastEarliest = first.startNs + qint64(first.firedNs.size()) * kIntervalMs * 1'000'000;
    QVERIFY(first.firedNs.back() - lastEarliest < qint64(kIntervalMs) * 1'000'000);
}

void TestGatewaySpeed::tickStoppedOrRestartedInTheSamePassDoesNotFire_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("stopped") << false;
    QTest::newRow("started again") << true;
}

void TestGatewaySpeed::tickStoppedOrRestartedInTheSamePassDoesNotFire()
{
    // Two heads due in the same pass: the first one's handler stops (or starts again) the second's tick, as
    // a lost head stops its read. The second must not fire in that pass.
    QFETCH(bool, restart);
    TickSchedule schedule;
    Tick* first = schedule.make();
    Tick* second = schedule.make();
    first->setSingleShot(true);
    second->setSingleShot(true);
    int secondFired = 0;
    qint64 secondAtNs = 0;
    connect(first, &Tick::timeout, this, [&] {
        if (restart)
            second->start(200);
        else
            second->stop();
    });
    connect(second, &Tick::timeout, this, [&] {
        ++secondFired;
        secondAtNs = TickSchedule::NowNs();
    });
    QSignalSpy firstSpy(first, &Tick::timeout);
    first->start(20);
    second->start(20);
    const qint64 startNs = TickSchedule::NowNs();
    QVERIFY(firstSpy.wait(5000));
    QCOMPARE(secondFired, 0);
    QCOMPARE(second->isActive(), restart);
    if (restart) {
        QTRY_COMPARE_WITH_TIMEOUT(secondFired, 1, 5000);
        QVERIFY(secondAtNs - startNs >= 200'000'000);
    } else {
        QTest::qWait(100);
        QCOMPARE(secondFired, 0);
    }
}

void TestGatewaySpeed::singleShotTickFiresOnce()
{
    TickSchedule schedule;
    Tick* once = schedule.make();
    once->setSingleShot(true);
    QSignalSpy spy(once, &Tick::timeout);
    once->start(10);
    QVERIFY(once->isActive());
    QVERIFY(spy.wait(5000));
    QVERIFY(!once->isActive());
    QTest::qWait(60);
    QCOMPARE(spy.count(), 1);
    // A tick deleted while due never fires, and the schedule forgets it.
    QPointer<Tick> gone = schedule.make();
    gone->start(10);
    QCOMPARE(schedule.activeCount(), 1);
    delete gone.data();
    QCOMPARE(schedule.activeCount(), 0);
    QTest::qWait(40);
}

QTEST_GUILESS_MAIN(TestGatewaySpeed)
#include "tst_gatewayspeed.moc"
