// SPDX-License-Identifier: MIT
// The gateway's colour as a plant reads it: Debian's mosquitto, the simulated head with its tiles, the
// gateway as a process with the example standards file, and drav --colour on the same tile as the figure
// each reading's L*a*b* and ΔE must agree with.
#include "GatewayRig.h"
#include "support/ProgramRun.h"

#include "colour/Standards.h"
#include "gateway/GatewayConfig.h"
#include "sim/HeadReply.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <optional>

using namespace gatewayrig;

namespace {

const QString kTilesFile = QStringLiteral(DRAV_SOURCE_DIR "/examples/tiles.standards");
const QStringList kReadingKeys{QStringLiteral("head"), QStringLiteral("round_trip_us"), QStringLiteral("seq"),
                               QStringLiteral("time"), QStringLiteral("values")};

// A broker, a simulated head with tiles and the gateway driving it as head "h", every 100 ms.
struct ColourRig {
    ColourRig(const QString& gatewayLines, const QString& headLines, bool oddValues = false)
    {
        drav::sim::Options options;
        options.tiles = true;
        options.oddValues = oddValues;
        head = std::make_unique<SimHead>(options);
        broker = std::make_unique<Broker>(dir.path());
        subscriber = std::make_unique<Subscriber>(broker->port(), false);
        gateway = std::make_unique<GatewayProcess>(
            dir.path(),
            ConfigText(broker->port(), {{QStringLiteral("h"), head->port}}, QStringLiteral("100ms"), gatewayLines)
                + headLines);
    }
    bool start()
    {
        if (head->port <= 0 || !broker->start())
            return false;
        if (!QTest::qWaitFor([this] { return subscriber->client->isConnected(); }, 10000))
            return false;
        gateway->start();
        // A reading on the topic: the head is driven.
        return QTest::qWaitFor([this] { return !subscriber->readings(QStringLiteral("h")).isEmpty(); }, 15000);
    }
    // Standardizes the head on `tile` with a command on its command topic; the result must say it worked.
    bool standardize(const QString& tile)
    {
        MqttClient::Options options;
        options.port = broker->port();
        options.clientId = QStringLiteral("requester");
        options.user = kUser;
        options.password = kPassword;
        MqttClient requester(options);
        requester.start();
        if (!QTest::qWaitFor([&] { return requester.isConnected(); }, 10000))
            return false;
        const QString resultTopic = kPrefix + QStringLiteral("/h/result");
        requester.publish(kPrefix + QStringLiteral("/h/command"),
                          QStringLiteral(R"({"id":"std","command":"%1"})").arg(tile).toUtf8(), 1, false);
        if (!QTest::qWaitFor([&] { return !subscriber->on(resultTopic).isEmpty(); }, 10000))
            return false;
        const QJsonObject result = subscriber->on(resultTopic).first();
        requester.stop();
        return result.value(QStringLiteral("ok")).toBool();
    }
    // The raw payload of the first reading of the white tile that the head sent after its standardize.
    std::optional<QByteArray> whiteReading()
    {
        const float white = float(drav::sim::TileReflectance(drav::sim::Tile::White, 430));
        std::optional<QByteArray> found;
        const auto look = [&] {
            for (const QByteArray& payload : subscriber->payloads(kPrefix + QStringLiteral("/h/reading"))) {
                // Value 3 (430 nm): values 0 to 2 of a head with odd values are NaN and infinities.
                const QJsonArray values = QJsonDocument::fromJson(payload).object().value(u"values").toArray();
                if (values.size() == 34 && float(values.at(3).toDouble()) == white) {
                    found = payload;
                    return true;
                }
            }
            return false;
        };
        return QTest::qWaitFor(look, 10000) ? found : std::nullopt;
    }

    QTemporaryDir dir;
    std::unique_ptr<SimHead> head;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<GatewayProcess> gateway;
};

// The reading's own part: everything up to its values' closing bracket, closed as the gateway closes a
// reading without colour.
QJsonObject ReadingPart(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload.left(payload.indexOf(']') + 1) + '}').object();
}

double Number(const QJsonObject& object, const char* outer, const char* inner)
{
    return object.value(QLatin1String(outer)).toObject().value(QLatin1String(inner)).toDouble(std::nan(""));
}

bool Near(const QString& printed, double value)
{
    return std::abs(printed.toDouble() - value) <= 0.005 + 1e-9;
}

QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(text);
    return file.fileName();
}

} // namespace

class TestGatewayColour : public QObject {
    Q_OBJECT
private slots:
    void readingCarriesDravsColour_data();
    void readingCarriesDravsColour();
    void readingWithoutColour_data();
    void readingWithoutColour();
    void badColourConfiguration_data();
    void badColourConfiguration();
};

void TestGatewayColour::readingCarriesDravsColour_data()
{
    QTest::addColumn<QString>("standard"); // empty: the colour alone
    QTest::addColumn<bool>("pass");
    QTest::newRow("against white") << QStringLiteral("white") << true;
    QTest::newRow("against black") << QStringLiteral("black") << false;
    QTest::newRow("no standard") << QString() << false;
}

