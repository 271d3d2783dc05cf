// SPDX-License-Identifier: MIT
#include "engine/script/ScriptRunner.h"
#include "window/Test_DRAVApp.h"

#include <QApplication>
#include <QIcon>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Without a display Qt would abort with a message about platform plugins; say what is needed instead.
bool haveDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

} // namespace

int main(int argc, char* argv[])
{
    // Answered before anything of Qt starts: a shell without a display can ask what the program is.
    if (const int status = AnswerHelpOrVersion(argc, argv, stdout); status >= 0)
        return std::fflush(stdout) == 0 ? status : EXIT_FAILURE;
    if (!haveDisplay()) {
        std::fputs("Test_DRAV needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                   "Run it on a desktop session, or on a virtual one, for example:\n"
                   "    xvfb-run -a ./Test_DRAV        (from the Debian package xvfb)\n"
                   "or see the manual page Test_DRAV(1) (man Test_DRAV) for how to try it with its simulated head.\n",
                   stderr);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Test_DRAV"));
    QApplication::setApplicationVersion(QStringLiteral(DRAV_VERSION));
    // Lets Wayland desktops match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.testdrav.Test_DRAV"));
    QApplication::setWindowIcon(ConsoleIcon());

    CTest_DRAVApp theApp;
    theApp.InitInstance();
    // A script ended in the middle of a long native call still runs it on its own thread, cut off from
    // everything else. The window has ended and written what it keeps (the journal of an unsaved log), so
    // the console ends without the teardown of statics and Qt's globals, which would race with that thread.
    if (drav::ScriptRunner::ThreadsStillEnding() > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(EXIT_SUCCESS);
    }
    return EXIT_SUCCESS;
}
