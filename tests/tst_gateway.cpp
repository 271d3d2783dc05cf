// SPDX-License-Identifier: MIT
// drav-gateway as a service runs: the gateway process against Debian's mosquitto (started here on a free
// port with a generated configuration that requires a password), simulated heads in this process, and a
// subscriber in this process (the gateway's own MQTT client class over libmosquitto). The readings'
// values are checked against the simulated head's own curve, not against the console's decoder.
#include "GatewayRig.h"
#include "gateway/DiskQueue.h"
#include "gateway/GatewayConfig.h"
#include "gateway/MqttClient.h"
#include "protocol/CommandTable.h"
#include "sim/HeadReply.h"
#include "sim/HeadSimulator.h"
#include "sim/LoopbackPeer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>

using drav::gateway::DiskQueue;
using drav::gateway::MqttClient;

using namespace gatewayrig;

// Tests the gateway in two ways. ParseConfig and DiskQueue are called directly in this process,
// while the other tests start the gateway as a process of its own, with a broker and simulated
// heads around it, and judge it by what reaches a subscriber, what the heads received, what it
// writes to stderr and its exit code. Those tests either build their broker, heads and gateway as
// locals in a temporary folder or have startRig put them into m_rig. Qt Test calls cleanup after a
// test function and after a data row, and cleanup keeps m_rig only while commands is the running
// function, so its rows work one after another on the same head and must count from what was there
// before them.
class TestGateway : public QObject {
    Q_OBJECT
private slots:
    void configErrors_data();
    void configErrors();
    void headAddressForms_data();
    void headAddressForms();
    void checkConfigProcess();
    void queueKeepsRecordsAndCutsTornTail_data();
    void queueKeepsRecordsAndCutsTornTail();
    void queueDropsOldestWhenFull();
    void queueSyncsTheFolderOfEverySegment();
    void queueKeepsSegmentsWhenTheCursorCannotBeWritten();
    void readingsFromSeveralHeads();
    void eachHeadHoldsOneDescriptor();
    void brokerRestartLosesNothing();
    void killedGatewayLosesAtMostTheLastSecond();
    void badHeadsDoNotDelayGoodOnes();
    void fullDiskPublishesFromMemory();
    void floodingHeadIsBoundedByItsRate();
    void commands_data();
    void commands();
    void commandDuringCleanlinessIsRefused();
    void voltageDuringARun();
    void burstReachesTheHeadOneAtATime();
    void readResultCarriesValues();
    void startRunWaitsForRemoteMode();
    void nanAndInfinitiesAreSpeltAsDravSpellsThem();
    void headThatSendsNoReadingSaysSo();
    void wrongBrokerPassword();
    void logLinesWhenEnabled();
    void tlsWithCaFile();
    void cleanup();

private:
    // The commands table shares one broker, head and gateway across its rows.
    struct CommandRig {
        // Members are destroyed in reverse order, so the subscriber goes first, then the gateway,
        // the head and the broker, and the folder last. Declared anywhere else, the folder would
        // be deleted while the processes that were given its path still use it.
        QTemporaryDir folder;
        std::unique_ptr<Broker> broker;
        std::unique_ptr<SimHead> head;
        std::unique_ptr<GatewayProcess> gateway;
        std::unique_ptr<Subscriber> subscriber;
    };
    // Null until startRig has run. The commands rows test this pointer to find out whether the rig
    // has to be built.
    std::unique_ptr<CommandRig> m_rig;
    bool startRig(drav::sim::Options headOptions = {});
};

void TestGateway::cleanup()
{
    // The QByteArray makes this a comparison of the text; two plain char pointers would be
    // compared by address. After the last commands row the rig is still there, and the startRig of
    // the next test replaces it.
    if (QTest::currentTestFunction() != QByteArray("commands"))
        m_rig.reset();
}

void TestGateway::configErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message"); // "" for a good file

    const QString head = QStringLiteral("[head a]\naddress = 127.0.0.1\nport = 10001\n");
    QTest::newRow("good, with comments") << QStringLiteral("# a comment\n; another\n[broker]\nhost = 10.0.0.5\n\n")
            + head << QString();
    // The configuration the package installs has no head yet: the gateway starts and waits.
    QTest::newRow("no heads, accepted") << QStringLiteral("[broker]\nport = 1883\n") << QString();
    QTest::newRow("unknown section") << QStringLiteral("[brokers]\n") + head
                                     << QStringLiteral("f.conf:1: unknown section [brokers]");
    QTest::newRow("unknown key") << head + QStringLiteral("speed = 3\n")
                                 << QStringLiteral("f.conf:4: unknown key \"speed\" in this section");
    QTest::newRow("backlog rate, accepted") << QStringLiteral("[gateway]\nbacklog-rate = 5000\n") + head << QString();
    QTest::newRow("backlog rate of nothing") << QStringLiteral("[gateway]\nbacklog-rate = 0\n")
            + head << QStringLiteral("f.conf:2: backlog-rate must be a whole number from 1 to 10000000, not \"0\"");
    QTest::newRow("port out of range") << QStringLiteral("[broker]\nport = 70000\n")
            + head << QStringLiteral("f.conf:2: port must be a whole number from 1 to 65535, not \"70000\"");
    QTest::newRow("head port not a number")
        << QStringLiteral("[head a]\naddress = 127.0.0.1\nport = 10x\n")
        << QStringLiteral("f.conf:3: port must be a whole number from 1 to 65535, not \"10x\"");
    // The address consists of digits and dots, which are legal characters in a host name too. The
    // row demands that it is refused all the same and does not slip through as a name, because 256
    // is beyond what an IPv4 part can hold.
    QTest::newRow("address not an address")
        << QStringLiteral("[head a]\naddress = 10.0.0.256\nport = 1\n")
        << QStringLiteral("f.conf:2: address must be a host name, an IPv4 or an IPv6 address, not \"10.0.0.256\"");
    QTest::newRow("address with a blank") << QStringLiteral("[head a]\naddress = head 7\nport = 1\n")
                                          << QStringLiteral("f.conf:2: address must be a host name, an IPv4 or an "
                                                            "IPv6 address, not \"head 7\"");
    // Brackets are accepted around an IPv6 address only; headAddressForms has the row where they
    // are taken off.
    QTest::newRow("IPv4 address in brackets")
        << QStringLiteral("[head a]\naddress = [10.0.0.7]\nport = 1\n")
        << QStringLiteral("f.conf:2: address must be a host name, an IPv4 or an IPv6 address, not \"[10.0.0.7]\"");
    QTest::newRow("head without port") << QStringLiteral("[head a]\naddress = 127.0.0.1\n[head b]\n")
                                       << QStringLiteral("f.conf:1: head \"a\" has no port");
    QTest::newRow("head name twice") << head + head
                                     << QStringLiteral("f.conf:4: head \"a\" is already defined on line 1");
    // The section has neither address nor port, so the row also shows that the name is judged
    // first: the message is about the name and not about the missing keys.
    QTest::newRow("reserved head name")
        << QStringLiteral("[head gateway]\n")
        << QStringLiteral("f.conf:1: head name \"gateway\" is reserved for the gateway's own topics");
    QTest::newRow("head name with a slash")
        << QStringLiteral("[head a/b]\n")
        << QStringLiteral(
               "f.conf:1: head name \"a/b\" must be 1 to 64 letters, digits, \"_\", \".\" or \"-\", starting with a letter or digit");
    QTest::newRow("key twice") << QStringLiteral("[broker]\nport = 1\nport = 2\n") + head
                               << QStringLiteral("f.conf:3: \"port\" is given twice in this section");
    QTest::newRow("key outside a section")
        << QStringLiteral("port = 1\n") + head << QStringLiteral("f.conf:1: \"port\" is outside any section");
    QTest::newRow("not key = value") << QStringLiteral("[broker]\nhost\n") + head
                                     << QStringLiteral("f.conf:2: expected \"key = value\", a [section] or a comment");
    QTest::newRow("bad interval")
        << head + QStringLiteral("interval = fast\n")
        << QStringLiteral(
               "f.conf:4: interval must be a duration from 10 ms to 86400000 ms (\"250ms\", \"2s\", \"5min\"), not \"fast\"");
    QTest::newRow("bad switch") << QStringLiteral("[gateway]\npublish-log = maybe\n") + head
                                << QStringLiteral("f.conf:2: publish-log must be on or off, not \"maybe\"");
    QTest::newRow("qos 3") << QStringLiteral("[gateway]\nqos = 3\n") + head
                           << QStringLiteral("f.conf:2: qos must be a whole number from 0 to 2, not \"3\"");
    QTest::newRow("prefix with wildcard")
        << QStringLiteral("[gateway]\nprefix = a/#\n") + head
        << QStringLiteral(
               "f.conf:2: prefix \"a/#\" must be topic levels without \"+\", \"#\", empty levels or a leading or trailing \"/\"");
    QTest::newRow("password in the file")
        << QStringLiteral("[broker]\npassword = x\n") + head
        << QStringLiteral(
               "f.conf:2: the password is never written in this file: name a file (password-file) or an environment variable (password-env) that holds it");
    QTest::newRow("tls without CA") << QStringLiteral("[broker]\ntls = on\n") + head
                                    << QStringLiteral("f.conf:5: tls is on but no ca-file is given");
    QTest::newRow("queue limit too small")
        << QStringLiteral("[gateway]\nqueue-limit = 1K\n") + head
        << QStringLiteral("f.conf:2: queue-limit must be a size from 64K to 1024G (\"512M\", \"1G\"), not \"1K\"");
    QTest::newRow("unclosed section") << QStringLiteral("[broker\n") + head
                                      << QStringLiteral("f.conf:1: a section header must end with \"]\"");
}

// The second argument of ParseConfig is only the name the messages begin with; no file of that
// name is opened for these rows, as the text is passed in directly. The last comparison ties the
// two results together: a configuration is there exactly when no message is expected, so a parser
// that reports an error and still returns a configuration fails.
void TestGateway::configErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    const drav::gateway::ConfigResult result = drav::gateway::ParseConfig(text, QStringLiteral("f.conf"));
    QCOMPARE(result.error, message);
    QCOMPARE(result.config.has_value(), message.isEmpty());
}

