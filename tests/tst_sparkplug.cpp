// SPDX-License-Identifier: MIT
// drav-gateway as a Sparkplug B edge node: the gateway process against Debian's mosquitto, simulated heads in
// this process, and a host application of the tests' own (tests/support/SparkplugHost.h) that checks every
// message against the edge node's rules of the Sparkplug 3.0 standard.
#include "GatewayRig.h"
#include "gateway/GatewayConfig.h"
#include "protocol/CommandTable.h"
#include "support/SparkplugHost.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace gatewayrig;
using sparkplughost::Host;
using sparkplughost::Report;

namespace {

const QString kGroup = QStringLiteral("Plant 1");
const QString kNode = QStringLiteral("line-3");
// The broker keeps QoS 0 messages for the host's persistent session, so a broker restart loses none of them
// on the host's side.
const QString kBrokerOptions = QStringLiteral("queue_qos0_messages true\n");

QString SparkplugSection(const QString& extra = {})
{
    return QStringLiteral("[sparkplug]\ngroup-id = %1\nedge-node-id = %2\n%3\n").arg(kGroup, kNode, extra);
}

QString Topic(const QString& type, const QString& device = {})
{
    return QStringLiteral("spBv1.0/%1/%2/%3").arg(kGroup, type, kNode) + (device.isEmpty() ? QString() : u'/' + device);
}

QList<quint64> Seqs(const QList<sparkplughost::ReadingSeen>& readings)
{
    QList<quint64> seqs;
    for (const auto& reading : readings)
        seqs << reading.seq;
    return seqs;
}

// Each number from the first to the last once, ascending.
bool Consecutive(const QList<quint64>& seqs)
{
    for (qsizetype i = 1; i < seqs.size(); ++i)
        if (seqs[i] != seqs[i - 1] + 1)
            return false;
    return true;
}

int Births(const Report& report, const char* device)
{
    const auto it = report.deviceBirths.find(QString::fromLatin1(device));
    return it == report.deviceBirths.end() ? 0 : it->second;
}

qsizetype Readings(const Report& report, const char* device)
{
    const auto it = report.readings.find(QString::fromLatin1(device));
    return it == report.readings.end() ? 0 : it->second.size();
}

QString Describe(const Report& report)
{
    QStringList lines = report.errors.mid(0, 10);
    lines << QStringLiteral("messages: ") + report.sequence.mid(0, 40).join(QStringLiteral(", "));
    return lines.join(u'\n');
}

} // namespace

class TestSparkplug : public QObject {
    Q_OBJECT
private slots:
    void configErrors_data();
    void configErrors();
    void birthsDataAndDevicesComingAndGoing();
    void rebirthKeepsTheBdSeq();
    void bdSeqAcrossBrokerAndGatewayRestarts();
    void deviceCommands_data();
    void deviceCommands();
    void primaryHostAwayGivesHistoryLater();
    void secondBrokerTakesOverWhenTheFirstStops();
    void mqtt311ForBothFaces();
    void jsonOffLeavesTheSparkplugFaceAlone();
    void primaryHostOfflineMovesToTheNextBroker();
    void cleanup();

private:
    struct Rig {
        QTemporaryDir folder;
        std::unique_ptr<Broker> broker;
        std::unique_ptr<Host> host;
        std::vector<std::unique_ptr<SimHead>> heads;
        std::unique_ptr<GatewayProcess> gateway;
    };
    std::unique_ptr<Rig> m_rig; // deviceCommands shares one across its rows
    static std::unique_ptr<Rig> startRig(const QList<std::pair<QString, int>>& heads, const QString& interval,
                                         const QString& extra, const QString& hostId = {});
};

void TestSparkplug::cleanup()
{
    if (QTest::currentTestFunction() != QByteArray("deviceCommands"))
        m_rig.reset();
}

std::unique_ptr<TestSparkplug::Rig> TestSparkplug::startRig(const QList<std::pair<QString, int>>& heads,
                                                            const QString& interval, const QString& extra,
                                                            const QString& hostId)
{
    auto rig = std::make_unique<Rig>();
    rig->broker = std::make_unique<Broker>(rig->folder.path(), kBrokerOptions);
    if (!rig->broker->start())
        return nullptr;
    rig->host = std::make_unique<Host>(rig->broker->port(), kUser, kPassword, QStringLiteral("test-host"), hostId);
    for (int i = 0; i < 400 && rig->host->subscriptions() == 0; ++i)
        QTest::qWait(25);
    if (rig->host->subscriptions() == 0)
        return nullptr;
    rig->gateway = std::make_unique<GatewayProcess>(rig->folder.path(),
                                                    ConfigText(rig->broker->port(), heads, interval) + extra);
    rig->gateway->start();
    return rig;
}

