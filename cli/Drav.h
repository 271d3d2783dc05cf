// SPDX-License-Identifier: MIT
#pragma once

#include "cli/CommandLine.h"
#include "engine/Session.h"
#include "engine/script/ReplyWaiter.h"
#include "engine/script/ScriptRunner.h"
#include "engine/script/ThreadHandOff.h"

#include <QString>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

namespace drav::cli {

class LogOutput;

// drav's exit statuses; a signal ends it with 128 + the signal's number, and a closed standard output
// ends it as SIGPIPE would (ExitOutputClosed), after the head has been taken out of remote mode.
enum ExitStatus : int {
    ExitDone = 0,
    ExitCheckFailed = 1,
    ExitUsage = 2,
    ExitConnectFailed = 3,
    ExitNoReply = 4,
    ExitConnectionLost = 5,
    ExitNotAReading = 6,  // read: the head's reply to a reading was no measurement
    ExitScriptMemory = 7, // script: ended at the script memory bound
    ExitOutputClosed = 128 + SIGPIPE,
};

// One run of drav: connect, put the head into remote mode, run the command, take the head out of remote
// mode, close, and append the log block. The flow runs on a thread of its own, so that the code reads in
// the order it happens: each step is handed to the main thread, where the session lives and whose event
// loop waits for the head (timers and the session's signals, no nested loop); every wait has a limit, and
// a signal ends whatever wait is running.
class Drav {
public:
    Drav(const CommandLine& commandLine, std::FILE* out, std::FILE* err);
    ~Drav();

    int run();

    // A signal that ends drav, from any thread: stops a script's JavaScript at once.
    void interruptJavaScript(int signalNumber);
    // The same signal on the main thread: ends the current wait at once, and nothing more is sent.
    void interrupt(int signalNumber);
    // SIGPIPE stands for a standard output that nobody reads any more: drav ends as after a signal.
    static constexpr int kOutputClosed = SIGPIPE;

    // The close flow waits this long at most for the head's answer to the remote-mode-off frame, and after
    // an error or a signal the frame only gets this long to leave before the connection closes.
    static constexpr int kCloseReplyLimitMs = 2000;
    static constexpr int kHastyClosePauseMs = 100;

private:
    int connect();
    int runCommand();
    int readSeries();
    int script();
    int outcomeStatus(ReplyWaiter::Outcome outcome, const QString& what);
    // On the flow's thread: runs `work` on the main thread and returns when it has run.
    void onMain(const std::function<void()>& work);
    // Runs the command that `start` asks of the session on the main thread and returns its finished value;
    // none when a signal ended the wait. The session's reply limit ends a command that gets no reply.
    std::optional<CommandResult> runOnHead(const std::function<CommandReply()>& start);
    std::optional<CommandResult> runOnHead(const HeadRequest& request);
    // The exit status of a finished command (-1: interrupted), with its message.
    int commandStatus(const std::optional<CommandResult>& result);
    // What the user is told got no reply, or lost its connection.
    QString Describe(const CommandResult& result) const;
    QString lostReason();
    void close(bool orderly);
    void saveLog();
    int fail(int status, const QString& message);

    CommandLine m_commandLine;
    std::FILE* m_out;
    std::FILE* m_err;
    Session m_session;
    ReplyWaiter m_waiter;
    ThreadHandOff m_handOffs; // the flow thread's last word to the main thread
    ScriptRunner m_runner;
    LogOutput* m_output = nullptr;
    // The wait for the running command (set and taken on the main thread), and what its end says.
    ReplyWaiter::Finish m_commandEnded;
    quint64 m_commandSerial = 0;
    QString m_commandWhat;
    bool m_commandRefusedOpen = false;
    // The script's end, for the flow that waits for it (set and taken on the main thread).
    ReplyWaiter::Finish m_scriptEnded;
    ScriptResult m_scriptResult;
    int m_status = ExitDone;
    bool m_reported = false;
    // The head got the remote-mode-off frame (set on the main thread): only then does drav say so.
    bool m_remoteModeOffSent = false;
    std::atomic<int> m_signal{0};
};

} // namespace drav::cli
