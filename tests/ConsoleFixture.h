// SPDX-License-Identifier: MIT
#pragma once
// What the window tests share, on top of the engine fixture (a simulated head, a session's short
// pauses): answering message boxes, a console with short pauses, its log lines, its buttons.

#include "support/EngineFixture.h"

#include "platform/MessageBox.h"
#include "window/Test_DRAVDlg.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>

#include <memory>

struct RecordedBox {
    QString text;
    QString caption;
    UINT type = 0;
};

// Answers every message box instead of a user and records what it said. Queued answers are used in
// order; without one, a box gets its first button (OK or Yes).
class BoxRecorder {
public:
    BoxRecorder()
    {
        SetMessageBoxHandler([this](const MessageBoxRequest& request) {
            boxes.append(RecordedBox{request.text, request.caption, request.type});
            if (modalMs > 0) {
                // As a real modal box does, the events go on while the box is up.
                QEventLoop modal;
                QTimer::singleShot(modalMs, &modal, &QEventLoop::quit);
                modal.exec();
            }
            if (!answers.isEmpty())
                return answers.takeFirst();
            return (request.buttons() == MB_YESNO || request.buttons() == MB_YESNOCANCEL) ? IDYES : IDOK;
        });
    }
    ~BoxRecorder() { SetMessageBoxHandler({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    QStringList texts() const
    {
        QStringList out;
        for (const RecordedBox& box : boxes)
            out << box.text;
        return out;
    }

    QList<RecordedBox> boxes;
    QList<int> answers;
    // When set, each box runs the event loop this long before it is answered.
    int modalMs = 0;
};

// A main window built and initialised as at start-up, and shown (not modal).
inline std::unique_ptr<CTest_DRAVDlg> makeConsole(bool fast = true)
{
    keepJournalsOutOfHome();
    QCoreApplication::setApplicationName(QStringLiteral("Test_DRAV"));
    auto dlg = std::make_unique<CTest_DRAVDlg>();
    if (fast)
        dlg->m_session.timings = fastTimings();
    dlg->Create();
    dlg->show();
    return dlg;
}

// The log view's text with each line ended by LF alone.
inline QString viewText(const CTest_DRAVDlg& dlg)
{
    return dlg.m_richLog.GetWindowText().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The log view's lines as the window text holds them (without their CR LF).
inline QStringList logLines(const CTest_DRAVDlg& dlg)
{
    QStringList lines = viewText(dlg).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline void setPortField(CTest_DRAVDlg& dlg, const QString& text)
{
    qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_EDIT_PORT))->setText(text);
}

inline void click(CTest_DRAVDlg& dlg, int id)
{
    qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id))->click();
}

// Types the port, presses Connect and waits until the attempt has ended (the window goes on meanwhile);
// the "Successfully Connected" box is answered by `boxes`.
inline void connectConsole(CTest_DRAVDlg& dlg, int port)
{
    setPortField(dlg, QString::number(port));
    click(dlg, IDC_BTN_CONNECT);
    // The attempt ends with an event of its own (the socket's answer or the time limit), so waiting for
    // events is enough; the deadline only guards against a fault that never ends it.
    const QDeadlineTimer deadline(30000);
    while (dlg.IsConnecting() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // What the attempt's end posted (the deletion of its socket notifier among it) is handled here, as
    // the window's own event loop would; a nested loop of the caller would hold a deletion back.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
