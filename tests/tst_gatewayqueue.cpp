// SPDX-License-Identifier: MIT
// The gateway's disk queue shared among the heads: a head that reads more than the others fills only its
// share, and a full queue drops from that head, never from the others. The queue on its own with real
// files, and the gateway as a process against Debian's mosquitto with simulated heads in this process.
#include "GatewayRig.h"

#include "gateway/DiskQueue.h"

#include <QJsonArray>
#include <QTemporaryDir>

using drav::gateway::DiskQueue;
using namespace gatewayrig;

namespace {

// Records of the queue's tests are "head:payload".
QByteArray KeyOf(const QByteArray& data)
{
    return data.left(data.indexOf(':'));
}

QByteArray RecordOf(const QByteArray& head, int size)
{
    QByteArray data = head + ':';
    data.append(size - 8 - data.size(), 'x');
    return data; // with its header, `size` bytes on disk
}

// Appends one record of `head`; whether the queue took it.
bool Offer(DiskQueue& queue, const QByteArray& head)
{
    QString error;
    bool refused = false;
    if (!queue.append(RecordOf(head, 500), &error, &refused))
        qFatal("the disk refused a record: %s", qPrintable(error));
    return !refused;
}

} // namespace

class TestGatewayQueue : public QObject {
    Q_OBJECT
private slots:
    void busyHeadIsRefusedBeyondItsShare();
    void restartKeepsTheCountsPerHead();
    void busyHeadLosesOnlyItsOwnReadings_data();
    void busyHeadLosesOnlyItsOwnReadings();
};

void TestGatewayQueue::busyHeadIsRefusedBeyondItsShare()
{
    QTemporaryDir folder;
    QString error;
    DiskQueue queue;
    const qint64 limit = 96 << 10; // three heads: 32 KiB each, 64 records of 500 bytes
    queue.shareAmong({"busy", "good1", "good2"}, KeyOf);
    QVERIFY2(queue.open(folder.path(), limit, &error), qPrintable(error));
    QCOMPARE(queue.share(), limit / 3);

    // While the queue has room beyond what the others are owed, the busy head is taken; then refused.
    int taken = 0;
    for (int i = 0; i < 500; ++i)
        taken += Offer(queue, "busy");
    QVERIFY2(queue.heldBytes("busy") <= queue.share() + 500, qPrintable(QString::number(queue.heldBytes("busy"))));
    QVERIFY(queue.heldBytes("busy") >= queue.share() - 500);
    QCOMPARE(queue.refused().at("busy"), quint64(500 - taken));
    QCOMPARE(queue.dropped(), quint64(0));
    // Refused records take no index: the indices stay consecutive.
    QCOMPARE(queue.end(), quint64(taken));

    // The others are taken up to their shares, and nothing of theirs (or the busy head's) goes.
    for (int i = 0; i < 60; ++i) {
        QVERIFY2(Offer(queue, "good1"), qPrintable(QString::number(i)));
        QVERIFY2(Offer(queue, "good2"), qPrintable(QString::number(i)));
        QVERIFY(!Offer(queue, "busy"));
    }
    QCOMPARE(queue.dropped(), quint64(0));
    QCOMPARE(queue.refused().count("good1"), std::size_t(0));
    QCOMPARE(queue.refused().count("good2"), std::size_t(0));
    QCOMPARE(queue.heldBytes("good1"), qint64(60 * 500));
    QVERIFY(queue.bytes() <= limit);

    // Every head at its share: the oldest go, as before.
    for (int i = 0; i < 100; ++i) {
        Offer(queue, "good1");
        Offer(queue, "good2");
    }
    QVERIFY(queue.dropped() > 0);
    QVERIFY(queue.bytes() <= limit);

    // The records handed out are the ones taken, in order, each head's in its own order.
    QList<QByteArray> heads;
    quint64 index = queue.cursor();
    while (const auto record = queue.next()) {
        QCOMPARE(record->index, index++);
        heads << KeyOf(record->data);
    }
    QCOMPARE(index, queue.end());
    QVERIFY(heads.contains("busy") && heads.contains("good1") && heads.contains("good2"));

    // A report taken off the counts is not reported again.
    queue.clearRefused("busy");
    QCOMPARE(queue.refused().count("busy"), std::size_t(0));
}

void TestGatewayQueue::restartKeepsTheCountsPerHead()
{
    QTemporaryDir folder;
    QString error;
    const qint64 limit = 96 << 10;
    quint64 refusedBefore = 0;
    qint64 busyBefore = 0;
    {
        DiskQueue queue;
        queue.shareAmong({"busy", "good1", "good2"}, KeyOf);
        QVERIFY(queue.open(folder.path(), limit, &error));
        for (int i = 0; i < 200; ++i)
            Offer(queue, "busy");
        for (int i = 0; i < 10; ++i)
            QVERIFY(Offer(queue, "good1"));
        refusedBefore = queue.refused().at("busy");
        busyBefore = queue.heldBytes("busy");
        QVERIFY(refusedBefore > 0);
        QVERIFY2(queue.sync(&error), qPrintable(error));
    }
    // The held bytes come back from the segments, the counts not yet reported from the cursor.
    DiskQueue queue;
    queue.shareAmong({"busy", "good1", "good2"}, KeyOf);
    QVERIFY(queue.open(folder.path(), limit, &error));
    QCOMPARE(queue.heldBytes("busy"), busyBefore);
    QCOMPARE(queue.heldBytes("good1"), qint64(10 * 500));
    QCOMPARE(queue.refused().at("busy"), refusedBefore);
    QVERIFY(!Offer(queue, "busy"));
    QCOMPARE(queue.refused().at("busy"), refusedBefore + 1);
    QVERIFY(Offer(queue, "good2"));
    QCOMPARE(queue.dropped(), quint64(0));
}