// The head standardized on white through the gateway: its readings carry the L*a*b*, L*C*h and ΔE that
// drav --colour prints for the same tile against the same standard, and the reading's own fields stay.
void TestGatewayColour::readingCarriesDravsColour()
{
    QFETCH(QString, standard);
    QFETCH(bool, pass);
    ColourRig rig(QStringLiteral("standards = %1\ncolour = on\n").arg(kTilesFile),
                  standard.isEmpty() ? QString() : QStringLiteral("standard = %1\n").arg(standard));
    QVERIFY(rig.start());
    QVERIFY(rig.standardize(QStringLiteral("white")));
    const std::optional<QByteArray> payload = rig.whiteReading();
    QVERIFY2(payload, "no reading of the white tile after the standardize");
    QCOMPARE(rig.gateway->terminate(10000), 0);

    const QJsonObject reading = QJsonDocument::fromJson(*payload).object();
    QVERIFY(payload->startsWith("{\"head\":\"h\",\"seq\":"));
    const QJsonObject own = ReadingPart(*payload);
    QCOMPARE(own.keys(), kReadingKeys);
    for (const QString& key : kReadingKeys)
        QCOMPARE(reading.value(key), own.value(key));
    QVERIFY(!reading.contains(QStringLiteral("colour_error")));

    // drav on the same head, whose tile is still the white.
    QStringList arguments{QStringLiteral("--head"), QStringLiteral("127.0.0.1:%1").arg(rig.head->port),
                          QStringLiteral("--colour"), QStringLiteral("--standards"), kTilesFile};
    if (!standard.isEmpty())
        arguments << QStringLiteral("--standard") << standard;
    const drav::test::ProgramRun drav
        = drav::test::RunProgram(QByteArrayLiteral(DRAV_CLI), arguments << QStringLiteral("read"));
    QCOMPARE(drav.status, 0);
    static const QRegularExpression form(QStringLiteral(
        "\nColour D65/10: L\\*a\\*b\\* (-?\\d+\\.\\d\\d) (-?\\d+\\.\\d\\d) (-?\\d+\\.\\d\\d), L\\*C\\*h "
        "(\\d+\\.\\d\\d) (\\d+\\.\\d\\d) (\\d+\\.\\d\\d)(?:, ΔE 2000 1:1:1 (\\d+\\.\\d\\d) against (\\w+): (pass|FAIL))?"));
    const QRegularExpressionMatch line = form.match(QString::fromUtf8(drav.out));
    QVERIFY2(line.hasMatch(), drav.out.constData());
    QVERIFY2(Near(line.captured(1), Number(reading, "lab", "L")) && Near(line.captured(2), Number(reading, "lab", "a"))
                 && Near(line.captured(3), Number(reading, "lab", "b")),
             payload->constData());
    QVERIFY2(Near(line.captured(4), Number(reading, "lch", "L")) && Near(line.captured(5), Number(reading, "lch", "C"))
                 && Near(line.captured(6), Number(reading, "lch", "h")),
             payload->constData());
    if (standard.isEmpty()) {
        QVERIFY(!line.hasCaptured(7));
        for (const char* key : {"delta_e", "pass", "standard", "formula"})
            QVERIFY2(!reading.contains(QLatin1String(key)), key);
        return;
    }
    QVERIFY(Near(line.captured(7), reading.value(QStringLiteral("delta_e")).toDouble(-1)));
    QCOMPARE(line.captured(8), standard);
    QCOMPARE(reading.value(QStringLiteral("standard")).toString(), standard);
    QCOMPARE(line.captured(9), pass ? QStringLiteral("pass") : QStringLiteral("FAIL"));
    QVERIFY(reading.value(QStringLiteral("pass")).isBool());
    QCOMPARE(reading.value(QStringLiteral("pass")).toBool(), pass);
}

void TestGatewayColour::readingWithoutColour_data()
{
    QTest::addColumn<QString>("gatewayLines");
    QTest::addColumn<bool>("oddValues");
    QTest::addColumn<bool>("colourError");
    // A standards file and a head's standard do not turn colour on by themselves.
    QTest::newRow("colour off by default") << QStringLiteral("standards = %1\n").arg(kTilesFile) << false << false;
    QTest::newRow("colour off") << QStringLiteral("standards = %1\ncolour = off\n").arg(kTilesFile) << false << false;
    QTest::newRow("NaN in the spectrum") << QStringLiteral("standards = %1\ncolour = on\n").arg(kTilesFile) << true
                                         << true;
}

