// SPDX-License-Identifier: MIT
// drav against the simulated head in this process:
//   - round trips per second of head.send in a loop inside one script (drav's output going to a pipe,
//     and with CSV output, where nothing but the table's header is printed), against a bare blocking
//     socket that sends the same frames on the same head and reads each reply before the next;
//   - start-up: from spawning drav to the head receiving its first frame, and to drav's exit after a read.
#include "BenchSupport.h"

#include "protocol/CommandFrame.h"
#include "sim/HeadSimulator.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Launches drav as a child process against a head that lives in this process, and drives a plain
// socket client against the same head for comparison. Launches go through Spawn, which hands back
// a pid and a pipe, and end in Finish, which drains the pipe and reaps the child; both work on
// whatever program g_drav names at that moment. main writes a temporary script, times it in two
// output formats, then the bare loop, then the optional baseline, and last the start-up runs,
// which get a fresh head each. A script rate of 0 stands for a failed run.
extern char** environ;

namespace {

// The caller owns the head, and drav can reach it only while the returned pointer lives. Null
// means that it did not start, so callers test for that before they ask for port().
std::unique_ptr<drav::sim::HeadSimulator> StartHead()
{
    drav::sim::Options options;
    options.address = "127.0.0.1";
    // Port 0 leaves the choice of a free port to the system, so the number to connect to has to be
    // read from port() after the start.
    options.port = 0;
    options.quiet = true;
    options.record = true; // the start-up figure waits for the first frame
    auto head = std::make_unique<drav::sim::HeadSimulator>(options);
    if (head->start() <= 0)
        return nullptr;
    return head;
}

// A pid of -1 marks a launch that failed, and then out is not open either. After a successful
// launch out is the read end of the pipe, which Finish closes.
struct Spawned {
    pid_t pid = -1;
    int out = -1; // drav's stdout and stderr, merged
};

// The drav that is measured; --baseline adds another one (an older build, say) to the same run.
std::string g_drav = DRAV_CLI;

// Starts g_drav with the given arguments, without a shell, so each argument arrives exactly as
// written. The child's two output streams share one pipe whose read end goes to the caller, who
// has to pass the result to Finish once pid is not negative.
Spawned Spawn(const std::vector<std::string>& arguments)
{
    Spawned child;
    int fds[2];
    if (::pipe(fds) != 0)
        return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    argv.push_back(g_drav.data());
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer. The entries before it point
    // into g_drav and the caller's strings, which both outlive the call.
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&child.pid, g_drav.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent gives up its write end next. If it kept it, the read loop in Finish would never
    // see the end of the output, even after the child had exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        child.pid = -1;
        return child;
    }
    child.out = fds[0];
    return child;
}

// Reads the child's output to its end and waits for it; returns its exit status, or -1.
int Finish(Spawned& child, std::string* output)
{
    // Reading comes before waiting, because a child that fills the pipe blocks in its write and
    // would never exit. The output is drained even when the caller passes null and wants none of
    // it.
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(child.out, buffer, sizeof buffer)) > 0)
        if (output)
            output->append(buffer, std::size_t(got));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, so callers that compare with 0
    // count it as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> HeadArguments(int port)
{
    return {"--head", "127.0.0.1:" + std::to_string(port)};
}

// Round trips per second inside one drav script, as the script's own clock measures them.
double ScriptRoundTrips(int port, int count, const std::string& script, const char* format)
{
    std::vector<std::string> arguments = HeadArguments(port);
    // The count travels as the script's own argument, args[0] there, so one script file serves any
    // number of round trips.
    arguments.insert(arguments.end(), {"--format", format, "script", script, std::to_string(count)});
    Spawned child = Spawn(arguments);
    if (child.pid < 0)
        return 0;
    std::string output;
    if (Finish(child, &output) != 0) {
        std::fprintf(stderr, "drav script failed:\n%s\n",
                     output.substr(output.size() > 2000 ? output.size() - 2000 : 0).c_str());
        return 0;
    }
    // The script logs this marker after its loop. Since stdout and stderr share the pipe, it is
    // found whichever of the two it was written to.
    const std::size_t at = output.find("ELAPSED ");
    if (at == std::string::npos)
        return 0;
    // The marker is 8 characters long with its space, so the number starts at at + 8. With 20000
    // round trips and "ELAPSED 2500", ms is 2500 and the rate 20000 / 2.5 = 8000 per second;
    // launching the process is not part of it.
    const double ms = std::strtod(output.c_str() + at + 8, nullptr);
    return ms > 0 ? count / (ms / 1000.0) : 0;
}

