// SPDX-License-Identifier: MIT
// What the record of every reading costs the window: a flood of measurement replies from the simulated
// head into the console, once with the Measurement View closed and nothing recorded (each reading still
// joins the trend's ring) and once with a recording to a CSV file and the Measurement View open on the
// trend of three values. The figure is the window thread's CPU per reading; beside it the cost of the
// recorder's row and of the ring alone, per reading.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "engine/ReadingRecorder.h"
#include "platform/FileDialog.h"
#include "sim/HeadReply.h"
#include "window/MeasurementView.h"
#include "window/res/Resource.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The same defaults appear as text in the options of ParseSettings, which overwrites both fields
// on each run, so a new default has to be set in both places.
struct Settings {
    int readings = 20'000;
    int rounds = 3;
};

// Needs the application object to exist already. The parser's process() ends the program itself
// after --help or an unknown option, so a return from here means usable settings.
Settings ParseSettings(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A flood of measurement replies into the window, with and without a recording and the "
                       "trend open: the window's CPU per reading."));
    parser.addHelpOption();
    const QCommandLineOption readings(QStringLiteral("readings"), QStringLiteral("Replies in each round."),
                                      QStringLiteral("N"), QStringLiteral("20000"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Rounds of each kind, alternating."),
                                    QStringLiteral("N"), QStringLiteral("3"));
    parser.addOptions({readings, rounds});
    parser.process(app);
    Settings settings;
    // The floor of 1 keeps the later sums defined: the CPU time is divided by the readings, and
    // each median gets at least one round. "--readings 0" therefore runs as 1.
    settings.readings = int(std::max(bench::NumberOption(parser, readings), 1LL));
    settings.rounds = int(std::max(bench::NumberOption(parser, rounds), 1LL));
    return settings;
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    // Qt drops the filter when either object goes, so the counter may be destroyed before the
    // widget it watches, as happens in RunFlood.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False passes the event on; the widget still paints, and the count only observes it.
        return false;
    }
};

// The result of one round. rows stays at -1 in a round without a recording, and main prints it
// that way.
struct FloodRun {
    int decoded = 0;
    double wallSeconds = 0;
    double windowSeconds = 0; // CPU of the window thread
    qint64 rows = -1;         // rows in the file, when recording
    qsizetype trendReadings = 0;
    int trendPaints = 0;
    int timerTicks = 0; // of a 20 ms timer: how often the window's event loop came round during the flood
    long rssKb = 0;
};

