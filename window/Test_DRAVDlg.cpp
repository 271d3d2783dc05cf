// SPDX-License-Identifier: MIT
#include "window/Test_DRAVDlg.h"

#include "engine/script/ScriptRunner.h"
#include "platform/DataExchange.h"
#include "platform/FileDialog.h"
#include "platform/MessageBox.h"
#include "window/AboutDlg.h"
#include "window/CompanionPlacement.h"
#include "window/LogFindBar.h"
#include "window/LogListView.h"
#include "window/MeasurementView.h"
#include "window/res/Resource.h"
#include "window/res/Templates.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QSettings>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// The head's address that the window shows at start-up; the simulated head listens here too.
constexpr auto kDefaultHeadAddress = u"127.0.0.1";

using Dlg = CTest_DRAVDlg;

// The buttons of the main window and the handler each click runs.
struct ClickHandler {
    int id;
    void (Dlg::*handler)();
};
constexpr ClickHandler kClickHandlers[] = {
    {IDC_BTN_CONNECT, &Dlg::OnBnClickedBtnConnect},
    {IDOK, &Dlg::OnBnClickedOk},
    {IDC_BTN_CALIBRATION, &Dlg::OnBnClickedBtnBlack},
    {IDC_BTN_START_RUN, &Dlg::OnBnClickedBtnStartRun},
    {IDC_BTN_STOP_RUN, &Dlg::OnBnClickedBtnStopRun},
    {IDC_CHK_CLEAN_TIMER, &Dlg::StartCleanTimer},
    {IDC_BTN_CLEANLINESS, &Dlg::OnBnClickedBtnCleanliness},
    {IDC_BTN_CLEAR_LOG, &Dlg::ClearLog},
    {IDC_BTN_SAVE_LOG, &Dlg::SaveLog},
    {IDC_BTN_DOWNLOAD_SETUP, &Dlg::OnBnClickedBtnDownloadSetup},
    {IDC_BTN_VOL_TEMP, &Dlg::OnBnClickedBtnVolTemp},
    {IDC_BTN_BLACK, &Dlg::OnBnClickedBtnBlack},
    {IDC_BTN_WHITE, &Dlg::OnBnClickedBtnWhite},
    {IDC_BTN_GREEN, &Dlg::OnBnClickedBtnGreen},
    {IDC_BTN_BUILD_SEND, &Dlg::OnBnClickedBtnBuildSend},
    {IDC_CHK_PREDEFINED, &Dlg::OnBnClickedChkPredefined},
    {IDC_RADIO_INCHES, &Dlg::OnBnClickedRadioInches},
    {IDC_RADIO_METRIC, &Dlg::OnBnClickedRadioMetric},
    {IDC_BTN_READ, &Dlg::OnBnClickedBtnRead},
};

} // namespace

CTest_DRAVDlg::CTest_DRAVDlg(QWidget* pParent)
    : CDialog(MainDialogTemplate(), pParent)
    , m_strMeasPrefix(QString::asprintf("%c1120H", 1))
    , m_hIcon(QApplication::windowIcon())
    , m_strIPAddress(QString::fromUtf16(kDefaultHeadAddress))
{
    setAttribute(Qt::WA_QuitOnClose, false);
    // The commands and replies of a script say so in the log.
    m_session.setScriptLineLabel(QStringLiteral("(Script)"));
    // The template's log control is the view over the log store.
    RichEditWidget::setFactory([](QWidget* parent) { return new LogListView(parent); });
    // The window shows what the session reports; the session shows nothing itself.
    connect(&m_session, &drav::Session::logged, this, &CTest_DRAVDlg::OnLogLine);
    connect(&m_session, &drav::Session::errorOccurred, this, &CTest_DRAVDlg::ReportErrorText);
    connect(&m_session, &drav::Session::headConnected, this, &CTest_DRAVDlg::OnSessionConnected);
    connect(&m_session, &drav::Session::connectFailed, this, &CTest_DRAVDlg::OnSessionConnectFailed);
    // Each reply, as the session paired it with its frame: its reading, with its own round trip, for the
    // views and the record.
    connect(&m_session, &drav::Session::exchangeFinished, this, [this](const drav::Exchange& exchange) {
        if (exchange.replied())
            OnReplyReceived(exchange);
    });
}

CTest_DRAVDlg::~CTest_DRAVDlg()
{
    // Esc and the close box end the program without the close flow: the connection simply ends.
    // Nothing the session reports from here on may reach the window that is going away.
    m_session.disconnect(this);
    // A script still under way sends nothing more: its thread is ended and joined here, and its end
    // reaches nobody.
    if (m_pScriptRunner) {
        m_pScriptRunner->disconnect(this);
        delete std::exchange(m_pScriptRunner, nullptr);
    }
    m_session.dropConnection();
}

