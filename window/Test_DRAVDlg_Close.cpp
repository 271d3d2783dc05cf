// SPDX-License-Identifier: MIT
// OK: the console's one orderly way out; Esc and the close box, which end at once and keep an unsaved log
// in its journal.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"

void CTest_DRAVDlg::OnBnClickedOk()
{
    // A running script ends first, with its end line before the close's questions and frames.
    EndScriptBeforeClose();
    const int answer = m_bLogSaved
        ? MessageBox(this, QStringLiteral("Do you want to Close?"), QStringLiteral("Notice"), MB_OKCANCEL)
        : MessageBox(this, QStringLiteral("Do you want save the log and Close?"), QStringLiteral("Notice"),
                     MB_YESNOCANCEL);
    if (answer == IDCANCEL)
        return;
    if (answer == IDYES)
        SaveLog();
    // Decided before the close flow's own line: the journal goes with a log that is saved or that the user
    // chose not to save; a save that failed leaves it for the next start, as Esc does.
    const bool keepJournal = !m_bLogSaved && answer != IDNO;

    // A Connect still under way is given up; nothing is sent on a connection that is not open.
    m_session.abortConnect();
    // Remote mode off, the close pause, shut-down and close; afterwards the console holds no connection,
    // so a second OK (after a failed read-back) has nothing to close.
    m_session.closeConnection();

    CDialog::OnOK();
    if (result() == IDOK)
        m_logStore.keepJournalAtEnd(keepJournal);
}

void CTest_DRAVDlg::OnCancel()
{
    // A running script is ended before the window, so that it sends nothing while the window goes.
    EndScriptBeforeClose();
    // Ending at once loses no more than a crash: an unsaved log stays in its journal, and the next start
    // offers it. A saved or cleared one goes.
    m_logStore.keepJournalAtEnd(!m_bLogSaved);
    CDialog::OnCancel();
}
