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
    const QString folder = LogFolderPath();
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(folderName.constData(), &info) != 0) {
        if (::mkdir(folderName.constData(), 0777) != 0) {
            AfxMessageBox(QStringLiteral("Failed to Create Log File"), MB_ICONEXCLAMATION | MB_OK);
            return;
        }
    }
    const QString path = folder + QStringLiteral("/DRAVLog.txt");

    const std::time_t now = std::time(nullptr);
    const QString date = FormatLogDate(now);
    const QByteArray block = drav::LogBlockBytes(m_richLog.GetWindowText(), date);
    if (const QString reason = drav::AppendToLogFile(path, block); !reason.isEmpty()) {
        // Nothing was written anywhere, and the view stays marked unsaved.
        AfxMessageBox(QStringLiteral("The log could not be saved to %1: %2").arg(path, reason),
                      MB_ICONEXCLAMATION | MB_OK);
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
