// SPDX-License-Identifier: MIT
// drav-gateway as a service against its broker: the stop flow and the signals that start it, commands the
// broker keeps or that carry control bytes, credentials and the configuration refused at start, TLS
// failures, client ids, and a broker host name that is slow to look up.
#include "gateway/GatewayConfig.h"
#include "protocol/CommandTable.h"
#include "support/GatewayServiceRig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace gwrig;

namespace {

// The text of one predefined command, taken from the table for inches, to compare with the bodies
// a simulated head received. The command's enum value is the index, so the table has to stay in
// the order of the enum, and a value outside it must not be passed: nothing here checks the range.
QString Body(int command)
{
    return drav::PredefinedCommands(drav::kUnitsInches)[command].strCmd;
}

// Anything that is not a JSON object, an empty payload included, comes out as an empty object. A
// poll for a result's id can therefore run before the result is there: the id reads as an empty
// string, does not match, and the poll goes on.
QJsonObject Json(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// Runs openssl in `folder`; true when it succeeded.
bool OpenSsl(const QString& folder, const QStringList& arguments)
{
    QProcess openssl;
    // The certificate helpers pass bare file names such as ca.crt; they resolve against this
    // folder, so the tests can run side by side without touching each other's files.
    openssl.setWorkingDirectory(folder);
    openssl.start(QStringLiteral("openssl"), arguments);
    // False also when openssl is not installed or takes longer than 30 seconds, so a caller sees
    // one plain failure for all of these.
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// A CA (ca.crt), another CA (other-ca.crt), and a broker certificate made out to the name localhost only,
// signed by the first (server.crt, server.key), in `folder`.
bool MakeBrokerCertificates(const QString& folder)
{
    const QString subject = QStringLiteral("-subj");
    // With -x509 the request signs itself, which makes each of the two a root of its own. The loop
    // name goes into the files and the subject alike: "ca" gives ca.key, ca.crt and /CN=ca.
    // Without -nodes openssl would ask for a passphrase and wait.
    for (const QString& name : {QStringLiteral("ca"), QStringLiteral("other-ca")})
        if (!OpenSsl(folder,
                     {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                      name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".crt"),
                      QStringLiteral("-days"), QStringLiteral("2"), subject, QStringLiteral("/CN=") + name}))
            return false;
    // Only a key and a signing request come out here; the certificate is made by the last step,
    // with the key of the first CA.
    if (!OpenSsl(folder,
                 {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("server.key"),
                  QStringLiteral("-out"), QStringLiteral("server.csr"), subject, QStringLiteral("/CN=localhost")}))
        return false;
    QFile ext(QDir(folder).filePath(QStringLiteral("ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=DNS:localhost\n");
    // Closing flushes the buffered line to disk; openssl, a separate process, reads the file next.
    ext.close();
    // Needs ca.crt, ca.key, server.csr and ext from the steps above. -CAcreateserial makes the
    // CA's serial number file when there is none yet, as on this first signing.
    return OpenSsl(folder,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.crt"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("ext")});
}

// Client certificates in `folder`, after MakeBrokerCertificates: client.crt/.key signed by the broker's CA,
// stranger.crt/.key signed by the other CA, and client.key again with a passphrase (locked.key).
bool MakeClientCertificates(const QString& folder)
{
    const QString subject = QStringLiteral("-subj");
    // Both certificates carry the same subject, /CN=gateway, and differ in key and issuer. When a
    // broker takes client.crt and refuses stranger.crt, the signing CA is what made the
    // difference.
    for (const auto& [name, ca] : {std::pair{QStringLiteral("client"), QStringLiteral("ca")},
                                   std::pair{QStringLiteral("stranger"), QStringLiteral("other-ca")}}) {
        if (!OpenSsl(folder,
                     {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                      QStringLiteral("-out"), name + QStringLiteral(".csr"), subject, QStringLiteral("/CN=gateway")}))
            return false;
        // The CA files named here are those MakeBrokerCertificates wrote, so it has to run first
        // in the same folder; otherwise openssl finds no CA and the function returns false.
        if (!OpenSsl(folder,
                     {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                      name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".crt"),
                      QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
                      QStringLiteral("-out"), name + QStringLiteral(".crt"), QStringLiteral("-days"),
                      QStringLiteral("2")}))
            return false;
    }
    // This is the key of client.crt encrypted anew, not a new key, so locked.key still belongs to
    // that certificate once the passphrase "secret" is given.
    return OpenSsl(folder,
                   {QStringLiteral("rsa"), QStringLiteral("-in"), QStringLiteral("client.key"),
                    QStringLiteral("-aes256"), QStringLiteral("-passout"), QStringLiteral("pass:secret"),
                    QStringLiteral("-out"), QStringLiteral("locked.key")});
}

} // namespace

// Runs the real gateway process against a broker and simulated heads, and judges it by its exit
// status, its log, the broker's messages and the frames the heads received. The class has no
// fields: each test builds its own folder and processes, so the tests do not depend on their
// order. A slot ending in _data supplies the rows for the slot of the same name, which Qt Test
// runs once per row. A failed check returns from the slot at once, leaving the clean-up to the
// destructors of its locals.
class TestGatewayService : public QObject {
    Q_OBJECT
private slots:
    void stopAcknowledgesEveryStatus();
    void stopSignals_data();
    void stopSignals();
    void retainedCommandsAreNeverRun();
    void freeBodiesWithControlCharacters_data();
    void freeBodiesWithControlCharacters();
    void refusedAtStart_data();
    void refusedAtStart();
    void wrongPasswordEndsTheGateway();
    void passwordFromCredential();
    void readablePasswordFileIsWarnedAbout();
    void noHeadsIsAccepted();
    void tlsFailuresSayWhich_data();
    void tlsFailuresSayWhich();
    void tlsHelloNamesTheConfiguredHost();
    void clientCertificates_data();
    void clientCertificates();
    void defaultClientIdsDoNotCollide();
    void brokerDisconnectGivesItsReason();
    void headsAreReadWhileTheBrokerNameIsLookedUp();
};

// Waits until all heads are online, stops the gateway with SIGTERM, then asks the broker through a
// fresh subscriber what it has kept. Judging by the kept messages shows that every status reached
// the broker, not just that the gateway tried to send it.
void TestGatewayService::stopAcknowledgesEveryStatus()
{
    // More heads than the broker lets one client have in flight (mosquitto: 20): every "stopped" and the
    // gateway's "offline" must be acknowledged before the clean disconnect drops the last will.
    constexpr int kHeads = 50;
    // Declared first and therefore destroyed last, after the gateway and the broker that are given
    // its path.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    // Held by pointer, so that a growing vector moves only the pointers and each simulated head
    // stays where it was made.
    std::vector<std::unique_ptr<SimHead>> heads;
    QList<std::pair<QString, int>> config;
    for (int i = 0; i < kHeads; ++i) {
        heads.push_back(std::make_unique<SimHead>());
        config.append({QStringLiteral("h%1").arg(i), heads.back()->port});
    }
    // Connected before the gateway starts, so that it can follow the heads as they come online.
    Subscriber watcher(broker.port());
    GatewayProcess gateway(folder.path(), ConfigText(broker.port(), config, QStringLiteral("200ms")));
    gateway.start();
    // True only when each of h0 to h49 has the given state, so one missing or lagging head is
    // enough to keep the polls below waiting.
    const auto allIn = [&](const Subscriber& subscriber, const QString& state) {
        for (int i = 0; i < kHeads; ++i)
            if (subscriber.state(QStringLiteral("h%1").arg(i)) != state)
                return false;
        return true;
    };
    // The polling macros run the event loop between attempts, which is what lets the subscriber's
    // messages arrive. A plain loop without it would never see a change.
    QTRY_VERIFY2_WITH_TIMEOUT(allIn(watcher, QStringLiteral("online")), qPrintable(gateway.stderrText()), 20000);
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);

    // What the broker kept, read by a subscriber that comes afterwards.
    Subscriber later(broker.port(), QStringLiteral("later-subscriber"));
    const QString gatewayStatus = kPrefix + QStringLiteral("/gateway/status");
    // A new subscriber is handed the one message a topic has retained, so the count is 1 when the
    // broker kept a gateway status. The 50 head states arrive as separate messages, which is why
    // the whole condition is polled.
    QTRY_VERIFY_WITH_TIMEOUT(later.count(gatewayStatus) == 1 && allIn(later, QStringLiteral("stopped")), 10000);
    QCOMPARE(later.last(gatewayStatus), QByteArray("offline"));
    // The last body, not merely one of them: no reading or other command may follow the one that
    // takes the head out of remote mode.
    for (const auto& head : heads)
        QCOMPARE(head->bodies().last(), Body(drav::RemoteModeOff));
}

void TestGatewayService::stopSignals_data()
{
    // The number serves twice in the test: it is sent to the process, and its abbreviated name is
    // looked for in the log.
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
}

// Lets the gateway take readings, sends it the row's signal and checks the three traces of an
// orderly stop: the head's last command, the statuses at the broker and the log line that names
// the signal.
void TestGatewayService::stopSignals()
{
    QFETCH(int, signalNumber);
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    Subscriber subscriber(broker.port());
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms")));
    gateway.start();
    // Two readings prove that the head is being read and the broker is reached, so that the stop
    // has something to undo on both sides.
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.count(kPrefix + QStringLiteral("/a/reading")) >= 2,
                              qPrintable(gateway.stderrText()), 15000);
    // Each ends the gateway as SIGTERM does: remote mode off, the statuses, exit 0.
    QCOMPARE(gateway.signal(signalNumber, 10000), 0);
    QCOMPARE(a.bodies().last(), Body(drav::RemoteModeOff));
    // Polled even though the process has ended: the broker may still be passing the last messages
    // on to the subscriber.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("a")), QStringLiteral("stopped"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(kPrefix + QStringLiteral("/gateway/status")), QByteArray("offline"),
                              5000);
    // sigabbrev_np gives the name without its prefix, for example "INT" for SIGINT, so the text
    // looked for is "SIGINT received".
    QVERIFY2(gateway.stderrText().contains(
                 QStringLiteral("SIG%1 received").arg(QString::fromLatin1(sigabbrev_np(signalNumber)))),
             qPrintable(gateway.stderrText()));
}

