// SPDX-License-Identifier: MIT
// Save Log and Clear Log.
#include "window/Test_DRAVDlg.h"

#include "protocol/LogFile.h"
#include "platform/MessageBox.h"

#include <QFile>
#include <QPlainTextEdit>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

QString CTest_DRAVDlg::LogFolderPath()
{
    // The user's home directory stands where the system drive's root stood.
    QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.isEmpty()) {
        if (const passwd* pw = ::getpwuid(::getuid()))
            home = QString::fromLocal8Bit(pw->pw_dir);
    }
    return home + QStringLiteral("/Aldervane");
}

void CTest_DRAVDlg::SaveLog()
{
    const std::time_t now = std::time(nullptr);
    const QString date = FormatLogDate(now);
    const QByteArray block = drav::LogBlockBytes(m_richLog.GetWindowText(), date);
    // The folder is made when missing; neither it nor the file is reached through a symbolic link or
    // in a place another user can write. A refusal names the path and the reason.
    if (const QString refused = drav::AppendToLogFileInFolder(LogFolderPath(), QStringLiteral("DRAVLog.txt"), block);
        !refused.isEmpty()) {
        // Nothing was written anywhere, and the view stays marked unsaved.
        AfxMessageBox(refused, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    m_bLogSaved = TRUE;
}

void CTest_DRAVDlg::ClearLog()
{
    if (MessageBox(this, QStringLiteral("Do You want to Clear the log?"), QStringLiteral("Warning"), MB_YESNO) != IDYES)
        return;
    m_richLog.control()->clear();
    m_bLogSaved = TRUE;
}
