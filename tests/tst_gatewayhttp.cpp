// SPDX-License-Identifier: MIT
// The gateway's HTTP face as a plant's monitoring and a tablet meet it: drav-gateway as a process against
// Debian's mosquitto and simulated heads, /metrics read by Prometheus' own Python parser, /health through a
// broker that goes and comes back, the token, commands by POST beside the MQTT command topic, and the fleet
// page in headless Chromium driven by puppeteer-core.
#include "GatewayRig.h"
#include "gateway/GatewayConfig.h"
#include "gateway/Metrics.h"
#include "protocol/CommandTable.h"
#include "protocol/HeadCommands.h"
#include "sim/HeadSimulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace gatewayrig;

namespace {

// What Request hands back. A caller tells "no HTTP answer" from a refusal by status alone: 0
// covers a refused connection, a closed one and an answer that is not HTTP, while 401 or 403 mean
// that the gateway did reply.
struct HttpReply {
    int status = 0; // 0: no answer
    QByteArray headers;
    QByteArray body;
};

// One HTTP/1.0 request over a plain socket, read to the end: the face closes after each answer.
HttpReply Request(int port, const QByteArray& method, const QByteArray& path,
                  const QList<std::pair<QByteArray, QByteArray>>& headers = {}, const QByteArray& body = {})
{
    // Returned as it stands, with status 0, on each early exit below.
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit holds for a single recv, not for the whole answer. When it runs out, recv returns
    // -1, the read loop ends and what has come so far is parsed.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    // HTTP/1.0 without keep-alive makes the end of the connection the end of the answer, so the
    // reader needs no Content-Length or chunk handling. The Host with its port is the same host
    // and port that commandsFromThePage sends as the page's own Origin.
    QByteArray text = method + ' ' + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    // A POST with an empty body still states a length of 0, since a server cannot otherwise tell
    // an empty body from one that is yet to come.
    if (!body.isEmpty() || method == "POST")
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    text += "\r\n" + body;
    ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL);
    QByteArray all;
    char buffer[65536];
    ssize_t got;
    // Ends on 0, when the gateway closes, and on -1, when the time limit passes or the connection
    // breaks. The two are not told apart here; the checks on the text below decide whether the
    // answer counts.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        all.append(buffer, got);
    ::close(fd);
    const qsizetype end = all.indexOf("\r\n\r\n");
    // Without an HTTP/1.x status line and the blank line after the headers the reply keeps status
    // 0. httpsWithCertificate relies on this when it speaks plain HTTP to the TLS port.
    if (!all.startsWith("HTTP/1.") || end < 0)
        return reply;
    // In "HTTP/1.0 200 OK" the version takes characters 0 to 7 and the space is character 8, so
    // the three digits of the status start at 9. HTTP/1.1 has the same length and works too.
    reply.status = all.mid(9, 3).toInt();
    // The status line stays at the front of the headers. The four characters of the blank line
    // belong to neither the headers nor the body.
    reply.headers = all.left(end);
    reply.body = all.mid(end + 4);
    return reply;
}

// A GET whose `authorization` is the whole header value, scheme included, such as "Bearer " and
// the token. The tests poll with it inside QTRY macros, since status 0 while the gateway is still
// starting is simply another failed try.
HttpReply Get(int port, const QByteArray& path, const QByteArray& authorization = {})
{
    // An empty value sends no Authorization header at all, which is a different request from one
    // with an empty header. The authentication test needs the first kind.
    if (authorization.isEmpty())
        return Request(port, "GET", path);
    return Request(port, "GET", path, {{"Authorization", authorization}});
}

