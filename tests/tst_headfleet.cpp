// SPDX-License-Identifier: MIT
// The simulated head as a stream of readings during a measurement run, and as a fleet of heads in one
// process: its new options, readings decoded as the console decodes them, heads on consecutive ports or
// on free ports printed by the executable, the reply delay, and heads that misbehave among good ones.
#include "protocol/MeasurementDecode.h"
#include "sim/HeadFleet.h"
#include "sim/HeadOptions.h"
#include "sim/HeadReply.h"
#include "sim/HeadSimulator.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace drav::sim;

namespace {

QByteArray Frame(const QByteArray& body, int digit)
{
    QByteArray text = "\x01" + QByteArray::number(body.size(), 16).toUpper().rightJustified(3, '0')
        + QByteArray::number(digit) + body;
    quint32 sum = 0;
    for (char c : text)
        sum += static_cast<unsigned char>(c);
    return text + QByteArray::number(sum, 16).toUpper().rightJustified(4, '0');
}

// The reply the head gives to a command it echoes: lead byte, SOH, length, digit, body, checksum.
QByteArray Echo(const QByteArray& body, int digit)
{
    return "\x06" + Frame(body, digit);
}

const QByteArray kRemoteOn = Frame("+0001", 1);
const QByteArray kStartRun = Frame("R1000020", 2);
const QByteArray kStopRun = Frame("R0", 3);
const QByteArray kRead = Frame("H42680000", 4);
const QByteArray kMeasurementStart("\x06\x01"
                                   "1120H");

// A plain TCP client standing in for the console. Every wait has a generous limit; nothing depends on
// how fast the head is, only on what comes and in which order.
class Client {
public:
    explicit Client(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<quint16>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(const QByteArray& bytes)
    {
        return ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Everything that arrives within `ms` (or until the stream ends).
    QByteArray readFor(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        QByteArray got;
        while (!ended_) {
            const qint64 left = ms - timer.elapsed();
            if (left <= 0 || !readable(static_cast<int>(left)))
                break;
            got += receive();
        }
        return got;
    }
    // Reads until `count` bytes have come, the stream ends or 10 s pass.
    QByteArray read(qsizetype count)
    {
        QByteArray got;
        while (got.size() < count && !ended_ && readable(10000))
            got += receive(count - got.size());
        return got;
    }
    // Reads until the bytes end with `tail`, the stream ends or 10 s pass.
    QByteArray readThrough(const QByteArray& tail)
    {
        QByteArray got;
        while (!got.endsWith(tail) && !ended_ && readable(10000))
            got += receive(1);
        return got;
    }
    bool readableNow() { return readable(0); }
    bool ended() const { return ended_; }

private:
    bool readable(int ms)
    {
        pollfd wait{fd_, POLLIN, 0};
        return ::poll(&wait, 1, ms) > 0;
    }
    QByteArray receive(qsizetype limit = 65536)
    {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(std::min<qsizetype>(limit, sizeof buffer)), 0);
        if (n <= 0) {
            ended_ = true;
            return {};
        }
        return QByteArray(buffer, n);
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
};

// Cuts a stream of replies the way the console does: L from bytes 2..4, L + 10 bytes a reply.
QByteArrayList CutReplies(const QByteArray& stream, qsizetype* leftOver = nullptr)
{
    QByteArrayList replies;
    qsizetype at = 0;
    while (stream.size() - at >= 5) {
        bool ok = false;
        const qsizetype length = stream.mid(at + 2, 3).toInt(&ok, 16);
        if (!ok || stream.size() - at < length + 10)
            break;
        replies << stream.mid(at, length + 10);
        at += length + 10;
    }
    if (leftOver != nullptr)
        *leftOver = stream.size() - at;
    return replies;
}

qsizetype CountReadings(const QByteArrayList& replies)
{
    return std::count_if(replies.begin(), replies.end(),
                         [](const QByteArray& reply) { return reply.startsWith(kMeasurementStart); });
}

Options ParsedOptions(const QByteArrayList& arguments)
{
    std::vector<std::string> list;
    for (const QByteArray& argument : arguments)
        list.push_back(argument.toStdString());
    const ParsedArguments parsed = ParseArguments(list);
    Options options = parsed.options;
    options.port = 0;
    options.quiet = true;
    return options;
}

// One head, either the single head or a fleet of one: the readings and the delays must not depend on it.
class AnyHead {
public:
    AnyHead(bool fleet, const Options& options)
    {
        if (fleet) {
            fleet_ = std::make_unique<HeadFleet>(options);
            port_ = fleet_->start() ? fleet_->ports().front() : -1;
        } else {
            single_ = std::make_unique<HeadSimulator>(options);
            port_ = single_->start();
        }
    }
    int port() const { return port_; }

private:
    std::unique_ptr<HeadSimulator> single_;
    std::unique_ptr<HeadFleet> fleet_;
    int port_ = -1;
};

// Consecutive ports are not handed out by the system: try a few random first ports until all are free.
std::unique_ptr<HeadFleet> StartOnConsecutivePorts(Options options, int* firstPort)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        options.port = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(20000));
        auto fleet = std::make_unique<HeadFleet>(options);
        if (fleet->start()) {
            *firstPort = options.port;
            return fleet;
        }
    }
    return nullptr;
}

} // namespace

