// SPDX-License-Identifier: MIT
// OK: the console's one orderly way out; Esc and the close box, which end at once and keep an unsaved log
// in its journal.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"
#include "window/LogFindBar.h"
#include "window/LogListView.h"

void CTest_DRAVDlg::OnBnClickedOk()
{
    // The close pause runs: the window ends when it does.
    if (m_bClosing)
        return;
    // A running script ends first, with its end line before the close's questions and frames.
    EndScriptBeforeClose();
    const int answer = m_bLogSaved
        ? MessageBox(this, QStringLiteral("Do you want to Close?"), QStringLiteral("Notice"), MB_OKCANCEL)
        : MessageBox(this, QStringLiteral("Do you want save the log and Close?"), QStringLiteral("Notice"),
                     MB_YESNOCANCEL);
    if (answer == IDCANCEL)
        return;
    // The close needs the save's outcome: it is written to its end here.
    FinishSaveNow();
    if (answer == IDYES) {
        SaveLog();
        FinishSaveNow();
    }
    // Decided before the close flow's own line: the journal goes with a log that is saved or that the user
    // chose not to save; a save that failed leaves it for the next start, as Esc does.
    const bool keepJournal = !m_bLogSaved && answer != IDNO;

    // A Connect still under way is given up; nothing is sent on a connection that is not open.
    m_session.abortConnect();
    if (!m_session.isConnected()) {
        FinishOk(keepJournal);
        return;
    }
    // Remote mode off, the close pause, shut-down and close; afterwards the console holds no connection,
    // so a second OK (after a failed read-back) has nothing to close. The pause is a timer: the window is
    // drawn and Esc still ends it meanwhile, but it takes no command.
    m_bClosing = true;
    // Settled now: Esc during the pause ends the window at once but does not overturn this answer.
    m_logStore.keepJournalAtEnd(keepJournal);
    HoldCommandInput(true);
    connect(
        &m_session, &drav::Session::closed, this,
        [this, keepJournal] {
            m_bClosing = false;
            HoldCommandInput(false);
            FinishOk(keepJournal);
        },
        Qt::SingleShotConnection);
    m_session.closeConnection();
}

void CTest_DRAVDlg::FinishOk(bool keepJournal)
{
    CDialog::OnOK();
    if (result() == IDOK)
        m_logStore.keepJournalAtEnd(keepJournal);
}

void CTest_DRAVDlg::HoldCommandInput(bool hold)
{
    // Every control that sends or changes what is sent; the log, its find bar and Esc stay usable.
    if (hold) {
        m_heldControls.clear();
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child == m_pFindBar || child == logView() || !child->isEnabled())
                continue;
            child->setEnabled(false);
            m_heldControls.append(child);
        }
        return;
    }
    for (const QPointer<QWidget>& child : std::exchange(m_heldControls, {}))
        if (child)
            child->setEnabled(true);
}

void CTest_DRAVDlg::OnCancel()
{
    // A running script is ended before the window, so that it sends nothing while the window goes.
    EndScriptBeforeClose();
    // A save under way is written to its end: what the user asked to save is not cut short.
    FinishSaveNow();
    // Ending at once loses no more than a crash: an unsaved log stays in its journal, and the next start
    // offers it. A saved or cleared one goes. During OK's close pause the close flow has decided already
    // (the remote-mode-off line leaves the view unsaved even when the user saved or declined to).
    if (!m_bClosing)
        m_logStore.keepJournalAtEnd(!m_bLogSaved);
    CDialog::OnCancel();
}
