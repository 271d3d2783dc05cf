// SPDX-License-Identifier: MIT
// The longest the window is held while Find searches with expressions whose every character costs RE2
// the whole program: 300 lines of 4,095 random "a" and "b", and one line of a million. Find runs as the
// find bar runs it (the engine's LogSearch on this thread's event loop); a timer of 0 ms measures the
// longest gap between two passes of the event loop, the search's first synchronous slice included.
// A search that has not finished within --seconds is left there: the hold is what the figure is about.
#include "BenchSupport.h"

#include "engine/LogSearch.h"
#include "engine/LogStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs a set of costly expressions over random text and reports, for each, the longest time the
// event loop was kept from its next pass. main fills two stores, one of many lines and one of a
// single long line, and hands each case's store and pattern to MeasureHold. That starts a
// LogSearch, lets a zero-interval timer note the gaps while the loop runs, and leaves the loop
// when the count ends or the time limit fires. The stores are shared between cases, while search,
// loop and timers are new for each.
QString RandomAB(qsizetype length, QRandomGenerator& random)
{
    QString line(length, u'a');
    for (QChar& c : line)
        c = random.bounded(2) ? u'a' : u'b';
    return line;
}

// When finished is false, elapsedMs is the time until the search was given up and matches is only
// what had been counted by then.
struct Hold {
    double longestGapMs = 0;
    double elapsedMs = 0;
    bool finished = false;
    qint64 matches = 0;
};

Hold MeasureHold(drav::LogStore& store, const QString& pattern, int seconds)
{
    drav::LogSearch search;
    Hold hold;
    QEventLoop loop;
    QObject::connect(&search, &drav::LogSearch::countFinished, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The heartbeat's lambda refers to this and to hold, so both are declared before the timer and
    // outlive it.
    std::uint64_t lastPass = 0;
    QTimer heartbeat;
    heartbeat.setInterval(0);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const std::uint64_t now = bench::MonotonicNs();
        hold.longestGapMs = std::max(hold.longestGapMs, double(now - lastPass) / 1e6);
        lastPass = now;
    });
    const std::uint64_t t0 = bench::MonotonicNs();
    search.start(&store, drav::LogMatcher(pattern, true, true));
    search.seek(true, 0, 0);
    // Restarting the clock here keeps the synchronous part out of the first heartbeat's gap; it is
    // entered as a gap of its own on the next line. Later gaps replace it only if they are longer.
    lastPass = bench::MonotonicNs();
    hold.longestGapMs = double(lastPass - t0) / 1e6; // the synchronous first slice
    heartbeat.start();
    limit.start(seconds * 1000);
    // A search that is already done has sent its countFinished before the loop runs, and a quit
    // sent then is lost. Without this test the loop would sit idle until the limit.
    if (search.isBusy())
        loop.exec();
    hold.elapsedMs = double(bench::MonotonicNs() - t0) / 1e6;
    // The loop ends the same way for both signals, so whether the search is still busy tells a
    // finished count from one cut off by the limit.
    hold.finished = !search.isBusy();
    hold.matches = search.matchCount();
    search.stop();
    return hold;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The longest hold of the window by Find's hostile expressions."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long each search may run (default 5)."),
                                           QStringLiteral("seconds"), QStringLiteral("5"));
    const QCommandLineOption quickOption(QStringLiteral("quick"), QStringLiteral("One second per search."));
    const QCommandLineOption onlyOption(QStringLiteral("only"),
                                        QStringLiteral("Only the case of this number (from 1), as listed."),
                                        QStringLiteral("case"), QStringLiteral("0"));
    parser.addOption(secondsOption);
    parser.addOption(quickOption);
    parser.addOption(onlyOption);
    parser.process(app);
    // --quick wins over --seconds when both are given.
    const int seconds = parser.isSet(quickOption) ? 1 : int(bench::NumberOption(parser, secondsOption));

    // The fixed seed makes the same text on every run, so holds can be compared between runs. Both
    // stores draw from this one generator, so changing the first loop changes the long line too.
    QRandomGenerator random(27);
    drav::LogStore lines;
    for (int n = 0; n < 300; ++n)
        lines.appendLine(RandomAB(4095, random));
    drav::LogStore longLine;
    longLine.appendLine(RandomAB(1'000'000, random));

    struct Case {
        const char* name;
        const char* pattern;
        drav::LogStore* store;
        const char* over;
    };
    // The text has no "#", so the part of each pattern that ends in one can never match, however
    // far the engine reads. Where that part is optional, the pattern can still match without it.
    const std::vector<Case> cases{
        {"(.*a.{480}#)?", "(.*a.{480}#)?", &lines, "300 lines of 4095 a/b"},
        {".*a.{480}#", ".*a.{480}#", &lines, "300 lines of 4095 a/b"},
        {"a(.*a.{480}#)?", "a(.*a.{480}#)?", &lines, "300 lines of 4095 a/b"},
        {"(a|b)*a(a|b){120}#", "(a|b)*a(a|b){120}#", &lines, "300 lines of 4095 a/b"},
        {"(.*a.{480}#)?", "(.*a.{480}#)?", &longLine, "one line of 1000000 a/b"},
        {".*a.{480}#", ".*a.{480}#", &longLine, "one line of 1000000 a/b"},
    };
    const long long only = bench::NumberOption(parser, onlyOption);
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        // The number counts from 1, so --only 2 runs cases[1]. The default 0 runs them all, and a
        // number above the last case runs none.
        if (only > 0 && size_t(only) != n + 1)
            continue;
        const Hold hold = MeasureHold(*c.store, QString::fromLatin1(c.pattern), seconds);
        std::printf("Find %-22s over %-24s longest hold %8.1f ms, %s after %.0f ms (%lld matches)\n", c.pattern, c.over,
                    hold.longestGapMs, hold.finished ? "finished" : "still counting", hold.elapsedMs,
                    static_cast<long long>(hold.matches));
        bench::PrintFigure("findhold", std::string("Find ") + c.name + " over " + c.over + ": longest hold",
                           bench::Format("%.1f ms", hold.longestGapMs)
                               + (hold.finished ? bench::Format(", counted in %.0f ms", hold.elapsedMs)
                                                : bench::Format(", still counting after %.0f ms", hold.elapsedMs)));
    }
    return 0;
}