// Covers both ways a retained command can reach the gateway: kept by the broker before the start,
// over two runs, and published while the gateway is connected. The head's frames must never
// contain the "green" command, whose effect would be a calibration nobody asked for at that
// moment.
void TestGatewayService::retainedCommandsAreNeverRun()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    const QString commandTopic = kPrefix + QStringLiteral("/a/command");
    const QString resultTopic = kPrefix + QStringLiteral("/a/result");
    auto publisher = Publisher(broker.port(), QStringLiteral("test-publisher"));
    QTRY_VERIFY_WITH_TIMEOUT(publisher->isConnected(), 10000);
    // Left on the topic before the gateway starts, as a careless user might.
    QVERIFY(publisher->publish(commandTopic, R"({"id":"kept","command":"green"})", 1, true) > 0);
    Subscriber subscriber(broker.port());
    // Seeing the message come back shows that the broker has it; starting the gateway earlier
    // could let the test pass without any kept command in place.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.count(commandTopic) == 1, 10000);

    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("1s")));
    const QString green = Body(drav::StandardizeGreen);
    // The second run meets the same kept message again, since nothing has cleared it from the
    // topic: a restart must not run it either.
    for (int run = 0; run < 2; ++run) {
        gateway.start();
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("a")), QStringLiteral("online"), 15000);
        // A command sent now is handled after anything the subscription delivered first.
        const int results = subscriber.count(resultTopic);
        // The id differs from run to run, "now-0" and then "now-1", so the wait in the second run
        // cannot be satisfied by the result left over from the first.
        const QString id = QStringLiteral("now-%1").arg(run);
        QVERIFY(publisher->publish(commandTopic, QStringLiteral(R"({"id":"%1","command":"voltage"})").arg(id).toUtf8(),
                                   1, false)
                > 0);
        QTRY_VERIFY2_WITH_TIMEOUT(Json(subscriber.last(resultTopic)).value(QStringLiteral("id")).toString() == id,
                                  qPrintable(gateway.stderrText()), 10000);
        // Exactly one more result than before the live command, so the kept command did not slip
        // in a result of its own between the two counts.
        QCOMPARE(subscriber.count(resultTopic), results + 1);
        // Checked only after the result of the later command has arrived. Checked earlier, it
        // could pass simply because the kept command had not been handled yet.
        QVERIFY2(!a.bodies().contains(green), qPrintable(a.bodies().join(u' ')));
        QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
        // The subscriber must have seen "stopped" before the next start. With the old "online"
        // still in place, the next wait for "online" would succeed at once, before the new process
        // is ready.
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("a")), QStringLiteral("stopped"), 5000);
    }

    // One published live with retain is refused too, with a result that says why.
    gateway.start();
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("a")), QStringLiteral("online"), 15000);
    // This takes the place of the kept message on the topic, but here the gateway is already
    // subscribed. A broker leaves the retain flag set for an existing subscription only if the
    // subscriber asked for that, an MQTT 5 option (Retain As Published).
    QVERIFY(publisher->publish(commandTopic, R"({"id":"live","command":"green"})", 1, true) > 0);
    QTRY_VERIFY2_WITH_TIMEOUT(Json(subscriber.last(resultTopic)).value(QStringLiteral("id")).toString() == u"live",
                              qPrintable(gateway.stderrText()), 10000);
    const QJsonObject result = Json(subscriber.last(resultTopic));
    // The default of true makes a result without an "ok" field fail the check, instead of passing
    // for a refusal.
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(true), false);
    QVERIFY2(result.value(QStringLiteral("error")).toString().contains(QStringLiteral("retained")),
             qPrintable(result.value(QStringLiteral("error")).toString()));
    QVERIFY(!a.bodies().contains(green));
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    publisher->stop();
}

