// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <functional>

class QWidget;

// The console asks for a file to write or to read through here, so that tests can answer in place of the
// user. In normal use it shows the desktop's save or open dialog; an empty result means the user cancelled.
struct SaveFileRequest {
    QWidget* owner = nullptr;
    QString caption;
    QString folder;        // where the dialog opens
    QString filter;        // as QFileDialog takes it, e.g. "CSV files (*.csv)"
    QString defaultSuffix; // added to a name typed without one
};

using SaveFileHandler = std::function<QString(const SaveFileRequest&)>;

// Installs a handler that answers every request instead of the user; an empty handler restores the dialog.
void SetSaveFileHandler(SaveFileHandler handler);

// Asks for a file to write. The dialog does not warn about an existing file: the console's files are
// appended to, never replaced.
QString GetSaveFileName(const SaveFileRequest& request);

// A file to read: the same fields, without a suffix to add.
struct OpenFileRequest {
    QWidget* owner = nullptr;
    QString caption;
    QString folder; // where the dialog opens
    QString filter; // as QFileDialog takes it, e.g. "Scripts (*.js)"
};

using OpenFileHandler = std::function<QString(const OpenFileRequest&)>;

// Installs a handler that answers every request instead of the user; an empty handler restores the dialog.
void SetOpenFileHandler(OpenFileHandler handler);

// Asks for an existing file to read.
QString GetOpenFileName(const OpenFileRequest& request);
