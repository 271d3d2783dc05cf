// SPDX-License-Identifier: MIT
// The instrument link end to end over loopback: a flood of stamped replies from the simulated head
// into the console's log view, next to a bare socket reader on the same traffic; the CPU of an idle
// connection; and the latency of one ordinary reply against a bare round trip.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "protocol/CommandFrame.h"
#include "protocol/ReplyAssembler.h"
#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"
#include "window/LogListView.h"
#include "window/res/Resource.h"

#include <QApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using drav::sim::Options;

namespace {

// The defaults are repeated as text in the option definitions of ParseSettings, and what the
// parser returns overwrites all three fields, so a new default has to be changed in both places.
struct Settings {
    int replies = 100'000;
    int idleSeconds = 10;
    int rounds = 300;
};

// Turns the command line into Settings. It needs the application object to exist already, since
// the arguments are taken from there.
Settings ParseSettings(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The link end to end: floods of replies into the log view beside a bare socket reader, the "
                       "CPU of an idle connection, and the latency of one reply."));
    parser.addHelpOption();
    const QCommandLineOption replies(QStringLiteral("replies"), QStringLiteral("Replies in each flood."),
                                     QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption idleSeconds(QStringLiteral("idle-seconds"),
                                         QStringLiteral("How long the connected console idles."), QStringLiteral("S"),
                                         QStringLiteral("10"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Single replies timed (at least 10)."),
                                    QStringLiteral("K"), QStringLiteral("300"));
    parser.addOptions({replies, idleSeconds, rounds});
    // Ends the process itself after --help or an unknown option, so the lines below run just for a
    // command line that parsed.
    parser.process(app);
    Settings settings;
    // Raised to at least 1 before it is narrowed to int: --replies 0 gives a flood of one reply.
    // main divides CPU time by this number, so it must not be zero.
    settings.replies = int(std::max(bench::NumberOption(parser, replies), 1LL));
    settings.idleSeconds = int(bench::NumberOption(parser, idleSeconds));
    // With fewer than 10 timed rounds the median and the 99th percentile would say little, so
    // --rounds 3 still times 10. The warm-up rounds come on top of this number.
    settings.rounds = int(std::max(bench::NumberOption(parser, rounds), 10LL));
    return settings;
}

// How late the peer answers to find the window idle: far beyond the repaint of the command's line.
constexpr int kLateReplyMs = 5;

// The remote-mode frame the console sends first after Connect; the bare reader sends the same bytes.
constexpr std::string_view kRemoteModeFrame = "\x01"
                                              "0051+000101B3";

// Returns a connected, blocking TCP socket that the caller has to close, or -1. The port is taken
// in host byte order and converted here.
int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    // Also catches a failed socket(): connect on descriptor -1 fails in its turn, so both failures
    // leave through the same -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Checks that flood replies arrive one by one, in order, none lost and none twice. Short bodies carry
// their number modulo 256, so with them a loss shows as a wrong number and in the total count.
class FloodTally {
public:
    // Reserves room for the whole flood at once. The bare reader calls add() between its reads,
    // where growing the vector would disturb the very latencies being collected.
    explicit FloodTally(int expected) : m_expected(expected) { m_latencyUs.reserve(std::size_t(expected)); }

    // Sorts one reply into exactly one counter or accepts it. The order of the checks matters: the
    // stamp first, then the length, then a repeat of the last number, then a gap. Only an accepted
    // reply adds a latency; refused ones leave m_next as it was.
    void add(std::string_view replyText, std::uint64_t landedNs)
    {
        const auto stamp = drav::sim::ReadFloodStamp(replyText, landedNs);
        if (!stamp) {
            // Text without a stamp is counted apart. complete() does not look at this counter, so
            // such a line alone does not fail a run; it shows in problems().
            ++m_other;
            return;
        }
        // A reply is L + 10 bytes; its text, from the SOH on, L + 9 characters. More or fewer means
        // replies were merged or cut.
        const unsigned long length = std::strtoul(std::string(replyText.substr(1, 3)).c_str(), nullptr, 16);
        // Compares with the number due in the form the reply carries it. For a wrapped number both
        // sides are modulo 256: reply 300 carries 300 & 0xFF = 44 and matches when 300 is due.
        const auto matches = [&](std::uint32_t number) {
            return stamp->numberWrapped ? stamp->number == (number & 0xFFU) : stamp->number == number;
        };
        // With a 10-character body, L is 10 and the text must have 19 characters; with 274 it must
        // have 283. Two replies run together are longer than the first one's length field says and
        // end up here.
        if (replyText.size() != length + 9) {
            ++m_malformed;
            return;
        }
        // Recognises a repeat of the reply counted last. Before the first reply there is no
        // predecessor, hence the test for m_next > 1; without it a number 0 would pass as a
        // duplicate.
        if (m_next > 1 && matches(m_next - 1)) {
            ++m_duplicates;
            return;
        }
        if (!matches(m_next)) {
            // A gap: the replies in between were lost. Counting goes on from this one.
            const std::uint32_t gap
                = stamp->numberWrapped ? ((stamp->number - m_next) & 0xFFU) : stamp->number - m_next;
            // Only a full number can show that a reply came late. A wrapped one behind m_next is
            // taken as a long gap: 5 when 10 is due gives (5 - 10) & 0xFF = 251 lost, and the run
            // still fails. The unsigned gap of a late full number would be huge, so this test has
            // to come before it is added.
            if (!stamp->numberWrapped && stamp->number < m_next) {
                ++m_outOfOrder;
                return;
            }
            // Skips to the number that came, which is then counted as correct below. Example with
            // wrapped numbers: 255 is due and 2 arrives, so the gap is (2 - 255) & 0xFF = 3 for
            // the lost 255, 256 and 257, and m_next becomes 258, whose low byte is 2.
            m_lost += gap;
            m_next += gap;
        }
        if (m_correct == 0)
            m_firstSendNs = stamp->sendTimeNs;
        ++m_next;
        ++m_correct;
        m_lastLandedNs = landedNs;
        m_latencyUs.push_back(double(landedNs - stamp->sendTimeNs) / 1e3);
    }

    int expected() const { return m_expected; }
    int correct() const { return m_correct; }
    // The count alone would not do: a flood can reach the expected number of correct replies and
    // still have had duplicates or cut ones in between.
    bool complete() const
    {
        return m_correct == m_expected && m_lost == 0 && m_duplicates == 0 && m_outOfOrder == 0 && m_malformed == 0;
    }
    // The span runs from the send stamp of the first counted reply to the landing of the last one,
    // so connecting and the remote-mode exchange stay out of it. 100,000 replies in 2 s give
    // 50,000 per second; with no reply or no measurable span the result is 0.
    double ratePerSecond() const
    {
        return m_correct > 0 && m_lastLandedNs > m_firstSendNs
            ? double(m_correct) * 1e9 / double(m_lastLandedNs - m_firstSendNs)
            : 0.0;
    }
    double medianUs() const { return bench::Median(m_latencyUs); }
    double p99Us() const { return bench::Percentile(m_latencyUs, 99); }
    std::string problems() const
    {
        return "lost " + std::to_string(m_lost) + ", duplicates " + std::to_string(m_duplicates) + ", out of order "
            + std::to_string(m_outOfOrder) + ", merged or cut " + std::to_string(m_malformed) + ", other lines "
            + std::to_string(m_other);
    }

private:
    int m_expected;
    // The number due next, in full even when the replies carry it modulo 256. Counting starts at
    // 1, so a flood whose first reply is number 3 has lost two.
    std::uint32_t m_next = 1;
    int m_correct = 0;
    std::uint32_t m_lost = 0;
    int m_duplicates = 0;
    int m_outOfOrder = 0;
    int m_malformed = 0;
    int m_other = 0;
    std::uint64_t m_firstSendNs = 0;
    std::uint64_t m_lastLandedNs = 0;
    std::vector<double> m_latencyUs;
};

// Shared by the bare reader and the console run, so that both are measured on the same traffic.
Options FloodOptions(int replies, int bodyLength)
{
    Options options;
    options.floodCount = replies;
    options.floodBodyLength = std::size_t(bodyLength);
    options.record = false;
    return options;
}

// The physical reference: a plain blocking recv loop, replies cut by the console's own assembler and
// each stamped with the time of the read that completed it.
FloodTally RunBareReader(int replies, int bodyLength)
{
    HeadFixture head(FloodOptions(replies, bodyLength));
    FloodTally tally(replies);
    const int fd = ConnectLoopback(head.port);
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error; otherwise SIGPIPE would
    // end the benchmark.
    if (fd < 0
        || ::send(fd, kRemoteModeFrame.data(), kRemoteModeFrame.size(), MSG_NOSIGNAL)
            != ssize_t(kRemoteModeFrame.size())) {
        // The tally goes back empty: 0 correct replies, a rate of 0, and complete() false because
        // at least one reply was expected. main prints it as a failed reader and sets the console
        // / bare ratio to 0.
        std::fprintf(stderr, "bare reader: cannot reach the head\n");
        return tally;
    }
    drav::ReplyAssembler assembler;
    // Large enough for one read to bring thousands of short replies: 65,536 bytes hold 3,276 whole
    // replies of 20 bytes.
    std::vector<char> buffer(65536);
    int seen = 0;
    // One more than the flood, because the head first answers the remote-mode frame. That answer
    // is passed to the tally too.
    while (seen < replies + 1) {
        pollfd ready{fd, POLLIN, 0};
        // Ten seconds of silence end the loop. Without this limit a single lost reply would leave
        // the count short and the blocking recv waiting for good.
        if (::poll(&ready, 1, 10'000) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        // Taken right after recv and before the assembler works, so the cost of cutting this read
        // into replies does not count as their latency.
        const std::uint64_t now = bench::MonotonicNs();
        assembler.append(buffer.data(), got);
        // One read can complete many replies, so the assembler is emptied before the next recv.
        // The same assembler serves all reads, since a reply may be split between two of them.
        while (auto reply = assembler.takeReply()) {
            ++seen;
            // Leaves out the one byte in front of the SOH; the tally expects text that begins with
            // the SOH and finds the length field by its position there.
            tally.add(std::string_view(reply->bytes.constData() + 1, std::size_t(reply->bytes.size()) - 1), now);
        }
    }
    ::close(fd);
    return tally;
}

// Lines in the log view.
int ViewLineCount(const CTest_DRAVDlg& console)
{
    return int(console.m_logStore.lineCount());
}

// CPU time, not wall time, of the console's threads between two readings. SplitCpu fills it for
// the floods and for the idle run.
struct ThreadSplit {
    double windowSeconds = 0;
    double receiverSeconds = 0;
    double otherSeconds = 0; // threads of the console other than these two
};

// CPU spent between two readings by the window thread, the threads that appeared with the connection
// (the receiver) and any other thread, leaving out the threads of the in-process heads.
ThreadSplit SplitCpu(const std::map<int, bench::ThreadCpu>& before, const std::map<int, bench::ThreadCpu>& after,
                     const std::set<int>& receiverIds, const std::set<int>& headIds)
{
    ThreadSplit split;
    // Goes by the later reading, so a thread that ended between the two readings is not counted at
    // all.
    for (const auto& [tid, cpu] : after) {
        if (headIds.count(tid))
            continue;
        // A thread missing from the first reading started in between, so its whole CPU time
        // belongs to the interval: 0 is subtracted. A thread that had 2.0 s before and has 2.5 s
        // now adds 0.5 s.
        const auto was = before.find(tid);
        const double seconds = double(cpu.cpuNs - (was == before.end() ? 0 : was->second.cpuNs)) / 1e9;
        // On Linux the main thread's id equals the process id, and the window lives in the main
        // thread.
        if (tid == int(::getpid()))
            split.windowSeconds += seconds;
        else if (receiverIds.count(tid))
            split.receiverSeconds += seconds;
        else
            split.otherSeconds += seconds;
    }
    return split;
}

// RunConsoleFlood fills this by position in a braced list, so the order of the fields has to stay
// in step with it.
struct ConsoleFlood {
    FloodTally tally;
    int extraLines = 0; // lines beyond the expected ones: duplicates or stray text
    ThreadSplit cpu;
    double wallSeconds = 0;
    std::vector<double> paintedUs; // head send to the first repaint of the view after the line landed
};

ConsoleFlood RunConsoleFlood(int replies, int bodyLength)
{
    // Threads are told apart by when they appear: those new after the head is built are the
    // head's, those new after connecting are the receiver's. Nothing else may start a thread
    // inside either pair of readings, or it would be charged to the wrong side.
    const std::set<int> before = bench::ThreadIds();
    HeadFixture head(FloodOptions(replies, bodyLength));
    std::set<int> headIds;
    for (int tid : bench::ThreadIds())
        if (!before.count(tid))
            headIds.insert(tid);

    // Built after the head's threads were noted, so that a thread started by the console is not
    // left out of the CPU figures as one of the head's.
    auto console = makeConsole();
    bench::LandingRecorder recorder(&console->m_logStore, std::size_t(replies) + 16);
    bench::PaintRecorder paints(console->logView()->viewport(), &console->m_logStore);
    // Remote-mode line, the blank line behind it, the head's answer, then the flood.
    const int expectedLines = 3 + replies;

    const std::set<int> beforeConnect = bench::ThreadIds();
    // Read before connecting: the receiver then has no entry here, and SplitCpu counts its time
    // from its start.
    const auto cpuBefore = bench::ThreadCpuTimes();
    const std::uint64_t start = bench::MonotonicNs();
    connectConsole(*console, head.port);
    std::set<int> receiverIds;
    for (int tid : bench::ThreadIds())
        if (!beforeConnect.count(tid))
            receiverIds.insert(tid);
    // However slow the console is, it runs to the end; only 10 s without a new line ends it early.
    const auto allThere = [&] { return ViewLineCount(*console) >= expectedLines; };
    // Each pass waits up to 10 s for the full count, and another follows as long as the last one
    // brought new lines. Starting at -1 makes sure of a first pass. If the log stands still at 500
    // lines, the next pass ends with 500 again and the loop stops.
    for (int lines = -1; !allThere() && ViewLineCount(*console) != lines;) {
        lines = ViewLineCount(*console);
        bench::RunEventsUntil(recorder, allThere, 10'000);
    }
    // The clock and the CPU times are read before the 300 ms of waiting for stray lines, which
    // would otherwise be charged to the flood.
    const std::uint64_t end = bench::MonotonicNs();
    const auto cpuAfter = bench::ThreadCpuTimes();
    bench::RunEventsFor(300); // anything more that comes is counted as extra

    // The tally starts empty and is filled from the recorded lines below, after the flood, so the
    // checking costs the console nothing while it is being timed.
    ConsoleFlood result{
        FloodTally(replies), 0, SplitCpu(cpuBefore, cpuAfter, receiverIds, headIds), double(end - start) / 1e9, {}};
    result.paintedUs.reserve(std::size_t(replies));
    int replyLines = 0;
    // The line's position, by which the paint recorder is asked below. It has to advance for each
    // recorded line, the skipped ones too, or every later repaint time would belong to another
    // line.
    qint64 index = -1;
    for (const bench::LandingRecorder::Line& line : recorder.lines()) {
        ++index; // the log holds no empty lines here
        const auto reply = bench::ReplyOfLine(line.text);
        if (!reply)
            continue;
        if (++replyLines == 1)
            continue; // the answer to the remote-mode frame
        result.tally.add(*reply, line.landedNs);
        // 0 means that no repaint is known for this line, and it is left out, so paintedUs can
        // hold fewer values than the tally has replies.
        const std::uint64_t shown = paints.shownNs(index);
        if (const auto stamp = drav::sim::ReadFloodStamp(*reply, line.landedNs); stamp && shown != 0)
            result.paintedUs.push_back(double(shown - stamp->sendTimeNs) / 1e3);
    }
    // Lines that are missing would make this negative; they are the tally's business, so here they
    // count as 0.
    result.extraLines = std::max(0, ViewLineCount(*console) - expectedLines);
    return result;
}

// A peer that answers every read of the console's bytes with one short stamped reply, sent in one
// call right after its stamp is taken: the head's last byte leaves at the stamp. With a delay it
// answers that much later, when the window has long finished with the command's own line.
class StampingPeer {
public:
    explicit StampingPeer(int delayMs = 0) : m_delayMs(delayMs) {}

    int port() const { return m_peer.port(); }

private:
    // Serves a single connection and returns when the other side closes it, when the wait ends or
    // when a send falls short. The reply numbers start at 1 and go on for the whole connection.
    void serve(drav::sim::LoopbackPeer& peer) const
    {
        const int client = peer.acceptConsole();
        if (client < 0)
            return;
        // Turns off Nagle's algorithm. Otherwise the kernel could hold a small reply back until
        // earlier data is acknowledged, and the stamp would no longer be the time it left.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<char> buffer(4096);
        std::uint32_t number = 0;
        while (peer.waitReadable(client)) {
            if (::recv(client, buffer.data(), buffer.size(), 0) <= 0)
                break;
            if (m_delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
            // The stamp is taken after the delay, so the one-way latency does not contain it; a
            // round trip does.
            const std::string reply = drav::sim::BuildFloodReply(++number, 10, bench::MonotonicNs());
            if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                break;
        }
        ::close(client);
    }

    // Must stay declared before m_peer: serve() reads it and may be called as soon as m_peer is
    // built. Members are destroyed in reverse order, so it also outlives m_peer.
    const int m_delayMs;
    drav::sim::LoopbackPeer m_peer{[this](drav::sim::LoopbackPeer& peer) { serve(peer); }};
};

// Times in microseconds, one entry for each round that counted. paintedUs stays empty in the bare
// run and can be shorter than the others in the console run.
struct SingleReply {
    std::vector<double> oneWayUs;    // head's send to the reply in the log (console) or out of recv (bare)
    std::vector<double> roundTripUs; // Read pressed / frame sent to the same point
    std::vector<double> paintedUs;   // head's send to the repaint of the view that shows the reply
};

// Presses Read once per round and waits for the reply's line. A round without a line ends the
// series, but what was measured until then is still returned.
SingleReply RunConsoleSingleReplies(int rounds, int replyDelayMs)
{
    SingleReply result;
    StampingPeer peer(replyDelayMs);
    auto console = makeConsole();
    bench::LandingRecorder recorder(&console->m_logStore);
    bench::PaintRecorder paints(console->logView()->viewport(), &console->m_logStore);
    connectConsole(*console, peer.port());
    // Waits for the remote-mode line, its blank line and the peer's answer, so that this exchange
    // cannot be mistaken for the first round's. On a timeout the vectors stay empty, which main
    // treats as a failure.
    if (!bench::RunEventsUntil(
            recorder, [&] { return ViewLineCount(*console) >= 3; }, 5000)) {
        std::fprintf(stderr, "single reply: the console got no answer to its remote-mode frame\n");
        return result;
    }
    // The first 20 rounds run like the others but are not recorded; first-time costs would
    // otherwise weigh on the p99.
    const int warmUp = 20;
    for (int round = 0; round < rounds + warmUp; ++round) {
        bench::RunEventsFor(5); // the window idles between replies, as it does between a user's clicks
        const int target = ViewLineCount(*console) + 3; // the command line, its blank line, the reply
        // Forgets the changes of the round before, so that the time of the last change read below
        // belongs to this reply.
        recorder.clear();
        const std::uint64_t pressed = bench::MonotonicNs();
        click(*console, IDC_BTN_READ);
        if (!bench::RunEventsUntil(
                recorder, [&] { return ViewLineCount(*console) >= target; }, 5000)) {
            std::fprintf(stderr, "single reply: round %d got no reply line\n", round);
            break;
        }
        const qint64 lastLine = console->m_logStore.lineCount() - 1;
        const auto reply = bench::ReplyOfLine(console->m_logStore.line(lastLine));
        if (!reply)
            continue;
        // The reply line is the last change of the log.
        const std::uint64_t landedNs = recorder.lastChangeNs();
        const auto stamp = drav::sim::ReadFloodStamp(*reply, landedNs);
        if (!stamp || round < warmUp)
            continue;
        // Two starting points for the same landing: the peer's stamp, and the moment before the
        // click. The second therefore includes the console's work on the command, the way to the
        // peer and any delay there, which is why main prints just the one-way figure for the late
        // replies.
        result.oneWayUs.push_back(double(landedNs - stamp->sendTimeNs) / 1e3);
        result.roundTripUs.push_back(double(landedNs - pressed) / 1e3);
        // And the frame that draws it, which comes within one frame's time.
        bench::RunEventsFor(25);
        if (const std::uint64_t shown = paints.shownNs(lastLine))
            result.paintedUs.push_back(double(shown - stamp->sendTimeNs) / 1e3);
    }
    return result;
}

// The yardstick for the console's single replies: the same peer without delay, the same warm-up
// and the same pause, but nothing except a socket and the assembler on this side.
SingleReply RunBareSingleReplies(int rounds)
{
    SingleReply result;
    StampingPeer peer;
    const int fd = ConnectLoopback(peer.port());
    if (fd < 0)
        return result;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The frame of a Read, as the console sends it.
    const QByteArray readFrame = drav::FrameBody(QStringLiteral("H42680000"), 1).toLatin1();
    // A view into readFrame's own buffer, so readFrame has to stay alive and unchanged through all
    // rounds.
    const std::string_view readBytes(readFrame.constData(), std::size_t(readFrame.size()));
    drav::ReplyAssembler assembler;
    std::vector<char> buffer(4096);
    const int warmUp = 20;
    for (int round = 0; round < rounds + warmUp; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t sent = bench::MonotonicNs();
        if (::send(fd, readBytes.data(), readBytes.size(), MSG_NOSIGNAL) != ssize_t(readBytes.size()))
            break;
        std::optional<drav::Reply> reply;
        std::uint64_t received = 0;
        // A reply may arrive in pieces. `received` is overwritten at each read, so in the end it
        // holds the time of the read that completed the reply.
        while (!reply) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            received = bench::MonotonicNs();
            assembler.append(buffer.data(), got);
            reply = assembler.takeReply();
        }
        if (!reply)
            break;
        const auto stamp = drav::sim::ReadFloodStamp(
            std::string_view(reply->bytes.constData() + 1, std::size_t(reply->bytes.size()) - 1), received);
        if (!stamp || round < warmUp)
            continue;
        result.oneWayUs.push_back(double(received - stamp->sendTimeNs) / 1e3);
        result.roundTripUs.push_back(double(received - sent) / 1e3);
    }
    ::close(fd);
    return result;
}

// Three readings over the same interval: the clock, the console's threads and the process as a
// whole.
struct IdleCpu {
    double wallSeconds = 0;
    ThreadSplit cpu;
    double processSeconds = 0; // the whole process, the head's thread included
};

// A connected console with nothing on the line: what the window and the receiver cost while they wait.
IdleCpu RunIdle(int seconds)
{
    IdleCpu result;
    const std::set<int> before = bench::ThreadIds();
    Options options;
    options.record = false;
    HeadFixture head(options);
    std::set<int> headIds;
    for (int tid : bench::ThreadIds())
        if (!before.count(tid))
            headIds.insert(tid);
    auto console = makeConsole();
    bench::LandingRecorder recorder(&console->m_logStore);
    const std::set<int> beforeConnect = bench::ThreadIds();
    connectConsole(*console, head.port);
    std::set<int> receiverIds;
    for (int tid : bench::ThreadIds())
        if (!beforeConnect.count(tid))
            receiverIds.insert(tid);
    if (!bench::RunEventsUntil(
            recorder, [&] { return ViewLineCount(*console) >= 3; }, 5000))
        std::fprintf(stderr, "idle: the console got no answer to its remote-mode frame\n");
    bench::RunEventsFor(200); // let the queued scroll and the repaint pass

    // Taken once the connection is up and quiet, unlike in the flood, so that starting the
    // receiver and drawing the first lines do not count as idle cost.
    const auto cpuBefore = bench::ThreadCpuTimes();
    const std::uint64_t processBefore = bench::ProcessCpuNs();
    const std::uint64_t start = bench::MonotonicNs();
    bench::RunEventsFor(seconds * 1000);
    result.wallSeconds = double(bench::MonotonicNs() - start) / 1e9;
    result.processSeconds = double(bench::ProcessCpuNs() - processBefore) / 1e9;
    result.cpu = SplitCpu(cpuBefore, bench::ThreadCpuTimes(), receiverIds, headIds);
    // A receiver that has stopped uses no CPU and would make the idle figure look better than it
    // is, hence the message.
    if (!console->IsReceiverRunning())
        std::fprintf(stderr, "idle: the receiver is not running\n");
    return result;
}

// Prints the number of samples as well, since rounds that were skipped or cut short make it
// smaller than the rounds asked for.
void PrintLatencies(const char* what, const std::vector<double>& us)
{
    std::printf("  %-44s median %8.1f us   p99 %8.1f us   (n = %zu)\n", what, bench::Median(us),
                bench::Percentile(us, 99), us.size());
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the QApplication, which chooses its platform plugin while it is being
    // constructed.
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    const Settings settings = ParseSettings(app);
    BoxRecorder boxes;
    // Stays true only if both floods reach the log complete; together with singleOk it decides the
    // exit code.
    bool allLogged = true;

    // Two reply sizes, 20 and 284 bytes in all, to show the cost per reply beside the cost per
    // byte. The bare reader and the console run one after the other, so they do not compete for
    // the processor.
    for (const int body : {10, 274}) {
        const std::string size = std::to_string(body) + "-char bodies";
        std::printf("Flood of %d replies with %s (reply %d bytes)\n", settings.replies, size.c_str(), body + 10);
        const FloodTally bare = RunBareReader(settings.replies, body);
        std::printf("  bare reader:  %d of %d in order, %.0f replies/s, latency median %.1f us, p99 %.1f us\n",
                    bare.correct(), bare.expected(), bare.ratePerSecond(), bare.medianUs(), bare.p99Us());
        if (!bare.complete())
            std::printf("    bare reader problems: %s\n", bare.problems().c_str());

        const ConsoleFlood console = RunConsoleFlood(settings.replies, body);
        const FloodTally& t = console.tally;
        // The tally checks the replies it was given; extraLines adds what it cannot judge, namely
        // lines in the view beyond the expected count.
        const bool complete = t.complete() && console.extraLines == 0;
        allLogged = allLogged && complete;
        std::printf("  console:      %d of %d logged in order, %.0f replies/s, latency median %.1f us, p99 %.1f us\n",
                    t.correct(), t.expected(), t.ratePerSecond(), t.medianUs(), t.p99Us());
        std::printf("                to the repaint that shows the line: median %.1f us, p99 %.1f us\n",
                    bench::Median(console.paintedUs), bench::Percentile(console.paintedUs, 99));
        if (!complete)
            std::printf("    console problems: %s, extra lines %d\n", t.problems().c_str(), console.extraLines);
        std::printf("  console CPU over %.2f s: window thread %.2f s, receiver %.2f s, other %.2f s "
                    "(%.2f us window + %.2f us receiver per reply)\n",
                    console.wallSeconds, console.cpu.windowSeconds, console.cpu.receiverSeconds,
                    console.cpu.otherSeconds, console.cpu.windowSeconds * 1e6 / settings.replies,
                    console.cpu.receiverSeconds * 1e6 / settings.replies);
        // A bare reader that got nothing has a rate of 0; the ratio is then reported as 0 and the
        // division avoided.
        const double ratio = bare.ratePerSecond() > 0 ? t.ratePerSecond() / bare.ratePerSecond() : 0.0;
        std::printf("  console / bare rate: %.3f\n\n", ratio);

        const std::string of = " (" + size + ")";
        bench::PrintFigure("link", "replies logged per second" + of, bench::Format("%.0f /s", t.ratePerSecond()),
                           ">= 20,000 /s", bench::Verdict(t.ratePerSecond() >= 20'000));
        bench::PrintFigure(
            "link", "replies logged, in order, one per line" + of,
            std::to_string(t.correct()) + " of " + std::to_string(t.expected())
                + (complete ? "" : " (" + t.problems() + ", extra lines " + std::to_string(console.extraLines) + ")"),
            "all", bench::Verdict(complete));
        bench::PrintFigure("link", "latency head send -> line in view, median" + of,
                           bench::Format("%.1f us", t.medianUs()), "< 500 us", bench::Verdict(t.medianUs() < 500.0));
        bench::PrintFigure("link", "latency head send -> line in view, p99" + of, bench::Format("%.1f us", t.p99Us()));
        bench::PrintFigure("link", "latency head send -> repaint showing the line, median / p99" + of,
                           bench::Format("%.1f us", bench::Median(console.paintedUs)) + " / "
                               + bench::Format("%.1f us", bench::Percentile(console.paintedUs, 99)));
        bench::PrintFigure("link", "bare reader replies per second" + of,
                           bench::Format("%.0f /s", bare.ratePerSecond()));
        bench::PrintFigure("link", "bare reader latency median / p99" + of,
                           bench::Format("%.1f us", bare.medianUs()) + " / " + bench::Format("%.1f us", bare.p99Us()));
        bench::PrintFigure("link", "rate console / bare" + of, bench::Format("%.3f", ratio));
        bench::PrintFigure("link", "console CPU per reply, window + receiver thread" + of,
                           bench::Format("%.2f us", console.cpu.windowSeconds * 1e6 / settings.replies) + " + "
                               + bench::Format("%.2f us", console.cpu.receiverSeconds * 1e6 / settings.replies));
    }

    std::printf("Connected console, no traffic, %d s\n", settings.idleSeconds);
    const IdleCpu idle = RunIdle(settings.idleSeconds);
    const double consoleSeconds = idle.cpu.windowSeconds + idle.cpu.receiverSeconds + idle.cpu.otherSeconds;
    // Share of one core: 0.05 s of CPU over 10 s are 0.5 %, within the limit of 1 %. The head's
    // threads are not in consoleSeconds, though they are in processSeconds.
    const double percent = consoleSeconds / idle.wallSeconds * 100.0;
    std::printf("  over %.2f s: window thread %.2f ms, receiver %.2f ms, other console threads %.2f ms; "
                "%.3f %% of one core (whole process with the head: %.2f ms)\n\n",
                idle.wallSeconds, idle.cpu.windowSeconds * 1e3, idle.cpu.receiverSeconds * 1e3,
                idle.cpu.otherSeconds * 1e3, percent, idle.processSeconds * 1e3);
    bench::PrintFigure("link", "idle connected console CPU (" + std::to_string(settings.idleSeconds) + " s)",
                       bench::Format("%.3f %% of one core", percent), "< 1 %", bench::Verdict(percent < 1.0));
    bench::PrintFigure("link", "idle CPU window / receiver thread",
                       bench::Format("%.2f ms", idle.cpu.windowSeconds * 1e3) + " / "
                           + bench::Format("%.2f ms", idle.cpu.receiverSeconds * 1e3));

    std::printf("One ordinary reply at a time (%d rounds, 5 ms apart)\n", settings.rounds);
    const SingleReply bare = RunBareSingleReplies(settings.rounds);
    const SingleReply console = RunConsoleSingleReplies(settings.rounds, 0);
    // The same rounds with the reply held back, to separate the delivery of a reply from the
    // repaint of the command's own line, which may still be going on when the reply comes at once.
    const SingleReply idleWindow = RunConsoleSingleReplies(settings.rounds, kLateReplyMs);
    PrintLatencies("bare socket: head send -> recv returns", bare.oneWayUs);
    PrintLatencies("bare socket: round trip", bare.roundTripUs);
    PrintLatencies("console: head send -> line in view", console.oneWayUs);
    PrintLatencies("console: Read pressed -> reply line in view", console.roundTripUs);
    PrintLatencies("console, reply 5 ms late: head send -> line", idleWindow.oneWayUs);
    PrintLatencies("console: head send -> repaint showing the line", console.paintedUs);
    // All three series need at least one sample. Without this a verdict could rest on the median
    // of an empty list.
    const bool singleOk = !console.oneWayUs.empty() && !bare.oneWayUs.empty() && !idleWindow.oneWayUs.empty();
    const auto medianAndP99 = [](const std::vector<double>& us) {
        return bench::Format("%.1f us", bench::Median(us)) + " / "
            + bench::Format("%.1f us", bench::Percentile(us, 99));
    };
    bench::PrintFigure("link", "single reply: head send -> line in view, median / p99", medianAndP99(console.oneWayUs),
                       "< 500 us", bench::Verdict(singleOk && bench::Median(console.oneWayUs) < 500.0));
    bench::PrintFigure("link", "single reply 5 ms after the command (window idle): head send -> line, median / p99",
                       medianAndP99(idleWindow.oneWayUs), "< 500 us",
                       bench::Verdict(singleOk && bench::Median(idleWindow.oneWayUs) < 500.0));
    bench::PrintFigure("link", "single reply: head send -> repaint showing the line, median / p99",
                       medianAndP99(console.paintedUs));
    bench::PrintFigure("link", "single reply: bare head send -> recv, median / p99", medianAndP99(bare.oneWayUs));
    bench::PrintFigure("link", "single reply: bare socket round trip, median / p99", medianAndP99(bare.roundTripUs));
    bench::PrintFigure("link", "single reply: Read pressed -> reply line, median / p99",
                       medianAndP99(console.roundTripUs));
    // The ratio divides by the bare median, which means something only if that series has samples.
    if (singleOk)
        bench::PrintFigure("link", "single reply latency console / bare (medians)",
                           bench::Format("%.1f", bench::Median(console.oneWayUs) / bench::Median(bare.oneWayUs)));
    // The exit code reports completeness, not speed: a rate or latency beyond its limit shows in
    // the verdicts printed above but does not make the program fail.
    return allLogged && singleOk ? 0 : 1;
}
