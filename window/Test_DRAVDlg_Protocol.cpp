// SPDX-License-Identifier: MIT
// The main window's side of the command protocol: framing, the command table, free command entry and
// the product setup download.
#include "window/Test_DRAVDlg.h"

#include "platform/Exceptions.h"
#include "platform/MessageBox.h"
#include "protocol/CommandFrame.h"
#include "window/res/Resource.h"

#include <QAbstractButton>

QString CTest_DRAVDlg::BuildCommandFrame(int index)
{
    // The session checks the index; the window reports it as its own kind of error.
    try {
        return m_session.buildCommandFrame(index);
    } catch (const std::out_of_range&) {
        throw CInvalidArgException("command index outside the table");
    }
}

void CTest_DRAVDlg::InitCommandList()
{
    // The units that the radio buttons show at start-up.
    m_session.initCommandList(m_nUnitsRadio == 0 ? drav::kUnitsInches : drav::kUnitsMetric);
}

void CTest_DRAVDlg::InitProductSetup()
{
    drav::ResetProductSetup(m_prodSetup);
}

QString CTest_DRAVDlg::BuildProductSetupFrame() const
{
    return drav::EncodeProductSetup(m_prodSetup);
}

void CTest_DRAVDlg::OnBnClickedBtnDownloadSetup()
{
    InitProductSetup();
    // Behind a command under way (a download in its pause among them), the text waits its turn and then
    // its own pause.
    RunOnHead({drav::HeadOperation::DownloadSetup, BuildProductSetupFrame()});
}

void CTest_DRAVDlg::OnBnClickedChkPredefined()
{
    if (!UpdateData(TRUE)) {
        // The click is undone with the read-back: the box matches the field that is shown.
        qobject_cast<QAbstractButton*>(GetDlgItem(IDC_CHK_PREDEFINED))->setChecked(m_bUsePredefined);
        return;
    }
    m_bUsePredefined = qobject_cast<QAbstractButton*>(GetDlgItem(IDC_CHK_PREDEFINED))->isChecked() ? TRUE : FALSE;
    m_editCommand.ShowWindow(m_bUsePredefined ? SW_HIDE : SW_SHOW);
    m_comboCommands.ShowWindow(m_bUsePredefined ? SW_SHOW : SW_HIDE);
}

void CTest_DRAVDlg::OnBnClickedBtnBuildSend()
{
    if (!UpdateData(TRUE))
        return;

    QString body;
    drav::HeadRequest request;
    if (m_bUsePredefined) {
        const int selection = m_comboCommands.GetCurSel();
        if (selection < 0 || selection >= m_session.commandList().size())
            throw CInvalidArgException("no predefined command is selected");
        const drav::CommandEntry& entry = m_session.commandList()[selection];
        body = entry.strCmd;
        request = {drav::HeadOperation::Predefined, entry.strName};
    } else {
        // Only spaces are trimmed: a tab or other white space is part of the command.
        qsizetype first = 0;
        qsizetype last = m_strCommand.size();
        while (first < last && m_strCommand[first] == u' ')
            ++first;
        while (last > first && m_strCommand[last - 1] == u' ')
            --last;
        body = m_strCommand.mid(first, last - first);
        request = {drav::HeadOperation::Free, body};
    }
    if (body.isEmpty()) {
        AfxMessageBox(QStringLiteral("Please Enter Any Command"), MB_OK);
        return;
    }
    // A character the link cannot carry refuses the command: nothing is logged or sent.
    if (const QString refused = drav::Session::UncarriableCommandText(body); !refused.isEmpty()) {
        AfxMessageBox(refused, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    RunOnHead(request);
}
