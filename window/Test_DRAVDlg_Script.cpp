// SPDX-License-Identifier: MIT
// Run Script... in the window's menu: a check script on the console's open connection, with the runner
// and API of drav script, its progress in a window of its own and its commands in the log.
#include "window/Test_DRAVDlg.h"

#include "engine/script/ScriptRunner.h"
#include "platform/FileDialog.h"
#include "platform/MessageBox.h"
#include "window/CompanionPlacement.h"
#include "window/ScriptProgress.h"
#include "window/res/Resource.h"

#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QSettings>

#include <utility>

namespace {

const QString kRecentKey = QStringLiteral("Scripts/Recent");
const QString kFolderKey = QStringLiteral("Scripts/LastFolder");

// The buttons that send to the head. A script owns the head while it runs: a command of the user's in
// the middle would take the reply the script waits for.
constexpr int kSendingControls[] = {
    IDC_BTN_CONNECT,  IDC_BTN_READ,        IDC_BTN_CALIBRATION,    IDC_BTN_START_RUN,
    IDC_BTN_STOP_RUN, IDC_BTN_CLEANLINESS, IDC_BTN_DOWNLOAD_SETUP, IDC_BTN_VOL_TEMP,
    IDC_BTN_BLACK,    IDC_BTN_WHITE,       IDC_BTN_GREEN,          IDC_BTN_BUILD_SEND,
};

bool IsRecentScriptItem(UINT id)
{
    return id >= IDM_RECENT_SCRIPT && id < IDM_RECENT_SCRIPT + kRecentScriptCount * 16u;
}

// A menu text shows "&" as a mnemonic mark unless it is doubled.
QString MenuEscaped(QString text)
{
    return text.replace(u'&', QStringLiteral("&&"));
}

} // namespace

void CTest_DRAVDlg::OnRunScript()
{
    // Said before the file is picked, so that nobody picks a file only to hear that it cannot run.
    if (RefuseScript())
        return;
    // The folder of the last script is offered again, also after a restart.
    QSettings settings;
    const QString folder = settings.value(kFolderKey, QDir::homePath()).toString();
    const QString path = GetOpenFileName(
        {this, QStringLiteral("Run Script"), folder, QStringLiteral("Scripts (*.js);;All files (*)")});
    if (path.isEmpty())
        return;
    settings.setValue(kFolderKey, QFileInfo(path).absolutePath());
    RunScript(path);
}

