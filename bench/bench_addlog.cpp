// The cost of one AddLog as the log view grows to a million lines, and the memory that such a log
// takes. Each timed line is followed by the window's event processing (the queued scroll to the end
// and the repaint), as the real window does for a reply that arrives on its own; a burst of lines with
// one event pass behind it is timed as well.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "sim/HeadReply.h"

#include <QApplication>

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

// The text the reply handler gives AddLog for a short reply: a tab and the reply from its SOH on.
QString ReplyLineText(std::uint32_t number)
{
    const std::string reply = drav::sim::BuildFloodReply(number, 10, 0x1234'5678'9ABCULL);
    return QStringLiteral("\t") + QString::fromLatin1(reply.data() + 1, qsizetype(reply.size()) - 1);
}

struct BatchFigures {
    long linesBefore = 0;
    double addLogMedianUs = 0;
    double withEventsMedianUs = 0;
    double withEventsP99Us = 0;
    double burstPerLineUs = 0;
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
    std::printf("AddLog into a shown log view (offscreen); batch of %d lines per size\n", settings.batch);
    std::printf("window shown: VmRSS %ld kB, VmHWM %ld kB\n\n", rssStartKb, bench::StatusKb("VmHWM"));

    std::vector<long> sizes;
    for (long size : {1L, 1'000L, 100'000L, 1'000'000L})
        if (size <= settings.maxLines)
            sizes.push_back(size);

    std::uint32_t number = 0;
    long held = 0; // lines in the view
    std::vector<BatchFigures> results;
    double fillSeconds = 0;
    long filled = 0;
    std::printf("%12s %14s %18s %18s %16s\n", "lines held", "AddLog median", "+events median", "+events p99",
                "burst per line");
    for (long size : sizes) {
        // Fill quickly: bursts of 10,000 lines, one event pass after each, as a flood of replies would.
        const std::uint64_t fillStart = bench::MonotonicNs();
        const long before = held;
        while (held < size) {
            const long burst = std::min(10'000L, size - held);
            for (long i = 0; i < burst; ++i)
                console->AddLog(ReplyLineText(++number));
            held += burst;
            QCoreApplication::processEvents();
        }
        fillSeconds += double(bench::MonotonicNs() - fillStart) / 1e9;
        filled += held - before;

        BatchFigures figures;
        figures.linesBefore = held;
        std::vector<double> addLogUs;
        std::vector<double> withEventsUs;
        for (int i = 0; i < settings.batch; ++i) {
            const QString text = ReplyLineText(++number);
            const std::uint64_t t0 = bench::MonotonicNs();
            console->AddLog(text);
            const std::uint64_t t1 = bench::MonotonicNs();
            QCoreApplication::processEvents();
            const std::uint64_t t2 = bench::MonotonicNs();
            addLogUs.push_back(double(t1 - t0) / 1e3);
            withEventsUs.push_back(double(t2 - t0) / 1e3);
        }
        held += settings.batch;
        std::vector<QString> texts;
        for (int i = 0; i < settings.batch; ++i)
            texts.push_back(ReplyLineText(++number));
        const std::uint64_t b0 = bench::MonotonicNs();
        for (const QString& text : texts)
            console->AddLog(text);
        QCoreApplication::processEvents();
        figures.burstPerLineUs = double(bench::MonotonicNs() - b0) / 1e3 / settings.batch;
        held += settings.batch;

        figures.addLogMedianUs = bench::Median(addLogUs);
        figures.withEventsMedianUs = bench::Median(withEventsUs);
        figures.withEventsP99Us = bench::Percentile(withEventsUs, 99);
        results.push_back(figures);
        std::printf("%12ld %11.2f us %15.2f us %15.2f us %13.2f us\n", figures.linesBefore, figures.addLogMedianUs,
                    figures.withEventsMedianUs, figures.withEventsP99Us, figures.burstPerLineUs);
        std::fflush(stdout);
    }

    // The view must hold every line, each once; otherwise the figures would time something else.
    const long blocks = view->document()->blockCount() - 1; // the empty block behind the last line
    const bool allThere = blocks == held;
    const long rssEndKb = bench::StatusKb("VmRSS");
    const long hwmKb = bench::StatusKb("VmHWM");
    std::printf("\nlines in the view: %ld of %ld appended%s\n", blocks, held, allThere ? "" : "  <-- MISMATCH");
    std::printf("fill rate: %.0f lines/s (bursts of 10,000)\n", double(filled) / fillSeconds);
    std::printf("after %ld lines: VmRSS %ld kB, VmHWM %ld kB, %.0f bytes per line above the empty window\n", held,
                rssEndKb, hwmKb, double(rssEndKb - rssStartKb) * 1024.0 / double(held));

    for (const BatchFigures& f : results) {
        const std::string at = "at " + std::to_string(f.linesBefore) + " lines";
        bench::PrintFigure("addlog", "AddLog + event pass, median " + at, bench::Format("%.2f us", f.withEventsMedianUs));
        bench::PrintFigure("addlog", "AddLog + event pass, p99 " + at, bench::Format("%.2f us", f.withEventsP99Us));
        bench::PrintFigure("addlog", "AddLog alone, median " + at, bench::Format("%.2f us", f.addLogMedianUs));
        bench::PrintFigure("addlog", "burst of lines, per line " + at, bench::Format("%.2f us", f.burstPerLineUs));
    }
    if (results.size() > 1) {
        const double ratio = results.back().withEventsMedianUs / results.front().withEventsMedianUs;
        bench::PrintFigure("addlog",
                           "cost at " + std::to_string(results.back().linesBefore) + " / cost at "
                               + std::to_string(results.front().linesBefore) + " lines (median, with events)",
                           bench::Format("%.2fx", ratio), "small factor (<= 3x taken here)", bench::Verdict(ratio <= 3.0));
    }
    bench::PrintFigure("addlog", "fill rate, bursts of 10,000", bench::Format("%.0f lines/s", double(filled) / fillSeconds));
    bench::PrintFigure("addlog", "VmHWM after " + std::to_string(held) + " lines", bench::Format("%.1f MiB", double(hwmKb) / 1024.0));
    bench::PrintFigure("addlog", "memory per log line", bench::Format("%.0f bytes", double(rssEndKb - rssStartKb) * 1024.0 / double(held)));
    bench::PrintFigure("addlog", "every line in the view", allThere ? "yes" : "NO", "all", bench::Verdict(allThere));
    return allThere ? 0 : 1;
}
