// SPDX-License-Identifier: MIT
// The gateway at fleet scale: the heads' ticks from one shared schedule, and what a reading costs on the
// way to the broker and the disk.
#include "GatewayRig.h"

#include "gateway/DiskQueue.h"
#include "gateway/TickSchedule.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using drav::gateway::DiskQueue;
using drav::gateway::Tick;
using drav::gateway::TickSchedule;
using namespace gatewayrig;

namespace {

// The records in the queue's segment files as they are on disk (a length, a checksum and the bytes each).
int RecordsOnDisk(const QString& queueFolder)
{
    int records = 0;
    QDirIterator it(queueFolder, {QStringLiteral("segment-*.q")}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        qsizetype at = 0;
        while (at + 8 <= bytes.size()) {
            quint32 length = 0;
            for (int i = 0; i < 4; ++i)
                length |= quint32(quint8(bytes[at + i])) << (8 * i);
            at += 8 + qsizetype(length);
            if (at <= bytes.size())
                ++records;
        }
    }
    return records;
}

} // namespace

class TestGatewaySpeed : public QObject {
    Q_OBJECT
private slots:
    void ticksFireNoEarlierThanTheirIntervalAndKeepPhase();
    void tickStoppedOrRestartedInTheSamePassDoesNotFire_data();
    void tickStoppedOrRestartedInTheSamePassDoesNotFire();
    void singleShotTickFiresOnce();
    void batchedQueueWritesOnlyWhatIsNotAcknowledged();
    void killedWhileTheBrokerKeepsUpRepeatsNoNumber();
    void freshReadingsFlowAtOnceWhileTheBacklogDrainsAtItsRate();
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
            QVERIFY2(seen[i].firedNs[k] >= earliest,
                     qPrintable(QStringLiteral("tick %1, firing %2: %3 us early")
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

void TestGatewaySpeed::batchedQueueWritesOnlyWhatIsNotAcknowledged()
{
    QTemporaryDir folder;
    QString error;
    const auto record = [](int i) { return QByteArray("record ") + QByteArray::number(i); };
    const auto takeAll = [](DiskQueue& queue) {
        QList<std::pair<quint64, QByteArray>> handed;
        while (const auto r = queue.next())
            handed.append({r->index, r->data});
        return handed;
    };
    {
        DiskQueue queue;
        queue.setBatched(true);
        QVERIFY2(queue.open(folder.path(), 1 << 20, &error), qPrintable(error));
        for (int i = 0; i < 10; ++i)
            QVERIFY(queue.append(record(i), &error));
        // Handed out from memory, before anything is written.
        QCOMPARE(queue.recordWrites(), quint64(0));
        const auto first = takeAll(queue);
        QCOMPARE(first.size(), 10);
        QCOMPARE(first[6], std::make_pair(quint64(6), record(6)));
        for (quint64 i = 0; i < 6; ++i)
            queue.acknowledge(i);
        queue.acknowledge(7); // ahead of 6
        // One write for the batch, and only from the first record not acknowledged: 6 to 9.
        QVERIFY2(queue.sync(&error), qPrintable(error));
        QCOMPARE(queue.recordWrites(), quint64(1));
        QCOMPARE(queue.unwritten(), quint64(0));
        QCOMPARE(RecordsOnDisk(folder.path()), 4);
        // The next batch: 6 to 12 are acknowledged before it is written, so 13 to 15 start a segment of
        // their own. The cursor cannot be written (a folder in its place), so the segment of 6 to 9 stays.
        for (int i = 10; i < 16; ++i)
            QVERIFY(queue.append(record(i), &error));
        const auto second = takeAll(queue);
        QCOMPARE(second.size(), 6);
        QCOMPARE(second.first().first, quint64(10));
        for (quint64 i : {6, 8, 9, 10, 11, 12})
            queue.acknowledge(i);
        QCOMPARE(queue.cursor(), quint64(13));
        QVERIFY(QFile::remove(folder.filePath(QStringLiteral("cursor"))));
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("cursor/in-the-way")));
        QVERIFY(!queue.sync(&error));
        QCOMPARE(RecordsOnDisk(folder.path()), 7);
        QCOMPARE(queue.recordWrites(), quint64(2));
        // A lost broker: what is not acknowledged comes again, from memory or disk, at its own index.
        queue.rewind();
        const auto again = takeAll(queue);
        QCOMPARE(again.size(), 3);
        QCOMPARE(again.first(), std::make_pair(quint64(13), record(13)));
        QCOMPARE(again.last(), std::make_pair(quint64(15), record(15)));
        QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("segment-*.q")}).size(), 2);
        // It ends as a killed queue would, with no cursor on disk (its last sync cannot write one).
    }
    // Without a cursor the oldest segment goes again (6 to 9), then past the gap of what was acknowledged
    // before its write, 13 to 15; the indices go on after them.
    QVERIFY(QDir(folder.filePath(QStringLiteral("cursor"))).removeRecursively());
    DiskQueue reopened;
    reopened.setBatched(true);
    QVERIFY2(reopened.open(folder.path(), 1 << 20, &error), qPrintable(error));
    const auto after = takeAll(reopened);
    QList<quint64> indices;
    for (const auto& [index, data] : after) {
        indices << index;
        QCOMPARE(data, record(int(index)));
    }
    QCOMPARE(indices, (QList<quint64>{6, 7, 8, 9, 13, 14, 15}));
    QVERIFY(reopened.append("new", &error));
    QCOMPARE(reopened.end(), quint64(17));
}