class TestHeadFleet : public QObject {
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void streamReadingRange_data();
    void streamReadingRange();
    void streamsOnlyDuringRun_data();
    void streamsOnlyDuringRun();
    void replyDelayIsLowerBound_data();
    void replyDelayIsLowerBound();
    void headsOnConsecutivePorts();
    void executablePrintsFreePorts();
    void fleetShapesRepliesAsSingleHead_data();
    void fleetShapesRepliesAsSingleHead();
    void fleetFloodComesWhole_data();
    void fleetFloodComesWhole();
    void fleetResetMid();
    void badHeadsLeaveOthersAlone_data();
    void badHeadsLeaveOthersAlone();
    void slowHeadHoldsUpNoOther();
    void closingOneHeadLeavesStreamsOfOthers();
};

void TestHeadFleet::arguments_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("expected"); // "heads rate reply-delay bad-heads"; empty when refused

    QTest::newRow("defaults") << QByteArrayList{} << QByteArray("1 0 0 -");
    QTest::newRow("fleet with everything")
        << QByteArrayList{"--heads", "1000", "--stream", "12.5", "--reply-delay", "40", "--bad-heads", "7,2-4"}
        << QByteArray("1000 12.5 40 7,2,3,4");
    QTest::newRow("fleet on free ports") << QByteArrayList{"--listen", "127.0.0.1:0", "--heads", "4096"}
                                         << QByteArray("4096 0 0 -");
    QTest::newRow("last port 65535") << QByteArrayList{"--listen", "127.0.0.1:65534", "--heads", "2"}
                                     << QByteArray("2 0 0 -");
    QTest::newRow("ports beyond 65535") << QByteArrayList{"--listen", "127.0.0.1:65535", "--heads", "2"}
                                        << QByteArray();
    QTest::newRow("no heads") << QByteArrayList{"--heads", "0"} << QByteArray();
    QTest::newRow("too many heads") << QByteArrayList{"--heads", "4097"} << QByteArray();
    QTest::newRow("bad head beyond the fleet") << QByteArrayList{"--heads", "3", "--bad-heads", "4"} << QByteArray();
    QTest::newRow("bad head 0") << QByteArrayList{"--heads", "3", "--bad-heads", "0"} << QByteArray();
    QTest::newRow("backwards range") << QByteArrayList{"--heads", "9", "--bad-heads", "5-3"} << QByteArray();
    QTest::newRow("trailing comma") << QByteArrayList{"--heads", "9", "--bad-heads", "5,"} << QByteArray();
    QTest::newRow("stream rate 0") << QByteArrayList{"--stream", "0"} << QByteArray();
    QTest::newRow("stream rate negative") << QByteArrayList{"--stream", "-3"} << QByteArray();
    QTest::newRow("stream rate not a number") << QByteArrayList{"--stream", "nan"} << QByteArray();
    QTest::newRow("stream rate too high") << QByteArrayList{"--stream", "100001"} << QByteArray();
    QTest::newRow("reply delay negative") << QByteArrayList{"--reply-delay", "-1"} << QByteArray();
}