// Each row gives a body for the "free" command and whether it should reach the head. The plain
// body is the counterpart that shows free commands do work in this setup, so the refusals are down
// to the character.
void TestGatewayService::freeBodiesWithControlCharacters_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("sent");
    QTest::newRow("plain body") << QStringLiteral("V?") << true;
    QTest::newRow("SOH inside") << QStringLiteral("V\u0001?") << false;
    QTest::newRow("CR at the end") << QStringLiteral("V?\r") << false;
    QTest::newRow("LF inside") << QStringLiteral("V\n?") << false;
    // "V?x" becomes V, ? and a NUL, still three characters long: a QString keeps its length
    // separately and does not end at a NUL.
    QTest::newRow("NUL inside") << QString(QStringLiteral("V?x")).replace(u'x', QChar(0)) << false;
    // DEL is 0x7F, above the printable ASCII characters, so a check for codes below the space
    // alone would let it through.
    QTest::newRow("DEL inside") << QStringLiteral("V\u007F?") << false;
}

// Sends one free command and compares the head's frames from before and after it: the plain body
// must be the only new frame, and a refused body must add none at all.
void TestGatewayService::freeBodiesWithControlCharacters()
{
    QFETCH(QString, body);
    QFETCH(bool, sent);
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    Subscriber subscriber(broker.port());
    auto publisher = Publisher(broker.port(), QStringLiteral("test-publisher"));
    // An interval of one hour keeps further periodic readings out of the frames counted below.
    // Free commands are switched on, so that a refusal can only be about the body.
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("1h"),
                                      QStringLiteral("allow-free-commands = on")));
    gateway.start();
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.state(QStringLiteral("a")), QStringLiteral("online"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(publisher->isConnected(), 10000);
    // Taken once the head is online, so that the frames of the start are already behind it.
    const int framesBefore = int(a.sim->frames().size());
    // Built with QJsonDocument because raw control characters are not allowed inside a JSON
    // string. It writes them as escapes, so the request is valid JSON and the character appears
    // only when the gateway parses it.
    const QByteArray request = QJsonDocument(QJsonObject{{QStringLiteral("id"), 7},
                                                         {QStringLiteral("command"), QStringLiteral("free")},
                                                         {QStringLiteral("body"), body}})
                                   .toJson(QJsonDocument::Compact);
    QVERIFY(publisher->publish(kPrefix + QStringLiteral("/a/command"), request, 1, false) > 0);
    const QString resultTopic = kPrefix + QStringLiteral("/a/result");
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.count(resultTopic) == 1, qPrintable(gateway.stderrText()), 10000);
    const QJsonObject result = Json(subscriber.last(resultTopic));
    // The id was sent as a number and must come back as one: toInt() gives 0 for a string, so "7"
    // in quotes would fail here.
    QCOMPARE(result.value(QStringLiteral("id")).toInt(), 7);
    if (sent) {
        // Skips the frames counted before the request, which relies on bodies() having one entry
        // for each frame. The list must then hold the body and nothing else.
        QCOMPARE(a.bodies().mid(framesBefore), QStringList{body});
    } else {
        QCOMPARE(result.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY2(result.value(QStringLiteral("error")).toString().contains(QStringLiteral("control character")),
                 qPrintable(result.value(QStringLiteral("error")).toString()));
        QCOMPARE(int(a.sim->frames().size()), framesBefore);
    }
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    publisher->stop();
}

