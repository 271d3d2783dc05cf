// SPDX-License-Identifier: MIT
#pragma once
// What the engine, script and drav tests share: a simulated head on a free port, a listener that never
// answers, a session's short pauses, and journals kept out of the user's home. No window and no Qt Gui
// here; the window tests add theirs in ConsoleFixture.h on top of this.

#include "engine/Session.h"
#include "protocol/CommandLabels.h"
#include "sim/HeadSimulator.h"
#include "sim/LoopbackPeer.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// The session's pauses shortened so that a test runs in moments; the order of events stays the same.
inline drav::Session::Timings fastTimings()
{
    drav::Session::Timings t;
    t.settleAfterStopMs = 300;
    t.cleanStepPauseMs = 20;
    t.closePauseMs = 20;
    t.downloadPauseMs = 10;
    t.cleanTimerUnitMs = 50;
    t.connectTimeoutMs = 2000;
    return t;
}

// The log store keeps its journal under $XDG_STATE_HOME. CTest points that into the build folder; a
// test run by hand gets a temporary folder of its own, so that no test writes into the user's home.
inline void keepJournalsOutOfHome()
{
    if (qEnvironmentVariableIsSet("XDG_STATE_HOME"))
        return;
    static QTemporaryDir folder;
    qputenv("XDG_STATE_HOME", QFile::encodeName(folder.path()));
}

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

// The frames the head received, as bodies, in order.
inline QStringList receivedBodies(const drav::sim::HeadSimulator& head)
{
    QStringList bodies;
    for (const auto& frame : head.frames())
        bodies << QString::fromLatin1(frame.body.data(), qsizetype(frame.body.size()));
    return bodies;
}

// Events of a session in order, for inLockstep(): "S <body>" for each frame (or setup text) that left,
// "R <body>" for each reply that came.
// Whether the simulated head's reply body `reply` answers the frame body `frame`: it echoes every body but
// a read's (a measurement, "H...") and a tile distance query's ("Q" and the distance).
inline bool answersFrame(const QString& reply, const QString& frame)
{
    if (frame == u"H42680000")
        return reply.startsWith(u'H') && reply.size() > 100;
    if (frame == u"Q12002" || frame == u"Q12001")
        return reply.startsWith(u'Q') && reply != frame;
    return reply == frame;
}

// Each frame from `from` on leaves only once every frame before it has had its reply, and the last reply
// before it is the answer to the frame before it. Empty when so, otherwise what broke it.
inline QString inLockstep(const QStringList& events, qsizetype from)
{
    qsizetype sent = 0;
    qsizetype replied = 0;
    QString lastSent;
    QString lastReply;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const QString body = events[i].mid(2);
        if (events[i].startsWith(u'R')) {
            ++replied;
            lastReply = body;
            continue;
        }
        if (i >= from && sent > 0 && (replied != sent || !answersFrame(lastReply, lastSent)))
            return QStringLiteral("\"%1\" left at event %2 with %3 of %4 frames answered, the last reply \"%5\" "
                                  "answering \"%6\": %7")
                .arg(body)
                .arg(i)
                .arg(replied)
                .arg(sent)
                .arg(lastReply, lastSent, events.join(u' '));
        ++sent;
        lastSent = body;
    }
    return {};
}

// Records `session`'s events for inLockstep() into `events`.
inline void recordEvents(drav::Session& session, QStringList& events)
{
    QObject::connect(&session, &drav::Session::frameSent, [&events](const QString& frame) {
        // A bare setup text has no frame fields around its body.
        events << QStringLiteral("S ") + (frame.startsWith(u'\x01') ? frame.mid(5, frame.size() - 9) : frame);
    });
    QObject::connect(&session, &drav::Session::exchangeFinished, [&events](const drav::Exchange& exchange) {
        if (exchange.replied())
            events << QStringLiteral("R ") + drav::ReplyBodyText(exchange.reply);
    });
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
