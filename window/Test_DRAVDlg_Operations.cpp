// SPDX-License-Identifier: MIT
// The time-stamped single operations of the "Mostly Used Commands" and "Calibration" groups, and the
// units radios.
#include "window/Test_DRAVDlg.h"

namespace {

const QString kStartedBanner = QStringLiteral("/////////////Periodical Cleanness Test Started///////////\r\n");
const QString kEndedBanner =
    QStringLiteral("//////////////Periodical Cleanness Test Ended////////////////////\r\n");
const QString kTimedOut = QStringLiteral("Timedout!!!\r\n");

} // namespace

// One operation: stamp, frame, counter, log line, send; the line is in the view before the frame leaves.
// Returns what SendCommand returned.
BOOL CTest_DRAVDlg::SendTableCommand(int index, const QString& format, BOOL bExpectReply)
{
    const QString strTime = FormatTimeStamp();
    const QString strFrame = BuildCommandFrame(index);
    m_nLogLine++;
    AddLog(format.arg(strTime, strFrame));
    return SendCommand(bExpectReply, strFrame);
}

void CTest_DRAVDlg::SendStartRun()
{
    SendTableCommand(drav::StartRun, QStringLiteral("(StartRun) %1: %2\r\n"), FALSE);
}

void CTest_DRAVDlg::SendStopRun()
{
    SendTableCommand(drav::StopRun, QStringLiteral("(StopRun) %1: %2\r\n"), TRUE);
    m_bSettleAfterStop = TRUE;
}

void CTest_DRAVDlg::SendRead()
{
    SendTableCommand(drav::Read, QStringLiteral("(Read) %1: %2\r\n"), TRUE);
}

void CTest_DRAVDlg::SendTempVoltage()
{
    // The query's own stamp is taken before any stop-run.
    const QString strTime = FormatTimeStamp();
    if (m_bRunActive) {
        AddLog(kStartedBanner);
        SendStopRun();
    }
    const QString strFrame = BuildCommandFrame(drav::TempVoltage);
    m_nLogLine++;
    AddLog(QStringLiteral("(TEmp&Vol) %1: %2\r\n").arg(strTime, strFrame));
    if (!SendCommand(TRUE, strFrame))
        AddLog(kTimedOut);
    if (m_bRunActive) {
        SendStartRun();
        AddLog(kEndedBanner);
    }
}

void CTest_DRAVDlg::SendStandardizeBlack()
{
    if (!SendTableCommand(drav::StandardizeBlack, QStringLiteral("(DoBlack) %1: %2\r\n"), TRUE))
        AddLog(kTimedOut);
}

void CTest_DRAVDlg::SendStandardizeWhite()
{
    if (!SendTableCommand(drav::StandardizeWhite, QStringLiteral("(DoWhite) %1: %2\r\n"), TRUE))
        AddLog(kTimedOut);
}

void CTest_DRAVDlg::SendStandardizeGreen()
{
    if (!SendTableCommand(drav::StandardizeGreen, QStringLiteral("(DoGreen) %1: %2\r\n"), TRUE))
        AddLog(kTimedOut);
}

void CTest_DRAVDlg::SetUnits(int units)
{
    m_nUnits = units;
    // The list of commands is not refilled: its positions 0..19 still name the newest entries.
    InitCommandList();
}

void CTest_DRAVDlg::OnBnClickedBtnStartRun()
{
    m_bRunActive = TRUE;
    SendStartRun();
}

void CTest_DRAVDlg::OnBnClickedBtnStopRun()
{
    m_bRunActive = FALSE;
    SendStopRun();
}

void CTest_DRAVDlg::OnBnClickedBtnRead()
{
    SendRead();
}

void CTest_DRAVDlg::OnBnClickedBtnVolTemp()
{
    SendTempVoltage();
}

void CTest_DRAVDlg::OnBnClickedBtnBlack()
{
    SendStandardizeBlack();
}

void CTest_DRAVDlg::OnBnClickedBtnWhite()
{
    SendStandardizeWhite();
}

void CTest_DRAVDlg::OnBnClickedBtnGreen()
{
    SendStandardizeGreen();
}

void CTest_DRAVDlg::OnBnClickedRadioInches()
{
    SetUnits(drav::kUnitsInches);
}

void CTest_DRAVDlg::OnBnClickedRadioMetric()
{
    SetUnits(drav::kUnitsMetric);
}
