// SPDX-License-Identifier: MIT
// The log view of the main window: numbered lines appended at the end.
#include "window/Test_DRAVDlg.h"

#include "protocol/LogFormat.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

void CTest_DRAVDlg::AddLog(const QString& text)
{
    // The session numbers the line and reports it back to OnLogLine, as it does its own lines.
    m_session.addLog(text);
}

void CTest_DRAVDlg::OnLogLine(const QString& formattedLine)
{
    const QString line = drav::ToViewText(formattedLine);
    if (m_nLogBatchDepth > 0) {
        // Inside a batch of replies the lines go in one edit of the document; the caret follows at its end.
        m_logBatchCursor.insertText(line);
        m_bLogCaretPending = true;
    } else {
        QPlainTextEdit* view = m_richLog.control();
        // The line goes to the very end whatever the user clicked or selected; the caret follows it there.
        QTextCursor cursor = view->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(line);
        view->setTextCursor(cursor);
        view->ensureCursorVisible();
    }
    // Then, once pending events are done, show the last line; one queued scroll serves a burst of lines.
    if (!m_scrollPending) {
        m_scrollPending = true;
        QTimer::singleShot(0, this, [this] {
            m_scrollPending = false;
            QScrollBar* bar = m_richLog.control()->verticalScrollBar();
            bar->setValue(bar->maximum());
        });
    }
    m_bLogSaved = FALSE;
}

void CTest_DRAVDlg::BeginLogBatch()
{
    if (m_nLogBatchDepth++ > 0)
        return;
    m_logBatchCursor = QTextCursor(m_richLog.control()->document());
    m_logBatchCursor.movePosition(QTextCursor::End);
    // The view lays the new lines out once, when the batch ends, instead of once per line.
    m_logBatchCursor.beginEditBlock();
}

void CTest_DRAVDlg::EndLogBatch()
{
    if (m_nLogBatchDepth == 0 || --m_nLogBatchDepth > 0)
        return;
    m_logBatchCursor.endEditBlock();
    if (m_bLogCaretPending) {
        m_bLogCaretPending = false;
        QPlainTextEdit* view = m_richLog.control();
        QTextCursor cursor = view->textCursor();
        cursor.movePosition(QTextCursor::End);
        view->setTextCursor(cursor);
        view->ensureCursorVisible();
    }
    m_logBatchCursor = QTextCursor();
}

QString CTest_DRAVDlg::FormatTimeStamp() const
{
    return drav::Session::timeStamp();
}

QString CTest_DRAVDlg::FormatLogDate(std::time_t when)
{
    std::tm local{};
    if (!localtime_r(&when, &local))
        return {};
    return drav::FormatLogDate(local);
}
