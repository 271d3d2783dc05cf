// SPDX-License-Identifier: MIT
#pragma once

#include "engine/LogStore.h"
#include "engine/ReadingRecorder.h"
#include "engine/Session.h"
#include "platform/Controls.h"
#include "platform/Dialog.h"
#include "protocol/CommandTable.h"
#include "protocol/MeasurementDecode.h"
#include "protocol/ProductSetup.h"

#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>

#include <ctime>
#include <deque>
#include <memory>

// The console's main window: the face of one engine session. The session (drav::Session) owns the
// connection, the receiver, the reply gate, the command table, the counters, the run flag and the
// cleanliness sequence; the members of the same meaning here refer to it, so that every handler reads
// as before, and the window adds the widgets, the boxes and the questions. Its member functions live
// in the files window/Test_DRAVDlg*.cpp.
//
// Threads: everything here runs on the window thread; the session's receiver thread only posts to it.
class LogFindBar;
class LogListView;
class MeasurementView;
class ScriptProgress;
namespace drav {
class ScriptRunner;
struct ScriptResult;
} // namespace drav

class CTest_DRAVDlg : public CDialog {
    Q_OBJECT
public:
    using stuCmdList = drav::CommandEntry;
    using stuProdSetup = drav::ProductSetup;

    static constexpr UINT_PTR CLEAN_TIMER_ID = 1;
    // The largest interval whose period in milliseconds still fits the timer.
    static constexpr int kMaxCleanIntervalMinutes = 35791;

    using Timings = drav::Session::Timings;

    explicit CTest_DRAVDlg(QWidget* pParent = nullptr);
    ~CTest_DRAVDlg() override;

    // The engine session this window drives; declared first, so the members below can refer to it.
    drav::Session m_session;
    // The lines of the log view, kept in a journal on disk from start-up on (see OnInitDialog).
    drav::LogStore m_logStore;

    // --- Members, in declaration order (see the member table of the console's design) ---
    // The connection, frame counter, log numbering, units, run flag and cleanliness state are the
    // session's: the window reads them through m_session (isConnected(), frameSeq(), logLine(), ...).
    QString m_strReply; // the latest reply the session delivered (what OnMeasurementDecode reads)
    QString m_strMeasReply;
    QString m_strMeasPrefix;
    stuProdSetup m_prodSetup{};
    QIcon m_hIcon;
    QString m_strIPAddress;
    QString m_strCommand;
    QString m_strWhiteStdCmd;
    QString m_strGreenStdCmd;
    BOOL m_bUsePredefined = 1;
    CComboBox m_comboCommands;
    int m_nUnitsRadio = 0;
    qint32 m_nPort = 10001;
    CIPAddressCtrl m_ipAddress;
    int m_nCleanInterval = 10;
    BOOL m_bCleanTimer = 0;
    CRichEditCtrl m_richLog;
    BOOL m_bLogSaved = 1;
    CEdit m_editCommand;

    // --- Application shell ---
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    void OnBnClickedOk();
    // The close pause has ended: the read-back and the end of the window, as OK always ended.
    void FinishOk(bool keepJournal);
    // While the close pause runs, the controls that send take no input: nothing leaves after the
    // remote-mode-off frame.
    void HoldCommandInput(bool hold);
    // OK's close pause runs; the window ends when it does.
    bool IsClosing() const { return m_bClosing; }

    // --- Instrument link ---
    void OnBnClickedBtnConnect();
    void ReportErrorText(const QString& text);
    // After each reply the session delivers (paired with its frame by the session): the reading for the
    // views and the record.
    void OnReplyReceived(const drav::Exchange& exchange);
    // A tile distance query's reply makes the matching standardize command, ready for Build and Send:
    // `command` is the body of the command the reply answers.
    void DeriveTileCommand(const QString& command, const QString& reply);
    void OnMeasurementDecode();
    bool IsReceiverRunning() const { return m_session.receiverRunning(); }
    // A Connect is under way (the window stays responsive meanwhile).
    bool IsConnecting() const { return m_session.connecting(); }
    // The modeless window that plots the latest measurement reply (system menu, "Measurement View...").
    MeasurementView* measurementView() const { return m_pMeasView; }
    // The record of every reading in a CSV file (system menu, "Record Readings...").
    const drav::ReadingRecorder& readingRecorder() const { return m_recorder; }

    // --- Command protocol ---
    QString BuildCommandFrame(int index);
    void InitCommandList();
    void InitProductSetup();
    QString BuildProductSetupFrame() const;
    void OnBnClickedBtnDownloadSetup();
    void OnBnClickedChkPredefined();
    void OnBnClickedBtnBuildSend();

    // --- Instrument operations ---
    void SendStartRun();
    void SendStopRun();
    void SendRead();
    void SendTempVoltage();
    void SendStandardizeBlack();
    void SendStandardizeWhite();
    void SendStandardizeGreen();
    void SetUnits(int units);
    void OnBnClickedBtnStartRun();
    void OnBnClickedBtnStopRun();
    void OnBnClickedBtnRead();
    void OnBnClickedBtnVolTemp();
    void OnBnClickedBtnBlack();
    void OnBnClickedBtnWhite();
    void OnBnClickedBtnGreen();
    void OnBnClickedRadioInches();
    void OnBnClickedRadioMetric();