void CTest_DRAVDlg::ConnectControls()
{
    // Esc, the close box and the system menu's Close end the dialog through the base; every button
    // of the window runs its own handler.
    for (const ClickHandler& click : kClickHandlers)
        ConnectClicked(click.id, [this, handler = click.handler] { (this->*handler)(); });
}

void CTest_DRAVDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_IPADDRESS, m_strIPAddress);
    DDX_Text(pDX, IDC_EDIT_PORT, m_nPort);
    DDX_Control(pDX, IDC_IPADDRESS, m_ipAddress);
    DDX_Text(pDX, IDC_EDIT_INTERVAL, m_nCleanInterval);
    DDX_Check(pDX, IDC_CHK_CLEAN_TIMER, m_bCleanTimer);
    DDX_Control(pDX, IDC_RICHEDIT_LOG, m_richLog);
    DDX_Text(pDX, IDC_EDIT_COMMAND, m_strCommand);
    DDX_Control(pDX, IDC_EDIT_COMMAND, m_editCommand);
    DDX_Check(pDX, IDC_CHK_PREDEFINED, m_bUsePredefined);
    DDX_Control(pDX, IDC_COMBO_COMMANDS, m_comboCommands);
    DDX_Radio(pDX, IDC_RADIO_INCHES, m_nUnitsRadio);
}

BOOL CTest_DRAVDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    // The About item of the system-menu equivalent, after a separator.
    if (CMenu* pSysMenu = GetSystemMenu(FALSE)) {
        const QString strAboutMenu = LoadResourceString(IDS_ABOUTBOX);
        if (!strAboutMenu.isEmpty()) {
            pSysMenu->AppendMenu(CMenu::MF_SEPARATOR);
            pSysMenu->AppendMenu(CMenu::MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
        pSysMenu->AppendMenu(CMenu::MF_STRING, IDM_RUN_SCRIPT, QStringLiteral("Run Script..."));
        pSysMenu->AppendMenu(CMenu::MF_STRING, IDM_MEASUREMENT_VIEW, QStringLiteral("Measurement View..."));
        pSysMenu->AppendMenu(CMenu::MF_STRING, IDM_RECORD_READINGS, QStringLiteral("Record Readings..."));
    }
    ShowRecentScripts();
    // A child of the dialog, so that the modal main window does not block it and it goes with it.
    m_pMeasView = new MeasurementView(this);
    m_pMeasView->attachRecorder(&m_recorder); // the view offers the colour columns
    connect(&m_recorder, &drav::ReadingRecorder::failed, this, &CTest_DRAVDlg::OnRecordingFailed);

    setWindowIcon(m_hIcon);

    logView()->setStore(&m_logStore);
    CreateFindBar();
    // The log goes to its journal as it grows, so that a crash loses at most the last second of it. A
    // journal that cannot be kept is said once, after start-up (or the line) that met it, and the log
    // goes on in memory.
    connect(&m_logStore, &drav::LogStore::journalFailed, this, &CTest_DRAVDlg::ReportJournalFailure,
            Qt::QueuedConnection);
    // So is a log that reached its bound on disk or in memory; the log says each time lines leave it.
    connect(&m_logStore, &drav::LogStore::boundReached, this, &CTest_DRAVDlg::ReportJournalFailure,
            Qt::QueuedConnection);
    m_logStore.openJournal(drav::LogJournal::defaultFolder());

    // Sockets need no start-up here (POSIX sockets are always there).

    InitCommandList();
    InitProductSetup();

    if (m_bUsePredefined) {
        m_editCommand.ShowWindow(SW_HIDE);
        m_comboCommands.ShowWindow(SW_SHOW);
    } else {
        m_editCommand.ShowWindow(SW_SHOW);
        m_comboCommands.ShowWindow(SW_HIDE);
    }

    for (int i = 0; i < m_session.commandList().size(); ++i)
        m_comboCommands.InsertString(i, m_session.commandList()[i].strName);
    m_comboCommands.SetCurSel(0);

    return TRUE;
}

void CTest_DRAVDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    } else if ((nID & 0xFFF0) == IDM_MEASUREMENT_VIEW) {
        ShowQueuedReading();
        // Placed the first time it opens; afterwards it stays where the user put it.
        if (!std::exchange(m_bMeasViewPlaced, true))
            PlaceCompanion(m_pMeasView, this);
        m_pMeasView->show();
        m_pMeasView->raise();
        m_pMeasView->activateWindow();
    } else if ((nID & 0xFFF0) == IDM_RECORD_READINGS) {
        ToggleRecording();
    } else if ((nID & 0xFFF0) == IDM_RUN_SCRIPT) {
        OnRunScript();
    } else if (!RunRecentScript(nID & 0xFFF0)) {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CTest_DRAVDlg::QueueReadingForView(const QList<drav::MeasurementValue>& values)
{
    // The view redraws at most once per pass of the event loop, and not at all while it is closed:
    // a head that sends readings back to back must not be slowed down by a table nobody looks at.
    // The time as a plain number: a local date and time asks the system's time zone on every call, which
    // a flood of readings cannot afford; it is made once, for the reading that is shown.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_queuedReading = values;
    m_queuedReadingMs = now;
    m_bReadingQueued = true;
    // Every reading joins the trend; that costs a copy of its values, the drawing waits for a frame.
    m_pMeasView->recordReading(values, now);
    if (m_pMeasView->isVisible() && !m_bReadingRefreshScheduled) {
        m_bReadingRefreshScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_bReadingRefreshScheduled = false;
            ShowQueuedReading();
        });
    }
}