// A row replaces the text "from" in a good configuration with "to", sets the password variable and
// gives the whole expected error output. %1 stands for the path of the configuration file, and the
// number after it is a line of that file, so a change to the layout of ConfigText changes these
// numbers too.
void TestGatewayService::refusedAtStart_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("line");
    const QString env = QStringLiteral("password-env = GATEWAY_TEST_PASSWORD");
    // "from" and "to" are the same here, which leaves the configuration as it is: the empty
    // variable alone must cause the refusal.
    QTest::newRow("empty password variable")
        << env << env << QString()
        << QStringLiteral(
               "drav-gateway: the environment variable GATEWAY_TEST_PASSWORD that should hold the password is empty\n");
    QTest::newRow("prefix $SYS/x") << QStringLiteral("prefix = plant") << QStringLiteral("prefix = $SYS/x") << kPassword
                                   << QStringLiteral("drav-gateway: %1:7: prefix \"$SYS/x\" must not begin with \"$\": "
                                                     "brokers reserve those topics for themselves and deliver no "
                                                     "reading there\n");
    QTest::newRow("prefix $share") << QStringLiteral("prefix = plant") << QStringLiteral("prefix = $share") << kPassword
                                   << QStringLiteral("drav-gateway: %1:7: prefix \"$share\" must not begin with \"$\": "
                                                     "brokers reserve those topics for themselves and deliver no "
                                                     "reading there\n");
    QTest::newRow("credential without systemd")
        << env << QStringLiteral("password-credential = broker-password") << kPassword
        << QStringLiteral("drav-gateway: password-credential names the credential broker-password, but no credentials "
                          "were passed ($CREDENTIALS_DIRECTORY is not set: LoadCredential=broker-password in the unit "
                          "gives it)\n");
    QTest::newRow("credential as a path") << env << QStringLiteral("password-credential = /etc/passwd") << kPassword
                                          << QStringLiteral("drav-gateway: %1:4: password-credential must be a "
                                                            "credential's name (as in LoadCredential=), not a path: "
                                                            "\"/etc/passwd\"\n");
    // Ends with a newline so that rows can append further settings. /etc/hostname only serves as a
    // file that exists; the messages expected with it are about other things than its contents.
    const QString tls = env + QStringLiteral("\ntls = on\nca-file = /etc/hostname\n");
    // The line number grows with the lines put in: this row adds three and expects 18, the next
    // adds two and expects 17, and the one with only a key password adds one and expects 16. The
    // settings are thus judged together, not on the line where they stand.
    QTest::newRow("certificate without key")
        << env << tls + QStringLiteral("cert-file = /etc/hostname") << kPassword
        << QStringLiteral("drav-gateway: %1:18: a client certificate needs both cert-file and key-file\n");
    QTest::newRow("certificate without TLS")
        << env << env + QStringLiteral("\ncert-file = /etc/hostname\nkey-file = /etc/hostname") << kPassword
        << QStringLiteral("drav-gateway: %1:17: cert-file and key-file need tls = on\n");
    QTest::newRow("key password without key")
        << env << env + QStringLiteral("\nkey-password-env = GATEWAY_TEST_PASSWORD") << kPassword
        << QStringLiteral("drav-gateway: %1:16: a key password is named but no key-file\n");
    // The variable must really be absent from the environment the test runs in. Being unset has a
    // message of its own, different from that for an empty variable.
    QTest::newRow("key password variable not set")
        << env
        << tls
            + QStringLiteral("cert-file = /etc/hostname\nkey-file = /etc/hostname\nkey-password-env = NO_SUCH_VARIABLE")
        << kPassword
        << QStringLiteral("drav-gateway: the environment variable NO_SUCH_VARIABLE that should hold the client key's "
                          "password is not set\n");
    QTest::newRow("key that cannot be read")
        << env << tls + QStringLiteral("cert-file = /etc/hostname\nkey-file = /nonexistent/client.key") << kPassword
        << QStringLiteral("drav-gateway: cannot read the client key file /nonexistent/client.key: No such file or "
                          "directory\n");
}

// Runs the program twice for each row, once with --check-config and once as a normal start, and
// requires the same message and status from both. No broker is started, since the refusal has to
// come before a connection is tried.
void TestGatewayService::refusedAtStart()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, password);
    QFETCH(QString, line);
    QTemporaryDir folder;
    SimHead a;
    // Not started itself: its environment is prepared once here and copied to both runs below.
    GatewayProcess gateway(folder.path(),
                           ConfigText(1883, {{QStringLiteral("a"), a.port}}, QStringLiteral("1s")).replace(from, to));
    gateway.environment.insert(QStringLiteral("GATEWAY_TEST_PASSWORD"), password);
    // The test may itself be running under a service that has credentials; an inherited folder
    // would change the message of the row without systemd.
    gateway.environment.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
    // Refused by --check-config (the unit's ExecStartPre) and by the start itself, before anything connects.
    for (const QStringList& arguments : {QStringList{QStringLiteral("--check-config")}, QStringList{}}) {
        GatewayProcess run(folder.path(),
                           ConfigText(1883, {{QStringLiteral("a"), a.port}}, QStringLiteral("1s")).replace(from, to));
        run.environment = gateway.environment;
        run.start(arguments);
        // Status 3 stands for a refused configuration, apart from the 4 that
        // wrongPasswordEndsTheGateway expects when the broker turns the login down.
        QCOMPARE(run.waitForExit(10000), 3);
        // Compared as a whole, so any additional line on the error output fails too. arg() is
        // called only where there is a %1, because Qt prints a warning when the marker is missing.
        QCOMPARE(run.stderrText(), line.contains(u"%1") ? line.arg(run.configPath()) : line);
        QVERIFY(run.stdoutText().isEmpty());
    }
    // Neither run may have sent the head anything, not even the command for remote mode.
    QVERIFY(a.sim->frames().empty());
}

// A login refused by the broker cannot mend itself by retrying, so the gateway has to end. The
// test also makes sure that the head is released on this way out, as on a stop by signal.
void TestGatewayService::wrongPasswordEndsTheGateway()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms")));
    gateway.environment.insert(QStringLiteral("GATEWAY_TEST_PASSWORD"), QStringLiteral("wrong-password"));
    gateway.start();
    // It ends by itself, with its own status, after a line that says what to mend; the head left remote mode.
    QCOMPARE(gateway.waitForExit(15000), 4);
    const QString text = gateway.stderrText();
    QVERIFY2(text.contains(QStringLiteral("the broker does not take the user name and password of the configuration: "
                                          "stopping (mend them and start the gateway again)")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("(user \"gateway\": check the user name and the password)")),
             qPrintable(text));
    // The log names the user but must not give away the password that was tried.
    QVERIFY(!text.contains(QStringLiteral("wrong-password")));
    // One refusal in the log means one attempt: the gateway did not go on knocking with the same
    // password.
    QCOMPARE(text.count(QStringLiteral("the broker refused the connection")), 1);
    const QStringList bodies = a.bodies();
    // last() may not be called on an empty list, so this check has to come first. It also shows
    // that the head had been spoken to before the gateway ended.
    QVERIFY(!bodies.isEmpty());
    QCOMPARE(bodies.last(), Body(drav::RemoteModeOff));
}

