// SPDX-License-Identifier: MIT
// Soak run: cleanliness sequences back to back against the in-process head at test speed, each
// started by "Do Cleanliness" once the one before has ended. Every line of every sequence is checked,
// and resident memory is compared between the start and the end to show leaks.
//
// The log view grows by 27 lines per sequence, which is memory the console is meant to use. So after
// every batch of sequences the lines are checked and the view is cleared the way Clear Log does it
// (its question answered Yes); the memory readings are taken right after a clear.
#include "BenchSupport.h"
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include <QApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

struct Settings {
    int sequences = 10'000;
    int batch = 100;
    int pauseMs = 1;
};

Settings ParseSettings(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Cleanliness sequences back to back against the in-process head: every line checked, and "
                       "the memory at the start and at the end."));
    parser.addHelpOption();
    const QCommandLineOption sequences(QStringLiteral("sequences"), QStringLiteral("Sequences to run."),
                                       QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption batch(QStringLiteral("batch"),
                                   QStringLiteral("Sequences between two checks and clears of the log."),
                                   QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption pauseMs(QStringLiteral("pause-ms"),
                                     QStringLiteral("The pauses after steps 3 and 7 and after a stop-run (0 or 1)."),
                                     QStringLiteral("MS"), QStringLiteral("1"));
    parser.addOptions({sequences, batch, pauseMs});
    parser.process(app);
    Settings settings;
    settings.batch = int(std::max(bench::NumberOption(parser, batch), 1LL));
    settings.sequences = int(std::max(bench::NumberOption(parser, sequences), qint64(settings.batch)));
    settings.pauseMs = int(bench::NumberOption(parser, pauseMs));
    return settings;
}

// The command lines of steps 1 to 9, as the log shows them.
const std::array<QString, 9> kStepTexts = {
    QStringLiteral("(REmote ON): "),
    QStringLiteral("(TEmp&Vol): "),
    QStringLiteral("(PaddleIn Enable): "),
    QStringLiteral("(PaddleIn Disable): "),
    QStringLiteral("(Single Read): "),
    QStringLiteral("(SWM_Cleanliness_afterread_height): "),
    QStringLiteral("(PaddleOut-Enable): "),
    QStringLiteral("(PaddleOut- Disable): "),
    QStringLiteral("(SWM_Cleanliness_height After paddle Out): "),
};

// Walks the lines of a batch: each step's command line with the next number, the line holding one
// space that its CR LF leaves behind, then its reply under the same number; nine steps per sequence.
struct LineCheck {
    long commands = 0;
    long replies = 0;
    long unexpected = 0;
    int lastNumber = 0;
    QString firstProblem;

    void run(const QStringList& lines)
    {
        static const QRegularExpression numbered(QStringLiteral("^(\\d+)-> (.*)$"),
                                                 QRegularExpression::DotMatchesEverythingOption);
        enum class Next { Command, Blank, Reply } next = Next::Command;
        std::size_t step = 0;
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = numbered.match(line);
            const int number = match.hasMatch() ? match.captured(1).toInt() : -1;
            const QString rest = match.captured(2);
            if (next == Next::Blank) {
                next = Next::Reply;
                if (line == u" ")
                    continue;
                problem(line); // and take this line as the reply
            }
            if (next == Next::Reply) {
                next = Next::Command;
                if (number == lastNumber && rest.startsWith(u"\t\x01") && line.endsWith(u' ')) {
                    ++replies;
                    continue;
                }
                problem(line); // and take this line as the next command
            }
            const auto stepOf = std::find_if(kStepTexts.begin(), kStepTexts.end(),
                                             [&](const QString& text) { return rest.startsWith(text); });
            if (stepOf != kStepTexts.end() && number > lastNumber && rest.contains(u'\x01')) {
                // A step's command line; one out of place (a line missing before it) is counted, and
                // the walk goes on from it.
                const auto found = std::size_t(stepOf - kStepTexts.begin());
                if (found != step || number != lastNumber + 1)
                    problem(line);
                ++commands;
                next = Next::Blank;
                step = (found + 1) % kStepTexts.size();
            } else {
                problem(line);
            }
            if (number > lastNumber)
                lastNumber = number;
        }
        if (next != Next::Command)
            problem(QStringLiteral("(the batch ends before the last reply)"));
    }

    void problem(const QString& line)
    {
        if (unexpected++ == 0)
            firstProblem = line;
    }
};

