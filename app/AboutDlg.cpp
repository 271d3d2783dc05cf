/*
 * Builds the About dialog by handing its ready-made template to CDialog.
 */
#include "app/AboutDlg.h"

#include "res/Templates.h"

CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(AboutDialogTemplate(), parent) {}
