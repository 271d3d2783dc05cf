// SPDX-License-Identifier: MIT
// The time-stamped single operations of the "Mostly Used Commands" and "Calibration" groups, and the
// units radios: each is the session's operation of the same name.
#include "window/Test_DRAVDlg.h"

void CTest_DRAVDlg::SendStartRun()
{
    m_session.sendStartRun();
}

void CTest_DRAVDlg::SendStopRun()
{
    m_session.sendStopRun();
}

void CTest_DRAVDlg::SendRead()
{
    m_session.sendRead();
}

void CTest_DRAVDlg::SendTempVoltage()
{
    m_session.sendTempVoltage();
}

void CTest_DRAVDlg::SendStandardizeBlack()
{
    m_session.sendStandardizeBlack();
}

void CTest_DRAVDlg::SendStandardizeWhite()
{
    m_session.sendStandardizeWhite();
}

void CTest_DRAVDlg::SendStandardizeGreen()
{
    m_session.sendStandardizeGreen();
}

void CTest_DRAVDlg::SetUnits(int units)
{
    // The list of commands is not refilled: its positions 0..19 still name the newest entries.
    m_session.setUnits(units);
}

void CTest_DRAVDlg::OnBnClickedBtnStartRun()
{
    SendStartRun();
}

void CTest_DRAVDlg::OnBnClickedBtnStopRun()
{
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
