// SPDX-License-Identifier: MIT
// Linked with the console's own main() (app/main.cpp): plays a short script on the window once the
// application object exists, so that a test can watch how the console's process ends.
//
//   console_exit_driver --port N      with DRAV_TEST_SCRIPT naming the script to run
//
// It presses Connect, runs the script, and presses Esc as soon as the script has logged "sorting", or
// after its end when DRAV_TEST_ESC_AFTER_END is set. Output lines: "journal <path>" before Esc,
// "esc" when Esc is pressed, and "atexit" from the process's exit handlers, which run only when the
// process ends through exit() (its statics and Qt's globals torn down).
#include "platform/MessageBox.h"
#include "window/ScriptProgress.h"
#include "window/Test_DRAVDlg.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

void emitLine(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

CTest_DRAVDlg* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dlg = qobject_cast<CTest_DRAVDlg*>(widget); dlg && dlg->isVisible())
            return dlg;
    return nullptr;
}

class Player : public QObject {
public:
    Player() : QObject(QCoreApplication::instance())
    {
        connect(&m_tick, &QTimer::timeout, this, &Player::step);
        m_tick.start(10);
    }

private:
    void step()
    {
        CTest_DRAVDlg* dlg = mainWindow();
        if (!dlg)
            return;
        switch (m_stage) {
        case 0:
            qobject_cast<QAbstractButton*>(dlg->GetDlgItem(IDC_BTN_CONNECT))->click();
            m_stage = 1;
            break;
        case 1:
            if (!dlg->m_session.isConnected())
                return;
            m_stage = 2;
            // RunScript returns when the script has ended; the ticks go on meanwhile.
            QTimer::singleShot(0, dlg, [dlg] { dlg->RunScript(qEnvironmentVariable("DRAV_TEST_SCRIPT")); });
            break;
        case 2: {
            const bool afterEnd = qEnvironmentVariableIsSet("DRAV_TEST_ESC_AFTER_END");
            ScriptProgress* progress = dlg->scriptProgress();
            if (!progress || !progress->lines().contains(QStringLiteral("sorting"))
                || (afterEnd && dlg->IsScriptRunning()))
                return;
            m_stage = 3;
            emitLine(("journal\t" + dlg->m_logStore.journalPath().toUtf8()).constData());
            emitLine("esc");
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(dlg, &press);
            break;
        }
        default:
            break;
        }
    }

    int m_stage = 0;
    QTimer m_tick;
};

void startPlayer()
{
    SetMessageBoxHandler([](const MessageBoxRequest& request) {
        return request.buttons() == MB_YESNO ? IDNO : request.buttons() == MB_OK ? IDOK : IDCANCEL;
    });
    std::atexit([] { emitLine("atexit"); });
    new Player;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startPlayer)
