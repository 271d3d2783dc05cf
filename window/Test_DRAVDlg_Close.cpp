// SPDX-License-Identifier: MIT
// OK: the console's one orderly way out.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

void CTest_DRAVDlg::OnBnClickedOk()
{
    const int answer = m_bLogSaved
        ? MessageBox(this, QStringLiteral("Do you want to Close?"), QStringLiteral("Notice"), MB_OKCANCEL)
        : MessageBox(this, QStringLiteral("Do you want save the log and Close?"), QStringLiteral("Notice"),
                     MB_YESNOCANCEL);
    if (answer == IDCANCEL)
        return;
    if (answer == IDYES)
        SaveLog();

    if (m_bConnected == 1) {
        const QString strFrame = BuildCommandFrame(drav::RemoteModeOff);
        m_nLogLine++;
        AddLog(QStringLiteral("(Remote Mode off): %1\r\n").arg(strFrame));
        if (!SendCommand(TRUE, strFrame))
            AddLog(QStringLiteral("Timedout!!!\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.closePauseMs));
        if (::shutdown(m_sock, SHUT_RDWR) != 0)
            ReportLastError();
        // The receiver ends before its socket is closed, so it never reads from a reused descriptor.
        StopReceiver();
        if (::close(m_sock) != 0)
            ReportLastError();
        // A second OK after a failed read-back finds no socket, and each of its calls says so.
        m_sock = INVALID_SOCKET;
    }

    CDialog::OnOK();
}
