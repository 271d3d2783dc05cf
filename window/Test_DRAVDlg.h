// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/MeasurementDecode.h"
#include "engine/ReceiverThread.h"
#include "protocol/ReplyAssembler.h"
#include "platform/Controls.h"
#include "platform/Dialog.h"
#include "platform/WindowThreadQueue.h"
#include "protocol/CommandTable.h"
#include "protocol/ProductSetup.h"

#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QString>
#include <QTextCursor>

#include <ctime>
#include <deque>

// The console's main window. It holds all state of the program: the socket, the command table, the
// product setup record, the log view, the counters and the flags; its handlers are spread over the
// member files window/Test_DRAVDlg*.cpp.
//
// Threads: every member is read and written on the window thread only. The receiver thread of a
// connection owns nothing here but its socket reads and its pauses; it hands each reply, and each step
// of a cleanliness sequence that a reply triggers, to the window thread and waits until it has run.
class MeasurementView;

class CTest_DRAVDlg : public CDialog {
    Q_OBJECT
public:
    using stuCmdList = drav::CommandEntry;
    using stuProdSetup = drav::ProductSetup;

    static constexpr UINT WM_REPLY_RECEIVED = WM_USER + 10;
    static constexpr UINT WM_MEASUREMENT_DECODE = WM_USER + 11;
    static constexpr UINT_PTR CLEAN_TIMER_ID = 1;
    // The largest interval whose period in milliseconds still fits the timer.
    static constexpr int kMaxCleanIntervalMinutes = 35791;

    // The fixed pauses and limits of the console. Tests and the soak run shorten them; the product
    // keeps these values.
    struct Timings {
        int settleAfterStopMs = 3000;  // receiver, after the reply to a stop-run
        int cleanStepPauseMs = 500;    // receiver, after cleanliness steps 3 and 7
        int closePauseMs = 2000;       // window, after the remote-mode-off frame
        int downloadPauseMs = 500;     // window, before the product setup is logged and sent
        int cleanTimerUnitMs = 60000;  // one minute of the cleanliness interval
        int connectTimeoutMs = 20000;  // a connect that nobody answers gives up after this
    };

    explicit CTest_DRAVDlg(QWidget* pParent = nullptr);
    ~CTest_DRAVDlg() override;

    // --- Members, in declaration order (see the member table of the console's design) ---
    SOCKET m_sock = INVALID_SOCKET;
    QList<stuCmdList> m_cmdList;
    BOOL m_bConnected = FALSE;
    int m_nFrameSeq = 0;
    QString m_strReply;
    QString m_strMeasReply;
    QString m_strMeasPrefix;
    stuProdSetup m_prodSetup{};
    int m_nLogLine = 0;
    QIcon m_hIcon;
    QString m_strIPAddress;
    QString m_strCommand;
    QString m_strWhiteStdCmd;
    QString m_strGreenStdCmd;
    BOOL m_bUsePredefined = 1;
    CComboBox m_comboCommands;
    int m_nUnitsRadio = 0;
    int m_nUnits = 0;
    qint32 m_nPort = 10001;
    CIPAddressCtrl m_ipAddress;
    int m_nCleanInterval = 10;
    BOOL m_bCleanTimer = 0;
    BOOL m_bRunActive = 0;
    CRichEditCtrl m_richLog;
    BOOL m_bLogSaved = 1;
    BOOL m_bAwaitingReply = 0;
    int m_nCleanStep = 0;
    BOOL m_bCleanInProgress = 0;
    BOOL m_bSettleAfterStop = 0;
    CEdit m_editCommand;

    Timings m_timings;

    // --- Application shell ---
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    void OnPaint() override;
    QIcon OnQueryDragIcon() const;
    void OnBnClickedOk();

    // --- Instrument link ---
    void OnBnClickedBtnConnect();
    BOOL SendCommand(BOOL bExpectReply, QString frame);
    void ReportLastError();
    void ReportError(int error);
    LRESULT OnReplyReceived(WPARAM wParam, LPARAM lParam);
    LRESULT OnMeasurementDecode(WPARAM wParam, LPARAM lParam);
    bool IsReceiverRunning() const { return m_receiver.running(); }
    // The modeless window that plots the latest measurement reply (system menu, "Measurement View...").
    MeasurementView* measurementView() const { return m_pMeasView; }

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
    // Runs one step; returns the pause in milliseconds that the receiver keeps after it (steps 3 and 7).
    int RunCleanlinessStep(int step);

    // --- Activity log ---
    void AddLog(const QString& text);
    // Lines added between these two calls reach the view as one edit (the receiver's batches of replies).
    void BeginLogBatch();
    void EndLogBatch();
    QString FormatTimeStamp() const;
    static QString FormatLogDate(std::time_t when);
    void SaveLog();
    void ClearLog();
    // Where Save Log writes: $HOME/Aldervane/DRAVLog.txt.
    static QString LogFolderPath();

signals:
    // A measurement reply was decoded: its 34 values and the reply text.
    void measurementDecoded(const QList<drav::MeasurementValue>& values, const QString& replyText);

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    // The one framing rule: frames `body` with the next sequence digit and advances the counter.
    QString FrameNextBody(const QString& body);
    // Stamp, frame of table entry `index`, counter, log line from `format` (stamp, frame), send.
    BOOL SendTableCommand(int index, const QString& format, BOOL bExpectReply);

    // The receiver thread's loop and its hand-offs to the window thread.
    void ReceiveThreadProc(ReceiverThread& thread, int socket);
    bool DeliverReply(const drav::Reply& reply);
    int AdvanceAfterReply();
    void StopReceiver();
    void CloseSocket(bool reportFailures);

    MeasurementView* m_pMeasView = nullptr;
    void QueueReadingForView(const QList<drav::MeasurementValue>& values);
    void ShowQueuedReading();
    QList<drav::MeasurementValue> m_queuedReading;
    QDateTime m_queuedReadingTime;
    bool m_bReadingQueued = false;
    bool m_bReadingRefreshScheduled = false;
    WindowThreadQueue m_windowQueue;
    ReceiverThread m_receiver;
    bool m_scrollPending = false;
    int m_nLogBatchDepth = 0;
    QTextCursor m_logBatchCursor;
    bool m_bLogCaretPending = false;
};
