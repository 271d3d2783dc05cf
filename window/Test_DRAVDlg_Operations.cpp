// SPDX-License-Identifier: MIT
// The time-stamped single operations of the "Mostly Used Commands" and "Calibration" groups, and the
// units radios: each is the session's operation of the same name.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"
#include "protocol/CommandLabels.h"

namespace {
using drav::HeadOperation;
using drav::HeadRequest;
} // namespace

void CTest_DRAVDlg::RunOnHead(const HeadRequest& request)
{
    m_session.run(request).onFinished(this, [this](const drav::CommandResult& result) { ShowCommandResult(result); });
}

void CTest_DRAVDlg::ShowCommandResult(const drav::CommandResult& result)
{
    // The log lines and the send's error box are the session's. A click the session refused (the head's
    // queue is full) never ran and left no line: a box says why, as for a command the link cannot carry.
    if (result.outcome == drav::CommandResult::Outcome::Refused) {
        AfxMessageBox(result.reason, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // A tile distance query, typed or picked, also fills the command box.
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

// Each operation is the session's command: a click while another command is under way waits behind it,
// and one without a connection is logged and fails with the system's reason, as a send always did.
void CTest_DRAVDlg::SendStartRun()
{
    RunOnHead({HeadOperation::StartRun, {}});
}

void CTest_DRAVDlg::SendStopRun()
{
    RunOnHead({HeadOperation::StopRun, {}});
}

void CTest_DRAVDlg::SendRead()
{
    RunOnHead({HeadOperation::Read, {}});
}

void CTest_DRAVDlg::SendTempVoltage()
{
    RunOnHead({HeadOperation::TempVoltage, {}});
}

void CTest_DRAVDlg::SendStandardizeBlack()
{
    RunOnHead({HeadOperation::StandardizeBlack, {}});
}

void CTest_DRAVDlg::SendStandardizeWhite()
{
    RunOnHead({HeadOperation::StandardizeWhite, {}});
}

void CTest_DRAVDlg::SendStandardizeGreen()
{
    RunOnHead({HeadOperation::StandardizeGreen, {}});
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
