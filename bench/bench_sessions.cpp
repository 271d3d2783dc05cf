// SPDX-License-Identifier: MIT
// Many sessions on one thread: N drav::Session objects on this program's one event loop against one
// drav-head-sim process serving N heads, each session reading in a loop (the next read as soon as the
// reading came). Over a steady window it measures the exchanges per second of all good sessions, the
// p50 and p99 round trip (from the send of a read to its decoded reading, on this thread's clock), the
// process's CPU time per exchange and its thread count (with one session open and with all of them).
// Two runs: every head good, then three of them hostile (one silent, one that stops reading and is sent
// more than its socket buffers hold, one that puts garbage before every reply); the figures of the good
// sessions are compared: the three sessions of the hostile heads are left out of both runs.
#include "BenchSupport.h"
#include "engine/Session.h"
#include "support/SessionProbe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using drav::Session;

namespace {

struct Settings {
    int sessions = 50;
    int seconds = 5; // the steady window of each run
    int warmupMs = 500;
};

int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// One session reading in a loop, with its round trips in microseconds.
struct Reader {
    Reader()
    {
        session.timings.connectTimeoutMs = 20000;
        session.timings.closePauseMs = 0;
        session.initCommandList();
        QObject::connect(&session, &Session::headConnected, [this] { connected = true; });
        QObject::connect(&session, &Session::exchangeFinished, [this](const drav::Exchange& exchange) {
            if (!exchange.replied() || !exchange.reading)
                return;
            const qint64 ns = clock.nsecsElapsed() - sentAtNs;
            if (counting) {
                ++exchanges;
                roundTripsUs.push_back(double(ns) / 1000.0);
            }
            if (reading)
                read();
        });
    }
    void read()
    {
        sentAtNs = clock.nsecsElapsed();
        drav::SessionProbe(session).sendRead();
    }

    Session session;
    QElapsedTimer clock;
    qint64 sentAtNs = 0;
    bool connected = false;
    bool reading = false;
    bool counting = false;
    long long exchanges = 0;
    std::vector<double> roundTripsUs;
};

struct Result {
    double exchangesPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    double cpuUsPerExchange = 0;
    int threadsWithOne = 0;
    int threadsWithAll = 0;
    long long exchanges = 0;
    bool complete = true; // every session connected and every good one read in the window
};

Result Run(const Settings& settings, bool hostile)
{
    const int silent = 7;
    const int deaf = 20;
    const int garbage = 36;
    const bool withHostile = hostile && settings.sessions > garbage;
    QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--heads"),
                          QString::number(settings.sessions), QStringLiteral("--quiet")};
    if (withHostile)
        arguments << QStringLiteral("--silent-heads") << QString::number(silent + 1) << QStringLiteral("--deaf-heads")
                  << QString::number(deaf + 1) << QStringLiteral("--garbage-heads") << QString::number(garbage + 1);
    // The same sessions are counted in both runs; in the good run the three read like the others.
    const auto counted
        = [&](int i) { return settings.sessions <= garbage || (i != silent && i != deaf && i != garbage); };

