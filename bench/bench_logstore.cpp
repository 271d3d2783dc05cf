// SPDX-License-Identifier: MIT
// The log that holds a week: the window thread's CPU per appended line with its share of the repaint,
// as the log grows to a million lines (lines arriving as a flood, in bursts and one per frame); the
// resident memory with a million and ten million short lines; Save Log of a million lines (time and
// peak memory, beside the whole-text path for reference); and Find over a million lines (time to the
// first match, to the full count, and the longest the window waited meanwhile; the engine's LogSearch,
// as the find bar runs it, without the bar). The view is shown on the offscreen platform and the store
// writes its journal to a temporary folder.
#include "BenchSupport.h"

#include "engine/LogSearch.h"
#include "engine/LogStore.h"
#include "protocol/LogFile.h"
#include "protocol/LogFormat.h"
#include "window/LogListView.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

std::uint64_t ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000U + std::uint64_t(now.tv_nsec);
}

// A reply line as the window logs it, about 40 bytes: number, tab, SOH and a short measurement.
QString ReplyLine(qint64 n)
{
    static const QString soh(QChar(1));
    return QStringLiteral("%1-> \t").arg(n) + soh
        + QStringLiteral("0011+0.%1+5.6789+1.2345 ").arg(n % 10000, 4, 10, QLatin1Char('0'));
}