void TestHeadFleet::arguments()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, expected);

    std::vector<std::string> list;
    for (const QByteArray& argument : arguments)
        list.push_back(argument.toStdString());
    const ParsedArguments parsed = ParseArguments(list);
    if (expected.isEmpty()) {
        QVERIFY(!parsed.error.empty());
        return;
    }
    QVERIFY2(parsed.error.empty(), parsed.error.c_str());
    QByteArrayList bad;
    for (int head : parsed.options.badHeads)
        bad << QByteArray::number(head);
    QCOMPARE(QByteArray::number(parsed.options.heads) + " " + QByteArray::number(parsed.options.streamRate) + " "
                 + QByteArray::number(parsed.options.replyDelayMs) + " " + (bad.isEmpty() ? "-" : bad.join(',')),
             expected);
}

void TestHeadFleet::streamReadingRange_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<unsigned>("head");
    for (double seconds : {0.0, 7.5, 15.0, 30.0, 45.0, 3600.25})
        for (unsigned head : {0U, 1U, 999U})
            QTest::addRow("%.2f s, head %u", seconds, head) << seconds << head;
}

void TestHeadFleet::streamReadingRange()
{
    QFETCH(double, seconds);
    QFETCH(unsigned, head);

    // Encoded and decoded as the console decodes them: every value finite and within the range.
    const auto number = static_cast<std::uint64_t>(seconds * 10);
    const MeasurementReply reply = BuildMeasurementReply(StreamReading(seconds, number, head));
    const QString text = QString::fromLatin1(QByteArray::fromStdString(reply.bytes).mid(1));
    const auto values = drav::DecodeMeasurement(text,
                                                QStringLiteral("\u0001"
                                                               "1120H"));
    QVERIFY(values.has_value());
    QCOMPARE(values->size(), drav::kMeasurementValueCount);
    for (const drav::MeasurementValue& value : *values) {
        QVERIFY(value.valid);
        QVERIFY(std::isfinite(value.value));
        QVERIFY2(value.value >= 0.0 && value.value <= 2.0, QByteArray::number(value.value).constData());
    }

    // Drift is slow: a tenth of a second later no value has moved by more than 0.01.
    const auto later = StreamReading(seconds + 0.1, number + 1, head);
    const auto now = StreamReading(seconds, number, head);
    for (std::size_t i = 0; i < kMeasurementValueCount; ++i)
        QVERIFY(std::abs(later[i] - now[i]) < 0.01F);
    // ... but it does move: a quarter of a minute later the curve has visibly changed.
    const auto quarter = StreamReading(seconds + 15, number + 150, head);
    float largest = 0;
    for (std::size_t i = 0; i < kMeasurementValueCount; ++i)
        largest = std::max(largest, std::abs(quarter[i] - now[i]));
    QVERIFY2(largest > 0.05F, QByteArray::number(largest).constData());
}

void TestHeadFleet::streamsOnlyDuringRun_data()
{
    QTest::addColumn<bool>("fleet");
    QTest::addColumn<double>("rate");
    QTest::newRow("single head, 100/s") << false << 100.0;
    QTest::newRow("fleet head, 100/s") << true << 100.0;
    QTest::newRow("fleet head, 20/s") << true << 20.0;
    QTest::newRow("single head, no stream") << false << 0.0;
}

