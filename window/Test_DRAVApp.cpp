// SPDX-License-Identifier: MIT
#include "window/Test_DRAVApp.h"

#include "window/Test_DRAVDlg.h"

#include <QCoreApplication>

#include <csignal>
#include <cstring>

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
    // scripts/run.sh starts the simulated head on another port when asked, and the console beside it.
    QString why;
    if (const std::optional<int> port = ConsoleStartPort(QCoreApplication::arguments(), &why))
        dlg.m_nPort = *port;
    else
        std::fprintf(stderr, "Test_DRAV: %s\n", why.toUtf8().constData());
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

namespace {

const char kHelpText[]
    = "Usage: Test_DRAV [options] [Qt options]\n"
      "\n"
      "The test console for an in-line colour-measurement sensor head on TCP/IP: connect, take readings,\n"
      "run and stop measurement runs, standardize on the tiles, send predefined or free commands, run the\n"
      "cleanliness test, and keep every command and reply as a numbered line in the log.\n"
      "\n"
      "Options:\n"
      "  -h, --help     Show this help and exit.\n"
      "  -v, --version  Show the version and exit.\n"
      "  --port N       Start with N in the port field (default 10001).\n"
      "Qt's own options (for example -platform NAME, -display DISPLAY) are taken as by any Qt program.\n"
      "\n"
      "The window needs a graphical display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM); without one\n"
      "the console says so and ends with status 2 (try: xvfb-run -a Test_DRAV).\n"
      "\n"
      "Environment:\n"
      "  HOME                    Save Log appends to $HOME/Aldervane/DRAVLog.txt.\n"
      "  XDG_STATE_HOME          the log's journal: $XDG_STATE_HOME/Test_DRAV/ (default ~/.local/state/Test_DRAV/).\n"
      "  DRAV_SCRIPT_MEMORY_MIB  the script memory bound of Run Script in MiB (default 256).\n"
      "\n"
      "The window's menu (right click on the window background, Shift+F10 or Alt+Space) holds Run Script...,\n"
      "Measurement View... and Record Readings...; Ctrl+F finds text in the log. See Test_DRAV(1), drav(1)\n"
      "and drav-head-sim(1).\n";

} // namespace

std::optional<int> ConsoleStartPort(const QStringList& arguments, QString* why)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--port"));
    if (at < 0)
        return 10001;
    const QString value = at + 1 < arguments.size() ? arguments[at + 1] : QString();
    bool ok = false;
    const int port = value.toInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        return port;
    if (why)
        *why = QStringLiteral("--port expects a number from 1 to 65535; \"%1\" is not").arg(value);
    return std::nullopt;
}

int AnswerHelpOrVersion(int argc, const char* const argv[], std::FILE* out)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(kHelpText, out);
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-v") == 0) {
            std::fprintf(out, "Test_DRAV %s\n", DRAV_VERSION);
            return 0;
        }
    }
    return -1;
}