// Each call builds its own head, console and view, so the trend starts empty and one round leaves
// nothing behind for the next. Setup and the first paints come before the clocks start; stopping
// the recording and reading the file back come after they stop.
FloodRun RunFlood(int readings, bool recordAndTrend)
{
    drav::sim::Options options;
    options.floodCount = readings;
    options.floodBodyLength = drav::sim::kMeasurementBodyLength;
    options.record = false;
    HeadFixture head(options);
    auto console = makeConsole();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("readings.csv"));
    // Answers the save dialog with the temporary path, so starting the recording does not wait for
    // a user. The lambda holds a reference to the local path and has to be removed before this
    // function returns.
    SetSaveFileHandler([&](const SaveFileRequest&) { return path; });
    MeasurementView* view = console->measurementView();
    PaintCounter paints(view->trendPlot());
    if (recordAndTrend) {
        // This command works as a toggle: sent here it starts the recording, and sent again after
        // the flood it ends it.
        console->OnSysCommand(IDM_RECORD_READINGS, 0);
        console->OnSysCommand(IDM_MEASUREMENT_VIEW, 0);
        view->setTrendIndices({3, 16, 30});
        bench::RunEventsFor(200); // the view's first paints are not part of the flood
        paints.paints = 0;
    }

    FloodRun run;
    // Connected before the console reaches the head, so that the first replies are counted too.
    // The loop below relies on this count to know when the flood is over.
    QObject::connect(console.get(), &CTest_DRAVDlg::measurementDecoded, console.get(), [&run] { ++run.decoded; });
    // On Linux the main thread's id equals the process id, so this key picks the window thread out
    // of the per-thread times.
    const int pid = int(::getpid());
    const auto cpuBefore = bench::ThreadCpuTimes();
    const std::uint64_t start = bench::MonotonicNs();
    connectConsole(*console, head.port);
    // However slow the console is, it runs to the end; only 10 s without a new reading ends it early.
    for (int seen = -1; run.decoded < readings && run.decoded != seen;) {
        // Remembers the count at the start of each pass. If 0 grows to 5000 in the first 10 s,
        // another pass begins with seen at 5000; if the count is still 5000 after that pass, the
        // loop gives up.
        seen = run.decoded;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            // Timeouts missed while the thread is busy are not made up for, so a flood of 1 s
            // gives about 50 ticks at most, and far fewer if the event loop is held up.
            ++run.timerTicks;
            if (run.decoded >= readings)
                loop.quit();
        });
        poll.start(20);
        // Tied to the local loop, so a pass that ends early takes its pending timeout with it and
        // cannot disturb the next one.
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The end of the flood is noticed on a tick of the poll, so the wall time can include up to
    // about 20 ms after the last reading.
    const std::uint64_t end = bench::MonotonicNs();
    const auto cpuAfter = bench::ThreadCpuTimes();
    run.wallSeconds = double(end - start) / 1e9;
    run.windowSeconds = double(cpuAfter.at(pid).cpuNs - cpuBefore.at(pid).cpuNs) / 1e9;
    run.trendReadings = view->trendReadingCount();
    run.trendPaints = paints.paints;
    run.rssKb = bench::StatusKb("VmRSS");
    if (recordAndTrend) {
        // The recording must end before the file is read, because the recorder buffers its rows
        // and the last piece may not be on disk yet.
        console->OnSysCommand(IDM_RECORD_READINGS, 0);
        const QByteArray bytes = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        // One line of the file is not a reading: 20,000 readings make 20,001 line ends. A file
        // that cannot be opened gives -1, which fails the comparison in main.
        run.rows = bytes.count('\n') - 1;
    }
    SetSaveFileHandler({});
    return run;
}

// Builds a reply with the simulated head's own code and decodes it, so both micro-measurements
// work on a full reading. The result is dereferenced directly, which requires a reply that
// DecodeMeasurement accepts.
QList<drav::MeasurementValue> SampleReading()
{
    const auto reply = drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(7));
    const QString text = QString::fromLatin1(reply.bytes.substr(1));
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the digits 1120 would become part of the \x01 escape.
    return *drav::DecodeMeasurement(text,
                                    QStringLiteral("\x01"
                                                   "1120H"));
}

// The additions alone, per reading, on the window thread: a row for the recorder (formatted and
// buffered, written in 64 KiB pieces) and a reading into the trend's ring.
double RecorderNsPerReading(int count)
{
    QTemporaryDir dir;
    drav::ReadingRecorder recorder;
    recorder.start(dir.filePath(QStringLiteral("rows.csv")));
    const auto values = SampleReading();
    // Adding i / 4 gives four readings the same millisecond, so 200,000 readings span 50 s of
    // timestamps.
    const qint64 base = QDateTime::currentMSecsSinceEpoch();
    const std::uint64_t start = bench::ProcessCpuNs();
    for (int i = 0; i < count; ++i)
        recorder.record(base + i / 4, 12, values);
    // Stopping belongs to the timed span, so that the cost of writing out the last partly filled
    // buffer is shared among the rows.
    recorder.stop();
    return double(bench::ProcessCpuNs() - start) / count;
}

