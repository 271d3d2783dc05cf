// SPDX-License-Identifier: MIT
// Measurement replies into the console window, against a bare reader in the same run:
// - a flood: drav-head-sim, a process of its own, streams N 274-char measurement replies as fast as it
//   can, first into a plain blocking read() loop that only counts bytes and replies, then into the
//   window (Connect, until every reply is a line of its log). The process's CPU (getrusage) per
//   reply and the rate of each; the head's CPU is not in it.
// - paced: a peer thread sends 10,000 stamped measurement replies a second, each stamped with its
//   CLOCK_MONOTONIC send time, for a few seconds; the time from that stamp to the moment the window's
//   log store holds the reply's line (the store's own report, on the window's thread), with the
//   measurement view shown and closed, and the same to the return of recv() for a bare reader as the
//   floor.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"
#include "window/MeasurementView.h"

#include <QApplication>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Settings {
    int replies = 100'000;
    int rate = 10'000;
    int seconds = 5;
};

Settings ParseSettings(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Measurement replies into the window against a bare reader: a flood (CPU per reply and "
                       "rate) and a paced stream (latency from the head's send to the line)."));
    parser.addHelpOption();
    const QCommandLineOption replies(QStringLiteral("replies"), QStringLiteral("Replies in the flood."),
                                     QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Replies per second of the paced stream."),
                                  QStringLiteral("R"), QStringLiteral("10000"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("How long the paced stream runs."),
                                     QStringLiteral("S"), QStringLiteral("5"));
    parser.addOptions({replies, rate, seconds});
    parser.process(app);
    Settings settings;
    settings.replies = int(std::max(bench::NumberOption(parser, replies), 1LL));
    settings.rate = int(std::clamp(bench::NumberOption(parser, rate), 1LL, 1'000'000LL));
    settings.seconds = int(std::max(bench::NumberOption(parser, seconds), 1LL));
    return settings;
}

// The remote-mode frame the console sends first after Connect; the bare readers send the same bytes.
constexpr std::string_view kRemoteModeFrame = "\x01"
                                              "0051+000101B3";
// The head's answer to it echoes its body "+0001": ten bytes of frame around five of body.
constexpr std::size_t kFirstReplyBytes = 15;
constexpr std::size_t kBodyLength = drav::sim::kMeasurementBodyLength;
constexpr std::size_t kReplyBytes = kBodyLength + 10;

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, kRemoteModeFrame.data(), kRemoteModeFrame.size(), MSG_NOSIGNAL)
            != ssize_t(kRemoteModeFrame.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs the window's events until `done` holds or `ms` pass without a line landing in the log.
void RunEventsWhileLinesCome(bench::LandingRecorder& recorder, const drav::LogStore& store,
                             const std::function<bool()>& done, int ms)
{
    for (qint64 lines = -1; !done() && store.lineCount() != lines;) {
        lines = store.lineCount();
        bench::RunEventsUntil(recorder, done, ms);
    }
}

// The replies of a run checked one by one: stamped measurement replies numbered 1, 2, ... in order,
// each whole; the latency of each from its stamp to the moment it was seen.
struct Tally {
    int inOrder = 0;
    int wrong = 0; // cut, merged, out of order or not a flood reply
    std::vector<double> latencyUs;

    void add(std::string_view text, std::uint64_t seenNs)
    {
        const auto stamp = drav::sim::ReadFloodStamp(text, seenNs);
        if (!stamp || text.size() != kReplyBytes - 1 || stamp->number != std::uint32_t(inOrder + 1)) {
            ++wrong;
            return;
        }
        ++inOrder;
        latencyUs.push_back(double(seenNs - stamp->sendTimeNs) / 1e3);
    }
};

// drav-head-sim as a process: its CPU stays out of this process's account.
class HeadProcess {
public:
    explicit HeadProcess(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QStringLiteral(DRAV_HEAD_SIM),
            QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--quiet")}
                + arguments);
        QByteArray output;
        while (m_port <= 0 && m_process.waitForReadyRead(10'000)) {
            output += m_process.readAllStandardOutput();
            const qsizetype newline = output.indexOf('\n');
            const qsizetype colon = output.lastIndexOf(':', newline);
            if (newline > 0 && output.startsWith("listening on ") && colon > 0)
                m_port = output.mid(colon + 1, newline - colon - 1).toInt();
        }
    }
    ~HeadProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    HeadProcess(const HeadProcess&) = delete;
    HeadProcess& operator=(const HeadProcess&) = delete;

    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = -1;
};

struct FloodRun {
    bool complete = false;
    std::string problem;
    double cpuSeconds = 0;  // this process, from Connect to the last reply
    double wallSeconds = 0; // from the first reply (the answer to the remote-mode frame) to the last
    double rate(int replies) const { return wallSeconds > 0 ? replies / wallSeconds : 0.0; }
    double cpuPerReplyUs(int replies) const { return cpuSeconds * 1e6 / replies; }
};

// A plain blocking read() loop that only counts: the bytes, and the replies by their lead byte.
FloodRun RunBareFlood(int port, int replies)
{
    FloodRun run;
    const std::size_t expectedBytes = kFirstReplyBytes + std::size_t(replies) * kReplyBytes;
    std::vector<char> buffer(65536);
    const double cpuBefore = ProcessCpuSeconds();
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        run.problem = "cannot reach the head";
        return run;
    }
    std::size_t bytes = 0;
    long long leads = 0;
    std::uint64_t first = 0;
    while (bytes < expectedBytes) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        if (first == 0)
            first = bench::MonotonicNs();
        for (ssize_t i = 0; i < got; ++i)
            leads += buffer[std::size_t(i)] == drav::sim::kReplyLead;
        bytes += std::size_t(got);
    }
    run.wallSeconds = double(bench::MonotonicNs() - first) / 1e9;
    run.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    ::close(fd);
    run.complete = bytes == expectedBytes && leads == replies + 1;
    if (!run.complete)
        run.problem = std::to_string(bytes) + " of " + std::to_string(expectedBytes) + " bytes, "
            + std::to_string(leads) + " of " + std::to_string(replies + 1) + " replies";
    return run;
}

