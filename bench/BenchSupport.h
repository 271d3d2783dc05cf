// SPDX-License-Identifier: MIT
#pragma once
// What the console benchmarks share: clocks, memory and CPU readings from /proc, percentiles, the
// figure lines that scripts/bench.sh gathers into its table, and recorders of when lines land in the
// log and when the log view paints them.

#include "engine/LogStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bench {

// The benchmarks drive real windows; without a display they draw off screen.
inline void UseOffscreenPlatform()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

// The value of a whole-number option; anything else ends the program with a message and the usage.
inline long long NumberOption(QCommandLineParser& parser, const QCommandLineOption& option)
{
    bool ok = false;
    const long long value = parser.value(option).toLongLong(&ok);
    if (!ok) {
        std::fprintf(stderr, "%s: --%s takes a whole number, not \"%s\"\n\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(option.names().constFirst()),
                     qPrintable(parser.value(option)));
        parser.showHelp(2);
    }
    return value;
}

// The clock of the simulated head's stamps.
inline std::uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000U + std::uint64_t(now.tv_nsec);
}

inline std::uint64_t ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000U + std::uint64_t(now.tv_nsec);
}

// The whole of a small file such as those in /proc; empty when it cannot be read.
inline std::string ReadSmallFile(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM...), or -1.
inline long StatusKb(const char* field)
{
    const std::string status = ReadSmallFile("/proc/self/status");
    std::string key(1, '\n');
    key.append(field).push_back(':');
    const std::size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// Nearest-rank percentile (p in 0..100) of `values`; 0 for none.
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = p / 100.0 * double(values.size());
    std::size_t index = rank <= 1.0 ? 0 : std::size_t(rank + 0.999999) - 1;
    index = std::min(index, values.size() - 1);
    return values[index];
}

// The reply text of a reply line "N-> \t<reply> ", or nothing for other lines.
inline std::optional<std::string> ReplyOfLine(const QString& line)
{
    const qsizetype arrow = line.indexOf(u"-> \t");
    if (arrow <= 0 || !line.endsWith(u' '))
        return std::nullopt;
    for (qsizetype i = 0; i < arrow; ++i)
        if (!line[i].isDigit())
            return std::nullopt;
    return line.mid(arrow + 4).chopped(1).toLatin1().toStdString();
}

inline double Median(const std::vector<double>& values)
{
    return Percentile(values, 50.0);
}

inline std::string Format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// One figure for the summary table: a tab-separated line that scripts/bench.sh picks up. `verdict` is
// "met", "missed" or empty when the figure has no goal.
inline void PrintFigure(const std::string& benchmark, const std::string& figure, const std::string& value,
                        const std::string& goal = {}, const std::string& verdict = {})
{
    std::printf("FIGURE\t%s\t%s\t%s\t%s\t%s\n", benchmark.c_str(), figure.c_str(), value.c_str(), goal.c_str(),
                verdict.c_str());
    std::fflush(stdout);
}

inline std::string Verdict(bool met)
{
    return met ? "met" : "missed";
}

// CPU time of each thread of this process, in ns, from the scheduler's own account
// (/proc/self/task/TID/schedstat), which is exact where clock ticks would round to 10 ms.
struct ThreadCpu {
    std::string name;
    std::uint64_t cpuNs = 0;
};
inline std::map<int, ThreadCpu> ThreadCpuTimes()
{
    std::map<int, ThreadCpu> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return out;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const int tid = std::atoi(entry->d_name);
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        ThreadCpu cpu;
        cpu.name = ReadSmallFile(dir + "/comm");
        if (!cpu.name.empty() && cpu.name.back() == '\n')
            cpu.name.pop_back();
        const std::string sched = ReadSmallFile(dir + "/schedstat");
        if (!sched.empty()) {
            cpu.cpuNs = std::strtoull(sched.c_str(), nullptr, 10);
        } else {
            // No scheduler statistics in this kernel: fall back to utime + stime in clock ticks,
            // the 14th and 15th fields of stat (the name in parentheses may hold blanks).
            const std::string stat = ReadSmallFile(dir + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos) {
                const char* at = stat.c_str() + close + 2;
                char* end = nullptr;
                double ticks = 0;
                for (int field = 3; field <= 15 && *at; ++field) {
                    const double value = std::strtod(at, &end);
                    if (field >= 14)
                        ticks += value;
                    if (field == 3)
                        end = const_cast<char*>(std::strchr(at, ' ')); // the state is a letter
                    if (!end || end == at)
                        break;
                    at = end + 1;
                }
                cpu.cpuNs = std::uint64_t(ticks * 1e9 / double(sysconf(_SC_CLK_TCK)));
            }
        }
        out[tid] = cpu;
    }
    closedir(tasks);
    return out;
}

