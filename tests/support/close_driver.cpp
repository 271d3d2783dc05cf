// SPDX-License-Identifier: MIT
// Runs the console as the program does (the application object runs the main window modally) and
// plays a short script on the window, answering every message box from a list, so that a test can
// watch how the process ends: its exit code, what the head received and what the log file holds.
//
//   close_driver [--port N] [--answers 1,6,...] --steps connect,wait-lines:3,addline,ok
//
// Steps: connect (type the port, press Connect), wait-lines:N (until the log view holds N lines),
// addline (log one command line), file-limit:BYTES (lower the file-size limit, as a user's ulimit),
// ok (press OK), esc (press Esc), close (the window's close box), empty-port (clear the port field).
// Before ok, esc and close the driver prints the log view. Output lines, tab-separated:
//   box <caption> <type> <text>      for every message box, with the answer it got
//   view <percent-encoded view text>
//   result <dialog result>
#include "window/Test_DRAVApp.h"
#include "window/Test_DRAVDlg.h"
#include "platform/MessageBox.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

void emitLine(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

CTest_DRAVDlg* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dlg = qobject_cast<CTest_DRAVDlg*>(widget); dlg && dlg->isVisible())
            return dlg;
    return nullptr;
}

int lineCount(const CTest_DRAVDlg& dlg)
{
    QStringList lines = dlg.m_richLog.control()->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return int(lines.size());
}

void printView(const CTest_DRAVDlg& dlg)
{
    emitLine(QStringLiteral("view\t")
             + QString::fromLatin1(dlg.m_richLog.control()->toPlainText().toLatin1().toPercentEncoding()));
}

void clickButton(CTest_DRAVDlg& dlg, int id)
{
    qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id))->click();
}

// The script runs one step per tick once the main window is up; a wait step holds it until its
// condition is met.
class Script : public QObject {
public:
    Script(QStringList steps, int port) : m_steps(std::move(steps)), m_port(port)
    {
        connect(&m_tick, &QTimer::timeout, this, &Script::step);
        m_tick.start(10);
    }

private:
    void step()
    {
        CTest_DRAVDlg* dlg = mainWindow();
        if (!dlg || m_steps.isEmpty())
            return;
        const QString current = m_steps.first();
        const QString name = current.section(u':', 0, 0);
        const QString argument = current.section(u':', 1);
        if (name == u"wait-lines" && lineCount(*dlg) < argument.toInt())
            return;
        m_steps.removeFirst();
        if (name == u"connect") {
            qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_PORT))->setText(QString::number(m_port));
            clickButton(*dlg, IDC_BTN_CONNECT);
        } else if (name == u"empty-port") {
            qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_PORT))->clear();
        } else if (name == u"addline") {
            dlg->m_nLogLine++;
            dlg->AddLog(QStringLiteral("(Driver) mark\r\n"));
        } else if (name == u"file-limit") {
            const rlimit limit{rlim_t(argument.toLongLong()), rlim_t(argument.toLongLong())};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                emitLine(QStringLiteral("error\tsetrlimit failed"));
        } else if (name == u"ok") {
            printView(*dlg);
            clickButton(*dlg, IDOK);
        } else if (name == u"esc") {
            printView(*dlg);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(dlg, &press);
        } else if (name == u"close") {
            printView(*dlg);
            dlg->close();
        } else if (name != u"wait-lines") {
            emitLine(QStringLiteral("error\tunknown step ") + current);
        }
    }

    QStringList m_steps;
    int m_port;
    QTimer m_tick;
};

} // namespace

int main(int argc, char* argv[])
{
    // The same start as the console's own main().
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Test_DRAV"));

    int port = 0;
    QList<int> answers;
    QStringList steps;
    const QStringList args = QApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--port")
            port = args[i + 1].toInt();
        else if (args[i] == u"--answers")
            for (const QString& a : args[i + 1].split(u',', Qt::SkipEmptyParts))
                answers << a.toInt();
        else if (args[i] == u"--steps")
            steps = args[i + 1].split(u',', Qt::SkipEmptyParts);
    }

    SetMessageBoxHandler([&answers](const MessageBoxRequest& request) {
        // Without an answer left, a box gets its last button (Cancel, No or OK), and says so.
        int answer = request.buttons() == MB_YESNO ? IDNO : request.buttons() == MB_OK ? IDOK : IDCANCEL;
        QString note;
        if (!answers.isEmpty())
            answer = answers.takeFirst();
        else
            note = QStringLiteral("\tunanswered");
        emitLine(QStringLiteral("box\t%1\t%2\t%3%4").arg(request.caption).arg(request.type).arg(request.text, note));
        return answer;
    });

    Script script(steps, port);
    CTest_DRAVApp theApp;
    theApp.InitInstance();
    emitLine(QStringLiteral("result\t%1").arg(theApp.dialogResult()));
    return EXIT_SUCCESS;
}
