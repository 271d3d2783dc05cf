// SPDX-License-Identifier: MIT
#pragma once

#include "engine/CommandReply.h"
#include "engine/Exchange.h"
#include "engine/HeadLink.h"
#include "protocol/CommandTable.h"
#include "protocol/HeadCommands.h"
#include "protocol/MeasurementDecode.h"
#include "protocol/ReplyAssembler.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <memory>

class QTimer;

namespace drav {

// One session with a sensor head, without any window: the connection and its receiver, the gate that
// holds replies during the pauses, the command table and frame counter, the log numbering, the run flag,
// the cleanliness sequence and Get Vol && Temp's flow. It shows nothing: it reports lines for the log,
// replies, readings and errors as signals, and each face (the window, the command line) decides how to
// show them. Everything here runs on the thread that owns the session.
//
// A running sequence, a pending pause and the run flag belong to one connection: they end with it, and
// a new connection starts clean, so no command ever leaves that was not asked for on that connection.
class Session : public QObject {
    Q_OBJECT
public:
    // The fixed pauses and limits. Tests and the soak run shorten them; the product keeps these values.
    struct Timings {
        int settleAfterStopMs = 3000; // replies wait this long after the reply to a stop-run
        int cleanStepPauseMs = 500;   // and this long after cleanliness steps 3 and 7
        int closePauseMs = 2000;      // the close flow, after the remote-mode-off frame
        int downloadPauseMs = 500;    // before the product setup is logged and sent
        int cleanTimerUnitMs = 60000; // one minute of the cleanliness interval
        int connectTimeoutMs = 20000; // a connect that nobody answers gives up after this
        int sendStallMs = 5000;       // a head that takes no byte for this long loses its connection
        // A cleanliness step waits this long for its reply; then its sequence ends. Longer than any pause.
        int cleanReplyLimitMs = 10000;
    };

    // Where the connection stands. Connecting is an attempt in the background (an open connection stays in
    // use meanwhile); Closing is the close flow's pause after the remote-mode-off frame.
    enum class ConnectionState { Idle, Connecting, Open, Closing };

    explicit Session(QObject* parent = nullptr);
    ~Session() override;

    // --- Settings: each face sets these before it connects ---
    // The pauses and limits: drav and the gateway take them from their options, the window its timer unit.
    Timings timings;
    // The one reply limit of this session (drav's --timeout, the gateway's reply timeout): a frame that has
    // no reply after `ms` finishes as timed out, and a reply that comes after its limit is an unsolicited
    // one. 0 (the default) leaves every command's frames at the command limit of 10 s. Cleanliness steps
    // keep timings.cleanReplyLimitMs.
    void setReplyLimitMs(int ms);
    // Connecting puts the head into remote mode; drav --keep-mode turns that off.
    void setRemoteModeOnConnect(bool on) { m_remoteModeOnConnect = on; }
    bool remoteModeOnConnect() const { return m_remoteModeOnConnect; }
    // Builds the command table for `units` (inches or metric): every face does so once, at start-up.
    void initCommandList(int units = kUnitsInches);
    // The window's units radios: the table grows by a fresh set for the new units.
    void setUnits(int newUnits);

    // --- Connection: every face connects, closes and reports a lost head ---
    // Starts connecting to a host name, an IPv4 or an IPv6 address (a name is looked up without holding
    // this thread); the result arrives as headConnected() or connectFailed(). A working connection stays in
    // use until the new one is open. Ports outside 1..65535 and malformed addresses are refused at once.
    // The working connection that the new one replaces is taken out of remote mode first: its
    // remote-mode-off frame leaves, and it is closed without the close pause, so the new connection
    // never waits for it.
    void connectToHead(const QString& address, int port);
    // An attempt is under way: the window's Connect and the gateway's reconnect do not start another.
    bool connecting() const { return m_link.opening(); }
    // Ends an attempt that has not succeeded yet (Close, Esc, drav's connect timeout, the gateway's stop).
    void abortConnect() { m_link.abortOpen(); }
    // The close flow: the remote-mode-off frame (when connected), then the close pause on a timer (the
    // thread goes on with other sessions and events meanwhile; replies that arrive in it are not shown and
    // nothing else is sent), then shut down and close, and closed(). Returns at once; closed() comes from
    // the event loop in every case, also when there was nothing to close.
    void closeConnection();
    // Ends the connection at once, without a frame (Esc, a stalled head, a signal); also ends a close
    // pause, with closed().
    void dropConnection();
    // A connection is open and in use (also during the close pause, until it is shut): what every face
    // checks before it sends or closes.
    bool isConnected() const { return m_connected; }
    // The head may take commands (its remote-mode frame has left): the gateway's status.
    bool isReady() const { return m_ready; }
    // drav tells from Closing whether its close flow's remote-mode-off frame went.
    ConnectionState state() const;
    // The receiver serves the open connection: the window's IsReceiverRunning.
    bool receiverRunning() const { return m_link.receiverRunning(); }
    // Why the last connection ended by itself ("" while it works or was ended by the console): drav's and
    // a script's message about a lost head.
    QString lostReason() const { return m_lostReason; }
    // The remote-mode command of the open connection (null when connecting does not send it): drav and the
    // gateway wait for the head's answer to it.
    CommandReply connectCommand() const { return m_connectCommand; }