// TCP keeps no message borders, so 10 bytes may arrive as 6 and then 4; the loop moves data on and
// shrinks size until nothing is left. A closed connection or an error gives false.
bool ReadExactly(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got <= 0)
            return false;
        data += got;
        size -= std::size_t(got);
    }
    return true;
}

// The same exchange over a bare blocking socket: frame out, whole reply in, next frame.
double BareRoundTrips(int port, int count)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    // Nagle's algorithm is switched off, so that a small frame leaves at once instead of being
    // held back for an acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The frames are built before the clock starts, which keeps their encoding out of the bare
    // figure. The loop then goes round the seven, numbered 0 to 6.
    std::vector<QByteArray> frames;
    for (int i = 0; i < 7; ++i)
        frames.push_back(drav::FrameBody(QStringLiteral("D0000"), i).toLatin1());
    const std::uint64_t start = bench::MonotonicNs();
    char reply[4200];
    for (int i = 0; i < count; ++i) {
        const QByteArray& frame = frames[std::size_t(i % 7)];
        if (::send(fd, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
            break;
        // Lead byte, SOH, three length digits, sequence, body, four checksum digits.
        if (!ReadExactly(fd, reply, 5))
            break;
        // The length is hexadecimal and counts the body alone, so 5 is added for the sequence and
        // the four checksum digits: "010" means 16 + 5 = 21 bytes still to read. The largest,
        // "FFF", gives 4100, which fits in reply behind the first 5 bytes.
        char field[4] = {reply[2], reply[3], reply[4], 0};
        const std::size_t rest = std::strtoul(field, nullptr, 16) + 5;
        if (rest > sizeof reply - 5 || !ReadExactly(fd, reply + 5, rest))
            break;
    }
    const double seconds = double(bench::MonotonicNs() - start) / 1e9;
    ::close(fd);
    return count / seconds;
}

struct StartUp {
    double toFirstFrameMs = 0;
    double toExitMs = 0;
};

// Each launch gets a new head, so the first frame that head records can only come from this
// launch. Both times count from the same moment before Spawn, so the time to exit includes the
// time to the first frame.
bool MeasureStartUp(StartUp& run)
{
    auto head = StartHead();
    if (!head)
        return false;
    std::vector<std::string> arguments = HeadArguments(head->port());
    arguments.push_back("read");
    const std::uint64_t launch = bench::MonotonicNs();
    Spawned child = Spawn(arguments);
    if (child.pid < 0)
        return false;
    if (!head->waitForFrames(1, 10000)) {
        // The child is still drained and reaped on this path, so no process is left behind when
        // the frame does not come.
        Finish(child, nullptr);
        return false;
    }
    run.toFirstFrameMs = double(bench::MonotonicNs() - launch) / 1e6;
    const int status = Finish(child, nullptr);
    run.toExitMs = double(bench::MonotonicNs() - launch) / 1e6;
    return status == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("drav against the in-process head: round trips of a script's head.send beside a bare "
                       "socket, and the time from launch to the first frame and to the exit."));
    parser.addHelpOption();
    const QCommandLineOption countOption(QStringLiteral("count"), QStringLiteral("Round trips in each script run."),
                                         QStringLiteral("N"), QStringLiteral("20000"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Launches to time."),
                                        QStringLiteral("N"), QStringLiteral("9"));
    const QCommandLineOption baselineOption(
        QStringLiteral("baseline"),
        QStringLiteral("Another drav (an older build) whose script round trips are measured in the same run."),
        QStringLiteral("PATH"));
    parser.addOptions({countOption, runsOption, baselineOption});
    parser.process(app);
    // Raised to at least 1, so that --count 0 still makes one round trip and --runs 0 still leaves
    // one value to take the median of.
    const int count = int(std::max(bench::NumberOption(parser, countOption), 1LL));
    const int runs = int(std::max(bench::NumberOption(parser, runsOption), 1LL));
    if (::access(DRAV_CLI, X_OK) != 0) {
        std::fprintf(stderr, "bench_drav: %s is missing; build the drav target\n", DRAV_CLI);
        return 1;
    }

    char scriptPath[] = "/tmp/bench_drav_XXXXXX.js";
    // The 3 is the length of ".js", which mkstemps keeps while it replaces the six X before it.
    // scriptPath is changed in place and afterwards holds the real name.
    const int scriptFd = ::mkstemps(scriptPath, 3);
    if (scriptFd < 0)
        return 1;
    const std::string script = "var n = Number(args[0]);\n"
                               "var started = Date.now();\n"
                               "for (var i = 0; i < n; ++i)\n"
                               "    head.send('D0000');\n"
                               "log('ELAPSED ' + (Date.now() - started));\n";
    const bool written = ::write(scriptFd, script.data(), script.size()) == ssize_t(script.size());
    ::close(scriptFd);
    if (!written)
        return 1;

    auto head = StartHead();
    if (!head)
        return 1;
    std::printf("round trips of head.send('D0000') in one script, %d each\n", count);
    const double text = ScriptRoundTrips(head->port(), count, scriptPath, "text");
    const double quiet = ScriptRoundTrips(head->port(), count, scriptPath, "csv");
    const double bare = BareRoundTrips(head->port(), count);
    const std::string baseline = parser.value(baselineOption).toStdString();
    double baselineText = 0;
    double baselineQuiet = 0;
    if (!baseline.empty()) {
        if (::access(baseline.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "bench_drav: --baseline %s is no program\n", baseline.c_str());
            return 1;
        }
        // Spawn reads g_drav, so the swap sends the next two script runs to the baseline. It has
        // to be undone afterwards, or the start-up runs below would time the baseline too.
        const std::string measured = std::exchange(g_drav, baseline);
        baselineText = ScriptRoundTrips(head->port(), count, scriptPath, "text");
        baselineQuiet = ScriptRoundTrips(head->port(), count, scriptPath, "csv");
        g_drav = measured;
    }
    ::unlink(scriptPath);
    std::printf("drav, text output to a pipe: %.0f/s; drav, CSV (no lines printed): %.0f/s; bare socket: %.0f/s\n",
                text, quiet, bare);
    if (!baseline.empty())
        std::printf("baseline %s: text output to a pipe: %.0f/s; CSV (no lines printed): %.0f/s\n", baseline.c_str(),
                    baselineText, baselineQuiet);

    std::vector<double> firstFrame, exit;
    for (int i = 0; i < runs; ++i) {
        StartUp run;
        if (!MeasureStartUp(run)) {
            std::fprintf(stderr, "start-up run %d failed\n", i + 1);
            return 1;
        }
        std::printf("start-up run %d: first frame at %.1f ms, exit after the read at %.1f ms\n", i + 1,
                    run.toFirstFrameMs, run.toExitMs);
        firstFrame.push_back(run.toFirstFrameMs);
        exit.push_back(run.toExitMs);
    }

    const std::string n = std::to_string(count);
    bench::PrintFigure("drav", "head.send round trips in a script, text output to a pipe (" + n + ")",
                       bench::Format("%.0f /s", text));
    bench::PrintFigure("drav", "head.send round trips in a script, nothing printed (" + n + ")",
                       bench::Format("%.0f /s", quiet));
    bench::PrintFigure("drav", "bare blocking socket round trips, same head and frames (" + n + ")",
                       bench::Format("%.0f /s", bare));
    // A ratio of 0.50 means that the script makes half as many round trips as the socket, say 8000
    // against 16000. A bare rate of 0 is reported as 0 instead of being divided by.
    bench::PrintFigure("drav", "script round trips against the bare socket, nothing printed (" + n + ")",
                       bench::Format("%.2f", bare > 0 ? quiet / bare : 0.0));
    if (!baseline.empty()) {
        bench::PrintFigure("drav", "baseline: head.send round trips in a script, text output to a pipe (" + n + ")",
                           bench::Format("%.0f /s", baselineText));
        bench::PrintFigure("drav", "baseline: head.send round trips in a script, nothing printed (" + n + ")",
                           bench::Format("%.0f /s", baselineQuiet));
    }
    const std::string of = " (median of " + std::to_string(runs) + ")";
    bench::PrintFigure("drav", "process launch -> first frame at the head" + of,
                       bench::Format("%.1f ms", bench::Median(firstFrame)));
    bench::PrintFigure("drav", "process launch -> exit after one read" + of,
                       bench::Format("%.1f ms", bench::Median(exit)));
    // The figures are printed even when a rate is 0, and the exit status then tells a calling
    // script that they are incomplete. Baseline rates do not count here.
    return text > 0 && quiet > 0 && bare > 0 ? 0 : 1;
}
