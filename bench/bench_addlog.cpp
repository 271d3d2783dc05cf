// SPDX-License-Identifier: MIT
// The cost of one AddLog as the log view grows to a million lines, and the memory that such a log
// takes. The view is filled through AddLog in large bursts; then a batch of lines goes through AddLog
// one by one, each followed by the window's event processing (the queued
// scroll to the end and the repaint), as the real window handles a reply that arrives on its own. A
// burst (many lines, one event pass behind them, as a hand-off of many replies) is timed as well, and
// beside it the same burst put into the same view in one edit block, as a reference for what the
// view itself can take.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "protocol/LogFormat.h"
#include "sim/HeadReply.h"

#include <QApplication>
#include <QScrollBar>
#include <QTextCursor>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Settings {
    long maxLines = 1'000'000;
    int batch = 1000;
};

Settings ParseSettings(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--max-lines") == 0 && hasValue) {
            settings.maxLines = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--batch") == 0 && hasValue) {
            settings.batch = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_addlog [--max-lines N] [--batch N]\n");
            std::exit(2);
        }
    }
    settings.batch = std::max(settings.batch, 10);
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

// `count` lines as AddLog would put them into the view.
QString ViewLines(int lineNumber, std::uint32_t& number, long count)
{
    QString text;
    for (long i = 0; i < count; ++i)
        text += drav::ToViewText(drav::FormatLogLine(lineNumber, ReplyLineText(++number)));
    return text;
}

struct BatchFigures {
    long linesBefore = 0;
    double addLogMedianUs = 0;
    double withEventsMedianUs = 0;
    double withEventsP99Us = 0;
    double withEventsCpuMedianUs = 0;
    double burstPerLineUs = 0;
    double burstCpuPerLineUs = 0;
    double referenceCpuPerLineUs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = ParseSettings(argc, argv);
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    BoxRecorder boxes;
    auto console = makeConsole();
    QPlainTextEdit* view = console->m_richLog.control();
    QCoreApplication::processEvents();

    const long rssStartKb = bench::StatusKb("VmRSS");
    std::printf("AddLog into the shown log view (offscreen, %dx%d pixels); batch of %d lines per size\n", view->width(),
                view->height(), settings.batch);
    std::printf("window shown: VmRSS %ld kB, VmHWM %ld kB\n\n", rssStartKb, bench::StatusKb("VmHWM"));

    std::vector<long> sizes;
    for (long size : {1L, 1'000L, 100'000L, 1'000'000L})
        if (size <= settings.maxLines)
            sizes.push_back(size);