void TestHeadFleet::streamsOnlyDuringRun()
{
    QFETCH(bool, fleet);
    QFETCH(double, rate);

    Options options = ParsedOptions({});
    options.streamRate = rate;
    AnyHead head(fleet, options);
    QVERIFY(head.port() > 0);
    Client console(head.port());
    QVERIFY(console.connected());

    // Before the run: the remote-mode reply and nothing else.
    QVERIFY(console.send(kRemoteOn));
    QCOMPARE(console.readFor(300), Echo("+0001", 1));

    QVERIFY(console.send(kStartRun));
    QCOMPARE(console.read(Echo("R1000020", 2).size()), Echo("R1000020", 2));
    QElapsedTimer window;
    window.start();
    QByteArray during = console.readFor(1000);
    QVERIFY(console.send(kStopRun));
    // Readings sent before the head took the stop-run come ahead of its reply; none may follow it.
    during += console.readThrough(Echo("R0", 3));
    const double seconds = static_cast<double>(window.elapsed()) / 1000.0;
    QVERIFY(during.endsWith(Echo("R0", 3)));
    const QByteArray after = console.readFor(400);
    QCOMPARE(after, QByteArray());

    qsizetype leftOver = -1;
    QByteArrayList replies = CutReplies(during, &leftOver);
    QCOMPARE(leftOver, qsizetype{0});
    replies.removeLast(); // the stop-run's reply
    QCOMPARE(CountReadings(replies), replies.size());
    const double expected = rate * seconds;
    QVERIFY2(replies.size() >= qsizetype(expected * 0.3) && replies.size() <= qsizetype(expected * 1.5) + 2,
             qPrintable(QStringLiteral("%1 readings in %2 s at %3/s").arg(replies.size()).arg(seconds).arg(rate)));
    if (rate == 0)
        return;

    QList<double> firstValues;
    for (const QByteArray& reply : replies) {
        const auto values = drav::DecodeMeasurement(QString::fromLatin1(reply.mid(1)),
                                                    QStringLiteral("\u0001"
                                                                   "1120H"));
        QVERIFY(values.has_value());
        QCOMPARE(values->size(), drav::kMeasurementValueCount);
        for (const drav::MeasurementValue& value : *values) {
            QVERIFY(value.valid && std::isfinite(value.value));
            QVERIFY2(value.value >= 0.0 && value.value <= 2.0, qPrintable(value.hex));
        }
        firstValues << values->front().value;
    }
    // Successive readings are not copies of each other.
    QVERIFY(firstValues.size() < 2 || firstValues.front() != firstValues.back());

    // A new run streams again; a new connection starts without a run.
    QVERIFY(console.send(Frame("R1000020", 4)));
    QVERIFY(CountReadings(CutReplies(console.readFor(500))) > 0);
    console.close();
    Client next(head.port());
    QVERIFY(next.connected());
    QVERIFY(next.send(kRemoteOn));
    QCOMPARE(next.readFor(300), Echo("+0001", 1));
}

void TestHeadFleet::replyDelayIsLowerBound_data()
{
    QTest::addColumn<bool>("fleet");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("single head, 150 ms") << false << 150;
    QTest::newRow("fleet head, 150 ms") << true << 150;
    QTest::newRow("fleet head, 400 ms") << true << 400;
}

void TestHeadFleet::replyDelayIsLowerBound()
{
    QFETCH(bool, fleet);
    QFETCH(int, delayMs);

    Options options = ParsedOptions({"--reply-delay", QByteArray::number(delayMs)});
    AnyHead head(fleet, options);
    QVERIFY(head.port() > 0);
    Client console(head.port());
    QVERIFY(console.connected());

    for (int round = 0; round < 2; ++round) {
        QElapsedTimer timer;
        timer.start();
        // A read and a command behind it: the reading comes no earlier than the delay, and first.
        QVERIFY(console.send(Frame("H42680000", 1 + 2 * round) + Frame("D0000", 2 + 2 * round)));
        const QByteArray reading = console.read(284);
        const qint64 took = timer.elapsed();
        QCOMPARE(reading.size(), 284);
        QVERIFY(reading.startsWith(kMeasurementStart));
        QVERIFY2(took >= delayMs, QByteArray::number(took).constData());
        QCOMPARE(console.read(15), Echo("D0000", 2 + 2 * round));
    }
}

void TestHeadFleet::headsOnConsecutivePorts()
{
    int firstPort = 0;
    const auto fleet = StartOnConsecutivePorts(ParsedOptions({"--heads", "4"}), &firstPort);
    QVERIFY(fleet != nullptr);
    QCOMPARE(fleet->ports(), (std::vector<int>{firstPort, firstPort + 1, firstPort + 2, firstPort + 3}));

    // Each head answers its own console, and keeps its own read counter: head 2's first reading is the
    // same as head 1's first, not its second.
    std::vector<std::unique_ptr<Client>> consoles;
    for (int port : fleet->ports()) {
        consoles.push_back(std::make_unique<Client>(port));
        QVERIFY(consoles.back()->connected());
    }
    QVERIFY(consoles[0]->send(Frame("H42680000", 1)));
    const QByteArray firstOfHead1 = consoles[0]->read(284);
    QVERIFY(consoles[0]->send(Frame("H42680000", 2)));
    const QByteArray secondOfHead1 = consoles[0]->read(284);
    QVERIFY(consoles[1]->send(Frame("H42680000", 1)));
    const QByteArray firstOfHead2 = consoles[1]->read(284);
    QVERIFY(firstOfHead1.startsWith(kMeasurementStart));
    QVERIFY(secondOfHead1.startsWith(kMeasurementStart));
    QCOMPARE(firstOfHead2, firstOfHead1);
    QVERIFY(secondOfHead1 != firstOfHead1);

    // Each head checks the sequence digits of its own stream: digit 5 after 1 is wrong on head 3 only.
    QVERIFY(consoles[2]->send(Frame("D0000", 1)));
    QCOMPARE(consoles[2]->read(15), Echo("D0000", 1));
    QVERIFY(consoles[3]->send(Frame("D0000", 5)));
    QCOMPARE(consoles[3]->read(15), Echo("D0000", 5));
    QVERIFY(consoles[2]->send(Frame("D0000", 5)));
    QCOMPARE(consoles[2]->read(18), "\x06" + Frame("NAKD0000", 5));
    for (std::size_t i = 0; i < 4; ++i)
        QCOMPARE(fleet->connectionCount(i), 1);
}

