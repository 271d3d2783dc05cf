// SPDX-License-Identifier: MIT
// The log view of the main window: numbered lines appended at the end.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"
#include "protocol/LogFormat.h"

void CTest_DRAVDlg::AddLog(const QString& text)
{
    // The session numbers the line and reports it back to OnLogLine, as it does its own lines.
    m_session.addLog(text);
}

void CTest_DRAVDlg::OnLogLine(const drav::LogLine& line)
{
    // The line goes to the very end whatever the user clicked or selected; the view follows it there
    // at its next frame, so a burst of replies costs one repaint.
    m_logStore.append(line.formatted());
    m_bLogSaved = FALSE;
}

void CTest_DRAVDlg::ReportJournalFailure(const QString& message)
{
    AfxMessageBox(message, MB_ICONEXCLAMATION | MB_OK);
}

QString CTest_DRAVDlg::FormatTimeStamp() const
{
    return drav::Session::timeStamp();
}

QString CTest_DRAVDlg::FormatLogDate(std::time_t when)
{
    std::tm local{};
    if (!localtime_r(&when, &local))
        return {};
    return drav::FormatLogDate(local);
}