// A head's address as its driver gets it: a name, IPv4 or IPv6, an IPv6 address without its brackets.
void TestGateway::headAddressForms_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("passedOn");

    QTest::newRow("IPv4") << QStringLiteral("10.0.0.7") << QStringLiteral("10.0.0.7");
    QTest::newRow("host name") << QStringLiteral("head-7.line2.plant") << QStringLiteral("head-7.line2.plant");
    QTest::newRow("IPv6") << QStringLiteral("fd00::7") << QStringLiteral("fd00::7");
    QTest::newRow("IPv6 in brackets") << QStringLiteral("[fd00::7]") << QStringLiteral("fd00::7");
}

void TestGateway::headAddressForms()
{
    QFETCH(QString, address);
    QFETCH(QString, passedOn);
    const drav::gateway::ConfigResult result = drav::gateway::ParseConfig(
        QStringLiteral("[head a]\naddress = %1\nport = 10001\n").arg(address), QStringLiteral("f.conf"));
    // Leaves the test when there is no configuration, so the next line does not dereference an
    // empty optional.
    QVERIFY2(result.config.has_value(), qPrintable(result.error));
    QCOMPARE(result.config->heads.first().address, passedOn);
}

// Runs the gateway program three times through one QProcess: with a bad file, with a good file and
// the password variable set, and with the same good file and the variable missing. The two
// GatewayProcess objects are not started here; only the configuration path they provide is used.
void TestGateway::checkConfigProcess()
{
    QTemporaryDir folder;
    // A bad file: refused with its line, exit status 3, and nothing is started (no state folder).
    GatewayProcess bad(folder.path(), QStringLiteral("[broker]\nport = 0\n[head a]\naddress = 127.0.0.1\nport = 1\n"));
    QProcess process;
    // STATE_DIRECTORY is the variable systemd sets for a service with a state directory. Pointing
    // it into the temporary folder lets the test see whether the gateway created anything there
    // before it gave up.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("STATE_DIRECTORY"), folder.filePath(QStringLiteral("state")));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(DRAV_GATEWAY), {QStringLiteral("--config"), bad.configPath()});
    // The exit code and the collected stderr mean something only once the process has ended, so a
    // run that hangs or does not start must fail here first.
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 3);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("drav-gateway: %1:2: port must be a whole number from 1 to 65535, not \"0\"\n")
                 .arg(bad.configPath()));
    QVERIFY(!QDir(folder.filePath(QStringLiteral("state"))).exists());

    // A good file with --check-config: exit 0, nothing started either. The password is named by a
    // variable that is not set: refused, and the message names the variable, never a password.
    GatewayProcess good(folder.path(), ConfigText(1883, {{QStringLiteral("a"), 1}}, QStringLiteral("1s")));
    environment.insert(QStringLiteral("GATEWAY_TEST_PASSWORD"), kPassword);
    // QProcess holds a copy of the environment. A change to the local object has no effect on the
    // next start until it is set again, which is why this call follows the insert here and the
    // remove further down.
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(DRAV_GATEWAY),
                  {QStringLiteral("--config"), good.configPath(), QStringLiteral("--check-config")});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!QDir(folder.filePath(QStringLiteral("state"))).exists());
    environment.remove(QStringLiteral("GATEWAY_TEST_PASSWORD"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(DRAV_GATEWAY),
                  {QStringLiteral("--config"), good.configPath(), QStringLiteral("--check-config")});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 3);
    QCOMPARE(
        QString::fromUtf8(process.readAllStandardError()),
        QStringLiteral(
            "drav-gateway: the environment variable GATEWAY_TEST_PASSWORD that should hold the password is not set\n"));
}

void TestGateway::queueKeepsRecordsAndCutsTornTail_data()
{
    QTest::addColumn<int>("cutBytes"); // bytes taken off the end of the segment after 10 records
    QTest::addColumn<int>("kept");
    // A record is 8 header bytes and its data ("record N", 8 bytes): 16 bytes each.
    QTest::newRow("intact") << 0 << 10;
    // Ten records make 160 bytes. With one byte cut, 159 are left: nine whole records (144 bytes)
    // and a tenth with its 8 header bytes but only 7 of its 8 data bytes, which must not be handed
    // out.
    QTest::newRow("last data byte torn") << 1 << 9;
    QTest::newRow("only a header left") << 8 << 9;
    // 148 bytes are left, which is nine records and 4 bytes, too few even to read a length and a
    // checksum from.
    QTest::newRow("half a header left") << 12 << 9;
    QTest::newRow("whole last record gone") << 16 << 9;
    // 136 bytes are left, eight records and half a ninth. The cut goes through a record boundary,
    // and still only the tail after the last whole record is lost.
    QTest::newRow("one and a half records gone") << 24 << 8;
}

// Writes ten records, acknowledges three, closes the queue and shortens its segment file, then
// opens it again the way a restart after a crash would. A record counts as kept only if it is
// whole, and the cursor and the indexes must agree with what was kept.
void TestGateway::queueKeepsRecordsAndCutsTornTail()
{
    QFETCH(int, cutBytes);
    QFETCH(int, kept);
    QTemporaryDir folder;
    QString error;
    QString segment;
    {
        // The inner block ends the life of this queue before the file is cut. A queue still open
        // would go on with its own idea of where the segment ends.
        DiskQueue queue;
        // The limit of 1 MiB is far above the 160 bytes written, so the records share one segment
        // and taking the first file found below is enough.
        QVERIFY2(queue.open(folder.path(), 1 << 20, &error), qPrintable(error));
        for (int i = 0; i < 10; ++i)
            QVERIFY(queue.append(QStringLiteral("record %1").arg(i).toUtf8(), &error));
        // Three are published and acknowledged: the cursor survives the restart.
        for (int i = 0; i < 3; ++i)
            queue.acknowledge(queue.next()->index);
        // Brings the cursor to disk, so that the reopened queue can start at record 3 and does not
        // hand out the acknowledged ones again.
        queue.sync();
        segment = QDir(folder.path()).entryInfoList({QStringLiteral("segment-*")}).first().filePath();
    }
    QFile file(segment);
    QVERIFY(file.resize(file.size() - cutBytes));
    // A damaged byte in the middle of the last record's data fails its checksum the same way.
    DiskQueue queue;
    QList<QByteArray> visited;
    // The last argument is called for the records found while opening, those already acknowledged
    // included. That is why visited is compared with kept, whereas the hand-out below yields three
    // fewer.
    QVERIFY(queue.open(folder.path(), 1 << 20, &error, [&](const DiskQueue::Record& r) { visited << r.data; }));
    QCOMPARE(visited.size(), kept);
    QCOMPARE(queue.cursor(), quint64(3));
    // end is the index after the last record, so with 9 kept records (0 to 8) it is 9.
    QCOMPARE(queue.end(), quint64(kept));
    QList<QByteArray> handed;
    // next moves on by itself and gives nothing once the last record has been handed out. With 9
    // kept, the loop collects records 3 to 8, six of them, and none is acknowledged by that.
    while (const auto record = queue.next())
        handed << record->data;
    QCOMPARE(handed.size(), kept - 3);
    QCOMPARE(handed.first(), QByteArray("record 3"));
    // A broker lost with all of them out: they come again, in order, from the first not acknowledged.
    queue.acknowledge(3);
    // Sets the hand-out back to the cursor. Records up to the last are out at this point, record 3
    // has just been acknowledged, and so record 4 is the first to come again.
    queue.rewind();
    QCOMPARE(queue.next()->data, QByteArray("record 4"));
    // New records go on from the kept ones.
    QVERIFY(queue.append("new", &error));
    // The new record takes the index after the last kept one. With one byte cut that is index 9,
    // the very index the torn record had, so no gap arises in the numbering.
    QCOMPARE(queue.end(), quint64(kept + 1));
}

// Overfills the queue and checks that the size limit holds, that the oldest records are the ones
// to go, and that dropped and pending together still account for all 200 appends, before and after
// reopening.
void TestGateway::queueDropsOldestWhenFull()
{
    QTemporaryDir folder;
    QString error;
    DiskQueue queue;
    const qint64 limit = 64 << 10; // segments of 16 KiB
    QVERIFY(queue.open(folder.path(), limit, &error));
    // With its 8 header bytes a record takes 1000 bytes on disk. The 200 appended below need
    // 200,000 bytes and the limit is 65,536, so at most 65 of them can remain.
    const QByteArray data(1000 - 8, 'x');
    for (int i = 0; i < 200; ++i)
        QVERIFY(queue.append(data, &error));
    QVERIFY(queue.bytes() <= limit);
    // Nothing was acknowledged: every record beyond what fits was dropped, oldest first, and counted.
    QCOMPARE(queue.dropped() + queue.pending(), quint64(200));
    QVERIFY(queue.dropped() > 0);
    const auto first = queue.next();
    QVERIFY(first);
    // Indexes are not reassigned when records are dropped. With 60 records pending, for example,
    // the first one handed out must be number 140, and it is the oldest that was kept.
    QCOMPARE(first->index, quint64(200) - queue.pending());
    // Writes the state out before a second queue object reads the same folder. The count of
    // dropped records must come back with it, or the sum below would fall short of 200.
    queue.sync();
    DiskQueue reopened;
    QVERIFY(reopened.open(folder.path(), limit, &error));
    QCOMPARE(reopened.dropped() + reopened.pending(), quint64(200));
}

// A new file's name is durable on Linux only once its folder has been synced as well. Without
// that, a power cut could leave a segment whose data was synced but which no longer appears in the
// folder.
void TestGateway::queueSyncsTheFolderOfEverySegment()
{
    QTemporaryDir folder;
    QString error;
    DiskQueue queue;
    QVERIFY(queue.open(folder.path(), 64 << 10, &error)); // segments of 16 KiB
    // Opening an empty folder already makes the first segment, and its name is the first to be
    // synced.
    QCOMPARE(queue.folderSyncs(), quint64(1));
    const QByteArray data(1000 - 8, 'x');
    // The first segment, then one made at each rollover: every new name is synced into its folder.
    for (int i = 0; i < 40; ++i)
        QVERIFY(queue.append(data, &error));
    // A segment of 16,384 bytes takes 16 records of 1000 bytes, so 40 records need three segments
    // (16, 16 and 8). The 40,000 bytes stay below the limit of 65,536, so no segment is dropped,
    // and the number present equals the number made, which the next comparison relies on.
    QVERIFY(queue.segmentCount() >= 3);
    QCOMPARE(queue.folderSyncs(), quint64(queue.segmentCount()));
}

