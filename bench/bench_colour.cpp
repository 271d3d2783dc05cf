// SPDX-License-Identifier: MIT
// The cost per reading of its colour: the spectrum taken from a decoded measurement reply, L*a*b*,
// L*C*h and a CIEDE2000 verdict against a standard, as a ratio to decoding the reply alone, both
// measured in the same run on the same replies of the simulated head.
#include "BenchSupport.h"

#include "colour/Standards.h"
#include "protocol/MeasurementDecode.h"
#include "sim/HeadReply.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString kPrefix = QStringLiteral("\u0001"
                                       "1120H");

volatile double g_sink = 0;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_colour"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption readingsOption(QStringLiteral("readings"), QStringLiteral("Readings per round."),
                                            QStringLiteral("n"), QStringLiteral("200000"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds of each."),
                                          QStringLiteral("n"), QStringLiteral("9"));
    parser.addOption(readingsOption);
    parser.addOption(roundsOption);
    parser.process(app);
    const long long readings = bench::NumberOption(parser, readingsOption);
    const long long rounds = bench::NumberOption(parser, roundsOption);

    // 64 different replies, as the head's reads vary, so that nothing is the same twice in a row.
    std::vector<QString> replies;
    for (unsigned n = 0; n < 64; ++n)
        replies.push_back(
            QString::fromLatin1(drav::sim::BuildMeasurementReply(drav::sim::MeasurementCurve(n)).bytes.substr(1)));
    const drav::colour::Result<drav::colour::StandardsFile> file = drav::colour::ParseStandards(
        QStringLiteral("[standard tile]\nilluminant = D65/10\nlab = 73.1, 14.4, 46.5\nformula = 2000\ntolerance = 1\n"),
        QStringLiteral("bench"));
    if (!file) {
        std::fprintf(stderr, "%s\n", qPrintable(file.error()));
        return 1;
    }
    const drav::colour::ColourStandard& standard = file->standards.constFirst();

    std::vector<double> decodeNs;
    std::vector<double> colourNs;
    long long passed = 0;
    for (long long round = 0; round < rounds; ++round) {
        // The two interleaved, so that the machine's state weighs on both alike.
        std::uint64_t start = bench::MonotonicNs();
        for (long long i = 0; i < readings; ++i) {
            const auto values = drav::DecodeMeasurement(replies[std::size_t(i % 64)], kPrefix);
            g_sink = g_sink + (*values)[5].value;
        }
        decodeNs.push_back(double(bench::MonotonicNs() - start) / double(readings));

        start = bench::MonotonicNs();
        for (long long i = 0; i < readings; ++i) {
            const auto values = drav::DecodeMeasurement(replies[std::size_t(i % 64)], kPrefix);
            const drav::colour::Result<drav::colour::Judgement> j = drav::colour::Judge(standard, *values);
            g_sink = g_sink + j->deltaE + j->sampleLCh.h;
            passed += j->pass ? 1 : 0;
        }
        colourNs.push_back(double(bench::MonotonicNs() - start) / double(readings));
    }
    const double decode = bench::Median(decodeNs);
    const double colour = bench::Median(colourNs);
    std::printf("decode alone %.0f ns, decode + colour %.0f ns per reading (%lld passed)\n", decode, colour, passed);
    bench::PrintFigure("colour", "decoding a reading alone (median)", bench::Format("%.0f ns", decode));
    bench::PrintFigure("colour", "decoding + L*a*b*, L*C*h and ΔE2000 against a standard (median)",
                       bench::Format("%.0f ns", colour));
    bench::PrintFigure("colour", "colour per reading, added", bench::Format("%.0f ns", colour - decode));
    bench::PrintFigure("colour", "decoding + colour / decoding alone", bench::Format("%.2f", colour / decode));
    return 0;
}