// A reading that has no colour, or a gateway with colour off: not one colour field, and with colour on
// the reason instead; the reading's own fields are the same either way.
void TestGatewayColour::readingWithoutColour()
{
    QFETCH(QString, gatewayLines);
    QFETCH(bool, oddValues);
    QFETCH(bool, colourError);
    ColourRig rig(gatewayLines, QStringLiteral("standard = white\n"), oddValues);
    QVERIFY(rig.start());
    QVERIFY(rig.standardize(QStringLiteral("white")));
    const std::optional<QByteArray> payload = rig.whiteReading();
    QVERIFY2(payload, "no reading of the white tile after the standardize");
    const QJsonObject reading = QJsonDocument::fromJson(*payload).object();
    QStringList keys = kReadingKeys;
    if (colourError)
        keys << QStringLiteral("colour_error");
    std::sort(keys.begin(), keys.end());
    QCOMPARE(reading.keys(), keys);
    QCOMPARE(ReadingPart(*payload).keys(), kReadingKeys);
    if (colourError) {
        const QString reason = reading.value(QStringLiteral("colour_error")).toString();
        QVERIFY2(reason.contains(QStringLiteral("nan"), Qt::CaseInsensitive)
                     && reason.contains(QStringLiteral("value 0")),
                 qPrintable(reason));
    } else {
        QVERIFY(payload->endsWith("]}"));
    }
}

void TestGatewayColour::badColourConfiguration_data()
{
    QTest::addColumn<QString>("gatewayLines");
    QTest::addColumn<QString>("headLines");
    QTest::addColumn<int>("line");          // of the configuration, where it is refused
    QTest::addColumn<QString>("standards"); // the standards file's own error, "" when it reads
    QTest::addColumn<QString>("reason");    // a piece of the message
    // ConfigText's own [gateway] lines start on line 11 and its head section follows the blank line after them.
    QTest::newRow("a mistake in the standards file")
        << QStringLiteral("standards = BAD\ncolour = on\n") << QString() << 11 << QStringLiteral("BAD") << QString();
    QTest::newRow("no standards file") << QStringLiteral("standards = MISSING\n") << QString() << 11
                                       << QStringLiteral("MISSING") << QString();
    QTest::newRow("unknown standard") << QStringLiteral("standards = %1\ncolour = on\n").arg(kTilesFile)
                                      << QStringLiteral("standard = grey\n") << 19 << QString()
                                      << QStringLiteral("has no standard \"grey\" (it has: white, black, green)");
    QTest::newRow("standard without standards file")
        << QStringLiteral("colour = on\n") << QStringLiteral("standard = white\n") << 18 << QString()
        << QStringLiteral("needs a standards file");
    QTest::newRow("colour neither on nor off") << QStringLiteral("colour = maybe\n") << QString() << 11 << QString()
                                               << QStringLiteral("colour must be on or off, not \"maybe\"");
}

// A configuration whose colour cannot work is refused before any head is driven, with its line, and a
// mistake in the standards file with that file's own line too: on start and by --check-config.
void TestGatewayColour::badColourConfiguration()
{
    QFETCH(QString, gatewayLines);
    QFETCH(QString, headLines);
    QFETCH(int, line);
    QFETCH(QString, standards);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // The standard white with one number too few on line 8.
    const QString bad = WriteFile(dir, QStringLiteral("bad.standards"),
                                  "[layout]\nfirst-value = 0\nvalues = 31\nstart = 400 nm\nstep = 10 nm\n\n"
                                  "[standard white]\nlab = 95.16, -0.22\ntolerance = 1.0\n");
    gatewayLines.replace(QStringLiteral("BAD"), bad);
    gatewayLines.replace(QStringLiteral("MISSING"), dir.filePath(QStringLiteral("missing.standards")));
    const QString config = WriteFile(
        dir, QStringLiteral("gateway.conf"),
        (ConfigText(1883, {{QStringLiteral("h"), 4000}}, QStringLiteral("1s"), gatewayLines) + headLines).toUtf8());

    QString expected = QStringLiteral("%1:%2: ").arg(config).arg(line);
    if (!standards.isEmpty()) {
        const QString path = standards == u"BAD" ? bad : dir.filePath(QStringLiteral("missing.standards"));
        const drav::colour::Result<drav::colour::StandardsFile> file = drav::colour::ReadStandardsFile(path);
        QVERIFY(!file);
        QVERIFY2(file.error().startsWith(path + (standards == u"BAD" ? QStringLiteral(":8: ") : QStringLiteral(":"))),
                 qPrintable(file.error()));
        expected += QStringLiteral("standards: ") + file.error();
    }
    const drav::gateway::ConfigResult loaded = drav::gateway::LoadConfig(config);
    QVERIFY(!loaded.config);
    QVERIFY2(loaded.error.startsWith(expected), qPrintable(loaded.error + QStringLiteral("\nexpected: ") + expected));
    QVERIFY2(loaded.error.contains(reason), qPrintable(loaded.error));

    const drav::test::ProgramRun check = drav::test::RunProgram(
        QByteArrayLiteral(DRAV_GATEWAY), {QStringLiteral("--check-config"), QStringLiteral("--config"), config});
    QCOMPARE(check.status, 3);
    QCOMPARE(QString::fromUtf8(check.err), QStringLiteral("drav-gateway: ") + loaded.error + u'\n');
    QVERIFY(check.out.isEmpty());
}

QTEST_GUILESS_MAIN(TestGatewayColour)
#include "tst_gatewaycolour.moc"