// Checks the order of two steps in sync: a segment may be deleted only after the cursor that
// declares it finished is on disk. The other way round, a crash between the two would leave a
// cursor pointing into a segment that is gone.
void TestGateway::queueKeepsSegmentsWhenTheCursorCannotBeWritten()
{
    QTemporaryDir folder;
    QString error;
    const QByteArray data(1000 - 8, 'x');
    {
        DiskQueue queue;
        QVERIFY(queue.open(folder.path(), 1 << 20, &error)); // segments of 128 KiB
        // 300 records of 1000 bytes with 131,072 bytes to a segment give 131, 131 and 38 records,
        // hence three segments. The total of 300,000 bytes is well below the 1 MiB limit, so
        // nothing is dropped for lack of room.
        for (int i = 0; i < 300; ++i)
            QVERIFY(queue.append(data, &error));
        const int segments = queue.segmentCount();
        QVERIFY(segments >= 3);
        // The 200 acknowledged records cover the first segment completely (records 0 to 130) and
        // the second only in part, so there is one segment that may be deleted and two that must
        // stay.
        for (int i = 0; i < 200; ++i)
            queue.acknowledge(queue.next()->index);
        // A folder in the cursor's place: the cursor cannot be written. The acknowledged segments stay,
        // since nothing on disk says they are done, and the failure is reported.
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("cursor/in-the-way")));
        QVERIFY(!queue.sync(&error));
        QVERIFY2(error.contains(QStringLiteral("cursor")), qPrintable(error));
        // Same count as before the acknowledgements: the failed write of the cursor has held back
        // the deletion.
        QCOMPARE(queue.segmentCount(), segments);
        // Once it can be written, they go.
        QVERIFY(QDir(folder.filePath(QStringLiteral("cursor"))).removeRecursively());
        QVERIFY2(queue.sync(&error), qPrintable(error));
        QVERIFY(queue.segmentCount() < segments);
    }
    // A fresh queue object knows only what is on disk. It must find the cursor at 200, written by
    // the second sync, and the remaining 300 - 200 = 100 records.
    DiskQueue reopened;
    QVERIFY(reopened.open(folder.path(), 1 << 20, &error));
    QCOMPARE(reopened.cursor(), quint64(200));
    QCOMPARE(reopened.pending(), quint64(100));
}

void TestGateway::readingsFromSeveralHeads()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    // The subscriber has to be connected before the gateway starts. Otherwise the first readings
    // could be published with nobody listening, and the check that the sequence numbers begin at 0
    // would fail. The other tests that look for gaps wait here for the same reason.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a, b, c;
    GatewayProcess gateway(
        folder.path(),
        ConfigText(broker.port(),
                   {{QStringLiteral("a"), a.port}, {QStringLiteral("b"), b.port}, {QStringLiteral("c"), c.port}},
                   QStringLiteral("100ms")));
    gateway.start();
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(head).size() >= 8, qPrintable(gateway.stderrText()), 15000);

    // UTC with exactly three digits of milliseconds, as in 2024-01-31T12:00:05.040Z. The pattern
    // is anchored at both ends, so a time with an offset or without the fraction does not pass.
    static const QRegularExpression isoTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        const QList<QJsonObject> readings = subscriber.readings(head);
        for (int i = 0; i < readings.size(); ++i) {
            const QJsonObject& r = readings[i];
            QCOMPARE(r.value(QStringLiteral("head")).toString(), head);
            // Consecutive from 0: the state folder is new.
            QCOMPARE(r.value(QStringLiteral("seq")).toInteger(), i);
            QVERIFY2(isoTime.match(r.value(QStringLiteral("time")).toString()).hasMatch(),
                     qPrintable(r.value(QStringLiteral("time")).toString()));
            QVERIFY(r.value(QStringLiteral("round_trip_us")).toInteger() > 0);
            // The i-th read of this head: the simulated head's curve for its i-th read, as it sent it. The
            // head puts a checksum digit into the lowest bits of value 33, so that one is compared loosely.
            const auto expected = drav::sim::MeasurementCurve(unsigned(i));
            const QJsonArray values = r.value(QStringLiteral("values")).toArray();
            QCOMPARE(values.size(), 34);
            // Each value is written as the shortest text of the float the head sent (0.1, not the
            // 0.10000000149011612 of its double), and reads back as that very float.
            for (int v = 0; v < 33; ++v) {
                // Two comparisons are needed. For a float of 0.1 the exact double
                // 0.10000000149011612 would still pass the one that casts back to float, but it
                // differs from the double read from the text 0.1, so the first comparison notices
                // a value that was written too long.
                char text[32];
                const char* end = std::to_chars(std::begin(text), std::end(text), expected[size_t(v)]).ptr;
                QCOMPARE(values[v].toDouble(),
                         std::strtod(std::string(text, std::size_t(end - text)).c_str(), nullptr));
                QCOMPARE(float(values[v].toDouble()), expected[size_t(v)]);
            }
            QVERIFY(std::abs(values[33].toDouble() - double(expected[33])) < 1e-5);
        }
    }
    // The log topic is off by default.
    QVERIFY(subscriber.payloads(kPrefix + QStringLiteral("/a/log")).isEmpty());
    QVERIFY(!subscriber.on(kPrefix + QStringLiteral("/a/status")).isEmpty());
    QCOMPARE(subscriber.on(kPrefix + QStringLiteral("/a/status")).last().value(QStringLiteral("state")).toString(),
             QStringLiteral("online"));

    // SIGTERM: the heads leave remote mode, statuses "stopped", exit 0 within 10 s.
    const int framesBefore = int(a.sim->frames().size());
    QCOMPARE(gateway.terminate(10000), 0);
    const QStringList bodies = a.bodies();
    QVERIFY(bodies.size() > framesBefore);
    QCOMPARE(bodies.last(), drav::PredefinedCommands(drav::kUnitsInches)[drav::RemoteModeOff].strCmd);
    // The status travels through the broker and may arrive after the process has ended, so it is
    // waited for. It was published before the exit, since nothing could send it afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(
        subscriber.on(kPrefix + QStringLiteral("/c/status")).last().value(QStringLiteral("state")).toString(),
        QStringLiteral("stopped"), 5000);
    // Looks at the very last message received, on whatever topic. The gateway's own status must
    // come after those of the heads, and it is the bare word offline, not a JSON object.
    QTRY_VERIFY_WITH_TIMEOUT(!subscriber.messages.empty()
                                 && subscriber.messages.back().topic == kPrefix + QStringLiteral("/gateway/status")
                                 && subscriber.messages.back().payload == "offline",
                             5000);
}

// A fleet of 10,000 heads has to fit in 20,000 descriptors: a connected head costs its socket and nothing
// more (the receiver's room wake-up only for a head that outruns the gateway).
void TestGateway::eachHeadHoldsOneDescriptor()
{
    // Large enough to stand out from the descriptors the process needs anyway. With 40 heads, one
    // descriptor each leaves room for up to 39 others below the bound of 80, while two each would
    // reach 80 from the heads alone.
    constexpr int kHeads = 40;
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    std::vector<std::unique_ptr<SimHead>> sims;
    QList<std::pair<QString, int>> heads;
    for (int i = 0; i < kHeads; ++i) {
        sims.push_back(std::make_unique<SimHead>());
        heads.append({QStringLiteral("h%1").arg(i), sims.back()->port});
    }
    GatewayProcess gateway(folder.path(), ConfigText(broker.port(), heads, QStringLiteral("100ms")));
    gateway.start();
    // Two readings from a head prove that it is connected. Counting earlier could miss sockets not
    // yet opened and give a number that is too low.
    for (const auto& head : heads)
        QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(head.first).size() >= 2, qPrintable(gateway.stderrText()), 15000);
    const QString fds = QStringLiteral("/proc/%1/fd").arg(gateway.pid());
    // The entries of this folder are links whose targets, such as socket:[1234], are not paths
    // that exist. QDir lists such broken links only when the System filter is given, so without it
    // the sockets, which are what is being counted, would be left out.
    const qsizetype open = QDir(fds).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    // The rest of the process (broker socket, queue files, event loop, signals) is far below one per head.
    QVERIFY2(open > kHeads, qPrintable(QStringLiteral("%1 descriptors").arg(open)));
    qInfo("%lld descriptors for %d heads", qint64(open), kHeads);
    QVERIFY2(open < 2 * kHeads, qPrintable(QStringLiteral("%1 descriptors for %2 heads").arg(open).arg(kHeads)));
    QCOMPARE(gateway.terminate(10000), 0);
}

// Stops the broker under a running gateway, lets the heads be read for a while, starts the broker
// again and checks that the sequence numbers have no gap and arrive in ascending order. The frames
// recorded at head a serve as the measure of how many reads have taken place.
void TestGateway::brokerRestartLosesNothing()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a, b;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}, {QStringLiteral("b"), b.port}},
                                      QStringLiteral("100ms")));
    gateway.start();
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() >= 5, 15000);

    broker.stop();
    // At 100 ms between readings, the 25 further frames waited for below mean about two and a half
    // seconds without a broker.
    const int readsBefore = int(a.sim->frames().size());
    // The heads keep reading while the broker is away: the readings wait in the queue.
    QTRY_VERIFY_WITH_TIMEOUT(int(a.sim->frames().size()) >= readsBefore + 25, 15000);
    // The gateway's configuration was written with the port of the first start and is not written
    // again, so the broker has to come back on that same port.
    QVERIFY(broker.start());
    // Counts what has been read up to now, including what waits in the queue. Asking for five more
    // than this makes sure that readings taken after the return arrive too. The count of head a is
    // used for b as well, because both are read at the same interval.
    const int readsAtRestart = int(a.sim->frames().size());
    // Everything taken while it was away arrives, and new readings after it.
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b")})
        QTRY_VERIFY2_WITH_TIMEOUT(CheckSeqs(subscriber.readings(head)).firstSeen.size() >= readsAtRestart + 5,
                                  qPrintable(gateway.stderrText()), 20000);

    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b")}) {
        const SeqCheck check = CheckSeqs(subscriber.readings(head));
        QVERIFY2(check.conflict.isEmpty(), qPrintable(check.conflict));
        QVERIFY2(Missing(check.firstSeen).isEmpty(), qPrintable(head));
        QVERIFY2(Ascending(check.firstSeen), qPrintable(head));
    }
}

