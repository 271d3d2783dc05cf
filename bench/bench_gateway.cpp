// SPDX-License-Identifier: MIT
// The fleet gateway under load, on this machine: Debian's mosquitto on a free port (a password file, anonymous
// clients refused, persistence), one drav-head-sim process serving N heads, the drav-gateway process reading
// every head every 100 ms, and a subscriber in this process (the gateway's own MQTT client class, MQTT 3.1.1
// with a persistent session, so that a broker restart loses nothing on its side).
//
// For each fleet size it measures, over a steady window: the readings per second that reach the subscriber
// against the N x 10/s the heads are read at; the latency from the moment the gateway received the head's
// reply (the reading's "time", UTC with milliseconds) to the moment the subscriber received the reading; the
// gateway's CPU time per reading (utime + stime of /proc/PID/stat), its resident memory and its thread count
// (/proc/PID/status). Then the broker is stopped for a few seconds and started again on the same port, the run
// goes on, the gateway is stopped with SIGTERM (which flushes its queue), and every head's sequence numbers
// are checked: a number missing from 0..last is a reading lost.
#include "BenchSupport.h"
#include "gateway/DiskQueue.h"
#include "gateway/MqttClient.h"
#include "sim/HeadOptions.h"
#include "sim/LoopbackPeer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using drav::gateway::MqttClient;

namespace {

const QString kPrefix = QStringLiteral("bench");
const QString kUser = QStringLiteral("gateway");
const QString kPassword = QStringLiteral("bench-pw");

struct Settings {
    std::vector<int> fleets{10, 100, 1000, 10000};
    int seconds = 10;      // the steady window
    int outageSeconds = 3; // the broker is away this long
    int afterSeconds = 8;  // the run goes on this long after the broker is back
    int settleSeconds = 3; // from the moment every head has been heard until the window opens
    int intervalMs = 100;  // every head is read this often
    int replyDelayMs = 0;  // the simulated heads wait this long before each reading's reply
    bool verbose = false;  // a line per second on standard error
};

Settings ParseSettings(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "drav-gateway with a broker, a fleet of simulated heads and a subscriber: delivered rate, latency, CPU, "
        "memory, threads, and the readings lost across a broker restart."));
    parser.addHelpOption();
    const QCommandLineOption heads(QStringLiteral("heads"), QStringLiteral("Fleet sizes to run, comma-separated."),
                                   QStringLiteral("N,N,..."), QStringLiteral("10,100,1000,10000"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("The steady window, in seconds."),
                                     QStringLiteral("S"), QStringLiteral("10"));
    const QCommandLineOption outage(QStringLiteral("outage-seconds"), QStringLiteral("How long the broker is stopped."),
                                    QStringLiteral("S"), QStringLiteral("3"));
    const QCommandLineOption after(QStringLiteral("after-seconds"),
                                   QStringLiteral("How long the run goes on once the broker is back."),
                                   QStringLiteral("S"), QStringLiteral("8"));
    const QCommandLineOption interval(QStringLiteral("interval-ms"), QStringLiteral("Every head is read this often."),
                                      QStringLiteral("MS"), QStringLiteral("100"));
    const QCommandLineOption replyDelay(QStringLiteral("reply-delay"),
                                        QStringLiteral("The heads wait this long before each reading's reply."),
                                        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption quick(
        QStringLiteral("quick"), QStringLiteral("A smoke run: 10 and 100 heads, 3 s windows, 4 s after the restart."));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("A line per second on standard error: readings and latency."));
    parser.addOptions({heads, seconds, outage, after, interval, replyDelay, quick, verbose});
    parser.process(app);

    Settings settings;
    if (parser.isSet(quick)) {
        settings.fleets = {10, 100};
        settings.seconds = 3;
        settings.afterSeconds = 4;
    }
    if (parser.isSet(heads)) {
        settings.fleets.clear();
        for (const QString& item : parser.value(heads).split(u',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int n = item.trimmed().toInt(&ok);
            if (!ok || n < 1 || n > 20000) {
                std::fprintf(stderr, "bench_gateway: --heads takes numbers from 1 to 20000, not \"%s\"\n",
                             qPrintable(item));
                parser.showHelp(2);
            }
            settings.fleets.push_back(n);
        }
    }
    if (parser.isSet(seconds))
        settings.seconds = int(std::max(bench::NumberOption(parser, seconds), 1LL));
    if (parser.isSet(after))
        settings.afterSeconds = int(std::max(bench::NumberOption(parser, after), 1LL));
    settings.outageSeconds = int(std::max(bench::NumberOption(parser, outage), 0LL));
    settings.intervalMs = int(std::max(bench::NumberOption(parser, interval), 10LL));
    settings.replyDelayMs = int(std::max(bench::NumberOption(parser, replyDelay), 0LL));
    settings.verbose = parser.isSet(verbose);
    return settings;
}

double RealtimeMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Runs the event loop for `ms`.
void RunFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds (looked at every 20 ms) or `timeoutMs` has passed.
bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs)
            return false;
        RunFor(20);
    }
    return true;
}

int FreePort()
{
    const drav::sim::LoopbackListener listener = drav::sim::ListenOnLoopback(1);
    const int port = listener.port;
    ::close(listener.fd);
    return port;
}

bool PortAnswers(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Ends a child process: SIGTERM, then SIGKILL when it does not end within `limitMs`. Its exit code, or -1
// when it had to be killed or had crashed.
int EndProcess(QProcess& process, int limitMs)
{
    if (process.state() == QProcess::NotRunning)
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (process.waitForFinished(limitMs))
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ::kill(pid_t(process.processId()), SIGKILL);
    process.waitForFinished(5000);
    return -1;
}

// Debian's mosquitto on a free port: a password file made by mosquitto_passwd, anonymous clients refused, and
// persistence, so that the subscriber's session and the messages queued for it outlive a restart.
class Broker {
public:
    explicit Broker(const QString& folder) : m_folder(folder), m_port(FreePort())
    {
        QProcess passwd;
        passwd.start(QStringLiteral("mosquitto_passwd"),
                     {QStringLiteral("-b"), QStringLiteral("-c"), path(QStringLiteral("passwords")), kUser, kPassword});
        passwd.waitForFinished(10000);
        QFile config(path(QStringLiteral("mosquitto.conf")));
        if (config.open(QIODevice::WriteOnly)) {
            config.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous false\npassword_file %2\n"
                                        "persistence true\npersistence_location %3/\nmax_queued_messages 0\n"
                                        "max_inflight_messages 0\nlog_dest none\n")
                             .arg(m_port)
                             .arg(path(QStringLiteral("passwords")), m_folder)
                             .toUtf8());
            // Started by root, mosquitto would change to its own user, who cannot read this private folder.
            if (::geteuid() == 0)
                config.write("user root\n");
        }
    }
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool start()
    {
        m_process = std::make_unique<QProcess>();
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(path(QStringLiteral("mosquitto.log")), QIODevice::Append);
        m_process->start(QStringLiteral("/usr/sbin/mosquitto"),
                         {QStringLiteral("-c"), path(QStringLiteral("mosquitto.conf"))});
        if (!m_process->waitForStarted(10000))
            return false;
        return RunUntil([this] { return PortAnswers(m_port); }, 10000);
    }
    void stop()
    {
        if (m_process)
            EndProcess(*m_process, 10000);
        m_process.reset();
    }
    int port() const { return m_port; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    QString path(const QString& name) const { return QDir(m_folder).filePath(name); }

private:
    QString m_folder;
    int m_port;
    std::unique_ptr<QProcess> m_process;
};