void TestHeadFleet::executablePrintsFreePorts()
{
    const int heads = 6;
    QProcess sim;
    sim.start(QStringLiteral(DRAV_HEAD_SIM),
              {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--heads"),
               QString::number(heads), QStringLiteral("--quiet")});
    QVERIFY(sim.waitForStarted(10000));

    QList<int> ports;
    while (ports.size() < heads) {
        if (!sim.canReadLine())
            QVERIFY2(sim.waitForReadyRead(10000), "the head printed fewer ports than heads");
        while (sim.canReadLine() && ports.size() < heads) {
            const QByteArray line = sim.readLine().trimmed();
            QVERIFY2(line.startsWith("listening on 127.0.0.1:"), line.constData());
            bool ok = false;
            ports << line.mid(line.lastIndexOf(':') + 1).toInt(&ok);
            QVERIFY(ok && ports.back() > 0 && ports.back() <= 65535);
        }
    }
    QCOMPARE(QSet<int>(ports.begin(), ports.end()).size(), heads);

    // Every port accepts a connection and answers on it; all connections are open at once.
    std::vector<std::unique_ptr<Client>> consoles;
    for (int port : ports) {
        consoles.push_back(std::make_unique<Client>(port));
        QVERIFY(consoles.back()->connected());
        QVERIFY(consoles.back()->send(Frame("D0000", 3)));
    }
    for (auto& console : consoles)
        QCOMPARE(console->read(15), Echo("D0000", 3));

    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

void TestHeadFleet::fleetShapesRepliesAsSingleHead_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("send");

    const QByteArray three = kRemoteOn + Frame("D0000", 2) + Frame("H42680000", 3);
    QTest::newRow("plain") << QByteArrayList{} << three;
    QTest::newRow("split 3:5") << QByteArrayList{"--split", "3:5"} << three;
    QTest::newRow("split 40:0") << QByteArrayList{"--split", "40:0"} << three;
    QTest::newRow("byte interval") << QByteArrayList{"--byte-interval", "0"} << kRemoteOn;
    QTest::newRow("pair") << QByteArrayList{"--pair"} << three;
    QTest::newRow("delay") << QByteArrayList{"--delay", "30"} << three;
    QTest::newRow("bad length") << QByteArrayList{"--bad-length"} << three;
    QTest::newRow("close after 2") << QByteArrayList{"--close-after", "2"} << three;
    QTest::newRow("silent, close after 1") << QByteArrayList{"--silent", "--close-after", "1"} << three;
    QTest::newRow("close mid") << QByteArrayList{"--close-mid"} << three;
    QTest::newRow("burst") << QByteArrayList{"--burst", "300K"} << three;
    QTest::newRow("broken frame and setup text")
        << QByteArrayList{"--idle", "30"} << Frame("D0000", 1).replace(10, 1, "9") + "0ABC";
}

void TestHeadFleet::fleetShapesRepliesAsSingleHead()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, send);

    // What the single head sends, byte for byte, is what a head of a fleet sends.
    QByteArrayList got;
    for (bool fleet : {false, true}) {
        AnyHead head(fleet, ParsedOptions(arguments));
        QVERIFY(head.port() > 0);
        Client console(head.port());
        QVERIFY(console.connected());
        QVERIFY(console.send(send));
        // The single head's answer is complete well within a second; then nothing more may come.
        QByteArray bytes = console.readFor(fleet ? 0 : 1000);
        if (fleet) {
            bytes = console.read(got[0].size());
            bytes += console.readFor(150);
        }
        got << bytes;
    }
    QVERIFY(!got[0].isEmpty() || arguments.contains("--silent"));
    QCOMPARE(got[1].size(), got[0].size());
    QCOMPARE(got[1], got[0]);
}

