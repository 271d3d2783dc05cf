// SPDX-License-Identifier: MIT
#pragma once
// What the window tests share: answering message boxes, a console with short pauses, its log lines.

#include "platform/MessageBox.h"
#include "window/Test_DRAVDlg.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

struct RecordedBox {
    QString text;
    QString caption;
    UINT type = 0;
};

// Answers every message box instead of a user and records what it said. Queued answers are used in
// order; without one, a box gets its first button (OK or Yes).
class BoxRecorder {
public:
    BoxRecorder()
    {
        SetMessageBoxHandler([this](const MessageBoxRequest& request) {
            boxes.append(RecordedBox{request.text, request.caption, request.type});
            if (modalMs > 0) {
                // As a real modal box does, the events go on while the box is up.
                QEventLoop modal;
                QTimer::singleShot(modalMs, &modal, &QEventLoop::quit);
                modal.exec();
            }
            if (!answers.isEmpty())
                return answers.takeFirst();
            return (request.buttons() == MB_YESNO || request.buttons() == MB_YESNOCANCEL) ? IDYES : IDOK;
        });
    }
    ~BoxRecorder() { SetMessageBoxHandler({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    QStringList texts() const
    {
        QStringList out;
        for (const RecordedBox& box : boxes)
            out << box.text;
        return out;
    }

    QList<RecordedBox> boxes;
    QList<int> answers;
    // When set, each box runs the event loop this long before it is answered.
    int modalMs = 0;
};

// The console's pauses shortened so that a test runs in moments; the order of events stays the same.
inline CTest_DRAVDlg::Timings fastTimings()
{
    CTest_DRAVDlg::Timings t;
    t.settleAfterStopMs = 300;
    t.cleanStepPauseMs = 20;
    t.closePauseMs = 20;
    t.downloadPauseMs = 10;
    t.cleanTimerUnitMs = 50;
    t.connectTimeoutMs = 2000;
    return t;
}

// The window keeps its log's journal under $XDG_STATE_HOME. CTest points that into the build folder; a
// test run by hand gets a temporary folder of its own, so that no test writes into the user's home.
inline void keepJournalsOutOfHome()
{
    if (qEnvironmentVariableIsSet("XDG_STATE_HOME"))
        return;
    static QTemporaryDir folder;
    qputenv("XDG_STATE_HOME", QFile::encodeName(folder.path()));
}

// A main window built and initialised as at start-up, and shown (not modal).
inline std::unique_ptr<CTest_DRAVDlg> makeConsole(bool fast = true)
{
    keepJournalsOutOfHome();
    QCoreApplication::setApplicationName(QStringLiteral("Test_DRAV"));
    auto dlg = std::make_unique<CTest_DRAVDlg>();
    if (fast)
        dlg->m_session.timings = fastTimings();
    dlg->Create();
    dlg->show();
    return dlg;
}

// The log view's text with each line ended by LF alone.
inline QString viewText(const CTest_DRAVDlg& dlg)
{
    return dlg.m_richLog.GetWindowText().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The log view's lines as the window text holds them (without their CR LF).
inline QStringList logLines(const CTest_DRAVDlg& dlg)
{
    QStringList lines = viewText(dlg).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

#include "sim/HeadSimulator.h"
#include "sim/LoopbackPeer.h"
#include "window/res/Resource.h"

#include <QAbstractButton>
#include <QLineEdit>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

// A simulated head on 127.0.0.1 and a free port, quiet, recording what it receives.
struct HeadFixture {
    explicit HeadFixture(drav::sim::Options options = {})
    {
        options.address = "127.0.0.1";
        options.port = 0;
        options.quiet = true;
        head = std::make_unique<drav::sim::HeadSimulator>(options);
        port = head->start();
    }
    std::unique_ptr<drav::sim::HeadSimulator> head;
    int port = -1;
};

inline void setPortField(CTest_DRAVDlg& dlg, const QString& text)
{
    qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_EDIT_PORT))->setText(text);
}

inline void click(CTest_DRAVDlg& dlg, int id)
{
    qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id))->click();
}

// Types the port, presses Connect and waits until the attempt has ended (the window goes on meanwhile);
// the "Successfully Connected" box is answered by `boxes`.
inline void connectConsole(CTest_DRAVDlg& dlg, int port)
{
    setPortField(dlg, QString::number(port));
    click(dlg, IDC_BTN_CONNECT);
    // The attempt ends with an event of its own (the socket's answer or the time limit), so waiting for
    // events is enough; the deadline only guards against a fault that never ends it.
    const QDeadlineTimer deadline(30000);
    while (dlg.IsConnecting() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // What the attempt's end posted (the deletion of its socket notifier among it) is handled here, as
    // the window's own event loop would; a nested loop of the caller would hold a deletion back.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The frames the head received, as bodies, in order.
inline QStringList receivedBodies(const drav::sim::HeadSimulator& head)
{
    QStringList bodies;
    for (const auto& frame : head.frames())
        bodies << QString::fromLatin1(frame.body.data(), qsizetype(frame.body.size()));
    return bodies;
}

// A listener on 127.0.0.1 that never accepts and whose backlog is full, so that a connect to it is
// never answered.
struct UnansweredListener {
    UnansweredListener()
    {
        const drav::sim::LoopbackListener socket = drav::sim::ListenOnLoopback(0);
        listener = socket.fd;
        port = socket.port;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(filler);
        }
        // Give the kernel time to queue the fillers' connections before the listener is used.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~UnansweredListener()
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    int listener = -1;
    int port = 0;
    std::vector<int> fillers;
};