void TestGatewayQueue::busyHeadLosesOnlyItsOwnReadings_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("one run") << false;
    QTest::newRow("restarted with the queue nearly full") << true;
}

void TestGatewayQueue::busyHeadLosesOnlyItsOwnReadings()
{
    QFETCH(bool, restart);
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    // The subscriber's session is made first, so that the broker keeps what arrives for it later.
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    broker.stop();

    // One head read every 10 ms, two every 200 ms, a queue of 128 KiB (about 270 readings).
    SimHead busy, good1, good2;
    const QString config = ConfigText(broker.port(),
                                      {{QStringLiteral("busy"), busy.port},
                                       {QStringLiteral("good1"), good1.port},
                                       {QStringLiteral("good2"), good2.port}},
                                      QStringLiteral("200ms"), QStringLiteral("queue-limit = 128K"))
                               .replace(QStringLiteral("port = %1\ninterval = 200ms\n").arg(busy.port),
                                        QStringLiteral("port = %1\ninterval = 10ms\n").arg(busy.port));
    QString log;
    {
        GatewayProcess gateway(folder.path(), config);
        gateway.start();
        // The busy head alone reads three times what the queue holds while the broker is away.
        if (restart) {
            QTRY_VERIFY2_WITH_TIMEOUT(busy.sim->frames().size() >= 400, qPrintable(gateway.stderrText()), 20000);
            QCOMPARE(gateway.terminate(10000), 0);
            gateway.start();
        }
        QTRY_VERIFY2_WITH_TIMEOUT(busy.sim->frames().size() >= 800 && good2.sim->frames().size() >= 20,
                                  qPrintable(gateway.stderrText()), 30000);
        QVERIFY(subscriber.messages.empty());
        QVERIFY(broker.start());
        const int goodReads = int(good1.sim->frames().size());
        for (const QString& head : {QStringLiteral("good1"), QStringLiteral("good2")})
            QTRY_VERIFY2_WITH_TIMEOUT(CheckSeqs(subscriber.readings(head)).firstSeen.size() >= goodReads + 5,
                                      qPrintable(gateway.stderrText()), 20000);

        const QString droppedTopic = kPrefix + QStringLiteral("/gateway/dropped");
        const auto countedFor = [&](const QString& head) {
            qint64 counted = 0;
            for (const QJsonObject& note : subscriber.on(droppedTopic))
                if (note.value(QStringLiteral("head")).toString() == head)
                    counted += note.value(QStringLiteral("dropped")).toInteger();
            return counted;
        };
        const auto busyMissing = [&] {
            const SeqCheck check = CheckSeqs(subscriber.readings(QStringLiteral("busy")));
            return qint64(Missing(check.firstSeen).size());
        };
        for (const QString& head : {QStringLiteral("good1"), QStringLiteral("good2")}) {
            const SeqCheck check = CheckSeqs(subscriber.readings(head));
            qInfo("%s: %lld readings, %lld missing", qPrintable(head), qint64(check.firstSeen.size()),
                  qint64(Missing(check.firstSeen).size()));
        }
        for (const QString& head : {QStringLiteral("good1"), QStringLiteral("good2")}) {
            const SeqCheck check = CheckSeqs(subscriber.readings(head));
            QVERIFY2(check.conflict.isEmpty(), qPrintable(check.conflict));
            QVERIFY2(Missing(check.firstSeen).isEmpty(), qPrintable(head));
            QCOMPARE(check.firstSeen.first(), quint64(0));
            QVERIFY2(Ascending(check.firstSeen), qPrintable(head));
            QCOMPARE(countedFor(head), qint64(0));
        }
        // The busy head's readings that are missing are the ones counted for it on the dropped topic.
        QTRY_VERIFY2_WITH_TIMEOUT(countedFor(QStringLiteral("busy")) > 0
                                      && countedFor(QStringLiteral("busy")) == busyMissing(),
                                  qPrintable(QStringLiteral("%1 counted, %2 missing\n%3")
                                                 .arg(countedFor(QStringLiteral("busy")))
                                                 .arg(busyMissing())
                                                 .arg(gateway.stderrText())),
                                  15000);
        // No note without a head: the oldest readings of every head never had to go.
        for (const QJsonObject& note : subscriber.on(droppedTopic))
            QVERIFY2(note.contains(QStringLiteral("head")), QJsonDocument(note).toJson().constData());

        QCOMPARE(gateway.terminate(10000), 0);
        log += gateway.stderrText();
    }
    // Said once per episode, not once per reading.
    const qsizetype episodes = log.count(QStringLiteral("busy: the queue is nearly full"));
    QVERIFY2(episodes >= 1 && episodes <= (restart ? 3 : 2), qPrintable(log));
}

QTEST_GUILESS_MAIN(TestGatewayQueue)
#include "tst_gatewayqueue.moc"