void TestHeadFleet::fleetFloodComesWhole_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("bodyLength");
    QTest::newRow("300 short replies") << 300 << 10;
    // Far more than the head makes ahead of the console's reading: made as the console reads.
    QTest::newRow("20000 measurement replies") << 20000 << 274;
}

void TestHeadFleet::fleetFloodComesWhole()
{
    QFETCH(int, count);
    QFETCH(int, bodyLength);

    HeadFleet fleet(ParsedOptions({"--heads", "2", "--bad-heads", "2", "--flood",
                                   QByteArray::number(count) + ":" + QByteArray::number(bodyLength)}));
    QVERIFY2(fleet.start(), fleet.lastError().c_str());
    Client console(fleet.ports()[1]);
    QVERIFY(console.connected());
    QVERIFY(console.send(kRemoteOn + Frame("D0000", 2)));

    // The first reply, the whole flood in order, then the reply to the command that came behind it.
    const qsizetype floodBytes = qsizetype{count} * (bodyLength + 10);
    const QByteArray got = console.read(15 + floodBytes + 15);
    QCOMPARE(got.left(15), Echo("+0001", 1));
    QCOMPARE(got.right(15), Echo("D0000", 2));
    qsizetype leftOver = -1;
    const QByteArrayList replies = CutReplies(got.mid(15, floodBytes), &leftOver);
    QCOMPARE(leftOver, qsizetype{0});
    QCOMPARE(replies.size(), qsizetype{count});
    for (int i = 0; i < count; ++i) {
        const auto stamp = ReadFloodStamp(replies[i].mid(1).toStdString(), 0);
        QVERIFY(stamp.has_value());
        QCOMPARE(stamp->number, stamp->numberWrapped ? (quint32(i + 1) & 0xFFU) : quint32(i + 1));
    }
    QVERIFY(console.readFor(100).isEmpty());

    // The good head floods nothing.
    Client good(fleet.ports()[0]);
    QVERIFY(good.send(kRemoteOn));
    QCOMPARE(good.readFor(300), Echo("+0001", 1));
}

void TestHeadFleet::fleetResetMid()
{
    HeadFleet fleet(ParsedOptions({"--heads", "1", "--reset-mid"}));
    QVERIFY2(fleet.start(), fleet.lastError().c_str());
    Client console(fleet.ports()[0]);
    QVERIFY(console.connected());
    QVERIFY(console.send(kRemoteOn));
    // The reset may overtake the half reply, so only a prefix is sure to come; then the stream ends.
    const QByteArray got = console.readFor(3000);
    QVERIFY(console.ended());
    QVERIFY(got.size() <= 7);
    QCOMPARE(got, Echo("+0001", 1).left(got.size()));
    // The next console is served from the start again.
    Client next(fleet.ports()[0]);
    QVERIFY(next.send(kRemoteOn));
    QVERIFY(Echo("+0001", 1).startsWith(next.readFor(3000)));
    QTRY_COMPARE_WITH_TIMEOUT(fleet.connectionCount(0), 2, 10000);
}

void TestHeadFleet::badHeadsLeaveOthersAlone_data()
{
    QTest::addColumn<QByteArrayList>("misbehaviour");
    QTest::addColumn<QByteArray>("badReplies"); // what head 2 sends for the three commands
    QTest::addColumn<bool>("badCloses");

    const QByteArray replies = Echo("D0000", 1) + Echo("D0000", 2) + Echo("D0000", 3);
    QTest::newRow("silent") << QByteArrayList{"--silent"} << QByteArray() << false;
    QTest::newRow("close after 1") << QByteArrayList{"--close-after", "1"} << Echo("D0000", 1) << true;
    QTest::newRow("close mid") << QByteArrayList{"--close-mid"} << Echo("D0000", 1).left(7) << true;
    QTest::newRow("bad length") << QByteArrayList{"--bad-length"}
                                << QByteArray(replies).replace(2, 3, "0G2").replace(17, 3, "0G2").replace(32, 3, "0G2")
                                << false;
}