// Kills the gateway while readings pile up on disk, then starts a second process on the same
// folder. Readings that were not yet synced may be lost, but what arrives must not contradict
// itself, and the loss is held to one second's worth.
void TestGateway::killedGatewayLosesAtMostTheLastSecond()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a, b;
    // Kept in a variable because both processes must run with the same text, port included.
    const QString config = ConfigText(broker.port(), {{QStringLiteral("a"), a.port}, {QStringLiteral("b"), b.port}},
                                      QStringLiteral("50ms"));
    {
        GatewayProcess gateway(folder.path(), config);
        gateway.start();
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() >= 20, 15000);
        // The broker goes, so that readings pile up in the queue; the gateway is killed while they do.
        broker.stop();
        // About 30 readings per head come in during 1.5 s at 50 ms. That is more than the 20 that
        // may be missing later, so the test can pass only if part of this backlog had reached the
        // disk before the kill.
        QTest::qWait(1500);
        gateway.kill();
    }
    const QString stateFolder = folder.filePath(QStringLiteral("state"));
    QVERIFY(QDir(stateFolder).exists(QStringLiteral("queue")));
    QVERIFY(broker.start());
    GatewayProcess again(folder.path(), config);
    again.start();
    // Waits for the line on stderr and not for readings, so that the number of reads is taken when
    // the new process is known to be connected.
    QTRY_VERIFY_WITH_TIMEOUT(again.stderrText().contains(QStringLiteral("connected to the broker")), 15000);
    const int readsAtRestart = int(a.sim->frames().size());
    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b")})
        QTRY_VERIFY2_WITH_TIMEOUT(CheckSeqs(subscriber.readings(head)).firstSeen.size() >= readsAtRestart,
                                  qPrintable(again.stderrText()), 20000);

    for (const QString& head : {QStringLiteral("a"), QStringLiteral("b")}) {
        const SeqCheck check = CheckSeqs(subscriber.readings(head));
        QVERIFY2(check.conflict.isEmpty(), qPrintable(check.conflict));
        // At 20 readings a second, a second is 20 readings at most.
        const QList<quint64> missing = Missing(check.firstSeen);
        QVERIFY2(missing.size() <= 20, qPrintable(QStringLiteral("%1: %2 missing").arg(head).arg(missing.size())));
    }
    // The new process says at its start that it found a backlog. Without this check the test could
    // not tell a resumed queue from one that began empty.
    QVERIFY(again.stderrText().contains(QStringLiteral("readings from before are waiting in the queue")));
}

// Puts six heads that misbehave, each in its own way, between two good ones and checks three
// things: the bad ones are reported with the right reason, they are tried without end, and the
// good ones keep their pace.
void TestGateway::badHeadsDoNotDelayGoodOnes()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead good1, good2;
    drav::sim::Options silentOptions;
    silentOptions.silent = true;
    SimHead silent(silentOptions);
    drav::sim::Options garbageOptions;
    garbageOptions.garbage = true;
    SimHead garbage(garbageOptions);
    drav::sim::Options closingOptions;
    closingOptions.closeAfter = 3;
    SimHead closing(closingOptions);
    drav::sim::Options closeMidOptions;
    closeMidOptions.closeMid = true;
    SimHead closeMid(closeMidOptions);
    // A head that takes the connection but never reads from it.
    const drav::sim::LoopbackListener notReading = drav::sim::ListenOnLoopback(4);
    // Only a number: no socket listens there, so a connect is refused at once.
    const int refusing = FreePort();

    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(),
                                      {{QStringLiteral("good1"), good1.port},
                                       {QStringLiteral("silent"), silent.port},
                                       {QStringLiteral("garbage"), garbage.port},
                                       {QStringLiteral("closing"), closing.port},
                                       {QStringLiteral("closemid"), closeMid.port},
                                       {QStringLiteral("notreading"), notReading.port},
                                       {QStringLiteral("refusing"), refusing},
                                       {QStringLiteral("good2"), good2.port}},
                                      QStringLiteral("100ms")));
    gateway.start();
    const auto lastStatus = [&](const QString& head) {
        const QList<QJsonObject> statuses = subscriber.on(kPrefix + u'/' + head + QStringLiteral("/status"));
        return statuses.isEmpty() ? QJsonObject() : statuses.last();
    };
    // Searches the whole history of the head. The gateway connects again after a loss, so by the
    // time of the check the last status may already be a different one.
    const auto sawLost = [&](const QString& head, const QString& reason) {
        for (const QJsonObject& s : subscriber.on(kPrefix + u'/' + head + QStringLiteral("/status")))
            if (s.value(QStringLiteral("state")).toString() == u"lost"
                && s.value(QStringLiteral("reason")).toString().contains(reason))
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(sawLost(QStringLiteral("silent"), QStringLiteral("no reply from the head within 1 s")),
                             15000);
    QTRY_VERIFY_WITH_TIMEOUT(sawLost(QStringLiteral("notreading"), QStringLiteral("no reply from the head within 1 s")),
                             15000);
    QTRY_VERIFY_WITH_TIMEOUT(sawLost(QStringLiteral("closing"), QStringLiteral("The head closed the connection.")),
                             15000);
    QTRY_VERIFY_WITH_TIMEOUT(sawLost(QStringLiteral("closemid"), QStringLiteral("The head closed the connection.")),
                             15000);
    QTRY_VERIFY_WITH_TIMEOUT(sawLost(QStringLiteral("refusing"), QStringLiteral("cannot connect: Connection refused")),
                             15000);
    // Keep going until each bad head has been lost twice or more (so their reconnects happen too).
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("good1")).size() >= 40, 20000);
    // A head that sends garbage between its replies does not count as lost: its status stays
    // online and its readings arrive, as the next check shows.
    QCOMPARE(lastStatus(QStringLiteral("garbage")).value(QStringLiteral("state")).toString(), QStringLiteral("online"));
    QVERIFY(subscriber.readings(QStringLiteral("garbage")).size() >= 10);

    // The good heads never waited for the bad ones: with a reading every 100 ms and a reply limit of 1 s,
    // a head that held up the loop would leave a gap of a second or more between two good readings.
    for (const QString& head : {QStringLiteral("good1"), QStringLiteral("good2")}) {
        const QList<QJsonObject> readings = subscriber.readings(head);
        const SeqCheck check = CheckSeqs(readings);
        QVERIFY(Missing(check.firstSeen).isEmpty());
        qint64 largestGapMs = 0;
        for (int i = 1; i < readings.size(); ++i) {
            const QDateTime before
                = QDateTime::fromString(readings[i - 1].value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
            const QDateTime after
                = QDateTime::fromString(readings[i].value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
            largestGapMs = qMax(largestGapMs, before.msecsTo(after));
        }
        // The bound lies between the two cases to be told apart: about 100 ms between readings
        // when nothing holds them up, and at least 1000 ms if a good head had to sit through the
        // reply limit of a bad one. The times compared are those written in the readings, so delay
        // in the broker does not count.
        QVERIFY2(largestGapMs < 800, qPrintable(QStringLiteral("%1: a gap of %2 ms").arg(head).arg(largestGapMs)));
    }
    ::close(notReading.fd);
}

void TestGateway::fullDiskPublishesFromMemory()
{
    // A small tmpfs of its own, filled up, as the state folder: a mount namespace of the gateway's own
    // (unshare, as root or in a user namespace), so nothing outside it is touched.
    QProcess probe;
    // Tries out beforehand whether this machine lets the user make a user and mount namespace at
    // all. Where that is forbidden, as in some containers, the test is skipped and does not fail.
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rm"), QStringLiteral("true")});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("no mount namespace can be made here (unshare -rm)");
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a;
    const QString state = folder.filePath(QStringLiteral("full"));
    // The existence of this file is the signal to free the disk. It lies beside the state folder
    // and not in it, because the tmpfs mounted there is visible only inside the gateway's
    // namespace and this process could not create a file on it.
    const QString clear = folder.filePath(QStringLiteral("clear"));
    QVERIFY(QDir().mkpath(state));
    // Only writes the configuration. The gateway itself is started by the script below, so start
    // is not called on this object.
    GatewayProcess config(folder.path(),
                          ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("50ms"),
                                     QStringLiteral("state-folder = %1").arg(state)));
    // dd has no count and stops when the 256 KiB are used up; that error is expected, so its
    // output is thrown away and the script goes on. The loop in the background waits for the
    // signal file and then deletes the filler. exec replaces the shell with the gateway, which
    // keeps the process number, so the signals sent to gateway.processId() reach the gateway and
    // not a shell around it.
    const QString script = QStringLiteral("mount -t tmpfs -o size=256k tmpfs '%1' || exit 9; "
                                          "dd if=/dev/zero of='%1/fill' bs=4k 2>/dev/null; "
                                          "(while [ ! -e '%2' ]; do sleep 0.05; done; rm -f '%1/fill') & "
                                          "exec '%3' --config '%4'")
                               .arg(state, clear, QStringLiteral(DRAV_GATEWAY), config.configPath());
    QProcess gateway;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GATEWAY_TEST_PASSWORD"), kPassword);
    gateway.setProcessEnvironment(environment);
    gateway.start(QStringLiteral("unshare"),
                  {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    QVERIFY(gateway.waitForStarted(10000));
    // A failed check leaves nothing running: the gateway and the shell's waiting loop end with the test.
    const auto end = qScopeGuard([&] {
        // Also ends the waiting loop in the background, which would otherwise outlive a test that
        // failed before it gave the signal.
        QFile(clear).open(QIODevice::WriteOnly);
        if (gateway.state() != QProcess::NotRunning) {
            ::kill(pid_t(gateway.processId()), SIGKILL);
            gateway.waitForFinished(10000);
        }
    });
    QByteArray log;
    // Reading stderr empties the buffer of the QProcess, so the pieces are collected in log. The
    // checks that count how often a message was given need the text from the beginning.
    const auto logText = [&] {
        log += gateway.readAllStandardError();
        return QString::fromUtf8(log);
    };
    // Started on a full disk with the broker up: the live readings arrive, and the error is said once.
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() >= 40, qPrintable(logText()), 15000);
    QCOMPARE(logText().count(QStringLiteral("readings cannot be queued on disk")), 1);
    // The file of sequence numbers lies on the same full disk. Whether its write fails depends on
    // the moment, but its message must not be repeated either.
    QVERIFY(logText().count(QStringLiteral("cannot write the sequence file")) <= 1);
    QVERIFY(!logText().contains(QStringLiteral("a reading could not be queued")));
    // Room again: said once, and the readings go on through the disk queue.
    QFile(clear).open(QIODevice::WriteOnly);
    QTRY_VERIFY2_WITH_TIMEOUT(logText().contains(QStringLiteral("the queue on disk takes readings again")),
                              qPrintable(logText()), 15000);
    // The 20 readings waited for next are counted from here, after the queue was reported to work
    // again, so they are known to be new ones.
    const qsizetype before = subscriber.readings(QStringLiteral("a")).size();
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("a")).size() >= before + 20, 15000);
    // The count is still 1 after the recovery, so the disk was not given up a second time.
    QCOMPARE(logText().count(QStringLiteral("readings cannot be queued on disk")), 1);
    // Nothing lost or out of order across the two ways.
    const SeqCheck check = CheckSeqs(subscriber.readings(QStringLiteral("a")));
    QVERIFY2(check.conflict.isEmpty(), qPrintable(check.conflict));
    QVERIFY(Missing(check.firstSeen).isEmpty());
    QVERIFY(Ascending(check.firstSeen));
    ::kill(pid_t(gateway.processId()), SIGTERM);
    QVERIFY(gateway.waitForFinished(10000));
    QCOMPARE(gateway.exitCode(), 0);
}

