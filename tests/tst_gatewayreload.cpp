// SPDX-License-Identifier: MIT
// drav-gateway's reload (SIGHUP): what a configuration read again changes, seen at the simulated heads
// (frames, connections) and at the broker (statuses, reading sequence numbers); the comparison of two
// configurations on its own; the queue's shares after the heads changed.
#include "gateway/DiskQueue.h"
#include "gateway/GatewayConfig.h"
#include "gateway/Reload.h"
#include "protocol/CommandTable.h"
#include "support/GatewayServiceRig.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace gwrig;
using namespace Qt::StringLiterals;

namespace {

QString RemoteModeOff()
{
    return drav::PredefinedCommands(drav::kUnitsInches)[drav::RemoteModeOff].strCmd;
}

QString RemoteModeOn()
{
    return drav::PredefinedCommands(drav::kUnitsInches)[drav::RemoteModeOn].strCmd;
}

QList<QJsonObject> Readings(const Subscriber& subscriber, const QString& head)
{
    QList<QJsonObject> out;
    for (const Received& m : subscriber.messages)
        if (m.topic == kPrefix + u'/' + head + QStringLiteral("/reading"))
            out << QJsonDocument::fromJson(m.payload).object();
    return out;
}

// Empty when the head's sequence numbers, in arrival order, run 0, 1, 2, ... without a gap or a repeat;
// else what is wrong.
QString SeqProblem(const Subscriber& subscriber, const QString& head)
{
    qint64 expected = 0;
    for (const QJsonObject& reading : Readings(subscriber, head)) {
        const qint64 seq = reading.value(QStringLiteral("seq")).toInteger(-1);
        if (seq != expected)
            return QStringLiteral("%1: seq %2 where %3 was due").arg(head).arg(seq).arg(expected);
        ++expected;
    }
    return {};
}

// The head sections of `fleet`, "name=SIM/interval ...", with the simulated heads' ports.
QString HeadSections(const QString& fleet, const std::map<QString, int>& ports)
{
    QString text;
    for (const QString& entry : fleet.split(u' ', Qt::SkipEmptyParts)) {
        const QString name = entry.section(u'=', 0, 0);
        const QString sim = entry.section(u'=', 1).section(u'/', 0, 0);
        const QString interval = entry.section(u'/', 1);
        text += QStringLiteral("[head %1]\naddress = 127.0.0.1\nport = %2\ninterval = %3\n\n")
                    .arg(name)
                    .arg(ports.at(sim))
                    .arg(interval);
    }
    return text;
}

QStringList HeadsOf(const QString& fleet)
{
    QStringList names;
    for (const QString& entry : fleet.split(u' ', Qt::SkipEmptyParts))
        names << entry.section(u'=', 0, 0);
    return names;
}

drav::gateway::GatewayConfig Parsed(const QString& text)
{
    const drav::gateway::ConfigResult result = drav::gateway::ParseConfig(text, QStringLiteral("test.conf"));
    if (!result.config)
        qFatal("the test's configuration is refused: %s", qPrintable(result.error));
    return *result.config;
}

} // namespace

class TestGatewayReload : public QObject {
    Q_OBJECT
private slots:
    void reloadChanges_data();
    void reloadChanges();
    void removedHeadComesBackWithItsNumbers();
    void reconnectWaitsForTheOldConnection();
    void planCompares_data();
    void planCompares();
    void queueSharesFollowTheHeads();
};