inline std::set<int> ThreadIds()
{
    std::set<int> ids;
    for (const auto& [tid, cpu] : ThreadCpuTimes())
        ids.insert(tid);
    return ids;
}

// Records the moment each line lands in the log the view shows. The window appends each line to the
// store, which reports it at once through appended(), on the window thread; the view draws it at its
// next frame (see PaintRecorder). Only the line count and the time are kept while it runs; lines()
// pairs them with the text afterwards.
class LandingRecorder {
public:
    explicit LandingRecorder(const drav::LogStore* store, std::size_t expected = 0) : m_store(store)
    {
        m_changes.reserve(expected);
        m_appended = QObject::connect(store, &drav::LogStore::appended, store, [this] {
            m_changes.push_back({m_store->lineCount(), MonotonicNs()});
            if (onChange)
                onChange();
        });
        m_cleared = QObject::connect(store, &drav::LogStore::cleared, store, [this] { m_changes.clear(); });
    }
    ~LandingRecorder()
    {
        QObject::disconnect(m_appended);
        QObject::disconnect(m_cleared);
    }
    LandingRecorder(const LandingRecorder&) = delete;
    LandingRecorder& operator=(const LandingRecorder&) = delete;

    struct Line {
        QString text;
        std::uint64_t landedNs = 0; // 0: no change was seen for this line
    };

    std::size_t changeCount() const { return m_changes.size(); }
    std::uint64_t lastChangeNs() const { return m_changes.empty() ? 0 : m_changes.back().ns; }
    void clear() { m_changes.clear(); }

    // Every non-empty line of the log, in order, with the time of the change that brought it.
    std::vector<Line> lines() const
    {
        std::vector<Line> out;
        out.reserve(std::size_t(m_store->lineCount()));
        std::size_t change = 0;
        m_store->forEachLine(0, m_store->lineCount(), [&](qint64 index, QByteArrayView bytes) {
            while (change < m_changes.size() && m_changes[change].lines <= index)
                ++change;
            if (!bytes.isEmpty())
                out.push_back({QString::fromLatin1(bytes), change < m_changes.size() ? m_changes[change].ns : 0});
            return true;
        });
        return out;
    }

    // Called on the window thread right after each change is recorded.
    std::function<void()> onChange;

private:
    struct Change {
        qint64 lines; // in the log after the change
        std::uint64_t ns;
    };
    const drav::LogStore* m_store;
    std::vector<Change> m_changes;
    QMetaObject::Connection m_appended;
    QMetaObject::Connection m_cleared;
};

// Records each paint of the log view with the number of lines the log held then: a line is in the
// view from the first paint after it landed.
class PaintRecorder : public QObject {
public:
    PaintRecorder(QWidget* viewport, const drav::LogStore* store) : m_viewport(viewport), m_store(store)
    {
        viewport->installEventFilter(this);
    }
    ~PaintRecorder() override { m_viewport->removeEventFilter(this); }
    PaintRecorder(const PaintRecorder&) = delete;
    PaintRecorder& operator=(const PaintRecorder&) = delete;

    // When the first paint after line `index` landed began; 0 when none came. The log only grows while
    // this records, so the paints hold ever more lines.
    std::uint64_t shownNs(qint64 index) const
    {
        const auto after = std::partition_point(m_paints.begin(), m_paints.end(),
                                                [index](const Paint& paint) { return paint.lines <= index; });
        return after == m_paints.end() ? 0 : after->ns;
    }
    void clear() { m_paints.clear(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_viewport && event->type() == QEvent::Paint)
            m_paints.push_back({m_store->lineCount(), MonotonicNs()});
        return false;
    }

private:
    struct Paint {
        qint64 lines;
        std::uint64_t ns;
    };
    QWidget* m_viewport;
    const drav::LogStore* m_store;
    std::vector<Paint> m_paints;
};

// Runs the window's event loop until `done` holds, looked at after every line that lands in the log,
// or until `timeoutMs` has passed. True when it held.
inline bool RunEventsUntil(LandingRecorder& recorder, const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    recorder.onChange = [&] {
        if (done())
            loop.quit();
    };
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    recorder.onChange = nullptr;
    return done();
}

// Runs the window's event loop for `ms` milliseconds.
inline void RunEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace bench
