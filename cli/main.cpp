// SPDX-License-Identifier: MIT
// drav: the console's engine from the shell. See drav --help and drav(1).
#include "cli/CommandLine.h"
#include "cli/Drav.h"
#include "cli/SignalWatcher.h"
#include "engine/ReceiverPool.h"
#include "engine/script/ScriptRunner.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {} // namespace

int main(int argc, char* argv[])
{
    // Before any thread exists: the signals that end drav then reach only the signal watcher's thread.
    drav::cli::SignalWatcher::BlockSignals();
    // A write to a pipe nobody reads fails with EPIPE instead of killing drav with the head still in
    // remote mode; the signal watcher sees the reader go and ends drav in order.
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("drav"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DRAV_VERSION));

    const drav::cli::ParsedCommandLine parsed = drav::cli::ParseCommandLine(QCoreApplication::arguments());
    switch (parsed.action) {
    case drav::cli::ParsedCommandLine::Action::Help:
    case drav::cli::ParsedCommandLine::Action::Version:
        std::fputs(parsed.text.toUtf8().constData(), stdout);
        return drav::cli::ExitDone;
    case drav::cli::ParsedCommandLine::Action::UsageError:
        std::fprintf(stderr, "drav: %s\n", parsed.text.toUtf8().constData());
        return drav::cli::ExitUsage;
    case drav::cli::ParsedCommandLine::Action::Run:
        break;
    }

    // One head, one engine thread, nothing to draw: that thread reads the head's socket itself.
    drav::ReceiverPool::ServeOnEngineThread();
    int status = drav::cli::ExitDone;
    {
        drav::cli::Drav drav(parsed.commandLine, stdout, stderr);
        // The watcher goes before drav, so that no signal reaches a drav that is being taken down. With
        // --quiet nothing is written to standard output, so whether anybody reads it does not matter.
        drav::cli::SignalWatcher watcher([&drav](int number) { drav.interruptJavaScript(number); },
                                         [&drav](int number) { drav.interrupt(number); },
                                         parsed.commandLine.quiet ? -1 : STDOUT_FILENO);
        status = drav.run();
    }
    // A script ended in the middle of a long native call still runs it on its own thread, cut off from
    // everything else; drav has said and written all it had to, so it ends without waiting for the call.
    if (drav::ScriptRunner::ThreadsStillEnding() > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return status;
}
