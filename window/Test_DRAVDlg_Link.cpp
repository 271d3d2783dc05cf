// SPDX-License-Identifier: MIT
// Connect, the one sending path and the "Error" box of the main window.
#include "window/Test_DRAVDlg.h"

#include "platform/DataExchange.h"
#include "platform/MessageBox.h"
#include "protocol/SystemError.h"
#include "window/res/Resource.h"

#include <cerrno>

void CTest_DRAVDlg::OnBnClickedBtnConnect()
{
    // A field that fails its read-back stops the Connect: the box and the focus are all that happen.
    if (!UpdateData(TRUE))
        return;
    // The range is checked on the number as typed: 65537 or 2^32 + 1 is no port, not port 1.
    const auto typed = ParseLeadingIntegerUnfolded(GetDlgItem(IDC_EDIT_PORT)->property("text").toString());
    if (!typed || *typed < 1 || *typed > 65535) {
        AfxMessageBox(QStringLiteral("The port must be a whole number from 1 to 65535."), MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // The attempt runs while the window answers; another Connect replaces it, and a working
    // connection stays in use until the new one is open. Then the old head gets the remote-mode-off
    // frame and is closed without the close pause: the window does not wait for it.
    m_session.connectToHead(m_strIPAddress, m_nPort);
}

void CTest_DRAVDlg::OnSessionConnected()
{
    // The session opens the receiver and sends the remote-mode frame once this returns.
    AfxMessageBox(QStringLiteral("Successfully Connected"));
}

void CTest_DRAVDlg::OnSessionConnectFailed(int, const QString& text)
{
    ReportErrorText(text);
}

void CTest_DRAVDlg::ReportErrorText(const QString& text)
{
    MessageBox(this, text, QStringLiteral("Error"), MB_ICONINFORMATION | MB_OK);
}