// One head pours out replies far above its allowed rate while two ordinary heads run beside it.
// The surplus must be dropped and counted, and the ordinary heads must not notice.
void TestGateway::floodingHeadIsBoundedByItsRate()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    // After its first reply the head sends valid measurement replies nobody asked for, as fast as it can.
    drav::sim::Options floodOptions;
    floodOptions.floodCount = 2'000'000;
    floodOptions.floodBodyLength = drav::sim::kMeasurementBodyLength;
    floodOptions.record = false;
    SimHead flood(floodOptions);
    SimHead good1, good2;
    // The extra key belongs to one head only, so it is put into the finished text right after that
    // head's interval. The head's port makes the replaced text unique. If the wording of the
    // generated text changed, nothing would be replaced and the limit would be missing.
    const QString config
        = ConfigText(broker.port(),
                     {{QStringLiteral("flood"), flood.port},
                      {QStringLiteral("good1"), good1.port},
                      {QStringLiteral("good2"), good2.port}},
                     QStringLiteral("100ms"))
              .replace(QStringLiteral("port = %1\ninterval = 100ms\n").arg(flood.port),
                       QStringLiteral("port = %1\ninterval = 100ms\nmax-reading-rate = 50\n").arg(flood.port));
    GatewayProcess gateway(folder.path(), config);
    // Started before the gateway, so the measured time is rather too long than too short and the
    // bound computed from it is not too tight.
    QElapsedTimer clock;
    clock.start();
    gateway.start();
    const QString droppedTopic = kPrefix + QStringLiteral("/flood/dropped");
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.on(droppedTopic).size() >= 3, qPrintable(gateway.stderrText()), 15000);
    // Thirty readings at 100 ms take about three seconds, so the flood has gone on for several
    // seconds before anything is counted.
    for (const QString& head : {QStringLiteral("good1"), QStringLiteral("good2")})
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(head).size() >= 30, 15000);
    const qint64 elapsedMs = clock.elapsed();
    // The flood's readings are published up to the head's rate (a second's worth may come at once), and
    // the rest are counted on its dropped topic.
    const qsizetype published = subscriber.readings(QStringLiteral("flood")).size();
    // The division drops the fraction of a second; one of the two added seconds makes up for that
    // and the other for the burst allowed at the start. After 3200 ms, for example, the bound is
    // 50 * (3 + 2) = 250 readings.
    QVERIFY2(published <= 50 * (elapsedMs / 1000 + 2),
             qPrintable(QStringLiteral("%1 in %2 ms").arg(published).arg(elapsedMs)));
    // At least one second's worth has to come through: the limit thins the readings out but does
    // not shut the head off.
    QVERIFY(published >= 50);
    qint64 counted = 0;
    for (const QJsonObject& note : subscriber.on(droppedTopic)) {
        QCOMPARE(note.value(QStringLiteral("rate")).toInteger(), 50);
        counted += note.value(QStringLiteral("over_rate")).toInteger();
    }
    // More must have been dropped than published, which shows that the head really did outrun its
    // rate and that the bound above was put to the test.
    QVERIFY2(counted > published, qPrintable(QStringLiteral("%1 counted, %2 published").arg(counted).arg(published)));
    QVERIFY(gateway.stderrText().contains(QStringLiteral("flood: the head sends more than 50 readings/s")));
    // The good heads were not held up: no reading missing, none a second late.
    for (const QString& head : {QStringLiteral("good1"), QStringLiteral("good2")}) {
        const QList<QJsonObject> readings = subscriber.readings(head);
        QVERIFY(Missing(CheckSeqs(readings).firstSeen).isEmpty());
        qint64 largestGapMs = 0;
        for (int i = 1; i < readings.size(); ++i)
            largestGapMs = qMax(
                largestGapMs,
                QDateTime::fromString(readings[i - 1].value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                    .msecsTo(QDateTime::fromString(readings[i].value(QStringLiteral("time")).toString(),
                                                   Qt::ISODateWithMs)));
        QVERIFY2(largestGapMs < 800, qPrintable(QStringLiteral("%1: a gap of %2 ms").arg(head).arg(largestGapMs)));
    }
    QCOMPARE(gateway.terminate(10000), 0);
}

// Builds a fresh rig in m_rig, in place of any earlier one, and returns true only when the head is
// ready for a command. False means that the broker did not start or that one of the two waits ran
// out after 15 s.
bool TestGateway::startRig(drav::sim::Options headOptions)
{
    m_rig = std::make_unique<CommandRig>();
    m_rig->broker = std::make_unique<Broker>(m_rig->folder.path());
    if (!m_rig->broker->start())
        return false;
    m_rig->subscriber = std::make_unique<Subscriber>(m_rig->broker->port(), false);
    m_rig->head = std::make_unique<SimHead>(headOptions);
    // No reading of its own for an hour: every frame at the head comes from a command.
    m_rig->gateway = std::make_unique<GatewayProcess>(
        m_rig->folder.path(),
        ConfigText(m_rig->broker->port(), {{QStringLiteral("h"), m_rig->head->port}}, QStringLiteral("1h")));
    m_rig->gateway->start();
    // Connected, and the remote-mode frame answered.
    return QTest::qWaitFor(
               [&] { return m_rig->subscriber->client->isConnected() && m_rig->head->sim->frames().size() >= 1; },
               15000)
        && QTest::qWaitFor(
               [&] {
                   // The frame that sets remote mode must be at the head and the status must say
                   // online before a test starts counting. Otherwise that frame could turn up
                   // among those of the first command.
                   const QList<QJsonObject> s = m_rig->subscriber->on(kPrefix + QStringLiteral("/h/status"));
                   return !s.isEmpty() && s.last().value(QStringLiteral("state")).toString() == u"online";
               },
               15000);
}

// A refused request has an empty list of frames, which states that nothing at all may reach the
// head for it. The expected frames are taken from the command table, so a row says which entry is
// sent without repeating its bytes.
void TestGateway::commands_data()
{
    QTest::addColumn<QString>("head");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("correlation");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("frames"); // the bodies that reach the head

    const QList<drav::CommandEntry> inches = drav::PredefinedCommands(drav::kUnitsInches);
    const QList<drav::CommandEntry> metric = drav::PredefinedCommands(drav::kUnitsMetric);
    const QString h = QStringLiteral("h");
    QTest::newRow("read") << h << QByteArray(R"({"id":1,"command":"read"})") << QByteArray() << true << QString()
                          << QStringList{inches[drav::Read].strCmd};
    QTest::newRow("voltage") << h << QByteArray(R"({"id":2,"command":"voltage"})") << QByteArray() << true << QString()
                             << QStringList{inches[drav::TempVoltage].strCmd};
    QTest::newRow("black") << h << QByteArray(R"({"id":3,"command":"black"})") << QByteArray() << true << QString()
                           << QStringList{inches[drav::StandardizeBlack].strCmd};
    QTest::newRow("white") << h << QByteArray(R"({"id":"w","command":"white"})") << QByteArray() << true << QString()
                           << QStringList{inches[drav::StandardizeWhite].strCmd};
    QTest::newRow("green") << h << QByteArray(R"({"id":5,"command":"green"})") << QByteArray() << true << QString()
                           << QStringList{inches[drav::StandardizeGreen].strCmd};
    QTest::newRow("start-run") << h << QByteArray(R"({"id":6,"command":"start-run"})") << QByteArray() << true
                               << QString() << QStringList{inches[drav::StartRun].strCmd};
    QTest::newRow("stop-run") << h << QByteArray(R"({"id":7,"command":"stop-run"})") << QByteArray() << true
                              << QString() << QStringList{inches[drav::StopRun].strCmd};
    // The label is taken from the table, so the row keeps working if the wording there changes. It
    // is also the row that carries correlation data, which must come back unchanged with the
    // result.
    QTest::newRow("predefined by label, with correlation data")
        << h
        << QStringLiteral(R"({"id":8,"command":"predefined","label":"%1"})")
               .arg(inches[drav::Capabilities].strName)
               .toUtf8()
        << QByteArray("corr-8") << true << QString() << QStringList{inches[drav::Capabilities].strCmd};
    QTest::newRow("unknown label") << h << QByteArray(R"({"id":9,"command":"predefined","label":"Make Coffee"})")
                                   << QByteArray() << false
                                   << QStringLiteral("no predefined command is labelled \"Make Coffee\"")
                                   << QStringList{};
    // The JSON breaks off in the middle. No id can be read from it, so the test leaves the id in
    // the result unchecked for this row.
    QTest::newRow("bad JSON") << h << QByteArray(R"({"id":10,"command":)") << QByteArray() << false
                              << QStringLiteral("the request is not JSON") << QStringList{};
    QTest::newRow("not an object") << h << QByteArray("[1,2]") << QByteArray() << false
                                   << QStringLiteral("the request is not a JSON object") << QStringList{};
    // The result is expected below the name that was asked for, even though no such head exists,
    // because that is the only place where the requester would look for it.
    QTest::newRow("unknown head") << QStringLiteral("nobody") << QByteArray(R"({"id":12,"command":"read"})")
                                  << QByteArray() << false << QStringLiteral("no head is named \"nobody\"")
                                  << QStringList{};
    QTest::newRow("unknown command") << h << QByteArray(R"({"id":13,"command":"explode"})") << QByteArray() << false
                                     << QStringLiteral("unknown command \"explode\"") << QStringList{};
    QTest::newRow("no command") << h << QByteArray(R"({"id":14})") << QByteArray() << false
                                << QStringLiteral("the request has no \"command\" string") << QStringList{};
    QTest::newRow("free while refused") << h << QByteArray(R"({"id":15,"command":"free","body":"H00000000"})")
                                        << QByteArray() << false << QStringLiteral("free commands are not allowed")
                                        << QStringList{};
    // The padding alone is 5000 bytes, above the limit of 4096. The rest is a valid read command,
    // so it is the size and nothing else that gets it refused.
    QTest::newRow("oversized") << h
                               << QByteArray(R"({"id":16,"command":"read","pad":")") + QByteArray(5000, 'x')
            + QByteArray(R"("})")
                               << QByteArray() << false << QStringLiteral("the request is larger than 4096 bytes")
                               << QStringList{};
    QTest::newRow("units without units") << h << QByteArray(R"({"id":17,"command":"units"})") << QByteArray() << false
                                         << QStringLiteral("units expects inches|metric") << QStringList{};
    QTest::newRow("units bad value") << h << QByteArray(R"({"id":18,"command":"units","units":"cubits"})")
                                     << QByteArray() << false
                                     << QStringLiteral("units expects inches or metric; \"cubits\" is neither")
                                     << QStringList{};
    // The one row whose frame comes from the metric table. It stands last, so no row after it has
    // to reckon with a head that was switched to metric.
    QTest::newRow("units metric") << h << QByteArray(R"({"id":19,"command":"units","units":"metric"})") << QByteArray()
                                  << true << QString() << QStringList{metric[drav::SetMeasurementUnits].strCmd};
}