// Lets the peak of resident memory start again from what is resident now.
void ResetPeakRss()
{
    if (FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

std::string Mib(long kb)
{
    return bench::Format("%.1f MiB", double(kb) / 1024.0);
}

struct Bench {
    drav::LogStore* store = nullptr;
    LogListView* view = nullptr;
    qint64 next = 0;

    // Starts the log afresh, numbered from 0 again.
    void clear()
    {
        store->clear();
        next = 0;
        bench::RunEventsFor(50);
    }

    // Appends lines in large bursts with the event loop run between them, up to `lines`.
    void fillTo(qint64 lines)
    {
        while (store->lineCount() < lines) {
            const qint64 burst = std::min<qint64>(100'000, lines - store->lineCount());
            for (qint64 i = 0; i < burst; ++i)
                store->appendLine(ReplyLine(next++));
            QCoreApplication::processEvents();
            if (store->lineCount() % 1'000'000 == 0)
                std::fprintf(stderr, "  %lld lines\n", static_cast<long long>(store->lineCount()));
        }
        bench::RunEventsFor(50);
    }

    // Lines arriving as the tests below send them: prepared beforehand, so that what is timed is
    // the log's own work (the window formats its lines as cheaply as any of them).
    std::vector<QString> pool;
    std::size_t taken = 0;
    const QString& pooled()
    {
        if (pool.empty())
            for (qint64 n = 0; n < 4096; ++n)
                pool.push_back(ReplyLine(n));
        return pool[taken++ % pool.size()];
    }
};

struct Arrival {
    double cpuPerLineUs = 0;
    qint64 lines = 0;
    double framesPerSecond = 0;
    double paintsPerSecond = 0;
};

// Lines arrive from a timer every `intervalMs` in bursts of `burst` lines (interval 0: one burst per
// event-loop pass, as fast as the window takes them) for `ms` milliseconds or `maxLines` lines; the
// window thread's CPU for all of it, repaints included, per line.
Arrival Arrive(int intervalMs, int burst, int ms, qint64 maxLines, const std::function<void()>& appendOne,
               const LogListView* view)
{
    bench::RunEventsFor(40);
    const int frames = view ? view->frameCount() : 0;
    const int paints = view ? view->paintCount() : 0;
    qint64 lines = 0;
    QTimer source;
    source.setInterval(intervalMs);
    QEventLoop loop;
    QObject::connect(&source, &QTimer::timeout, [&] {
        for (int i = 0; i < burst; ++i)
            appendOne();
        lines += burst;
        if (lines >= maxLines)
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    const std::uint64_t wall0 = bench::MonotonicNs();
    const std::uint64_t cpu0 = ThreadCpuNs();
    source.start();
    loop.exec();
    source.stop();
    bench::RunEventsFor(40); // the last frame
    const double cpuNs = double(ThreadCpuNs() - cpu0);
    const double seconds = double(bench::MonotonicNs() - wall0) / 1e9;
    Arrival a;
    a.lines = lines;
    a.cpuPerLineUs = lines > 0 ? cpuNs / 1e3 / double(lines) : 0;
    if (view) {
        a.framesPerSecond = double(view->frameCount() - frames) / seconds;
        a.paintsPerSecond = double(view->paintCount() - paints) / seconds;
    }
    return a;
}

// Today's log view for reference: a line goes in as the window's AddLog puts it there, the caret
// follows, and one queued scroll to the end serves a burst.
class TextViewReference {
public:
    explicit TextViewReference(QPlainTextEdit* edit) : m_edit(edit) {}
    void fill(qint64 lines)
    {
        QString text;
        for (qint64 n = 0; n < lines; ++n)
            text += ReplyLine(n) + u'\n';
        QTextCursor cursor(m_edit->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        bench::RunEventsFor(100);
    }
    void add(const QString& line)
    {
        QTextCursor cursor = m_edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(line + u'\n');
        m_edit->setTextCursor(cursor);
        m_edit->ensureCursorVisible();
        if (!m_scrollPending) {
            m_scrollPending = true;
            QTimer::singleShot(0, m_edit, [this] {
                m_scrollPending = false;
                m_edit->verticalScrollBar()->setValue(m_edit->verticalScrollBar()->maximum());
            });
        }
    }

private:
    QPlainTextEdit* m_edit;
    bool m_scrollPending = false;
};

// Bytes of the journal files in `folder` as the disk holds them.
qint64 JournalBytes(const QString& folder)
{
    qint64 bytes = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList({QStringLiteral("journal-*.log")}, QDir::Files))
        bytes += file.size();
    return bytes;
}

// A head streaming its longest replies (4,105 bytes a line) into the log for `seconds`, as fast as the
// store takes them, the event loop run between bursts: the journal's size and the process's resident
// memory each second, and their growth per second over the second half. `fileLimit` > 0 makes every
// file of the process stop growing there (RLIMIT_FSIZE, SIGXFSZ ignored), as a full disk stops the journal.
void MeasureBounds(int seconds, qint64 fileLimit)
{
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/Test_DRAV");
    const QString line = QStringLiteral("1-> \t") + QChar(1) + QStringLiteral("x").repeated(4100);
    auto store = std::make_unique<drav::LogStore>();
    store->openJournal(folder);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    if (fileLimit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(fileLimit), old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::printf("%s: %d s of 4,105-byte lines\n", fileLimit > 0 ? "journal cannot grow" : "journal writable", seconds);
    std::vector<long> rss;
    std::vector<qint64> journal;
    qint64 lines = 0;
    const std::uint64_t start = bench::MonotonicNs();
    for (int second = 1; second <= seconds; ++second) {
        while (bench::MonotonicNs() - start < std::uint64_t(second) * 1'000'000'000U) {
            for (int i = 0; i < 256; ++i)
                store->appendLine(line);
            lines += 256;
            QCoreApplication::processEvents();
        }
        rss.push_back(bench::StatusKb("VmRSS"));
        journal.push_back(JournalBytes(folder));
        std::printf("  %2d s: %9lld lines, VmRSS %7.1f MiB, journal %8.1f MiB, store holds %lld lines\n", second,
                    static_cast<long long>(lines), double(rss.back()) / 1024.0, double(journal.back()) / 1048576.0,
                    static_cast<long long>(store->lineCount()));
        std::fflush(stdout);
    }
    const size_t half = rss.size() / 2;
    const double span = double(rss.size() - 1 - half);
    const double rssRate = double(rss.back() - rss[half]) / 1024.0 / span;
    const double journalRate = double(journal.back() - journal[half]) / 1048576.0 / span;
    const std::string what = fileLimit > 0 ? "journal cannot grow" : "journal writable";
    bench::PrintFigure("logstore", what + ", 4105-byte lines: VmRSS growth over the second half",
                       bench::Format("%.1f MiB/s", rssRate) + " (" + Mib(rss.back()) + " at the end)");
    bench::PrintFigure("logstore", what + ", 4105-byte lines: journal growth over the second half",
                       bench::Format("%.1f MiB/s", journalRate) + " ("
                           + bench::Format("%.1f MiB", double(journal.back()) / 1048576.0) + " at the end)");
    store.reset();
    ::setrlimit(RLIMIT_FSIZE, &old);
}

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The log store, its view and Find at a week's size."));
    parser.addHelpOption();
    const QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("Skip the ten million lines."));
    parser.addOption(quick);
    const QCommandLineOption bounds(QStringLiteral("bounds"),
                                    QStringLiteral("Only the journal's and memory's growth under a stream of long "
                                                   "lines, for <seconds> each."),
                                    QStringLiteral("seconds"));
    parser.addOption(bounds);
    parser.process(app);
    if (parser.isSet(bounds)) {
        const int seconds = std::max(2, int(bench::NumberOption(parser, bounds)));
        MeasureBounds(seconds, 0);
        MeasureBounds(seconds, 1 << 20);
        return 0;
    }

    QTemporaryDir stateFolder;
    if (!stateFolder.isValid()) {
        std::fprintf(stderr, "no temporary folder for the journal\n");
        return 1;
    }
    const long rssEmptyKb = bench::StatusKb("VmRSS");
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new LogListView(&window);
    layout->addWidget(view, 1);
    window.resize(900, 420); // about the log view of the main window
    drav::LogStore store;
    if (const QString why = store.openJournal(stateFolder.path() + QStringLiteral("/Test_DRAV")); !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    view->setStore(&store);
    window.show();
    bench::RunEventsFor(100);
    const long rssShownKb = bench::StatusKb("VmRSS");
    std::printf("log view shown (offscreen, %dx%d, %d lines a page); journal in %s\n", view->viewport()->width(),
                view->viewport()->height(), view->linesPerPage(), qPrintable(stateFolder.path()));
    std::printf("VmRSS: %ld kB before the window, %ld kB with it shown\n\n", rssEmptyKb, rssShownKb);

    Bench b;
    b.store = &store;
    b.view = view;
    const auto appendOne = [&b] { b.store->appendLine(b.pooled()); };

    // What waking the window thread costs on this machine: a timer every 20 ms that does nothing. The
    // line-every-20-ms figures below carry this much besides the log's own work.
    double idleTickUs = 0;
    {
        QTimer tick;
        tick.setInterval(20);
        int ticks = 0;
        QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
        const std::uint64_t c0 = ThreadCpuNs();
        tick.start();
        bench::RunEventsFor(1000);
        tick.stop();
        idleTickUs = double(ThreadCpuNs() - c0) / 1e3 / std::max(ticks, 1);
        std::printf("an idle 20 ms timer tick of the window thread: %.0f us CPU\n\n", idleTickUs);
    }

    struct Row {
        qint64 held;
        Arrival flood, bursts, paced;
    };
    std::vector<Row> rows;
    std::printf("%10s | %-36s | %-36s | %-28s\n", "lines held", "flood: 1 line per event pass",
                "bursts of 100 lines every 1 ms", "1 line every 20 ms");
    std::printf("%10s | %9s %9s %7s %7s | %9s %9s %7s %7s | %9s %8s %7s\n", "", "CPU/line", "lines", "frame/s",
                "paint/s", "CPU/line", "lines", "frame/s", "paint/s", "CPU/line", "lines", "paint/s");
    for (qint64 size : {qint64(1), qint64(1'000), qint64(100'000), qint64(1'000'000)}) {
        // Each size from an empty log, so that the lines measured hardly change what the log holds.
        b.clear();
        b.fillTo(size);
        Row row{store.lineCount(), Arrive(0, 1, 1000, 20'000, appendOne, view),
                Arrive(1, 100, 1000, 20'000, appendOne, view), Arrive(20, 1, 1000, 50, appendOne, view)};
        rows.push_back(row);
        std::printf("%10lld | %6.2f us %9lld %7.1f %7.1f | %6.2f us %9lld %7.1f %7.1f | %6.1f us %8lld %7.1f\n",
                    static_cast<long long>(row.held), row.flood.cpuPerLineUs, static_cast<long long>(row.flood.lines),
                    row.flood.framesPerSecond, row.flood.paintsPerSecond, row.bursts.cpuPerLineUs,
                    static_cast<long long>(row.bursts.lines), row.bursts.framesPerSecond, row.bursts.paintsPerSecond,
                    row.paced.cpuPerLineUs, static_cast<long long>(row.paced.lines), row.paced.paintsPerSecond);
        std::fflush(stdout);
    }

    // What one full repaint of the view costs, drawn at once rather than when the frame comes.
    double repaintUs = 0;
    {
        const std::uint64_t c0 = ThreadCpuNs();
        for (int i = 0; i < 100; ++i)
            view->viewport()->repaint();
        repaintUs = double(ThreadCpuNs() - c0) / 1e3 / 100;
        std::printf("\nfull repaint of the view (%d lines): %.0f us CPU\n", view->linesPerPage(), repaintUs);
    }

    // Memory with a million lines, exactly.
    b.clear();
    b.fillTo(1'000'000);
    bench::RunEventsFor(200);
    const qint64 linesAtMillion = store.lineCount();
    const long rssMillionKb = bench::StatusKb("VmRSS");
    const qint64 storeMillion = store.memoryBytes();
    std::printf("\n%lld lines: VmRSS %ld kB (%.1f bytes per line above the shown window), store holds %.1f MiB, "
                "journal "
                "%.1f MiB\n",
                static_cast<long long>(linesAtMillion), rssMillionKb,
                double(rssMillionKb - rssShownKb) * 1024.0 / double(linesAtMillion), double(storeMillion) / 1048576.0,
                double(store.byteCount()) / 1048576.0);

    // Save Log of those lines, streamed to a file and synced as the log file is.
    const QString date = QStringLiteral("Friday, March 05, 2021");
    const QString logPath = stateFolder.path() + QStringLiteral("/DRAVLog.txt");
    double saveSeconds = 0;
    long savePeakKb = 0;
    qint64 savedBytes = 0;
    {
        const int fd = ::open(QFile::encodeName(logPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const long rssBefore = bench::StatusKb("VmRSS");
        ResetPeakRss();
        const std::uint64_t t0 = bench::MonotonicNs();
        const bool whole = store.writeLogBlock(date, [&](QByteArrayView piece) {
            savedBytes += piece.size();
            return ::write(fd, piece.data(), size_t(piece.size())) == ssize_t(piece.size());
        });
        ::fsync(fd);
        saveSeconds = double(bench::MonotonicNs() - t0) / 1e9;
        savePeakKb = bench::StatusKb("VmHWM") - rssBefore;
        ::close(fd);
        if (!whole)
            std::fprintf(stderr, "the save stopped early\n");
    }
    std::printf("Save Log of %lld lines (%.1f MiB): %.2f s streamed and synced, peak RSS +%ld kB\n",
                static_cast<long long>(linesAtMillion), double(savedBytes) / 1048576.0, saveSeconds, savePeakKb);

    // Find over the million lines. The longest gap between passes of the event loop shows whether the
    // window was held up.
    struct FindFigures {
        std::string over; // the log searched
        std::string name;
        double firstMs = -1;
        double countMs = -1;
        qint64 matches = 0;
        double longestGapMs = 0;
    };
    std::vector<FindFigures> finds;
    const qint64 middle = linesAtMillion / 2;
    // A line that only one place of the log holds, in its middle, and lines found everywhere.
    const QString rare = QStringLiteral("%1-> \t").arg(middle);
    struct Case {
        const char* name;
        QString pattern;
        bool caseSensitive;
        bool expression;
    };
    const std::vector<Case> cases{
        {"text in one line, mid-log", rare, true, false},
        {"text in every 10000th line", QStringLiteral("+0.0042+"), true, false},
        {"text in any case, every line", QStringLiteral("0011+"), false, false},
        {"expression, every 100th line", QStringLiteral("\\+0\\.\\d\\d42\\+"), true, true},
    };
    drav::LogSearch search;
    const auto runFind = [&](const Case& c, const std::string& over) {
        search.stop();
        bench::RunEventsFor(30);
        FindFigures f;
        f.over = over;
        f.name = c.name;
        QEventLoop loop;
        QObject::connect(&search, &drav::LogSearch::countFinished, &loop, &QEventLoop::quit);
        std::uint64_t lastPass = bench::MonotonicNs();
        QTimer heartbeat;
        heartbeat.setInterval(0);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const std::uint64_t now = bench::MonotonicNs();
            f.longestGapMs = std::max(f.longestGapMs, double(now - lastPass) / 1e6);
            lastPass = now;
        });
        const std::uint64_t t0 = bench::MonotonicNs();
        QMetaObject::Connection first = QObject::connect(&search, &drav::LogSearch::currentMatchChanged, [&] {
            if (f.firstMs < 0 && search.currentMatch().line >= 0)
                f.firstMs = double(bench::MonotonicNs() - t0) / 1e6;
        });
        // As the find bar starts a search: afresh, from the top of the newest page, and round.
        search.start(&store, drav::LogMatcher(c.pattern, c.caseSensitive, c.expression));
        search.seek(true, std::max<qint64>(0, store.lineCount() - view->linesPerPage()), 0);
        lastPass = bench::MonotonicNs();
        f.longestGapMs = double(lastPass - t0) / 1e6; // the synchronous first slice
        heartbeat.start();
        if (search.isBusy())
            loop.exec();
        f.countMs = double(bench::MonotonicNs() - t0) / 1e6;
        heartbeat.stop();
        QObject::disconnect(first);
        f.matches = search.matchCount();
        finds.push_back(f);
        std::printf("Find over %s, %-34s first match %8.2f ms, full count %8.1f ms (%lld matches), longest wait of "
                    "the window %.1f ms\n",
                    over.c_str(), c.name, f.firstMs, f.countMs, static_cast<long long>(f.matches), f.longestGapMs);
    };
    for (const Case& c : cases)
        runFind(c, std::to_string(linesAtMillion) + " lines");
    search.stop();

    // Ten million lines.
    long rssTenMillionKb = -1;
    long fillPeakKb = -1;
    qint64 linesAtTenMillion = 0;
    qint64 journalAtTenMillion = 0;
    qint64 storeTenMillion = 0;
    double tenMillionFillRate = 0;
    Arrival atTenMillion;
    if (!parser.isSet(quick)) {
        ResetPeakRss();
        const std::uint64_t t0 = bench::MonotonicNs();
        const qint64 from = store.lineCount();
        b.fillTo(10'000'000);
        fillPeakKb = bench::StatusKb("VmHWM");
        linesAtTenMillion = store.lineCount();
        journalAtTenMillion = store.byteCount();
        tenMillionFillRate = double(store.lineCount() - from) / (double(bench::MonotonicNs() - t0) / 1e9);
        bench::RunEventsFor(200);
        rssTenMillionKb = bench::StatusKb("VmRSS");
        storeTenMillion = store.memoryBytes();
        atTenMillion = Arrive(1, 100, 1000, 20'000, appendOne, view);
        std::printf("\n%lld lines: VmRSS %ld kB (peak while filling %ld kB), store holds %.1f MiB, journal %.1f MiB "
                    "(%.1f bytes per line); filled at %.0f lines/s; then bursts of 100 every 1 ms: %.2f us CPU "
                    "per line\n",
                    static_cast<long long>(linesAtTenMillion), rssTenMillionKb, fillPeakKb,
                    double(storeTenMillion) / 1048576.0, double(journalAtTenMillion) / 1048576.0,
                    double(journalAtTenMillion) / double(linesAtTenMillion), tenMillionFillRate,
                    atTenMillion.cpuPerLineUs);
    }

    // The path without the streaming writer, for reference: the whole text, then its bytes, of the same
    // million lines in a store of their own. Its bytes must be those that the save streamed. Last, with
    // the text view below, because the memory it leaves to the allocator would blur the figures above.
    double wholeSeconds = 0;
    long wholePeakKb = 0;
    bool sameBytes = false;
    {
        drav::LogStore same;
        for (qint64 n = 0; n < linesAtMillion; ++n)
            same.appendLine(ReplyLine(n));
        const long rssBefore = bench::StatusKb("VmRSS");
        ResetPeakRss();
        const std::uint64_t t0 = bench::MonotonicNs();
        const QByteArray block = drav::LogBlockBytes(same.windowText(), date);
        wholeSeconds = double(bench::MonotonicNs() - t0) / 1e9;
        wholePeakKb = bench::StatusKb("VmHWM") - rssBefore;
        QFile saved(logPath);
        sameBytes = saved.open(QIODevice::ReadOnly) && saved.readAll() == block;
        std::printf("\nreference, Save Log through the whole text: %.2f s, peak RSS +%ld kB; same bytes as "
                    "streamed: %s\n",
                    wholeSeconds, wholePeakKb, sameBytes ? "yes" : "NO");
    }
    QFile::remove(logPath);

    // The same arrivals into today's text view, shown in the same place, holding 100,000 lines. Last,
    // because the memory it leaves to the allocator would blur the figures above.
    Arrival referenceBursts;
    Arrival referencePaced;
    {
        search.stop();
        window.hide();
        QWidget other;
        auto* otherLayout = new QVBoxLayout(&other);
        auto* edit = new QPlainTextEdit(&other);
        edit->setReadOnly(true);
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setUndoRedoEnabled(false);
        otherLayout->addWidget(edit);
        other.resize(window.size());
        other.show();
        TextViewReference reference(edit);
        reference.fill(100'000);
        const auto addOne = [&] { reference.add(b.pooled()); };
        referenceBursts = Arrive(1, 100, 1000, 20'000, addOne, nullptr);
        referencePaced = Arrive(20, 1, 1000, 50, addOne, nullptr);
        std::printf("reference, today's text view holding 100000 lines: bursts %.2f us per line, a line every 20 ms "
                    "%.1f us per line\n",
                    referenceBursts.cpuPerLineUs, referencePaced.cpuPerLineUs);
        other.hide();
        window.show();
        bench::RunEventsFor(100);
    }

    for (const Row& row : rows) {
        const std::string at = " at " + std::to_string(row.held) + (row.held == 1 ? " line" : " lines");
        bench::PrintFigure("logstore", "window CPU per line, flood (1 line per event pass)" + at,
                           bench::Format("%.2f us", row.flood.cpuPerLineUs)
                               + bench::Format(" (%.0f frames/s)", row.flood.framesPerSecond),
                           "<= 62.5 frames/s", bench::Verdict(row.flood.framesPerSecond <= 62.5));
        bench::PrintFigure("logstore", "window CPU per line, bursts of 100 every 1 ms" + at,
                           bench::Format("%.2f us", row.bursts.cpuPerLineUs)
                               + bench::Format(" (%.0f frames/s)", row.bursts.framesPerSecond),
                           "<= 62.5 frames/s", bench::Verdict(row.bursts.framesPerSecond <= 62.5));
        bench::PrintFigure("logstore", "window CPU per line, one line every 20 ms (a repaint each)" + at,
                           bench::Format("%.1f us", row.paced.cpuPerLineUs));
    }
    bench::PrintFigure("logstore", "machine baseline: an idle 20 ms timer tick of the window thread",
                       bench::Format("%.0f us", idleTickUs));
    bench::PrintFigure("logstore", "reference, today's text view at 100000 lines: bursts of 100 every 1 ms",
                       bench::Format("%.2f us per line", referenceBursts.cpuPerLineUs));
    bench::PrintFigure("logstore", "reference, today's text view at 100000 lines: one line every 20 ms",
                       bench::Format("%.1f us per line", referencePaced.cpuPerLineUs));
    bench::PrintFigure("logstore", "full repaint of the view (" + std::to_string(view->linesPerPage()) + " lines)",
                       bench::Format("%.0f us", repaintUs));
    bench::PrintFigure("logstore", "VmRSS with 1000000 lines (view shown)", Mib(rssMillionKb));
    bench::PrintFigure("logstore", "store memory with 1000000 lines",
                       bench::Format("%.1f MiB", double(storeMillion) / 1048576.0));
    if (rssTenMillionKb >= 0) {
        bench::PrintFigure("logstore", "VmRSS with 10000000 lines (view shown)", Mib(rssTenMillionKb), "< 200 MB",
                           bench::Verdict(double(rssTenMillionKb) * 1024.0 < 200e6));
        bench::PrintFigure("logstore", "store memory with 10000000 lines",
                           bench::Format("%.1f MiB", double(storeTenMillion) / 1048576.0));
        bench::PrintFigure("logstore", "window CPU per line, bursts of 100 every 1 ms at 10000000 lines",
                           bench::Format("%.2f us", atTenMillion.cpuPerLineUs));
        bench::PrintFigure("logstore", "fill from 1000000 to 10000000 lines",
                           bench::Format("%.0f lines/s", tenMillionFillRate));
        bench::PrintFigure("logstore", "peak RSS while filling to 10000000 lines", Mib(fillPeakKb), "< 200 MB",
                           bench::Verdict(double(fillPeakKb) * 1024.0 < 200e6));
    }
    // Expressions that take a backtracking matcher exponential time, over lines that provoke it: the window
    // must go on answering (under 100 ms) whatever the pattern.
    {
        b.clear();
        const QString line(100, u'a');
        for (int n = 0; n < 100'000; ++n)
            store.appendLine(line);
        bench::RunEventsFor(100);
        const std::vector<Case> hostile{
            {"expression (a+)+$", QStringLiteral("(a+)+$"), true, true},
            {"expression (.*a){25}", QStringLiteral("(.*a){25}"), true, true},
            {"expression (.*a){25}, any case", QStringLiteral("(.*A){25}"), false, true},
        };
        for (const Case& c : hostile)
            runFind(c, "100000 lines of 100 \"a\"");
        search.stop();
    }
    // The longest lines a reply makes (4105 bytes, every one escaped as \xHH) against expressions near the
    // largest Find takes, where RE2's cost per line (its length times the expression's size) is highest.
    {
        b.clear();
        const QString line = QStringLiteral("\\x61").repeated(4105);
        for (int n = 0; n < 2'000; ++n)
            store.appendLine(line);
        bench::RunEventsFor(100);
        const std::vector<Case> large{
            {"expression (a|b|c|d|e|f|g){0,240}z", QStringLiteral("(a|b|c|d|e|f|g){0,240}z"), true, true},
            {"expression .{0,160}.{0,160}b", QStringLiteral(".{0,160}.{0,160}b"), true, true},
        };
        for (const Case& c : large)
            runFind(c, "2000 lines of 16420 characters");
        search.stop();
    }

    bench::PrintFigure("logstore", "Save Log of 1000000 lines, streamed and synced",
                       bench::Format("%.2f s", saveSeconds) + ", peak RSS +" + Mib(savePeakKb));
    bench::PrintFigure("logstore", "reference: whole text then LogBlockBytes, 1000000 lines",
                       bench::Format("%.2f s", wholeSeconds) + ", peak RSS +" + Mib(wholePeakKb));
    bench::PrintFigure("logstore", "saved bytes equal LogBlockBytes(window text)", sameBytes ? "yes" : "NO", "yes",
                       bench::Verdict(sameBytes));
    for (const FindFigures& f : finds) {
        bench::PrintFigure("logstore", "Find over " + f.over + ", " + f.name + ": first match / full count",
                           bench::Format("%.1f ms", f.firstMs) + " / " + bench::Format("%.0f ms", f.countMs) + " ("
                               + std::to_string(f.matches) + " matches)");
        bench::PrintFigure("logstore", "Find over " + f.over + ", " + f.name + ": longest wait of the window",
                           bench::Format("%.1f ms", f.longestGapMs), "< 100 ms",
                           bench::Verdict(f.longestGapMs < 100.0));
    }
    return sameBytes ? 0 : 1;
}
