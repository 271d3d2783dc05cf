// SPDX-License-Identifier: MIT
#pragma once
// What the console benchmarks share: clocks, memory and CPU readings from /proc, percentiles, the
// figure lines that scripts/bench.sh gathers into its table, and a recorder of when lines land in
// the log view.

#include <QEventLoop>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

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
#include <set>
#include <string>
#include <vector>

namespace bench {

// The benchmarks drive real windows; without a display they draw off screen.
inline void UseOffscreenPlatform()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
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

// Records the moment each change of the log view's document happens. AddLog inserts its line in one
// edit, and the document reports it at once through contentsChange, on the window thread, so the time
// taken here is when the line is in the view. Only the position and the time are kept while it runs;
// lines() pairs them with the text afterwards.
class LandingRecorder {
public:
    explicit LandingRecorder(QPlainTextEdit* view, std::size_t expected = 0) : m_view(view)
    {
        m_changes.reserve(expected);
        m_connection = QObject::connect(view->document(), &QTextDocument::contentsChange, view,
                                        [this](int position, int, int added) {
                                            m_changes.push_back({position, added, MonotonicNs()});
                                            if (onChange)
                                                onChange();
                                        });
    }
    ~LandingRecorder() { QObject::disconnect(m_connection); }
    LandingRecorder(const LandingRecorder&) = delete;
    LandingRecorder& operator=(const LandingRecorder&) = delete;

    struct Line {
        QString text;
        std::uint64_t landedNs = 0; // 0: no change was seen for this line
    };

    std::size_t changeCount() const { return m_changes.size(); }
    std::uint64_t lastChangeNs() const { return m_changes.empty() ? 0 : m_changes.back().ns; }
    void clear() { m_changes.clear(); }

    // Every non-empty line of the view, in order, with the time of the first change that touched it.
    std::vector<Line> lines() const
    {
        const QTextDocument* document = m_view->document();
        std::vector<std::uint64_t> landed(std::size_t(document->blockCount()), 0);
        for (const Change& change : m_changes) {
            for (QTextBlock block = document->findBlock(change.position);
                 block.isValid() && block.position() < change.position + std::max(change.added, 1);
                 block = block.next()) {
                std::uint64_t& at = landed[std::size_t(block.blockNumber())];
                if (at == 0)
                    at = change.ns;
            }
        }
        std::vector<Line> out;
        out.reserve(landed.size());
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            if (block.length() <= 1)
                continue; // the empty block behind the last line
            out.push_back({block.text(), landed[std::size_t(block.blockNumber())]});
        }
        return out;
    }

    // Called on the window thread right after each change is recorded.
    std::function<void()> onChange;

private:
    struct Change {
        int position;
        int added;
        std::uint64_t ns;
    };
    QPlainTextEdit* m_view;
    std::vector<Change> m_changes;
    QMetaObject::Connection m_connection;
};

// Runs the window's event loop until `done` holds, looked at after every change of the log view, or
// until `timeoutMs` has passed. True when it held.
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
