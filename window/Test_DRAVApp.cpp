// SPDX-License-Identifier: MIT
#include "window/Test_DRAVApp.h"

#include "window/Test_DRAVDlg.h"

#include <QCoreApplication>

#include <csignal>

CTest_DRAVApp::CTest_DRAVApp() = default;
CTest_DRAVApp::~CTest_DRAVApp() = default;

BOOL CTest_DRAVApp::InitInstance()
{
    // The log view and the common controls need no library start-up here: Qt provides both.
    // A send on a connection the head has closed must report an error, never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor may a Save Log that meets the user's file-size limit: the write fails and is reported.
    std::signal(SIGXFSZ, SIG_IGN);
    // The registry key of the desktop the console comes from becomes the settings organisation;
    // nothing is stored under it.
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));

    // The log of a console that was killed or crashed is offered before this one starts its own.
    CTest_DRAVDlg::RecoverLeftoverLogs();

    // Its normal end, by OK, Esc or the close box, deletes the window's journal with the window.
    CTest_DRAVDlg dlg;
    m_nDialogResult = dlg.DoModal();
    return FALSE;
}

QIcon ConsoleIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/icons/test_drav_%1.png").arg(size), QSize(size, size));
    return icon;
}
