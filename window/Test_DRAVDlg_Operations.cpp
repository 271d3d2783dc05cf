// SPDX-License-Identifier: MIT
// The time-stamped single operations of the "Mostly Used Commands" and "Calibration" groups, and the
// units radios: each is the session's operation of the same name.
#include "window/Test_DRAVDlg.h"

#include "protocol/CommandLabels.h"

namespace {
using drav::HeadOperation;
using drav::HeadRequest;
} // namespace

bool CTest_DRAVDlg::RunOnHead(const HeadRequest& request)
{
    if (!m_session.isReady() || m_session.state() == drav::Session::ConnectionState::Closing
        || m_session.commandRunning() || m_session.commandsWaiting() > 0)
        return false;
    m_session.run(request).onFinished(this, [this](const drav::CommandResult& result) { ShowCommandResult(result); });
    return true;
}

void CTest_DRAVDlg::ShowCommandResult(const drav::CommandResult& result)
{
    // The log lines are the session's; a tile distance query, typed or picked, also fills the command box.
    if (!result.done())
        return;
    const HeadRequest& request = result.request;
    if (request.operation == HeadOperation::Free) {
        DeriveTileCommand(request.argument, result.lastReply());
    } else if (request.operation == HeadOperation::Predefined) {
        const QList<drav::CommandEntry>& table = m_session.commandList();
        if (const qsizetype entry = drav::FindPredefinedCommand(table, request.argument); entry >= 0)
            DeriveTileCommand(table[entry].strCmd, result.lastReply());
    }
}

// Each operation runs as the session's command when the head is free; a click while another command is
// under way, or without a connection, sends at once as the console always did.
void CTest_DRAVDlg::SendStartRun()
{
    if (!RunOnHead({HeadOperation::StartRun, {}}))
        m_session.sendStartRun();
}

void CTest_DRAVDlg::SendStopRun()
{
    if (!RunOnHead({HeadOperation::StopRun, {}}))
        m_session.sendStopRun();
}

void CTest_DRAVDlg::SendRead()
{
    if (!RunOnHead({HeadOperation::Read, {}}))
        m_session.sendRead();
}

void CTest_DRAVDlg::SendTempVoltage()
{
    if (!RunOnHead({HeadOperation::TempVoltage, {}}))
        m_session.sendTempVoltage();
}

void CTest_DRAVDlg::SendStandardizeBlack()
{
    if (!RunOnHead({HeadOperation::StandardizeBlack, {}}))
        m_session.sendStandardizeBlack();
}

void CTest_DRAVDlg::SendStandardizeWhite()
{
    if (!RunOnHead({HeadOperation::StandardizeWhite, {}}))
        m_session.sendStandardizeWhite();
}

void CTest_DRAVDlg::SendStandardizeGreen()
{
    if (!RunOnHead({HeadOperation::StandardizeGreen, {}}))
        m_session.sendStandardizeGreen();
}

void CTest_DRAVDlg::SetUnits(int units)
{
    // The radios send nothing: they choose the units of the table's next set. The list of commands is not
    // refilled: its positions 0..19 still name the newest entries.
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
