// SPDX-License-Identifier: MIT
#pragma once

#include "colour/Standards.h"
#include "engine/CommandReply.h"
#include "engine/script/ReplyWaiter.h"
#include "protocol/HeadCommands.h"
#include "protocol/MeasurementDecode.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QJSEngine;
class QJSValue;

namespace drav {

class Session;
class ScriptBridge;

// How a script run ended.
struct ScriptResult {
    enum class Status {
        Done,           // the script ran to its end
        CheckFailed,    // check(false, ...) ended it
        SyntaxError,    // it could not be read, or is no valid JavaScript: none of it ran
        Exception,      // it threw an exception that it did not catch
        NoReply,        // the head did not answer a command within the limit
        ConnectionLost, // the connection ended (or there was none)
        Stopped,        // stop() or abort()
        MemoryExceeded, // the script's own memory passed the script memory bound, or it asked for more at once
    };
    Status status = Status::Done;
    QString message; // one line for the user, without the place
    QString file;    // the script's file as it was given, for CheckFailed, SyntaxError and Exception
    int line = 0;    // 1-based; 0 when unknown
    QString command; // the command that got no reply, or during which the connection ended
};

// Runs a JavaScript file against an open session with a small API and nothing else: no file, process or
// network access, and no Qt object beyond these functions.
//
//   head.send(body)     frames and sends a command body, waits for its reply: {text, body, roundTripMs}
//   head.command(label) the predefined command of that label, sent as the window's Build and Send does
//   head.read()         a reading: {values: 34 numbers (null where invalid) or null, text, body, roundTripMs,
//                       lab {L, a, b} and lch {L, C, h} under D65/10 (null, with colourError saying why, when
//                       the spectrum gives no colour), deltaE(standard[, formula]), judge(name)}
//   head.cleanliness()  the nine-step cleanliness test: {completed}
//   wait(ms)            lets ms pass while replies go on arriving
//   log(text)           a line for the face (logged())
//   check(cond, text)   a false condition ends the run with CheckFailed at the caller's file and line
//   args                the arguments given to run()
//
// A reading's colour is computed on the script's thread from its values: it is a pure function of them and
// of the standards, which are fixed before the run begins, so no thread waits for it and the session's
// thread does no work for a script that never asks. deltaE() and judge() throw for an unknown standard, a
// malformed formula or {L, a, b}; deltaE() also for a reading without colour, where judge() fails.
//
// Every wait for the head ends at the reply limit; a reply that does not come, a lost connection, a
// failed check, stop() and abort() end the script at once, and nothing more is sent.
//
// The runner lives on the session's thread; the script's JavaScript runs on a thread of its own, one per
// run, so that no script (not even an endless loop) holds the session's thread. Each head.* call is one
// command of the session (Session::run, with the reply limit above as its own), handed to the session's
// thread; the script's thread blocks until that command has finished, and what the script gets comes from
// its result. wait() and log() are handed over the same way (no nested event loop). start() returns at
// once; finished() comes on the session's thread, in order with the session's other events.
//
// The script memory bound: QJSEngine offers no limit of its own, so the runner counts what the script's
// own thread has taken: the pages it touched first (its minor page faults), but never more than the
// process's resident memory has grown since the run began, so that memory the window or another thread
// takes is not the script's, and memory the script gave back and took again is not counted twice. It is
// read from a thread of its own every kMemoryCheckIntervalMs (which also stops a pure allocation loop), and
// at head.* calls and wait() (at most once a millisecond, so that a tight loop of commands does not read
// it for each one). A run that passes the bound is ended with MemoryExceeded, like a failed script.
// A single call of the language's own runs to its end unwatched, so the sizes that one call can ask for
// at once (ArrayBuffer, SharedArrayBuffer and the typed arrays, Array(n), repeat, padStart and padEnd) are
// looked at before it allocates: one that asks for more than is left under the bound ends the run the
// same way, with nothing allocated.
// The bound is 256 MiB unless the environment variable DRAV_SCRIPT_MEMORY_MIB gives another number
// of mebibytes (1 or more), or setMemoryLimitBytes() sets one (between runs). Under a limit of the
// address space (ulimit -v) the run may also take at most three quarters of the room left below it
// when it began, since the engine fails hard when the system refuses it memory.
class ScriptRunner : public QObject {
    Q_OBJECT
public:
    explicit ScriptRunner(Session& session, QObject* parent = nullptr);
    ~ScriptRunner() override;

    // The limit for each reply; 5000 ms unless set.
    void setReplyTimeoutMs(int ms) { m_replyTimeoutMs = ms; }
    int replyTimeoutMs() const { return m_replyTimeoutMs; }

    // A message, exception or log() line longer than this reaches the faces cut to this many characters,
    // followed by "… (cut to N of M characters)": a window cannot lay out millions of them in one line.
    static constexpr int kShownTextChars = 1000;
    static QString ShownText(const QString& text);

