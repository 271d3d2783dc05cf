// SPDX-License-Identifier: MIT
// Save Log and Clear Log, and the logs that a console which did not end normally left behind.
#include "window/Test_DRAVDlg.h"

#include "engine/LogFile.h"
#include "engine/LogJournal.h"
#include "engine/PrivateFiles.h"
#include "platform/MessageBox.h"

#include <QFileInfo>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace {

const QString kLogFileName = QStringLiteral("DRAVLog.txt");

} // namespace

QString CTest_DRAVDlg::LogFolderPath()
{
    // The user's home directory stands where the system drive's root stood.
    return drav::HomeFolder() + QStringLiteral("/Aldervane");
}

// Bytes of the block written per slice: a few milliseconds of work, after which the window handles its
// events before the next slice.
constexpr qint64 kSaveSliceBytes = qint64(4) << 20;

struct CTest_DRAVDlg::SaveJob {
    drav::LogFileAppend file;
    std::unique_ptr<drav::LogStore::BlockWriter> writer;
    QTimer next;
};

void CTest_DRAVDlg::SaveLog()
{
    // A save still running finishes first: each save appends its own whole block, in order.
    FinishSaveNow();
    const std::time_t now = std::time(nullptr);
    const QString date = FormatLogDate(now);
    auto job = std::make_shared<SaveJob>();
    // The folder is made when missing; neither it nor the file is reached through a symbolic link or
    // in a place another user can write. A refusal names the path and the reason.
    if (const QString refused = job->file.open(LogFolderPath(), kLogFileName); !refused.isEmpty()) {
        // Nothing was written anywhere, and the view stays marked unsaved.
        AfxMessageBox(refused, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // The block streams from the store to the file a slice at a time: a week of log is never held in
    // memory twice, and the window answers between slices. It holds the lines there are now.
    SaveJob* raw = job.get();
    job->writer = std::make_unique<drav::LogStore::BlockWriter>(
        m_logStore, date, [raw](QByteArrayView piece) { return raw->file.write(piece); });
    job->next.setSingleShot(true);
    job->next.setInterval(0);
    connect(&job->next, &QTimer::timeout, this, &CTest_DRAVDlg::RunSaveSlice);
    m_saveJob = std::move(job);
    RunSaveSlice();
}

void CTest_DRAVDlg::RunSaveSlice()
{
    if (!m_saveJob)
        return;
    const drav::LogStore::BlockWriter::Step step = m_saveJob->writer->run(kSaveSliceBytes);
    if (step == drav::LogStore::BlockWriter::Step::More) {
        m_saveJob->next.start();
        return;
    }
    const std::shared_ptr<SaveJob> job = std::move(m_saveJob);
    const bool upToDate = job->writer->end() == m_logStore.appendedBytes();
    const QString refused = job->file.finish(step == drav::LogStore::BlockWriter::Step::Done);
    job->writer.reset();
    if (!refused.isEmpty()) {
        // The file is cut back to where it was, and the view stays marked unsaved.
        AfxMessageBox(refused, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // Lines that came while the block was written are not in it: the view stays unsaved for them.
    if (upToDate)
        m_bLogSaved = TRUE;
}

void CTest_DRAVDlg::FinishSaveNow()
{
    while (m_saveJob)
        RunSaveSlice();
}

void CTest_DRAVDlg::ClearLog()
{
    // The lines being saved are written before the question: Yes would take them from under the save.
    FinishSaveNow();
    if (MessageBox(this, QStringLiteral("Do You want to Clear the log?"), QStringLiteral("Warning"), MB_YESNO) != IDYES)
        return;
    // The journal starts afresh with the view: the cleared lines are not recovered after a crash.
    m_logStore.clear();
    m_bLogSaved = TRUE;
}

void CTest_DRAVDlg::RecoverLeftoverLogs()
{
    // Each journal is held until the question is settled, so that a console starting meanwhile cannot
    // offer it too; one that a running console holds, or that another process has open for writing, is
    // not offered.
    struct Held {
        drav::LogJournal::Leftover leftover;
        std::unique_ptr<drav::LogJournal> journal;
    };
    std::vector<Held> held;
    for (const drav::LogJournal::Leftover& leftover : drav::LogJournal::leftoverJournals()) {
        auto journal = std::make_unique<drav::LogJournal>();
        if (journal->openForRecovery(leftover.path).isEmpty())
            held.push_back({leftover, std::move(journal)});
    }
    if (held.empty())
        return;

    const QString logFile = LogFolderPath() + u'/' + kLogFileName;
    // Its day and time: the last write to a journal is when its console stopped.
    const auto stopped = [](const drav::LogJournal::Leftover& leftover) {
        return std::pair(FormatLogDate(std::time_t(leftover.modified.toSecsSinceEpoch())),
                         leftover.modified.toString(u"HH:mm:ss"));
    };
    QString question;
    if (held.size() == 1) {
        const auto [date, time] = stopped(held.front().leftover);
        const QString how = held.front().leftover.closedUnsaved
            ? QStringLiteral("The console was closed on %1 at %2 without saving its log, which was kept in %3.")
            : QStringLiteral("The console did not end normally on %1 at %2, and its log was kept in %3.");
        question = (how
                    + QStringLiteral("\n\nAppend that log to the log file %4 as one block?\n\n"
                                     "No keeps it, and it is offered again at the next start."))
                       .arg(date, time, held.front().leftover.path, logFile);
    } else {
        // However many there are, one question: each journal would be a block of its own.
        const auto [firstDate, firstTime] = stopped(held.front().leftover);
        const auto [lastDate, lastTime] = stopped(held.back().leftover);
        question = QStringLiteral("%1 consoles ended without saving their logs (closed at once, or did not end "
                                  "normally), the first on %2 at %3, the last on %4 at %5; their logs were kept in "
                                  "%6.\n\n"
                                  "Append those logs to the log file %7, each as one block, oldest first?\n\n"
                                  "No keeps them, and they are offered again at the next start.")
                       .arg(QString::number(held.size()), firstDate, firstTime, lastDate, lastTime,
                            QFileInfo(held.front().leftover.path).absolutePath(), logFile);
    }
    if (AfxMessageBox(question, MB_ICONQUESTION | MB_YESNO) != IDYES)
        return;

    QStringList undeleted;
    QStringList written;
    for (Held& each : held) {
        // A process that began to write it since the offer is still adding lines: it stays whole.
        if (each.journal->writerCame()) {
            written << each.leftover.path;
            continue;
        }
        // The block carries the day its lines were last logged, not the day of the recovery.
        const QString date = stopped(each.leftover).first;
        const auto block = [&each, &date](const drav::LogBlockSink& sink) {
            return drav::LogStore::writeLogBlock(*each.journal, date, sink);
        };
        if (const QString refused = drav::AppendToLogFileInFolder(LogFolderPath(), kLogFileName, block);
            !refused.isEmpty()) {
            // The next would meet the same refusal: one box, and the rest wait for the next start.
            AfxMessageBox(
                refused
                    + (held.size() == 1
                           ? QStringLiteral("\n\nThe log stays in %1 for the next start.").arg(each.leftover.path)
                           : QStringLiteral("\n\nThe logs not appended stay in %1 for the "
                                            "next start.")
                                 .arg(QFileInfo(each.leftover.path).absolutePath())),
                MB_ICONEXCLAMATION | MB_OK);
            break;
        }
        // Saved: only now may it go, and only if it holds no more than was saved.
        if (each.journal->writerCame()) {
            written << each.leftover.path;
            continue;
        }
        if (const QString why = each.journal->remove(); !why.isEmpty())
            undeleted << why;
    }
    if (!written.isEmpty())
        AfxMessageBox(QStringLiteral("Another process began writing to %1 while it was being recovered. It is kept "
                                     "whole, with the lines added meanwhile, and offered again at the next start.")
                          .arg(written.join(QStringLiteral(", "))),
                      MB_ICONEXCLAMATION | MB_OK);
    if (!undeleted.isEmpty())
        AfxMessageBox(QStringLiteral("The log was appended to %1, but its journal could not be deleted: %2")
                          .arg(logFile, undeleted.join(QStringLiteral("; "))),
                      MB_ICONEXCLAMATION | MB_OK);
}
