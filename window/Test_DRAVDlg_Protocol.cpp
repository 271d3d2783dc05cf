// SPDX-License-Identifier: MIT
// The main window's side of the command protocol: framing, the command table, free command entry and
// the product setup download.
#include "window/Test_DRAVDlg.h"

#include "platform/Exceptions.h"
#include "platform/MessageBox.h"
#include "protocol/CommandFrame.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <limits>

#include <chrono>
#include <thread>

QString CTest_DRAVDlg::BuildCommandFrame(int index)
{
    if (index < 0 || index >= m_cmdList.size())
        throw CInvalidArgException("command index outside the table");
    return FrameNextBody(m_cmdList[index].strCmd);
}

QString CTest_DRAVDlg::FrameNextBody(const QString& body)
{
    const QString frame = drav::FrameBody(body, m_nFrameSeq);
    // Past the top the counter restarts at the digit that follows, so the digits never skip.
    m_nFrameSeq = m_nFrameSeq == std::numeric_limits<int>::max() ? drav::SequenceDigit(m_nFrameSeq) : m_nFrameSeq + 1;
    return frame;
}

void CTest_DRAVDlg::InitCommandList()
{
    drav::InsertPredefinedCommands(m_cmdList, m_nUnits);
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
    const QString strSetup = BuildProductSetupFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.downloadPauseMs));
    m_nLogLine++;
    AddLog(QStringLiteral("\t%1").arg(strSetup));
    // Sent bare: no frame, and the frame counter is not touched.
    if (!SendCommand(TRUE, strSetup))
        AddLog(QStringLiteral("Timedout!!!\r\n"));
}

void CTest_DRAVDlg::OnBnClickedChkPredefined()
{
    UpdateData(TRUE);
    m_bUsePredefined = qobject_cast<QAbstractButton*>(GetDlgItem(IDC_CHK_PREDEFINED))->isChecked() ? TRUE : FALSE;
    m_editCommand.ShowWindow(m_bUsePredefined ? SW_HIDE : SW_SHOW);
    m_comboCommands.ShowWindow(m_bUsePredefined ? SW_SHOW : SW_HIDE);
}

void CTest_DRAVDlg::OnBnClickedBtnBuildSend()
{
    const QString strTime = FormatTimeStamp();
    UpdateData(TRUE);

    QString body;
    if (m_bUsePredefined) {
        const int selection = m_comboCommands.GetCurSel();
        if (selection < 0 || selection >= m_cmdList.size())
            throw CInvalidArgException("no predefined command is selected");
        body = m_cmdList[selection].strCmd;
    } else {
        // Only spaces are trimmed: a tab or other white space is part of the command.
        qsizetype first = 0;
        qsizetype last = m_strCommand.size();
        while (first < last && m_strCommand[first] == u' ')
            ++first;
        while (last > first && m_strCommand[last - 1] == u' ')
            --last;
        body = m_strCommand.mid(first, last - first);
    }
    if (body.isEmpty()) {
        AfxMessageBox(QStringLiteral("Please Enter Any Command"), MB_OK);
        return;
    }

    const QString frame = FrameNextBody(body);
    m_nLogLine++;
    AddLog(QStringLiteral("Command %1: %2\r\n").arg(strTime, frame));
    if (!SendCommand(TRUE, frame))
        AddLog(QStringLiteral("Timedout!!!\r\n"));
}