void TestSparkplug::configErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message"); // "" for a good file

    QTest::newRow("good") << SparkplugSection(QStringLiteral("primary-host = scada\njson = off\ndata-qos = 1\n"))
                          << QString();
    QTest::newRow("no edge node id") << QStringLiteral("[sparkplug]\ngroup-id = g\n")
                                     << QStringLiteral("f.conf:1: [sparkplug] needs a group-id and an edge-node-id");
    QTest::newRow("slash in group id")
        << QStringLiteral("[sparkplug]\ngroup-id = a/b\nedge-node-id = n\n")
        << QStringLiteral("f.conf:2: group-id must be UTF-8 text without \"+\", \"/\", \"#\" or control characters, "
                          "not \"a/b\"");
    QTest::newRow("wildcard in edge node id")
        << QStringLiteral("[sparkplug]\ngroup-id = g\nedge-node-id = n+\n")
        << QStringLiteral("f.conf:3: edge-node-id must be UTF-8 text without \"+\", \"/\", \"#\" or control "
                          "characters, not \"n+\"");
    QTest::newRow("hash in primary host")
        << QStringLiteral("[sparkplug]\ngroup-id = g\nedge-node-id = n\nprimary-host = #\n")
        << QStringLiteral("f.conf:4: primary-host must be UTF-8 text without \"+\", \"/\", \"#\" or control "
                          "characters, not \"#\"");
    QTest::newRow("data-qos 2") << QStringLiteral("[sparkplug]\ngroup-id = g\nedge-node-id = n\ndata-qos = 2\n")
                                << QStringLiteral("f.conf:4: data-qos must be a whole number from 0 to 1, not \"2\"");
    QTest::newRow("protocol 3.1") << QStringLiteral("[broker]\nprotocol = 3.1\n")
                                  << QStringLiteral("f.conf:2: protocol must be 5 or 3.1.1, not \"3.1\"");
    QTest::newRow("protocol 3.1.1") << QStringLiteral("[broker]\nprotocol = 3.1.1\n") << QString();
    QTest::newRow("more brokers") << QStringLiteral("[broker]\nmore-brokers = b2.plant:1883, [::1]:1884\n")
                                  << QString();
    QTest::newRow("more brokers without port")
        << QStringLiteral("[broker]\nmore-brokers = b2.plant:1883, b3.plant\n")
        << QStringLiteral("f.conf:2: more-brokers must be HOST:PORT entries separated by commas, not \"b3.plant\"");
    QTest::newRow("sparkplug twice") << SparkplugSection() + QStringLiteral("[sparkplug]\n")
                                     << QStringLiteral("f.conf:5: section [sparkplug] appears twice");
}

void TestSparkplug::configErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    const drav::gateway::ConfigResult result = drav::gateway::ParseConfig(text, QStringLiteral("f.conf"));
    QCOMPARE(result.error, message);
    QCOMPARE(result.config.has_value(), message.isEmpty());
    if (text.contains(u"more-brokers") && message.isEmpty()) {
        const QList<QPair<QString, int>> expected{{QStringLiteral("b2.plant"), 1883}, {QStringLiteral("::1"), 1884}};
        QCOMPARE(result.config->moreBrokers, expected);
    }
    if (text.contains(u"protocol = 3.1.1"))
        QVERIFY(!result.config->mqtt5);
    if (text.contains(u"primary-host = scada")) {
        QCOMPARE(result.config->sparkplug.primaryHost, QStringLiteral("scada"));
        QVERIFY(!result.config->sparkplug.json);
        QCOMPARE(result.config->sparkplug.dataQos, 1);
        QCOMPARE(result.config->sparkplug.groupId, kGroup);
    }
}

