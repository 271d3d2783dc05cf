// SPDX-License-Identifier: MIT
// The bare reference the gateway benchmark measures drav-gateway against: the least a process can do to
// read a fleet of heads and publish their readings. One thread, one epoll set: every head's socket and the
// MQTT client's; the same frames the gateway sends (the remote-mode frame first, then a Read frame every
// interval per head, framed by the protocol's own functions), each reply cut by its length field, decoded,
// written as the gateway's JSON reading and published at QoS 1 straight from memory. No queue, no log,
// no timers but epoll_wait's timeout.
//
// Usage: bare_gateway --port P --user U --password-env VAR --prefix PREFIX --interval-ms MS --ports FILE
//   FILE holds one head port on 127.0.0.1 a line; head i (1-based) is named h0001, h0002, ... as in the
//   benchmark's gateway configuration. SIGTERM or SIGINT ends it.
#include "protocol/CommandFrame.h"
#include "protocol/CommandTable.h"
#include "protocol/MeasurementDecode.h"
#include "protocol/ReplyAssembler.h"

#include <QString>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

std::int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t MonotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The reading's "time" as the gateway writes it (Qt's ISODateWithMs in UTC): 2026-01-02T03:04:05.678Z.
void AppendIsoNow(std::string& out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm fields{};
    gmtime_r(&now.tv_sec, &fields);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                                int(now.tv_nsec / 1000000));
    out.append(text, std::size_t(n));
}

// The values as the gateway's JSON gives them: the shortest text that reads back as the same float,
// "nan", "inf" or "-inf", and null for a field that could not be read.
void AppendValues(std::string& out, const drav::MeasurementWords& words)
{
    out.push_back('[');
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        if (i > 0)
            out.push_back(',');
        if (!words.valid(i)) {
            out += "null";
            continue;
        }
        const double value = words.value(i);
        if (std::isnan(value)) {
            out += "\"nan\"";
        } else if (std::isinf(value)) {
            out += value > 0 ? "\"inf\"" : "\"-inf\"";
        } else {
            char text[32];
            const auto written = std::to_chars(std::begin(text), std::end(text), float(value));
            out.append(text, std::size_t(written.ptr - text));
        }
    }
    out.push_back(']');
}

struct Head {
    std::string name;
    std::string topic;
    int port = 0;
    int fd = -1;
    bool connected = false;  // the TCP connection is up
    bool remoteOn = false;   // the head answered the remote-mode frame
    bool awaiting = false;   // a frame is out and its reply has not come
    int counter = 0;         // the frame counter, as a session keeps it per connection
    std::uint64_t seq = 0;   // the next reading's sequence number
    std::int64_t sentUs = 0; // when the frame awaiting its reply left
    std::string input;
};

struct Options {
    int port = 0;
    std::string user;
    std::string password;
    std::string prefix = "bench";
    int intervalMs = 100;
    std::vector<int> ports;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--port") {
            options.port = std::atoi(value);
        } else if (flag == "--user") {
            options.user = value;
        } else if (flag == "--password-env") {
            const char* password = std::getenv(value);
            options.password = password ? password : "";
        } else if (flag == "--prefix") {
            options.prefix = value;
        } else if (flag == "--interval-ms") {
            options.intervalMs = std::max(1, std::atoi(value));
        } else if (flag == "--ports") {
            std::ifstream file(value);
            int port = 0;
            while (file >> port)
                options.ports.push_back(port);
        } else {
            std::fprintf(stderr, "bare_gateway: unknown option %s\n", flag.c_str());
            return false;
        }
    }
    return options.port > 0 && !options.ports.empty();
}

