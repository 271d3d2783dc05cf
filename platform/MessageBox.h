// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Win.h"

#include <QString>

#include <functional>

class QWidget;

// Every message box of the console goes through here, so that tests can answer a box and read
// what it said. In normal use it shows a QMessageBox and returns the button pressed (IDOK, IDYES...).
struct MessageBoxRequest {
    QWidget* owner = nullptr;
    QString text;
    QString caption;
    UINT type = MB_OK;

    UINT buttons() const { return type & MB_TYPEMASK; }
    UINT icon() const { return type & MB_ICONMASK; }
};

using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;

// Installs a handler that answers every box instead of the user; an empty handler restores the real boxes.
void SetMessageBoxHandler(MessageBoxHandler handler);

// A box with its own caption, owned by `owner`.
int MessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type);

// A box captioned with the application's name (the executable's base name).
int AfxMessageBox(const QString& text, UINT type = MB_OK);

// The application name that captions boxes without a caption of their own.
QString ApplicationName();