// Prometheus' own parser (python3-prometheus-client) reads the text: each family with its type, help and
// samples as JSON, or the parser's complaint on standard error.
QJsonArray ParseExposition(const QByteArray& text, QString* error)
{
    // Runs as python3 -c with the exposition on standard input. A text that the parser refuses
    // raises an exception, which ends Python with a nonzero exit code and the traceback on
    // standard error; that is how a complaint gets back to the test.
    static const char* const kScript = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = []
for family in text_string_to_metric_families(sys.stdin.read()):
    families.append({"name": family.name, "type": family.type, "help": family.documentation,
                     "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples]})
print(json.dumps(families))
)";
    QProcess python;
    // Debian's own Python, which has Debian's parser (a python3 of another install earlier on PATH would not).
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(kScript)});
    python.write(text);
    // The script reads standard input to its end, so it would wait until the limit below if the
    // channel stayed open.
    python.closeWriteChannel();
    python.waitForFinished(30000);
    // `error` is written here and is not cleared on success. A caller that polls with the same
    // string therefore still sees a complaint from an earlier scrape after a later one has parsed.
    if (python.exitCode() != 0) {
        *error = QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// The value of the sample `name` whose labels include `labels`; NaN when there is none.
double Sample(const QJsonArray& families, const QString& name, const QJsonObject& labels = {})
{
    // Walks the families in the parser's order and returns the first sample that fits. With no
    // labels asked for, the first sample of that name is the answer, which suits the figures that
    // stand once for the whole gateway.
    for (const QJsonValue& family : families)
        for (const QJsonValue& sample : family[QStringLiteral("samples")].toArray()) {
            if (sample[QStringLiteral("name")].toString() != name)
                continue;
            const QJsonObject have = sample[QStringLiteral("labels")].toObject();
            bool all = true;
            // The match is on a subset: labels that the sample has beyond those asked for are
            // ignored. A label it lacks gives an undefined value, which equals no string, so the
            // sample is passed over.
            for (auto it = labels.begin(); it != labels.end(); ++it)
                all = all && have.value(it.key()) == it.value();
            if (all)
                return sample[QStringLiteral("value")].toDouble();
        }
    // NaN makes a missing sample differ from one that is 0. A comparison such as `>= 1` is false
    // for it, so a poll goes on waiting, and a sum that includes it cannot equal 1.
    return qQNaN();
}

// The text goes to ConfigText as its gateway lines, so the leading line feed ends the [gateway]
// part before the new section opens. `extra` holds further keys of [http], one to a line; its last
// line needs no line feed because the pattern adds one.
QString HttpSection(int port, const QString& extra = {})
{
    return QStringLiteral("\n[http]\nport = %1\n%2\n").arg(port).arg(extra);
}

// Writes the secret as a person's editor would, with a line feed at the end. The tests send the
// token without it, so they pass only if the gateway leaves the line feed out of the comparison.
QString WriteSecret(const QTemporaryDir& folder, const QByteArray& secret)
{
    const QString path = folder.filePath(QStringLiteral("http-secret"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(secret + '\n');
    // Read and write for the owner alone, as a file that holds a secret should have, whatever the
    // umask of the test run gave it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}

// The fleet page in Debian's Chromium through tests/node/fleet_page.js: a request a line, a JSON answer a line.
class PageDriver {
public:
    // Starts the driver and leaves a failed start unreported: the first ask then finds the process
    // not running and returns with its "no answer" error.
    PageDriver()
    {
        // Standard output carries the answers, one JSON object to a line. The driver's own
        // complaints go straight to the test's standard error, where they cannot be taken for an
        // answer.
        m_node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The script is named by a relative path below, so this folder must be set before the
        // start.
        m_node.setWorkingDirectory(QStringLiteral(DRAV_SOURCE_DIR "/tests/node"));
        m_node.start(QStringLiteral("node"), {QStringLiteral("fleet_page.js")});
        m_node.waitForStarted(10000);
    }
    // Asks the driver to leave, so that it has time to close its browser, and kills it only after
    // 15 s. The last wait collects a killed process; after a normal end it returns at once.
    ~PageDriver()
    {
        m_node.write("quit\n");
        if (!m_node.waitForFinished(15000))
            m_node.kill();
        m_node.waitForFinished(5000);
    }
    // Says what the machine lacks for the page tests, or nothing when both are there. It is static
    // so that a test can ask before it starts a broker, heads or a driver. The callers fail on a
    // text instead of skipping, so a machine without Chromium does not pass unnoticed.
    static QString Missing()
    {
        if (!QFile::exists(QStringLiteral(DRAV_SOURCE_DIR "/tests/node/node_modules/puppeteer-core/package.json")))
            return QStringLiteral("puppeteer-core is not installed: (cd tests/node && npm ci --ignore-scripts)");
        if (!QFile::exists(QStringLiteral("/usr/bin/chromium")))
            return QStringLiteral("Debian's chromium is not installed");
        return {};
    }
    // The answer's value; a failed request fails the test with the driver's words.
    QJsonValue ask(const QByteArray& request, QString* error, int limitMs = 90000)
    {
        // Requests and answers are paired by their order alone, with no number to tie them
        // together. A request must therefore hold no line feed, and an answer that comes after its
        // time limit would be read as the answer to the next request.
        m_node.write(request + '\n');
        QElapsedTimer clock;
        // The clock bounds the whole request. The two waits in the loop are at most about 20 ms
        // each, so that the limit and the driver's end are noticed soon.
        clock.start();
        // The event loop runs meanwhile: the gateway's standard error is read as it comes, or a gateway that
        // says much (heads lost and found again under a sanitizer's slowness) would block on a full pipe.
        while (!m_node.canReadLine() && clock.elapsed() < limitMs && m_node.state() == QProcess::Running) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_node.waitForReadyRead(20);
        }
        // One check for both ways of failing, the time limit and a driver that has ended. An
        // answer written just before the end still counts, since its line can still be read.
        if (!m_node.canReadLine()) {
            *error = QStringLiteral("no answer to \"%1\"").arg(QString::fromUtf8(request));
            return {};
        }
        // A line that is not a JSON object parses to an empty one. Its "ok" is then false, so it
        // ends up as an error and not as an empty success.
        const QJsonObject answer = QJsonDocument::fromJson(m_node.readLine()).object();
        if (!answer.value(QStringLiteral("ok")).toBool())
            *error
                = QString::fromUtf8(request) + QStringLiteral(": ") + answer.value(QStringLiteral("error")).toString();
        // Returned after a failed request too, when it may be undefined. `error` stays untouched
        // on success, so a test can make several requests with the same string and check it once
        // at the end.
        return answer.value(QStringLiteral("value"));
    }

private:
    QProcess m_node;
};

// Where the screenshots go: DRAV_SHOTS_DIR when set (to look at them), else the test's own folder.
QString ShotPath(const QTemporaryDir& folder, const QString& name)
{
    const QString dir = qEnvironmentVariable("DRAV_SHOTS_DIR");
    // A folder that cannot be made is no error: the screenshot then goes to the test's own folder,
    // which is removed with the QTemporaryDir.
    if (!dir.isEmpty() && QDir().mkpath(dir))
        return QDir(dir).filePath(name);
    return folder.filePath(name);
}

bool IsPng(const QString& path)
{
    QFile file(path);
    // The eight bytes are the PNG signature. The floor of 10000 bytes also turns down a file that
    // has the signature and next to no picture behind it.
    return file.open(QIODevice::ReadOnly) && file.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8) && file.size() > 10000;
}

} // namespace

// Qt Test runs these slots in the order of their declaration, and a slot runs once for each row
// that its _data partner adds. The tests that start a gateway build their own folder, broker,
// heads and ports, so none of them needs another to have run first. What they do share is the
// process environment, which is why HTTP_TEST_TOKEN is unset at the end of the tests that set it.
class TestGatewayHttp : public QObject {
    Q_OBJECT
private slots:
    void labelValuesAreEscaped_data();
    void labelValuesAreEscaped();
    void httpConfig_data();
    void httpConfig();
    void metricsReadByPrometheus();
    void healthThroughBrokerLoss_data();
    void healthThroughBrokerLoss();
    void authentication_data();
    void authentication();
    void commandsFromThePage();
    void commandsOffRefusePosts();
    void httpsWithCertificate();
    void fleetSinceAVersion();
    void hostileClientsDoNotHoldTheHeads();
    void fleetPageInChromium();
    void commandFromTheFleetPage();
    void fleetPageWithAThousandHeads();
};

// The rows cover the three characters that Prometheus' text format escapes in a label value: the
// backslash, the double quote and the line feed.
void TestGatewayHttp::labelValuesAreEscaped_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << QStringLiteral("line-2.head_7") << QStringLiteral("line-2.head_7");
    QTest::newRow("quote") << QStringLiteral("a\"b") << QStringLiteral("a\\\"b");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral("a\\\\b");
    QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("a\\nb");
    // Three characters become six: two backslashes, then a backslash and a quote, then a backslash
    // and an n. Were the quote escaped before the backslash, the backslash put in front of it
    // would be doubled in turn and the result would come out longer.
    QTest::newRow("all, backslash first") << QStringLiteral("\\\"\n") << QStringLiteral("\\\\\\\"\\n");
}

void TestGatewayHttp::labelValuesAreEscaped()
{
    QFETCH(QString, value);
    QFETCH(QString, escaped);
    QCOMPARE(drav::gateway::EscapeLabelValue(value), escaped);
}

// A refusal names the file and the line. In these rows a bad value or a forbidden key is reported
// on its own line, while something that concerns the section as a whole, such as a missing port or
// two secrets, is reported on the section's last line.
void TestGatewayHttp::httpConfig_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("message"); // "" for a good one

    QTest::newRow("loopback by default") << QStringLiteral("[http]\nport = 9100\n") << QString();
    QTest::newRow("IPv6 address") << QStringLiteral("[http]\naddress = ::1\nport = 9100\n") << QString();
    QTest::newRow("no port") << QStringLiteral("[http]\ncommands = on\n")
                             << QStringLiteral("f.conf:2: [http] needs a port");
    QTest::newRow("host name")
        << QStringLiteral("[http]\naddress = localhost\nport = 9100\n")
        << QStringLiteral("f.conf:2: address must be an IPv4 or IPv6 address to listen on, not \"localhost\"");
    QTest::newRow("secret in the file")
        << QStringLiteral("[http]\nport = 9100\ntoken = abc\n")
        << QStringLiteral(
               "f.conf:3: the HTTP secret is never written in this file: name a file (secret-file), a "
               "systemd credential (secret-credential) or an environment variable (secret-env) that holds it");
    QTest::newRow("tls without key") << QStringLiteral("[http]\nport = 9100\ntls = on\ncert-file = /c.pem\n")
                                     << QStringLiteral(
                                            "f.conf:4: [http] tls is on but cert-file or key-file is not given");
    QTest::newRow("two secrets") << QStringLiteral("[http]\nport = 9100\nsecret-env = A\nsecret-file = /s\n")
                                 << QStringLiteral(
                                        "f.conf:4: [http] give one of secret-file, secret-credential or secret-env");
    QTest::newRow("user without secret")
        << QStringLiteral("[http]\nport = 9100\nuser = plant\n")
        << QStringLiteral(
               "f.conf:3: [http] a user is named but no secret (secret-file, secret-credential or secret-env)");
    QTest::newRow("credential as a path") << QStringLiteral("[http]\nport = 9100\nsecret-credential = ../x\n")
                                          << QStringLiteral("f.conf:3: secret-credential must be a credential's name "
                                                            "(as in LoadCredential=), not a path: \"../x\"");
}

