// SPDX-License-Identifier: MIT
#include "window/ScriptProgress.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

using Status = drav::ScriptResult::Status;

ScriptProgress::ScriptProgress(QWidget* parent) : QDialog(parent)
{
    // Its own window beside the modal main window, which must not block it; it never blocks the main window.
    setWindowFlag(Qt::Window);
    setModal(false);
    setWindowTitle(tr("Run Script - Test_DRAV"));

    m_name = new QLabel(this);
    m_name->setTextFormat(Qt::PlainText);
    m_lines = new QPlainTextEdit(this);
    m_lines->setReadOnly(true);
    // A script that logs for hours keeps the latest lines, not all of them.
    m_lines->setMaximumBlockCount(10000);
    m_lines->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_result = new QLabel(this);
    m_result->setTextFormat(Qt::PlainText);
    m_result->setWordWrap(true);
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QDialogButtonBox(this);
    m_stop = buttons->addButton(tr("Stop"), QDialogButtonBox::ActionRole);
    m_close = buttons->addButton(QDialogButtonBox::Close);
    // Enter must not stop a script by accident.
    m_stop->setAutoDefault(false);
    m_close->setAutoDefault(false);
    connect(m_stop, &QPushButton::clicked, this, &ScriptProgress::requestStop);
    connect(m_close, &QPushButton::clicked, this, &ScriptProgress::close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_name);
    layout->addWidget(m_lines, 1);
    layout->addWidget(m_result);
    layout->addWidget(buttons);
    resize(460, 300);
}

void ScriptProgress::start(const QString& path)
{
    m_running = true;
    m_name->setText(tr("Script: %1").arg(QFileInfo(path).fileName()));
    m_name->setToolTip(path);
    m_lines->clear();
    m_result->setText(tr("Running..."));
    m_result->setStyleSheet(QString());
    m_stop->setText(tr("Stop"));
    m_stop->setEnabled(true);
}

void ScriptProgress::addLine(const QString& text)
{
    m_lines->appendPlainText(text);
}

void ScriptProgress::finish(const drav::ScriptResult& result)
{
    m_running = false;
    m_stop->setText(tr("Stop"));
    m_stop->setEnabled(false);
    const QString text = ResultText(result);
    m_result->setText(text.left(1).toUpper() + text.mid(1));
    const bool passed = result.status == Status::Done;
    const bool stopped = result.status == Status::Stopped;
    m_result->setStyleSheet(stopped      ? QString()
                                : passed ? QStringLiteral("QLabel { color: #1b6e20; font-weight: bold; }")
                                         : QStringLiteral("QLabel { color: #b71c1c; font-weight: bold; }"));
    emit ended();
}

QString ScriptProgress::ResultText(const drav::ScriptResult& result)
{
    QString place;
    if (!result.file.isEmpty())
        place = result.line > 0 ? QStringLiteral(" (%1:%2)").arg(result.file).arg(result.line)
                                : QStringLiteral(" (%1)").arg(result.file);
    switch (result.status) {
    case Status::Done:
        return QStringLiteral("passed");
    case Status::CheckFailed:
        return QStringLiteral("failed: %1%2").arg(result.message, place);
    case Status::SyntaxError:
        return QStringLiteral("not run: %1%2").arg(result.message, place);
    case Status::Exception:
        return QStringLiteral("failed with an error: %1%2").arg(result.message, place);
    case Status::NoReply:
    case Status::ConnectionLost:
    case Status::MemoryExceeded:
        return QStringLiteral("failed: %1").arg(result.message);
    case Status::Stopped:
        return result.message.isEmpty() ? QStringLiteral("stopped") : QStringLiteral("stopped: %1").arg(result.message);
    }
    return {};
}

QString ScriptProgress::scriptName() const
{
    return m_name->text();
}

QStringList ScriptProgress::lines() const
{
    QStringList out = m_lines->toPlainText().split(u'\n');
    if (out.size() == 1 && out.first().isEmpty())
        out.clear();
    return out;
}

QString ScriptProgress::resultText() const
{
    return m_result->text();
}

void ScriptProgress::requestStop()
{
    if (!m_running || !m_stop->isEnabled())
        return;
    // The script ends after the reply it waits for, or that reply's limit: say so until it has.
    m_stop->setEnabled(false);
    m_stop->setText(tr("Stopping..."));
    emit stopRequested();
}

void ScriptProgress::closeEvent(QCloseEvent* event)
{
    // Closing the window while the script runs stops it; the window stays until the end is shown, so that
    // no command leaves unseen.
    if (m_running) {
        event->ignore();
        requestStop();
        return;
    }
    QDialog::closeEvent(event);
}

void ScriptProgress::reject()
{
    // Esc is the close box.
    if (m_running) {
        requestStop();
        return;
    }
    QDialog::reject();
}