    // --- Cleanliness test ---
    void StartCleanTimer();
    void OnBnClickedBtnCleanliness();
    void OnTimer(UINT_PTR nIDEvent) override;

    // --- Scripts ---
    // Run Script...: picks a script file and runs it on the open connection, as drav script does.
    void OnRunScript();
    // Runs the script at `path` (Run Script... and the recent scripts under it); returns when it has ended,
    // while the window goes on meanwhile. Refused with a box without a connection, while a cleanliness
    // sequence runs or while another script runs.
    void RunScript(const QString& path);
    bool IsScriptRunning() const;
    // The window beside the console that shows the running script (created by the first run).
    ScriptProgress* scriptProgress() const { return m_pScriptProgress; }
    // The scripts that the menu offers again, newest first (at most kRecentScriptCount).
    static QStringList RecentScripts();

    // --- Activity log ---
    void AddLog(const QString& text);
    QString FormatTimeStamp() const;
    static QString FormatLogDate(std::time_t when);
    void SaveLog();
    // A Save Log still writing in slices between events; FinishSaveNow() writes the rest at once.
    bool IsSaving() const { return m_saveJob != nullptr; }
    void FinishSaveNow();
    void ClearLog();
    // Where Save Log writes: $HOME/Aldervane/DRAVLog.txt.
    static QString LogFolderPath();
    // The log view (the control behind m_richLog) and the find bar under it.
    LogListView* logView() const;
    LogFindBar* findBar() const { return m_pFindBar; }
    // At start-up, before the window: each journal that a console which did not end normally left
    // behind is offered for appending to the log file as one block; Yes appends it and deletes the
    // journal, No keeps it for the next start.
    static void RecoverLeftoverLogs();

signals:
    // A measurement reply was decoded: its 34 values and the reply text.
    void measurementDecoded(const QList<drav::MeasurementValue>& values, const QString& replyText);

protected:
    void ConnectControls() override;
    // Esc, the close box and the system menu's Close.
    void OnCancel() override;

private:
    void OnSessionConnected();
    void OnSessionConnectFailed(int error, const QString& text);
    void OnLogLine(const drav::LogLine& line);
    // Runs `request` as the session's command (after the one under way, if any) and shows what it came to
    // when it finishes.
    void RunOnHead(const drav::HeadRequest& request);
    // What a finished command shows in the window beyond its log lines.
    void ShowCommandResult(const drav::CommandResult& result);
    void CreateFindBar();
    void ReportJournalFailure(const QString& message);

    MeasurementView* m_pMeasView = nullptr;
    bool m_bMeasViewPlaced = false; // placed beside the console when it first opened
    // A measurement reply's exchange: its reading, as the session decoded it, goes to TakeReading with the
    // exchange's round trip.
    void TakeExchangeReading(const drav::Exchange& exchange);
    // A reading, from an exchange or decoded by OnMeasurementDecode: into the view and its trend, into the
    // record, then measurementDecoded for whoever else listens.
    void TakeReading(const QList<drav::MeasurementValue>& values, qint64 roundTripMs);
    void QueueReadingForView(const QList<drav::MeasurementValue>& values);
    void ShowQueuedReading();

    // Record Readings...: asks for a file and starts, or stops the recording under way.
    void ToggleRecording();
    // `roundTripMs`: the reading's own exchange's, -1 for a reading decoded without one.
    void RecordReading(const QList<drav::MeasurementValue>& values, qint64 roundTripMs);
    void OnRecordingFailed(const QString& message);
    // The title and the menu item say whether a recording runs.
    void ShowRecordingState();
    drav::ReadingRecorder m_recorder;

    QList<drav::MeasurementValue> m_queuedReading;
    qint64 m_queuedReadingMs = 0; // when the queued reading arrived, milliseconds since the epoch
    bool m_bReadingQueued = false;
    bool m_bReadingRefreshScheduled = false;
    LogFindBar* m_pFindBar = nullptr;
    bool m_bClosing = false;
    QList<QPointer<QWidget>> m_heldControls;
    struct SaveJob;
    std::shared_ptr<SaveJob> m_saveJob; // shared: its type is complete only where Save Log is
    void RunSaveSlice();

    // A box that says why no script can start now; false when one can.
    bool RefuseScript();
    // Puts `path` first in the recent scripts and the menu.
    void RememberScript(const QString& path);
    // The menu's entries under Run Script... follow the recent scripts.
    void ShowRecentScripts();
    // The controls that send to the head are grey while a script runs: it alone talks to the head then.
    void EnableSendingControls(bool enable);
    // A close (OK, Esc, close box) while a script runs: the script is ended at once, its end logged, and
    // the close goes on. Nothing happens when no script runs.
    void EndScriptBeforeClose();
    // The runner's end: the progress window and the log's end line of the script `name`.
    void OnScriptFinished(const QString& name, drav::ScriptResult result);
    // A menu entry of a recent script runs it; false for any other item.
    bool RunRecentScript(UINT nID);
    drav::ScriptRunner* m_pScriptRunner = nullptr;
    ScriptProgress* m_pScriptProgress = nullptr;
    bool m_bScriptEndedByClose = false;
    // The recent scripts as the menu shows them, in the order of its entries.
    QStringList m_recentScripts;
};