// Parses the text directly, so no file named f.conf has to exist; the name serves only to begin
// the messages.
void TestGatewayHttp::httpConfig()
{
    QFETCH(QString, section);
    QFETCH(QString, message);
    const drav::gateway::ConfigResult result = drav::gateway::ParseConfig(section, QStringLiteral("f.conf"));
    // Compares the whole message, line number included. For a good section the expected text is
    // empty, so this line also proves that no error was reported.
    QCOMPARE(result.error, message);
    if (message.isEmpty()) {
        QVERIFY(result.config->http.enabled);
        QCOMPARE(result.config->http.port, 9100);
        // Commands change the state of a head, so a section that does not mention them must leave
        // them off.
        QVERIFY(!result.config->http.commands);
    }
    // Without the section the face stays off.
    QVERIFY(!drav::gateway::ParseConfig(QStringLiteral("[broker]\nport = 1883\n"), QStringLiteral("f.conf"))
                 .config->http.enabled);
}

// A good head, one that never answers and one whose port refuses: the figures say what each did.
void TestGatewayHttp::metricsReadByPrometheus()
{
    // Declared first and so destroyed last: the gateway declared below goes before the heads and
    // the broker it talks to, and the folder with the configuration outlives them. The other
    // gateway tests keep the same order.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port(), false);
    SimHead good;
    drav::sim::Options silentOptions;
    // This head takes the connection and then says nothing, which must count as "lost" and not as
    // "connect".
    silentOptions.silent = true;
    SimHead silent(silentOptions);
    // Nothing listens on this port, so the connection is refused. The gateway is given it as the
    // port of the third head.
    const int refusedPort = FreePort();
    const int httpPort = FreePort();
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(),
                                      {{QStringLiteral("good"), good.port},
                                       {QStringLiteral("silent"), silent.port},
                                       {QStringLiteral("refused"), refusedPort}},
                                      QStringLiteral("200ms"), HttpSection(httpPort)));
    gateway.start();
    // Five readings at the broker come first, so that the figures checked later have something to
    // count. On a failure the message is what the gateway wrote to its standard error.
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(QStringLiteral("good")).size() >= 5, qPrintable(gateway.stderrText()),
                              20000);

    // Kept outside the poll, so that most checks below work on one and the same scrape, the one
    // that met the conditions. Figures from different scrapes could contradict each other while
    // the heads run on.
    QJsonArray families;
    QString error;
    // Until each bad head has failed at least once, as its own kind of error.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const HttpReply reply = Get(httpPort, "/metrics");
            if (reply.status != 200)
                return false;
            // A text that does not parse gives no families, so the samples below are NaN and the
            // poll goes on. The complaint stays in `error` and fails the test after the poll, even
            // if a later scrape was good.
            families = ParseExposition(reply.body, &error);
            return Sample(families, QStringLiteral("drav_gateway_head_errors_total"),
                          {{QStringLiteral("head"), QStringLiteral("silent")},
                           {QStringLiteral("reason"), QStringLiteral("lost")}})
                >= 1
                && Sample(families, QStringLiteral("drav_gateway_head_errors_total"),
                          {{QStringLiteral("head"), QStringLiteral("refused")},
                           {QStringLiteral("reason"), QStringLiteral("connect")}})
                >= 1
                && Sample(families, QStringLiteral("drav_gateway_readings_published_total")) >= 5;
        }(),
        20000);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Fetched again because the poll kept the parsed families but not the headers. The version in
    // the type is that of Prometheus' text format, not of the gateway.
    const HttpReply reply = Get(httpPort, "/metrics");
    QVERIFY(reply.headers.contains("Content-Type: text/plain; version=0.0.4"));

    // Every family typed and explained, named as Prometheus asks: the prefix, counters in _total, base units.
    QVERIFY(families.size() >= 14);
    for (const QJsonValue& family : families) {
        const QString name = family[QStringLiteral("name")].toString();
        const QString type = family[QStringLiteral("type")].toString();
        QVERIFY2(name.startsWith(QStringLiteral("drav_gateway_")), qPrintable(name));
        QVERIFY2(type == u"counter" || type == u"gauge", qPrintable(name + u' ' + type));
        QVERIFY2(!family[QStringLiteral("help")].toString().isEmpty(), qPrintable(name));
        // The parser gives a counter family without its suffix: drav_gateway_readings_published is
        // the family, and drav_gateway_readings_published_total is its sample. That is why the
        // suffix is looked for on the samples and not on the family's name.
        for (const QJsonValue& sample : family[QStringLiteral("samples")].toArray())
            if (type == u"counter")
                QVERIFY2(sample[QStringLiteral("name")].toString() == name + QStringLiteral("_total"),
                         qPrintable(sample[QStringLiteral("name")].toString()));
        QVERIFY2(!name.contains(QStringLiteral("_ms")) && !name.contains(QStringLiteral("_us")), qPrintable(name));
    }

    // These three build the label sets that Sample matches, so that the checks below read as a
    // head and what is expected of it.
    const auto head = [](const char* name) { return QJsonObject{{QStringLiteral("head"), QLatin1String(name)}}; };
    const auto headState = [](const char* name, const char* state) {
        return QJsonObject{{QStringLiteral("head"), QLatin1String(name)},
                           {QStringLiteral("state"), QLatin1String(state)}};
    };
    const auto headReason = [](const char* name, const char* reason) {
        return QJsonObject{{QStringLiteral("head"), QLatin1String(name)},
                           {QStringLiteral("reason"), QLatin1String(reason)}};
    };
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_broker_connected")), 1.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_heads")), 3.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_heads_online")), 1.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_state"), headState("good", "online")), 1.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_state"), headState("good", "lost")), 0.0);
    // The two bad heads are only said not to be online. Between tries they move from one state to
    // another, so naming the exact state would depend on the moment of the scrape.
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_state"), headState("silent", "online")), 0.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_state"), headState("refused", "online")), 0.0);
    // One state at a time, per head.
    for (const char* name : {"good", "silent", "refused"}) {
        // A head has one sample for each state, 1 for the state it is in and 0 for the others, so
        // the five add up to 1. A state missing from the scrape adds NaN and fails the comparison
        // as surely as two states at once would.
        double sum = 0;
        for (const char* state : {"connecting", "online", "no-readings", "lost", "stopped"})
            sum += Sample(families, QStringLiteral("drav_gateway_head_state"), headState(name, state));
        QCOMPARE(sum, 1.0);
    }

    // The readings: the good head's count covers every reading the broker delivered, the others have none.
    const double goodReadings = Sample(families, QStringLiteral("drav_gateway_head_readings_total"), head("good"));
    QVERIFY2(goodReadings >= subscriber.readings(QStringLiteral("good")).size(),
             qPrintable(QString::number(goodReadings)));
    // The zero has to be there. A head without a sample would give NaN and fail here, so a counter
    // must start at 0 for a head that never delivered a reading.
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_readings_total"), head("silent")), 0.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_readings_total"), head("refused")), 0.0);
    // The good head is the sole source of readings, so its count is the ceiling for what was
    // published. The published figure may trail it while a reading is on its way to the broker.
    QVERIFY(Sample(families, QStringLiteral("drav_gateway_readings_published_total")) <= goodReadings);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_readings_dropped_total")), 0.0);

    // Errors by reason: the silent head connects and is lost, the refused one never connects.
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_errors_total"), headReason("good", "lost")), 0.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_errors_total"), headReason("good", "connect")), 0.0);
    // The silent head accepts the connection, so its failures must not appear under "connect". The
    // next line is the mirror case, a refused port that was never connected and so cannot be lost.
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_errors_total"), headReason("silent", "connect")), 0.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_errors_total"), headReason("refused", "lost")), 0.0);
    QCOMPARE(Sample(families, QStringLiteral("drav_gateway_head_reconnects_total"), head("good")), 0.0);

    // The latest reading: a round trip in seconds, not microseconds, and a time of the last few seconds.
    const double roundTrip = Sample(families, QStringLiteral("drav_gateway_head_round_trip_seconds"), head("good"));
    // A wrong unit shows in the size: a round trip of 350 microseconds is 0.00035 s, but left in
    // microseconds it would read 350 and break the upper limit.
    QVERIFY2(roundTrip > 0 && roundTrip < 1.0, qPrintable(QString::number(roundTrip)));
    // Unlike the counters, which start at 0, this gauge has no sample until a head has given a
    // reading. A 0 here would look like an impossibly fast head.
    QVERIFY(qIsNaN(Sample(families, QStringLiteral("drav_gateway_head_round_trip_seconds"), head("silent"))));
    const double last
        = Sample(families, QStringLiteral("drav_gateway_head_last_reading_timestamp_seconds"), head("good"));
    // Unix time in seconds, taken after the scrape. The margin of 10 s backwards leaves room for a
    // slow run, and the one of 1 s forwards for small differences in reading the clock.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    QVERIFY2(last > now - 10 && last <= now + 1, qPrintable(QString::number(now - last)));
    QVERIFY(
        qIsNaN(Sample(families, QStringLiteral("drav_gateway_head_last_reading_timestamp_seconds"), head("refused"))));

    // The silent head is tried again after each loss; a reconnect is counted for each try after the first.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Takes a new scrape on each try, since the families kept from above were read before
            // the wait and would never change.
            families = ParseExposition(Get(httpPort, "/metrics").body, &error);
            return Sample(families, QStringLiteral("drav_gateway_head_reconnects_total"), head("silent")) >= 1;
        }(),
        20000);
}

