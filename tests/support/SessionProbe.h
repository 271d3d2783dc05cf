// SPDX-License-Identifier: MIT
#pragma once

#include "engine/Session.h"

namespace drav {

// What the tests see of a session that no face needs: its counters, its queue and its gate, and the
// frames of the commands sent on their own, outside any command, so that a test can put a frame on the
// wire while a pause or another frame is still under way.
class SessionProbe {
public:
    static constexpr int kDefaultCommandReplyLimitMs = Session::kDefaultCommandReplyLimitMs;
    static constexpr int kDefaultCommandQueueLimit = Session::kDefaultCommandQueueLimit;

    explicit SessionProbe(Session& session) : m_session(session) {}

    // --- State ---
    int socketDescriptor() const { return m_session.socketDescriptor(); }
    int frameSeq() const { return m_session.frameSeq(); }
    int logLine() const { return m_session.logLine(); }
    void setLogLine(int line) { m_session.setLogLine(line); }
    int units() const { return m_session.units(); }
    bool runActive() const { return m_session.runActive(); }
    int commandReplyLimitMs() const { return m_session.commandReplyLimitMs(); }
    void setCommandQueueLimit(int count) { m_session.setCommandQueueLimit(count); }
    int commandQueueLimit() const { return m_session.commandQueueLimit(); }
    bool commandRunning() const { return m_session.commandRunning(); }
    int commandsWaiting() const { return m_session.commandsWaiting(); }
    int heldReplies() const { return m_session.heldReplies(); }
    quint64 latestExchangeId() const { return m_session.latestExchangeId(); }
    bool downloadPending() const { return m_session.downloadPending(); }
    int cleanStep() const { return m_session.cleanStep(); }
    bool settleAfterStop() const { return m_session.settleAfterStop(); }
    int unansweredFrames() const { return m_session.unansweredFrames(); }

    // --- Frames outside any command ---
    PendingExchange sendRead() { return m_session.sendRead(); }
    PendingExchange sendStartRun() { return m_session.sendStartRun(); }
    PendingExchange sendStopRun() { return m_session.sendStopRun(); }
    PendingExchange sendStandardizeWhite() { return m_session.sendStandardizeWhite(); }
    PendingExchange sendTableCommand(int index, const QString& format)
    {
        return m_session.sendTableCommand(index, format);
    }
    QString sendFreeCommand(const QString& body, const QString& stamp = Session::timeStamp(),
                            PendingExchange* started = nullptr)
    {
        return m_session.sendFreeCommand(body, stamp, started);
    }

private:
    Session& m_session;
};

} // namespace drav