    // --- Commands: every face asks for its commands here ---
    // Asks the head for one whole command: it waits for the command before it on this session to finish
    // (its replies or their limits) before its first frame leaves, and its handle finishes once with the
    // whole story. Refused at once (finished, nothing logged or sent) during the close pause, for a bad
    // argument, or when the queue is full. Without a connection (or after it ended) its lines are logged
    // and it finishes as SendFailed with the system's reason, after errorOccurred(), as a send always did;
    // only the remote-mode-off command is refused then. The cleanliness test asked for while its own
    // sequence runs begins that sequence again at once and gives back its handle. `replyLimitMs`, when
    // above 0, is how long each of its frames (cleanliness steps too) waits for its reply instead of the
    // session's limit.
    CommandReply run(const HeadRequest& request, int replyLimitMs = 0);
    // The same from a face's name and arguments (drav's command line): an unknown name or a bad argument
    // is refused with the one message for it.
    CommandReply run(const QString& name, const QStringList& arguments = {}, CommandFace face = CommandFace::Cli);
    // The command table (20 more entries each time it is built): the window's list, the names of drav's
    // and a script's messages, the gateway's predefined commands.
    const QList<CommandEntry>& commandList() const { return m_cmdList; }
    // Frame of table entry `index` with the next sequence digit (the window's BuildCommandFrame); throws
    // std::out_of_range for an index outside the table.
    QString buildCommandFrame(int index);
    // One line of the log, "N-> text \r\n" with the current line number: the window's AddLog.
    void addLog(const QString& text);
    // The time stamp of command lines (local time, "9:5:7"): the window's own lines use it too.
    static QString timeStamp();
    // Why a typed or picked body cannot be sent, as the window shows it ("" when it can).
    static QString UncarriableCommandText(const QString& body);
    // The window's cleanliness timer: a new sequence, unless one still runs or a script runs (then the
    // tick is skipped with a line).
    void cleanlinessTimerTick();
    // A script runs on this session from beginScript() to endScript() (the script runner): the cleanliness
    // timer skips its ticks, so the head never gets a sequence in the middle of a script's exchange. Every
    // line logged meanwhile starts with the script line label (the window's "(Script)"; drav leaves it
    // empty), so that the log says whose commands and replies they are.
    void beginScript();
    void endScript();
    void setScriptLineLabel(const QString& label) { m_scriptLineLabel = label; }
    const QString& scriptLineLabel() const { return m_scriptLineLabel; }

    // --- State that a face waits on ---
    // A cleanliness sequence runs: the window and a script refuse another, the gateway reports it busy.
    bool cleanInProgress() const { return m_cleanInProgress; }

signals:
    // Each line of the log, once, with what it stands for (see LogLine); its text form, with its number
    // and ending, is LogLine::formatted(): the window's log, drav's output, the gateway's log topic.
    void logged(const drav::LogLine& line);
    // A frame (or the bare setup text) went to the head; its log line came just before. A script's wait
    // counts it as progress.
    void frameSent(const QString& frame);
    // An error for the user, with the system's text where there is one: the window's error box.
    void errorOccurred(const QString& text);
    // The connection is open (its remote-mode frame has not left yet: a face that sends on connect waits
    // for headReady()).
    void headConnected();
    // The head may take commands: its remote-mode frame has left (right after headConnected() when none is
    // sent). Its answer finishes connectCommand().
    void headReady();
    // A command finished (see CommandReply), right before what waits on its handle runs: the gateway.
    void commandFinished(const drav::CommandResult& result);
    void connectFailed(int error, const QString& text);
    // The connection ended by itself: the head closed it, a read failed, or the head stopped reading.
    void connectionLost(const QString& reason);
    // A cleanliness sequence ended, completed or not: a script's wait for it.
    void cleanlinessFinished(bool completed);
    // The close flow (or a drop during it) has shut the connection.
    void closed();
    // An exchange finished: its reply came (right after its log line), or it ended without one. An
    // unsolicited reply finishes an exchange of its own. The window's reading, the gateway's replies.
    void exchangeFinished(const drav::Exchange& exchange);

private:
    // Tests look at the state below through this fixture; no face needs it.
    friend class SessionProbe;
    // For the tests (SessionProbe): the cleanliness step that the next reply moves on to; whether the next
    // reply is followed (or, in pieces, preceded) by the settle pause; frames sent on this connection whose
    // reply has not been delivered yet (one given up at twice its limit still counts, until a reply that no
    // frame waits for comes).
    int cleanStep() const { return m_cleanStep; }
    bool settleAfterStop() const { return m_settleAfterStop; }
    int unansweredFrames() const { return int(m_pending.size()) + m_givenUp; }
    // The first character of a command that the link cannot carry (as a code point), or 0.
    static char32_t UncarriableCharacter(const QString& body);