class Bare {
public:
    explicit Bare(const Options& options) : m_options(options)
    {
        const QList<drav::CommandEntry> commands = drav::PredefinedCommands(drav::kUnitsInches);
        m_remoteOnBody = commands[drav::RemoteModeOn].strCmd;
        m_readBody = commands[drav::Read].strCmd;
        m_prefix = QString::asprintf("%c1120H", 1);
        m_heads.resize(options.ports.size());
        for (std::size_t i = 0; i < m_heads.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "h%04zu", i + 1);
            m_heads[i].name = name;
            m_heads[i].topic = options.prefix + "/" + name + "/reading";
            m_heads[i].port = options.ports[i];
        }
    }

    int run()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0 || !connectBroker())
            return 1;
        for (std::size_t i = 0; i < m_heads.size(); ++i)
            connectHead(i);
        std::vector<epoll_event> events(1024);
        std::int64_t lastMisc = MonotonicMs();
        while (!g_stop) {
            const std::int64_t now = MonotonicMs();
            int timeout = 1000;
            if (!m_due.empty())
                timeout = int(std::clamp<std::int64_t>(m_due.front().atMs - now, 0, 1000));
            const int n = epoll_wait(m_epoll, events.data(), int(events.size()), timeout);
            if (n < 0 && errno != EINTR)
                return 1;
            for (int e = 0; e < n; ++e) {
                const std::uint64_t key = events[std::size_t(e)].data.u64;
                if (key == kBrokerKey)
                    brokerEvent(events[std::size_t(e)].events);
                else
                    headEvent(std::size_t(key), events[std::size_t(e)].events);
            }
            sendDueReads();
            const std::int64_t after = MonotonicMs();
            if (after - lastMisc >= 1000) {
                lastMisc = after;
                mosquitto_loop_misc(m_mosq);
            }
            watchBrokerOutput();
        }
        mosquitto_disconnect(m_mosq);
        return 0;
    }