// First runs the service with the password from a credential file, then empties that file and
// expects the configuration check to refuse it.
void TestGatewayService::passwordFromCredential()
{
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    // The folder systemd makes for LoadCredential=broker-password:..., with the file as systemd leaves it.
    const QString credentials = QDir(folder.path()).filePath(QStringLiteral("credentials"));
    QVERIFY(QDir().mkpath(credentials));
    QFile credential(QDir(credentials).filePath(QStringLiteral("broker-password")));
    QVERIFY(credential.open(QIODevice::WriteOnly));
    // The trailing newline is deliberate: files written by hand or by echo end with one. Readings
    // get through below only if it is not sent as part of the password.
    credential.write(kPassword.toUtf8() + '\n');
    credential.close();
    QVERIFY(credential.setPermissions(QFile::ReadOwner));
    SimHead a;
    Subscriber subscriber(broker.port());
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"), {},
                                      QStringLiteral("password-credential = broker-password")));
    gateway.environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials);
    // With the variable gone, the credential is the only place the password can come from.
    gateway.environment.remove(QStringLiteral("GATEWAY_TEST_PASSWORD"));
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.count(kPrefix + QStringLiteral("/a/reading")) >= 2,
                              qPrintable(gateway.stderrText()), 15000);
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    QVERIFY(!gateway.stderrText().contains(kPassword));

    // An empty credential is refused like an empty variable.
    QVERIFY(credential.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(credential.open(QIODevice::WriteOnly | QIODevice::Truncate));
    credential.close();
    // The same process object is started again with the same configuration and environment; only
    // the contents of the credential have changed.
    gateway.start({QStringLiteral("--check-config")});
    QCOMPARE(gateway.waitForExit(10000), 3);
    QVERIFY2(gateway.stderrText().contains(QStringLiteral("the credential %1 is empty")
                                               .arg(QDir(credentials).filePath(QStringLiteral("broker-password")))),
             qPrintable(gateway.stderrText()));
}

// Checks the configuration with one password file under four file modes. The warning must depend
// on the read bit for others alone, and it must not turn a good configuration into a refused one.
void TestGatewayService::readablePasswordFileIsWarnedAbout()
{
    QTemporaryDir folder;
    const QString passwordPath = QDir(folder.path()).filePath(QStringLiteral("password"));
    QFile file(passwordPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kPassword.toUtf8() + '\n');
    file.close();
    SimHead a;
    const QString config = ConfigText(1883, {{QStringLiteral("a"), a.port}}, QStringLiteral("1s"), {},
                                      QStringLiteral("password-file = %1").arg(passwordPath));
    const QString warning
        = QStringLiteral("the password file %1 can be read by every user of this machine").arg(passwordPath);
    struct Case {
        mode_t mode;
        bool warned;
    };
    // The last octal digit decides: 0644 and 0604 have the 4 for others and are warned about, 0640
    // and 0600 do not. 0604 shows that others are looked at apart from the group, and 0640 that
    // reading by the group is accepted.
    for (const Case& c : {Case{0644, true}, Case{0604, true}, Case{0640, false}, Case{0600, false}}) {
        // Set before each run on the same file. chmod takes the path as bytes, hence the
        // conversion to the encoding of the file system.
        QVERIFY(::chmod(QFile::encodeName(passwordPath).constData(), c.mode) == 0);
        GatewayProcess gateway(folder.path(), config);
        gateway.start({QStringLiteral("--check-config")});
        // A warning leaves the exit status at 0, so a unit that runs this check before the start
        // is not held back by it.
        QCOMPARE(gateway.waitForExit(10000), 0);
        // The presence of the warning is compared with the expectation, so a needless warning
        // fails as well as a missing one. The mode is printed in base 8 to read like the rows
        // above.
        QVERIFY2(gateway.stderrText().contains(warning) == c.warned,
                 qPrintable(QStringLiteral("mode %1: %2").arg(c.mode, 0, 8).arg(gateway.stderrText())));
        QVERIFY(!gateway.stderrText().contains(kPassword));
    }
}

void TestGatewayService::noHeadsIsAccepted()
{
    // The configuration the package installs before any head is added: the service starts and waits.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port());
    // Empty list of heads and no interval: the check and the real start below both have to accept
    // this.
    GatewayProcess gateway(folder.path(), ConfigText(broker.port(), {}, {}));
    gateway.start({QStringLiteral("--check-config")});
    QCOMPARE(gateway.waitForExit(10000), 0);
    QVERIFY2(
        gateway.stdoutText().contains(QStringLiteral("the configuration is good: 0 heads (add [head NAME] sections)")),
        qPrintable(gateway.stdoutText() + gateway.stderrText()));
    gateway.start();
    // With no heads there are no readings to wait for, so the gateway's own status is the sign
    // that it reached the broker.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(kPrefix + QStringLiteral("/gateway/status")), QByteArray("online"),
                              15000);
    QVERIFY2(gateway.stderrText().contains(QStringLiteral("no [head NAME] section in the configuration")),
             qPrintable(gateway.stderrText()));
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(kPrefix + QStringLiteral("/gateway/status")), QByteArray("offline"),
                              5000);
}

// One thing is wrong in each of the first two rows, so each must give its own message. The third
// has everything right and shows that the setup itself can connect.
void TestGatewayService::tlsFailuresSayWhich_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("expected");
    // The broker's certificate is made out to the name localhost only.
    QTest::newRow("wrong CA") << QStringLiteral("localhost") << QStringLiteral("other-ca.crt")
                              << QStringLiteral(
                                     "the broker's certificate is not trusted by the CA file %1/other-ca.crt (");
    // The address leads to the same broker and the CA is the right one, so only the comparison of
    // the name can fail.
    QTest::newRow("wrong host name") << QStringLiteral("127.0.0.1") << QStringLiteral("ca.crt")
                                     << QStringLiteral("the broker's certificate is not made out to the host name "
                                                       "127.0.0.1 (IP address mismatch)");
    QTest::newRow("right CA and name") << QStringLiteral("localhost") << QStringLiteral("ca.crt")
                                       << QStringLiteral("connected to the broker at localhost:");
}

