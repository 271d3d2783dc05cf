// SPDX-License-Identifier: MIT
// Save Log and Clear Log, and the logs that a console which did not end normally left behind.
#include "window/Test_DRAVDlg.h"

#include "engine/LogJournal.h"
#include "platform/MessageBox.h"
#include "protocol/LogFile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace {

const QString kLogFileName = QStringLiteral("DRAVLog.txt");

} // namespace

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
    // The block streams from the store to the file: a week of log is never held in memory twice.
    const auto block = [this, &date](const drav::LogBlockSink& sink) { return m_logStore.writeLogBlock(date, sink); };
    // The folder is made when missing; neither it nor the file is reached through a symbolic link or
    // in a place another user can write. A refusal names the path and the reason.
    if (const QString refused = drav::AppendToLogFileInFolder(LogFolderPath(), kLogFileName, block);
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
    // The journal starts afresh with the view: the cleared lines are not recovered after a crash.
    m_logStore.clear();
    m_bLogSaved = TRUE;
}

void CTest_DRAVDlg::RecoverLeftoverLogs()
{
    for (const drav::LogJournal::Leftover& leftover : drav::LogJournal::leftoverJournals()) {
        // Held until the question is settled, so that a console starting meanwhile cannot offer it too.
        drav::LogJournal journal;
        if (!journal.adopt(leftover.path).isEmpty())
            continue;
        // The block carries the day its lines were last logged, not the day of the recovery.
        const QString date = FormatLogDate(std::time_t(leftover.modified.toSecsSinceEpoch()));
        const QString logFile = LogFolderPath() + u'/' + kLogFileName;
        const QString question
            = QStringLiteral("The console did not end normally on %1 at %2, and its log was kept in %3.\n\n"
                             "Append that log to the log file %4 as one block?\n\n"
                             "No keeps it, and it is offered again at the next start.")
                  .arg(date, leftover.modified.toString(u"HH:mm:ss"), leftover.path, logFile);
        if (AfxMessageBox(question, MB_ICONQUESTION | MB_YESNO) != IDYES)
            continue;
        const auto block = [&journal, &date](const drav::LogBlockSink& sink) {
            return drav::LogStore::writeLogBlock(journal, date, sink);
        };
        if (const QString refused = drav::AppendToLogFileInFolder(LogFolderPath(), kLogFileName, block);
            !refused.isEmpty()) {
            AfxMessageBox(refused + QStringLiteral("\n\nThe log stays in %1 for the next start.").arg(leftover.path),
                          MB_ICONEXCLAMATION | MB_OK);
            continue;
        }
        // Saved: only now may it go.
        if (const QString why = journal.remove(); !why.isEmpty())
            AfxMessageBox(QStringLiteral("The log was appended to %1, but its journal could not be deleted: %2")
                              .arg(logFile, why),
                          MB_ICONEXCLAMATION | MB_OK);
    }
}