void TestGatewayReload::reloadChanges_data()
{
    QTest::addColumn<QString>("after");       // the head sections written for the reload; "bad" for a mistake
    QTest::addColumn<QString>("extra");       // more lines for the [broker] section
    QTest::addColumn<QStringList>("kept");    // heads that must see no new connection and go on reading
    QTest::addColumn<QStringList>("removed"); // heads whose status must become "removed"
    QTest::addColumn<QStringList>("opened");  // simulated heads that must get a connection and be read
    QTest::addColumn<QStringList>("closed");  // simulated heads whose last frame must be remote mode off
    QTest::addColumn<int>("slowB");           // the interval of head b after the reload, to be seen; 0: not
    QTest::addColumn<QString>("log");         // a line the gateway must write

    // Before every reload: a=A/100ms b=B/100ms.
    QTest::newRow("add a head") << u"a=A/100ms b=B/100ms c=C/100ms"_s << QString() << QStringList{u"a"_s, u"b"_s}
                                << QStringList{} << QStringList{u"C"_s} << QStringList{} << 0
                                << u"reload: 1 added (c), 2 unchanged"_s;
    QTest::newRow("remove a head") << u"a=A/100ms"_s << QString() << QStringList{u"a"_s} << QStringList{u"b"_s}
                                   << QStringList{} << QStringList{u"B"_s} << 0
                                   << u"b: removed from the configuration: out of remote mode and closed"_s;
    QTest::newRow("change an address") << u"a=A/100ms b=B2/100ms"_s << QString() << QStringList{u"a"_s} << QStringList{}
                                       << QStringList{u"B2"_s} << QStringList{u"B"_s} << 0
                                       << u"reload: 1 reconnected (b), 1 unchanged"_s;
    QTest::newRow("change an interval") << u"a=A/100ms b=B/600ms"_s << QString() << QStringList{u"a"_s, u"b"_s}
                                        << QStringList{} << QStringList{} << QStringList{} << 600
                                        << u"reload: 1 re-timed (b), 1 unchanged"_s;
    QTest::newRow("a bad file") << u"bad"_s << QString() << QStringList{u"a"_s, u"b"_s} << QStringList{}
                                << QStringList{} << QStringList{} << 0
                                << u"reload refused, the running configuration is kept: %1:"_s;
    QTest::newRow("no heads") << u""_s << QString() << QStringList{} << QStringList{u"a"_s, u"b"_s} << QStringList{}
                              << QStringList{u"A"_s, u"B"_s} << 0
                              << u"no [head NAME] section in the configuration: connected to nothing, waiting"_s;
    QTest::newRow("a broker setting") << u"a=A/100ms b=B/100ms"_s << u"keepalive = 45s"_s << QStringList{u"a"_s, u"b"_s}
                                      << QStringList{} << QStringList{} << QStringList{} << 0
                                      << u"reload: [broker] keepalive changed; it takes effect when the gateway "_s
                                         u"is started again"_s;
}

