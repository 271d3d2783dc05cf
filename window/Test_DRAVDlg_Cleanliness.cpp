// SPDX-License-Identifier: MIT
// The cleanliness test by button or every N minutes; the steps themselves are the session's.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"
#include "window/res/Resource.h"

#include <QAbstractButton>

void CTest_DRAVDlg::StartCleanTimer()
{
    auto* box = qobject_cast<QAbstractButton*>(GetDlgItem(IDC_CHK_CLEAN_TIMER));
    QWidget* button = GetDlgItem(IDC_BTN_CLEANLINESS);
    if (!UpdateData(TRUE)) {
        // The click is undone with the read-back: the box shows what the timer does, which is unchanged.
        box->setChecked(IsTimerActive(CLEAN_TIMER_ID));
        return;
    }
    m_bCleanTimer = box->isChecked() ? TRUE : FALSE;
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
            button->setEnabled(!IsScriptRunning());
            return;
        }
        SetTimer(CLEAN_TIMER_ID, UINT(qint64(m_nCleanInterval) * m_session.timings.cleanTimerUnitMs));
        button->setEnabled(false);
    } else {
        KillTimer(CLEAN_TIMER_ID);
        // A script owns the head until it ends; the button comes back then.
        button->setEnabled(!IsScriptRunning());
    }
}

void CTest_DRAVDlg::OnBnClickedBtnCleanliness()
{
    if (IsScriptRunning()) {
        AfxMessageBox(QStringLiteral("A script is running. Start the cleanliness test when the script has ended."),
                      MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // The session's command: after one under way; a click while the test runs begins it again at once.
    RunOnHead(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
}

void CTest_DRAVDlg::OnTimer(UINT_PTR)
{
    // A tick while a sequence or a script still runs is skipped, so a slow head still completes its
    // sequences and a script's exchange is never cut into. A step that gets no reply within the session's
    // limit ends its sequence, so one missing reply never makes every later tick a skipped one.
    m_session.cleanlinessTimerTick();
}