// While the broker is away the gateway is failing (with the reason), unless the grace the configuration
// allows has not passed and the queue takes the readings meanwhile.
void TestGatewayHttp::healthThroughBrokerLoss_data()
{
    // `grace` is a whole line for the [http] section, or empty to keep the default. The status is
    // the one /health must give while the broker is gone.
    QTest::addColumn<QString>("grace");
    QTest::addColumn<int>("statusWhileAway");
    QTest::newRow("no grace") << QString() << 503;
    // An hour is far longer than the test takes, so the grace cannot run out in the middle of it.
    QTest::newRow("an hour's grace") << QStringLiteral("health-grace = 1h") << 200;
}

void TestGatewayHttp::healthThroughBrokerLoss()
{
    QFETCH(QString, grace);
    QFETCH(int, statusWhileAway);
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead head;
    const int httpPort = FreePort();
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), head.port}}, QStringLiteral("100ms"),
                                      HttpSection(httpPort, grace)));
    gateway.start();
    // Gives the status and the body of one and the same answer. Two requests could fall on either
    // side of a change and not fit together.
    const auto health = [&] {
        const HttpReply reply = Get(httpPort, "/health");
        return std::pair{reply.status, QJsonDocument::fromJson(reply.body).object()};
    };
    // Reaching 200 first shows that the gateway was healthy, so the failure seen later comes from
    // stopping the broker and not from a slow start.
    QTRY_COMPARE_WITH_TIMEOUT(health().first, 200, 20000);
    QCOMPARE(health().second.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));

    broker.stop();
    // The gateway needs time to notice that the broker is gone. The wait is on broker_connected
    // and not on the status, because in the row with a grace the status stays 200 throughout.
    QTRY_VERIFY_WITH_TIMEOUT(health().second.value(QStringLiteral("broker_connected")) == QJsonValue(false), 20000);
    const auto [status, body] = health();
    QCOMPARE(status, statusWhileAway);
    // The reason is given in both rows. Within the grace the answer is 200 and "ok" but still says
    // that the broker is away, so a monitor can show it before it becomes a failure.
    const QString reason = body.value(QStringLiteral("reason")).toString();
    QVERIFY2(reason.startsWith(QStringLiteral("the broker at 127.0.0.1:%1 is not connected").arg(broker.port())),
             qPrintable(reason));
    QVERIFY2(reason.contains(QStringLiteral("readings wait in the queue")), qPrintable(reason));
    QCOMPARE(body.value(QStringLiteral("status")).toString(),
             statusWhileAway == 200 ? QStringLiteral("ok") : QStringLiteral("failing"));

    // The broker must come back on the same port, since the running gateway knows only the one in
    // its configuration.
    QVERIFY(broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(health().second.value(QStringLiteral("broker_connected")) == QJsonValue(true), 30000);
    QCOMPARE(health().first, 200);
    // Once the broker is back the reason is gone altogether, not left behind as an empty field.
    QVERIFY(!health().second.contains(QStringLiteral("reason")));
}

// In the section texts %1 stands for the path of a secret file, which the test writes only for the
// rows that have it. The page's status differs between the schemes: a browser cannot add a bearer
// token when it opens an address, so the bare page is served without one, while for Basic it shows
// its own login on a 401.
void TestGatewayHttp::authentication_data()
{
    QTest::addColumn<QString>("section");   // [http]'s keys beside the port
    QTest::addColumn<QByteArray>("right");  // the Authorization header that opens it
    QTest::addColumn<QByteArray>("wrong");  // one that does not
    QTest::addColumn<int>("pageWithout");   // the page's status without authentication
    QTest::addColumn<QByteArray>("secret"); // never in the gateway's output

    const QByteArray token = "t0ken-7f3a9c";
    // The wrong token differs from the right one in its last character alone, so a comparison that
    // stops early would let it through.
    QTest::newRow("bearer token from a file") << QStringLiteral("secret-file = %1") << QByteArray("Bearer " + token)
                                              << QByteArray("Bearer t0ken-7f3a9d") << 200 << token;
    // The wrong header carries the right token, but as the password of a Basic login with an empty
    // user. Without a `user` key that scheme must not open the gateway.
    QTest::newRow("bearer token from the environment")
        << QStringLiteral("secret-env = HTTP_TEST_TOKEN") << QByteArray("Bearer " + token)
        << QByteArray("Basic " + QByteArray(":" + token).toBase64()) << 200 << token;
    // Here the password is right and the user is not, so both halves have to be compared.
    QTest::newRow("basic authentication")
        << QStringLiteral("user = plant\nsecret-file = %1")
        << QByteArray("Basic " + QByteArray("plant:" + token).toBase64())
        << QByteArray("Basic " + QByteArray("other:" + token).toBase64()) << 401 << token;
}

void TestGatewayHttp::authentication()
{
    QFETCH(QString, section);
    QFETCH(QByteArray, right);
    QFETCH(QByteArray, wrong);
    QFETCH(int, pageWithout);
    QFETCH(QByteArray, secret);
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead head;
    const int httpPort = FreePort();
    // The gateway inherits the test's environment when it starts, so the variable must be set
    // before that. It is set for the rows that use a file too, where the configuration does not
    // mention it.
    qputenv("HTTP_TEST_TOKEN", secret);
    // The percent sign marks a row that needs the file. For the others no secret is written to
    // disk, and arg is not called on a text that has no place for it.
    const QString keys = section.contains(u'%') ? section.arg(WriteSecret(folder, secret)) : section;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), head.port}}, QStringLiteral("200ms"),
                                      HttpSection(httpPort, keys)));
    gateway.start();
    // Waits with the right header, since the test would otherwise see 401 from a gateway that is
    // ready and could not tell whether the right secret works.
    QTRY_COMPARE_WITH_TIMEOUT(Get(httpPort, "/health", right).status, 200, 20000);

    // The figures, the health, the fleet and the command list ask for the secret in the same way.
    // The page itself is checked after the loop, because there the answer depends on the scheme.
    for (const char* path : {"/metrics", "/health", "/api/fleet", "/api/commands"}) {
        const HttpReply none = Get(httpPort, path);
        QCOMPARE(none.status, 401);
        // HTTP requires a 401 to name the scheme that would be accepted, and a browser shows its
        // login for Basic because of this header.
        QVERIFY2(none.headers.contains("WWW-Authenticate: "), none.headers.constData());
        QVERIFY(!none.body.contains("drav_gateway_"));
        QCOMPARE(Get(httpPort, path, wrong).status, 401);
        // White space around a header's value is not part of it in HTTP, so a trailing blank must
        // not turn a right secret into a wrong one.
        QCOMPARE(Get(httpPort, path, right + ' ').status, 200);
        // One character short must fail for Basic as well. Its user, colon and token are 18 bytes,
        // which make 24 base64 characters without padding, so the character cut off is a real one
        // and not an equals sign.
        QCOMPARE(Get(httpPort, path, right.chopped(1)).status, 401);
    }
    QCOMPARE(Get(httpPort, "/").status, pageWithout);
    QCOMPARE(Get(httpPort, "/", right).status, 200);
    QVERIFY(Get(httpPort, "/metrics", right).body.contains("drav_gateway_head_readings_total{head=\"a\"}"));

    // The gateway is ended before its output is read, so that the search for the secret also
    // covers what it writes on its way out.
    QCOMPARE(gateway.terminate(15000), 0);
    const QString output = gateway.stderrText();
    QVERIFY2(output.contains(QStringLiteral("the HTTP face listens on http://127.0.0.1:%1/").arg(httpPort)),
             qPrintable(output));
    QVERIFY2(!output.contains(QString::fromLatin1(secret)), qPrintable(output));
    // Takes the variable out of the environment that gateways started by later tests would
    // inherit.
    qunsetenv("HTTP_TEST_TOKEN");
}