void TestGatewaySpeed::killedWhileTheBrokerKeepsUpRepeatsNoNumber()
{
    // The broker acknowledges every reading at once, so most never reach the disk; the gateway is killed
    // between two syncs, when readings it published (and the subscriber has) are written nowhere. After
    // the restart no number comes again with another reading, at most a second's numbers are missing
    // (20 at a reading every 50 ms), and what was on disk is published.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a, b;
    const QList<std::pair<QString, int>> heads{{QStringLiteral("a"), a.port}, {QStringLiteral("b"), b.port}};
    const QString config = ConfigText(broker.port(), heads, QStringLiteral("50ms"));
    const QString queueFolder = QDir(folder.path()).filePath(QStringLiteral("state/queue"));
    qsizetype deliveredBefore = 0;
    {
        GatewayProcess gateway(folder.path(), config);
        gateway.start();
        QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() >= 60,
                                  qPrintable(gateway.stderrText()), 20000);
        // Half-way between two syncs.
        QTest::qWait(400);
        gateway.kill();
        deliveredBefore
            = subscriber.readings(QStringLiteral("a")).size() + subscriber.readings(QStringLiteral("b")).size();
        // Acknowledged readings did not go through the disk: it holds a few that were on their way at a
        // sync, not the 120 and more that were published.
        const int onDisk = RecordsOnDisk(queueFolder);
        QVERIFY2(onDisk * 4 < deliveredBefore,
                 qPrintable(QStringLiteral("%1 records on disk for %2 readings").arg(onDisk).arg(deliveredBefore)));
    }
    GatewayProcess again(folder.path(), config);
    again.start();
    for (const auto& [head, port] : heads) {
        const qsizetype before = subscriber.readings(head).size();
        QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(head).size() >= before + 20, qPrintable(again.stderrText()),
                                  20000);
    }
    for (const auto& [head, port] : heads) {
        const SeqCheck check = CheckSeqs(subscriber.readings(head));
        QVERIFY2(check.conflict.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(head, check.conflict)));
        const QList<quint64> missing = Missing(check.firstSeen);
        QVERIFY2(missing.size() <= 20, qPrintable(QStringLiteral("%1: %2 missing").arg(head).arg(missing.size())));
    }
    QCOMPARE(again.terminate(10000), 0);
}

