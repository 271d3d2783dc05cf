// SPDX-License-Identifier: MIT
// The receiver thread of a connection and its hand-offs to the window thread.
#include "window/Test_DRAVDlg.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace {

// Groups the log lines of one hand-off into one edit of the view.
class LogBatch {
public:
    explicit LogBatch(CTest_DRAVDlg& dialog) : m_dialog(dialog) { begin(); }
    ~LogBatch() { end(); }
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
    void begin()
    {
        if (!m_open)
            m_dialog.BeginLogBatch();
        m_open = true;
    }
    void end()
    {
        if (m_open)
            m_dialog.EndLogBatch();
        m_open = false;
    }

private:
    CTest_DRAVDlg& m_dialog;
    bool m_open = false;
};

} // namespace

void CTest_DRAVDlg::ReceiveThreadProc(ReceiverThread& thread, int socket)
{
    drav::ReplyAssembler assembler;
    std::deque<drav::Reply> ready;
    std::array<char, 65536> buffer{};
    int lowWater = 0;
    for (;;) {
        while (auto reply = assembler.takeReply())
            ready.push_back(std::move(*reply));
        while (!ready.empty()) {
            // Every reply that needs no pause goes over in one hand-off; a pause splits the batch.
            enum class Settle { None, BeforeDelivery, AfterDelivery } settle = Settle::None;
            int pause = 0;
            size_t delivered = 0;
            const bool handedOver = m_windowQueue.invoke([&] {
                LogBatch batch(*this);
                for (const drav::Reply& reply : ready) {
                    // A reply in pieces waits out the settle pause before it is logged; a whole one after.
                    if (!reply.whole && m_bSettleAfterStop) {
                        settle = Settle::BeforeDelivery;
                        return;
                    }
                    DeliverReply(reply);
                    ++delivered;
                    if (m_bSettleAfterStop) {
                        settle = Settle::AfterDelivery;
                        return;
                    }
                    if (m_bCleanInProgress) {
                        // A cleanliness step may show an "Error" box: the view is whole before it.
                        batch.end();
                        pause = AdvanceAfterReply();
                        batch.begin();
                    } else {
                        pause = AdvanceAfterReply();
                    }
                    if (pause > 0)
                        return;
                }
            });
            if (!handedOver)
                return;
            ready.erase(ready.begin(), ready.begin() + qsizetype(delivered));
            if (settle != Settle::None) {
                if (!thread.sleepFor(m_timings.settleAfterStopMs))
                    return;
                const bool deliverNow = settle == Settle::BeforeDelivery;
                if (!m_windowQueue.invoke([&] {
                        m_bSettleAfterStop = FALSE;
                        if (deliverNow)
                            DeliverReply(ready.front());
                        pause = AdvanceAfterReply();
                    }))
                    return;
                if (deliverNow)
                    ready.pop_front();
            }
            if (pause > 0 && !thread.sleepFor(pause))
                return;
        }

        // Wake when the next decision can be made: 8 bytes of a reply, then the rest of it.
        const int wanted = int(std::clamp<qsizetype>(assembler.bytesWanted(), 1, drav::ReplyAssembler::kMaxLength + 10));
        if (wanted != lowWater) {
            ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted);
            lowWater = wanted;
        }
        if (thread.waitReadable(socket) != ReceiverThread::Wait::Readable)
            return;
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            assembler.append(buffer.data(), got);
        } else if (got == 0) {
            return; // The head closed the connection.
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return; // A failed read is never taken as reply bytes.
        }
    }
}

bool CTest_DRAVDlg::DeliverReply(const drav::Reply& reply)
{
    m_strReply = reply.text;
    SendMessage(WM_REPLY_RECEIVED, 0, 0);
    if (m_strReply.startsWith(m_strMeasPrefix))
        SendMessage(WM_MEASUREMENT_DECODE, 0, 0);
    return true;
}

int CTest_DRAVDlg::AdvanceAfterReply()
{
    int pause = 0;
    if (m_bCleanInProgress)
        pause = RunCleanlinessStep(m_nCleanStep);
    m_bAwaitingReply = FALSE;
    return pause;
}
