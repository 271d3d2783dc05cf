// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <QIcon>

// The console's own icon (16, 32 and 48 pixels) from the resources linked into every program.
QIcon ConsoleIcon();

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
