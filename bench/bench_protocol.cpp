// The protocol's hot paths, one call at a time: building a frame, the window's BuildCommandFrame,
// cutting replies out of received bytes, and decoding a measurement reply.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "link/MeasurementDecode.h"
#include "link/ReplyAssembler.h"
#include "protocol/CommandFrame.h"
#include "protocol/CommandTable.h"
#include "sim/HeadReply.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <string>

namespace {

CTest_DRAVDlg* g_console = nullptr;

QString BodyOfLength(int length)
{
    QString body;
    body.reserve(length);
    for (int i = 0; i < length; ++i)
        body += QChar(char16_t(u'0' + i % 10));
    return body;
}

void BM_FrameBody(benchmark::State& state)
{
    const QString body = BodyOfLength(int(state.range(0)));
    int counter = 0;
    for (auto _ : state) {
        QString frame = drav::FrameBody(body, counter++);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameBody)->Arg(5)->Arg(66)->Arg(4096);

// The window's own path: table lookup, framing and the counter, as every button uses it.
void BM_BuildCommandFrame(benchmark::State& state)
{
    const int index = int(state.range(0));
    for (auto _ : state) {
        QString frame = g_console->BuildCommandFrame(index);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(g_console->m_cmdList[index].strName.toStdString());
}
BENCHMARK(BM_BuildCommandFrame)->Arg(drav::Read)->Arg(drav::RemoteModeOn);

std::string ReplyWithBody(std::size_t length)
{
    return drav::sim::BuildReply('1', std::string(length, 'A'));
}

// A 19-byte reply (body of 9) arriving on its own, as most replies of the head do.
void BM_AssembleSmallReply(benchmark::State& state)
{
    const std::string reply = ReplyWithBody(9);
    if (reply.size() != 19) {
        state.SkipWithError("the reply is not 19 bytes");
        return;
    }
    drav::ReplyAssembler assembler;
    for (auto _ : state) {
        assembler.append(reply.data(), qsizetype(reply.size()));
        auto taken = assembler.takeReply();
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleSmallReply);

// A measurement reply (284 bytes) that the socket delivers in three reads.
void BM_AssembleMeasurementInPieces(benchmark::State& state)
{
    const std::string reply = drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(0)).bytes;
    if (reply.size() != 284) {
        state.SkipWithError("the measurement reply is not 284 bytes");
        return;
    }
    const qsizetype third = qsizetype(reply.size()) / 3;
    drav::ReplyAssembler assembler;
    for (auto _ : state) {
        assembler.append(reply.data(), third);
        assembler.append(reply.data() + third, third);
        assembler.append(reply.data() + 2 * third, qsizetype(reply.size()) - 2 * third);
        auto taken = assembler.takeReply();
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleMeasurementInPieces);

// A busy link: one read that holds 1000 replies, taken out one by one. Figures are per chunk; the
// items rate gives the cost per reply.
void BM_AssembleThousandInOneChunk(benchmark::State& state)
{
    std::string chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += ReplyWithBody(9);
    drav::ReplyAssembler assembler;
    for (auto _ : state) {
        assembler.append(chunk.data(), qsizetype(chunk.size()));
        int count = 0;
        while (auto taken = assembler.takeReply()) {
            benchmark::DoNotOptimize(taken);
            ++count;
        }
        if (count != 1000) {
            state.SkipWithError("a chunk of 1000 replies did not give 1000 replies");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AssembleThousandInOneChunk);

void BM_DecodeMeasurement(benchmark::State& state)
{
    const std::string bytes = drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(0)).bytes;
    // The console keeps the reply text from its second byte (the SOH) on.
    const QString text = QString::fromLatin1(bytes.data() + 1, qsizetype(bytes.size()) - 1);
    const QString prefix = g_console->m_strMeasPrefix;
    const auto check = drav::DecodeMeasurement(text, prefix);
    if (!check || check->size() != drav::kMeasurementValueCount) {
        state.SkipWithError("the measurement reply does not decode");
        return;
    }
    for (auto _ : state) {
        auto values = drav::DecodeMeasurement(text, prefix);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMeasurement);

// Prints Google Benchmark's table as usual and keeps the runs for the summary figures.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                bench::PrintFigure("protocol", run.benchmark_name(), "error: " + run.error_message, {}, "missed");
                failed = true;
                continue;
            }
            if (run.run_type != Run::RT_Iteration)
                continue;
            const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::string figure = run.benchmark_name();
            if (!run.report_label.empty())
                figure += " (" + run.report_label + ")";
            std::string value = bench::Format("%.1f ns per call", ns);
            const auto items = run.counters.find("items_per_second");
            if (figure.find("Thousand") != std::string::npos && items != run.counters.end() && items->second.value > 0)
                value = bench::Format("%.1f ns per reply", 1e9 / items->second.value);
            bench::PrintFigure("protocol", figure, value);
        }
    }
    bool failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    BoxRecorder boxes;
    auto console = makeConsole();
    g_console = console.get();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