FloodRun RunWindowFlood(int port, int replies)
{
    FloodRun run;
    auto console = makeConsole();
    bench::LandingRecorder recorder(&console->m_logStore, std::size_t(replies) + 16);
    // The remote-mode line, the blank line behind it, the head's answer, then one line per reply.
    const qint64 expectedLines = 3 + qint64(replies);
    const auto allThere = [&] { return console->m_logStore.lineCount() >= expectedLines; };
    const double cpuBefore = ProcessCpuSeconds();
    connectConsole(*console, port);
    RunEventsWhileLinesCome(recorder, console->m_logStore, allThere, 10'000);
    run.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    bench::RunEventsFor(200); // anything more that comes is a fault

    Tally tally;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    for (const bench::LandingRecorder::Line& line : recorder.lines()) {
        const auto reply = bench::ReplyOfLine(line.text);
        if (!reply)
            continue;
        if (first == 0) {
            first = line.landedNs; // the answer to the remote-mode frame
            continue;
        }
        tally.add(*reply, line.landedNs);
        last = line.landedNs;
    }
    run.wallSeconds = double(last - first) / 1e9;
    const qint64 lines = console->m_logStore.lineCount();
    run.complete = tally.inOrder == replies && tally.wrong == 0 && lines == expectedLines;
    if (!run.complete)
        run.problem = std::to_string(tally.inOrder) + " of " + std::to_string(replies) + " in order, "
            + std::to_string(tally.wrong) + " wrong, " + std::to_string(lines) + " lines for "
            + std::to_string(expectedLines);
    return run;
}

// Sends `count` stamped measurement replies at `rate` a second, each stamped just before its send,
// after answering the reader's first frame. Replies that fall due while the thread slept go out at
// once, so the pace holds on average.
class PacedPeer {
public:
    PacedPeer(int count, int rate) : m_count(count), m_rate(rate) {}
    ~PacedPeer() { finish(); }
    PacedPeer(const PacedPeer&) = delete;
    PacedPeer& operator=(const PacedPeer&) = delete;

    int port() const { return m_peer.port(); }

    // Ends the peer's thread (and with it the connection); how long its sends took.
    double finish()
    {
        m_stopping = true;
        m_peer.stop();
        return m_sendSeconds;
    }

private:
    bool sendAll(int fd, std::string_view data) const
    {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                data.remove_prefix(std::size_t(sent));
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, 50);
            if (m_stopping)
                return false;
        }
        return true;
    }

    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int client = peer.acceptConsole();
        if (client < 0)
            return;
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A sleep ends within a microsecond of its time, not the default 50 us later.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::vector<char> buffer(4096);
        if (!peer.waitReadable(client) || ::recv(client, buffer.data(), buffer.size(), 0) <= 0
            || !sendAll(client, drav::sim::BuildReply('1', "+0001"))) {
            ::close(client);
            return;
        }
        const std::uint64_t start = bench::MonotonicNs();
        const double periodNs = 1e9 / m_rate;
        for (int number = 1; number <= m_count && !m_stopping; ++number) {
            const std::uint64_t due = start + std::uint64_t(double(number - 1) * periodNs);
            if (bench::MonotonicNs() < due) {
                const timespec at{time_t(due / 1'000'000'000U), long(due % 1'000'000'000U)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {}
            }
            const std::string reply
                = drav::sim::BuildFloodReply(std::uint32_t(number), kBodyLength, bench::MonotonicNs());
            if (!sendAll(client, reply))
                break;
        }
        m_sendSeconds = double(bench::MonotonicNs() - start) / 1e9;
        // The reader ends the connection; until then the peer keeps it open.
        while (peer.waitReadable(client) && ::recv(client, buffer.data(), buffer.size(), 0) > 0) {}
        ::close(client);
    }

    const int m_count;
    const int m_rate;
    std::atomic<bool> m_stopping{false};
    double m_sendSeconds = 0; // written by the peer's thread, read once it has ended
    drav::sim::LoopbackPeer m_peer{[this](drav::sim::LoopbackPeer& peer) { serve(peer); }};
};

