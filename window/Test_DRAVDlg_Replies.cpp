// SPDX-License-Identifier: MIT
// What the main window does with each reply the session delivers: the derived tile commands.
#include "window/Test_DRAVDlg.h"

#include "protocol/MeasurementDecode.h"

void CTest_DRAVDlg::OnReplyReceived()
{
    // The session has logged the reply. After a tile distance query typed as free text, the reply's
    // nine characters from position 6 make the matching standardize command, ready for Build and Send.
    if (m_strCommand.compare(u"Q12002", Qt::CaseInsensitive) == 0) {
        m_strWhiteStdCmd = QStringLiteral("I1") + m_strReply.mid(6, 9);
        m_editCommand.SetWindowText(m_strWhiteStdCmd);
    }
    if (m_strCommand.compare(u"Q12001", Qt::CaseInsensitive) == 0) {
        m_strGreenStdCmd = QStringLiteral("H") + m_strReply.mid(6, 9);
        m_editCommand.SetWindowText(m_strGreenStdCmd);
    }
}

void CTest_DRAVDlg::OnMeasurementDecode()
{
    m_strMeasReply = m_strReply;
    const auto values = drav::DecodeMeasurement(m_strMeasReply, m_strMeasPrefix);
    if (!values)
        return;
    emit measurementDecoded(*values, m_strMeasReply);
}
