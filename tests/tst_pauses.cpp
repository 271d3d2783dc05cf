// SPDX-License-Identifier: MIT
// The pauses are lower bounds, measured where they matter: at the head. A scripted head answers every
// frame at once and notes when each frame arrived. The settle runs from the delivery of a stop-run's reply,
// so the next frame must never arrive earlier than 3000 ms after it; the pauses of cleanliness steps 3 and 7
// run from their own frames, so step 4 and step 8 must never arrive earlier than 500 ms after step 3 and
// step 7 left. The download pause runs from the Download to the setup text's
// arrival, and the close pause from the remote-mode-off frame leaving to the end of the stream at the head.
#include "engine/Session.h"
#include "sim/FrameParser.h"
#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"
#include "support/SessionProbe.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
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
    // When each read brought bytes, and when the stream ended (the console shut the connection).
    std::vector<Clock::time_point> arrivals() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    std::optional<Clock::time_point> ended() const
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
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
            const Clock::time_point arrived = Clock::now();
            if (n <= 0) {
                std::lock_guard lock(m_mutex);
                m_ended = arrived;
                break;
            }
            {
                std::lock_guard lock(m_mutex);
                m_arrivals.push_back(arrived);
            }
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
    std::vector<Clock::time_point> m_arrivals;
    std::optional<Clock::time_point> m_ended;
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
    void downloadAndClosePausesNeverEndEarly_data();
    void downloadAndClosePausesNeverEndEarly();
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

    const QString stopRun = session.commandList()[drav::StopRun].strCmd;
    const QString step3 = session.commandList()[drav::PaddleInEnable].strCmd;
    const QString step7 = session.commandList()[drav::PaddleOutEnable].strCmd;

    // Where each pause starts, taken on the console's side just before the pause's timer starts: when a
    // step's frame left, and when a stop-run's reply was delivered. The head's own stamps could only be
    // late (its thread may read or stamp late on a busy machine), which would make a gap look shorter.
    std::vector<std::pair<QString, Clock::time_point>> sent;
    std::vector<Clock::time_point> settleStarts;
    QObject::connect(&session, &Session::frameSent, [&sent](const QString& frame) {
        sent.emplace_back(frame.mid(5, frame.size() - 9), Clock::now());
    });
    QObject::connect(&session, &Session::exchangeFinished, [&](const drav::Exchange& exchange) {
        if (exchange.replied() && drav::SessionProbe(session).settleAfterStop())
            settleStarts.push_back(Clock::now());
    });
    QSignalSpy finished(&session, &Session::cleanlinessFinished);
    for (int i = 0; i < sequences; ++i) {
        // With a run on, the sequence stops it first: the settle, then the nine steps, then a new run.
        session.run(drav::HeadRequest{drav::HeadOperation::StartRun, {}});
        QVERIFY(drav::SessionProbe(session).runActive());
        session.run(drav::HeadRequest{drav::HeadOperation::Cleanliness, {}});
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), i + 1, settleMs + 10 * stepPauseMs + 10000);
        QCOMPARE(finished.last().at(0).toBool(), true);
    }

    const std::vector<Exchange> exchanges = head.exchanges();
    // The head saw every frame the console sent, in order (the remote-mode-on frame before these).
    QCOMPARE(exchanges.size(), sent.size() + 1);
    std::size_t settles = 0;
    int checked = 0;
    for (std::size_t i = 1; i + 1 < exchanges.size(); ++i) {
        const QString body = QString::fromLatin1(exchanges[i].body.data(), qsizetype(exchanges[i].body.size()));
        QCOMPARE(sent[i - 1].first, body);
        const int pause = body == stopRun ? settleMs : (body == step3 || body == step7) ? stepPauseMs : 0;
        if (pause == 0)
            continue;
        if (body == stopRun)
            QVERIFY(settles < settleStarts.size());
        const Clock::time_point from = body == stopRun ? settleStarts[settles++] : sent[i - 1].second;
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

void TestPauses::downloadAndClosePausesNeverEndEarly_data()
{
    QTest::addColumn<int>("downloadMs");
    QTest::addColumn<int>("closeMs");
    QTest::newRow("product pauses") << 500 << 2000;
    QTest::newRow("short pauses") << 40 << 90;
}

// Both pauses are timers now: the thread goes on meanwhile, and neither may end before its time.
void TestPauses::downloadAndClosePausesNeverEndEarly()
{
    QFETCH(int, downloadMs);
    QFETCH(int, closeMs);

    TimedHead head;
    Session session;
    session.timings.downloadPauseMs = downloadMs;
    session.timings.closePauseMs = closeMs;
    session.initCommandList();
    QSignalSpy connected(&session, &Session::headConnected);
    session.connectToHead(QStringLiteral("127.0.0.1"), head.port());
    QVERIFY(connected.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(head.count(), std::size_t(1), 5000); // remote mode on
    QTRY_COMPARE_WITH_TIMEOUT(drav::SessionProbe(session).unansweredFrames(), 0, 5000);

    // The setup text goes bare: the frame that left is the text itself.
    QSignalSpy setupSent(&session, &Session::frameSent);
    const std::size_t before = head.arrivals().size();
    const Clock::time_point asked = Clock::now();
    session.run(drav::HeadRequest{drav::HeadOperation::DownloadSetup, QStringLiteral("SETUP TEXT")});
    QVERIFY(drav::SessionProbe(session).downloadPending());
    QVERIFY(setupSent.wait(downloadMs + 5000));
    QCOMPARE(setupSent.first().at(0).toString(), QStringLiteral("SETUP TEXT"));
    QTRY_VERIFY_WITH_TIMEOUT(head.arrivals().size() > before, 5000);
    const qint64 download = millisecondsBetween(asked, head.arrivals()[before]);
    QVERIFY2(download >= downloadMs,
             qPrintable(QStringLiteral("the setup text came %1 ms after the Download, before its pause of %2 ms")
                            .arg(download)
                            .arg(downloadMs)));

    QSignalSpy closed(&session, &Session::closed);
    // The pause runs from the frame leaving: its time is taken here, before it leaves, since the head's
    // thread may read it late on a busy machine (which would only make the gap look shorter).
    Clock::time_point offSent{};
    QObject::connect(&session, &Session::frameSent, [&offSent] { offSent = Clock::now(); });
    session.closeConnection();
    QCOMPARE(session.state(), Session::ConnectionState::Closing);
    QVERIFY(closed.wait(closeMs + 5000));
    QCOMPARE(session.state(), Session::ConnectionState::Idle);
    QTRY_VERIFY_WITH_TIMEOUT(head.ended().has_value(), 5000);
    // The remote-mode-off frame came last: nothing left after it.
    const Exchange off = head.exchanges().back();
    QCOMPARE(QString::fromStdString(off.body), QStringLiteral("+0000"));
    const qint64 close = millisecondsBetween(offSent, *head.ended());
    QVERIFY2(close >= closeMs,
             qPrintable(QStringLiteral("the connection ended %1 ms after the remote-mode-off "
                                       "frame, before the close pause of %2 ms")
                            .arg(close)
                            .arg(closeMs)));
}

QTEST_GUILESS_MAIN(TestPauses)
#include "tst_pauses.moc"