void TestSparkplug::birthsDataAndDevicesComingAndGoing()
{
    // A good head, a head that refuses the connection, one that never answers and one that closes its
    // connection after a few replies (and is connected to again).
    SimHead good;
    drav::sim::Options silentOptions;
    silentOptions.silent = true;
    SimHead silent(silentOptions);
    drav::sim::Options closingOptions;
    closingOptions.closeAfter = 6;
    SimHead closing(closingOptions);
    const int refusedPort = FreePort();
    m_rig = startRig({{QStringLiteral("good"), good.port},
                      {QStringLiteral("refused"), refusedPort},
                      {QStringLiteral("silent"), silent.port},
                      {QStringLiteral("closing"), closing.port}},
                     QStringLiteral("10ms"), SparkplugSection());
    QVERIFY(m_rig);
    Rig& rig = *m_rig;
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    // Past a seq wrap, and the closing head born twice with a death between.
    QTRY_VERIFY2_WITH_TIMEOUT(report().wraps >= 1 && Births(report(), "closing") >= 2,
                              qPrintable(Describe(report()) + rig.gateway->stderrText()), 30000);
    QCOMPARE(rig.gateway->terminate(15000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.host->on(Topic(QStringLiteral("NDEATH"))).isEmpty(), 10000);
    const Report r = report();
    QVERIFY2(r.errors.isEmpty(), qPrintable(Describe(r)));

    // The births come first; the heads that never answered are never born.
    QCOMPARE(r.sequence.first(), QStringLiteral("NBIRTH"));
    QCOMPARE(r.deviceBirths.count(QStringLiteral("refused")), size_t(0));
    QCOMPARE(r.deviceBirths.count(QStringLiteral("silent")), size_t(0));
    QCOMPARE(r.deviceBirths.at(QStringLiteral("good")), 1);
    QVERIFY(r.deviceDeaths.at(QStringLiteral("closing")) >= 1);
    // A DDATA per reading, each of the gateway's reading numbers once, in order, from the first.
    const QList<quint64> goodSeqs = Seqs(r.readings.at(QStringLiteral("good")));
    QCOMPARE(goodSeqs.first(), quint64(0));
    QVERIFY2(Consecutive(goodSeqs), "the good head's readings have a gap or come out of order");
    QVERIFY(Consecutive(Seqs(r.readings.at(QStringLiteral("closing")))));
    for (const auto& reading : r.readings.at(QStringLiteral("good")))
        QVERIFY(!reading.historical);
    // The device's birth carries its address and state; the values are those of a reading the simulated head
    // gives (its curve starts at 0.1 for value 0).
    const QList<sparkplughost::Message> births = rig.host->on(Topic(QStringLiteral("DBIRTH"), QStringLiteral("good")));
    const sparkplughost::pb::Payload birth = sparkplughost::Decode(births.first().payload);
    std::map<std::string, sparkplughost::pb::Payload::Metric> byName;
    for (const auto& metric : birth.metrics())
        byName[metric.name()] = metric;
    QCOMPARE(byName.at("Address").string_value(), QStringLiteral("127.0.0.1:%1").arg(good.port).toStdString());
    QCOMPARE(byName.at("State").string_value(), std::string("online"));
    QCOMPARE(byName.at("Units").string_value(), std::string("inches"));
    QCOMPARE(byName.at("Reading/Seq").long_value(), quint64(0));
    QCOMPARE(byName.at("Reading/Value 0").datatype(), quint32(sparkplughost::pb::Float));
    QCOMPARE(byName.at("Reading/Value 0").float_value(), 0.1f);
    QCOMPARE(byName.at("Reading/Value 0").timestamp(), byName.at("Reading/Seq").timestamp());
    QCOMPARE(int(birth.metrics_size()), 9 + drav::kMeasurementValueCount);
    // The stop: the devices die, then the node, with the bdSeq of its birth.
    QCOMPARE(r.sequence.last(), QStringLiteral("NDEATH"));
    QVERIFY(r.sequence.contains(QStringLiteral("DDEATH good")));
    QCOMPARE(r.deathBdSeqs, r.birthBdSeqs);
}

void TestSparkplug::rebirthKeepsTheBdSeq()
{
    SimHead head;
    m_rig = startRig({{QStringLiteral("h"), head.port}}, QStringLiteral("50ms"), SparkplugSection());
    QVERIFY(m_rig);
    Rig& rig = *m_rig;
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    QTRY_VERIFY_WITH_TIMEOUT(Readings(report(), "h") >= 5, 15000);
    // A rebirth request left retained on the topic is not one: only a live request is answered.
    rig.host->sendCommand(Topic(QStringLiteral("NCMD")), sparkplughost::RebirthRequest(), true);
    // A request that is not a Sparkplug payload is refused, and the node goes on.
    rig.host->sendRaw(Topic(QStringLiteral("NCMD")), QByteArray("\xff\xff\xff", 3));
    QTest::qWait(500);
    QCOMPARE(report().birthBdSeqs.size(), 1);
    rig.host->sendCommand(Topic(QStringLiteral("NCMD")), sparkplughost::RebirthRequest());
    QTRY_VERIFY_WITH_TIMEOUT(report().birthBdSeqs.size() == 2, 10000);
    const qsizetype afterRebirth = Readings(report(), "h");
    QTRY_VERIFY_WITH_TIMEOUT(Readings(report(), "h") >= afterRebirth + 5, 10000);
    const Report r = report();
    QVERIFY2(r.errors.isEmpty(), qPrintable(Describe(r)));
    QCOMPARE(r.birthBdSeqs[1], r.birthBdSeqs[0]);
    // The device is born again right after the node, before any data.
    const qsizetype second = r.sequence.lastIndexOf(QStringLiteral("NBIRTH"));
    QCOMPARE(r.sequence.value(second + 1), QStringLiteral("DBIRTH h"));
    QCOMPARE(r.deviceBirths.at(QStringLiteral("h")), 2);
    QVERIFY(Consecutive(Seqs(r.readings.at(QStringLiteral("h")))));
}

void TestSparkplug::bdSeqAcrossBrokerAndGatewayRestarts()
{
    SimHead head;
    m_rig = startRig({{QStringLiteral("h"), head.port}}, QStringLiteral("100ms"), SparkplugSection());
    QVERIFY(m_rig);
    Rig& rig = *m_rig;
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    QTRY_VERIFY_WITH_TIMEOUT(Readings(report(), "h") >= 2, 15000);

    // The broker goes and comes back: a new connection, a new bdSeq.
    rig.broker->stop();
    QVERIFY(rig.broker->start());
    QTRY_VERIFY2_WITH_TIMEOUT(report().birthBdSeqs.size() == 2, qPrintable(rig.gateway->stderrText()), 20000);
    // The gateway is killed: the broker sends its will, the NDEATH of that connection.
    rig.gateway->kill();
    QTRY_VERIFY2_WITH_TIMEOUT(report().deathBdSeqs.contains(1), qPrintable(Describe(report())), 10000);
    // Started again, it goes on from the bdSeq kept in its state folder; stopped, it leaves the NDEATH.
    rig.gateway->start();
    QTRY_VERIFY_WITH_TIMEOUT(report().birthBdSeqs.size() == 3 && Readings(report(), "h") >= 6, 15000);
    QCOMPARE(rig.gateway->terminate(15000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(report().deathBdSeqs.contains(2), 10000);
    // The order of what the host's session was sent while the broker was away is the broker's (mosquitto
    // sends the wills of its clients as it shuts down, and delivers a session's stored messages with the new
    // ones as it likes): the bdSeqs are what is checked here, the order in the other tests.
    const Report r = report();
    QCOMPARE(r.birthBdSeqs, (QList<quint64>{0, 1, 2}));
    QList<quint64> deaths = r.deathBdSeqs;
    std::sort(deaths.begin(), deaths.end());
    deaths.erase(std::unique(deaths.begin(), deaths.end()), deaths.end());
    QCOMPARE(deaths, (QList<quint64>{0, 1, 2}));
}

void TestSparkplug::deviceCommands_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("frames"); // the bodies that reach the head, readings left out
    QTest::addColumn<QString>("units");

    const QList<drav::CommandEntry> inches = drav::PredefinedCommands(drav::kUnitsInches);
    const QList<drav::CommandEntry> metric = drav::PredefinedCommands(drav::kUnitsMetric);
    QTest::newRow("start-run") << QByteArray(R"({"command":"start-run"})") << QStringLiteral("done") << QString()
                               << QStringList{inches[drav::StartRun].strCmd} << QStringLiteral("inches");
    QTest::newRow("predefined by label")
        << QStringLiteral(R"({"command":"predefined","label":"%1"})").arg(inches[drav::Capabilities].strName).toUtf8()
        << QStringLiteral("done") << QString() << QStringList{inches[drav::Capabilities].strCmd}
        << QStringLiteral("inches");
    QTest::newRow("free, not allowed") << QByteArray(R"({"command":"free","body":"H00000000"})")
                                       << QStringLiteral("refused")
                                       << QStringLiteral("free commands are not allowed by the gateway's configuration")
                                       << QStringList{} << QStringLiteral("inches");
    QTest::newRow("not JSON") << QByteArray(R"({"command":)") << QStringLiteral("refused")
                              << QStringLiteral("the request is not JSON") << QStringList{} << QStringLiteral("inches");
    QTest::newRow("unknown command") << QByteArray(R"({"command":"explode"})") << QStringLiteral("refused")
                                     << QStringLiteral("unknown command \"explode\"") << QStringList{}
                                     << QStringLiteral("inches");
    QTest::newRow("oversized") << QByteArray(R"({"command":"read","pad":")") + QByteArray(5000, 'x') + "\"}"
                               << QStringLiteral("refused") << QStringLiteral("the request is larger than 4096 bytes")
                               << QStringList{} << QStringLiteral("inches");
    QTest::newRow("units metric") << QByteArray(R"({"command":"units","units":"metric"})") << QStringLiteral("done")
                                  << QString() << QStringList{metric[drav::SetMeasurementUnits].strCmd}
                                  << QStringLiteral("metric");
}

void TestSparkplug::deviceCommands()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, outcome);
    QFETCH(QString, error);
    QFETCH(QStringList, frames);
    QFETCH(QString, units);
    if (!m_rig) {
        auto head = std::make_unique<SimHead>();
        m_rig = startRig({{QStringLiteral("h"), head->port}}, QStringLiteral("300ms"), SparkplugSection());
        QVERIFY(m_rig);
        m_rig->heads.push_back(std::move(head));
    }
    Rig& rig = *m_rig;
    SimHead* head = rig.heads.front().get();
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    QTRY_VERIFY_WITH_TIMEOUT(Births(report(), "h") >= 1, 15000);
    const QString readFrame = drav::PredefinedCommands(drav::kUnitsInches)[drav::Read].strCmd;
    const auto bodies = [&] {
        QStringList out = head->bodies();
        out.removeAll(readFrame);
        out.removeAll(drav::PredefinedCommands(drav::kUnitsMetric)[drav::Read].strCmd);
        return out;
    };
    const qsizetype framesBefore = bodies().size();
    const qsizetype outcomesBefore = rig.host->on(Topic(QStringLiteral("DDATA"), QStringLiteral("h"))).size();
    rig.host->sendCommand(Topic(QStringLiteral("DCMD"), QStringLiteral("h")), sparkplughost::CommandRequest(request));
    const auto answered = [&] {
        const auto got = sparkplughost::Current(report(), QStringLiteral("h"), QStringLiteral("Command/Request"));
        return got && got->string_value() == request.toStdString()
            && rig.host->on(Topic(QStringLiteral("DDATA"), QStringLiteral("h"))).size() > outcomesBefore;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(answered(), qPrintable(rig.gateway->stderrText()), 10000);
    const Report r = report();
    QVERIFY2(r.errors.isEmpty(), qPrintable(Describe(r)));
    const auto value = [&](const char* name) {
        const auto metric = sparkplughost::Current(r, QStringLiteral("h"), QString::fromLatin1(name));
        return metric ? QString::fromStdString(metric->string_value()) : QStringLiteral("(none)");
    };
    QCOMPARE(value("Command/Outcome"), outcome);
    QVERIFY2(value("Command/Error").contains(error), qPrintable(value("Command/Error")));
    QCOMPARE(value("Command/Error").isEmpty(), error.isEmpty());
    QCOMPARE(value("Command/Reply").isEmpty(), outcome != u"done");
    QCOMPARE(value("Units"), units);
    // The frames at the head: exactly the command's, none for a refused request.
    QTest::qWait(outcome == u"done" ? 0 : 200);
    QCOMPARE(bodies().mid(framesBefore), frames);
}

void TestSparkplug::primaryHostAwayGivesHistoryLater()
{
    SimHead head;
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    m_rig = startRig({{QStringLiteral("h"), head.port}}, QStringLiteral("50ms"),
                     SparkplugSection(QStringLiteral("primary-host = scada\n")), QStringLiteral("scada"));
    QVERIFY(m_rig);
    Rig& rig = *m_rig;
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    // No STATE yet: the gateway is connected, its head reads, and nothing is born.
    QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->stderrText().contains(QStringLiteral("Sparkplug: connected")), 15000);
    QTest::qWait(1000);
    QCOMPARE(report().sequence.size(), 0);
    // Another host's STATE is not the primary host's.
    rig.host->sendRaw(QStringLiteral("spBv1.0/STATE/other"), Host::statePayload(true, t0 + 1));
    QTest::qWait(300);
    QCOMPARE(report().sequence.size(), 0);

    rig.host->publishState(true, t0 + 1000);
    QTRY_VERIFY_WITH_TIMEOUT(Readings(report(), "h") >= 3, 10000);
    // The host goes away: the node dies and readings wait in the queue.
    rig.host->publishState(false, t0 + 2000);
    QTRY_VERIFY2_WITH_TIMEOUT(report().deathBdSeqs.size() == 1,
                              qPrintable(Describe(report()) + QString::number(report().deathBdSeqs.value(0))
                                         + QString::number(report().deathBdSeqs.value(1))
                                         + QString::number(report().deathBdSeqs.value(2))),
                              10000);
    const qsizetype liveBefore = Readings(report(), "h");
    QTest::qWait(1500);
    QCOMPARE(Readings(report(), "h"), liveBefore);
    // It comes back: the births, then what was kept, in order, as history, then live readings.
    rig.host->publishState(true, t0 + 3000);
    QTRY_VERIFY_WITH_TIMEOUT(report().birthBdSeqs.size() == 2 && Readings(report(), "h") >= liveBefore + 40, 15000);
    // A STATE older than the latest online one is stale: the node stays.
    rig.host->publishState(false, t0 + 2500);
    QTest::qWait(500);
    const Report r = report();
    QVERIFY2(r.errors.isEmpty(), qPrintable(Describe(r)));
    QCOMPARE(r.deathBdSeqs.size(), 1);
    QCOMPARE(r.birthBdSeqs.size(), 2);
    const auto& readings = r.readings.at(QStringLiteral("h"));
    QVERIFY2(Consecutive(Seqs(readings)), "a reading is missing, twice or out of order");
    QCOMPARE(readings.first().seq, quint64(0)); // those before the first STATE came as history too
    // Taken while the host was away (or before it first came): historical; after its return: live.
    int historical = 0;
    for (qsizetype i = liveBefore; i < readings.size(); ++i)
        historical += readings[i].historical ? 1 : 0;
    QVERIFY2(historical >= 15, qPrintable(QString::number(historical)));
    QVERIFY(!readings.last().historical);
    for (qsizetype i = liveBefore + 1; i < readings.size(); ++i)
        QVERIFY2(readings[i - 1].historical || !readings[i].historical, "live data before history");
}

