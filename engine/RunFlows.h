// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

#include <array>

namespace drav {

// The banners around a stop and restart of an active measurement run.
QString RunStoppedBanner();
QString RunRestartedBanner();

// One step of the cleanliness test: the command it sends, its log line and whether the replies that
// follow wait a moment (the paddle needs the time).
struct CleanlinessStep {
    int number;             // 1 to 9
    int entry;              // index into the command table
    const char16_t* format; // log line, %1 the frame
    bool pause;
};

// The nine-step cleanliness test as plain state: what happens at each step and on the next reply.
// The session runs one step per reply of the head; a run that is active is stopped first (step 0)
// and started again after step 9 (step 10).
class CleanlinessSequence {
public:
    static const std::array<CleanlinessStep, 9>& Steps();

    // What running step `step` does, given whether a measurement run is active.
    struct Plan {
        bool stopRunFirst = false;             // started banner, then a stop-run; step 1 follows its reply
        const CleanlinessStep* send = nullptr; // the step's command
        bool restartRun = false;               // a start-run, then the ended banner
        bool finished = false;                 // the sequence is over after this
        int nextStep = -1;                     // the step that the next reply runs; -1 leaves it as it is
    };
    static Plan PlanStep(int step, bool runActive);
};

// Get Vol && Temp: with a run active the run is stopped around the query and started again.
enum class VolTempAction { StartedBanner, StopRun, Query, StartRun, EndedBanner };
QList<VolTempAction> PlanVolTemp(bool runActive);

} // namespace drav
