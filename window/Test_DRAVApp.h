// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <QIcon>
#include <QStringList>

#include <cstdio>
#include <optional>

// The console's own icon (16, 32 and 48 pixels) from the resources linked into every program.
QIcon ConsoleIcon();

// --help (-h) and --version (-v) among the program's arguments: writes the answer to `out` and returns 0;
// -1 when neither is given. Read before anything of Qt starts, so it needs no display.
int AnswerHelpOrVersion(int argc, const char* const argv[], std::FILE* out);

// The port field's start value: that of "--port N" among the program's arguments (1 to 65535), 10001
// without it; empty, with `why` set, for a value that is no port.
std::optional<int> ConsoleStartPort(const QStringList& arguments, QString* why);

// The application object: initialises the user interface, runs the main window modally and ends the
// program when the window ends.
class CTest_DRAVApp {
public:
    CTest_DRAVApp();
    ~CTest_DRAVApp();

    // Start-up in its fixed order; returns FALSE so that the program ends when the window has ended.
    BOOL InitInstance();
    // The main window's result (IDOK or IDCANCEL), for the process's exit code.
    int dialogResult() const { return m_nDialogResult; }

private:
    int m_nDialogResult = 0;
};