// The view is never shown, so painting stays out of the figure, and the values are decoded once
// before the clock starts.
double TrendNsPerReading(int count)
{
    MeasurementView view;
    const auto values = SampleReading();
    const qint64 base = QDateTime::currentMSecsSinceEpoch();
    const std::uint64_t start = bench::ProcessCpuNs();
    for (int i = 0; i < count; ++i)
        view.recordReading(values, base + i / 4);
    return double(bench::ProcessCpuNs() - start) / count;
}

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    const Settings settings = ParseSettings(app);
    BoxRecorder boxes;

    std::printf("Flood of %d measurement replies (274-char bodies), %d rounds each, alternating\n", settings.readings,
                settings.rounds);
    std::vector<double> plainUs;
    std::vector<double> withUs;
    std::vector<double> plainRate;
    std::vector<double> withRate;
    bool complete = true;
    for (int round = 0; round < settings.rounds; ++round) {
        // Both kinds run within each round, so a slow drift of the machine, such as warming up,
        // falls on both alike.
        for (const bool with : {false, true}) {
            const FloodRun run = RunFlood(settings.readings, with);
            // Half a second of window CPU over 20,000 readings gives 25 us. The divisor is the
            // number asked for, while the rate uses the number decoded.
            const double us = run.windowSeconds * 1e6 / settings.readings;
            const double rate = run.decoded / run.wallSeconds;
            (with ? withUs : plainUs).push_back(us);
            (with ? withRate : plainRate).push_back(rate);
            // The ring holds no more than its capacity, so a longer flood is complete when the
            // ring is full, not when it has every reading.
            const qsizetype kept = std::min<qsizetype>(settings.readings, TrendHistory::kCapacity);
            const bool allThere = run.decoded == settings.readings && run.trendReadings == kept
                && (!with || run.rows == settings.readings);
            complete = complete && allThere;
            std::printf("  %-26s %6d readings in %.2f s (%.0f /s), window thread %.2f s = %.2f us per reading,\n"
                        "  %-26s trend %lld kept, %d trend paints, %d ticks of a 20 ms timer, rows %lld, "
                        "RSS %.1f MiB%s\n",
                        with ? "recording + trend open:" : "view closed, no recording:", run.decoded, run.wallSeconds,
                        rate, run.windowSeconds, us, "", static_cast<long long>(run.trendReadings), run.trendPaints,
                        run.timerTicks, static_cast<long long>(run.rows), run.rssKb / 1024.0,
                        allThere ? "" : "  INCOMPLETE");
            if (with) {
                const std::string roundName = "trend paints during the flood (round " + std::to_string(round + 1) + ")";
                // The 2 extra paints leave room at the edges of a short flood: 0.5 s allows 32
                // paints.
                bench::PrintFigure("recording", roundName,
                                   std::to_string(run.trendPaints) + " in " + bench::Format("%.2f s", run.wallSeconds),
                                   "<= 60 per s", bench::Verdict(run.trendPaints <= 60.0 * run.wallSeconds + 2));
            }
        }
    }
    const double plain = bench::Median(plainUs);
    const double with = bench::Median(withUs);
    bench::PrintFigure("recording", "window CPU per reading, view closed, no recording (median)",
                       bench::Format("%.2f us", plain));
    bench::PrintFigure("recording", "window CPU per reading, recording + trend open (median)",
                       bench::Format("%.2f us", with));
    // The limit is relative: with 20 us for the closed view, the recording and the open trend
    // together may add just under 2 us.
    bench::PrintFigure("recording", "added window CPU per reading", bench::Format("%+.2f us", with - plain),
                       "< 10 % of the closed view's", bench::Verdict(with - plain < 0.1 * plain));
    bench::PrintFigure("recording", "readings per second, view closed / recording + trend open (median)",
                       bench::Format("%.0f", bench::Median(plainRate)) + " / "
                           + bench::Format("%.0f", bench::Median(withRate)));
    bench::PrintFigure("recording", "every reading decoded, kept in the trend and in the file", complete ? "yes" : "no",
                       "yes", bench::Verdict(complete));

    // Fixed, whatever --readings says, so these two figures come from the same amount of work in
    // each run.
    const int count = 200'000;
    const double recorderNs = RecorderNsPerReading(count);
    const double trendNs = TrendNsPerReading(count);
    bench::PrintFigure("recording", "recorder alone: one row formatted and buffered",
                       bench::Format("%.0f ns", recorderNs));
    bench::PrintFigure("recording", "trend alone: one reading into the ring", bench::Format("%.0f ns", trendNs));
    // The exit code reports lost readings only; a missed CPU or paint limit shows in the printed
    // verdict.
    return complete ? 0 : 1;
}