    std::uint32_t number = 0;
    long held = 0; // lines in the view
    std::vector<BatchFigures> results;
    double fillSeconds = 0;
    long filledLines = 0;
    std::printf("%10s | %-38s | %-25s | %s\n", "", "one line + event pass", "burst, per line", "reference burst");
    std::printf("%10s | %8s %8s %9s %9s | %12s %12s | %s\n", "lines held", "AddLog", "median", "p99", "CPU med",
                "wall", "CPU", "CPU per line");
    for (long size : sizes) {
        // Fill through AddLog itself, in bursts of 10,000 lines with one event pass behind each, as a
        // flood of replies fills it: the view then holds what the console leaves behind a line (its
        // layout included), which a bulk insert would not.
        const std::uint64_t fillStart = bench::MonotonicNs();
        const long fillFrom = held;
        while (held < size) {
            const long burst = std::min(10'000L, size - held);
            for (long i = 0; i < burst; ++i)
                console->AddLog(ReplyLineText(++number));
            held += burst;
            QCoreApplication::processEvents();
            if (held % 100'000 == 0)
                std::fprintf(stderr, "  filled %ld lines\n", held);
        }
        fillSeconds += double(bench::MonotonicNs() - fillStart) / 1e9;
        filledLines += held - fillFrom;
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();

        BatchFigures figures;
        figures.linesBefore = held;
        std::vector<double> addLogUs;
        std::vector<double> withEventsUs;
        std::vector<double> withEventsCpuUs;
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
        held += settings.batch;

        std::vector<QString> texts;
        for (int i = 0; i < settings.batch; ++i)
            texts.push_back(ReplyLineText(++number));
        const std::uint64_t c0 = ThreadCpuNs();
        const std::uint64_t b0 = bench::MonotonicNs();
        for (const QString& text : texts)
            console->AddLog(text);
        QCoreApplication::processEvents();
        figures.burstPerLineUs = double(bench::MonotonicNs() - b0) / 1e3 / settings.batch;
        figures.burstCpuPerLineUs = double(ThreadCpuNs() - c0) / 1e3 / settings.batch;
        held += settings.batch;

        // Reference, not the console's code: the same number of lines into the same view in one edit
        // block, the caret and the scroll bar moved once.
        const QString reference = ViewLines(console->m_nLogLine, number, settings.batch);
        const std::uint64_t r0 = ThreadCpuNs();
        {
            QTextCursor cursor(view->document());
            cursor.beginEditBlock();
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(reference);
            cursor.endEditBlock();
            view->setTextCursor(cursor);
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        }
        QCoreApplication::processEvents();
        figures.referenceCpuPerLineUs = double(ThreadCpuNs() - r0) / 1e3 / settings.batch;
        held += settings.batch;

        figures.addLogMedianUs = bench::Median(addLogUs);
        figures.withEventsMedianUs = bench::Median(withEventsUs);
        figures.withEventsP99Us = bench::Percentile(withEventsUs, 99);
        figures.withEventsCpuMedianUs = bench::Median(withEventsCpuUs);
        results.push_back(figures);
        std::printf("%10ld | %5.1f us %5.1f us %6.1f us %6.1f us | %9.1f us %9.1f us | %9.1f us\n", figures.linesBefore,
                    figures.addLogMedianUs, figures.withEventsMedianUs, figures.withEventsP99Us,
                    figures.withEventsCpuMedianUs, figures.burstPerLineUs, figures.burstCpuPerLineUs,
                    figures.referenceCpuPerLineUs);
        std::fflush(stdout);
    }

    // The view must hold every line, each once; otherwise the figures would time something else.
    const long blocks = view->document()->blockCount() - 1; // the empty block behind the last line
    const bool allThere = blocks == held;
    const long rssEndKb = bench::StatusKb("VmRSS");
    const long hwmKb = bench::StatusKb("VmHWM");
    const double bytesPerLine = double(rssEndKb - rssStartKb) * 1024.0 / double(held);
    std::printf("\nlines in the view: %ld of %ld appended%s\n", blocks, held, allThere ? "" : "  <-- MISMATCH");
    std::printf("fill through AddLog in bursts of 10,000: %.0f lines/s\n", double(filledLines) / fillSeconds);
    std::printf("after %ld lines: VmRSS %ld kB, VmHWM %ld kB, %.0f bytes per line above the empty window\n", held,
                rssEndKb, hwmKb, bytesPerLine);

    for (const BatchFigures& f : results) {
        const std::string at = " at " + std::to_string(f.linesBefore) + (f.linesBefore == 1 ? " line" : " lines");
        bench::PrintFigure("addlog", "AddLog + event pass, median / p99" + at,
                           bench::Format("%.1f us", f.withEventsMedianUs) + " / " + bench::Format("%.1f us", f.withEventsP99Us)
                               + bench::Format(" (CPU %.1f us)", f.withEventsCpuMedianUs));
        bench::PrintFigure("addlog", "AddLog alone, median" + at, bench::Format("%.1f us", f.addLogMedianUs));
        bench::PrintFigure("addlog", "burst of " + std::to_string(settings.batch) + " AddLogs, per line" + at,
                           bench::Format("%.1f us", f.burstPerLineUs) + bench::Format(" (CPU %.1f us)", f.burstCpuPerLineUs));
        bench::PrintFigure("addlog", "reference: same burst in one edit block, per line" + at,
                           bench::Format("CPU %.1f us", f.referenceCpuPerLineUs));
    }
    if (results.size() > 1) {
        const BatchFigures& first = results.front();
        const BatchFigures& last = results.back();
        const double ratio = last.withEventsCpuMedianUs / first.withEventsCpuMedianUs;
        bench::PrintFigure("addlog",
                           "AddLog cost at " + std::to_string(last.linesBefore) + " lines / at " + std::to_string(first.linesBefore)
                               + (first.linesBefore == 1 ? " line" : " lines") + " (CPU median, with event pass)",
                           bench::Format("%.2fx", ratio), "small factor (<= 3x taken here)", bench::Verdict(ratio <= 3.0));
    }
    bench::PrintFigure("addlog", "fill through AddLog, bursts of 10,000",
                       bench::Format("%.0f lines/s", double(filledLines) / fillSeconds));
    bench::PrintFigure("addlog", "VmHWM with " + std::to_string(held) + " lines in the view",
                       bench::Format("%.1f MiB", double(hwmKb) / 1024.0));
    bench::PrintFigure("addlog", "memory per log line (VmRSS growth / lines)", bench::Format("%.0f bytes", bytesPerLine));
    bench::PrintFigure("addlog", "every line in the view", allThere ? "yes" : "NO", "all", bench::Verdict(allThere));
    return allThere ? 0 : 1;
}
