// SPDX-License-Identifier: MIT
#include "platform/FileDialog.h"

#include <QFileDialog>

namespace {

// Answers requests for a file path, either through an installed handler or by running a modal Qt
// file dialog. Saving and opening each keep their own handler in a function-local static, which
// starts out empty and lasts until the program exits, so setting one leaves the other alone. A
// request looks at its slot first and builds a dialog only when no handler is there.
SaveFileHandler& handlerSlot()
{
    static SaveFileHandler handler;
    return handler;
}

OpenFileHandler& openHandlerSlot()
{
    static OpenFileHandler handler;
    return handler;
}

QString showQtDialog(const SaveFileRequest& request)
{
    QFileDialog dialog(request.owner, request.caption, request.folder, request.filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString showQtOpenDialog(const OpenFileRequest& request)
{
    QFileDialog dialog(request.owner, request.caption, request.folder, request.filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // This mode accepts one existing file, so the first selected entry is the whole choice.
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace

void SetSaveFileHandler(SaveFileHandler handler)
{
    handlerSlot() = std::move(handler);
}

QString GetSaveFileName(const SaveFileRequest& request)
{
    // An empty std::function tests false, so both a slot never set and one set back to empty fall
    // through to the dialog.
    if (const SaveFileHandler& handler = handlerSlot())
        return handler(request);
    return showQtDialog(request);
}

void SetOpenFileHandler(OpenFileHandler handler)
{
    openHandlerSlot() = std::move(handler);
}

QString GetOpenFileName(const OpenFileRequest& request)
{
    if (const OpenFileHandler& handler = openHandlerSlot())
        return handler(request);
    return showQtOpenDialog(request);
}