void TestSparkplug::secondBrokerTakesOverWhenTheFirstStops()
{
    QTemporaryDir first;
    QTemporaryDir second;
    Broker broker1(first.path(), kBrokerOptions);
    Broker broker2(second.path(), kBrokerOptions);
    QVERIFY(broker1.start());
    QVERIFY(broker2.start());
    Host host1(broker1.port(), kUser, kPassword, QStringLiteral("host-1"));
    Host host2(broker2.port(), kUser, kPassword, QStringLiteral("host-2"));
    Subscriber subscriber1(broker1.port());
    Subscriber subscriber2(broker2.port());
    QTRY_VERIFY_WITH_TIMEOUT(host1.subscriptions() && host2.subscriptions() && subscriber1.client->isConnected()
                                 && subscriber2.client->isConnected(),
                             10000);
    QTest::qWait(100); // the subscribers' subscriptions
    SimHead head;
    // Both faces hold each reading until a broker acknowledges it: the JSON face at QoS 1, the Sparkplug
    // face with its DDATA at QoS 1 (the departure from the standard, for this promise).
    GatewayProcess gateway(
        first.path(),
        ConfigText(broker1.port(), {{QStringLiteral("h"), head.port}}, QStringLiteral("20ms"))
                .replace(QStringLiteral("[gateway]\n"),
                         QStringLiteral("more-brokers = 127.0.0.1:%1\n\n[gateway]\nqos = 1\n").arg(broker2.port()))
            + SparkplugSection(QStringLiteral("data-qos = 1\n")));
    gateway.start();
    const auto report1 = [&] { return sparkplughost::Check(host1.messages(), kGroup, kNode, 1); };
    const auto report2 = [&] { return sparkplughost::Check(host2.messages(), kGroup, kNode, 1); };
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(report1(), "h") >= 20 && subscriber1.readings(QStringLiteral("h")).size() >= 20,
                              qPrintable(gateway.stderrText()), 15000);
    // The first broker stops mid-stream without a word: frozen, it takes messages and acknowledges none,
    // then it is killed with them. The gateway moves to the second with both faces and sends them again.
    ::kill(pid_t(broker1.pid()), SIGSTOP);
    QTest::qWait(300);
    ::kill(pid_t(broker1.pid()), SIGKILL);
    broker1.stop();
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(report2(), "h") >= 40 && subscriber2.readings(QStringLiteral("h")).size() >= 40,
                              qPrintable(gateway.stderrText()), 20000);
    QCOMPARE(gateway.terminate(15000), 0);

    // The JSON face: every reading once (a copy the first broker took but did not acknowledge may come
    // again, with the same content), in order.
    const SeqCheck json
        = CheckSeqs(subscriber1.readings(QStringLiteral("h")) + subscriber2.readings(QStringLiteral("h")));
    QVERIFY2(json.conflict.isEmpty(), qPrintable(json.conflict));
    QVERIFY(Missing(json.firstSeen).isEmpty());
    QVERIFY(Ascending(json.firstSeen));
    // The Sparkplug face: each broker saw whole sessions; the second begins with the births.
    const Report r1 = report1();
    const Report r2 = report2();
    QVERIFY2(r1.errors.isEmpty(), qPrintable(Describe(r1)));
    QVERIFY2(r2.errors.isEmpty(), qPrintable(Describe(r2)));
    QCOMPARE(r2.sequence.first(), QStringLiteral("NBIRTH"));
    QCOMPARE(r2.birthBdSeqs.first(), r1.birthBdSeqs.last() + 1);
    QList<quint64> firstSeen;
    for (const auto* r : {&r1, &r2})
        for (const auto& reading : r->readings.at(QStringLiteral("h")))
            if (!firstSeen.contains(reading.seq))
                firstSeen << reading.seq;
    QVERIFY2(Consecutive(firstSeen) && firstSeen.first() == 0, "a Sparkplug reading is missing or out of order");
    QVERIFY(firstSeen.size() >= 60);
}