    Result result;
    QProcess fleet;
    fleet.start(QStringLiteral(DRAV_HEAD_SIM), arguments);
    QList<int> ports;
    if (fleet.waitForStarted(10000)) {
        QElapsedTimer waited;
        waited.start();
        while (ports.size() < settings.sessions && waited.elapsed() < 20000) {
            if (!fleet.canReadLine() && !fleet.waitForReadyRead(1000))
                continue;
            while (fleet.canReadLine())
                ports << fleet.readLine().trimmed().split(':').last().toInt();
        }
    }
    if (ports.size() < settings.sessions) {
        std::fprintf(stderr, "bench_sessions: the simulated heads did not start\n");
        result.complete = false;
        return result;
    }

    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < settings.sessions; ++i) {
        readers.push_back(std::make_unique<Reader>());
        readers.back()->clock.start();
    }
    if (withHostile)
        readers[size_t(deaf)]->session.timings.sendStallMs = 3600 * 1000; // held, never given up, in the run
    readers[0]->session.connectToHead(QStringLiteral("127.0.0.1"), ports[0]);
    QElapsedTimer waited;
    waited.start();
    while (!readers[0]->connected && waited.elapsed() < 20000)
        bench::RunEventsFor(10);
    bench::RunEventsFor(100);
    result.threadsWithOne = ThreadCount();
    for (int i = 1; i < settings.sessions; ++i)
        readers[size_t(i)]->session.connectToHead(QStringLiteral("127.0.0.1"), ports[i]);
    const auto allConnected = [&] {
        for (const auto& reader : readers)
            if (!reader->connected)
                return false;
        return true;
    };
    while (!allConnected() && waited.elapsed() < 40000)
        bench::RunEventsFor(10);
    result.complete = allConnected();
    bench::RunEventsFor(100);
    result.threadsWithAll = ThreadCount();

    if (withHostile) {
        const QString big(1 << 20, QLatin1Char('A'));
        for (int n = 0; n < 8; ++n)
            drav::SessionProbe(readers[size_t(deaf)]->session).sendFreeCommand(big);
        drav::SessionProbe(readers[size_t(silent)]->session).sendRead();
    }
    for (int i = 0; i < settings.sessions; ++i) {
        if (withHostile && (i == silent || i == deaf))
            continue;
        readers[size_t(i)]->reading = true;
        readers[size_t(i)]->read();
    }
    bench::RunEventsFor(settings.warmupMs);

    for (int i = 0; i < settings.sessions; ++i)
        readers[size_t(i)]->counting = counted(i);
    const std::uint64_t cpuStart = bench::ProcessCpuNs();
    QElapsedTimer window;
    window.start();
    bench::RunEventsFor(settings.seconds * 1000);
    const double seconds = double(window.nsecsElapsed()) / 1e9;
    const std::uint64_t cpuNs = bench::ProcessCpuNs() - cpuStart;
    std::vector<double> roundTrips;
    for (int i = 0; i < settings.sessions; ++i) {
        Reader& reader = *readers[size_t(i)];
        reader.counting = false;
        reader.reading = false;
        if (!counted(i))
            continue;
        result.exchanges += reader.exchanges;
        if (reader.exchanges == 0)
            result.complete = false;
        roundTrips.insert(roundTrips.end(), reader.roundTripsUs.begin(), reader.roundTripsUs.end());
    }
    result.exchangesPerSecond = double(result.exchanges) / seconds;
    result.p50Us = bench::Percentile(roundTrips, 50);
    result.p99Us = bench::Percentile(roundTrips, 99);
    result.cpuUsPerExchange = result.exchanges > 0 ? double(cpuNs) / 1000.0 / double(result.exchanges) : 0;

    for (auto& reader : readers)
        reader->session.dropConnection();
    readers.clear();
    fleet.terminate();
    if (!fleet.waitForFinished(10000))
        fleet.kill();
    fleet.waitForFinished(10000);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_sessions"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Many sessions on one thread against one simulated fleet, with and without hostile heads."));
    parser.addHelpOption();
    const QCommandLineOption sessions(QStringLiteral("sessions"), QStringLiteral("Sessions and heads."),
                                      QStringLiteral("N"), QStringLiteral("50"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("The steady window of each run."),
                                     QStringLiteral("S"), QStringLiteral("5"));
    parser.addOption(sessions);
    parser.addOption(seconds);
    parser.process(app);
    Settings settings;
    settings.sessions = int(bench::NumberOption(parser, sessions));
    settings.seconds = int(bench::NumberOption(parser, seconds));
    if (settings.sessions < 1 || settings.sessions > 4096 || settings.seconds < 1) {
        std::fprintf(stderr, "bench_sessions: --sessions takes 1 to 4096, --seconds at least 1\n");
        return 2;
    }

    bool complete = true;
    for (const bool hostile : {false, true}) {
        const Result r = Run(settings, hostile);
        complete = complete && r.complete;
        const std::string of = " (" + std::to_string(settings.sessions) + " sessions, "
            + (hostile ? "3 hostile heads" : "all heads good") + ")";
        std::printf("%s: %lld exchanges, %.0f /s, round trip p50 %.0f us p99 %.0f us, CPU %.1f us per exchange, "
                    "threads %d with one session, %d with all\n",
                    of.c_str() + 1, r.exchanges, r.exchangesPerSecond, r.p50Us, r.p99Us, r.cpuUsPerExchange,
                    r.threadsWithOne, r.threadsWithAll);
        bench::PrintFigure("sessions", "exchanges per second" + of, bench::Format("%.0f /s", r.exchangesPerSecond));
        bench::PrintFigure("sessions", "round trip p50 / p99" + of,
                           bench::Format("%.0f us", r.p50Us) + " / " + bench::Format("%.0f us", r.p99Us));
        bench::PrintFigure("sessions", "process CPU per exchange" + of, bench::Format("%.1f us", r.cpuUsPerExchange));
        bench::PrintFigure("sessions", "threads of the process, one session / all" + of,
                           std::to_string(r.threadsWithOne) + " / " + std::to_string(r.threadsWithAll), "the same",
                           bench::Verdict(r.threadsWithAll == r.threadsWithOne));
    }
    // A session that never connected or a good one that never got a reading is a fault, not a slowness.
    return complete ? 0 : 1;
}