// With commands on, the page's endpoint runs a command of the table on the head, and refuses what the
// command topic refuses, in its words.
void TestGatewayHttp::commandsFromThePage()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    // Listens on the broker for the results of the commands, which are compared with the HTTP
    // answers further down.
    Subscriber subscriber(broker.port(), false);
    SimHead head;
    const int httpPort = FreePort();
    // No reading of its own for an hour: every frame at the head comes from a command.
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("h"), head.port}}, QStringLiteral("1h"),
                                      HttpSection(httpPort, QStringLiteral("commands = on"))));
    gateway.start();
    // A first frame at the head shows that the gateway has begun to talk to it. Together with the
    // health below it ensures that the frames of the start are over before the counting begins.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected() && !head.sim->frames().empty(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(Get(httpPort, "/health").status, 200, 20000);
    const auto post = [&](const QByteArray& path, const QByteArray& body,
                          const QList<std::pair<QByteArray, QByteArray>>& extra = {}) {
        // JSON is the default type because the endpoint insists on it. `extra` is appended, so a
        // test adds an Origin or another header without repeating the type.
        QList<std::pair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        headers += extra;
        return Request(httpPort, "POST", path, headers, body);
    };

    // The list the page offers is the command table's, without the free command that the file forbids.
    const QJsonObject list = QJsonDocument::fromJson(Get(httpPort, "/api/commands").body).object();
    QVERIFY(list.value(QStringLiteral("enabled")).toBool());
    QStringList names;
    for (const QJsonValue& entry : list.value(QStringLiteral("commands")).toArray())
        names << entry[QStringLiteral("command")].toString();
    // The expected names come from the same command table, so a command added there needs no
    // change here. The list is compared in order, not as a set.
    QStringList expected = drav::HeadCommandNames(drav::CommandFace::Topic).split(QStringLiteral(", "));
    expected.removeAll(QStringLiteral("free"));
    QCOMPARE(names, expected);

    const QList<drav::CommandEntry> metric = drav::PredefinedCommands(drav::kUnitsMetric);
    // Counts what the head has received so far. The later comparison looks at what came after this
    // point, so the frames of the start do not matter.
    const qsizetype before = head.bodies().size();
    // The Origin is the gateway's own address, as a browser sends it from the gateway's page. It
    // must pass, in contrast to the foreign origin near the end of this test.
    const HttpReply done = post("/api/heads/h/command", R"({"id":7,"command":"units","units":"metric"})",
                                {{"Origin", "http://127.0.0.1:" + QByteArray::number(httpPort)}});
    QCOMPARE(done.status, 200);
    const QJsonObject result = QJsonDocument::fromJson(done.body).object();
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), done.body.constData());
    // The id comes back unchanged, so a caller with several commands under way can tell their
    // answers apart.
    QCOMPARE(result.value(QStringLiteral("id")).toInt(), 7);
    QVERIFY(!result.value(QStringLiteral("reply")).toString().isEmpty());
    // Compares the whole rest of the list, so the head must have received exactly one body and it
    // must be the table's command for metric units.
    QCOMPARE(head.bodies().mid(before), QStringList{metric[drav::SetMeasurementUnits].strCmd});

    // Refusals: the same words as the command topic gives for the same request.
    MqttClient::Options options;
    options.port = broker.port();
    options.clientId = QStringLiteral("requester");
    options.user = kUser;
    options.password = kPassword;
    MqttClient requester(options);
    requester.start();
    QTRY_VERIFY_WITH_TIMEOUT(requester.isConnected(), 10000);
    const QString resultTopic = kPrefix + QStringLiteral("/h/result");
    // Four kinds of refusal: a bad argument, an unknown command, the free command that the
    // configuration does not allow, and a request that names no command. The same bytes go out by
    // HTTP and by MQTT.
    for (const QByteArray& request :
         {QByteArray(R"({"command":"units","units":"cubits"})"), QByteArray(R"({"command":"explode"})"),
          QByteArray(R"({"command":"free","body":"X"})"), QByteArray(R"({"units":"metric"})")}) {
        const qsizetype framesBefore = head.bodies().size();
        const HttpReply refused = post("/api/heads/h/command", request);
        QCOMPARE(refused.status, 422);
        const QJsonObject http = QJsonDocument::fromJson(refused.body).object();
        QCOMPARE(http.value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        // The topic keeps the results of earlier rounds, so the wait below is for a count above
        // this one. Waiting for a list that is not empty would end at once with an old result.
        const qsizetype resultsBefore = subscriber.on(resultTopic).size();
        QVERIFY(requester.publish(kPrefix + QStringLiteral("/h/command"), request, 1, false) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.on(resultTopic).size() > resultsBefore, 10000);
        const QString mqttError = subscriber.on(resultTopic).last().value(QStringLiteral("error")).toString();
        QVERIFY(!mqttError.isEmpty());
        QCOMPARE(http.value(QStringLiteral("error")).toString(), mqttError);
        // Two refusals, one by each way in, and still no new frame: the request is turned down
        // before it gets to the head.
        QCOMPARE(head.bodies().size(), framesBefore);
    }
    QCOMPARE(QJsonDocument::fromJson(post("/api/heads/nobody/command", R"({"command":"read"})").body)
                 .object()
                 .value(QStringLiteral("error"))
                 .toString(),
             QStringLiteral("no head is named \"nobody\""));

    // Requests another site's page could make: no JSON type, or another origin. Nothing reaches the head.
    const qsizetype framesBefore = head.bodies().size();
    // A page of another site can post text/plain without asking the browser's permission first,
    // whereas application/json across origins needs a preflight. Insisting on the JSON type closes
    // that way in, so the answer is 415 even though the body is a good command.
    QCOMPARE(
        Request(httpPort, "POST", "/api/heads/h/command", {{"Content-Type", "text/plain"}}, R"({"command":"read"})")
            .status,
        415);
    QCOMPARE(post("/api/heads/h/command", R"({"command":"read"})", {{"Origin", "http://plant.example"}}).status, 403);
    // Browsers set Sec-Fetch-Site themselves and a page's script cannot change it. A request
    // marked cross-site is refused here even though it has no Origin.
    QCOMPARE(post("/api/heads/h/command", R"({"command":"read"})", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
    QCOMPARE(Get(httpPort, "/api/heads/h/command").status, 405);
    // The command is a good one and only the padding makes it too long: 5000 characters beside the
    // rest. The answer must be about the size, not about the content.
    QCOMPARE(
        post("/api/heads/h/command", QByteArray(R"({"command":"read","pad":")") + QByteArray(5000, 'x') + "\"}").status,
        413);
    // A frame sent by mistake would need a moment to arrive, so counting at once would prove
    // nothing.
    QTest::qWait(200);
    QCOMPARE(head.bodies().size(), framesBefore);
    requester.stop();
}

// The [http] section here has a port and nothing more, so this is the default. The refusal must
// come even for a harmless command with the right type.
void TestGatewayHttp::commandsOffRefusePosts()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead head;
    const int httpPort = FreePort();
    GatewayProcess gateway(
        folder.path(),
        ConfigText(broker.port(), {{QStringLiteral("h"), head.port}}, QStringLiteral("1h"), HttpSection(httpPort)));
    gateway.start();
    // The frames of the start must be past before the count is taken, as in commandsFromThePage.
    // With an interval of an hour the gateway adds none of its own while the test runs.
    QTRY_VERIFY_WITH_TIMEOUT(!head.sim->frames().empty(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(Get(httpPort, "/health").status, 200, 20000);
    const qsizetype before = head.bodies().size();
    const HttpReply reply = Request(httpPort, "POST", "/api/heads/h/command", {{"Content-Type", "application/json"}},
                                    R"({"command":"read"})");
    QCOMPARE(reply.status, 403);
    QVERIFY(reply.body.contains("commands are off"));
    // The list can still be read with commands off and says so itself, which lets a page know
    // without first trying a command.
    QVERIFY(!QJsonDocument::fromJson(Get(httpPort, "/api/commands").body)
                 .object()
                 .value(QStringLiteral("enabled"))
                 .toBool());
    // Nothing else takes a POST either.
    QCOMPARE(Request(httpPort, "POST", "/metrics", {{"Content-Type", "application/json"}}, "{}").status, 405);
    QTest::qWait(200);
    QCOMPARE(head.bodies().size(), before);
}

// TLS with a certificate made by openssl for 127.0.0.1: curl that trusts it gets the figures, plain HTTP
// on the same port gets none, and the token still holds.
void TestGatewayHttp::httpsWithCertificate()
{
    QTemporaryDir folder;
    QProcess openssl;
    openssl.setWorkingDirectory(folder.path());
    // A self-signed certificate that serves as its own authority for curl. -nodes leaves the key
    // without a passphrase, which a process without a terminal could not be asked for, and the
    // subjectAltName holds the IP address because that is what a client checks when the URL names
    // an address.
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"),
         QStringLiteral("cert.pem"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead head;
    const int httpPort = FreePort();
    const QByteArray token = "tls-token-5";
    qputenv("HTTP_TEST_TOKEN", token);
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), head.port}}, QStringLiteral("200ms"),
                                      HttpSection(httpPort,
                                                  QStringLiteral("tls = on\ncert-file = %1\nkey-file = %2\n"
                                                                 "secret-env = HTTP_TEST_TOKEN")
                                                      .arg(folder.filePath(QStringLiteral("cert.pem")),
                                                           folder.filePath(QStringLiteral("key.pem"))))));
    gateway.start();
    // Returns the body followed by a line feed and the status, so a test can look at the end for
    // the code and inside for the figures. A connection or certificate that fails gives 000 there,
    // which is neither 200 nor 401.
    const auto curl = [&](const QStringList& extra) {
        QProcess process;
        process.start(QStringLiteral("curl"),
                      QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("-w"),
                                  QStringLiteral("\n%{http_code}"), QStringLiteral("--cacert"),
                                  folder.filePath(QStringLiteral("cert.pem"))}
                          + extra);
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QString url = QStringLiteral("https://127.0.0.1:%1/metrics").arg(httpPort);
    const QStringList bearer{QStringLiteral("-H"),
                             QStringLiteral("Authorization: Bearer ") + QString::fromLatin1(token)};
    // Polled because the gateway needs time to open its port. Success also proves the certificate,
    // since curl trusts this one alone and is not told to skip the check.
    QTRY_VERIFY_WITH_TIMEOUT(curl(bearer + QStringList{url}).endsWith(QStringLiteral("\n200")), 20000);
    QVERIFY(curl(bearer + QStringList{url}).contains(QStringLiteral("drav_gateway_heads 1")));
    // The same request without the token. It gets as far as an HTTP answer, so encryption does not
    // stand in for authentication.
    QVERIFY(curl({url}).endsWith(QStringLiteral("\n401")));
    // The right token over plain HTTP. Status 0 means that no HTTP answer came back at all, so it
    // was not the token that was turned down.
    QCOMPARE(Get(httpPort, "/metrics", "Bearer " + token).status, 0);
    QCOMPARE(gateway.terminate(15000), 0);
    const QString output = gateway.stderrText();
    QVERIFY2(output.contains(QStringLiteral("listens on https://127.0.0.1:%1/").arg(httpPort)), qPrintable(output));
    QVERIFY2(!output.contains(QString::fromLatin1(token)), qPrintable(output));
    qunsetenv("HTTP_TEST_TOKEN");
}

