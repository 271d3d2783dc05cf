// SPDX-License-Identifier: MIT
// The cost of one AddLog as the log grows to a million lines (ten million on request), the memory
// that such a log takes, and Save Log of it. The log is filled through AddLog in large bursts; then a
// batch of lines goes through AddLog one by one, each followed by the window's event processing, as
// the real window handles replies that arrive on their own; lines paced 20 ms apart, each with a
// repaint of its own; and a burst (many lines, one event pass behind them, as a hand-off of many
// replies). Beside them, the same burst appended straight to the log store, as a reference for what
// the log itself can take.
#include "BenchSupport.h"
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "protocol/LogFile.h"
#include "protocol/LogFormat.h"
#include "sim/HeadReply.h"
#include "window/LogListView.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Settings {
    long maxLines = 1'000'000;
    int batch = 1000;
};

Settings ParseSettings(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The cost of one log line as the log grows, the memory of the log, and Save Log of it."));
    parser.addHelpOption();
    const QCommandLineOption maxLines(QStringLiteral("max-lines"),
                                      QStringLiteral("The largest log measured: 1, 1000, 100000, 1000000 and "
                                                     "10000000 lines, up to this many."),
                                      QStringLiteral("N"), QStringLiteral("1000000"));
    const QCommandLineOption batch(QStringLiteral("batch"), QStringLiteral("Lines timed at each size (at least 10)."),
                                   QStringLiteral("N"), QStringLiteral("1000"));
    parser.addOptions({maxLines, batch});
    parser.process(app);
    Settings settings;
    settings.maxLines = long(bench::NumberOption(parser, maxLines));
    settings.batch = int(std::max(bench::NumberOption(parser, batch), 10LL));
    return settings;
}

std::uint64_t ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000U + std::uint64_t(now.tv_nsec);
}

// The text the reply handler gives AddLog for a short reply: a tab and the reply from its SOH on.
QString ReplyLineText(std::uint32_t number)
{
    const std::string reply = drav::sim::BuildFloodReply(number, 10, 0x1234'5678'9ABCULL);
    return QStringLiteral("\t") + QString::fromLatin1(reply.data() + 1, qsizetype(reply.size()) - 1);
}

