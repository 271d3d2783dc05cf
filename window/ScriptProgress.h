// SPDX-License-Identifier: MIT
#pragma once

#include "engine/script/ScriptRunner.h"

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The small window beside the console while a script runs (system menu, "Run Script..."): the script's
// name, its log() lines, a Stop button and, at the end, how it ended. It shows and asks; the main window
// runs the script and ends it.
class ScriptProgress : public QDialog {
    Q_OBJECT
public:
    explicit ScriptProgress(QWidget* parent = nullptr);

    // A new run of the script at `path`: its name, no lines yet, Stop ready.
    void start(const QString& path);
    // A log() line of the script.
    void addLine(const QString& text);
    // The end of the run: Stop goes grey and the result is shown.
    void finish(const drav::ScriptResult& result);

    // How a run ended, for this window and the log's last line of the run: "passed", "failed: the
    // message (file:line)", "stopped"...
    static QString ResultText(const drav::ScriptResult& result);

    bool isRunning() const { return m_running; }
    QString scriptName() const;
    QStringList lines() const;
    QString resultText() const;
    QPushButton* stopButton() const { return m_stop; }

signals:
    // Stop, or the window closed while the script runs: end it after the current reply.
    void stopRequested();
    // finish() has shown how the run ended.
    void ended();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void requestStop();

    QLabel* m_name = nullptr;
    QPlainTextEdit* m_lines = nullptr;
    QLabel* m_result = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_close = nullptr;
    bool m_running = false;
};