struct PacedRun {
    Tally tally;
    int expected = 0;
    double sendSeconds = 0;
    double windowThreadSeconds = 0; // CPU of the window's thread over the stream (window runs only)
    bool complete() const { return tally.inOrder == expected && tally.wrong == 0; }
};

// CPU time of this process's main thread, the window's.
std::uint64_t MainThreadCpuNs()
{
    const auto threads = bench::ThreadCpuTimes();
    const auto main = threads.find(int(::getpid()));
    return main == threads.end() ? 0 : main->second.cpuNs;
}

// `viewShown` false closes the window's measurement view first, so that the difference shows what
// drawing each reading costs.
PacedRun RunWindowPaced(int count, int rate, bool viewShown)
{
    PacedRun run;
    run.expected = count;
    PacedPeer peer(count, rate);
    auto console = makeConsole();
    if (!viewShown)
        console->measurementView()->hide();
    bench::LandingRecorder recorder(&console->m_logStore, std::size_t(count) + 16);
    const qint64 expectedLines = 3 + qint64(count);
    const std::uint64_t windowBefore = MainThreadCpuNs();
    connectConsole(*console, peer.port());
    RunEventsWhileLinesCome(
        recorder, console->m_logStore, [&] { return console->m_logStore.lineCount() >= expectedLines; }, 10'000);
    run.windowThreadSeconds = double(MainThreadCpuNs() - windowBefore) / 1e9;
    bool answer = true;
    for (const bench::LandingRecorder::Line& line : recorder.lines()) {
        const auto reply = bench::ReplyOfLine(line.text);
        if (!reply)
            continue;
        if (std::exchange(answer, false))
            continue; // the answer to the remote-mode frame
        run.tally.add(*reply, line.landedNs);
    }
    run.sendSeconds = peer.finish();
    return run;
}

// The floor: a blocking recv() loop on the same paced stream, each reply stamped when recv() returned
// its last byte.
PacedRun RunBarePaced(int count, int rate)
{
    PacedRun run;
    run.expected = count;
    PacedPeer peer(count, rate);
    const int fd = ConnectLoopback(peer.port());
    if (fd < 0)
        return run;
    std::string pending;
    std::vector<char> buffer(65536);
    std::size_t skip = kFirstReplyBytes;
    while (run.tally.inOrder + run.tally.wrong < count) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 10'000) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        const std::uint64_t now = bench::MonotonicNs();
        pending.append(buffer.data(), std::size_t(got));
        const std::size_t skipped = std::min(skip, pending.size());
        pending.erase(0, skipped);
        skip -= skipped;
        std::size_t at = 0;
        for (; pending.size() - at >= kReplyBytes; at += kReplyBytes)
            run.tally.add(std::string_view(pending).substr(at + 1, kReplyBytes - 1), now); // from the SOH on
        pending.erase(0, at);
    }
    run.sendSeconds = peer.finish();
    ::close(fd);
    return run;
}