// Sends one request per row and checks the result message and the frames at the head. The rig
// still holds the messages and frames of earlier rows, so both are counted before the request and
// only what is new is looked at.
void TestGateway::commands()
{
    QFETCH(QString, head);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, correlation);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QStringList, frames);
    if (!m_rig)
        QVERIFY(startRig());
    CommandRig& rig = *m_rig;
    const qsizetype framesBefore = rig.head->bodies().size();
    const QString resultTopic = kPrefix + u'/' + head + QStringLiteral("/result");
    // Waiting for more results than this keeps a result of an earlier row from being taken for the
    // answer to this request.
    const qsizetype resultsBefore = rig.subscriber->on(resultTopic).size();
    // The request goes through a client of its own (MQTT 5, for the correlation data).
    MqttClient::Options options;
    options.port = rig.broker->port();
    // The rows use the same client id one after another. A broker drops an existing connection
    // when its id connects again, so the client is stopped at the end of the row.
    options.clientId = QStringLiteral("requester");
    options.user = kUser;
    options.password = kPassword;
    MqttClient requester(options);
    requester.start();
    QTRY_VERIFY_WITH_TIMEOUT(requester.isConnected(), 10000);
    // Set up before the publish call, so the signal cannot be missed however soon it comes.
    QSignalSpy published(&requester, &MqttClient::published);
    QVERIFY(requester.publish(kPrefix + u'/' + head + QStringLiteral("/command"), request, 1, false, correlation) > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!published.isEmpty(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(rig.subscriber->on(resultTopic).size() > resultsBefore,
                              qPrintable(rig.gateway->stderrText()), 10000);
    const QJsonObject result = rig.subscriber->on(resultTopic).last();
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), ok);
    QVERIFY2(result.value(QStringLiteral("error")).toString().contains(error),
             qPrintable(result.value(QStringLiteral("error")).toString()));
    const QJsonDocument parsed = QJsonDocument::fromJson(request);
    // An oversized request is not read at all, so it has no id to give back.
    if (parsed.isObject() && request.size() <= 4096)
        QCOMPARE(result.value(QStringLiteral("id")), parsed.object().value(QStringLiteral("id")));
    if (!correlation.isEmpty()) {
        // Searches from the newest message backwards. The raw message is needed because the JSON
        // objects used above do not contain the correlation data. The reference stays valid since
        // no event loop runs, and so no message is added, before it is compared.
        const Received& last = [&]() -> const Received& {
            for (auto it = rig.subscriber->messages.rbegin(); it != rig.subscriber->messages.rend(); ++it)
                if (it->topic == resultTopic)
                    return *it;
            return rig.subscriber->messages.back();
        }();
        QCOMPARE(last.correlationData, correlation);
    }
    if (ok) {
        QVERIFY(!result.value(QStringLiteral("reply")).toString().isEmpty());
        QVERIFY(result.value(QStringLiteral("round_trip_us")).toInteger() > 0);
    }
    // The frames at the head: exactly those of the command, nothing for a refused request. A short wait
    // lets a frame that should not have gone show itself.
    QTest::qWait(ok ? 0 : 200);
    // Compares contents and order of the frames that came after framesBefore, so an extra frame
    // fails just as a missing one does.
    QCOMPARE(rig.head->bodies().mid(framesBefore), frames);
    requester.stop();
}