// The page asks for what changed since the version it holds: nothing while nothing moved, the head that
// was stopped once it is lost.
void TestGatewayHttp::fleetSinceAVersion()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead quiet;
    SimHead stopped;
    const int httpPort = FreePort();
    // No reading for an hour: only states move.
    GatewayProcess gateway(
        folder.path(),
        ConfigText(broker.port(), {{QStringLiteral("quiet"), quiet.port}, {QStringLiteral("stopped"), stopped.port}},
                   QStringLiteral("1h"), HttpSection(httpPort)));
    gateway.start();
    const auto fleet
        = [&](const QByteArray& path) { return QJsonDocument::fromJson(Get(httpPort, path).body).object(); };
    // Both heads must be online before the version is taken. One that came online later would
    // count as a change and spoil the empty answer expected below.
    QTRY_COMPARE_WITH_TIMEOUT(
        fleet("/api/fleet").value(QStringLiteral("gateway")).toObject().value(QStringLiteral("heads_online")).toInt(),
        2, 20000);
    const QJsonObject all = fleet("/api/fleet");
    QVERIFY(all.value(QStringLiteral("full")).toBool());
    QCOMPARE(all.value(QStringLiteral("heads")).toArray().size(), 2);
    const QByteArray version = QByteArray::number(all.value(QStringLiteral("version")).toInteger());
    // No head has moved since that version: the interval is an hour, so no reading arrives to
    // change one. The answer is a partial one with an empty list, which tells the page to keep
    // what it has.
    const QJsonObject none = fleet("/api/fleet?since=" + version);
    QVERIFY(!none.value(QStringLiteral("full")).toBool());
    QCOMPARE(none.value(QStringLiteral("heads")).toArray().size(), 0);
    // The gateway's own figures come every time.
    QCOMPARE(none.value(QStringLiteral("gateway")).toObject().value(QStringLiteral("heads")).toInt(), 2);
    // A version this gateway never gave (a page left open across a restart holds one): the whole fleet.
    const QJsonObject unknown
        = fleet("/api/fleet?since=" + QByteArray::number(all.value(QStringLiteral("version")).toInteger() + 1000000));
    // Taking the unknown version for an up-to-date one would leave an old page waiting for changes
    // that never come, with rows from before the restart.
    QVERIFY(unknown.value(QStringLiteral("full")).toBool());
    QCOMPARE(unknown.value(QStringLiteral("heads")).toArray().size(), 2);

    stopped.sim->stop();
    // Asks with the version from before the stop. The answer stays empty until the gateway notices
    // the loss, then names the head.
    QTRY_VERIFY_WITH_TIMEOUT(!fleet("/api/fleet?since=" + version).value(QStringLiteral("heads")).toArray().isEmpty(),
                             20000);
    // The same version is asked for again and still gives the change. Nothing is used up by
    // asking, so several pages can follow the fleet at their own pace.
    const QJsonArray changed = fleet("/api/fleet?since=" + version).value(QStringLiteral("heads")).toArray();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first()[QStringLiteral("name")].toString(), QStringLiteral("stopped"));
    // Any state but online will do, since the gateway tries a lost head again and may be
    // connecting at the moment of the request.
    QVERIFY(changed.first()[QStringLiteral("state")].toString() != u"online");
}