std::string Latencies(const std::vector<double>& us)
{
    const auto max = us.empty() ? 0.0 : *std::max_element(us.begin(), us.end());
    return bench::Format("%.0f us", bench::Median(us)) + " / " + bench::Format("%.0f us", bench::Percentile(us, 99))
        + " / " + bench::Format("%.0f us", max);
}

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    const Settings settings = ParseSettings(app);
    BoxRecorder boxes;
    bool faultless = true;

    const int n = settings.replies;
    std::printf("Flood of %d measurement replies (%zu bytes each) from drav-head-sim, a process of its own\n", n,
                kReplyBytes);
    HeadProcess head({QStringLiteral("--flood"), QStringLiteral("%1:%2").arg(n).arg(kBodyLength)});
    if (head.port() <= 0) {
        std::fprintf(stderr, "bench_flood: drav-head-sim did not say its port\n");
        return 1;
    }
    const FloodRun bare = RunBareFlood(head.port(), n);
    const FloodRun window = RunWindowFlood(head.port(), n);
    for (const auto& [name, run] : {std::pair{"bare reader", &bare}, std::pair{"window", &window}}) {
        std::printf("  %-12s %s: %.0f replies/s, process CPU %.2f us per reply (%.3f s)\n", name,
                    run->complete ? "all replies" : ("INCOMPLETE (" + run->problem + ")").c_str(), run->rate(n),
                    run->cpuPerReplyUs(n), run->cpuSeconds);
        faultless = faultless && run->complete;
    }
    const double ratio = bare.rate(n) > 0 ? window.rate(n) / bare.rate(n) : 0.0;
    std::printf("  rate window / bare: %.3f\n\n", ratio);
    const std::string of = " (" + std::to_string(n) + " replies of 274 chars)";
    bench::PrintFigure("flood", "window: process CPU per reply, Connect to last line" + of,
                       bench::Format("%.2f us", window.cpuPerReplyUs(n)));
    bench::PrintFigure("flood", "bare read() loop: process CPU per reply" + of,
                       bench::Format("%.2f us", bare.cpuPerReplyUs(n)));
    bench::PrintFigure("flood", "window / bare reader replies per second" + of,
                       bench::Format("%.0f /s", window.rate(n)) + " / " + bench::Format("%.0f /s", bare.rate(n)));
    bench::PrintFigure("flood", "rate window / bare" + of, bench::Format("%.3f", ratio), ">= 0.9",
                       bench::Verdict(window.complete && ratio >= 0.9));

    const int count = settings.rate * settings.seconds;
    std::printf("Paced stream: %d measurement replies at %d/s (%d s), each stamped with its send time\n", count,
                settings.rate, settings.seconds);
    const PacedRun pacedBare = RunBarePaced(count, settings.rate);
    const PacedRun paced = RunWindowPaced(count, settings.rate, true);
    const PacedRun pacedNoView = RunWindowPaced(count, settings.rate, false);
    for (const auto& [name, run] : {std::pair{"bare recv()", &pacedBare}, std::pair{"window", &paced},
                                    std::pair{"window, measurement view closed", &pacedNoView}}) {
        std::printf("  %s: %d of %d in order (%d wrong), sent in %.2f s; send -> %s: median / p99 / max %s\n", name,
                    run->tally.inOrder, run->expected, run->tally.wrong, run->sendSeconds,
                    run == &pacedBare ? "recv() returns" : "line in the log store",
                    Latencies(run->tally.latencyUs).c_str());
        if (run != &pacedBare)
            std::printf("    window thread CPU over the stream: %.2f s, %.1f us per reply (%.0f %% of one core)\n",
                        run->windowThreadSeconds, run->windowThreadSeconds * 1e6 / count,
                        run->sendSeconds > 0 ? run->windowThreadSeconds / run->sendSeconds * 100.0 : 0.0);
        faultless = faultless && run->complete();
    }
    const std::string at
        = " (" + std::to_string(settings.rate) + " replies/s for " + std::to_string(settings.seconds) + " s)";
    const double p99 = bench::Percentile(paced.tally.latencyUs, 99);
    bench::PrintFigure("flood", "paced: head send -> line in the window's log store, median / p99 / max" + at,
                       Latencies(paced.tally.latencyUs), "p99 <= 5 ms",
                       bench::Verdict(paced.complete() && p99 <= 5000.0));
    bench::PrintFigure("flood", "paced: head send -> bare recv(), median / p99 / max" + at,
                       Latencies(pacedBare.tally.latencyUs));
    bench::PrintFigure("flood", "paced: window thread CPU per reply" + at,
                       bench::Format("%.1f us", paced.windowThreadSeconds * 1e6 / count));
    bench::PrintFigure("flood",
                       "paced, measurement view closed: head send -> line in the log store, median / p99 / max" + at,
                       Latencies(pacedNoView.tally.latencyUs));
    bench::PrintFigure("flood", "paced, measurement view closed: window thread CPU per reply" + at,
                       bench::Format("%.1f us", pacedNoView.windowThreadSeconds * 1e6 / count));
    return faultless ? 0 : 1;
}
