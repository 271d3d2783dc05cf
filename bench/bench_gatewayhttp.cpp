// SPDX-License-Identifier: MIT
// What the HTTP face costs the gateway: drav-gateway with a thousand simulated heads (one drav-head-sim
// process) and Debian's mosquitto, its CPU over the same window three times in one run: without [http],
// with the face on and nobody asking, and with the fleet page open in headless Chromium (polling every
// second) while /metrics is scraped every second. The figures are the ratios to the run without the face.
#include "BenchSupport.h"
#include "GatewayRig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace gatewayrig;

namespace {

// Defaults of a full run; main overwrites them from the command line before anything starts, and
// Measure only reads them.
struct Settings {
    int heads = 1000;
    int seconds = 20;      // the measured window of each run
    int settleSeconds = 5; // from every head connected until the window opens
    int rounds = 2;        // the three runs this often, in turn, so that a slow spell of the machine hits all
    QString interval = QStringLiteral("1s");
};

// The CPU time of a process (utime + stime of /proc/PID/stat), in ms; -1 when it is gone.
double ProcCpuMs(qint64 pid)
{
    const std::string stat = bench::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program's name in parentheses and may itself hold spaces or a ')',
    // so counting starts after the last ')'. Two characters on stands field 3, the process state.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    const char* at = stat.c_str() + close + 2;
    double ticks = 0;
    for (int field = 3; field <= 15 && *at; ++field) {
        const char* space = std::strchr(at, ' ');
        // Fields 14 and 15 are utime and stime, in clock ticks; strtod stops at the space after
        // each number. With 100 ticks a second, 150 and 50 give 200 ticks, or 2000 ms.
        if (field >= 14)
            ticks += std::strtod(at, nullptr);
        if (!space)
            break;
        at = space + 1;
    }
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// One GET, read to the end (the face closes after each HTTP/1.0 answer); the body's bytes, or -1.
qint64 Scrape(int port, const char* path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each recv to 5 s, so a silent gateway cannot hang the bench. The call blocks this
    // process's event loop meanwhile; the gateway, a process of its own, goes on.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    qint64 total = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        ssize_t got;
        // From here a connection exists, so the result is 0 or more. Everything received counts,
        // status line and headers included, until the peer closes or a recv fails.
        total = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            total += got;
    }
    ::close(fd);
    return total;
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// What one Measure call hands back; main also uses it to sum the rounds. ok stays false on every
// early return, so a run that broke off cannot pass for a measured one.
struct Run {
    double cpuMs = -1; // of the gateway over the window
    double windowMs = 0;
    int scrapes = 0; // /metrics answered during the window
    qint64 metricsBytes = 0;
    int pageUpdates = -1; // the page's updates during the window
    bool ok = false;
};

enum class Face { None, Idle, Watched };

// One complete run: a fresh broker and gateway against the already running heads, then the
// settling time, then the window between two readings of the gateway's CPU time. The three faces
// share this path, so the runs differ only in the [http] section and in who asks.
Run Measure(const Settings& settings, const QList<int>& ports, Face face)
{
    Run run;
    // Declared first and so destroyed last: the broker and the gateway are both given this
    // folder's path.
    QTemporaryDir folder;
    Broker broker(folder.path());
    if (!broker.start()) {
        std::fprintf(stderr, "bench_gatewayhttp: mosquitto did not start\n");
        return run;
    }
    QList<std::pair<QString, int>> heads;
    for (int i = 0; i < ports.size(); ++i)
        heads.append({QStringLiteral("head-%1").arg(i + 1, 4, 10, QLatin1Char('0')), ports[i]});
    const int httpPort = FreePort();
    // Without the face the configuration gets no [http] section at all, which makes that run the
    // baseline of the ratios.
    const QString http = face == Face::None ? QString() : QStringLiteral("\n[http]\nport = %1\n").arg(httpPort);
    GatewayProcess gateway(folder.path(), ConfigText(broker.port(), heads, settings.interval, http));
    gateway.start();
    // Readiness is read from the gateway's log: with 1000 heads, 1000 "connected" lines must have
    // appeared within two minutes.
    const bool connected = QTest::qWaitFor(
        [&] { return gateway.stderrText().count(QStringLiteral(": connected to 127.0.0.1:")) >= ports.size(); },
        120000);
    if (!connected) {
        std::fprintf(stderr, "bench_gatewayhttp: not every head connected:\n%s\n", qPrintable(gateway.stderrText()));
        return run;
    }

    // Stays empty except in the watched run; the later tests of this pointer decide whether the
    // page is asked and /metrics scraped.
    std::unique_ptr<QProcess> browser;
    if (face == Face::Watched) {
        browser = std::make_unique<QProcess>();
        // The script's stdout carries its answers and is parsed below; its error output goes
        // straight to this process's stderr and cannot mix with them.
        browser->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        browser->setWorkingDirectory(QStringLiteral(DRAV_SOURCE_DIR "/tests/node"));
        browser->start(QStringLiteral("node"), {QStringLiteral("fleet_page.js")});
        browser->write(QStringLiteral("open http://127.0.0.1:%1/\nrows %2\n").arg(httpPort).arg(ports.size()).toUtf8());
    }
    QTest::qWait(settings.settleSeconds * 1000);
    if (browser) {
        // Both answers (the page open, every row drawn) before the window opens.
        QByteArray answers;
        (void)QTest::qWaitFor(
            [&] {
                // An answer may arrive in pieces, so the bytes are gathered until two line ends
                // are there, one for each command sent. Both have to be consumed here, or the
                // reply to "times" would be mistaken for one of them.
                answers += browser->readAll();
                return answers.count('\n') >= 2;
            },
            60000);
        if (!answers.contains("\"rows\"")) {
            std::fprintf(stderr, "bench_gatewayhttp: the page did not show the fleet: %s\n", answers.constData());
            return run;
        }
    }

    QTimer scraper;
    scraper.setInterval(1000);
    // Runs inside the event loop while qWait passes the window. A scrape that brings nothing is
    // not counted and leaves the last size as it was.
    QObject::connect(&scraper, &QTimer::timeout, [&] {
        const qint64 bytes = Scrape(httpPort, "/metrics");
        if (bytes > 0) {
            ++run.scrapes;
            run.metricsBytes = bytes;
        }
    });
    // The page's count is running, so the window's share is a difference: 12 before and 32 after
    // make 20 updates.
    int updatesBefore = 0;
    if (browser) {
        browser->write("times\n");
        QByteArray line;
        (void)QTest::qWaitFor([&] { return browser->canReadLine(); }, 10000);
        line = browser->readLine();
        updatesBefore
            = QJsonDocument::fromJson(line).object()[QStringLiteral("value")][QStringLiteral("updates")].toInt();
        scraper.start();
    }
    // Read only after the page is open and the scraper started, so that the cost of connecting the
    // heads and loading the page stays outside the window.
    const double cpuBefore = ProcCpuMs(gateway.pid());
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(settings.seconds * 1000);
    run.cpuMs = ProcCpuMs(gateway.pid()) - cpuBefore;
    // The time really passed, not the seconds asked for: a scrape that blocks the event loop can
    // make the wait run over.
    run.windowMs = double(clock.elapsed());
    // Stopped before the page is asked again, because that wait runs the event loop too and would
    // count scrapes from after the window.
    scraper.stop();
    if (browser) {
        browser->write("times\n");
        (void)QTest::qWaitFor([&] { return browser->canReadLine(); }, 10000);
        run.pageUpdates = QJsonDocument::fromJson(browser->readLine())
                              .object()[QStringLiteral("value")][QStringLiteral("updates")]
                              .toInt()
            - updatesBefore;
        browser->write("quit\n");
        browser->waitForFinished(15000);
    }
    // The run counts only if the gateway also ends with status 0.
    run.ok = gateway.terminate(30000) == 0;
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "drav-gateway's CPU with a thousand heads: without the HTTP face, with it idle, and with the fleet page "
        "open and /metrics scraped every second."));
    parser.addHelpOption();
    const QCommandLineOption headsOption(QStringLiteral("heads"), QStringLiteral("Heads of the fleet."),
                                         QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("The window of each run."),
                                           QStringLiteral("S"), QStringLiteral("20"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("The three runs this many times."),
                                          QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption quick(QStringLiteral("quick"),
                                   QStringLiteral("A smoke run: 100 heads, 5 s windows, one round."));
    parser.addOptions({headsOption, secondsOption, roundsOption, quick});
    parser.process(app);
    Settings settings;
    // The quick values go in first and an option given explicitly wins: --quick --heads 500 means
    // 500 heads, 5 s windows and one round. The isSet tests below matter, since an option's
    // default would otherwise overwrite the quick value.
    if (parser.isSet(quick)) {
        settings.heads = 100;
        settings.seconds = 5;
        settings.settleSeconds = 2;
        settings.rounds = 1;
    }
    if (parser.isSet(roundsOption))
        settings.rounds = int(qBound(1LL, bench::NumberOption(parser, roundsOption), 20LL));
    if (parser.isSet(headsOption))
        settings.heads = int(qBound(1LL, bench::NumberOption(parser, headsOption), 4096LL));
    if (parser.isSet(secondsOption))
        settings.seconds = int(qMax(1LL, bench::NumberOption(parser, secondsOption)));

    // One simulator serves all runs, so each of them meets the same heads on the same ports.
    QProcess sim;
    sim.start(QStringLiteral(DRAV_HEAD_SIM),
              {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--heads"),
               QString::number(settings.heads), QStringLiteral("--quiet")});
    QList<int> ports;
    (void)QTest::qWaitFor(
        [&] {
            while (sim.canReadLine()) {
                const QByteArray line = sim.readLine().trimmed();
                // The port is whatever follows the last colon: a line ending in ":40001" gives
                // 40001. canReadLine leaves an unfinished line for the next turn.
                ports << line.mid(line.lastIndexOf(':') + 1).toInt();
            }
            return ports.size() == settings.heads;
        },
        30000);
    if (ports.size() != settings.heads) {
        std::fprintf(stderr, "bench_gatewayhttp: drav-head-sim gave %d ports of %d\n", int(ports.size()),
                     settings.heads);
        return 1;
    }

    // The shares of a core of each kind of run, summed over the rounds.
    Run none;
    Run idle;
    Run watched;
    // A fresh Run holds -1 for CPU time not measured, which would spoil the sums.
    none.cpuMs = idle.cpuMs = watched.cpuMs = 0;
    bool ok = true;
    for (int round = 0; round < settings.rounds && ok; ++round)
        for (const auto& [face, total] :
             {std::pair{Face::None, &none}, std::pair{Face::Idle, &idle}, std::pair{Face::Watched, &watched}}) {
            const Run run = Measure(settings, ports, face);
            // Once false it stays false: a later good run cannot hide a failed one, and no further
            // round begins.
            ok = ok && run.ok;
            total->cpuMs += run.cpuMs;
            total->windowMs += run.windowMs;
            total->scrapes += run.scrapes;
            total->metricsBytes = run.metricsBytes;
            // Only the watched total has a page. qMax lifts the initial -1 to 0 first, so rounds
            // of 20 and 19 updates add up to 39.
            total->pageUpdates = face == Face::Watched ? qMax(total->pageUpdates, 0) + run.pageUpdates : -1;
        }
    sim.kill();
    sim.waitForFinished(10000);
    if (!ok) {
        std::fprintf(stderr, "bench_gatewayhttp: a run failed\n");
        return 1;
    }
    // Summed CPU time over summed window time: 1200 ms and 1400 ms in two 20 s windows give 6.5 %.
    // A gateway busy on several threads can exceed 100.
    const auto share = [](const Run& run) { return run.cpuMs / run.windowMs * 100.0; };
    const std::string fleet = std::to_string(settings.heads) + " heads, a reading each every "
        + settings.interval.toStdString() + ", " + std::to_string(settings.rounds) + " rounds of "
        + std::to_string(settings.seconds) + " s";
    bench::PrintFigure("gatewayhttp", "gateway CPU without [http] (" + fleet + ")",
                       Fixed(share(none), 1) + " % of a core");
    // The factor compares with the baseline: 6.5 % against 5.0 % prints as 1.30x.
    bench::PrintFigure("gatewayhttp", "gateway CPU with the face on, nobody asking",
                       Fixed(share(idle), 1) + " % of a core (" + Fixed(share(idle) / share(none), 2) + "x)");
    bench::PrintFigure("gatewayhttp",
                       "gateway CPU with the page open and /metrics every second (" + std::to_string(watched.scrapes)
                           + " scrapes of " + std::to_string(watched.metricsBytes / 1024) + " KiB, "
                           + std::to_string(watched.pageUpdates) + " page updates)",
                       Fixed(share(watched), 1) + " % of a core (" + Fixed(share(watched) / share(none), 2) + "x)");
    return 0;
}
