// SPDX-License-Identifier: MIT
// The pauses are lower bounds, measured where they matter: at the head. A scripted head answers every
// frame at once and notes when each reply left and each frame arrived. The settle runs from the reply to
// a stop-run, so the next frame must never come earlier than 3000 ms after that reply left; the pauses of
// cleanliness steps 3 and 7 run from their own frames, so step 4 and step 8 must never come earlier than
// 500 ms after step 3 and step 7 arrived.
#include "engine/Session.h"
#include "sim/FrameParser.h"
#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using drav::Session;
using Clock = std::chrono::steady_clock;

namespace {

// One frame the head received and the moment its reply had left.
struct Exchange {
    std::string body;
    Clock::time_point arrived;
    Clock::time_point replied;
};

class TimedHead {
public:
    TimedHead() : m_peer([this](drav::sim::LoopbackPeer& peer) { serve(peer); }) {}
    int port() const { return m_peer.port(); }
    std::vector<Exchange> exchanges() const
    {
        std::lock_guard lock(m_mutex);
        return m_exchanges;
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_exchanges.size();
    }

private:
    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int fd = peer.acceptConsole();
        if (fd < 0)
            return;
        drav::sim::FrameParser parser;
        drav::sim::HeadState state;
        char buffer[4096];
        while (peer.waitReadable(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            const Clock::time_point arrived = Clock::now();
            for (const drav::sim::ReceivedFrame& frame : parser.feed(buffer, std::size_t(n))) {
                const std::string reply = drav::sim::ReplyFor(frame, state);
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                std::lock_guard lock(m_mutex);
                m_exchanges.push_back({frame.body, arrived, Clock::now()});
            }
        }
        ::close(fd);
    }

    mutable std::mutex m_mutex;
    std::vector<Exchange> m_exchanges;
    drav::sim::LoopbackPeer m_peer; // last: its thread starts once everything above is built
};

qint64 millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

} // namespace

class TestPauses : public QObject {
    Q_OBJECT
private slots:
    void pausesNeverEndEarly_data();
    void pausesNeverEndEarly();
};

void TestPauses::pausesNeverEndEarly_data()
{
    QTest::addColumn<int>("settleMs");
    QTest::addColumn<int>("stepPauseMs");
    QTest::addColumn<int>("sequences");
    // The product's pauses once, then short ones many times: a timer that may fire a few percent early
    // shows it at any length.
    QTest::newRow("product pauses") << 3000 << 500 << 1;
    QTest::newRow("short pauses, repeated") << 240 << 60 << 8;
}

void TestPauses::pausesNeverEndEarly()
{
    QFETCH(int, settleMs);
    QFETCH(int, stepPauseMs);
    QFETCH(int, sequences);

    TimedHead head;
    Session session;
    session.timings.settleAfterStopMs = settleMs;
    session.timings.cleanStepPauseMs = stepPauseMs;
    session.initCommandList();
    QSignalSpy connected(&session, &Session::headConnected);
    session.connectToHead(QStringLiteral("127.0.0.1"), head.port());
    QVERIFY(connected.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(head.count(), std::size_t(1), 5000); // remote mode on

    const QString stopRun = session.cmdList[drav::StopRun].strCmd;
    const QString step3 = session.cmdList[drav::PaddleInEnable].strCmd;
    const QString step7 = session.cmdList[drav::PaddleOutEnable].strCmd;

    QSignalSpy finished(&session, &Session::cleanlinessFinished);
    for (int i = 0; i < sequences; ++i) {
        // With a run on, the sequence stops it first: the settle, then the nine steps, then a new run.
        session.sendStartRun();
        session.runActive = 1;
        session.runCleanlinessStep(0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), i + 1, settleMs + 10 * stepPauseMs + 10000);
        QCOMPARE(finished.last().at(0).toBool(), true);
    }

    const std::vector<Exchange> exchanges = head.exchanges();
    int checked = 0;
    for (std::size_t i = 0; i + 1 < exchanges.size(); ++i) {
        const QString body = QString::fromLatin1(exchanges[i].body.data(), qsizetype(exchanges[i].body.size()));
        const int pause = body == stopRun ? settleMs : (body == step3 || body == step7) ? stepPauseMs : 0;
        if (pause == 0)
            continue;
        const Clock::time_point from = body == stopRun ? exchanges[i].replied : exchanges[i].arrived;
        const qint64 gap = millisecondsBetween(from, exchanges[i + 1].arrived);
        QVERIFY2(gap >= pause,
                 qPrintable(QStringLiteral("the frame after %1 (or its reply) came after %2 ms, before "
                                           "its pause of %3 ms")
                                .arg(body)
                                .arg(gap)
                                .arg(pause)));
        ++checked;
    }
    // Each sequence has one stop-run (plus the settle after it) and steps 3 and 7.
    QCOMPARE(checked, 3 * sequences);
}

QTEST_GUILESS_MAIN(TestPauses)
#include "tst_pauses.moc"