void TestGatewayReload::reloadChanges()
{
    QFETCH(QString, after);
    QFETCH(QString, extra);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, opened);
    QFETCH(QStringList, closed);
    QFETCH(int, slowB);
    QFETCH(QString, log);

    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    std::map<QString, std::unique_ptr<SimHead>> sims;
    std::map<QString, int> ports;
    for (const QString& name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("B2"), QStringLiteral("C")}) {
        sims[name] = std::make_unique<SimHead>();
        ports[name] = sims[name]->port;
    }
    Subscriber subscriber(broker.port());
    const QString before = QStringLiteral("a=A/100ms b=B/100ms");
    GatewayProcess gateway(folder.path(), ConfigText(broker.port(), {}, {}) + HeadSections(before, ports));
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(subscriber, QStringLiteral("a")).size() >= 4
                                  && Readings(subscriber, QStringLiteral("b")).size() >= 4,
                              qPrintable(gateway.stderrText()), 15000);

    std::map<QString, int> connections;
    for (const auto& [name, sim] : sims)
        connections[name] = sim->sim->connectionCount();
    std::map<QString, qsizetype> readingsBefore;
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b")})
        readingsBefore[head] = Readings(subscriber, head).size();

    const QString config = after == u"bad"
        ? ConfigText(broker.port(), {}, {}) + QStringLiteral("[head a]\naddress = 127.0.0.1\n")
        : ConfigText(broker.port(), {}, {}, {}, QStringLiteral("password-env = GATEWAY_TEST_PASSWORD\n") + extra)
            + HeadSections(after, ports);
    gateway.rewrite(config);
    const QDateTime reloadedAt = QDateTime::currentDateTimeUtc();
    gateway.send(SIGHUP);
    const QString line = log.contains(u"%1") ? log.arg(gateway.configPath()) : log;
    QTRY_VERIFY2_WITH_TIMEOUT(gateway.stderrText().contains(line), qPrintable(gateway.stderrText()), 10000);

    for (const QString& head : removed)
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(head), QStringLiteral("removed"), 10000);
    for (const QString& sim : closed)
        QTRY_COMPARE_WITH_TIMEOUT(sims[sim]->bodies().value(sims[sim]->bodies().size() - 1), RemoteModeOff(), 10000);
    // A head moved to another simulated head is read there, under its old name.
    for (const QString& sim : opened) {
        const QString head = sim == u"C" ? QStringLiteral("c") : QStringLiteral("b");
        QTRY_VERIFY2_WITH_TIMEOUT(sims[sim]->sim->connectionCount() == 1
                                      && Readings(subscriber, head).size() >= readingsBefore[head] + 3,
                                  qPrintable(gateway.stderrText()), 15000);
        QCOMPARE(subscriber.state(head), QStringLiteral("online"));
    }
    // The heads left alone go on reading on their connection.
    for (const QString& head : kept)
        QTRY_VERIFY_WITH_TIMEOUT(Readings(subscriber, head).size() >= readingsBefore[head] + 5, 15000);
    if (slowB > 0) {
        // Re-timed on its connection: the readings after the reload come at the new interval.
        QList<QDateTime> times;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                times.clear();
                for (const QJsonObject& reading : Readings(subscriber, QStringLiteral("b"))) {
                    const QDateTime time
                        = QDateTime::fromString(reading.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
                    if (time > reloadedAt)
                        times << time;
                }
                return times.size() >= 4;
            }(),
            15000);
        for (qsizetype i = 2; i < times.size(); ++i)
            QVERIFY2(times[i - 1].msecsTo(times[i]) >= slowB * 8 / 10,
                     qPrintable(QStringLiteral("readings %1 ms apart").arg(times[i - 1].msecsTo(times[i]))));
    }
    for (const QString& head : kept) {
        const QString sim = head.toUpper();
        QCOMPARE(sims[sim]->sim->connectionCount(), connections[sim]);
        QVERIFY2(!sims[sim]->bodies().contains(RemoteModeOff()), qPrintable(head));
    }
    // Nothing else was connected to: no head saw a connection it was not meant to.
    for (const auto& [name, sim] : sims)
        if (!opened.contains(name))
            QCOMPARE(sim->sim->connectionCount(), connections[name]);

    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    // Every head's numbers, over the reload, without a gap or a repeat (a moved head included).
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        const QString problem = SeqProblem(subscriber, head);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    if (after != u"bad")
        for (const QString& head : HeadsOf(after))
            QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(head), QStringLiteral("stopped"), 5000);
}

void TestGatewayReload::removedHeadComesBackWithItsNumbers()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    SimHead b;
    const std::map<QString, int> ports{{QStringLiteral("A"), a.port}, {QStringLiteral("B"), b.port}};
    Subscriber subscriber(broker.port());
    const QString both = ConfigText(broker.port(), {}, {}) + HeadSections(QStringLiteral("a=A/100ms b=B/100ms"), ports);
    GatewayProcess gateway(folder.path(), both);
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(subscriber, QStringLiteral("b")).size() >= 4, qPrintable(gateway.stderrText()),
                              15000);

    gateway.rewrite(ConfigText(broker.port(), {}, {}) + HeadSections(QStringLiteral("a=A/100ms"), ports));
    gateway.send(SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("b")), QStringLiteral("removed"), 10000);
    const qsizetype readingsOfB = Readings(subscriber, QStringLiteral("b")).size();

    gateway.rewrite(both);
    gateway.send(SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(subscriber, QStringLiteral("b")).size() >= readingsOfB + 3,
                              qPrintable(gateway.stderrText()), 15000);
    QCOMPARE(b.sim->connectionCount(), 2);
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    // It goes on from the number after its last reading, not from 0 again.
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b")}) {
        const QString problem = SeqProblem(subscriber, head);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
}