// Runs the cleanliness test once by itself to learn its frames, then again with a read requested
// in the middle. The second run must produce the very same frames, which shows that the refused
// read left no trace at the head.
void TestGateway::commandDuringCleanlinessIsRefused()
{
    QVERIFY(startRig());
    CommandRig& rig = *m_rig;
    MqttClient::Options options;
    options.port = rig.broker->port();
    options.clientId = QStringLiteral("requester");
    options.user = kUser;
    options.password = kPassword;
    MqttClient requester(options);
    requester.start();
    QTRY_VERIFY_WITH_TIMEOUT(requester.isConnected(), 10000);
    const QString commandTopic = kPrefix + QStringLiteral("/h/command");
    // Finds a result by its id, because the results of two overlapping commands may arrive in
    // either order. An empty object means that none has come yet, which is what the waits below
    // test for.
    const auto resultFor = [&](const QString& id) {
        for (const QJsonObject& r : rig.subscriber->on(kPrefix + QStringLiteral("/h/result")))
            if (r.value(QStringLiteral("id")).toString() == id)
                return r;
        return QJsonObject();
    };
    // A test on its own: its frames.
    qsizetype framesBefore = rig.head->bodies().size();
    requester.publish(commandTopic, R"({"id":"alone","command":"cleanliness"})", 1, false);
    QTRY_VERIFY_WITH_TIMEOUT(!resultFor(QStringLiteral("alone")).isEmpty(), 15000);
    QCOMPARE(resultFor(QStringLiteral("alone")).value(QStringLiteral("ok")).toBool(), true);
    const QStringList alone = rig.head->bodies().mid(framesBefore);
    // With only one or two frames there would be hardly any time in which to place the second
    // request.
    QVERIFY(alone.size() > 2);

    // The same test with a read asked for while it runs: refused, and the head sees the same frames.
    framesBefore = rig.head->bodies().size();
    requester.publish(commandTopic, R"({"id":"clean","command":"cleanliness"})", 1, false);
    // The test's first frame is at the head: the test runs (its pauses keep it going for a second).
    QTRY_VERIFY_WITH_TIMEOUT(rig.head->bodies().size() > framesBefore, 10000);
    // Sent only after the wait above has seen a new frame at the head. Sent together with the
    // test, it could be handled before the test is under way.
    requester.publish(commandTopic, R"({"id":"during","command":"read"})", 1, false);
    QTRY_VERIFY_WITH_TIMEOUT(!resultFor(QStringLiteral("during")).isEmpty(), 10000);
    QCOMPARE(resultFor(QStringLiteral("during")).value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(resultFor(QStringLiteral("during")).value(QStringLiteral("error")).toString(),
             QStringLiteral("a cleanliness test is running on this head"));
    QTRY_VERIFY_WITH_TIMEOUT(!resultFor(QStringLiteral("clean")).isEmpty(), 15000);
    QCOMPARE(resultFor(QStringLiteral("clean")).value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(rig.head->bodies().mid(framesBefore), alone);
    requester.stop();
}

// A requester of its own on the rig's broker (MQTT 5, for the correlation data).
std::unique_ptr<MqttClient> Requester(int brokerPort)
{
    MqttClient::Options options;
    options.port = brokerPort;
    options.clientId = QStringLiteral("requester");
    options.user = kUser;
    options.password = kPassword;
    auto requester = std::make_unique<MqttClient>(options);
    // Only begins to connect. The callers wait for isConnected before they publish.
    requester->start();
    return requester;
}

QJsonObject ResultWithId(const Subscriber& subscriber, const QString& head, const QJsonValue& id)
{
    // Gives the first result with this id, or an empty object if there is none yet. Numbers are
    // compared as doubles, so an id made from an int matches the number read from the JSON
    // whatever form it is stored in, and a string such as "5" does not match the number 5.
    for (const QJsonObject& r : subscriber.on(kPrefix + u'/' + head + QStringLiteral("/result")))
        if (const QJsonValue own = r.value(QStringLiteral("id"));
            id.isString() ? own == id : own.isDouble() && own.toDouble() == id.toDouble())
            return r;
    return {};
}

void TestGateway::voltageDuringARun()
{
    // The command table's Get Vol && Temp with a run active: the run is stopped around the query and
    // started again, and the result tells the whole command, once it is over.
    QVERIFY(startRig());
    CommandRig& rig = *m_rig;
    const auto requester = Requester(rig.broker->port());
    QTRY_VERIFY_WITH_TIMEOUT(requester->isConnected(), 10000);
    const QString commandTopic = kPrefix + QStringLiteral("/h/command");
    requester->publish(commandTopic, R"({"id":"run","command":"start-run"})", 1, false);
    QTRY_VERIFY_WITH_TIMEOUT(!ResultWithId(*rig.subscriber, QStringLiteral("h"), QStringLiteral("run")).isEmpty(),
                             10000);
    QCOMPARE(ResultWithId(*rig.subscriber, QStringLiteral("h"), QStringLiteral("run")).value(QStringLiteral("ok")),
             QJsonValue(true));

    // Counted after the result of start-run is in, so the frame of that command is not among those
    // compared below.
    const qsizetype framesBefore = rig.head->bodies().size();
    requester->publish(commandTopic, R"({"id":"vol","command":"voltage"})", 1, false);
    QTRY_VERIFY2_WITH_TIMEOUT(!ResultWithId(*rig.subscriber, QStringLiteral("h"), QStringLiteral("vol")).isEmpty(),
                              qPrintable(rig.gateway->stderrText()), 15000);
    const QJsonObject result = ResultWithId(*rig.subscriber, QStringLiteral("h"), QStringLiteral("vol"));
    const QList<drav::CommandEntry> commands = drav::PredefinedCommands(drav::kUnitsInches);
    // Every frame of the command is at the head when its result is out, in the order of the flow.
    QCOMPARE(rig.head->bodies().mid(framesBefore),
             (QStringList{commands[drav::StopRun].strCmd, commands[drav::TempVoltage].strCmd,
                          commands[drav::StartRun].strCmd}));
    QCOMPARE(result.value(QStringLiteral("ok")), QJsonValue(true));
    const QJsonArray replies = result.value(QStringLiteral("replies")).toArray();
    // One reply per frame. The field reply, compared below, repeats the last of them, which here
    // is the answer to the start frame.
    QCOMPARE(replies.size(), 3);
    QCOMPARE(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    QVERIFY2(!result.contains(QStringLiteral("error")), qPrintable(result.value(QStringLiteral("error")).toString()));
    for (const QJsonValue& reply : replies)
        QVERIFY(reply.toString().startsWith(u'\x01'));
    QCOMPARE(result.value(QStringLiteral("reply")), replies.last());
    QVERIFY(result.value(QStringLiteral("round_trip_us")).toInteger() > 0);
    requester->stop();
}

void TestGateway::burstReachesTheHeadOneAtATime()
{
    // A head that takes its time over each reply: a burst from the broker must wait for it, frame by frame,
    // and what does not fit the head's queue is refused with a result of its own.
    drav::sim::Options slow;
    // At 60 ms for a reply, 60 reads would take 3.6 s, while the broker delivers the burst far
    // faster. The requests therefore have to pile up at the gateway.
    slow.delayMs = 60;
    QVERIFY(startRig(slow));
    CommandRig& rig = *m_rig;
    const auto requester = Requester(rig.broker->port());
    QTRY_VERIFY_WITH_TIMEOUT(requester->isConnected(), 10000);
    // Counts frames in the raw bytes by their start character, so a frame is seen as soon as its
    // first byte has arrived, even before the head has taken it in.
    const auto framesIn
        = [](const std::string& bytes) { return qsizetype(std::count(bytes.begin(), bytes.end(), '\x01')); };
    const qsizetype bytesFramesBefore = framesIn(rig.head->sim->receivedBytes());
    const qsizetype framesBefore = rig.head->bodies().size();
    // Both ways of counting must agree while the head is idle. The loop below uses their
    // difference and would otherwise start from a wrong zero.
    QCOMPARE(bytesFramesBefore, framesBefore);
    constexpr int kBurst = 60;
    for (int i = 0; i < kBurst; ++i)
        QVERIFY(requester->publish(kPrefix + QStringLiteral("/h/command"),
                                   QStringLiteral(R"({"id":%1,"command":"read"})").arg(i).toUtf8(), 1, false)
                > 0);
    // What reached the head's socket is never more than one frame ahead of what it has taken in: the next
    // frame leaves only once the previous one is answered.
    qsizetype mostAhead = 0;
    const auto allAnswered = [&] { return rig.subscriber->on(kPrefix + QStringLiteral("/h/result")).size() >= kBurst; };
    QElapsedTimer clock;
    clock.start();
    // qWait lets the event loop run, without which no result would be received here. The time
    // limit ends the loop if an answer is missing, and the check after it then fails with the
    // gateway's own output.
    while (!allAnswered() && clock.elapsed() < 30000) {
        // The bytes are read before the frames. A frame taken in between the two calls can only
        // make the difference smaller, so the test does not report a frame ahead that was not.
        const qsizetype sent = framesIn(rig.head->sim->receivedBytes());
        const qsizetype taken = qsizetype(rig.head->sim->frames().size());
        mostAhead = qMax(mostAhead, sent - taken);
        QTest::qWait(5);
    }
    QVERIFY2(allAnswered(), qPrintable(rig.gateway->stderrText()));
    QVERIFY2(mostAhead <= 1, qPrintable(QStringLiteral("%1 frames waited in the head's socket").arg(mostAhead)));

    int done = 0;
    int refused = 0;
    for (int i = 0; i < kBurst; ++i) {
        // Looks for each of the 60 ids, so a request that got no result is found even if the total
        // number of results is right.
        const QJsonObject result = ResultWithId(*rig.subscriber, QStringLiteral("h"), i);
        QVERIFY2(!result.isEmpty(), qPrintable(QString::number(i)));
        if (result.value(QStringLiteral("ok")).toBool()) {
            QCOMPARE(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
            QVERIFY(result.contains(QStringLiteral("values")));
            ++done;
            continue;
        }
        QCOMPARE(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        // The reason must be the full queue. A refusal for any other cause would otherwise be
        // counted as if it were the bound at work.
        QVERIFY2(result.value(QStringLiteral("error")).toString().contains(QStringLiteral("no more are taken")),
                 qPrintable(result.value(QStringLiteral("error")).toString()));
        ++refused;
    }
    // The head got the frames of the commands that ran, and no others.
    const QStringList frames = rig.head->bodies().mid(framesBefore);
    // Refused commands must not have reached the head, so the number of frames equals the number
    // of results that said done.
    QCOMPARE(frames.size(), done);
    for (const QString& frame : frames)
        QCOMPARE(frame, drav::PredefinedCommands(drav::kUnitsInches)[drav::Read].strCmd);
    QVERIFY2(refused > 0, "a burst beyond the queue's bound was taken whole");
    requester->stop();
}

// The 34 values of a measurement reply, read by hand: value i is the IEEE-754 single whose bits are the
// eight hex digits at text position 8 + 8i (SOH = 0).
QList<float> ValuesOfReply(const QString& reply)
{
    QList<float> values;
    for (int i = 0; i < 34; ++i) {
        bool ok = false;
        // Value 0 is at positions 8 to 15, value 5 at 48 to 55 and value 33 at 272 to 279. The
        // digits 3F800000, for example, give 1.0. Where the text is too short or not hexadecimal,
        // the conversion fails and NaN is put in, which no number in the result can equal.
        const quint32 bits = reply.mid(8 + 8 * i, 8).toUInt(&ok, 16);
        values << (ok ? std::bit_cast<float>(bits) : std::nanf(""));
    }
    return values;
}

// Compares the values in the result of a read with the raw reply in the same result, so the
// expected numbers come from the head's own text and not from the gateway's decoding.
void TestGateway::readResultCarriesValues()
{
    QVERIFY(startRig());
    CommandRig& rig = *m_rig;
    MqttClient::Options options;
    options.port = rig.broker->port();
    options.clientId = QStringLiteral("requester");
    options.user = kUser;
    options.password = kPassword;
    MqttClient requester(options);
    requester.start();
    QTRY_VERIFY_WITH_TIMEOUT(requester.isConnected(), 10000);
    const QString resultTopic = kPrefix + QStringLiteral("/h/result");
    requester.publish(kPrefix + QStringLiteral("/h/command"), R"({"id":"r","command":"read"})", 1, false);
    requester.publish(kPrefix + QStringLiteral("/h/command"), R"({"id":"v","command":"voltage"})", 1, false);
    // The rig is new, so these two are the only results. The commands go to one head and are
    // answered in the order they were sent, the read first, which the next check of the id
    // confirms.
    QTRY_COMPARE_WITH_TIMEOUT(rig.subscriber->on(resultTopic).size(), 2, 10000);
    const QJsonObject read = rig.subscriber->on(resultTopic).first();
    QCOMPARE(read.value(QStringLiteral("id")).toString(), QStringLiteral("r"));
    const QList<float> expected = ValuesOfReply(read.value(QStringLiteral("reply")).toString());
    const QJsonArray values = read.value(QStringLiteral("values")).toArray();
    QCOMPARE(values.size(), 34);
    for (int i = 0; i < 34; ++i) {
        QVERIFY2(values[i].isDouble(), qPrintable(QString::number(i)));
        QCOMPARE(float(values[i].toDouble()), expected[i]);
    }
    // The same values, written as the reading topic writes them: the shortest text of each float.
    const QByteArray payload = rig.subscriber->payloads(resultTopic).first();
    char text[32];
    const char* end = std::to_chars(std::begin(text), std::end(text), expected[5]).ptr;
    // Searches the raw payload, because parsed JSON no longer shows how a number was written.
    // Value 5 has a neighbour on either side, so its text must stand between two commas, and a
    // longer spelling of the same number would not be found.
    QVERIFY2(payload.contains(',' + QByteArray(text, end - text) + ','), payload.constData());
    // A reply that is no reading carries no values.
    const QJsonObject voltage = rig.subscriber->on(resultTopic).last();
    QCOMPARE(voltage.value(QStringLiteral("ok")).toBool(), true);
    QVERIFY(!voltage.contains(QStringLiteral("values")));
    requester.stop();
}

// Checks the order of the first frames after connecting. The start-run key is added by replacing
// the interval line of the generated text; were that line worded differently, the key would be
// missing and the second frame would be a read.
void TestGateway::startRunWaitsForRemoteMode()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a;
    GatewayProcess gateway(
        folder.path(),
        ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"))
            .replace(QStringLiteral("interval = 100ms\n"), QStringLiteral("interval = 100ms\nstart-run = on\n")));
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(a.bodies().size() >= 3, qPrintable(gateway.stderrText()), 15000);
    const QList<drav::CommandEntry> commands = drav::PredefinedCommands(drav::kUnitsInches);
    // One copy is used for the three comparisons, since the gateway goes on sending reads
    // meanwhile.
    const QStringList bodies = a.bodies();
    QCOMPARE(bodies[0], commands[drav::RemoteModeOn].strCmd);
    QCOMPARE(bodies[1], commands[drav::StartRun].strCmd);
    // The first reading too waits for remote mode; the gateway asks for it only once the head is ready.
    QCOMPARE(bodies[2], commands[drav::Read].strCmd);
    QCOMPARE(gateway.terminate(10000), 0);
}

// JSON has no number for NaN or infinity, so these values travel as strings. The test makes sure
// they keep their places in the array and do not disturb the other 31 values.
void TestGateway::nanAndInfinitiesAreSpeltAsDravSpellsThem()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    drav::sim::Options oddOptions;
    oddOptions.oddValues = true;
    SimHead odd(oddOptions);
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("odd"), odd.port}}, QStringLiteral("100ms")));
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.readings(QStringLiteral("odd")).size() >= 3, qPrintable(gateway.stderrText()),
                              15000);
    // NaN and the infinities as drav's JSON spells them; the other values stay numbers.
    const QJsonArray values
        = subscriber.readings(QStringLiteral("odd")).last().value(QStringLiteral("values")).toArray();
    QCOMPARE(values.size(), 34);
    QCOMPARE(values[0], QJsonValue(QStringLiteral("nan")));
    QCOMPARE(values[1], QJsonValue(QStringLiteral("inf")));
    QCOMPARE(values[2], QJsonValue(QStringLiteral("-inf")));
    for (int i = 3; i < 34; ++i)
        QVERIFY2(values[i].isDouble(), qPrintable(QString::number(i)));
    QCOMPARE(gateway.terminate(10000), 0);
}

