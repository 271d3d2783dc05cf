// SPDX-License-Identifier: MIT
#include "engine/RunFlows.h"

#include "protocol/CommandTable.h"

namespace drav {

// Plans the cleanliness test and the query around an active run as plain data; nothing is sent
// here. PlanStep() keeps no state between calls: the caller carries out the plan and passes its
// nextStep back in on the next reply.
QString RunStoppedBanner()
{
    return QStringLiteral("/////////////Periodical Cleanness Test Started///////////\r\n");
}

QString RunRestartedBanner()
{
    return QStringLiteral("//////////////Periodical Cleanness Test Ended////////////////////\r\n");
}

const std::array<CleanlinessStep, 9>& CleanlinessSequence::Steps()
{
    static const std::array<CleanlinessStep, 9> steps = {{
        {1, RemoteModeOn, u"(REmote ON): %1\r\n", false},
        {2, TempVoltage, u"(TEmp&Vol): %1\r\n", false},
        {3, PaddleInEnable, u"(PaddleIn Enable): %1\r\n", true},
        {4, PaddleInDisable, u"(PaddleIn Disable): %1\r\n", false},
        {5, Read, u"(Single Read): %1\r\n", false},
        {6, CleanlinessHeight, u"(SWM_Cleanliness_afterread_height): %1\r\n", false},
        {7, PaddleOutEnable, u"(PaddleOut-Enable): %1\r\n", true},
        {8, PaddleOutDisable, u"(PaddleOut- Disable): %1\r\n", false},
        {9, CleanlinessHeight, u"(SWM_Cleanliness_height After paddle Out): %1\r\n", false},
    }};
    return steps;
}

// With a run active, step 0 only stops it and the commands begin at step 1. Without one, step 0
// becomes step 1 in the same call, so its plan already has a command and nextStep 2.
CleanlinessSequence::Plan CleanlinessSequence::PlanStep(int step, bool runActive)
{
    Plan plan;
    if (step == 0 && runActive) {
        plan.stopRunFirst = true;
        plan.nextStep = 1;
        return plan;
    }
    if (step == 0)
        step = 1;
    if (step >= 1 && step <= int(Steps().size())) {
        // Step 9 takes element 8 and gives nextStep 10, so the sequence finishes one reply after
        // its last command.
        plan.send = &Steps()[size_t(step - 1)];
        plan.nextStep = step + 1;
        return plan;
    }
    // Step 10 restarts the run when one was active; any other number ends a sequence that has none.
    if (step == 10) {
        // The caller must still pass true here for the run that step 0 stopped, or it is not
        // restarted.
        plan.restartRun = runActive;
        plan.nextStep = 11;
    }
    plan.finished = true;
    return plan;
}

QList<VolTempAction> PlanVolTemp(bool runActive)
{
    if (!runActive)
        return {VolTempAction::Query};
    return {VolTempAction::StartedBanner, VolTempAction::StopRun, VolTempAction::Query, VolTempAction::StartRun,
            VolTempAction::EndedBanner};
}

} // namespace drav