    static constexpr qint64 kDefaultMemoryLimitMiB = 256;
    static constexpr int kMemoryCheckIntervalMs = 10;
    // The bound from DRAV_SCRIPT_MEMORY_MIB, or the default when it is unset or no number of at least 1.
    static qint64 MemoryLimitFromEnvironment();
    void setMemoryLimitBytes(qint64 bytes) { m_memoryLimitBytes = bytes; }
    qint64 memoryLimitBytes() const { return m_memoryLimitBytes; }
    // Above this a size asked for at once is held against the room left under the bound.
    static constexpr qint64 kMemoryAskAboveBytes = 1024 * 1024;
    // The process's memory now, in bytes (0 where it cannot be read): resident, and its address space.
    struct MemoryUse {
        qint64 resident = 0;
        qint64 mapped = 0;
        qint64 scriptTouched = 0; // the pages the script's thread touched first since it began
    };
    static MemoryUse CurrentMemoryUse();
    // The bytes of the pages that thread `tid` of this process has touched first (0 where unknown).
    static qint64 ThreadTouchedBytes(int tid);

    // The standards file whose standards a script's readings are judged against by name, and whose layout
    // says which values are the spectrum (as drav --standards does); `path` names it in messages. Set
    // between runs; without one the default layout, and only {L, a, b} standards.
    void setStandards(const QString& path, const colour::StandardsFile& file);
    void clearStandards();

    // Compiles `source` without running any of it (nothing is defined, nothing is called): Done when it is
    // valid JavaScript, else SyntaxError with its message, `path` and line. A face checks a script with it
    // before it connects or logs anything.
    static ScriptResult CheckSyntax(const QString& source, const QString& path);
    // The same for the file at `path`; a file that cannot be read is a SyntaxError that says why.
    static ScriptResult CheckFile(const QString& path);

    // Starts the file at `path` with `args`; finished() comes when it has ended (a file that cannot be read
    // ends it at once, as a SyntaxError). False, with nothing started or emitted, while a script runs.
    bool start(const QString& path, const QStringList& args = {});
    // Starts `source` as though it were the file `path` (for messages); nothing is read from disk.
    bool startSource(const QString& source, const QString& path, const QStringList& args = {});
    bool isRunning() const { return m_running; }

    // Ends the script after the reply it waits for (or that reply's limit); a wait(ms) ends at once, and
    // JavaScript between calls (an endless loop, a long sort) is ended at once. Nothing is sent after it.
    void stop();
    // Ends the script at once, also in the middle of a wait for a reply; nothing more is sent, and
    // finished() is emitted before it returns. Neither waits for the script's thread: JavaScript in the
    // middle of a long native call is left to stop by itself, cut off from the runner and the session.
    void abort();
    // Script threads that were left to end by themselves and have not yet (in this process).
    static int ThreadsStillEnding();
    // Stops the script's JavaScript at once, also an endless loop; the only function that may be called
    // from another thread (a signal watcher). A wait for a reply that is under way still ends at the reply
    // or its limit, unless abort() follows on the runner's thread.
    void interruptJavaScript();

signals:
    // log(text) of the script.
    void logged(const QString& text);
    // A check that failed, with the script's file and line of the call.
    void checkFailed(const QString& message, const QString& file, int line);
    void finished(const drav::ScriptResult& result);

private:
    friend class ScriptBridge;

    struct ReplySeen {
        QString text;
        qint64 roundTripMs = -1;
        std::optional<MeasurementWords> reading; // when the reply is a measurement reply
        QString readingReply;                    // the reply that carried it
    };

    // How a run turns readings into colour; made between runs and never changed, so the script's thread
    // reads it without a lock.
    struct ColourSetup {
        QString path; // of the standards file; empty when none was given
        colour::StandardsFile file;
        colour::Result<colour::Colorimeter> colorimeter = colour::Result<colour::Colorimeter>::failure({});
    };
    static std::shared_ptr<const ColourSetup> MakeColourSetup(const QString& path, const colour::StandardsFile& file);

    // What one API call brought back to the script's thread.
    struct CallSeen {
        bool proceed = false; // false: the run has to end (the reason is kept)
        bool busy = false;    // a cleanliness test was already running
        bool completed = false;
        QString refusal; // the table's message for an argument it refused; nothing was sent
        ReplySeen reply;
    };

    // What the run may use, fixed when it begins (so other threads read it without a lock).
    struct MemoryBound {
        MemoryUse baseline;
        qint64 residentGrowth = 0; // the script memory bound
        qint64 mappedGrowth = -1;  // -1: no address-space limit
        // What counts as the script's since the run began.
        qint64 scriptGrowth(const MemoryUse& now) const;
        bool exceeded(const MemoryUse& now) const;
        // What the script may still take at once.
        qint64 room(const MemoryUse& now) const;
    };

