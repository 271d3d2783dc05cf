// SPDX-License-Identifier: MIT
// The protocol's hot paths, one call at a time: building a frame, the window's BuildCommandFrame,
// cutting replies out of received bytes, and decoding a measurement reply (old against new).
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "protocol/CommandFrame.h"
#include "protocol/CommandTable.h"
#include "protocol/HexField.h"
#include "protocol/MeasurementDecode.h"
#include "protocol/ReplyAssembler.h"
#include "sim/HeadReply.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    state.SetLabel(g_console->m_session.commandList()[index].strName.toStdString());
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

// The decoder as it was before the words path: each field read through ReadHexField from a view,
// its text copied and the value appended to a list that grows. Kept here to time old against new.
std::optional<QList<drav::MeasurementValue>> DecodeMeasurementBefore(const QString& reply, const QString& prefix)
{
    if (reply.left(6) != prefix.left(6) || reply.size() < prefix.size())
        return std::nullopt;
    QList<drav::MeasurementValue> values;
    values.reserve(drav::kMeasurementValueCount);
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        const qsizetype position = 8 + 8 * qsizetype(i);
        if (position >= reply.size()) {
            values.append(drav::MeasurementValue{});
            continue;
        }
        const QStringView field = QStringView(reply).mid(position, 8);
        drav::MeasurementValue out;
        out.hex = field.toString();
        const auto read = drav::ReadHexField([field](int k) { return field[k].unicode(); }, int(field.size()));
        const std::uint32_t bits = !read ? 0U : read->negative ? 0U - read->magnitude : read->magnitude;
        out.valid = read.has_value();
        out.value = read ? double(std::bit_cast<float>(bits)) : 0.0;
        values.append(out);
    }
    return values;
}

// A typical measurement reply of the simulated head, as the console keeps it: from the SOH on.
QString TypicalMeasurementText()
{
    const std::string bytes = drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(0)).bytes;
    return QString::fromLatin1(bytes.data() + 1, qsizetype(bytes.size()) - 1);
}

bool SameValues(const std::optional<QList<drav::MeasurementValue>>& a,
                const std::optional<QList<drav::MeasurementValue>>& b)
{
    if (!a || !b || a->size() != b->size())
        return false;
    for (qsizetype i = 0; i < a->size(); ++i) {
        const drav::MeasurementValue& x = a->at(i);
        const drav::MeasurementValue& y = b->at(i);
        if (x.hex != y.hex || x.valid != y.valid
            || std::bit_cast<std::uint64_t>(x.value) != std::bit_cast<std::uint64_t>(y.value))
            return false;
    }
    return true;
}

// The same typical reply through each decoder: the list of values as the console uses it (new),
// the same list by the code before (old) and by sscanf on each field (the reference model), and the
// words alone, which allocate nothing. Each checks once that it gives the reference's values.
template <typename Decode>
void DecodeBenchmark(benchmark::State& state, Decode decode)
{
    const QString text = TypicalMeasurementText();
    const QString prefix = g_console->m_strMeasPrefix;
    const auto reference = drav::DecodeMeasurementByScanf(text, prefix);
    if (!reference || !SameValues(decode(text, prefix), reference)) {
        state.SkipWithError("the measurement reply does not decode to the reference's values");
        return;
    }
    for (auto _ : state) {
        auto values = decode(text, prefix);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(text.size()) + " chars");
}

void BM_DecodeMeasurement(benchmark::State& state)
{
    DecodeBenchmark(state, drav::DecodeMeasurement);
}
BENCHMARK(BM_DecodeMeasurement);

void BM_DecodeMeasurementBefore(benchmark::State& state)
{
    DecodeBenchmark(state, DecodeMeasurementBefore);
}
BENCHMARK(BM_DecodeMeasurementBefore);

void BM_DecodeMeasurementByScanf(benchmark::State& state)
{
    DecodeBenchmark(state, drav::DecodeMeasurementByScanf);
}
BENCHMARK(BM_DecodeMeasurementByScanf);

// The words as a list, only to compare them once with the reference; the loop times the words alone.
std::optional<QList<drav::MeasurementValue>> ListOfWords(const QString& text, const QString& prefix)
{
    const auto words = drav::DecodeMeasurementWords(text, prefix);
    if (!words)
        return std::nullopt;
    QList<drav::MeasurementValue> values(drav::kMeasurementValueCount);
    for (int i = 0; i < words->present; ++i)
        values[i] = drav::MeasurementValue{text.mid(8 + 8 * i, 8), words->value(i), words->valid(i)};
    return values;
}