void TestSparkplug::mqtt311ForBothFaces()
{
    SimHead head;
    m_rig = startRig({{QStringLiteral("h"), head.port}}, QStringLiteral("100ms"), SparkplugSection());
    QVERIFY(m_rig);
    Rig& rig = *m_rig;
    rig.gateway->kill();
    QFile config(rig.gateway->configPath());
    QVERIFY(config.open(QIODevice::ReadWrite));
    const QByteArray text = config.readAll().replace("[broker]\n", "[broker]\nprotocol = 3.1.1\n");
    config.resize(0);
    config.write(text);
    config.close();
    rig.gateway->start();
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(report(), "h") >= 3, qPrintable(rig.gateway->stderrText()), 15000);
    rig.host->sendCommand(Topic(QStringLiteral("NCMD")), sparkplughost::RebirthRequest());
    QTRY_VERIFY_WITH_TIMEOUT(report().birthBdSeqs.size() == 2, 10000);

    // The JSON face on 3.1.1: no correlation data, the request's id says which result is whose.
    Subscriber subscriber(rig.broker->port());
    MqttClient::Options options;
    options.port = rig.broker->port();
    options.clientId = QStringLiteral("requester");
    options.user = kUser;
    options.password = kPassword;
    options.mqtt5 = false;
    MqttClient requester(options);
    requester.start();
    QTRY_VERIFY_WITH_TIMEOUT(requester.isConnected() && subscriber.client->isConnected(), 10000);
    QTest::qWait(100);
    QVERIFY(requester.publish(kPrefix + QStringLiteral("/h/command"), R"({"id":"v-311","command":"voltage"})", 1, false,
                              "ignored on 3.1.1")
            > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!subscriber.on(kPrefix + QStringLiteral("/h/result")).isEmpty(), 10000);
    const QJsonObject result = subscriber.on(kPrefix + QStringLiteral("/h/result")).first();
    QCOMPARE(result.value(QStringLiteral("id")).toString(), QStringLiteral("v-311"));
    QVERIFY(result.value(QStringLiteral("ok")).toBool());
    requester.stop();

    // On 3.1.1 the node publishes its NDEATH itself before the DISCONNECT, which drops the will.
    QCOMPARE(rig.gateway->terminate(15000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!report().deathBdSeqs.isEmpty(), 10000);
    const Report r = report();
    QVERIFY2(r.errors.isEmpty(), qPrintable(Describe(r)));
    // The first start was killed before the edit: its will is the first death, of its own birth.
    QCOMPARE(r.deathBdSeqs.last(), r.birthBdSeqs.last());
    QVERIFY(rig.gateway->stderrText().contains(QStringLiteral("Sparkplug: connected")));
}