void CTest_DRAVDlg::RunScript(const QString& chosenPath)
{
    // The file dialog ran the event loop: a sequence may have started or the connection ended meanwhile.
    if (RefuseScript())
        return;
    const QString path = QFileInfo(chosenPath).absoluteFilePath();
    if (!QFileInfo(path).isFile()) {
        QStringList recent = RecentScripts();
        recent.removeAll(path);
        QSettings().setValue(kRecentKey, recent);
        ShowRecentScripts();
        AfxMessageBox(
            QStringLiteral("The script %1 is not there any more; it was taken off the recent scripts.").arg(path),
            MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    RememberScript(path);

    // Compiled before anything is logged or sent: a script that is no valid JavaScript never starts.
    if (const drav::ScriptResult checked = drav::ScriptRunner::CheckFile(path);
        checked.status != drav::ScriptResult::Status::Done) {
        const QString place
            = checked.line > 0 ? QStringLiteral("%1:%2").arg(checked.file).arg(checked.line) : checked.file;
        AfxMessageBox(QStringLiteral("The script %1 was not run: %2 (%3)\n\nNothing was sent to the head.")
                          .arg(QFileInfo(path).fileName(), checked.message, place),
                      MB_ICONEXCLAMATION | MB_OK);
        return;
    }

    if (!m_pScriptProgress) {
        m_pScriptProgress = new ScriptProgress(this);
        connect(m_pScriptProgress, &ScriptProgress::stopRequested, this, [this] {
            if (m_pScriptRunner)
                m_pScriptRunner->stop();
        });
        // Beside the console where the screen has room (right, else left); never off the screen.
        PlaceCompanion(m_pScriptProgress, this);
    }
    m_pScriptProgress->start(path);
    m_pScriptProgress->show();
    m_pScriptProgress->raise();

    const QString name = QFileInfo(path).fileName();
    const QString& label = m_session.scriptLineLabel();
    AddLog(QStringLiteral("%1 %2 started: %3").arg(label, name, path));
    EnableSendingControls(false);
    drav::ScriptResult result;
    {
        drav::ScriptRunner runner(m_session);
        connect(&runner, &drav::ScriptRunner::logged, m_pScriptProgress, &ScriptProgress::addLine);
        m_pScriptRunner = &runner;
        // The runner handles the window's events while it waits for the head, and returns at the end.
        result = runner.run(path);
        m_pScriptRunner = nullptr;
    }
    EnableSendingControls(true);

    const auto closeFlow = std::exchange(m_pCloseAfterScript, nullptr);
    if (result.status == drav::ScriptResult::Status::Stopped)
        result.message = closeFlow ? QStringLiteral("the console is closing") : QString();
    m_pScriptProgress->finish(result);
    AddLog(QStringLiteral("%1 %2 %3").arg(label, name, ScriptProgress::ResultText(result)));
    if (closeFlow)
        (this->*closeFlow)();
}

bool CTest_DRAVDlg::IsScriptRunning() const
{
    return m_pScriptRunner != nullptr;
}

bool CTest_DRAVDlg::RefuseScript()
{
    QString why;
    if (IsScriptRunning())
        why = QStringLiteral("A script is running. Wait for it to end, or press Stop in its window, before you "
                             "start another.");
    else if (m_session.cleanInProgress())
        why = QStringLiteral("A cleanliness test is running. Start the script when the test has ended.");
    else if (!m_session.isConnected())
        why = QStringLiteral("There is no connection to the head. A script runs on the console's connection: "
                             "press Connect first.");
    if (why.isEmpty())
        return false;
    AfxMessageBox(why, MB_ICONEXCLAMATION | MB_OK);
    return true;
}

bool CTest_DRAVDlg::EndScriptBeforeClose(void (CTest_DRAVDlg::*closeFlow)())
{
    if (!m_pScriptRunner)
        return false;
    // Ended at once, also in the middle of a wait for the head, so that it sends nothing more; the close
    // itself runs when the runner has returned, with its questions and its frames after the script's.
    m_pCloseAfterScript = closeFlow;
    m_pScriptRunner->abort();
    return true;
}

QStringList CTest_DRAVDlg::RecentScripts()
{
    return QSettings().value(kRecentKey).toStringList().mid(0, kRecentScriptCount);
}

void CTest_DRAVDlg::RememberScript(const QString& path)
{
    QStringList recent = RecentScripts();
    recent.removeAll(path);
    recent.prepend(path);
    QSettings().setValue(kRecentKey, recent.mid(0, kRecentScriptCount));
    ShowRecentScripts();
}

void CTest_DRAVDlg::ShowRecentScripts()
{
    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (!pSysMenu)
        return;
    m_recentScripts = RecentScripts();
    // The menu holds plain items; the recent ones follow Run Script..., built again in the menu's order.
    CMenu rebuilt;
    for (const CMenu::Item& item : pSysMenu->items()) {
        if (IsRecentScriptItem(item.id) && !(item.flags & CMenu::MF_SEPARATOR))
            continue;
        rebuilt.AppendMenu(item.flags, item.id, item.text);
        if (item.id != IDM_RUN_SCRIPT || (item.flags & CMenu::MF_SEPARATOR))
            continue;
        for (int i = 0; i < m_recentScripts.size(); ++i) {
            const QFileInfo script(m_recentScripts[i]);
            rebuilt.AppendMenu(
                CMenu::MF_STRING, IDM_RECENT_SCRIPT + UINT(i) * 16u,
                QStringLiteral("    &%1 %2  (%3)")
                    .arg(i + 1)
                    .arg(MenuEscaped(script.fileName()), MenuEscaped(QDir::toNativeSeparators(script.absolutePath()))));
        }
    }
    *pSysMenu = rebuilt;
}

bool CTest_DRAVDlg::RunRecentScript(UINT nID)
{
    if (!IsRecentScriptItem(nID))
        return false;
    const int index = int((nID - IDM_RECENT_SCRIPT) / 16u);
    // The entry runs the script it shows, even if another console has changed the list since.
    if (index < m_recentScripts.size())
        RunScript(m_recentScripts[index]);
    return true;
}

void CTest_DRAVDlg::EnableSendingControls(bool enable)
{
    for (const int id : kSendingControls) {
        if (QWidget* control = GetDlgItem(id))
            control->setEnabled(enable);
    }
    // Do Cleanliness stays grey while the timer runs the sequences.
    if (QWidget* cleanliness = GetDlgItem(IDC_BTN_CLEANLINESS))
        cleanliness->setEnabled(enable && !IsTimerActive(CLEAN_TIMER_ID));
}
