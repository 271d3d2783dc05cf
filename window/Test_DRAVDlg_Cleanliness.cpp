// SPDX-License-Identifier: MIT
// The cleanliness test: nine commands, one per reply of the head, with a running measurement stopped
// before and started again after; by button or every N minutes.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"
#include "window/res/Resource.h"

#include <QAbstractButton>

#include <array>

namespace {

struct CleanStep {
    int entry;         // index into the command table
    const char16_t* text;
    bool timeoutLine;  // a send reported without reply logs "Timedout!!!"
    bool pause;        // the receiver waits after the send
};

// Steps 1 to 9, in order.
constexpr std::array<CleanStep, 9> kSteps = {{
    {drav::RemoteModeOn, u"(REmote ON): %1\r\n", false, false},
    {drav::TempVoltage, u"(TEmp&Vol): %1\r\n", true, false},
    {drav::PaddleInEnable, u"(PaddleIn Enable): %1\r\n", true, true},
    {drav::PaddleInDisable, u"(PaddleIn Disable): %1\r\n", true, false},
    {drav::Read, u"(Single Read): %1\r\n", true, false},
    {drav::CleanlinessHeight, u"(SWM_Cleanliness_afterread_height): %1\r\n", true, false},
    {drav::PaddleOutEnable, u"(PaddleOut-Enable): %1\r\n", true, true},
    {drav::PaddleOutDisable, u"(PaddleOut- Disable): %1\r\n", true, false},
    {drav::CleanlinessHeight, u"(SWM_Cleanliness_height After paddle Out): %1\r\n", true, false},
}};

const QString kStartedBanner = QStringLiteral("/////////////Periodical Cleanness Test Started///////////\r\n");
const QString kEndedBanner =
    QStringLiteral("//////////////Periodical Cleanness Test Ended////////////////////\r\n");

} // namespace

void CTest_DRAVDlg::StartCleanTimer()
{
    UpdateData(TRUE);
    auto* box = qobject_cast<QAbstractButton*>(GetDlgItem(IDC_CHK_CLEAN_TIMER));
    m_bCleanTimer = box->isChecked() ? TRUE : FALSE;
    QWidget* button = GetDlgItem(IDC_BTN_CLEANLINESS);
    if (m_bCleanTimer) {
        // 0 would start sequences back to back, and above the limit the period no longer fits the timer.
        if (m_nCleanInterval < 1 || m_nCleanInterval > kMaxCleanIntervalMinutes) {
            AfxMessageBox(QStringLiteral("The cleanliness interval must be a whole number of minutes from 1 to %1; "
                                         "the timer was not started.")
                              .arg(kMaxCleanIntervalMinutes),
                          MB_ICONEXCLAMATION | MB_OK);
            box->setChecked(false);
            m_bCleanTimer = FALSE;
            KillTimer(CLEAN_TIMER_ID);
            button->setEnabled(true);
            return;
        }
        SetTimer(CLEAN_TIMER_ID, UINT(qint64(m_nCleanInterval) * m_timings.cleanTimerUnitMs));
        button->setEnabled(false);
    } else {
        KillTimer(CLEAN_TIMER_ID);
        button->setEnabled(true);
    }
}

void CTest_DRAVDlg::OnBnClickedBtnCleanliness()
{
    RunCleanlinessStep(0);
}

void CTest_DRAVDlg::OnTimer(UINT_PTR)
{
    RunCleanlinessStep(0);
}

int CTest_DRAVDlg::RunCleanlinessStep(int step)
{
    m_bCleanInProgress = TRUE;
    if (step == 0) {
        m_nCleanStep = 0;
        if (m_bRunActive) {
            AddLog(kStartedBanner);
            SendStopRun();
            // Step 1 follows the stop-run's reply and the settle pause.
            m_nCleanStep = 1;
            return 0;
        }
        step = 1;
    }
    if (step >= 1 && step <= int(kSteps.size())) {
        const CleanStep& s = kSteps[size_t(step - 1)];
        m_nCleanStep = step;
        const QString strFrame = BuildCommandFrame(s.entry);
        m_nLogLine++;
        AddLog(QString::fromUtf16(s.text).arg(strFrame));
        if (!SendCommand(TRUE, strFrame) && s.timeoutLine)
            AddLog(QStringLiteral("Timedout!!!\r\n"));
        m_nCleanStep = step + 1;
        return s.pause ? m_timings.cleanStepPauseMs : 0;
    }
    if (step == 10) {
        m_nCleanStep = 10;
        if (m_bRunActive) {
            SendStartRun();
            AddLog(kEndedBanner);
        }
        m_nCleanStep = 11;
    }
    // Step 10, or a step number that no sequence has: the sequence is over.
    m_bCleanInProgress = FALSE;
    return 0;
}