// Starts a TLS broker with the certificate for localhost, points the gateway at it with the row's
// host and CA, and waits for the row's line in the log.
void TestGatewayService::tlsFailuresSayWhich()
{
    QFETCH(QString, host);
    QFETCH(QString, ca);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    QVERIFY(MakeBrokerCertificates(folder.path()));
    const QDir dir(folder.path());
    Broker broker(folder.path(),
                  QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                      .arg(dir.filePath(QStringLiteral("ca.crt")), dir.filePath(QStringLiteral("server.crt")),
                           dir.filePath(QStringLiteral("server.key"))));
    QVERIFY(broker.start());
    SimHead a;
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"), {},
                                      QStringLiteral("password-env = GATEWAY_TEST_PASSWORD\nhost = %1\ntls = on\n"
                                                     "ca-file = %2")
                                          .arg(host, dir.filePath(ca))));
    gateway.start();
    // %1 is the temporary folder, known only now; rows without the marker are used as they are.
    const QString line = expected.contains(u"%1") ? expected.arg(folder.path()) : expected;
    QTRY_VERIFY2_WITH_TIMEOUT(gateway.stderrText().contains(line), qPrintable(gateway.stderrText()), 15000);
    // A TLS failure does not end the gateway the way a refused password does: it is still running
    // here and stops on the signal with status 0.
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
}

void TestGatewayService::tlsHelloNamesTheConfiguredHost()
{
    // The library connects to the looked-up address; a broker behind a proxy that routes by server name
    // must still find the configured name in the hello. A TLS peer of Python's own records it.
    QTemporaryDir folder;
    QVERIFY(MakeBrokerCertificates(folder.path()));
    const QDir dir(folder.path());
    QProcess peer;
    // Port 0 lets the system pick a free port, which the script prints for the test to read. It
    // takes one connection and prints the server name found in the hello: repr() gives 'localhost'
    // in quotes, or None when the client sent no name. How the handshake ends does not matter,
    // hence the swallowed exceptions.
    peer.start(QStringLiteral("python3"),
               {QStringLiteral("-c"),
                QStringLiteral("import socket, ssl, sys\n"
                               "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                               "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                               "ctx.sni_callback = lambda s, name, c: print('name:', repr(name), flush=True)\n"
                               "server = socket.create_server(('127.0.0.1', 0))\n"
                               "print('port:', server.getsockname()[1], flush=True)\n"
                               "conn, _ = server.accept()\n"
                               "try:\n    ctx.wrap_socket(conn, server_side=True)\nexcept Exception:\n    pass\n"),
                dir.filePath(QStringLiteral("server.crt")), dir.filePath(QStringLiteral("server.key"))});
    QString output;
    // Each read empties the process's buffer, so the pieces are gathered in one string. The port
    // line and the later name line can then be searched for however they arrive.
    const auto read = [&] { return output += QString::fromUtf8(peer.readAllStandardOutput()); };
    // Waits for the line's end and not just for some output; otherwise the port number could be
    // cut short.
    QTRY_VERIFY_WITH_TIMEOUT(read().contains(u'\n'), 10000);
    const QRegularExpressionMatch port = QRegularExpression(QStringLiteral("port: (\\d+)")).match(output);
    QVERIFY2(port.hasMatch(), qPrintable(output));
    SimHead a;
    GatewayProcess gateway(folder.path(),
                           ConfigText(port.captured(1).toInt(), {{QStringLiteral("a"), a.port}},
                                      QStringLiteral("100ms"), {},
                                      QStringLiteral("password-env = GATEWAY_TEST_PASSWORD\nhost = localhost\n"
                                                     "tls = on\nca-file = %1")
                                          .arg(dir.filePath(QStringLiteral("ca.crt")))));
    gateway.start();
    QTRY_VERIFY2_WITH_TIMEOUT(read().contains(QStringLiteral("name:")), qPrintable(gateway.stderrText()), 15000);
    QVERIFY2(output.contains(QStringLiteral("name: 'localhost'")), qPrintable(output));
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    // The script may have ended already after its one connection; if not, it is ended here and
    // waited for, so that no running process is left when the object is destroyed.
    peer.kill();
    peer.waitForFinished();
}

// The rows fall into two kinds. Files that cannot be read are noticed at the start and end the
// gateway with status 3; a key that does not fit, or a certificate the broker refuses, shows only
// when TLS is set up, and the gateway keeps running.
void TestGatewayService::clientCertificates_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("keyPassword"); // given in $GATEWAY_KEY_PASSWORD, named by key-password-env
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("exitStatus"); // -1: the gateway keeps running (and retrying)
    QTest::newRow("the client's certificate")
        << QStringLiteral("client.crt") << QStringLiteral("client.key") << QString()
        << QStringLiteral("connected to the broker at localhost:") << -1;
    QTest::newRow("a key with its passphrase")
        << QStringLiteral("client.crt") << QStringLiteral("locked.key") << QStringLiteral("secret")
        << QStringLiteral("connected to the broker at localhost:") << -1;
    QTest::newRow("no certificate") << QString() << QString() << QString()
                                    << QStringLiteral("the broker refused the TLS connection: certificate required (a "
                                                      "broker that asks for a client certificate needs cert-file and "
                                                      "key-file)")
                                    << -1;
    // The certificate and its key belong together, so the gateway can use them; it is the broker
    // that turns them down, because its CA did not sign them.
    QTest::newRow("a certificate of another CA")
        << QStringLiteral("stranger.crt") << QStringLiteral("stranger.key") << QString()
        << QStringLiteral("the broker refused the TLS connection: unknown CA") << -1;
    // Both this row and the next end at the colon, before the library's own reason, and expect the
    // same text: the gateway's hint covers a missing passphrase and a wrong one alike.
    QTest::newRow("a key with a passphrase, none given")
        << QStringLiteral("client.crt") << QStringLiteral("locked.key") << QString()
        << QStringLiteral("TLS with the client key file %1/locked.key (it must be the certificate's key, and its "
                          "passphrase the configured key password): ")
        << -1;
    QTest::newRow("a wrong passphrase")
        << QStringLiteral("client.crt") << QStringLiteral("locked.key") << QStringLiteral("wrong")
        << QStringLiteral("TLS with the client key file %1/locked.key (it must be the certificate's key, and its "
                          "passphrase the configured key password): ")
        << -1;
    QTest::newRow("another certificate's key")
        << QStringLiteral("client.crt") << QStringLiteral("stranger.key") << QString()
        << QStringLiteral("TLS with the client key file %1/stranger.key (it must be the certificate's key") << -1;
    QTest::newRow("a key that cannot be read")
        << QStringLiteral("client.crt") << QStringLiteral("missing.key") << QString()
        << QStringLiteral("cannot read the client key file %1/missing.key: ") << 3;
    QTest::newRow("a certificate that cannot be read")
        << QStringLiteral("missing.crt") << QStringLiteral("client.key") << QString()
        << QStringLiteral("cannot read the client certificate file %1/missing.crt: ") << 3;
}