void TestSparkplug::jsonOffLeavesTheSparkplugFaceAlone()
{
    SimHead head;
    m_rig = startRig({{QStringLiteral("h"), head.port}}, QStringLiteral("50ms"),
                     SparkplugSection(QStringLiteral("json = off\n")));
    QVERIFY(m_rig);
    Rig& rig = *m_rig;
    Subscriber subscriber(rig.broker->port(), false);
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    const auto report = [&] { return sparkplughost::Check(rig.host->messages(), kGroup, kNode); };
    QTRY_VERIFY_WITH_TIMEOUT(Readings(report(), "h") >= 10, 15000);
    QCOMPARE(rig.gateway->terminate(15000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!report().deathBdSeqs.isEmpty(), 10000);
    const Report r = report();
    QVERIFY2(r.errors.isEmpty(), qPrintable(Describe(r)));
    // Nothing under the JSON prefix: no reading, no status, no retained copy of one.
    QCOMPARE(subscriber.messages.size(), size_t(0));
    // And the JSON queue took no reading that nobody would send.
    QVERIFY2(rig.gateway->stderrText().contains(QStringLiteral("stopped; 0 readings wait in the queue")),
             qPrintable(rig.gateway->stderrText()));
}

void TestSparkplug::primaryHostOfflineMovesToTheNextBroker()
{
    QTemporaryDir first;
    QTemporaryDir second;
    Broker broker1(first.path(), kBrokerOptions);
    Broker broker2(second.path(), kBrokerOptions);
    QVERIFY(broker1.start());
    QVERIFY(broker2.start());
    // The primary host is on both brokers, as the standard has it with several.
    Host host1(broker1.port(), kUser, kPassword, QStringLiteral("host-1"), QStringLiteral("scada"));
    Host host2(broker2.port(), kUser, kPassword, QStringLiteral("host-2"), QStringLiteral("scada"));
    QTRY_VERIFY_WITH_TIMEOUT(host1.subscriptions() && host2.subscriptions(), 10000);
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    host1.publishState(true, t0);
    host2.publishState(true, t0);
    SimHead head;
    GatewayProcess gateway(
        first.path(),
        ConfigText(broker1.port(), {{QStringLiteral("h"), head.port}}, QStringLiteral("50ms"))
                .replace(QStringLiteral("[gateway]\n"),
                         QStringLiteral("more-brokers = 127.0.0.1:%1\n\n[gateway]\n").arg(broker2.port()))
            + SparkplugSection(QStringLiteral("primary-host = scada\n")));
    gateway.start();
    const auto report1 = [&] { return sparkplughost::Check(host1.messages(), kGroup, kNode); };
    const auto report2 = [&] { return sparkplughost::Check(host2.messages(), kGroup, kNode); };
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(report1(), "h") >= 5, qPrintable(gateway.stderrText()), 15000);
    // The host goes offline on the first broker: the node dies there and is born on the second.
    host1.publishState(false, t0 + 1);
    QTRY_VERIFY2_WITH_TIMEOUT(Readings(report2(), "h") >= 5, qPrintable(gateway.stderrText()), 15000);
    const Report r1 = report1();
    const Report r2 = report2();
    QVERIFY2(r1.errors.isEmpty(), qPrintable(Describe(r1)));
    QVERIFY2(r2.errors.isEmpty(), qPrintable(Describe(r2)));
    QCOMPARE(r1.deathBdSeqs, r1.birthBdSeqs);
    QCOMPARE(r2.birthBdSeqs.first(), r1.birthBdSeqs.last() + 1);
    // The readings go on through the second broker from where the first left off, none missing.
    QList<quint64> seqs = Seqs(r1.readings.at(QStringLiteral("h")));
    for (const quint64 seq : Seqs(r2.readings.at(QStringLiteral("h"))))
        if (!seqs.contains(seq))
            seqs << seq;
    QVERIFY2(Consecutive(seqs), "a reading is missing or out of order across the move");
    QCOMPARE(gateway.terminate(15000), 0);
}

QTEST_GUILESS_MAIN(TestSparkplug)
#include "tst_sparkplug.moc"