// Runs the window's event loop until the cleanliness sequence has ended; false after `timeoutMs`.
// The flag is written on the window thread in the hand-off that logs the last reply, right after the
// line lands; so each landing line schedules a look at it for when that hand-off is over.
bool WaitForSequenceEnd(CTest_DRAVDlg& console, bench::LandingRecorder& recorder, int timeoutMs)
{
    if (!console.m_session.cleanInProgress())
        return true;
    QEventLoop loop;
    recorder.onChange = [&] {
        QTimer::singleShot(0, &loop, [&] {
            if (!console.m_session.cleanInProgress())
                loop.quit();
        });
    };
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    recorder.onChange = nullptr;
    return !console.m_session.cleanInProgress();
}

// Bytes the heap has handed out and not had back, over all arenas: unlike the resident size it does
// not move with fragmentation or with memory the allocator keeps for reuse, so a leak shows here.
double HeapInUseMiB()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    const Settings settings = ParseSettings(app);
    BoxRecorder boxes;

    drav::sim::Options options;
    options.record = false; // the head keeps nothing per frame, so the process's memory is the console's
    HeadFixture head(options);
    auto console = makeConsole();
    console->m_session.timings.settleAfterStopMs = settings.pauseMs;
    console->m_session.timings.cleanStepPauseMs = settings.pauseMs;
    bench::LandingRecorder recorder(&console->m_logStore);
    connectConsole(*console, head.port);
    const bool answered = bench::RunEventsUntil(
        recorder, [&] { return console->m_logStore.lineCount() >= 3; }, 5000);
    if (!answered || logLines(*console).size() != 3) {
        std::fprintf(stderr, "soak: the console got no answer to its remote-mode frame\n");
        return 1;
    }
    console->ClearLog();

    std::printf("Soak: %d cleanliness sequences, pauses of %d ms, view cleared every %d sequences\n",
                settings.sequences, settings.pauseMs, settings.batch);
    LineCheck check;
    check.lastNumber = drav::SessionProbe(console->m_session).logLine();
    long expectedCommands = 0;
    long rssAfterFirstKb = 0;
    double heapAfterFirstMiB = 0;
    double heapHalfwayMiB = -1;
    int halfway = 0;
    double secondsAfterFirst = 0;
    const std::uint64_t start = bench::MonotonicNs();
    int done = 0;
    bool stalled = false;
    while (done < settings.sequences && !stalled) {
        for (int i = 0; i < settings.batch && done < settings.sequences; ++i) {
            click(*console, IDC_BTN_CLEANLINESS);
            if (!WaitForSequenceEnd(*console, recorder, 10'000)) {
                std::fprintf(stderr, "soak: sequence %d did not end within 10 s (step %d)\n", done + 1,
                             drav::SessionProbe(console->m_session).cleanStep());
                stalled = true;
                break;
            }
            ++done;
            expectedCommands += 9;
        }
        recorder.clear(); // only the landing hook is used here
        check.run(logLines(*console));
        boxes.boxes.clear();
        console->ClearLog(); // its question is answered Yes
        if (!logLines(*console).isEmpty() || boxes.boxes.size() != 1) {
            std::fprintf(stderr, "soak: Clear Log did not clear the view\n");
            return 1;
        }
        if (rssAfterFirstKb == 0) {
            rssAfterFirstKb = bench::StatusKb("VmRSS");
            heapAfterFirstMiB = HeapInUseMiB();
            secondsAfterFirst = double(bench::MonotonicNs() - start) / 1e9;
        }
        if (heapHalfwayMiB < 0 && done >= settings.sequences / 2) {
            heapHalfwayMiB = HeapInUseMiB();
            halfway = done;
        }
        if (done % (settings.batch * 10) == 0 || done == settings.sequences)
            std::printf("  %6d sequences: VmRSS %ld kB, heap in use %.2f MiB, %.1f s\n", done, bench::StatusKb("VmRSS"),
                        HeapInUseMiB(), double(bench::MonotonicNs() - start) / 1e9);
    }
    const double seconds = double(bench::MonotonicNs() - start) / 1e9;
    const long rssEndKb = bench::StatusKb("VmRSS");
    const double heapEndMiB = HeapInUseMiB();
    const long hwmKb = bench::StatusKb("VmHWM");
    const double ratio = double(rssEndKb) / double(rssAfterFirstKb);
    const long missingCommands = expectedCommands - check.commands;
    const long missingReplies = expectedCommands - check.replies;
    const bool complete = !stalled && missingCommands == 0 && missingReplies == 0 && check.unexpected == 0;

    std::printf("sequences run: %d of %d in %.1f s (%.0f sequences/s)\n", done, settings.sequences, seconds,
                double(done) / seconds);
    std::printf("command lines: %ld of %ld, reply lines: %ld of %ld, unexpected lines: %ld\n", check.commands,
                expectedCommands, check.replies, expectedCommands, check.unexpected);
    if (check.unexpected)
        std::printf("first unexpected line: %s\n", qPrintable(check.firstProblem));
    std::printf("VmRSS after %d sequences: %ld kB (at %.1f s); at the end: %ld kB; ratio %.3f; VmHWM %ld kB\n",
                std::min(settings.batch, done), rssAfterFirstKb, secondsAfterFirst, rssEndKb, ratio, hwmKb);
    std::printf("heap in use after %d sequences: %.2f MiB; at the end: %.2f MiB\n", std::min(settings.batch, done),
                heapAfterFirstMiB, heapEndMiB);

    const std::string first = std::to_string(std::min(settings.batch, done));
    bench::PrintFigure("soak", "sequences completed",
                       std::to_string(done) + " of " + std::to_string(settings.sequences), "all",
                       bench::Verdict(done == settings.sequences));
    bench::PrintFigure("soak", "sequences per second", bench::Format("%.0f /s", double(done) / seconds));
    bench::PrintFigure("soak", "command + reply lines present",
                       std::to_string(check.commands) + " + " + std::to_string(check.replies) + " of "
                           + std::to_string(expectedCommands) + " + " + std::to_string(expectedCommands)
                           + (check.unexpected ? ", unexpected " + std::to_string(check.unexpected) : ""),
                       "all", bench::Verdict(complete));
    bench::PrintFigure("soak", "VmRSS after " + first + " sequences",
                       bench::Format("%.1f MiB", double(rssAfterFirstKb) / 1024.0));
    bench::PrintFigure("soak", "VmRSS at the end", bench::Format("%.1f MiB", double(rssEndKb) / 1024.0));
    bench::PrintFigure("soak", "heap in use after " + first + " sequences / at the end",
                       bench::Format("%.2f MiB", heapAfterFirstMiB) + " / " + bench::Format("%.2f MiB", heapEndMiB)
                           + bench::Format(" (%+.0f bytes per sequence)",
                                           (heapEndMiB - heapAfterFirstMiB) * 1024.0 * 1024.0
                                               / std::max(1, done - std::min(settings.batch, done))));
    if (done > halfway) {
        // The first sequences warm caches up (fonts, text layouts, the allocator's bins); a leak keeps
        // growing after them.
        bench::PrintFigure("soak", "heap growth over the second half of the run",
                           bench::Format("%+.0f bytes per sequence",
                                         (heapEndMiB - heapHalfwayMiB) * 1024.0 * 1024.0 / double(done - halfway)),
                           "about 0", "");
    }
    bench::PrintFigure(
        "soak", "VmRSS end / after " + first + " (view cleared every " + std::to_string(settings.batch) + ")",
        bench::Format("%.3f", ratio), "within a few % (<= 1.05 taken here)", bench::Verdict(ratio <= 1.05));
    return complete ? 0 : 1;
}