void TestGatewayService::clientCertificates()
{
    // A broker that requires mutual TLS: the gateway connects with a certificate its CA signed, and says
    // why when it has none, the wrong one, or a key it cannot use.
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, keyPassword);
    QFETCH(QString, expected);
    QFETCH(int, exitStatus);
    QTemporaryDir folder;
    QVERIFY(MakeBrokerCertificates(folder.path()));
    QVERIFY(MakeClientCertificates(folder.path()));
    const QDir dir(folder.path());
    Broker broker(folder.path(),
                  QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\nrequire_certificate true\n")
                      .arg(dir.filePath(QStringLiteral("ca.crt")), dir.filePath(QStringLiteral("server.crt")),
                           dir.filePath(QStringLiteral("server.key"))));
    QVERIFY(broker.start());
    SimHead a;
    QString tls = QStringLiteral("password-env = GATEWAY_TEST_PASSWORD\nhost = localhost\ntls = on\nca-file = %1\n")
                      .arg(dir.filePath(QStringLiteral("ca.crt")));
    // Certificate and key are named together or not at all, since the configuration refuses one
    // without the other. The "no certificate" row leaves both out.
    if (!cert.isEmpty())
        tls += QStringLiteral("cert-file = %1\nkey-file = %2\n").arg(dir.filePath(cert), dir.filePath(key));
    if (!keyPassword.isEmpty())
        tls += QStringLiteral("key-password-env = GATEWAY_KEY_PASSWORD\n");
    GatewayProcess gateway(
        folder.path(), ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"), {}, tls));
    // Set in every row, but it counts only where key-password-env names it. An empty passphrase
    // thus tests a key without any password setting, not one with an empty variable.
    gateway.environment.insert(QStringLiteral("GATEWAY_KEY_PASSWORD"), keyPassword);
    gateway.start();
    const QString line = expected.contains(u"%1") ? expected.arg(folder.path()) : expected;
    // The process has already ended by itself in these rows, so there is nothing left to signal
    // and the test returns here.
    if (exitStatus >= 0) {
        QCOMPARE(gateway.waitForExit(10000), exitStatus);
        QVERIFY2(gateway.stderrText().contains(line), qPrintable(gateway.stderrText()));
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(gateway.stderrText().contains(line), qPrintable(gateway.stderrText()), 15000);
    if (expected.startsWith(QStringLiteral("connected"))) {
        // Its readings reach a subscriber that holds the client certificate too.
        MqttClient::Options options;
        options.host = QStringLiteral("localhost");
        options.port = broker.port();
        options.clientId = QStringLiteral("tls-subscriber");
        options.user = kUser;
        options.password = kPassword;
        options.tls = true;
        options.caFile = dir.filePath(QStringLiteral("ca.crt"));
        // require_certificate applies to every client of this broker, so without a certificate the
        // test's own subscriber would be refused as well.
        options.certFile = dir.filePath(QStringLiteral("client.crt"));
        options.keyFile = dir.filePath(QStringLiteral("client.key"));
        MqttClient subscriber(options);
        int readings = 0;
        // The handler changes a local by reference; the counter is declared before the subscriber
        // and so outlives it.
        connect(&subscriber, &MqttClient::messageReceived, this, [&](const MqttClient::Message& message) {
            readings += message.topic == kPrefix + QStringLiteral("/a/reading") ? 1 : 0;
        });
        subscriber.subscribe(kPrefix + QStringLiteral("/#"), 1);
        subscriber.start();
        QTRY_VERIFY2_WITH_TIMEOUT(readings >= 3, qPrintable(gateway.stderrText()), 15000);
    }
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
}

void TestGatewayService::defaultClientIdsDoNotCollide()
{
    // Two gateways of one machine, each with its own state folder and no client-id: both stay connected.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a, b;
    QTemporaryDir first, second;
    // No client-id line is given, so each gateway has to find its id by itself. The head and its
    // port differ to keep the readings of the two apart.
    const auto config = [&](const QString& head, int port) {
        return ConfigText(broker.port(), {{head, port}}, QStringLiteral("100ms"));
    };
    Subscriber subscriber(broker.port());
    GatewayProcess one(first.path(), config(QStringLiteral("a"), a.port));
    GatewayProcess two(second.path(), config(QStringLiteral("b"), b.port));
    one.start();
    two.start();
    // Twenty readings each, at 100 ms, with both connected: a broker that took one session over for the
    // other would have logged a loss and a second connection by then.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.count(kPrefix + QStringLiteral("/a/reading")) >= 20
                                 && subscriber.count(kPrefix + QStringLiteral("/b/reading")) >= 20,
                             20000);
    // A session taken over would show in these logs: the ousted gateway would report the loss and
    // connect again, making two "connected" lines instead of one.
    for (GatewayProcess* gateway : {&one, &two}) {
        const QString text = gateway->stderrText();
        QVERIFY2(text.count(QStringLiteral("connected to the broker")) == 1, qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("the broker ended the connection")), qPrintable(text));
    }
    QCOMPARE(one.signal(SIGTERM, 10000), 0);
    QCOMPARE(two.signal(SIGTERM, 10000), 0);
    // One gateway keeps its id from start to start; the id fits the 23 characters every broker must take.
    using drav::gateway::DefaultClientId;
    // The id is derived from the state folder: the same folder gives the same id, another folder
    // another one. An id that changed from call to call would look like a new client to the broker
    // after each restart.
    QCOMPARE(DefaultClientId(first.path()), DefaultClientId(first.path()));
    QVERIFY(DefaultClientId(first.path()) != DefaultClientId(second.path()));
    QVERIFY(DefaultClientId(first.path()).size() <= 23);
}