void TestGatewayReload::reconnectWaitsForTheOldConnection()
{
    // A change that reconnects a head at the same address: the head must see the old connection's
    // remote-mode-off before the new connection's remote-mode-on, or it would be left out of remote mode.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead b;
    const std::map<QString, int> ports{{QStringLiteral("B"), b.port}};
    Subscriber subscriber(broker.port());
    const QString config = ConfigText(broker.port(), {}, {}) + HeadSections(QStringLiteral("b=B/100ms"), ports);
    GatewayProcess gateway(folder.path(), config);
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(subscriber, QStringLiteral("b")).size() >= 4, qPrintable(gateway.stderrText()),
                              15000);
    const qsizetype before = Readings(subscriber, QStringLiteral("b")).size();

    gateway.rewrite(config + QStringLiteral("cleanliness = 1h\n"));
    gateway.send(SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(b.sim->connectionCount() == 2
                                  && Readings(subscriber, QStringLiteral("b")).size() >= before + 3,
                              qPrintable(gateway.stderrText()), 15000);
    QVERIFY2(gateway.stderrText().contains(QStringLiteral("reload: 1 reconnected (b)")),
             qPrintable(gateway.stderrText()));
    const QStringList bodies = b.bodies();
    const qsizetype off = bodies.indexOf(RemoteModeOff());
    QVERIFY2(off > 0, qPrintable(bodies.join(u' ')));
    QCOMPARE(bodies.indexOf(RemoteModeOn(), 1), bodies.lastIndexOf(RemoteModeOn()));
    QVERIFY2(bodies.lastIndexOf(RemoteModeOn()) > off, qPrintable(bodies.join(u' ')));
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    const QString problem = SeqProblem(subscriber, QStringLiteral("b"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestGatewayReload::planCompares_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("needRestart");

    const QString broker = QStringLiteral("[broker]\nhost = 127.0.0.1\n\n[gateway]\nprefix = p\n");
    const QString a = QStringLiteral("[head a]\naddress = 10.0.0.1\nport = 10001\ninterval = 1s\n");
    const QString b = QStringLiteral("[head b]\naddress = 10.0.0.2\nport = 10001\ninterval = 1s\n");
    QTest::newRow("the same file") << broker + a + b << broker + a + b << u"2 unchanged"_s << QStringList{};
    QTest::newRow("comments and order only")
        << broker + a + b << QStringLiteral("# moved\n") + broker + b + QStringLiteral("\n# a\n") + a
        << u"2 unchanged"_s << QStringList{};
    QTest::newRow("a head added") << broker + a << broker + a + b << u"1 added (b), 1 unchanged"_s << QStringList{};
    QTest::newRow("a head removed") << broker + a + b << broker + a << u"1 removed (b), 1 unchanged"_s << QStringList{};
    QTest::newRow("address") << broker + a + b << broker + QString(a).replace(u"10.0.0.1"_s, u"10.0.0.9"_s) + b
                             << u"1 reconnected (a), 1 unchanged"_s << QStringList{};
    QTest::newRow("port") << broker + a + b << broker + QString(a).replace(u"10001"_s, u"10002"_s) + b
                          << u"1 reconnected (a), 1 unchanged"_s << QStringList{};
    QTest::newRow("cleanliness") << broker + a << broker + a + QStringLiteral("cleanliness = 1h\n")
                                 << u"1 reconnected (a)"_s << QStringList{};
    QTest::newRow("interval") << broker + a + b << broker + QString(a).replace(u"1s"_s, u"250ms"_s) + b
                              << u"1 re-timed (a), 1 unchanged"_s << QStringList{};
    QTest::newRow("the gateway's reading rate")
        << broker + a << QString(broker).append(u"max-reading-rate = 20\n"_s) + a << u"1 re-timed (a)"_s
        << QStringList{};
    QTest::newRow("a head renamed") << broker + a << broker + QString(a).replace(u"head a"_s, u"head z"_s)
                                    << u"1 added (z), 1 removed (a)"_s << QStringList{};
    QTest::newRow("all heads gone") << broker + a + b << broker << u"2 removed (a, b)"_s << QStringList{};
    QTest::newRow("the broker's host and the prefix")
        << broker + a << QString(broker).replace(u"127.0.0.1"_s, u"broker.plant"_s).replace(u"= p"_s, u"= q"_s) + a
        << u"1 unchanged"_s << QStringList{u"[broker] host"_s, u"[gateway] prefix"_s};
    QTest::newRow("settings taken while running")
        << broker + a
        << QString(broker).append(u"qos = 0\npublish-log = on\nallow-free-commands = on\nbacklog-rate = 500\n"_s) + a
        << u"1 unchanged"_s << QStringList{};
    // Faces and connections made once at the start: a change is said, never dropped without a word.
    QTest::newRow("the protocol and more brokers")
        << QString(broker).replace(u"[gateway]"_s, u"protocol = 5\n[gateway]"_s) + a
        << QString(broker).replace(u"[gateway]"_s, u"protocol = 3.1.1\nmore-brokers = 10.0.0.5:1883\n[gateway]"_s) + a
        << u"1 unchanged"_s << QStringList{u"[broker] protocol"_s, u"[broker] more-brokers"_s};
    QTest::newRow("the Sparkplug and HTTP sections")
        << broker + a << broker + u"[sparkplug]\ngroup-id = g\nedge-node-id = n\n\n[http]\nport = 9180\n\n"_s + a
        << u"1 unchanged"_s << QStringList{u"[sparkplug]"_s, u"[http]"_s};
    QTest::newRow("the heads' limits") << broker + a
                                       << QString(broker).append(u"reply-timeout = 2s\nconnect-timeout = 3s\n"_s) + a
                                       << u"1 unchanged"_s
                                       << QStringList{u"[gateway] reply-timeout"_s, u"[gateway] connect-timeout"_s};
}

void TestGatewayReload::planCompares()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, description);
    QFETCH(QStringList, needRestart);
    const drav::gateway::GatewayConfig running = Parsed(before);
    const drav::gateway::GatewayConfig next = Parsed(after);
    const drav::gateway::ReloadPlan plan = drav::gateway::PlanReload(running, next);
    QCOMPARE(drav::gateway::DescribePlan(plan), description);
    QCOMPARE(plan.needRestart, needRestart);
    // What runs afterwards: the new heads, the settings taken while running, the running values of the rest.
    QCOMPARE(plan.applied.heads.size(), next.heads.size());
    for (qsizetype i = 0; i < next.heads.size(); ++i)
        QCOMPARE(plan.applied.heads[i].name, next.heads[i].name);
    QCOMPARE(plan.applied.qos, next.qos);
    QCOMPARE(plan.applied.publishLog, next.publishLog);
    QCOMPARE(plan.applied.allowFreeCommands, next.allowFreeCommands);
    QCOMPARE(plan.applied.backlogRate, next.backlogRate);
    QCOMPARE(plan.applied.brokerHost, running.brokerHost);
    QCOMPARE(plan.applied.prefix, running.prefix);
    QCOMPARE(plan.applied.replyTimeoutMs, running.replyTimeoutMs);
}

