// SPDX-License-Identifier: MIT
#include "window/AboutDlg.h"

#include "window/res/Templates.h"

// The template describes the whole dialog; nothing is set up here.
CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(AboutDialogTemplate(), parent) {}