// Two ways a broker can end a connection, one after the other: a refusal that carries a reason
// code, and a takeover that carries none. The log must say something useful in both.
void TestGatewayService::brokerDisconnectGivesItsReason()
{
    QTemporaryDir folder;
    SimHead a, b;
    {
        // A broker that takes no retained message refuses a client whose last will is retained, with an MQTT 5
        // reason: the log shows the broker's code and text.
        Broker broker(folder.path(), QStringLiteral("retain_available false\n"));
        QVERIFY(broker.start());
        QTemporaryDir state;
        GatewayProcess gateway(state.path(),
                               ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("1s")));
        gateway.start();
        // 154 is 0x9A, the MQTT 5 reason code for "Retain not supported".
        QTRY_VERIFY2_WITH_TIMEOUT(gateway.stderrText().contains(QStringLiteral(
                                      "the broker refused the connection: Retain not supported (reason code 154)")),
                                  qPrintable(gateway.stderrText()), 15000);
        // Unlike a wrong password, this refusal leaves the gateway running until it is told to
        // stop, so the status is 0.
        QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
    }
    // Two gateways given one client id: the broker (mosquitto closes the taken-over connection without a
    // DISCONNECT) ends the first one's connection; its log says what the library saw, never "Unknown reason".
    Broker broker(folder.path());
    QVERIFY(broker.start());
    QTemporaryDir first, second;
    // Both configurations carry the same client-id line, which overrides the default that would
    // have kept the two apart.
    const auto config = [&](const QString& head, int port) {
        return ConfigText(broker.port(), {{head, port}}, QStringLiteral("1s"), {},
                          QStringLiteral("password-env = GATEWAY_TEST_PASSWORD\nclient-id = same-id"));
    };
    GatewayProcess one(first.path(), config(QStringLiteral("a"), a.port));
    one.start();
    // The first gateway must hold its session before the second starts; otherwise it would be open
    // which of the two gets ousted, and the next wait looks only at the log of the first.
    QTRY_VERIFY2_WITH_TIMEOUT(one.stderrText().contains(QStringLiteral("connected to the broker")),
                              qPrintable(one.stderrText()), 15000);
    GatewayProcess two(second.path(), config(QStringLiteral("b"), b.port));
    two.start();
    QTRY_VERIFY2_WITH_TIMEOUT(one.stderrText().contains(QStringLiteral("the connection to the broker was lost: ")),
                              qPrintable(one.stderrText()), 15000);
    QVERIFY2(!one.stderrText().contains(QStringLiteral("Unknown reason")), qPrintable(one.stderrText()));
    QCOMPARE(two.signal(SIGTERM, 10000), 0);
    QCOMPARE(one.signal(SIGTERM, 10000), 0);
}

void TestGatewayService::headsAreReadWhileTheBrokerNameIsLookedUp()
{
    // The look-up of the broker's name is held by a resolver shim (LD_PRELOAD) until the test lets it go:
    // meanwhile the head must be read at its interval, and once the name resolves the readings reach the
    // broker.
    QTemporaryDir folder;
    Broker broker(folder.path());
    QVERIFY(broker.start());
    SimHead a;
    Subscriber subscriber(broker.port());
    // The test and the shim talk through two files: the first appears when the look-up has begun,
    // and creating the second lets it go on.
    const QString entered = QDir(folder.path()).filePath(QStringLiteral("lookup-entered"));
    const QString release = QDir(folder.path()).filePath(QStringLiteral("lookup-release"));
    GatewayProcess gateway(folder.path(),
                           ConfigText(broker.port(), {{QStringLiteral("a"), a.port}}, QStringLiteral("100ms"), {},
                                      QStringLiteral("password-env = GATEWAY_TEST_PASSWORD\nhost = slow-broker.test")));
    gateway.environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(DRAV_SLOW_RESOLVER));
    gateway.environment.insert(QStringLiteral("DRAV_SLOW_RESOLVER_ENTERED"), entered);
    gateway.environment.insert(QStringLiteral("DRAV_SLOW_RESOLVER_RELEASE"), release);
    // AddressSanitizer wants its runtime first in the list of libraries; the shim comes before it here.
    gateway.environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               gateway.environment.value(QStringLiteral("ASAN_OPTIONS"))
                                   + QStringLiteral(":verify_asan_link_order=0"));
    gateway.start();
    // Only from here on is it certain that the gateway is inside the look-up; reads counted
    // earlier would prove nothing about a blocked one.
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(entered), qPrintable(gateway.stderrText()), 15000);
    const auto reads = [&] { return int(a.bodies().count(Body(drav::Read))); };
    // The reads made so far are the baseline. With 3 at this point the next check waits for 13,
    // which takes about a second at 100 ms each while the look-up is still held.
    const int before = reads();
    QTRY_VERIFY2_WITH_TIMEOUT(reads() >= before + 10, qPrintable(gateway.stderrText()), 10000);
    // Checked before the release, so that the ten reads above were surely made without a broker.
    QVERIFY(!gateway.stderrText().contains(QStringLiteral("connected to the broker")));
    QFile gate(release);
    // Creating the file is the signal; it stays empty.
    QVERIFY(gate.open(QIODevice::WriteOnly));
    gate.close();
    // The readings taken meanwhile were queued and arrive once the broker is reached.
    QTRY_VERIFY2_WITH_TIMEOUT(subscriber.count(kPrefix + QStringLiteral("/a/reading")) >= before + 10,
                              qPrintable(gateway.stderrText()), 15000);
    // The log gives the name from the configuration, not the address it was resolved to.
    QVERIFY(gateway.stderrText().contains(QStringLiteral("connected to the broker at slow-broker.test:")));
    QCOMPARE(gateway.signal(SIGTERM, 10000), 0);
}

// Makes a main() with a QCoreApplication: an event loop for processes, sockets and timers, but no
// display needed, so the tests also run on a machine without a screen.
QTEST_GUILESS_MAIN(TestGatewayService)
#include "tst_gatewayservice.moc"