void CTest_DRAVDlg::ShowQueuedReading()
{
    if (!m_bReadingQueued)
        return;
    m_bReadingQueued = false;
    m_pMeasView->showReading(m_queuedReading, QDateTime::fromMSecsSinceEpoch(m_queuedReadingMs));
}

LogListView* CTest_DRAVDlg::logView() const
{
    return qobject_cast<LogListView*>(m_richLog.control());
}

void CTest_DRAVDlg::CreateFindBar()
{
    // The bar takes the bottom of the log view's place while it is open; closed, the view has all of it.
    LogListView* view = logView();
    m_pFindBar = new LogFindBar(view, this);
    const QRect full = view->geometry();
    LogFindBar* bar = m_pFindBar;
    // A message under the find field makes the bar taller: the view gives up that much more.
    const auto place = [view, bar, full] {
        const int height = std::min(bar->sizeHint().height(), full.height() / 2);
        bar->setGeometry(full.x(), full.bottom() + 1 - height, full.width(), height);
        view->setGeometry(bar->isOpen() ? full.adjusted(0, 0, 0, -height) : full);
    };
    place();
    connect(m_pFindBar, &LogFindBar::openChanged, this, place);
    connect(m_pFindBar, &LogFindBar::heightChanged, this, place);
    // In the Tab order right after the view, whose find it is.
    QWidget* previous = view;
    for (QWidget* next : m_pFindBar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (next->focusPolicy() & Qt::TabFocus) {
            QWidget::setTabOrder(previous, next);
            previous = next;
        }
    }
    // Ctrl+F opens it from anywhere in the window, not only from the view.
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, m_pFindBar, &LogFindBar::open);
}

void CTest_DRAVDlg::ToggleRecording()
{
    if (m_recorder.isRecording()) {
        const QString problem = m_recorder.stop();
        ShowRecordingState();
        if (!problem.isEmpty())
            AfxMessageBox(problem, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // The folder of the last recording is offered again, also after a restart.
    QSettings settings;
    const QString folder = settings.value(QStringLiteral("Recording/LastFolder"), QDir::homePath()).toString();
    const QString path = GetSaveFileName({this, QStringLiteral("Record Readings"), folder,
                                          QStringLiteral("CSV files (*.csv);;All files (*)"), QStringLiteral("csv")});
    if (path.isEmpty())
        return;
    settings.setValue(QStringLiteral("Recording/LastFolder"), QFileInfo(path).absolutePath());
    const QString refused = m_recorder.start(path);
    ShowRecordingState();
    if (!refused.isEmpty())
        AfxMessageBox(refused, MB_ICONEXCLAMATION | MB_OK);
}

void CTest_DRAVDlg::RecordReading(const QList<drav::MeasurementValue>& values, qint64 roundTripMs)
{
    if (m_recorder.isRecording())
        m_recorder.record(QDateTime::currentMSecsSinceEpoch(), roundTripMs, values);
}

void CTest_DRAVDlg::OnRecordingFailed(const QString& message)
{
    // The recorder has stopped already: the box is shown once, and readings meanwhile are not recorded.
    ShowRecordingState();
    AfxMessageBox(message, MB_ICONEXCLAMATION | MB_OK);
}

void CTest_DRAVDlg::ShowRecordingState()
{
    const QString caption = QString::fromUtf16(dialogTemplate().caption);
    setWindowTitle(m_recorder.isRecording()
                       ? QStringLiteral("%1 - recording to %2").arg(caption, QFileInfo(m_recorder.path()).fileName())
                       : caption);
    // The menu holds plain items; the one item is renamed by building the menu again in its order.
    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (!pSysMenu)
        return;
    const QString text
        = m_recorder.isRecording() ? QStringLiteral("Stop Recording") : QStringLiteral("Record Readings...");
    CMenu renamed;
    for (const CMenu::Item& item : pSysMenu->items())
        renamed.AppendMenu(item.flags, item.id, item.id == IDM_RECORD_READINGS ? text : item.text);
    *pSysMenu = renamed;
}