void BM_DecodeMeasurementWords(benchmark::State& state)
{
    const QString text = TypicalMeasurementText();
    const QString prefix = g_console->m_strMeasPrefix;
    if (!SameValues(ListOfWords(text, prefix), drav::DecodeMeasurementByScanf(text, prefix))) {
        state.SkipWithError("the words do not give the reference's values");
        return;
    }
    for (auto _ : state) {
        auto words = drav::DecodeMeasurementWords(text, prefix);
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(text.size()) + " chars");
}
BENCHMARK(BM_DecodeMeasurementWords);

// The list as it was before each value's text was held in place: the same words, and each value's
// text as a QString of its own (34 allocations a reading). Kept here to time old against new.
struct TextPerValue {
    QString hex;
    double value = 0.0;
    bool valid = false;
};
std::optional<QList<TextPerValue>> DecodeWithTextPerValue(const QString& reply, const QString& prefix)
{
    const auto words = drav::DecodeMeasurementWords(reply, prefix);
    if (!words)
        return std::nullopt;
    QList<TextPerValue> values(drav::kMeasurementValueCount);
    for (int i = 0; i < words->present; ++i) {
        const qsizetype position = 8 + 8 * qsizetype(i);
        values[i] = TextPerValue{QString(reply.constData() + position, std::min<qsizetype>(8, reply.size() - position)),
                                 words->value(i), words->valid(i)};
    }
    return values;
}

void BM_DecodeMeasurementTextPerValue(benchmark::State& state)
{
    const QString text = TypicalMeasurementText();
    const QString prefix = g_console->m_strMeasPrefix;
    const auto reference = drav::DecodeMeasurementByScanf(text, prefix);
    const auto before = DecodeWithTextPerValue(text, prefix);
    bool same = reference && before && before->size() == reference->size();
    for (qsizetype i = 0; same && i < before->size(); ++i)
        same = reference->at(i).hex == before->at(i).hex && reference->at(i).valid == before->at(i).valid
            && std::bit_cast<std::uint64_t>(reference->at(i).value)
                == std::bit_cast<std::uint64_t>(before->at(i).value);
    if (!same) {
        state.SkipWithError("the measurement reply does not decode to the reference's values");
        return;
    }
    for (auto _ : state) {
        auto values = DecodeWithTextPerValue(text, prefix);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(text.size()) + " chars");
}
BENCHMARK(BM_DecodeMeasurementTextPerValue);

// Prints Google Benchmark's table as usual and keeps one summary figure per benchmark. The figures
// are CPU time per call (wall time beside it): on a shared machine the CPU time is the code's cost.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                figures.push_back({run.benchmark_name(), "error: " + run.error_message, {}, "missed"});
                failed = true;
                continue;
            }
            if (run.run_type != Run::RT_Iteration)
                continue;
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::string figure = run.benchmark_name();
            if (!run.report_label.empty())
                figure += " (" + run.report_label + ")";
            // The chunk benchmark's figure is per reply, the others' per call.
            const bool perReply = figure.find("Thousand") != std::string::npos;
            const double divisor = perReply ? 1000.0 : 1.0;
            const double cpuNs = run.GetAdjustedCPUTime() * toNs / divisor;
            Figure out{figure,
                       bench::Format("%.1f ns CPU", cpuNs)
                           + bench::Format(" (%.1f ns wall)", run.GetAdjustedRealTime() * toNs / divisor)
                           + (perReply ? " per reply" : " per call"),
                       {},
                       {}};
            // The list of values that the window, drav, the recorder and the gateway get.
            if (run.benchmark_name() == "BM_DecodeMeasurement") {
                out.goal = "<= 500 ns CPU";
                out.verdict = bench::Verdict(cpuNs <= 500.0);
            }
            figures.push_back(out);
        }
    }

    struct Figure {
        std::string name;
        std::string value;
        std::string goal;
        std::string verdict;
    };
    std::vector<Figure> figures;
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
    std::printf("\n");
    for (const auto& figure : reporter.figures)
        bench::PrintFigure("protocol", figure.name, figure.value, figure.goal, figure.verdict);
    return reporter.failed ? 1 : 0;
}