void TestGatewaySpeed::freshReadingsFlowAtOnceWhileTheBacklogDrainsAtItsRate()
{
    // Two heads read every 20 ms pile up some 300 readings while the broker is away for 3 s; the backlog
    // goes out at 100 readings/s once it is back. Fresh readings must reach the subscriber within a second
    // of the broker's return, long before the backlog is through, and the backlog must take about the
    // time its rate gives; in the end nothing is missing.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    QElapsedTimer clock;
    clock.start();
    // Arrival (ms on `clock`) and the gateway's time of every reading that reaches the subscriber.
    struct Arrival {
        qint64 atMs;
        QDateTime taken;
    };
    std::vector<Arrival> arrivals;
    connect(subscriber.client.get(), &drav::gateway::MqttClient::messageReceived, this,
            [&](const drav::gateway::MqttClient::Message& message) {
                if (!message.topic.endsWith(QStringLiteral("/reading")))
                    return;
                const QJsonObject reading = QJsonDocument::fromJson(message.payload).object();
                arrivals.push_back(
                    {clock.elapsed(),
                     QDateTime::fromString(reading.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)});
            });
    SimHead a, b;
    const QList<std::pair<QString, int>> heads{{QStringLiteral("a"), a.port}, {QStringLiteral("b"), b.port}};
    constexpr int kRate = 100;
    GatewayProcess gateway(
        folder.path(),
        ConfigText(broker.port(), heads, QStringLiteral("20ms"), QStringLiteral("backlog-rate = %1").arg(kRate)));
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(QStringLiteral("b")).size() >= 20, qPrintable(gateway.stderrText()),
                              15000);
    broker.stop();
    QTest::qWait(3000);
    QVERIFY(broker.start());
    const qint64 backAtMs = clock.elapsed();
    const QDateTime backAt = QDateTime::currentDateTimeUtc();
    // Everything arrives in the end: each number once, none missing.
    for (const auto& [head, port] : heads)
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const QList<QJsonObject> readings = subscriber.readings(head);
                if (readings.isEmpty())
                    return false;
                const QDateTime last = QDateTime::fromString(readings.last().value(QStringLiteral("time")).toString(),
                                                             Qt::ISODateWithMs);
                const SeqCheck check = CheckSeqs(readings);
                return last > backAt.addSecs(5) && Missing(check.firstSeen).isEmpty();
            }(),
            qPrintable(gateway.stderrText()), 30000);
    for (const auto& [head, port] : heads) {
        const SeqCheck check = CheckSeqs(subscriber.readings(head));
        QVERIFY2(check.conflict.isEmpty(), qPrintable(check.conflict));
    }
    qint64 firstFreshMs = -1;
    qint64 firstBacklogMs = -1;
    qint64 lastBacklogMs = -1;
    int backlog = 0;
    for (const Arrival& arrival : arrivals) {
        if (arrival.atMs < backAtMs)
            continue;
        if (arrival.taken >= backAt) {
            if (firstFreshMs < 0)
                firstFreshMs = arrival.atMs;
        } else {
            ++backlog;
            if (firstBacklogMs < 0)
                firstBacklogMs = arrival.atMs;
            lastBacklogMs = arrival.atMs;
        }
    }
    QVERIFY2(backlog >= 200, qPrintable(QStringLiteral("a backlog of %1 readings").arg(backlog)));
    QVERIFY(firstFreshMs >= 0);
    QVERIFY2(
        firstFreshMs - backAtMs < 1000,
        qPrintable(QStringLiteral("the first fresh reading came %1 ms after the broker").arg(firstFreshMs - backAtMs)));
    QVERIFY(firstFreshMs < lastBacklogMs);
    // At 100/s, after a first tenth of a second's worth at once; the subscriber's own reconnection may
    // bunch up to a second of them.
    const double expectedMs = (backlog - kRate / 10) * 1000.0 / kRate;
    QVERIFY2(
        lastBacklogMs - firstBacklogMs >= expectedMs - 1000,
        qPrintable(
            QStringLiteral("%1 readings of the backlog in %2 ms").arg(backlog).arg(lastBacklogMs - firstBacklogMs)));
    QCOMPARE(gateway.terminate(10000), 0);
}

QTEST_GUILESS_MAIN(TestGatewaySpeed)
#include "tst_gatewayspeed.moc"