// The simulated fleet: one drav-head-sim process per kMaxHeads heads.
struct Fleet {
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<qint64> pids() const
    {
        std::vector<qint64> out;
        for (const auto& process : processes)
            out.push_back(process->processId());
        return out;
    }
};

void EndProcess(Fleet& fleet, int limitMs)
{
    for (const auto& process : fleet.processes)
        EndProcess(*process, limitMs);
}

// A field of /proc/PID/status ("VmRSS", "Threads"), as a number; -1 when the process is gone.
long ProcStatus(qint64 pid, const char* field)
{
    const std::string status = bench::ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
    std::string key(1, '\n');
    key.append(field).push_back(':');
    const std::size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// The CPU time of the whole process (utime + stime of /proc/PID/stat, every thread), in ms, or of one of its
// threads with `tid`; -1 when gone.
double ProcCpuMs(qint64 pid, qint64 tid = 0)
{
    const std::string stat = bench::ReadSmallFile(
        "/proc/" + std::to_string(pid) + (tid > 0 ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: field 3 (the state) onwards; utime and stime are fields 14 and 15.
    const char* at = stat.c_str() + close + 2;
    double ticks = 0;
    for (int field = 3; field <= 15 && *at; ++field) {
        const char* space = std::strchr(at, ' ');
        if (field >= 14)
            ticks += std::strtod(at, nullptr);
        if (!space)
            break;
        at = space + 1;
    }
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// "2026-01-02T03:04:05.678Z" as ms since the epoch; -1 for anything else.
double IsoUtcMs(const char* text, std::size_t size)
{
    if (size < 24 || text[4] != '-' || text[10] != 'T' || text[19] != '.' || text[23] != 'Z')
        return -1;
    const auto number = [text](int from, int digits) {
        int value = 0;
        for (int i = from; i < from + digits; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    tm fields{};
    fields.tm_year = number(0, 4) - 1900;
    fields.tm_mon = number(5, 2) - 1;
    fields.tm_mday = number(8, 2);
    fields.tm_hour = number(11, 2);
    fields.tm_min = number(14, 2);
    fields.tm_sec = number(17, 2);
    return double(timegm(&fields)) * 1000.0 + double(number(20, 3));
}

// What the subscriber keeps of every reading: per head, the sequence numbers seen; while a window is open,
// each reading's latency.
class Subscriber {
public:
    Subscriber(int port, int heads) : m_seen(std::size_t(heads)), m_duplicates(std::size_t(heads), 0)
    {
        MqttClient::Options options;
        options.port = port;
        options.clientId = QStringLiteral("bench-subscriber");
        options.user = kUser;
        options.password = kPassword;
        options.mqtt5 = false; // MQTT 3.1.1 with a persistent session: kept by the broker across its restart
        options.cleanSession = false;
        options.firstRetryMs = 100;
        options.maxRetryMs = 500;
        client = std::make_unique<MqttClient>(options);
        QObject::connect(client.get(), &MqttClient::messageReceived,
                         [this](const MqttClient::Message& message) { take(message.payload); });
        client->subscribe(kPrefix + QStringLiteral("/+/reading"), 1);
        client->start();
    }

    // Readings are counted into the window while it is open; the readings the gateway received within
    // [fromMs, toMs) are counted whenever they arrive.
    void openWindow(double fromMs)
    {
        m_windowOpen = true;
        m_windowCount = 0;
        m_takenFromMs = fromMs;
        m_takenToMs = 1e300;
        m_taken = 0;
        m_windowBytes = 0;
        latencies.clear();
        latencies.reserve(1 << 20);
    }
    void closeWindow(double toMs)
    {
        m_windowOpen = false;
        m_takenToMs = toMs;
    }
    // Readings the gateway received within the window (complete once everything has arrived).
    long long taken() const { return m_taken; }
    long long windowCount() const { return m_windowCount; }
    long long total() const { return m_total; }
    long long unreadable() const { return m_unreadable; }
    double lastArrivalMs() const { return m_lastArrivalMs; }
    // Bytes of the readings' payloads that arrived while the window was open.
    long long windowBytes() const { return m_windowBytes; }
    // The last reading that arrived, as it came (for comparing the gateway's with the bare reference's).
    const QByteArray& lastPayload() const { return m_lastPayload; }
    // Forgets every head's sequence numbers: the next publisher numbers its readings from 0 again.
    void forgetSequences()
    {
        for (std::vector<bool>& seen : m_seen)
            seen.clear();
        std::fill(m_duplicates.begin(), m_duplicates.end(), 0);
        m_takenFromMs = 1e300;
        m_taken = 0;
        m_unreadable = 0;
    }
    // From now on, the arrival of the first reading the gateway received at or after `timeMs` is kept.
    void watchFor(double timeMs)
    {
        m_watchMs = timeMs;
        m_watchedArrivalMs = -1;
    }
    double watchedArrivalMs() const { return m_watchedArrivalMs; }
    int headsHeard() const
    {
        return int(std::count_if(m_seen.begin(), m_seen.end(), [](const std::vector<bool>& s) { return !s.empty(); }));
    }

    struct Losses {
        long long missing = 0;    // numbers absent from 0..last, over every head
        long long duplicates = 0; // readings that came again (QoS 1 allows it)
        int headsMissing = 0;     // heads with at least one number absent
        int silentHeads = 0;      // heads of which nothing came
    };
    Losses losses() const
    {
        Losses out;
        for (std::size_t h = 0; h < m_seen.size(); ++h) {
            const std::vector<bool>& seen = m_seen[h];
            if (seen.empty()) {
                ++out.silentHeads;
                continue;
            }
            const long long absent = std::count(seen.begin(), seen.end(), false);
            out.missing += absent;
            out.headsMissing += absent > 0 ? 1 : 0;
            out.duplicates += m_duplicates[h];
        }
        return out;
    }

    std::unique_ptr<MqttClient> client;
    std::vector<double> latencies; // ms, the readings that arrived while the window was open
    std::vector<double> recent;    // ms, every reading since the owner last cleared it

private:
    // {"head":"h0001","seq":12,"time":"2026-...Z",...}: read without a JSON parser, which would cost this
    // process more than the gateway spends on a reading.
    void take(const QByteArray& payload)
    {
        const double arrivedMs = RealtimeMs();
        m_lastArrivalMs = arrivedMs;
        ++m_total;
        m_lastPayload = payload;
        const char* data = payload.constData();
        const qsizetype headAt = payload.indexOf("\"head\":\"h");
        const qsizetype seqAt = payload.indexOf("\"seq\":");
        const qsizetype timeAt = payload.indexOf("\"time\":\"");
        if (headAt < 0 || seqAt < 0 || timeAt < 0 || timeAt + 8 + 24 > payload.size()) {
            ++m_unreadable;
            return;
        }
        const long head = std::strtol(data + headAt + 9, nullptr, 10);
        const long long seq = std::strtoll(data + seqAt + 6, nullptr, 10);
        const double timeMs = IsoUtcMs(data + timeAt + 8, 24);
        if (head < 1 || std::size_t(head) > m_seen.size() || seq < 0 || seq > 100'000'000 || timeMs < 0) {
            ++m_unreadable;
            return;
        }
        std::vector<bool>& seen = m_seen[std::size_t(head - 1)];
        if (std::size_t(seq) >= seen.size())
            seen.resize(std::size_t(seq) + 1, false);
        if (seen[std::size_t(seq)])
            ++m_duplicates[std::size_t(head - 1)];
        else if (timeMs >= m_takenFromMs && timeMs < m_takenToMs)
            ++m_taken;
        seen[std::size_t(seq)] = true;
        if (m_watchMs > 0 && m_watchedArrivalMs < 0 && timeMs >= m_watchMs)
            m_watchedArrivalMs = arrivedMs;
        recent.push_back(arrivedMs - timeMs);
        if (m_windowOpen) {
            ++m_windowCount;
            m_windowBytes += payload.size();
            latencies.push_back(arrivedMs - timeMs);
        }
    }

    std::vector<std::vector<bool>> m_seen;
    std::vector<long long> m_duplicates;
    bool m_windowOpen = false;
    long long m_windowCount = 0;
    long long m_windowBytes = 0;
    QByteArray m_lastPayload;
    double m_takenFromMs = 1e300;
    double m_takenToMs = 1e300;
    long long m_taken = 0;
    long long m_total = 0;
    long long m_unreadable = 0;
    double m_lastArrivalMs = 0;
    double m_watchMs = 0;
    double m_watchedArrivalMs = -1;
};

// wchar and write_bytes of /proc/PID/io: bytes handed to write calls of any kind, and bytes sent to the
// disk (or that would have been, for a page cache written back later); -1 when unreadable.
struct ProcIo {
    double wchar = -1;
    double writeBytes = -1;
};
ProcIo ReadProcIo(qint64 pid)
{
    const std::string io = bench::ReadSmallFile("/proc/" + std::to_string(pid) + "/io");
    const auto field = [&io](const char* key) {
        const std::size_t at = io.find(key);
        return at == std::string::npos ? -1.0 : std::strtod(io.c_str() + at + std::strlen(key), nullptr);
    };
    return {field("wchar: "), field("\nwrite_bytes: ")};
}

// The system calls of every thread of a process, counted by the kernel over a span: perf stat on the
// raw_syscalls:sys_enter tracepoint, which costs the process nothing per call. Where perf cannot count,
// a separate short run under strace -c -f takes its place (slower for the process, so its rate is lower).
class SyscallCounter {
public:
    // Counting starts now and lasts `seconds`.
    void start(qint64 pid, int seconds, const QString& file)
    {
        m_file = file;
        m_process = std::make_unique<QProcess>();
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(QProcess::nullDevice());
        m_process->start(QStringLiteral("perf"),
                         {QStringLiteral("stat"), QStringLiteral("-x,"), QStringLiteral("-e"),
                          QStringLiteral("raw_syscalls:sys_enter"), QStringLiteral("-p"), QString::number(pid),
                          QStringLiteral("-o"), file, QStringLiteral("--"), QStringLiteral("sleep"),
                          QString::number(seconds)});
        m_started = m_process->waitForStarted(5000);
    }
    // The count once the span is over (waits for perf to end), or -1.
    double finish()
    {
        if (!m_started || !RunUntil([this] { return m_process->state() == QProcess::NotRunning; }, 10000))
            return -1;
        QFile out(m_file);
        if (!out.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : out.readAll().split('\n')) {
            if (line.contains("raw_syscalls:sys_enter")) {
                bool ok = false;
                const double count = line.left(line.indexOf(',')).toDouble(&ok);
                return ok ? count : -1;
            }
        }
        return -1;
    }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_file;
    bool m_started = false;
};

// System calls per second of every thread of `pid` under strace -c -f for `seconds`, with the readings
// per second that reached the subscriber meanwhile; {-1, 0} when strace is not there.
std::pair<double, double> StraceRun(qint64 pid, int seconds, const QString& file, Subscriber& subscriber)
{
    QProcess strace;
    strace.setStandardOutputFile(QProcess::nullDevice());
    strace.setStandardErrorFile(QProcess::nullDevice());
    strace.start(QStringLiteral("strace"),
                 {QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("-q"), QStringLiteral("-p"),
                  QString::number(pid), QStringLiteral("-o"), file});
    if (!strace.waitForStarted(5000))
        return {-1, 0};
    RunFor(500); // attached to every thread by then
    const long long before = subscriber.total();
    QElapsedTimer span;
    span.start();
    RunFor(seconds * 1000);
    const double spanS = double(span.elapsed()) / 1000.0;
    const long long readings = subscriber.total() - before;
    ::kill(pid_t(strace.processId()), SIGINT);
    RunUntil([&] { return strace.state() == QProcess::NotRunning; }, 10000);
    QFile out(file);
    if (!out.open(QIODevice::ReadOnly))
        return {-1, 0};
    // The last line: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total".
    for (const QByteArray& line : out.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 5 && words.last() == "total")
            return {words[3].toDouble() / spanS, double(readings) / spanS};
    }
    return {-1, 0};
}

// One publisher's figures over a steady window: the gateway's or the bare reference's.
struct Side {
    double deliveredPerS = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double cpuMs = 0;
    double cpuUsPerReading = 0;
    double cpuPercent = 0;
    double mainPercent = 0;
    double simPercent = 0;
    double brokerPercent = 0;
    double subscriberPercent = 0;
    double simUsPerReading = 0;    // the fleet's CPU per reading delivered
    double brokerUsPerReading = 0; // the broker's
    double rssKb = 0;
    long threads = 0;
    double syscallsPerReading = -1;
    std::string syscallMethod;
    double writeBytesPerReading = -1;
    double wcharPerReading = -1;
    double readingBytes = 0; // a reading's payload, on average
    std::string load;
};

double SumCpuMs(const std::vector<qint64>& pids)
{
    double sum = 0;
    for (const qint64 pid : pids)
        sum += ProcCpuMs(pid);
    return sum;
}

// Measures the publisher `pid` over the steady window, with the fleet's processes and the broker beside it.
Side MeasureWindow(const Settings& settings, qint64 pid, const std::vector<qint64>& simPids, qint64 brokerPid,
                   Subscriber& subscriber, const QString& folder, const std::function<void()>& report)
{
    Side side;
    const double cpuStartMs = ProcCpuMs(pid);
    const double mainStartMs = ProcCpuMs(pid, pid);
    const double simStartMs = SumCpuMs(simPids);
    const double brokerStartMs = ProcCpuMs(brokerPid);
    const double selfStartMs = ProcCpuMs(::getpid());
    const ProcIo ioStart = ReadProcIo(pid);
    SyscallCounter syscalls;
    syscalls.start(pid, settings.seconds, QDir(folder).filePath(QStringLiteral("perf-%1.txt").arg(pid)));
    QElapsedTimer window;
    window.start();
    const double windowFromMs = RealtimeMs();
    subscriber.openWindow(windowFromMs);
    while (window.elapsed() < qint64(settings.seconds) * 1000) {
        RunFor(250);
        report();
        side.threads = std::max(side.threads, ProcStatus(pid, "Threads"));
        side.rssKb = std::max(side.rssKb, double(ProcStatus(pid, "VmRSS")));
    }
    const double windowS = double(window.elapsed()) / 1000.0;
    subscriber.closeWindow(windowFromMs + windowS * 1000.0);
    const ProcIo ioEnd = ReadProcIo(pid);
    side.cpuMs = ProcCpuMs(pid) - cpuStartMs;
    side.mainPercent = (ProcCpuMs(pid, pid) - mainStartMs) / (windowS * 10.0);
    const double simMs = SumCpuMs(simPids) - simStartMs;
    const double brokerMs = ProcCpuMs(brokerPid) - brokerStartMs;
    side.simPercent = simMs / (windowS * 10.0);
    side.brokerPercent = brokerMs / (windowS * 10.0);
    side.subscriberPercent = (ProcCpuMs(::getpid()) - selfStartMs) / (windowS * 10.0);
    {
        const std::string loadavg = bench::ReadSmallFile("/proc/loadavg");
        side.load = loadavg.substr(0, loadavg.find(' '));
    }
    const double readings = double(subscriber.windowCount());
    side.deliveredPerS = readings / windowS;
    side.p50Ms = bench::Percentile(subscriber.latencies, 50);
    side.p99Ms = bench::Percentile(subscriber.latencies, 99);
    side.maxMs = subscriber.latencies.empty()
        ? 0
        : *std::max_element(subscriber.latencies.begin(), subscriber.latencies.end());
    if (readings > 0) {
        side.cpuUsPerReading = side.cpuMs * 1000.0 / readings;
        side.simUsPerReading = simMs * 1000.0 / readings;
        side.brokerUsPerReading = brokerMs * 1000.0 / readings;
        side.readingBytes = double(subscriber.windowBytes()) / readings;
        if (ioStart.wchar >= 0 && ioEnd.wchar >= 0) {
            side.wcharPerReading = (ioEnd.wchar - ioStart.wchar) / readings;
            side.writeBytesPerReading = (ioEnd.writeBytes - ioStart.writeBytes) / readings;
        }
    }
    side.cpuPercent = side.cpuMs / (windowS * 1000.0) * 100.0;
    // perf counted over `seconds` from its start: per second against the window's readings per second.
    const double counted = syscalls.finish();
    if (counted >= 0 && side.deliveredPerS > 0) {
        side.syscallsPerReading = counted / double(settings.seconds) / side.deliveredPerS;
        side.syscallMethod = "perf stat raw_syscalls:sys_enter, in the window";
    } else {
        const auto [perS, readingsPerS]
            = StraceRun(pid, 3, QDir(folder).filePath(QStringLiteral("strace-%1.txt").arg(pid)), subscriber);
        if (perS >= 0 && readingsPerS > 0) {
            side.syscallsPerReading = perS / readingsPerS;
            side.syscallMethod = "strace -c -f, a separate 3 s run";
        }
    }
    return side;
}

struct Result {
    int heads = 0;
    bool ran = false;
    QString failure;
    double expectedPerS = 0;
    double readPerS = 0;      // readings the gateway received in the window
    double deliveredPerS = 0; // readings that reached the subscriber in the window
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double cpuUsPerReading = 0;
    double cpuPercent = 0;  // of one core, over the window
    double mainPercent = 0; // the gateway's main thread (its event loop), of one core
    // The other processes on the same cores over the window, in % of one core, and the machine's load.
    double simPercent = 0;
    double brokerPercent = 0;
    double subscriberPercent = 0;
    std::string load;
    double rssMb = 0;
    double hwmMb = 0;
    long threads = 0;
    double backlogS = -1; // from the broker's return until the readings of the outage had all arrived
    Subscriber::Losses losses;
    long long unreadable = 0;
    long long leftInQueue = -1;
    int headLosses = 0; // lines of the gateway's log that say a head was lost
    int gatewayExit = 0;
    int simProcesses = 0;
    Side gateway;
    Side bare;
    bool bareRan = false;
    QString bareFailure;
    QByteArray gatewaySample; // one reading of each, as the subscriber received it
    QByteArray bareSample;
};

QString HeadName(int index)
{
    return QStringLiteral("h%1").arg(index + 1, 4, 10, QLatin1Char('0'));
}

Result RunFleet(const Settings& settings, int heads)
{
    Result result;
    result.heads = heads;
    result.expectedPerS = double(heads) * 1000.0 / double(settings.intervalMs);
    QTemporaryDir folder;
    if (!folder.isValid()) {
        result.failure = QStringLiteral("no temporary folder");
        return result;
    }

    Broker broker(folder.path());
    if (!broker.start()) {
        result.failure = QStringLiteral("mosquitto did not start");
        return result;
    }
    Subscriber subscriber(broker.port(), heads);
    if (!RunUntil([&] { return subscriber.client->isConnected(); }, 10000)) {
        result.failure = QStringLiteral("the subscriber could not connect");
        return result;
    }

    // The heads: as few drav-head-sim processes as its limit of heads per process allows, port 0, one
    // "listening on ADDR:PORT" line per head, in head order.
    Fleet sim;
    std::vector<int> ports;
    for (int first = 0; first < heads; first += drav::sim::kMaxHeads) {
        const int count = std::min(heads - first, drav::sim::kMaxHeads);
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(DRAV_HEAD_SIM),
                       {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--heads"),
                        QString::number(count), QStringLiteral("--reply-delay"), QString::number(settings.replyDelayMs),
                        QStringLiteral("--quiet")});
        QByteArray pending;
        const std::size_t wanted = ports.size() + std::size_t(count);
        RunUntil(
            [&] {
                pending += process->readAllStandardOutput();
                qsizetype newline;
                while ((newline = pending.indexOf('\n')) >= 0) {
                    const QByteArray line = pending.left(newline);
                    pending.remove(0, newline + 1);
                    const qsizetype colon = line.lastIndexOf(':');
                    if (line.startsWith("listening on ") && colon > 0)
                        ports.push_back(line.mid(colon + 1).toInt());
                }
                return ports.size() >= wanted || process->state() == QProcess::NotRunning;
            },
            30000);
        sim.processes.push_back(std::move(process));
    }
    result.simProcesses = int(sim.processes.size());
    if (int(ports.size()) < heads) {
        result.failure = QStringLiteral("drav-head-sim printed %1 of %2 ports").arg(ports.size()).arg(heads);
        EndProcess(sim, 5000);
        return result;
    }

    // The gateway, with every head read every interval.
    QString config = QStringLiteral("[broker]\nport = %1\nuser = %2\npassword-env = BENCH_GATEWAY_PASSWORD\n"
                                    "client-id = bench-gateway\n\n[gateway]\nprefix = %3\n\n")
                         .arg(broker.port())
                         .arg(kUser, kPrefix);
    for (int i = 0; i < heads; ++i)
        config += QStringLiteral("[head %1]\naddress = 127.0.0.1\nport = %2\ninterval = %3ms\n\n")
                      .arg(HeadName(i))
                      .arg(ports[std::size_t(i)])
                      .arg(settings.intervalMs);
    const QString configPath = QDir(folder.path()).filePath(QStringLiteral("gateway.conf"));
    const QString stateFolder = QDir(folder.path()).filePath(QStringLiteral("state"));
    {
        QFile file(configPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) != config.toUtf8().size()) {
            result.failure = QStringLiteral("cannot write the configuration");
            EndProcess(sim, 5000);
            return result;
        }
    }
    QProcess gateway;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("STATE_DIRECTORY"), stateFolder);
    environment.insert(QStringLiteral("BENCH_GATEWAY_PASSWORD"), kPassword);
    gateway.setProcessEnvironment(environment);
    gateway.setStandardOutputFile(QProcess::nullDevice());
    gateway.setStandardErrorFile(QDir(folder.path()).filePath(QStringLiteral("gateway.log")));
    gateway.start(QStringLiteral(DRAV_GATEWAY), {QStringLiteral("--config"), configPath});
    if (!gateway.waitForStarted(10000)) {
        result.failure = QStringLiteral("drav-gateway did not start");
        EndProcess(sim, 5000);
        return result;
    }
    const qint64 pid = gateway.processId();
    const auto fail = [&](const QString& why) {
        QFile log(QDir(folder.path()).filePath(QStringLiteral("gateway.log")));
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "--- the gateway's log (last lines):\n%s\n", log.readAll().right(2000).constData());
        result.failure = why;
        EndProcess(gateway, 15000);
        EndProcess(sim, 5000);
        return result;
    };

    // Warm-up: every head has been heard from, then one more second to settle.
    if (!RunUntil([&] { return subscriber.headsHeard() == heads || gateway.state() == QProcess::NotRunning; }, 60000)
        || gateway.state() == QProcess::NotRunning)
        return fail(
            QStringLiteral("%1 of %2 heads were heard from within 60 s").arg(subscriber.headsHeard()).arg(heads));
    // A line a second with --verbose: the readings that came in it and their latency.
    QElapsedTimer sinceStart;
    sinceStart.start();
    qint64 lastReportMs = 0;
    const char* phase = "warm-up";
    subscriber.recent.clear();
    const auto report = [&] {
        if (sinceStart.elapsed() - lastReportMs < 1000)
            return;
        const double spanS = double(sinceStart.elapsed() - lastReportMs) / 1000.0;
        lastReportMs = sinceStart.elapsed();
        if (settings.verbose)
            std::fprintf(stderr, "  %d heads, %-8s %5.1f s: %6.0f readings/s, latency p50 %7.1f ms, p99 %7.1f ms\n",
                         heads, phase, double(lastReportMs) / 1000.0, double(subscriber.recent.size()) / spanS,
                         bench::Percentile(subscriber.recent, 50), bench::Percentile(subscriber.recent, 99));
        subscriber.recent.clear();
    };
    // The start (every head connecting at once) leaves a backlog: the window opens once it has gone.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < qint64(settings.settleSeconds) * 1000) {
        RunFor(250);
        report();
    }

    // The steady window.
    phase = "window";
    result.gateway = MeasureWindow(settings, pid, sim.pids(), broker.pid(), subscriber, folder.path(), report);
    result.gatewaySample = subscriber.lastPayload();
    {
        const Side& g = result.gateway;
        result.mainPercent = g.mainPercent;
        result.simPercent = g.simPercent;
        result.brokerPercent = g.brokerPercent;
        result.subscriberPercent = g.subscriberPercent;
        result.load = g.load;
        result.deliveredPerS = g.deliveredPerS;
        result.p50Ms = g.p50Ms;
        result.p99Ms = g.p99Ms;
        result.maxMs = g.maxMs;
        result.cpuUsPerReading = g.cpuUsPerReading;
        result.cpuPercent = g.cpuPercent;
        result.rssMb = g.rssKb / 1024.0;
        result.threads = g.threads;
    }

    // The broker away for a while, then back on the same port with the sessions it saved.
    broker.stop();
    phase = "outage";
    QElapsedTimer outage;
    outage.start();
    while (outage.elapsed() < qint64(settings.outageSeconds) * 1000) {
        RunFor(100);
        report();
    }
    if (!broker.start())
        return fail(QStringLiteral("mosquitto did not start again"));
    const double backAtMs = RealtimeMs();
    // The gateway publishes its queue oldest first: once a reading it received after the broker came back
    // arrives, the readings of the outage have gone before it.
    subscriber.watchFor(backAtMs);
    phase = "after";
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < qint64(settings.afterSeconds) * 1000) {
        RunFor(100);
        report();
        if (gateway.state() == QProcess::NotRunning)
            return fail(QStringLiteral("drav-gateway ended during the run"));
    }
    if (subscriber.watchedArrivalMs() > 0)
        result.backlogS = (subscriber.watchedArrivalMs() - backAtMs) / 1000.0;
    result.hwmMb = double(ProcStatus(pid, "VmHWM")) / 1024.0;

    // The gateway stopped as systemd stops it: SIGTERM takes the heads out of remote mode and flushes the
    // queue. Then the subscriber takes what is still on its way, until nothing has come for a second.
    ::kill(pid_t(pid), SIGTERM);
    RunUntil([&] { return gateway.state() == QProcess::NotRunning; }, 20000);
    result.gatewayExit = EndProcess(gateway, 1000);
    {
        QFile log(QDir(folder.path()).filePath(QStringLiteral("gateway.log")));
        if (log.open(QIODevice::ReadOnly))
            result.headLosses = int(log.readAll().count(": lost: "));
    }
    RunUntil([&] { return RealtimeMs() - subscriber.lastArrivalMs() > 1000; }, 15000);
    result.losses = subscriber.losses();
    result.readPerS = double(subscriber.taken()) / double(settings.seconds);
    result.unreadable = subscriber.unreadable();

    // The bare reference against the same heads and the same broker, with the same subscriber.
    subscriber.forgetSequences();
    {
        const QString portsPath = QDir(folder.path()).filePath(QStringLiteral("ports.txt"));
        QFile file(portsPath);
        QByteArray lines;
        for (const int port : ports)
            lines += QByteArray::number(port) + '\n';
        QProcess bare;
        bare.setProcessEnvironment(environment);
        bare.setStandardOutputFile(QProcess::nullDevice());
        bare.setStandardErrorFile(QDir(folder.path()).filePath(QStringLiteral("bare.log")));
        if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size()) {
            result.bareFailure = QStringLiteral("cannot write the ports");
        } else {
            file.close();
            bare.start(QStringLiteral(DRAV_BARE_GATEWAY),
                       {QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--user"), kUser,
                        QStringLiteral("--password-env"), QStringLiteral("BENCH_GATEWAY_PASSWORD"),
                        QStringLiteral("--prefix"), kPrefix, QStringLiteral("--interval-ms"),
                        QString::number(settings.intervalMs), QStringLiteral("--ports"), portsPath});
            if (!bare.waitForStarted(10000)) {
                result.bareFailure = QStringLiteral("bare_gateway did not start");
            } else if (!RunUntil(
                           [&] { return subscriber.headsHeard() == heads || bare.state() == QProcess::NotRunning; },
                           60000)
                       || bare.state() == QProcess::NotRunning) {
                result.bareFailure = QStringLiteral("%1 of %2 heads were heard from the bare reference within 60 s")
                                         .arg(subscriber.headsHeard())
                                         .arg(heads);
            } else {
                phase = "bare";
                QElapsedTimer settleBare;
                settleBare.start();
                while (settleBare.elapsed() < qint64(settings.settleSeconds) * 1000) {
                    RunFor(250);
                    report();
                }
                result.bare = MeasureWindow(settings, bare.processId(), sim.pids(), broker.pid(), subscriber,
                                            folder.path(), report);
                result.bareSample = subscriber.lastPayload();
                result.bareRan = true;
            }
            EndProcess(bare, 5000);
        }
    }
    EndProcess(sim, 5000);
    subscriber.client->stop();
    broker.stop();

    // What the gateway read and never had acknowledged is still in its queue.
    drav::gateway::DiskQueue queue;
    QString error;
    if (queue.open(QDir(stateFolder).filePath(QStringLiteral("queue")), qint64(1) << 30, &error))
        result.leftInQueue = qint64(queue.pending());
    result.ran = true;
    return result;
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_gateway"));
    const Settings settings = ParseSettings(app);
    std::signal(SIGPIPE, SIG_IGN);

    // Each head is a socket in the gateway (or the bare reference) and two in the simulator: this process
    // raises its open-file limit, which the children inherit, to the hard limit; a privileged run (root, or
    // CAP_SYS_RESOURCE) raises the hard limit too, to what the largest fleet needs.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t before = files.rlim_cur;
        const int largest = *std::max_element(settings.fleets.begin(), settings.fleets.end());
        // The gateway holds a socket and an eventfd per head, and the simulator two sockets per head.
        const rlim_t wanted = rlim_t(4 * largest + 1024);
        if (files.rlim_max < wanted) {
            rlimit raised{wanted, wanted};
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
                files = raised;
        }
        files.rlim_cur = files.rlim_max;
        if (files.rlim_cur != before && setrlimit(RLIMIT_NOFILE, &files) == 0)
            std::printf("note: the open-file limit is raised from %llu to %llu for this run and its children\n",
                        static_cast<unsigned long long>(before), static_cast<unsigned long long>(files.rlim_cur));
        else
            std::printf("note: the open-file limit is %llu (hard limit %llu)\n",
                        static_cast<unsigned long long>(before), static_cast<unsigned long long>(files.rlim_max));
        if (files.rlim_cur < wanted)
            std::printf("note: the largest fleet needs about %llu open files; the hard limit is %llu\n",
                        static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(files.rlim_max));
    }
    for (const char* program : {DRAV_GATEWAY, DRAV_BARE_GATEWAY, DRAV_HEAD_SIM, "/usr/sbin/mosquitto"}) {
        if (::access(program, X_OK) != 0) {
            std::fprintf(stderr, "bench_gateway: %s is missing\n", program);
            return 1;
        }
    }

    std::printf("drav-gateway: every head read every %d ms (reply delay %d ms), a %d s steady window, the broker "
                "stopped for %d s and the run going on %d s after its return.\n",
                settings.intervalMs, settings.replyDelayMs, settings.seconds, settings.outageSeconds,
                settings.afterSeconds);
    std::printf("Latency: from the gateway's receipt of the head's reply (the reading's \"time\", UTC, truncated "
                "to the ms) to the subscriber's receipt, same clock, over the steady window.\n");
    std::printf("CPU: utime + stime of the gateway process (all threads) over the window; RSS: the largest VmRSS "
                "seen in the window, HWM: VmHWM at the end; threads: the largest count seen in the window.\n");
    std::printf(
        "Read/s: readings the gateway received from the heads within the window (by their \"time\"); "
        "delivered/s: readings that reached the subscriber within the window; expected: N x 1000 / interval.\n");
    std::printf("Backlog: from the broker's return until the first reading the gateway received after it reached "
                "the subscriber (the queue goes out oldest first).\n");
    std::printf("Lost: sequence numbers missing from 0..last per head at the subscriber after the broker restart "
                "and the gateway's SIGTERM; queue: readings still unacknowledged in its queue after it ended; "
                "heads lost: the gateway's log lines \"NAME: lost: ...\" (a head's connection lost and "
                "retried).\n\n");
    std::fflush(stdout);

    std::vector<Result> results;
    for (const int heads : settings.fleets) {
        std::printf("running %d heads...\n", heads);
        std::fflush(stdout);
        results.push_back(RunFleet(settings, heads));
        if (!results.back().ran)
            std::printf("  %d heads: not measured: %s\n", heads, qPrintable(results.back().failure));
        std::fflush(stdout);
    }

    std::printf(
        "\n| heads | expected/s | read/s | delivered/s | p50 ms | p99 ms | max ms | CPU us/reading | CPU %% of a core "
        "| main thread CPU %% | RSS MB | HWM MB | threads | sim / broker / subscriber CPU %% | load | backlog s | lost | duplicates | heads missing | silent heads | left in "
        "queue | heads lost | exit |\n");
    std::printf(
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    bool fault = false;
    for (const Result& r : results) {
        if (!r.ran) {
            std::printf("| %d | not measured: %s |\n", r.heads, qPrintable(r.failure));
            fault = true;
            continue;
        }
        const std::vector<std::string> cells{
            std::to_string(r.heads),
            Fixed(r.expectedPerS, 0),
            Fixed(r.readPerS, 0),
            Fixed(r.deliveredPerS, 0),
            Fixed(r.p50Ms, 1),
            Fixed(r.p99Ms, 1),
            Fixed(r.maxMs, 1),
            Fixed(r.cpuUsPerReading, 1),
            Fixed(r.cpuPercent, 1),
            Fixed(r.mainPercent, 1),
            Fixed(r.rssMb, 1),
            Fixed(r.hwmMb, 1),
            std::to_string(r.threads),
            Fixed(r.simPercent, 0) + " / " + Fixed(r.brokerPercent, 0) + " / " + Fixed(r.subscriberPercent, 0),
            r.load,
            r.backlogS < 0 ? std::string("not within the run") : Fixed(r.backlogS, 1),
            std::to_string(r.losses.missing),
            std::to_string(r.losses.duplicates),
            std::to_string(r.losses.headsMissing),
            std::to_string(r.losses.silentHeads),
            std::to_string(r.leftInQueue),
            std::to_string(r.headLosses),
            std::to_string(r.gatewayExit),
        };
        std::string row = "|";
        for (const std::string& cell : cells)
            row += " " + cell + " |";
        std::printf("%s\n", row.c_str());
        if (r.unreadable > 0)
            std::printf("  (%lld messages on the reading topics could not be read)\n", r.unreadable);
    }
    std::printf("\n");

    // The gateway beside the bare reference, each over its own steady window against the same fleet and broker.
    const auto perReading
        = [](double value, int decimals) { return value < 0 ? std::string("n/a") : Fixed(value, decimals); };
    const auto ratio = [](double a, double b) { return a >= 0 && b > 0 ? Fixed(a / b, 2) : std::string("n/a"); };
    std::printf("Gateway beside the bare reference (one thread, epoll, libmosquitto QoS 1 from memory, no queue, no "
                "log); per reading = over the readings delivered in the window. System calls: %s.\n\n",
                results.empty() || !results.front().ran ? "n/a" : results.front().gateway.syscallMethod.c_str());
    std::printf("| heads | publisher | delivered/s | p50 ms | p99 ms | CPU us/reading | CPU %% of a core | RSS MB | "
                "syscalls/reading | disk write_bytes/reading | wchar/reading | reading bytes | fleet CPU us/reading "
                "| broker CPU us/reading |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Result& r : results) {
        if (!r.ran)
            continue;
        const auto row = [&](const char* who, const Side& x) {
            std::printf("| %d | %s | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %s | %s | %s | %.0f | %.1f | %.1f |\n",
                        r.heads, who, x.deliveredPerS, x.p50Ms, x.p99Ms, x.cpuUsPerReading, x.cpuPercent,
                        x.rssKb / 1024.0, perReading(x.syscallsPerReading, 1).c_str(),
                        perReading(x.writeBytesPerReading, 0).c_str(), perReading(x.wcharPerReading, 0).c_str(),
                        x.readingBytes, x.simUsPerReading, x.brokerUsPerReading);
        };
        row("drav-gateway", r.gateway);
        if (!r.bareRan) {
            std::printf("| %d | bare: not measured: %s |\n", r.heads, qPrintable(r.bareFailure));
            continue;
        }
        row("bare reference", r.bare);
        const Side& g = r.gateway;
        const Side& b = r.bare;
        std::printf("| %d | ratio gateway/bare | %s | | %s | %s | | %s | %s | | | | %s | %s |\n", r.heads,
                    ratio(g.deliveredPerS, b.deliveredPerS).c_str(), ratio(g.p99Ms, b.p99Ms).c_str(),
                    ratio(g.cpuUsPerReading, b.cpuUsPerReading).c_str(), ratio(g.rssKb, b.rssKb).c_str(),
                    ratio(g.syscallsPerReading, b.syscallsPerReading).c_str(),
                    ratio(g.simUsPerReading, b.simUsPerReading).c_str(),
                    ratio(g.brokerUsPerReading, b.brokerUsPerReading).c_str());
    }
    std::printf("\n");
    for (const Result& r : results) {
        if (r.bareRan && !r.gatewaySample.isEmpty() && !r.bareSample.isEmpty())
            std::printf("%d heads, one reading of each:\n  gateway: %s\n  bare:    %s\n", r.heads,
                        r.gatewaySample.constData(), r.bareSample.constData());
    }
    std::printf("\n");

    for (const Result& r : results) {
        if (!r.ran)
            continue;
        const std::string name = std::to_string(r.heads) + " heads: ";
        // The goals: in full at 1,000 heads and at least 99.9 % at 10,000, on the cores of one machine.
        const bool at1k = r.heads == 1000;
        const bool at10k = r.heads == 10000;
        const bool goalCase = at1k || at10k;
        const Side& g = r.gateway;
        const Side& b = r.bare;
        bench::PrintFigure("gateway", name + "readings/s at the subscriber",
                           Fixed(r.deliveredPerS, 0) + " of " + Fixed(r.expectedPerS, 0) + " (read "
                               + Fixed(r.readPerS, 0) + ")",
                           at1k        ? "all (>= 99.5 % of the window)"
                               : at10k ? ">= 99.9 %"
                                       : "",
                           goalCase ? bench::Verdict(r.deliveredPerS >= (at1k ? 0.995 : 0.999) * r.expectedPerS) : "");
        bench::PrintFigure("gateway", name + "latency p50 / p99 (gateway's receipt to subscriber)",
                           Fixed(r.p50Ms, 1) + " / " + Fixed(r.p99Ms, 1) + " ms",
                           at1k        ? "p99 < 20 ms"
                               : at10k ? "p99 < 100 ms"
                                       : "",
                           goalCase ? bench::Verdict(r.p99Ms < (at1k ? 20 : 100)) : "");
        // A gateway that falls behind uses less CPU than the full rate would need: the core is judged on the
        // CPU per reading times the expected rate.
        const double fullRatePercent = r.cpuUsPerReading * r.expectedPerS / 1e4;
        bench::PrintFigure("gateway", name + "gateway CPU per reading (share of a core; at the full rate)",
                           Fixed(r.cpuUsPerReading, 1) + " us (" + Fixed(r.cpuPercent, 1) + " %; "
                               + Fixed(fullRatePercent, 1) + " %)",
                           at1k        ? "<= 10 us"
                               : at10k ? "under one core"
                                       : "",
                           at1k        ? bench::Verdict(r.cpuUsPerReading <= 10)
                               : at10k ? bench::Verdict(fullRatePercent < 100)
                                       : "");
        if (r.bareRan) {
            bench::PrintFigure("gateway", name + "bare reference CPU per reading", Fixed(b.cpuUsPerReading, 1) + " us");
            bench::PrintFigure("gateway", name + "CPU per reading, gateway / bare",
                               ratio(g.cpuUsPerReading, b.cpuUsPerReading), at1k ? "<= 1.5" : "",
                               at1k ? bench::Verdict(g.cpuUsPerReading <= 1.5 * b.cpuUsPerReading) : "");
            bench::PrintFigure("gateway", name + "fleet CPU per reading, with gateway / with bare",
                               Fixed(g.simUsPerReading, 1) + " / " + Fixed(b.simUsPerReading, 1) + " us ("
                                   + ratio(g.simUsPerReading, b.simUsPerReading) + ")",
                               at1k ? "<= 1.2" : "",
                               at1k ? bench::Verdict(g.simUsPerReading <= 1.2 * b.simUsPerReading) : "");
            bench::PrintFigure("gateway", name + "broker CPU per reading, with gateway / with bare",
                               Fixed(g.brokerUsPerReading, 1) + " / " + Fixed(b.brokerUsPerReading, 1) + " us ("
                                   + ratio(g.brokerUsPerReading, b.brokerUsPerReading) + ")",
                               at1k ? "<= 1.2" : "",
                               at1k ? bench::Verdict(g.brokerUsPerReading <= 1.2 * b.brokerUsPerReading) : "");
            bench::PrintFigure("gateway", name + "bare reference system calls per reading",
                               perReading(b.syscallsPerReading, 1));
        } else {
            bench::PrintFigure("gateway", name + "bare reference", "not measured: " + r.bareFailure.toStdString());
        }
        bench::PrintFigure("gateway", name + "gateway system calls per reading", perReading(g.syscallsPerReading, 1),
                           at1k ? "<= 5" : "",
                           at1k ? bench::Verdict(g.syscallsPerReading >= 0 && g.syscallsPerReading <= 5) : "");
        bench::PrintFigure(
            "gateway", name + "gateway bytes written to disk / handed to write calls per reading",
            perReading(g.writeBytesPerReading, 0) + " / " + perReading(g.wcharPerReading, 0)
                + " (a reading: " + Fixed(g.readingBytes, 0) + " bytes)",
            at1k ? "disk <= a reading" : "",
            at1k ? bench::Verdict(g.writeBytesPerReading >= 0 && g.writeBytesPerReading <= g.readingBytes) : "");
        bench::PrintFigure("gateway", name + "gateway resident memory (peak)",
                           Fixed(r.rssMb, 1) + " MB (" + Fixed(r.hwmMb, 1) + " MB)",
                           at1k        ? "< 60 MB"
                               : at10k ? "< 500 MB"
                                       : "",
                           goalCase ? bench::Verdict(r.hwmMb < (at1k ? 60 : 500)) : "");
        bench::PrintFigure("gateway", name + "gateway threads", std::to_string(r.threads));
        // A number missing at the subscriber, or a head never heard from, is a reading lost. Readings still in
        // the gateway's queue when its stop time ran out are not lost (it publishes them on its next start),
        // but they did not arrive within the run: shown beside, as a slowness.
        const bool lost = r.losses.missing > 0 || r.losses.silentHeads > 0 || r.leftInQueue < 0;
        bench::PrintFigure("gateway", name + "readings lost across a broker restart",
                           std::to_string(r.losses.missing) + " (duplicates " + std::to_string(r.losses.duplicates)
                               + ", heads never heard " + std::to_string(r.losses.silentHeads) + ")",
                           "0", bench::Verdict(!lost));
        bench::PrintFigure("gateway", name + "readings still in the gateway's queue when it ended",
                           r.leftInQueue < 0 ? std::string("the queue could not be read")
                                             : std::to_string(r.leftInQueue),
                           "0", bench::Verdict(r.leftInQueue == 0));
        fault = fault || lost;
    }
    // A reading lost is a fault, not a slowness: the run says so by its exit status.
    return fault ? 1 : 0;
}
