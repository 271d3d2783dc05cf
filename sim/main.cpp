// SPDX-License-Identifier: MIT
// drav-head-sim: the simulated sensor head as a process of its own, for the console and for end-to-end runs.
#include "sim/HeadFleet.h"
#include "sim/HeadOptions.h"
#include "sim/HeadSimulator.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <vector>

int main(int argc, char** argv)
{
    using namespace drav::sim;

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ParsedArguments parsed = ParseArguments(arguments);
    if (parsed.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "drav-head-sim: %s\n%s", parsed.error.c_str(), UsageText().c_str());
        return 2;
    }
    parsed.options.record = false; // the process only reports; nobody asks it for history

    // The signals are taken by sigwait() below; the head's thread inherits the blocked mask. A shell
    // starts background jobs with SIGINT ignored, which would drop it before sigwait() could see it.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int received = 0;
    // Heads with a misbehaviour of their own are a fleet's, even a fleet of one.
    const Options& options = parsed.options;
    if (options.heads > 1 || !options.silentHeads.empty() || !options.garbageHeads.empty()
        || !options.deafHeads.empty()) {
        // Each head takes a listening socket and a connection: raise the soft limit as far as allowed.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        HeadFleet fleet(parsed.options);
        if (!fleet.start()) {
            std::fprintf(stderr, "drav-head-sim: %s\n", fleet.lastError().c_str());
            return 1;
        }
        // One line per head, in head order, before any other line: a test or benchmark reads them.
        for (const int port : fleet.ports())
            std::printf("listening on %s:%d\n", parsed.options.address.c_str(), port);
        std::fflush(stdout);
        sigwait(&endSignals, &received);
        fleet.stop();
        return 0;
    }

    HeadSimulator head(parsed.options);
    const int port = head.start();
    if (port < 0) {
        std::fprintf(stderr, "drav-head-sim: %s\n", head.lastError().c_str());
        return 1;
    }
    std::printf("listening on %s:%d\n", parsed.options.address.c_str(), port);
    std::fflush(stdout);

    sigwait(&endSignals, &received);
    head.stop();
    return 0;
}