    // Every frame of a command waits this long for its reply unless the session is told otherwise: longer
    // than any pause that may hold a reply (3 s), the head's slowest answer (a standardization) with room
    // to spare, and as long as a cleanliness step waits, so a silent head never holds a face for ever.
    static constexpr int kDefaultCommandReplyLimitMs = 10000;
    // Commands that may wait behind the running one on a head; more are refused.
    static constexpr int kDefaultCommandQueueLimit = 16;
    // The most replies taken from the receiver at one wake-up of the engine's thread.
    static constexpr qsizetype kSliceReplies = 256;

    // The open connection's descriptor, -1 for none.
    int socketDescriptor() const { return m_link.socketDescriptor(); }
    // Frames built since start-up.
    int frameSeq() const { return m_frameSeq; }
    // The number of the latest command line; setLogLine() starts the numbering elsewhere.
    int logLine() const { return m_logLine; }
    void setLogLine(int line) { m_logLine = line; }
    int units() const { return m_units; }
    // A measurement run is started: set by a start-run frame, cleared by a stop-run frame and when the
    // connection ends.
    bool runActive() const { return m_runActive; }
    // How long each frame of a command waits for its reply (see setReplyLimitMs()).
    int commandReplyLimitMs() const { return m_replyLimitMs > 0 ? m_replyLimitMs : kDefaultCommandReplyLimitMs; }
    // How many commands may wait behind the running one (default kDefaultCommandQueueLimit; 0 refuses
    // every command while one runs).
    void setCommandQueueLimit(int count) { m_commandQueueLimit = qMax(0, count); }
    int commandQueueLimit() const { return m_commandQueueLimit; }
    bool commandRunning() const { return bool(m_running); }
    int commandsWaiting() const { return int(m_waiting.size()); }
    // Replies received and not yet delivered (held by a pause).
    int heldReplies() const { return int(m_held.size()); }
    // The id of the exchange that the latest frame (or setup text) started; 0 before any.
    quint64 latestExchangeId() const { return m_exchangeCount; }
    // The download pause runs.
    bool downloadPending() const;

    // The frames of the commands, each an exchange of its own that finishes with one value (see
    // PendingExchange and exchangeFinished()). Sent outside any command (by a test), a frame waits for its
    // reply as long as the connection lasts unless setReplyLimitMs() says otherwise.
    // The remote-mode-off frame of the close flow; false when it could not go out.
    bool sendRemoteModeOff();
    // The one framing rule: frames `body` with the next sequence digit and advances the counter.
    QString frameNextBody(const QString& body);
    // Stamp, frame of table entry `index`, counter, log line from `format` (%1 stamp, %2 frame), send.
    PendingExchange sendTableCommand(int index, const QString& format);
    PendingExchange sendRead();
    // Start RUN and Stop RUN: the run flag follows what was asked for, then the frame leaves.
    PendingExchange sendStartRun();
    PendingExchange sendStopRun();
    PendingExchange sendStandardizeBlack();
    PendingExchange sendStandardizeWhite();
    PendingExchange sendStandardizeGreen();
    // A body typed or picked by the user: "Command <stamp>: <frame>". A body with a character the link
    // cannot carry (above U+00FF) is refused: nothing is logged or sent, and the reason is returned.
    // `started`, when given, receives the command's exchange (a null one when it was refused).
    QString sendFreeCommand(const QString& body, const QString& stamp = timeStamp(),
                            PendingExchange* started = nullptr);

    void onOpened();
    void onItemsPosted();
    void takeNextSlice();
    void pump();
    void onGateTimer();
    // Shows the item; returns the id of the command's exchange that the reply finished (0: none).
    quint64 deliver(const Reply& item);
    bool ownStepReply(quint64 exchangeId) const;
    void deliverHeldBeforeNextStep();
    int advanceAfterReply();
    int cleanlinessStep(int step);
    QString cleanlinessStepName(int step) const;
    void stepTimedOut(int limitMs);