// Lets the peak of resident memory start again from what is resident now.
void ResetPeakRss()
{
    if (FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

struct BatchFigures {
    long linesBefore = 0;
    double addLogMedianUs = 0;
    double withEventsMedianUs = 0;
    double withEventsP99Us = 0;
    double withEventsCpuMedianUs = 0;
    double withEventsCpuAmortisedUs = 0; // the batch and the frame behind it, per line
    double pacedCpuUs = 0;               // a line every 20 ms, its repaint included
    double burstPerLineUs = 0;
    double burstCpuPerLineUs = 0;
    double referenceCpuPerLineUs = 0;
    long rssKb = 0;
};

struct SaveFigures {
    long lines = 0;
    double seconds = 0;
    long peakKb = 0;
    bool whole = false;
};

// Save Log of the window's log into a home of its own, as the button does it.
SaveFigures SaveTheLog(CTest_DRAVDlg& console, const BoxRecorder& boxes)
{
    SaveFigures save;
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    save.lines = long(console.m_logStore.lineCount());
    const qsizetype boxesBefore = boxes.boxes.size();
    const long rssBefore = bench::StatusKb("VmRSS");
    ResetPeakRss();
    const std::uint64_t t0 = bench::MonotonicNs();
    click(console, IDC_BTN_SAVE_LOG);
    save.seconds = double(bench::MonotonicNs() - t0) / 1e9;
    save.peakKb = bench::StatusKb("VmHWM") - rssBefore;
    // The file holds the whole block: the start and end lines, and every line with CR CR LF.
    const qint64 frame = drav::LogBlockBytes(QString(), CTest_DRAVDlg::FormatLogDate(std::time(nullptr))).size();
    const qint64 expected = frame + console.m_logStore.byteCount() + 2 * console.m_logStore.lineCount();
    save.whole = boxes.boxes.size() == boxesBefore && console.m_bLogSaved
        && QFileInfo(home.path() + QStringLiteral("/Aldervane/DRAVLog.txt")).size() == expected;
    qputenv("HOME", savedHome);
    return save;
}

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    const Settings settings = ParseSettings(app);
    BoxRecorder boxes;
    auto console = makeConsole();
    LogListView* view = console->logView();
    drav::LogStore& store = console->m_logStore;
    QCoreApplication::processEvents();

    const long rssStartKb = bench::StatusKb("VmRSS");
    std::printf("AddLog into the shown log view (offscreen, %dx%d pixels); batch of %d lines per size; journal %s\n",
                view->width(), view->height(), settings.batch, qPrintable(store.journalPath()));
    std::printf("window shown: VmRSS %ld kB, VmHWM %ld kB\n\n", rssStartKb, bench::StatusKb("VmHWM"));

    std::vector<long> sizes;
    for (long size : {1L, 1'000L, 100'000L, 1'000'000L, 10'000'000L})
        if (size <= settings.maxLines)
            sizes.push_back(size);

    std::uint32_t number = 0;
    long held = 0; // lines in the view
    std::vector<BatchFigures> results;
    SaveFigures save;
    double fillSeconds = 0;
    long filledLines = 0;
    std::printf("%10s | %-48s | %-9s | %-25s | %s\n", "", "one line + event pass", "paced", "burst, per line",
                "reference burst");
    std::printf("%10s | %8s %8s %9s %9s %9s | %9s | %12s %12s | %s\n", "lines held", "AddLog", "median", "p99",
                "CPU med", "CPU amort", "CPU", "wall", "CPU", "CPU per line");
    for (long size : sizes) {
        // Fill through AddLog itself, in bursts of 10,000 lines with one event pass behind each, as a
        // flood of replies fills it.
        const std::uint64_t fillStart = bench::MonotonicNs();
        const long fillFrom = held;
        while (held < size) {
            const long burst = std::min(10'000L, size - held);
            for (long i = 0; i < burst; ++i)
                console->AddLog(ReplyLineText(++number));
            held += burst;
            QCoreApplication::processEvents();
            if (held % 1'000'000 == 0)
                std::fprintf(stderr, "  filled %ld lines\n", held);
        }
        fillSeconds += double(bench::MonotonicNs() - fillStart) / 1e9;
        filledLines += held - fillFrom;
        bench::RunEventsFor(50);

        BatchFigures figures;
        figures.linesBefore = held;
        std::vector<double> addLogUs;
        std::vector<double> withEventsUs;
        std::vector<double> withEventsCpuUs;
        const std::uint64_t batchCpu0 = ThreadCpuNs();
        for (int i = 0; i < settings.batch; ++i) {
            const QString text = ReplyLineText(++number);
            const std::uint64_t c0 = ThreadCpuNs();
            const std::uint64_t t0 = bench::MonotonicNs();
            console->AddLog(text);
            const std::uint64_t t1 = bench::MonotonicNs();
            QCoreApplication::processEvents();
            const std::uint64_t t2 = bench::MonotonicNs();
            withEventsCpuUs.push_back(double(ThreadCpuNs() - c0) / 1e3);
            addLogUs.push_back(double(t1 - t0) / 1e3);
            withEventsUs.push_back(double(t2 - t0) / 1e3);
        }
        // The frame that the last lines are waiting for belongs to them.
        bench::RunEventsFor(40);
        figures.withEventsCpuAmortisedUs = double(ThreadCpuNs() - batchCpu0) / 1e3 / settings.batch;
        held += settings.batch;

        // Lines 20 ms apart, slower than the frames: each one costs its own repaint.
        {
            constexpr int kPaced = 50;
            QTimer pace;
            pace.setInterval(20);
            int sent = 0;
            QEventLoop loop;
            QObject::connect(&pace, &QTimer::timeout, [&] {
                console->AddLog(ReplyLineText(++number));
                if (++sent == kPaced)
                    loop.quit();
            });
            const std::uint64_t c0 = ThreadCpuNs();
            pace.start();
            loop.exec();
            pace.stop();
            bench::RunEventsFor(20);
            figures.pacedCpuUs = double(ThreadCpuNs() - c0) / 1e3 / kPaced;
            held += kPaced;
        }

        std::vector<QString> texts;
        for (int i = 0; i < settings.batch; ++i)
            texts.push_back(ReplyLineText(++number));
        const std::uint64_t c0 = ThreadCpuNs();
        const std::uint64_t b0 = bench::MonotonicNs();
        for (const QString& text : texts)
            console->AddLog(text);
        QCoreApplication::processEvents();
        figures.burstPerLineUs = double(bench::MonotonicNs() - b0) / 1e3 / settings.batch;
        bench::RunEventsFor(40);
        figures.burstCpuPerLineUs = double(ThreadCpuNs() - c0) / 1e3 / settings.batch;
        held += settings.batch;

        // Reference, not the console's path: the same number of lines, formatted beforehand, appended
        // straight to the store, with the frame that shows them.
        std::vector<QString> formatted;
        for (int i = 0; i < settings.batch; ++i)
            formatted.push_back(
                drav::FormatLogLine(drav::SessionProbe(console->m_session).logLine(), ReplyLineText(++number)));
        const std::uint64_t r0 = ThreadCpuNs();
        for (const QString& line : formatted)
            store.append(line);
        bench::RunEventsFor(40);
        figures.referenceCpuPerLineUs = double(ThreadCpuNs() - r0) / 1e3 / settings.batch;
        held += settings.batch;

        figures.addLogMedianUs = bench::Median(addLogUs);
        figures.withEventsMedianUs = bench::Median(withEventsUs);
        figures.withEventsP99Us = bench::Percentile(withEventsUs, 99);
        figures.withEventsCpuMedianUs = bench::Median(withEventsCpuUs);
        figures.rssKb = bench::StatusKb("VmRSS");
        results.push_back(figures);
        std::printf("%10ld | %5.1f us %5.1f us %6.1f us %6.1f us %6.2f us | %6.1f us | %9.1f us %9.2f us | %9.2f us\n",
                    figures.linesBefore, figures.addLogMedianUs, figures.withEventsMedianUs, figures.withEventsP99Us,
                    figures.withEventsCpuMedianUs, figures.withEventsCpuAmortisedUs, figures.pacedCpuUs,
                    figures.burstPerLineUs, figures.burstCpuPerLineUs, figures.referenceCpuPerLineUs);
        std::fflush(stdout);

        if (size == 1'000'000) {
            save = SaveTheLog(*console, boxes);
            std::printf("Save Log of %ld lines: %.2f s, peak RSS +%ld kB, whole block in the file: %s\n", save.lines,
                        save.seconds, save.peakKb, save.whole ? "yes" : "NO");
        }
    }

    // The view must hold every line, each once; otherwise the figures would time something else.
    const long lines = long(store.lineCount());
    const bool allThere = lines == held && !store.lastLineOpen();
    const long rssEndKb = bench::StatusKb("VmRSS");
    const long hwmKb = bench::StatusKb("VmHWM");
    const double bytesPerLine = double(rssEndKb - rssStartKb) * 1024.0 / double(held);
    std::printf("\nlines in the view: %ld of %ld appended%s\n", lines, held, allThere ? "" : "  <-- MISMATCH");
    std::printf("fill through AddLog in bursts of 10,000: %.0f lines/s\n", double(filledLines) / fillSeconds);
    std::printf("after %ld lines: VmRSS %ld kB, VmHWM %ld kB, %.0f bytes per line above the empty window; store "
                "holds %.1f MiB, journal %.1f MiB\n",
                held, rssEndKb, hwmKb, bytesPerLine, double(store.memoryBytes()) / 1048576.0,
                double(store.byteCount()) / 1048576.0);

    for (const BatchFigures& f : results) {
        const std::string at = " at " + std::to_string(f.linesBefore) + (f.linesBefore == 1 ? " line" : " lines");
        bench::PrintFigure("addlog", "AddLog + event pass, median / p99" + at,
                           bench::Format("%.1f us", f.withEventsMedianUs) + " / "
                               + bench::Format("%.1f us", f.withEventsP99Us)
                               + bench::Format(" (CPU %.1f us)", f.withEventsCpuMedianUs));
        bench::PrintFigure("addlog", "AddLog + event pass, CPU per line with the frames behind it" + at,
                           bench::Format("%.2f us", f.withEventsCpuAmortisedUs));
        bench::PrintFigure("addlog", "a line every 20 ms, CPU per line with its repaint" + at,
                           bench::Format("%.1f us", f.pacedCpuUs));
        bench::PrintFigure("addlog", "AddLog alone, median" + at, bench::Format("%.1f us", f.addLogMedianUs));
        bench::PrintFigure("addlog", "burst of " + std::to_string(settings.batch) + " AddLogs, per line" + at,
                           bench::Format("%.1f us", f.burstPerLineUs)
                               + bench::Format(" (CPU %.2f us)", f.burstCpuPerLineUs));
        bench::PrintFigure("addlog", "reference: same burst straight into the store, CPU per line" + at,
                           bench::Format("%.2f us", f.referenceCpuPerLineUs));
        if (f.linesBefore >= 1'000'000)
            bench::PrintFigure("addlog", "VmRSS" + at, bench::Format("%.1f MiB", double(f.rssKb) / 1024.0));
    }
    if (results.size() > 1) {
        const BatchFigures& first = results.front();
        const BatchFigures& last = results.back();
        const double ratio = last.pacedCpuUs / first.pacedCpuUs;
        bench::PrintFigure(
            "addlog",
            "line cost at " + std::to_string(last.linesBefore) + " lines / at " + std::to_string(first.linesBefore)
                + (first.linesBefore == 1 ? " line" : " lines") + " (CPU, a line every 20 ms with its repaint)",
            bench::Format("%.2fx", ratio), "small factor (<= 3x taken here)", bench::Verdict(ratio <= 3.0));
    }
    if (save.lines > 0) {
        bench::PrintFigure("addlog", "Save Log of " + std::to_string(save.lines) + " lines",
                           bench::Format("%.2f s", save.seconds) + ", peak RSS +"
                               + bench::Format("%.1f MiB", double(save.peakKb) / 1024.0));
        bench::PrintFigure("addlog", "Save Log wrote the whole block", save.whole ? "yes" : "NO", "yes",
                           bench::Verdict(save.whole));
    }
    bench::PrintFigure("addlog", "fill through AddLog, bursts of 10,000",
                       bench::Format("%.0f lines/s", double(filledLines) / fillSeconds));
    bench::PrintFigure("addlog", "VmHWM with " + std::to_string(held) + " lines in the view",
                       bench::Format("%.1f MiB", double(hwmKb) / 1024.0));
    bench::PrintFigure("addlog", "memory per log line (VmRSS growth / lines)",
                       bench::Format("%.0f bytes", bytesPerLine));
    bench::PrintFigure("addlog", "every line in the view", allThere ? "yes" : "NO", "all", bench::Verdict(allThere));
    return allThere && (save.lines == 0 || save.whole) ? 0 : 1;
}