// Clients that open connections and send half a request, or ask for the metrics and never read them, cost
// the heads nothing: the readings go on at their pace meanwhile, and a new client is still answered.
void TestGatewayHttp::hostileClientsDoNotHoldTheHeads()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port(), false);
    SimHead head;
    const int httpPort = FreePort();
    GatewayProcess gateway(
        folder.path(),
        ConfigText(broker.port(), {{QStringLiteral("a"), head.port}}, QStringLiteral("50ms"), HttpSection(httpPort)));
    gateway.start();
    // The readings must flow before the clients come, so that a gap seen later is due to them and
    // not to the start.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() >= 5, 20000);

    std::vector<int> held;
    // Opens a connection, sends the text once and never reads from it. The descriptor is kept
    // whether or not the connection succeeded, so that the loop at the end closes it.
    const auto open = [&](const QByteArray& text, int receiveBuffer) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, because the size of the receive window is settled as the connection
        // is made. With a small one the gateway's answer soon has nowhere to go and stays in the
        // gateway's hands.
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(httpPort));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL);
        held.push_back(fd);
    };
    // Half a request each, and scrapes whose answers are never read.
    for (int i = 0; i < 20; ++i)
        open("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 0);
    // Two requests in one go, and both answers are left lying. The small buffer makes the gateway
    // run into a full connection while it still has something to send.
    for (int i = 0; i < 8; ++i)
        open("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/fleet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             1024);
    // Counted after the clients are in place, so the readings judged below all arrived while the
    // connections were held.
    const qsizetype before = subscriber.readings(QStringLiteral("a")).size();
    // Thirty readings at 50 ms are about 1.5 s of normal running. The limit of 20 s leaves room
    // for a slow machine; the pace itself is checked by the gaps below.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() - before >= 30, 20000);
    QCOMPARE(Get(httpPort, "/health").status, 200);
    // A reading every 50 ms by the readings' own times: no gap near a second, as a held loop would leave.
    const QList<QJsonObject> readings = subscriber.readings(QStringLiteral("a")).mid(before);
    // Starts at 0 and grows to the longest step between neighbours. It uses the times written in
    // the readings, so a delay at the broker or in this test does not count against the gateway.
    qint64 widestGapMs = 0;
    for (qsizetype i = 1; i < readings.size(); ++i)
        widestGapMs
            = qMax(widestGapMs,
                   QDateTime::fromString(readings[i - 1].value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                       .msecsTo(QDateTime::fromString(readings[i].value(QStringLiteral("time")).toString(),
                                                      Qt::ISODateWithMs)));
    // Twenty times the interval. Ordinary jitter stays well below it, while a loop that waits on
    // one of the held clients would go past it.
    QVERIFY2(widestGapMs < 1000, qPrintable(QString::number(widestGapMs)));
    for (const int fd : held)
        ::close(fd);
}

// A few heads as a tablet shows them: each appears with its address, a stopped head turns lost and goes to
// the top, the latest reading moves on, and the search finds a head by name.
void TestGatewayHttp::fleetPageInChromium()
{
    if (const QString missing = PageDriver::Missing(); !missing.isEmpty())
        QFAIL(qPrintable(missing));
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead alpha;
    SimHead beta;
    SimHead gamma;
    const int httpPort = FreePort();
    const QByteArray token = "page-token-31";
    qputenv("HTTP_TEST_TOKEN", token);
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(),
                                      {{QStringLiteral("line1-alpha"), alpha.port},
                                       {QStringLiteral("line1-beta"), beta.port},
                                       {QStringLiteral("line2-gamma"), gamma.port}},
                                      QStringLiteral("300ms"),
                                      HttpSection(httpPort, QStringLiteral("secret-env = HTTP_TEST_TOKEN"))));
    gateway.start();
    QTRY_COMPARE_WITH_TIMEOUT(Get(httpPort, "/health", "Bearer " + token).status, 200, 20000);

    // Created after the gateway and so destroyed before it: the browser goes while the page's
    // server is still there.
    PageDriver page;
    QString error;
    // The second word is the token for the page to use. The page opens without it, but its
    // requests for the fleet would be refused.
    page.ask("open http://127.0.0.1:" + QByteArray::number(httpPort) + "/ " + token, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    page.ask("rows 3", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (const char* name : {"line1-alpha", "line1-beta", "line2-gamma"}) {
        page.ask(QByteArray("state ") + name + " online", &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Taken as the row is drawn, with the texts a person sees, and under "data" the values behind
    // them.
    const QJsonObject beta1 = page.ask("row line1-beta", &error).toObject();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(beta1.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1:%1").arg(beta.port));
    QVERIFY2(beta1.value(QStringLiteral("rtt")).toString().endsWith(QStringLiteral(" ms")),
             qPrintable(beta1.value(QStringLiteral("rtt")).toString()));
    QVERIFY(beta1.value(QStringLiteral("data")).toObject().value(QStringLiteral("values")).toArray().size() > 2);

    // The latest reading moves on without a reload.
    const QString last = beta1.value(QStringLiteral("data")).toObject().value(QStringLiteral("last")).toString();
    QVERIFY(!last.isEmpty());
    // Gives the driver the time just seen, so that it can answer with a row that has moved on from
    // it. Asking for the row twice in quick succession could show the same reading again.
    const QJsonObject beta2 = page.ask("reading line1-beta " + last.toLatin1(), &error).toObject();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonObject row2 = beta2.value(QStringLiteral("row")).toObject();
    // Times in one ISO form sort as text in the order of time, so comparing the strings is enough.
    QVERIFY(row2.value(QStringLiteral("data")).toObject().value(QStringLiteral("last")).toString() > last);
    // The row shows the reading's own clock time, in the browser's 12- or 24-hour form: its minutes and
    // seconds are the same in both.
    const QString shown
        = QDateTime::fromString(row2.value(QStringLiteral("data")).toObject().value(QStringLiteral("last")).toString(),
                                Qt::ISODateWithMs)
              .toLocalTime()
              .toString(QStringLiteral(":mm:ss"));
    QVERIFY2(row2.value(QStringLiteral("time")).toString().contains(shown),
             qPrintable(row2.value(QStringLiteral("time")).toString() + QStringLiteral(" / ") + shown));

    // A stopped head: lost with its reason, and first in the list.
    beta.sim->stop();
    // The row must show the reason along with the state, so that a person at the page learns why
    // the head is gone and not only that it is.
    const QJsonObject lost = page.ask("state line1-beta lost", &error).toObject();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(!lost.value(QStringLiteral("row")).toObject().value(QStringLiteral("reason")).toString().isEmpty(),
             QJsonDocument(lost).toJson().constData());
    QCOMPARE(page.ask("order", &error).toArray().first().toString(), QStringLiteral("line1-beta"));
    QVERIFY(IsPng(page.ask("screenshot " + ShotPath(folder, QStringLiteral("fleet-few.png")).toUtf8(), &error)
                      .toObject()
                      .value(QStringLiteral("path"))
                      .toString()));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Search and the state filter.
    const QJsonObject found = page.ask("filter gamma -", &error).toObject();
    // The filter takes two words, the search text and the state, and a dash leaves one of them
    // open. "gamma" is in the middle of the head's name, so the search cannot be on the beginning
    // alone.
    QCOMPARE(found.value(QStringLiteral("shown")).toArray(), QJsonArray{QStringLiteral("line2-gamma")});
    // The stopped head is the one problem of the three. The search is open again here, so the
    // earlier word must not linger.
    const QJsonObject problems = page.ask("filter - problems", &error).toObject();
    QCOMPARE(problems.value(QStringLiteral("shown")).toArray(), QJsonArray{QStringLiteral("line1-beta")});
    const QJsonObject all = page.ask("filter - -", &error).toObject();
    QCOMPARE(all.value(QStringLiteral("shown")).toArray().size(), 3);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    qunsetenv("HTTP_TEST_TOKEN");
}

// The page's Command dialog: a command of the table reaches the head, a refusal shows the command topic's words.
void TestGatewayHttp::commandFromTheFleetPage()
{
    if (const QString missing = PageDriver::Missing(); !missing.isEmpty())
        QFAIL(qPrintable(missing));
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead head;
    const int httpPort = FreePort();
    // No reading of its own for an hour: every frame at the head comes from the page.
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("press-3"), head.port}}, QStringLiteral("1h"),
                                      HttpSection(httpPort, QStringLiteral("commands = on"))));
    gateway.start();
    QTRY_VERIFY_WITH_TIMEOUT(!head.sim->frames().empty(), 20000);
    PageDriver page;
    QString error;
    page.ask("open http://127.0.0.1:" + QByteArray::number(httpPort) + "/", &error);
    page.ask("state press-3 online", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QList<drav::CommandEntry> metric = drav::PredefinedCommands(drav::kUnitsMetric);
    // Taken after the head is shown online, so what follows in the list comes from the dialog.
    qsizetype before = head.bodies().size();
    const QString done = page.ask("command press-3 units metric", &error).toString();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The text the dialog shows: the word done, and on the next line the reply from the head.
    QVERIFY2(done.startsWith(QStringLiteral("done\nreply: ")), qPrintable(done));
    QCOMPARE(head.bodies().mid(before), QStringList{metric[drav::SetMeasurementUnits].strCmd});

    // Taken anew, since the command that worked has added a frame.
    before = head.bodies().size();
    const QString refused = page.ask("command press-3 units cubits", &error).toString();
    // The full sentence is compared, with the value that was typed in it, so the page must pass on
    // the gateway's words and not a text of its own.
    QCOMPARE(refused, QStringLiteral("refused: units expects inches or metric; \"cubits\" is neither"));
    QCOMPARE(head.bodies().size(), before);
    page.ask("screenshot " + ShotPath(folder, QStringLiteral("fleet-command.png")).toUtf8(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// A thousand heads from one drav-head-sim process: the page's first render, its updates and a search,
// measured in the browser and printed; the main thread is never held long.
void TestGatewayHttp::fleetPageWithAThousandHeads()
{
    if (const QString missing = PageDriver::Missing(); !missing.isEmpty())
        QFAIL(qPrintable(missing));
    constexpr int kHeads = 1000;
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    QProcess sim;
    // Port 0 lets the system choose free ports, which a fixed range of a thousand could not count
    // on. Heads 7 and 300 connect but never answer, and so supply the two problems that the order
    // is checked with.
    sim.start(QStringLiteral(DRAV_HEAD_SIM),
              {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--heads"),
               QString::number(kHeads), QStringLiteral("--quiet"), QStringLiteral("--silent-heads"),
               QStringLiteral("7,300")});
    QList<int> ports;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            while (sim.canReadLine()) {
                const QByteArray line = sim.readLine().trimmed();
                ports << line.mid(line.lastIndexOf(':') + 1).toInt();
            }
            return ports.size() == kHeads;
        }(),
        30000);
    QList<std::pair<QString, int>> heads;
    // Names count from 1 with four digits, so ports[6] belongs to head-0007. That matches the
    // simulator's numbering of its silent heads, and the zeros make the order by name the order by
    // number.
    for (int i = 0; i < kHeads; ++i)
        heads.append({QStringLiteral("head-%1").arg(i + 1, 4, 10, QLatin1Char('0')), ports[i]});
    const int httpPort = FreePort();
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), heads, QStringLiteral("1s"), HttpSection(httpPort)));
    gateway.start();
    // The two silent heads never come online, so 998 is the most that can be expected.
    QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument::fromJson(Get(httpPort, "/api/fleet").body)
                                     .object()
                                     .value(QStringLiteral("gateway"))
                                     .toObject()
                                     .value(QStringLiteral("heads_online"))
                                     .toInt()
                                 >= kHeads - 2,
                             60000);

    PageDriver page;
    QString error;
    page.ask("open http://127.0.0.1:" + QByteArray::number(httpPort) + "/", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonObject first = page.ask("rows 1000", &error).toObject();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const double firstRenderMs
        = first.value(QStringLiteral("times")).toObject().value(QStringLiteral("firstRenderMs")).toDouble();
    // A time that is missing from the answer reads as 0, so this also checks that the browser
    // measured one.
    QVERIFY(firstRenderMs > 0);
    // The silent heads are the problems, and stand first.
    page.ask("state head-0007 lost", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    page.ask("state head-0300 lost", &error);
    const QJsonArray order = page.ask("order", &error).toArray();
    QCOMPARE(order.size(), kHeads);
    // Two lost heads among a thousand: they come before the rest, and between themselves they
    // stand in the order of their names.
    QCOMPARE(order.at(0).toString(), QStringLiteral("head-0007"));
    QCOMPARE(order.at(1).toString(), QStringLiteral("head-0300"));

    const QJsonObject updates = page.ask("updates 5", &error).toObject();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The three maxima start at 0, so an empty list leaves 0. For the long tasks that is the good
    // result: Chromium reports only those over 50 ms.
    double applyMax = 0;
    double fetchMax = 0;
    double longestTask = 0;
    for (const QJsonValue v : updates.value(QStringLiteral("apply")).toArray())
        applyMax = qMax(applyMax, v.toDouble());
    for (const QJsonValue v : updates.value(QStringLiteral("fetchToApplied")).toArray())
        fetchMax = qMax(fetchMax, v.toDouble());
    for (const QJsonValue v : updates.value(QStringLiteral("longTasks")).toArray())
        longestTask = qMax(longestTask, v.toDouble());
    const QJsonObject search = page.ask("filter head-0999 -", &error).toObject();
    QCOMPARE(search.value(QStringLiteral("shown")).toArray(), QJsonArray{QStringLiteral("head-0999")});
    page.ask("filter - -", &error);
    const QString shot = ShotPath(folder, QStringLiteral("fleet-1000.png"));
    page.ask("screenshot " + shot.toUtf8(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(IsPng(shot));
    // Switches the page to the tablet's form, where it must still have a row for each of the
    // thousand heads. The screenshot after it shows that form.
    QCOMPARE(page.ask("tablet", &error).toObject().value(QStringLiteral("rows")).toInt(), kHeads);
    page.ask("screenshot " + ShotPath(folder, QStringLiteral("fleet-1000-tablet.png")).toUtf8(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Printed for a person to judge. Speed depends on the machine, so apart from the first render
    // being above 0 no limit is set on these figures.
    qInfo("fleet page, %d heads: first render %.0f ms after navigation; an update %.1f ms to apply at most, %.1f ms "
          "from fetch to applied at most; a search %.1f ms to drawn; longest main-thread task while updating %.0f ms "
          "(0: none over Chromium's 50 ms)",
          kHeads, firstRenderMs, applyMax, fetchMax, search.value(QStringLiteral("drawnMs")).toDouble(), longestTask);
    // The simulator would otherwise run on until its QProcess is destroyed. The wait lets the
    // process end properly before that.
    sim.kill();
    sim.waitForFinished(10000);
}

// No window is needed, since the browser is a process of its own, but an event loop is: the
// processes and sockets of these tests depend on one.
QTEST_GUILESS_MAIN(TestGatewayHttp)
#include "tst_gatewayhttp.moc"
