// SPDX-License-Identifier: MIT
// A reload of the fleet gateway at size: Debian's mosquitto on a free port, N simulated heads in this process
// (one HeadFleet thread), the drav-gateway process reading every head every second, and a subscriber over the
// gateway's own MQTT client class. Once every head has been heard, one head's interval is changed in the file
// and the gateway gets SIGHUP; the run goes on, the gateway is stopped with SIGTERM (which flushes its queue)
// and every head's sequence numbers are checked: a number missing from 0..last is a reading lost, one that
// came twice a repeat. Figures: the readings lost and repeated over the reload, the connections the heads
// saw again (none is due), the time from SIGHUP to the gateway's "reload:" line, and the re-timed head's
// readings per second before and after.
#include "BenchSupport.h"
#include "sim/HeadFleet.h"
#include "support/GatewayServiceRig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <set>

using namespace gwrig;
using namespace bench;

namespace {

QString HeadSections(const std::vector<int>& ports, int changed, int changedIntervalMs)
{
    QString text;
    for (std::size_t i = 0; i < ports.size(); ++i)
        text += QStringLiteral("[head h%1]\naddress = 127.0.0.1\nport = %2\ninterval = %3ms\n\n")
                    .arg(i, 4, 10, QLatin1Char('0'))
                    .arg(ports[i])
                    .arg(int(i) == changed ? changedIntervalMs : 1000);
    return text;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption headsOption(QStringLiteral("heads"), QStringLiteral("Heads in the fleet."),
                                         QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("Seconds of readings before and after the reload."),
                                           QStringLiteral("S"), QStringLiteral("8"));
    parser.addOptions({headsOption, secondsOption});
    parser.addHelpOption();
    parser.process(app);
    const int heads = int(NumberOption(parser, headsOption));
    const int seconds = int(NumberOption(parser, secondsOption));
    const int changed = heads / 2;
    const QString changedName = QStringLiteral("h%1").arg(changed, 4, 10, QLatin1Char('0'));

    QTemporaryDir folder;
    Broker broker(folder.path());
    if (!broker.start()) {
        std::fprintf(stderr, "bench_gatewayreload: mosquitto did not start\n");
        return 1;
    }
    drav::sim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.heads = heads;
    options.quiet = true;
    drav::sim::HeadFleet fleet(options);
    if (!fleet.start()) {
        std::fprintf(stderr, "bench_gatewayreload: %s\n", fleet.lastError().c_str());
        return 1;
    }
    const std::vector<int> ports = fleet.ports();
    Subscriber subscriber(broker.port());
    const QString base = ConfigText(broker.port(), {}, {});
    GatewayProcess gateway(folder.path(), base + HeadSections(ports, changed, 1000));
    gateway.start();

    // Per head: the sequence numbers as they came.
    const QString prefix = kPrefix + u'/';
    std::map<QString, std::vector<qint64>> seqs;
    QObject::connect(subscriber.client.get(), &MqttClient::messageReceived, [&](const MqttClient::Message& m) {
        if (!m.topic.endsWith(QStringLiteral("/reading")))
            return;
        seqs[m.topic.mid(prefix.size()).chopped(8)].push_back(
            QJsonDocument::fromJson(m.payload).object().value(QStringLiteral("seq")).toInteger());
    });
    const auto readingsOf = [&](const QString& head) {
        const auto it = seqs.find(head);
        return it == seqs.end() ? 0 : int(it->second.size());
    };
    if (!WaitFor([&] { return int(seqs.size()) == heads; }, 120000)) {
        std::fprintf(stderr, "bench_gatewayreload: not every head was heard\n%s", qPrintable(gateway.stderrText()));
        return 1;
    }
    QTest::qWait(seconds * 1000);
    std::vector<int> connectionsBefore;
    for (int i = 0; i < heads; ++i)
        connectionsBefore.push_back(fleet.connectionCount(std::size_t(i)));
    const int changedBefore = readingsOf(changedName);
    QTest::qWait(seconds * 1000);
    const double rateBefore = double(readingsOf(changedName) - changedBefore) / seconds;

    gateway.rewrite(base + HeadSections(ports, changed, 250));
    QElapsedTimer reloadTimer;
    reloadTimer.start();
    gateway.send(SIGHUP);
    if (!WaitFor([&] { return gateway.stderrText().contains(QStringLiteral("reload: 1 re-timed")); }, 60000)) {
        std::fprintf(stderr, "bench_gatewayreload: no reload line\n%s", qPrintable(gateway.stderrText()));
        return 1;
    }
    const double reloadMs = double(reloadTimer.nsecsElapsed()) / 1e6;
    QTest::qWait(1000);
    const int changedAfter = readingsOf(changedName);
    QTest::qWait(seconds * 1000);
    const double rateAfter = double(readingsOf(changedName) - changedAfter) / seconds;
    int reconnections = 0;
    for (int i = 0; i < heads; ++i)
        reconnections += fleet.connectionCount(std::size_t(i)) - connectionsBefore[std::size_t(i)];

    const int exitStatus = gateway.signal(SIGTERM, 30000);
    // What the gateway published before it ended reaches the subscriber.
    std::size_t lastCount = 0;
    WaitFor(
        [&] {
            const std::size_t now = subscriber.messages.size();
            const bool still = now == lastCount;
            lastCount = now;
            return still;
        },
        20000);

    qint64 lost = 0;
    qint64 repeated = 0;
    qint64 readings = 0;
    for (const auto& [head, numbers] : seqs) {
        std::set<qint64> seen;
        qint64 last = -1;
        for (const qint64 seq : numbers) {
            if (!seen.insert(seq).second)
                ++repeated;
            last = qMax(last, seq);
        }
        readings += qint64(numbers.size());
        lost += last + 1 - qint64(seen.size());
    }

    const std::string name = "gateway_reload_" + std::to_string(heads);
    PrintFigure(name, "readings", std::to_string(readings));
    PrintFigure(name, "readings lost over the reload", std::to_string(lost), "0", Verdict(lost == 0));
    PrintFigure(name, "readings repeated", std::to_string(repeated), "0", Verdict(repeated == 0));
    PrintFigure(name, "heads connected again", std::to_string(reconnections), "0", Verdict(reconnections == 0));
    PrintFigure(name, "SIGHUP to the reload line (ms)", Format("%.1f", reloadMs));
    PrintFigure(name, "re-timed head, readings/s before", Format("%.2f", rateBefore), "1");
    PrintFigure(name, "re-timed head, readings/s after", Format("%.2f", rateAfter), "4");
    PrintFigure(name, "gateway exit status", std::to_string(exitStatus), "0", Verdict(exitStatus == 0));
    fleet.stop();
    return 0;
}