void TestGatewayReload::queueSharesFollowTheHeads()
{
    // A full queue drops from the heads that filled it: after a reload each head of the new list gets an
    // equal share, and a head no longer configured keeps only what it still holds.
    QTemporaryDir folder;
    drav::gateway::DiskQueue queue;
    const auto keyOf = [](const QByteArray& record) { return record.left(record.indexOf('\n')); };
    queue.shareAmong({"a", "b", "c", "d"}, keyOf);
    QString error;
    constexpr qint64 kLimit = qint64(1) << 20;
    QVERIFY2(queue.open(folder.path(), kLimit, &error), qPrintable(error));
    QCOMPARE(queue.share(), kLimit / 4);
    QVERIFY(queue.append("d\nreading", &error));

    // b and c are gone, e is new; d still holds a reading, so it keeps a share until that is acknowledged.
    queue.reshare({"a", "e"});
    QCOMPARE(queue.share(), kLimit / 3);
    QVERIFY(queue.heldBytes("d") > 0);
    QCOMPARE(queue.heldBytes("e"), 0);

    // Named again, then not: while it holds its reading it keeps its share among the others.
    queue.reshare({"a", "e", "d"});
    QCOMPARE(queue.share(), kLimit / 3);
    queue.reshare({"a"});
    QCOMPARE(queue.share(), kLimit / 2);
}

QTEST_GUILESS_MAIN(TestGatewayReload)

#include "tst_gatewayreload.moc"