void TestHeadFleet::badHeadsLeaveOthersAlone()
{
    QFETCH(QByteArrayList, misbehaviour);
    QFETCH(QByteArray, badReplies);
    QFETCH(bool, badCloses);

    const QByteArray sent = Frame("D0000", 1) + Frame("D0000", 2) + Frame("D0000", 3);
    const QByteArray good = Echo("D0000", 1) + Echo("D0000", 2) + Echo("D0000", 3);
    HeadFleet fleet(ParsedOptions(QByteArrayList{"--heads", "3", "--bad-heads", "2"} + misbehaviour));
    QVERIFY2(fleet.start(), fleet.lastError().c_str());

    std::vector<std::unique_ptr<Client>> consoles;
    for (int port : fleet.ports()) {
        consoles.push_back(std::make_unique<Client>(port));
        QVERIFY(consoles.back()->connected());
    }
    // The bad head is served first, so a head that held the others up would show.
    QVERIFY(consoles[1]->send(sent));
    QVERIFY(consoles[0]->send(sent));
    QVERIFY(consoles[2]->send(sent));
    QCOMPARE(consoles[0]->read(good.size()), good);
    QCOMPARE(consoles[2]->read(good.size()), good);
    QCOMPARE(consoles[1]->readFor(500), badReplies);
    QCOMPARE(consoles[1]->ended(), badCloses);

    // The good heads go on as before, also after the bad head's console has gone.
    consoles[1]->close();
    QVERIFY(consoles[0]->send(Frame("D0000", 4)));
    QCOMPARE(consoles[0]->read(15), Echo("D0000", 4));
    QVERIFY(consoles[2]->send(kRead));
    QVERIFY(consoles[2]->read(284).startsWith(kMeasurementStart));
}

void TestHeadFleet::slowHeadHoldsUpNoOther()
{
    // Head 1 waits 3 s before each reply; head 2 must answer meanwhile.
    HeadFleet fleet(ParsedOptions({"--heads", "2", "--bad-heads", "1", "--delay", "3000"}));
    QVERIFY2(fleet.start(), fleet.lastError().c_str());
    Client slow(fleet.ports()[0]);
    Client quick(fleet.ports()[1]);
    QVERIFY(slow.connected() && quick.connected());

    QVERIFY(slow.send(kRemoteOn));
    QVERIFY(quick.send(kRemoteOn + Frame("H42680000", 2)));
    QCOMPARE(quick.read(15), Echo("+0001", 1));
    QVERIFY(quick.read(284).startsWith(kMeasurementStart));
    QVERIFY(!slow.readableNow()); // still held back by its own delay
    QCOMPARE(slow.read(15), Echo("+0001", 1));
}

void TestHeadFleet::closingOneHeadLeavesStreamsOfOthers()
{
    HeadFleet fleet(ParsedOptions({"--heads", "3", "--stream", "50"}));
    QVERIFY2(fleet.start(), fleet.lastError().c_str());
    std::vector<std::unique_ptr<Client>> consoles;
    for (int port : fleet.ports()) {
        consoles.push_back(std::make_unique<Client>(port));
        QVERIFY(consoles.back()->connected());
        QVERIFY(consoles.back()->send(kStartRun));
    }
    for (auto& console : consoles)
        QCOMPARE(console->read(Echo("R1000020", 2).size()), Echo("R1000020", 2));
    QVERIFY(CountReadings(CutReplies(consoles[0]->readFor(300))) > 0);

    // Head 2's console goes in the middle of its stream; heads 1 and 3 stream on, and head 2 takes a
    // new console, which has no run until it starts one.
    consoles[1]->close();
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        consoles[i]->readFor(100); // what came meanwhile, possibly cut mid-reply
        const QByteArray more = consoles[i]->readFor(600);
        QVERIFY2(more.count(kMeasurementStart) > 5, QByteArray::number(i).constData());
    }
    Client again(fleet.ports()[1]);
    QVERIFY(again.connected());
    QVERIFY(again.send(kRemoteOn));
    QCOMPARE(again.readFor(300), Echo("+0001", 1));
    QTRY_COMPARE_WITH_TIMEOUT(fleet.connectionCount(1), 2, 10000);
    QCOMPARE(fleet.connectionCount(0), 1);
}

QTEST_GUILESS_MAIN(TestHeadFleet)
#include "tst_headfleet.moc"
