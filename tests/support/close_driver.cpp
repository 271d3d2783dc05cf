// SPDX-License-Identifier: MIT
// Runs the console as the program does (the application object runs the main window modally) and
// plays a short script on the window, answering every message box from a list, so that a test can
// watch how the process ends: its exit code, what the head received and what the log file holds.
//
//   close_driver [--port N] [--answers 1,6,...] --steps connect,wait-lines:3,addline,ok
//
// Steps: connect (type the port, press Connect), wait-lines:N (until the log view holds N lines),
// addline (log one command line), save (Save Log), clear (Clear Log, which asks), file-limit:BYTES (lower the file-size limit, as a user's ulimit),
// ok (press OK), esc (press Esc), close (the window's close box), empty-port (clear the port field).
// Before ok, esc and close the driver prints the log view. Output lines, tab-separated:
//   box <caption> <type> <text>      for every message box, with the answer it got (a line feed of the
//                                    text as the two characters \n)
//   journal <path>                   the log's journal, once the window is up (empty: none)
//   synced <lines> <checksum>        each time the journal is on the disk: how many lines the view held
//                                    then, and the 64-bit FNV-1a of their bytes, each line ended by LF
//   view <percent-encoded view text>
//   result <dialog result>
#include "SessionProbe.h"
#include "platform/MessageBox.h"
#include "window/Test_DRAVApp.h"
#include "window/Test_DRAVDlg.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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
    return int(dlg.m_logStore.lineCount());
}

void printView(const CTest_DRAVDlg& dlg)
{
    const QString text = dlg.m_richLog.GetWindowText().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    emitLine(QStringLiteral("view\t") + QString::fromLatin1(text.toLatin1().toPercentEncoding()));
}

// Reports each sync of the window's journal with a checksum of the lines it covers, so that a test
// can tell which lines a console killed afterwards had safely on the disk.
class SyncReporter : public QObject {
public:
    explicit SyncReporter(const drav::LogStore& store) : m_store(store)
    {
        connect(&store, &drav::LogStore::journalSynced, this, &SyncReporter::report);
    }

private:
    void report()
    {
        // An open last line may grow yet; the ended lines are final.
        const qint64 ended = m_store.lineCount() - (m_store.lastLineOpen() ? 1 : 0);
        m_store.forEachLine(m_hashed, ended - m_hashed, [this](qint64, QByteArrayView line) {
            for (const char c : line)
                m_hash = (m_hash ^ quint8(c)) * 1099511628211ULL;
            m_hash = (m_hash ^ quint8('\n')) * 1099511628211ULL;
            return true;
        });
        m_hashed = ended;
        emitLine(QStringLiteral("synced\t%1\t%2").arg(ended).arg(m_hash, 16, 16, QLatin1Char('0')));
    }

    const drav::LogStore& m_store;
    qint64 m_hashed = 0;
    quint64 m_hash = 14695981039346656037ULL;
};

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
        if (dlg && !m_reporter) {
            emitLine(QStringLiteral("journal\t") + dlg->m_logStore.journalPath());
            m_reporter = std::make_unique<SyncReporter>(dlg->m_logStore);
        }
        // OK's close pause is a timer: the next step comes after it, as a user's next click would.
        if (!dlg || m_steps.isEmpty() || dlg->IsClosing())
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
            drav::SessionProbe(dlg->m_session).setLogLine(drav::SessionProbe(dlg->m_session).logLine() + 1);
            dlg->AddLog(QStringLiteral("(Driver) mark\r\n"));
        } else if (name == u"save") {
            dlg->SaveLog();
        } else if (name == u"clear") {
            dlg->ClearLog();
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
    std::unique_ptr<SyncReporter> m_reporter;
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
        QString text = request.text;
        text.replace(u'\n', QStringLiteral("\\n"));
        emitLine(QStringLiteral("box\t%1\t%2\t%3%4").arg(request.caption).arg(request.type).arg(text, note));
        return answer;
    });

    Script script(steps, port);
    CTest_DRAVApp theApp;
    theApp.InitInstance();
    emitLine(QStringLiteral("result\t%1").arg(theApp.dialogResult()));
    return EXIT_SUCCESS;
}
