// SPDX-License-Identifier: MIT
#include "gateway/HttpFace.h"

#include "gateway/Gateway.h"
#include "gateway/Log.h"
#include "protocol/HeadCommands.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <microhttpd.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <limits>

namespace drav::gateway {

namespace {

// The limit holds for the whole body, not for a piece: with 4000 bytes gathered, a piece of 96
// makes 4096 and still fits, one of 97 sets tooLarge.
constexpr qsizetype kMaxBodyBytes = 4096;
constexpr qint64 kMaxPemBytes = 1 << 20;

// The page, its style and its script, from the binary's resources.
QByteArray Resource(const char* name)
{
    QFile file(QStringLiteral(":/web/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Equal without telling by its time how much of it was: the digests are compared whole.
bool SameSecret(const QByteArray& given, const QByteArray& expected)
{
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

QByteArray Header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? QByteArray(value) : QByteArray();
}

// vsnprintf cuts a message at 511 bytes and ends it with a zero. Trimming drops the library's own
// line end, since Log() adds one.
void LibraryLog(void*, const char* format, va_list arguments)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    QString line = QString::fromLocal8Bit(text).trimmed();
    Log(QStringLiteral("http: ") + line);
}

} // namespace

// Lives from Access's first call for a request until Completed deletes it; the library's
// per-request state pointer holds it in between. A command takes the long way: Access gathers the
// body, command() suspends the connection, finishCall() stores the result here and resumes it, and
// the next Access call lets answer() queue what was stored.
struct HttpFace::Call {
    QByteArray method;
    QByteArray url;
    QByteArray body;
    bool tooLarge = false;
    MHD_Connection* connection = nullptr;
    bool suspended = false;
    bool answered = false; // a command's result is waiting to be queued
    int status = 0;
    QByteArray response;
};

// libmicrohttpd's callbacks, on the gateway's thread inside MHD_run().
struct HttpCallbacks {
    // The library calls this several times for one request: with the headers alone, then for each
    // piece of the body, then with no bytes left, and once more after a resume. The null or filled
    // state pointer and the upload size tell these calls apart.
    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* upload, size_t* uploadSize, void** state)
    {
        auto* face = static_cast<HttpFace*>(self);
        auto* call = static_cast<HttpFace::Call*>(*state);
        if (!call) {
            call = new HttpFace::Call;
            call->method = method;
            call->url = url;
            call->connection = connection;
            *state = call;
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // A piece that does not fit is dropped but still marked as consumed below, so the
            // upload runs to its end and command() can answer with 413.
            if (call->body.size() + qsizetype(*uploadSize) > kMaxBodyBytes)
                call->tooLarge = true;
            else
                call->body.append(upload, qsizetype(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        return face->answer(connection, *call) ? MHD_YES : MHD_NO;
    }
    // Runs when a request has ended, in whatever way. The pointer leaves m_suspended before the
    // delete, because the callback given to runCommand looks it up there before using it.
    static void Completed(void* self, MHD_Connection*, void** state, MHD_RequestTerminationCode)
    {
        auto* call = static_cast<HttpFace::Call*>(*state);
        if (!call)
            return;
        static_cast<HttpFace*>(self)->m_suspended.erase(call);
        delete call;
        *state = nullptr;
    }
};

namespace {

bool Queue(MHD_Connection* connection, int status, const char* type, const QByteArray& body,
           const QList<std::pair<const char*, QByteArray>>& headers = {})
{
    // The library copies the body, since callers pass temporaries that are gone before the bytes
    // are sent.
    MHD_Response* response = MHD_create_response_from_buffer(size_t(body.size()), const_cast<char*>(body.constData()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : headers)
        MHD_add_response_header(response, name, value.constData());
    // Queueing takes its own reference, so the one from the creation is given back whether it
    // succeeded or not; otherwise each answer would leak its body.
    const MHD_Result queued = MHD_queue_response(connection, unsigned(status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

bool QueueJson(MHD_Connection* connection, int status, const QByteArray& body)
{
    return Queue(connection, status, "application/json", body);
}

QByteArray ErrorJson(const QString& error)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact);
}

} // namespace

// The [http] section is copied, so a later change of the gateway's configuration leaves this face
// as it was; the broker and the heads are read from the gateway at each request.
HttpFace::HttpFace(Gateway& gateway, QString secret, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_config(gateway.config().http)
    , m_secret(std::move(secret))
    , m_figures(gateway)
{
    m_brokerSample = new QTimer(this);
    m_brokerSample->setInterval(1000);
    connect(m_brokerSample, &QTimer::timeout, this, &HttpFace::sampleBroker);
    // The broker counts as away from the start, so the grace time in health() also covers the
    // gateway's first connect.
    m_brokerDownSince = QDateTime::currentDateTimeUtc();
}

HttpFace::~HttpFace()
{
    if (!m_daemon)
        return;
    // A suspended request would hold the daemon's stop: each gets its answer first.
    const std::set<Call*> suspended = m_suspended;
    // The loop goes over a copy because finishCall() erases from m_suspended, which would
    // invalidate the iterator in use.
    for (Call* call : suspended)
        finishCall(*call, 503, ErrorJson(QStringLiteral("the gateway is stopping")));
    // finishCall() posts its service() for a later turn of the event loop, which comes too late
    // for an object being destroyed. This run calls Access again for the resumed requests, and
    // answer() queues their 503.
    MHD_run(m_daemon);
    // The notifier goes first, as the stop closes the epoll descriptor it watches. The stop also
    // calls Completed for requests still open, which uses m_suspended, so it has to happen while
    // the members exist.
    delete m_notifier;
    MHD_stop_daemon(m_daemon);
}

// Address, certificate and key, daemon, then the notifier and timers that drive it. A failure
// returns with m_daemon null, and the destructor then has nothing to stop.
bool HttpFace::start(QString* error)
{
    // No thread flag is given, so the library works only inside MHD_run(), on the caller's thread.
    // Suspending has to be allowed here for command() to use it.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    const QByteArray address = m_config.address.toLatin1();
    std::memset(&m_listen, 0, sizeof m_listen);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&m_listen);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&m_listen);
    if (::inet_pton(AF_INET, address.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(quint16(m_config.port));
    } else if (::inet_pton(AF_INET6, address.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(quint16(m_config.port));
        flags |= MHD_USE_IPv6;
    } else {
        *error = QStringLiteral("[http] address %1 is no IPv4 or IPv6 address").arg(m_config.address);
        return false;
    }
    if (m_config.tls) {
        flags |= MHD_USE_TLS;
        // The size is checked before anything is read. The library takes PEM text as a C string,
        // hence the zero added at the end. A file that is open in the error branch was refused for
        // its size.
        for (auto [path, target] : {std::pair{m_config.certFile, &m_cert}, std::pair{m_config.keyFile, &m_key}}) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPemBytes) {
                *error = QStringLiteral("[http] cannot read %1: %2")
                             .arg(path, file.isOpen() ? QStringLiteral("larger than 1 MiB") : file.errorString());
                return false;
            }
            *target = file.readAll() + '\0';
        }
    }
    // The logger stands first so that messages about the later options reach it too. The address,
    // certificate and key are members, so the pointers given here stay valid while the daemon
    // runs.
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&LibraryLog), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&HttpCallbacks::Completed), this},
        {MHD_OPTION_SOCK_ADDR, 0, &m_listen},
        // A plant's screens and scrapers are few: a client that floods or stalls gets no more than these.
        {MHD_OPTION_CONNECTION_LIMIT, 64, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, 32, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, 15, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 64 * 1024, nullptr},
    };
    if (m_config.tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, m_cert.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, m_key.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpCallbacks::Access, this, MHD_OPTION_ARRAY,
                                options.data(), MHD_OPTION_END);
    if (!m_daemon) {
        *error = QStringLiteral("the HTTP face cannot listen on %1 port %2%3")
                     .arg(m_config.address)
                     .arg(m_config.port)
                     .arg(m_config.tls ? QStringLiteral(" (or its certificate or key is not good)") : QString());
        return false;
    }
    // The epoll descriptor itself becomes readable when the listening socket or a client's socket
    // has something to do, so one notifier serves all connections.
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    m_notifier = new QSocketNotifier(epoll->epoll_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HttpFace::service);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &HttpFace::service);
    m_brokerSample->start();
    const QString authentication = m_secret.isEmpty() ? QStringLiteral("no authentication")
        : m_config.user.isEmpty()                     ? QStringLiteral("a bearer token")
                                                      : QStringLiteral("basic authentication");
    const QString host = m_config.address.contains(u':') ? u'[' + m_config.address + u']' : m_config.address;
    Log(QStringLiteral("the HTTP face listens on %1://%2:%3/ with %4; commands %5")
            .arg(m_config.tls ? QStringLiteral("https") : QStringLiteral("http"), host)
            .arg(m_config.port)
            .arg(authentication, m_config.commands ? QStringLiteral("on") : QStringLiteral("off")));
    if (m_secret.isEmpty() && m_config.address != u"127.0.0.1" && m_config.address != u"::1")
        Log(QStringLiteral("the HTTP face on %1 takes every request without authentication: name a secret in [http] "
                           "(secret-file, secret-credential or secret-env)")
                .arg(m_config.address));
    service();
    return true;
}

void HttpFace::service()
{
    MHD_run(m_daemon);
    // Timeouts of idle connections, and data the library holds back, are due by this time.
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // A timeout of 15000 ms is taken as it is; one of 120000 is cut to 60000, which keeps the cast
    // to int in range, and the run a minute later asks again. MHD_NO means that no deadline is
    // pending.
    if (MHD_get_timeout(m_daemon, &timeout) == MHD_YES)
        m_timer->start(int(qMin<MHD_UNSIGNED_LONG_LONG>(timeout, 60'000)));
    else
        m_timer->stop();
}

// Keeps the time of the first sample that found the broker away. Later samples leave it alone, so
// the absence grows until a connected one clears it. A loss shorter than the one-second interval
// can go unseen.
void HttpFace::sampleBroker()
{
    if (m_gateway.brokerConnected())
        m_brokerDownSince = QDateTime();
    else if (!m_brokerDownSince.isValid())
        m_brokerDownSince = QDateTime::currentDateTimeUtc();
}

// A stopping gateway fails. An absent broker fails once the grace time is over, or at once if the
// queue has an error too. A queue error with the broker connected is reported but does not fail.
// The bool picks 200 or 503 in answer().
std::pair<bool, QByteArray> HttpFace::health() const
{
    const GatewayConfig& config = m_gateway.config();
    const QString broker = config.brokerHost + u':' + QString::number(config.brokerPort);
    const bool connected = m_gateway.brokerConnected();
    const QString queueError = m_gateway.queueError();
    bool works = true;
    QString reason;
    if (m_gateway.stopping()) {
        works = false;
        reason = QStringLiteral("the gateway is stopping");
    } else if (!connected) {
        // The sampler may not have seen a fresh loss yet; the absence then counts as 0 ms.
        const QDateTime since = m_brokerDownSince.isValid() ? m_brokerDownSince : QDateTime::currentDateTimeUtc();
        // With a grace of 30000 ms, 29999 ms away still works and 30000 fails. A grace of 0 fails
        // at the first look.
        const qint64 awayMs = since.msecsTo(QDateTime::currentDateTimeUtc());
        // A short absence of the broker, with the queue taking the readings, loses nothing.
        works = queueError.isEmpty() && awayMs < m_config.healthGraceMs;
        reason = QStringLiteral("the broker at %1 is not connected (for %2 s); ").arg(broker).arg(awayMs / 1000);
        reason += queueError.isEmpty() ? QStringLiteral("%1 readings wait in the queue").arg(m_gateway.queueDepth())
                                       : QStringLiteral("the queue does not take readings: %1").arg(queueError);
    } else if (!queueError.isEmpty()) {
        reason = QStringLiteral("the queue on disk does not take readings (%1); they are published from memory")
                     .arg(queueError);
    }
    QJsonObject body{{QStringLiteral("status"), works ? QStringLiteral("ok") : QStringLiteral("failing")},
                     {QStringLiteral("broker"), broker},
                     {QStringLiteral("broker_connected"), connected},
                     {QStringLiteral("queue_readings"), qint64(m_gateway.queueDepth())}};
    if (!reason.isEmpty())
        body.insert(QStringLiteral("reason"), reason);
    if (!queueError.isEmpty())
        body.insert(QStringLiteral("queue_error"), queueError);
    if (const QString reload = m_gateway.reloadError(); !reload.isEmpty())
        body.insert(QStringLiteral("reload_error"), reload);
    return {works, QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n'};
}

bool HttpFace::authorized(MHD_Connection* connection) const
{
    if (m_secret.isEmpty())
        return true;
    const QByteArray header = Header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (m_config.user.isEmpty()) {
        if (!header.startsWith("Bearer "))
            return false;
        return SameSecret(header.mid(7).trimmed(), m_secret.toUtf8());
    }
    if (!header.startsWith("Basic "))
        return false;
    const auto decoded
        = QByteArray::fromBase64Encoding(header.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    // Name and password are compared as one text, so a colon within the password needs no parsing,
    // and the refusal does not tell which of the two was wrong.
    return SameSecret(*decoded, m_config.user.toUtf8() + ':' + m_secret.toUtf8());
}

// Routes a complete request. Authentication comes before the paths, so a caller without
// credentials gets the same 401 for existing and unknown addresses, the open page files aside. The
// request of a command passes here twice: before it is suspended and after it is resumed.
int HttpFace::answer(MHD_Connection* connection, Call& call)
{
    // This request was authorized on its first pass. Without this branch the resumed request would
    // run its command a second time.
    if (call.answered) {
        call.answered = false;
        return QueueJson(connection, call.status, call.response);
    }
    const QByteArray path = call.url;
    const bool read = call.method == MHD_HTTP_METHOD_GET || call.method == MHD_HTTP_METHOD_HEAD;
    // The page itself holds no figure: with a bearer token it is served to anyone and asks for the token;
    // with basic authentication the browser asks for the password before it.
    const bool page = path == "/" || path == "/app.js" || path == "/app.css";
    const bool open = page && m_config.user.isEmpty();
    if (!open && !authorized(connection)) {
        const QByteArray challenge = m_config.user.isEmpty()
            ? QByteArray("Bearer realm=\"drav-gateway\"")
            : QByteArray("Basic realm=\"drav-gateway\", charset=\"UTF-8\"");
        return Queue(connection, 401, "application/json", ErrorJson(QStringLiteral("authentication is required")),
                     {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, challenge}});
    }
    static const QByteArray kCommandPrefix = "/api/heads/";
    if (path.startsWith(kCommandPrefix) && path.endsWith("/command")) {
        if (call.method != MHD_HTTP_METHOD_POST)
            return Queue(connection, 405, "application/json", ErrorJson(QStringLiteral("a command is sent by POST")),
                         {{MHD_HTTP_HEADER_ALLOW, "POST"}});
        // Takes what lies between the prefix and the 8 characters of /command:
        // /api/heads/a/command has 20 characters, and 20 - 11 - 8 leaves 1, the a.
        const QByteArray head = path.mid(kCommandPrefix.size(), path.size() - kCommandPrefix.size() - 8);
        return command(connection, call, QString::fromUtf8(head));
    }
    if (!read)
        return Queue(connection, 405, "application/json", ErrorJson(QStringLiteral("this address takes GET only")),
                     {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
    if (path == "/metrics")
        return Queue(connection, 200, "text/plain; version=0.0.4; charset=utf-8", m_figures.metricsText());
    if (path == "/health") {
        const auto [works, body] = health();
        return QueueJson(connection, works ? 200 : 503, body);
    }
    if (path == "/api/fleet") {
        const char* since = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "since");
        // A missing since, or one that is not a number, becomes 0, which asks fleetJson() for the
        // whole fleet.
        const quint64 version = since ? QByteArray(since).toULongLong() : 0;
        return QueueJson(connection, 200, m_figures.fleetJson(version));
    }
    if (path == "/api/commands")
        return QueueJson(connection, 200, commandsJson());
    if (page) {
        // No inline script and nothing from elsewhere: the page runs only its own files.
        const QList<std::pair<const char*, QByteArray>> headers{
            {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
            {"X-Frame-Options", "DENY"}};
        if (path == "/")
            return Queue(connection, 200, "text/html; charset=utf-8", Resource("index.html"), headers);
        if (path == "/app.js")
            return Queue(connection, 200, "text/javascript; charset=utf-8", Resource("app.js"), headers);
        return Queue(connection, 200, "text/css; charset=utf-8", Resource("app.css"), headers);
    }
    return QueueJson(connection, 404, ErrorJson(QStringLiteral("nothing is at %1").arg(QString::fromUtf8(path))));
}

QByteArray HttpFace::commandsJson() const
{
    // The command topic's commands, from the one command table; the free command only where it is allowed.
    QJsonArray commands;
    for (const HeadCommandSpec& tableEntry : HeadCommands()) {
        if (!tableEntry.topicName)
            continue;
        if (tableEntry.operation == HeadOperation::Free && !m_gateway.config().allowFreeCommands)
            continue;
        QJsonObject entry{{QStringLiteral("command"), QString::fromLatin1(tableEntry.topicName)},
                          {QStringLiteral("help"), QString::fromUtf8(tableEntry.help)}};
        // Both fields are left out for a command without an argument, so their absence tells a
        // client that none is wanted.
        if (tableEntry.argumentKey) {
            entry.insert(QStringLiteral("argument"), QString::fromLatin1(tableEntry.argumentKey));
            entry.insert(QStringLiteral("usage"), QString::fromLatin1(tableEntry.argumentUsage));
        }
        commands.append(entry);
    }
    return QJsonDocument(
               QJsonObject{{QStringLiteral("enabled"), m_config.commands}, {QStringLiteral("commands"), commands}})
        .toJson(QJsonDocument::Compact);
}

// Configuration, content type, origin, size, JSON, then the gateway's own check: the command runs
// only after all of them have passed. A refusal is queued at once; an accepted command returns
// true with nothing queued and the connection suspended.
int HttpFace::command(MHD_Connection* connection, Call& call, const QString& head)
{
    if (!m_config.commands)
        return QueueJson(
            connection, 403,
            ErrorJson(QStringLiteral("commands are off in the gateway's configuration ([http] commands)")));
    // Another site's page cannot send JSON here without asking first (which is refused), and a browser says
    // where a request comes from: a command comes from this face's own page or from no page at all.
    const QByteArray type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type.startsWith("application/json"))
        return QueueJson(connection, 415, ErrorJson(QStringLiteral("a command is sent as application/json")));
    const QByteArray origin = Header(connection, "Origin");
    const QByteArray host = Header(connection, MHD_HTTP_HEADER_HOST);
    const QByteArray scheme = m_config.tls ? "https://" : "http://";
    if ((!origin.isEmpty() && origin != scheme + host) || Header(connection, "Sec-Fetch-Site") == "cross-site")
        return QueueJson(connection, 403, ErrorJson(QStringLiteral("a command from another site is refused")));
    // Checked before parsing, since the body lacks the piece that did not fit. The id would be in
    // that body, so the answer goes without one.
    if (call.tooLarge) {
        CommandResult refused;
        refused.outcome = CommandResult::Outcome::Refused;
        refused.reason = QStringLiteral("the request is larger than %1 bytes").arg(kMaxBodyBytes);
        return QueueJson(connection, 413, CommandResultJson(refused, QJsonValue::Undefined));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(call.body, &parseError);
    QString error;
    if (parseError.error != QJsonParseError::NoError)
        error = QStringLiteral("the request is not JSON: %1").arg(parseError.errorString());
    else if (!document.isObject())
        error = QStringLiteral("the request is not a JSON object");
    // Also read after an error: a document that is no object gives an undefined id, while a
    // well-formed but refused command gets its id back.
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    std::optional<HeadRequest> request;
    if (error.isEmpty())
        request = m_gateway.checkCommand(head, document.object(), &error);
    if (!request) {
        CommandResult refused;
        refused.outcome = CommandResult::Outcome::Refused;
        refused.reason = error;
        return QueueJson(connection, 422, CommandResultJson(refused, id));
    }
    Log(QStringLiteral("%1: %2 asked for over HTTP").arg(head, request->name()));
    call.suspended = true;
    // Registered and suspended before the command runs, so that a result given while runCommand is
    // still on the stack finds its entry and a connection to resume.
    m_suspended.insert(&call);
    MHD_suspend_connection(connection);
    Call* waiting = &call;
    m_gateway.runCommand(head, *request, this, [this, waiting, id](const CommandResult& result) {
        // The request may have ended meanwhile (the face stopping answered it).
        if (m_suspended.count(waiting) == 0)
            return;
        finishCall(*waiting, 200, CommandResultJson(result, id));
    });
    return true;
}

// Stores the result instead of queueing it; answer() sends it when the library calls Access again.
// Erasing the entry makes a result that comes later for this request do nothing.
void HttpFace::finishCall(Call& call, int status, const QByteArray& body)
{
    call.answered = true;
    call.status = status;
    call.response = body;
    call.suspended = false;
    m_suspended.erase(&call);
    MHD_resume_connection(call.connection);
    // The resumed connection is taken up by the next MHD_run(). That run is posted, not called,
    // because a result given inside runCommand would bring us here within a run still going on.
    QTimer::singleShot(0, this, &HttpFace::service);
}

} // namespace drav::gateway
