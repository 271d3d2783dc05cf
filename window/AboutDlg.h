// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Dialog.h"

// The About box, opened from the system-menu equivalent.
class CAboutDlg : public CDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
