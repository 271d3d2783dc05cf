// SPDX-License-Identifier: MIT
// Connect, the one sending path and the "Error" box of the main window.
#include "window/Test_DRAVDlg.h"

#include "platform/MessageBox.h"
#include "protocol/SystemError.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// connect() with a limit: a connection attempt that nobody answers gives up after `timeoutMs`
// (as the desktop this console comes from does after about 20 s) instead of after minutes.
// Returns 0 or the error code.
int connectWithTimeout(int socket, const sockaddr_in& address, int timeoutMs)
{
    const int flags = ::fcntl(socket, F_GETFL, 0);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd pending{socket, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&pending, 1, timeoutMs);
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = errno;
            } else {
                socklen_t length = sizeof error;
                if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
    }
    ::fcntl(socket, F_SETFL, flags);
    return error;
}

} // namespace

void CTest_DRAVDlg::OnBnClickedBtnConnect()
{
    UpdateData(TRUE);

    // A new connection replaces the current one: its receiver ends and its socket closes first, so
    // that no connection is left open and out of reach and no two receivers share a socket.
    StopReceiver();
    if (m_sock != INVALID_SOCKET)
        CloseSocket(false);

    m_sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_sock == INVALID_SOCKET) {
        ReportLastError();
        return;
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(m_nPort & 0xFFFF));
    address.sin_addr.s_addr = ::inet_addr(m_strIPAddress.toLatin1().constData());

    if (const int error = connectWithTimeout(m_sock, address, m_timings.connectTimeoutMs)) {
        // The socket of a failed attempt is closed at once; nothing else changes.
        ::close(m_sock);
        m_sock = INVALID_SOCKET;
        ReportError(error);
        return;
    }

    AfxMessageBox(QStringLiteral("Successfully Connected"));

    m_bConnected = TRUE;

    const int socket = m_sock;
    m_windowQueue.reset();
    m_receiver.start([this, socket](ReceiverThread& thread) { ReceiveThreadProc(thread, socket); });

    const QString strFrame = BuildCommandFrame(drav::RemoteModeOn);
    const QString strTime = FormatTimeStamp();
    m_nLogLine++;
    AddLog(QStringLiteral("(Remote Mode) %1: %2\r\n").arg(strTime, strFrame));
    if (!SendCommand(TRUE, strFrame))
        AddLog(QStringLiteral("Timedout!!!\r\n"));
}

BOOL CTest_DRAVDlg::SendCommand(BOOL bExpectReply, QString frame)
{
    m_bAwaitingReply = bExpectReply;
    // One byte per character; a character beyond Latin-1 goes out as "?", so N characters are N bytes.
    const QByteArray bytes = frame.toLatin1();
    const ssize_t sent = ::send(m_sock, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    if (sent != ssize_t(bytes.size())) {
        // A short send leaves errno alone; say so rather than show a stale text.
        ReportError(sent < 0 ? errno : EMSGSIZE);
    }
    return TRUE;
}

void CTest_DRAVDlg::ReportLastError()
{
    ReportError(errno);
}

void CTest_DRAVDlg::ReportError(int error)
{
    MessageBox(this, SystemErrorText(error), QStringLiteral("Error"), MB_ICONINFORMATION | MB_OK);
}

void CTest_DRAVDlg::StopReceiver()
{
    // Cancel first: the receiver may be waiting for the window in a hand-off right now.
    m_windowQueue.cancel();
    m_receiver.stop();
    m_windowQueue.reset();
}

void CTest_DRAVDlg::CloseSocket(bool reportFailures)
{
    if (::close(m_sock) != 0 && reportFailures)
        ReportLastError();
    m_sock = INVALID_SOCKET;
}