    using CommandState = CommandReply::State;
    CommandReply refuse(const HeadRequest& request, const QString& reason);
    void startCommand(const std::shared_ptr<CommandState>& command);
    void dispatch(const HeadRequest& request);
    void startNextCommand();
    void commandExchangeFinished(PendingExchange::State& state);
    void commandFlowOver();
    void finishCommandIfOver(const std::shared_ptr<CommandState>& command);
    void endCommands(const QString& reason);
    // Runs `body` with the exchanges it starts counted to `command` (null: to none).
    template <typename Body>
    auto asCommand(CommandState* command, Body&& body);
    void holdFor(int ms, bool deliverFrontAfter);
    void deliverHeldWithoutSteps();
    void endConnectionState();
    void connectionEnded(const QString& reason, int error);
    void endSequence(const QString& why);
    void sequenceOver(bool completed);

    void finishClose();
    QString labelled(const QString& text) const;
    void addLine(const QString& text, LogLine::Kind kind, const Exchange* exchange, bool sent, quint64 command = 0);
    PendingExchange sendOperationFrame(HeadOperation operation);
    void volTempFlow();
    std::shared_ptr<PendingExchange::State> startExchange(const QString& frame);
    // Marks it finished, says so, and runs what waits on it; the caller keeps it alive meanwhile.
    void finishExchange(PendingExchange::State& state);
    int trySend(const QString& frame);
    // The line of a command, then its frame: the one path of every command the session sends.
    PendingExchange logAndSend(const QString& text, const QString& frame);
    PendingExchange finishSend(std::shared_ptr<PendingExchange::State> state, int error);
    PendingExchange sendStartRunFrame();
    PendingExchange sendStopRunFrame();
    void finishExchanges(Exchange::Outcome outcome, const QString& reason);
    void onReplyLimit();
    void armReplyLimit();
    int repliesInHand() const;
    // Frames past their limit whose reply has neither come nor been given up.
    int owedReplies() const;
    void setConnected(bool connected);

    HeadLink m_link;
    QList<CommandEntry> m_cmdList;
    bool m_connected = false;
    bool m_closing = false;
    int m_frameSeq = 0;
    int m_logLine = 0;
    int m_units = kUnitsInches;
    bool m_runActive = false;
    int m_cleanStep = 0;
    bool m_cleanInProgress = false;
    bool m_settleAfterStop = false;
    bool m_remoteModeOnConnect = true;
    bool m_scriptRunning = false;
    QString m_scriptLineLabel;

    QTimer* m_gate = nullptr;
    bool m_gateDeliversFront = false;
    bool m_gateAdvances = false;
    std::deque<Reply> m_held;
    QString m_lostReason;
    int m_lostError = 0;
    bool m_pumping = false;
    // The exchange whose reply moves the cleanliness sequence on, and the step it belongs to (0 the
    // stop-run): no other reply moves it.
    quint64 m_cleanAwaitId = 0;
    int m_cleanAwaitStep = 0;
    // The sequence runs as the running command (not as a frame-by-frame call of a face).
    bool m_cleanOwned = false;
    // The reply before the running pause was the sequence's own: the pause's end moves it on.
    bool m_gateSettles = false;
    // The close pause and the download pause.
    QTimer* m_closeTimer = nullptr;
    QTimer* m_downloadTimer = nullptr;
    struct SetupText {
        QString text;
        quint64 command = 0;
    };
    std::deque<SetupText> m_setupTexts;

    // Exchanges whose frame left on this connection and whose reply has not come, oldest first.
    // A frame that timed out stays here until its reply comes (as an unsolicited one), so that no later
    // frame is paired with an earlier frame's reply.
    struct Pending {
        std::shared_ptr<PendingExchange::State> state;
        QElapsedTimer sent;
        int limitMs = 0; // 0: none
    };
    std::deque<Pending> m_pending;
    quint64 m_exchangeCount = 0;
    int m_replyLimitMs = 0;
    QTimer* m_replyLimit = nullptr;
    QElapsedTimer m_replyLimitArmed; // when m_replyLimit was started, for m_replyLimitArmedMs
    qint64 m_replyLimitArmedMs = 0;
    int m_givenUp = 0; // frames given up without a reply

    // Commands: the running one, and those that wait behind it.
    std::shared_ptr<CommandState> m_running;
    std::deque<std::shared_ptr<CommandState>> m_waiting;
    quint64 m_commandCount = 0;
    int m_commandQueueLimit = kDefaultCommandQueueLimit;
    QTimer* m_nextCommand = nullptr;
    // The command whose frames are being sent now, and how a missing reply to the next one names it.
    CommandState* m_sendingFor = nullptr;
    QString m_stepName;
    bool m_stepIsCleanliness = false;
    CommandReply m_connectCommand;
    bool m_ready = false;
};

} // namespace drav