// Here the connection works and replies come, but they are not readings. Such a head is neither
// lost nor online, so it has a state of its own, and the second head shows that a normal one is
// not given that state.
void TestGateway::headThatSendsNoReadingSaysSo()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    drav::sim::Options notReadingOptions;
    notReadingOptions.notReading = true;
    SimHead echo(notReadingOptions);
    SimHead good;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(),
                                      {{QStringLiteral("echo"), echo.port}, {QStringLiteral("good"), good.port}},
                                      QStringLiteral("100ms")));
    gateway.start();
    // The head that answers every read with something else: connected, no readings, and its status says
    // why, with the reply it gave.
    const auto lastStatus = [&](const QString& head) {
        const QList<QJsonObject> s = subscriber.on(kPrefix + u'/' + head + QStringLiteral("/status"));
        return s.isEmpty() ? QJsonObject() : s.last();
    };
    QTRY_COMPARE_WITH_TIMEOUT(lastStatus(QStringLiteral("echo")).value(QStringLiteral("state")).toString(),
                              QStringLiteral("no-readings"), 15000);
    const QString reason = lastStatus(QStringLiteral("echo")).value(QStringLiteral("reason")).toString();
    QVERIFY2(reason.startsWith(QStringLiteral("the head answers a read with a reply that is no reading: \x01")),
             qPrintable(reason));
    // The quoted reply contains the body of the read command itself: this simulated head sends the
    // request back. Quoting it lets an operator see what is wrong at the other end.
    QVERIFY2(reason.contains(drav::PredefinedCommands(drav::kUnitsInches)[drav::Read].strCmd), qPrintable(reason));
    QVERIFY(subscriber.readings(QStringLiteral("echo")).isEmpty());
    // A head whose reads give readings stays online.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.readings(QStringLiteral("good")).size() >= 5, 10000);
    QCOMPARE(lastStatus(QStringLiteral("good")).value(QStringLiteral("state")).toString(), QStringLiteral("online"));
    QCOMPARE(gateway.terminate(10000), 0);
}

// The gateway is given a password the broker does not know. It must name the cause and the user in
// its log, must not print the password, and must end with an exit code that differs from the 0 of
// a normal stop.
void TestGateway::wrongBrokerPassword()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms")),
                           QStringLiteral("wrong-password"));
    gateway.start();
    QTRY_VERIFY_WITH_TIMEOUT(gateway.stderrText().contains(QStringLiteral("the broker refused the connection: ")),
                             15000);
    const QString text = gateway.stderrText();
    // The broker may answer with either of two reason codes for bad credentials, and the text in
    // the log follows the code, so both wordings are accepted.
    QVERIFY2(text.contains(QStringLiteral("Bad user name or password"))
                 || text.contains(QStringLiteral("Not authorized")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("(user \"gateway\": check the user name and the password)")),
             qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("wrong-password")));
    // The readings wait in the queue meanwhile; the gateway still stops cleanly, with the status that says
    // the broker refused its credentials.
    QCOMPARE(gateway.terminate(10000), 4);
}

void TestGateway::logLinesWhenEnabled()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.client->isConnected(), 10000);
    SimHead a;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"),
                                      QStringLiteral("publish-log = on")));
    gateway.start();
    const QString logTopic = kPrefix + QStringLiteral("/a/log");
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.payloads(logTopic).size() >= 6, 15000);
    // The lines as the window's log shows them: numbered command lines, each followed by its reply. (Lines
    // of the time before the broker connection are not kept: the log topic is best effort, QoS 0.)
    const QList<QByteArray> lines = subscriber.payloads(logTopic);
    // Matches a line such as "12-> (Read) 10:15:30: " followed by the start character of the
    // frame. The reply pattern expects the same number, then a tab and the text.
    static const QRegularExpression read(QStringLiteral("^(\\d+)-> \\(Read\\) \\d+:\\d+:\\d+: \\x01"));
    static const QRegularExpression reply(QStringLiteral("^(\\d+)-> \\t\\S"));
    int pairs = 0;
    // Stops one before the end, so a command whose reply had not arrived when the list was taken
    // is left out. Lines that are not read commands, such as the one for remote mode, are passed
    // over.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QRegularExpressionMatch command = read.match(QString::fromLatin1(lines[i]));
        if (!command.hasMatch())
            continue;
        const QRegularExpressionMatch answer = reply.match(QString::fromLatin1(lines[i + 1]));
        QVERIFY2(answer.hasMatch(), lines[i + 1].constData());
        // The number ties a reply to its command. Two commands logged together before their
        // replies would fail here or at the match above.
        QCOMPARE(answer.captured(1), command.captured(1));
        ++pairs;
    }
    QVERIFY(pairs >= 2);
    for (const QByteArray& line : lines)
        QVERIFY(!line.endsWith('\n'));
    QCOMPARE(gateway.terminate(10000), 0);
}

void TestGateway::tlsWithCaFile()
{
    QTemporaryDir folder;
    // A CA and a server certificate for 127.0.0.1, made with openssl; and a second CA that signed nothing.
    const auto run = [&](const QStringList& arguments) {
        QProcess openssl;
        openssl.setWorkingDirectory(folder.path());
        openssl.start(QStringLiteral("openssl"), arguments);
        return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
    };
    const QString subject = QStringLiteral("-subj");
    for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("other-ca")})
        QVERIFY(run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                     ca + QStringLiteral(".key"), QStringLiteral("-out"), ca + QStringLiteral(".crt"),
                     QStringLiteral("-days"), QStringLiteral("2"), subject, QStringLiteral("/CN=") + ca}));
    QVERIFY(run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                 QStringLiteral("server.csr"), subject, QStringLiteral("/CN=127.0.0.1")}));
    QFile ext(folder.filePath(QStringLiteral("ext")));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    // The address has to be in the subjectAltName, because that is where a TLS client looks when
    // it connects to an IP address. openssl x509 does not take it over from the request by itself,
    // so it is passed in a file of extensions.
    ext.write("subjectAltName=IP:127.0.0.1\n");
    // Closing writes the buffered text to disk. openssl is a separate process and would otherwise
    // find the file empty.
    ext.close();
    QVERIFY(run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                 QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                 QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.crt"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("ext")}));

    Broker broker(folder.path(),
                  QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                      .arg(folder.filePath(QStringLiteral("ca.crt")), folder.filePath(QStringLiteral("server.crt")),
                           folder.filePath(QStringLiteral("server.key"))));
    QVERIFY(broker.start());
    SimHead a;
    // Adds the TLS keys directly below the [broker] header, so they fall into that section and not
    // into the one for the head.
    const auto config = [&](const QString& caFile) {
        return ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"))
            .replace(QStringLiteral("[broker]\n"), QStringLiteral("[broker]\ntls = on\nca-file = %1\n").arg(caFile));
    };
    {
        // A CA that did not sign the broker's certificate: no connection, and the log says why.
        QTemporaryDir other;
        // Uses a folder of its own, so the state of this failed attempt does not mix with that of
        // the gateway started after it.
        GatewayProcess gateway(other.path(), config(folder.filePath(QStringLiteral("other-ca.crt"))));
        gateway.start();
        QTRY_VERIFY_WITH_TIMEOUT(gateway.stderrText().contains(QStringLiteral("the connection to the broker was lost")),
                                 10000);
        // The line about the lost connection does not contain this phrase, so its absence means
        // that the gateway at no time reported a working connection.
        QVERIFY(!gateway.stderrText().contains(QStringLiteral("connected to the broker")));
    }
    GatewayProcess gateway(folder.path(), config(folder.filePath(QStringLiteral("ca.crt"))));
    gateway.start();
    // A subscriber over TLS as well.
    MqttClient::Options options;
    options.port = broker.port();
    options.clientId = QStringLiteral("tls-subscriber");
    options.user = kUser;
    options.password = kPassword;
    options.tls = true;
    options.caFile = folder.filePath(QStringLiteral("ca.crt"));
    MqttClient subscriber(options);
    int readings = 0;
    // Connected before start, so no message can arrive uncounted. The topic is checked because the
    // subscription below covers everything under the prefix, the status messages included.
    connect(&subscriber, &MqttClient::messageReceived, this, [&](const MqttClient::Message& message) {
        if (message.topic == kPrefix + QStringLiteral("/a/reading"))
            ++readings;
    });
    // Asked for before the client is started. The subscription has to be kept until there is a
    // connection, and the readings counted below show that it was.
    subscriber.subscribe(kPrefix + QStringLiteral("/#"), 1);
    subscriber.start();
    QTRY_VERIFY2_WITH_TIMEOUT(readings >= 5, qPrintable(gateway.stderrText()), 15000);
    QCOMPARE(gateway.terminate(10000), 0);
    subscriber.stop();
}

// Provides main with a QCoreApplication, which gives the event loop that QProcess, the signals and
// the QTRY macros depend on, without needing a display. The moc file is included after it because
// the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestGateway)
#include "tst_gateway.moc"