    // What a run's script thread shares with the runner. It is the thread's own: the runner lets go of it
    // when it leaves the thread to end by itself, and from then on the thread reaches nothing of the runner.
    struct Run {
        QString path; // as given
        QString absolutePath;
        std::shared_ptr<const ColourSetup> colour; // set before the thread starts
        int apiCalls = 0;                          // on the script's thread only
        MemoryBound memoryBound;                   // set before the thread starts
        std::atomic<int> tid{0};                   // the script thread's, once it runs
        MemoryUse memoryNow() const;
        // The runner while the run is its current one; a call of the API holds the lock while it uses it.
        std::mutex callMutex;
        ScriptRunner* runner = nullptr;
        bool threadDone = false; // under callMutex: the thread has nothing more to do than return
        // The engine, for a stop from another thread.
        std::mutex engineMutex;
        QJSEngine* engine = nullptr;
        bool halt = false; // the engine is to stop: also one that is not made yet
        // What the thread found when its JavaScript returned: an error of the script's own.
        std::mutex endMutex;
        bool error = false;
        ScriptResult errorResult;
        MemoryUse memoryAtEnd; // when the JavaScript returned, before its engine went
        bool refused = false;  // it asked for more than the bound has room for, at once
        ScriptResult refusal;
        void interrupt();
    };

    // --- On the script's thread ---
    static void RunScript(const std::shared_ptr<Run>& run, const QString& source, const QStringList& args,
                          std::uint64_t serial);
    // After the script's code has returned: runs the jobs it queued, and fails the run for a rejection that
    // nobody handled.
    static void RunQueuedJobs(Run& run, QJSEngine& engine, const QJSValue& promises);
    // --- On the script's thread, within a call of the API: each hands its work to the session's thread ---
    // Runs `request` as one command of the session (its argument checked by the table, which names the
    // command `shownName`) and waits for it to finish; `what` names it in a message about its end.
    CallSeen runCommand(const QString& what, const HeadRequest& request, const QString& shownName = {});
    bool pause(int ms);
    void log(const QString& text);
    void failCheck(const QString& message, const QString& stack);
    // Runs `work` on the session's thread; false when the run is being ended and it did not run.
    bool onSessionThread(const std::function<void()>& work);

    // --- On the session's thread ---
    // Whether a command may leave for `what`: false, with the run ended, after stop(), abort() or the end
    // of the connection.
    bool maySend(const QString& what);
    bool finishWait(ReplyWaiter::Outcome outcome, const QString& what, const std::function<void()>& take);
    // What a finished command tells the script: false, with the run ended, when it did not come to its end.
    bool finishCommand(const CommandResult& result, const QString& what, CallSeen& seen);
    // The command the script awaits ends its wait without its reply (abort(), the memory bound).
    void interruptCall();
    // The script's thread has ended (or abort() has joined it): the run's result, and finished().
    void finishRun(std::uint64_t serial);
    // Whether the run has grown past the memory bound (then it is ended with MemoryExceeded).
    bool overMemory();
    void endForMemory(const MemoryUse& now);
    // The current run's memory now (the process's alone when no run is current).
    MemoryUse memoryNow();
    // "the script memory bound of N MiB" (or bytes).
    static QString BoundText(qint64 limitBytes);
    void startMemoryWatch();
    void stopMemoryWatch();
    // Ends the run with `result` (the first reason wins) and stops the JavaScript.
    void end(const ScriptResult& result);
    // Ends the run now: its thread is left to end by itself, and finished() comes before this returns.
    void letGoOfRun();
    bool ending() const { return m_ended; }
    // The script's file and line of a stack trace, skipping the API's own frames.
    static bool PlaceOf(const Run& run, const QString& stack, QString& file, int& line);
    static bool PlaceOfTrace(const Run& run, const QStringList& trace, QString& file, int& line);
    static QString ShownFile(const Run& run, const QString& url);

    Session& m_session;
    ReplyWaiter m_waiter;
    ThreadHandOff m_handOffs{this}; // the calls of the script's thread and the memory watch, run on this one
    int m_replyTimeoutMs = 5000;
    std::shared_ptr<const ColourSetup> m_colour = MakeColourSetup({}, {});
    // On the session's thread:
    bool m_running = false;
    bool m_stopRequested = false;
    bool m_ended = false;
    bool m_inCall = false;                 // a command's reply or a cleanliness test is awaited
    std::function<void()> m_interruptCall; // while a command is awaited: ends its wait as interrupted
    std::uint64_t m_runSerial = 0;
    ScriptResult m_result;
    // The current run and its thread; the pointer is guarded against calls from other threads.
    std::mutex m_runMutex;
    std::shared_ptr<Run> m_run;
    std::thread m_scriptThread;
    std::atomic<bool> m_aborted{false};

    qint64 m_memoryLimitBytes = MemoryLimitFromEnvironment() * 1024 * 1024;
    MemoryBound m_memoryBound;
    std::atomic<bool> m_memoryExceeded{false};
    QElapsedTimer m_memoryChecked; // on the session's thread: when a call last read the process's memory
    std::thread m_memoryWatch;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false; // under m_watchMutex
};

} // namespace drav
