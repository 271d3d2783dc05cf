// SPDX-License-Identifier: MIT
#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Shows a message box and returns the answer as an ID constant, or lets an installed handler
// answer instead. The handler sits in a function-local static that starts empty, and MessageBox
// checks it on every call before building a QMessageBox. AfxMessageBox goes through MessageBox
// too, so one handler covers both.
MessageBoxHandler& handlerSlot()
{
    static MessageBoxHandler handler;
    return handler;
}

int showQtBox(const MessageBoxRequest& request)
{
    QMessageBox box(request.owner);
    box.setWindowTitle(request.caption);
    box.setText(request.text);
    // Buttons and icon share one value: MB_YESNO | MB_ICONQUESTION is 0x24, which the masks split
    // into 0x4 and 0x20.
    switch (request.icon()) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int answer;
    };
    // Order matters: the first choice becomes the default button and the last one the Esc answer,
    // so Esc in a Yes/No box gives IDNO. The list must not be empty.
    QList<Choice> choices;
    switch (request.buttons()) {
    case MB_OKCANCEL:
        choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNOCANCEL:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        break;
    default:
        choices = {{QMessageBox::Ok, IDOK}};
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices)
        buttons |= c.button;
    // The buttons must exist before the next calls, which look them up in the box.
    box.setStandardButtons(buttons);
    box.setDefaultButton(choices.front().button);
    // Esc answers Cancel where there is one, else the only button (as the desktop's own boxes do).
    box.setEscapeButton(choices.back().button);
    box.exec();
    const auto pressed = box.standardButton(box.clickedButton());
    for (const Choice& c : choices)
        if (c.button == pressed)
            return c.answer;
    // Reached when the clicked button matches no choice, for example when none was clicked.
    return choices.back().answer == IDNO ? IDNO : (request.buttons() == MB_OK ? IDOK : IDCANCEL);
}

} // namespace

void SetMessageBoxHandler(MessageBoxHandler handler)
{
    handlerSlot() = std::move(handler);
}

int MessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type)
{
    const MessageBoxRequest request{owner, text, caption, type};
    if (const MessageBoxHandler& handler = handlerSlot())
        return handler(request);
    return showQtBox(request);
}

int AfxMessageBox(const QString& text, UINT type)
{
    // With no active window this is null, and the box has no owner.
    return MessageBox(QApplication::activeWindow(), text, ApplicationName(), type);
}

QString ApplicationName()
{
    return QCoreApplication::applicationName();
}