private:
    static constexpr std::uint64_t kBrokerKey = ~std::uint64_t(0);

    struct Due {
        std::int64_t atMs;
        std::size_t head;
    };

    bool connectBroker()
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new("bench-bare", true, this);
        if (!m_mosq)
            return false;
        // The same protocol level as the gateway's client.
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_max_inflight_messages_set(m_mosq, 0);
        mosquitto_username_pw_set(m_mosq, m_options.user.c_str(), m_options.password.c_str());
        if (mosquitto_connect(m_mosq, "127.0.0.1", m_options.port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "bare_gateway: cannot connect to the broker\n");
            return false;
        }
        m_brokerFd = mosquitto_socket(m_mosq);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kBrokerKey;
        m_brokerOut = false;
        return epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_brokerFd, &event) == 0;
    }

    void brokerEvent(std::uint32_t events)
    {
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
            mosquitto_loop_read(m_mosq, 64);
        if (events & EPOLLOUT)
            mosquitto_loop_write(m_mosq, 64);
    }

    // EPOLLOUT on the broker's socket only while the library has bytes it could not write at once.
    void watchBrokerOutput()
    {
        const bool want = mosquitto_want_write(m_mosq);
        if (want == m_brokerOut)
            return;
        m_brokerOut = want;
        epoll_event event{};
        event.events = EPOLLIN | (want ? EPOLLOUT : 0U);
        event.data.u64 = kBrokerKey;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_brokerFd, &event);
    }

    void connectHead(std::size_t index)
    {
        Head& head = m_heads[index];
        head.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (head.fd < 0) {
            std::fprintf(stderr, "bare_gateway: no socket for %s: %s\n", head.name.c_str(), std::strerror(errno));
            return;
        }
        const int one = 1;
        setsockopt(head.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(head.port));
        const int rc = ::connect(head.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno != EINPROGRESS) {
            std::fprintf(stderr, "bare_gateway: %s: %s\n", head.name.c_str(), std::strerror(errno));
            ::close(head.fd);
            head.fd = -1;
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, head.fd, &event);
    }

    bool sendFrame(Head& head, const QString& body)
    {
        const QByteArray frame = drav::FrameBody(body, head.counter).toLatin1();
        ++head.counter;
        const ssize_t sent = ::send(head.fd, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL);
        if (sent != frame.size())
            return false; // a frame this short always fits an idle socket; a head that stalls is left alone
        head.awaiting = true;
        head.sentUs = MonotonicUs();
        return true;
    }

    void headEvent(std::size_t index, std::uint32_t events)
    {
        Head& head = m_heads[index];
        if (!head.connected && (events & EPOLLOUT)) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(head.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                std::fprintf(stderr, "bare_gateway: %s: %s\n", head.name.c_str(), std::strerror(error));
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, head.fd, nullptr);
                ::close(head.fd);
                head.fd = -1;
                return;
            }
            head.connected = true;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = index;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, head.fd, &event);
            sendFrame(head, m_remoteOnBody);
        }
        if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            return;
        char buffer[4096];
        const ssize_t got = ::recv(head.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, head.fd, nullptr);
            ::close(head.fd);
            head.fd = -1;
            return;
        }
        head.input.append(buffer, std::size_t(got));
        takeReplies(index);
    }

    // Every whole reply in the head's input: a lead byte, SOH, a three-digit length L, L + 10 bytes in all.
    void takeReplies(std::size_t index)
    {
        Head& head = m_heads[index];
        std::size_t at = 0;
        while (head.input.size() - at >= std::size_t(drav::ReplyAssembler::kMinimumRead)) {
            const char* start = head.input.data() + at;
            const std::size_t size = std::size_t(drav::ReplyAssembler::ParseLengthField(start + 2)) + 10;
            if (head.input.size() - at < size)
                break;
            // The reply's text: from SOH up to the first zero byte.
            const char* text = start + 1;
            const char* zero = static_cast<const char*>(std::memchr(text, 0, size - 1));
            const QString reply = QString::fromLatin1(text, zero ? zero - text : qsizetype(size - 1));
            at += size;
            onReply(index, reply);
        }
        head.input.erase(0, at);
    }

    void onReply(std::size_t index, const QString& reply)
    {
        Head& head = m_heads[index];
        const std::int64_t roundTripUs = MonotonicUs() - head.sentUs;
        head.awaiting = false;
        if (!head.remoteOn) {
            head.remoteOn = true;
            m_due.push_back({MonotonicMs(), index});
            return;
        }
        const std::optional<drav::MeasurementWords> words = drav::DecodeMeasurementWords(reply, m_prefix);
        if (!words)
            return;
        m_payload.clear();
        m_payload += "{\"head\":\"";
        m_payload += head.name;
        m_payload += "\",\"seq\":";
        m_payload += std::to_string(head.seq++);
        m_payload += ",\"time\":\"";
        AppendIsoNow(m_payload);
        m_payload += "\",\"round_trip_us\":";
        m_payload += std::to_string(roundTripUs);
        m_payload += ",\"values\":";
        AppendValues(m_payload, *words);
        m_payload.push_back('}');
        mosquitto_publish(m_mosq, nullptr, head.topic.c_str(), int(m_payload.size()), m_payload.data(), 1, false);
    }

    // The heads whose time has come, oldest first; the next read of each is one interval later. A head
    // still owing the last reply skips its turn, as the gateway's does.
    void sendDueReads()
    {
        const std::int64_t now = MonotonicMs();
        while (!m_due.empty() && m_due.front().atMs <= now) {
            const Due due = m_due.front();
            m_due.pop_front();
            Head& head = m_heads[due.head];
            if (head.fd < 0)
                continue;
            if (!head.awaiting)
                sendFrame(head, m_readBody);
            // Behind by more than an interval: the schedule starts again from now rather than bursting.
            const std::int64_t next = due.atMs + m_options.intervalMs;
            m_due.push_back({next < now ? now + m_options.intervalMs : next, due.head});
        }
    }

    const Options& m_options;
    std::vector<Head> m_heads;
    std::deque<Due> m_due; // every interval is the same, so pushing at the back keeps it in time order
    QString m_remoteOnBody;
    QString m_readBody;
    QString m_prefix;
    std::string m_payload;
    mosquitto* m_mosq = nullptr;
    int m_epoll = -1;
    int m_brokerFd = -1;
    bool m_brokerOut = false;
};

void OnSignal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bare_gateway --port P --user U --password-env VAR --prefix PREFIX "
                     "--interval-ms MS --ports FILE\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    Bare bare(options);
    return bare.run();
}
