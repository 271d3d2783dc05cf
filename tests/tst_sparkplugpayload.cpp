// SPDX-License-Identifier: MIT
// The gateway's Sparkplug B payloads read by an independent decoder (the Eclipse project's sparkplug-payload
// from npm, run with the machine's Node.js) and by the gateway's own; commands encoded by that project read
// by the gateway's decoder.
#include "gateway/SparkplugPayload.h"
#include "support/ProgramRun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace drav::gateway::sparkplug;

namespace {

// An absolute path, so the tests run the machine's own Node.js and not whichever one PATH would
// find first.
const QByteArray kNode = "/usr/bin/node";
const QString kCodec = QStringLiteral(DRAV_SOURCE_DIR "/tests/node/sparkplug-codec.js");

// Returns what the script prints, parsed as a JSON array. Output that is empty or not an array
// gives an empty array, so a failed run shows up in the caller's checks and not here. The encode
// calls drop the result: their output is the file named in the arguments.
QJsonArray RunCodec(const QStringList& arguments)
{
    const drav::test::ProgramRun run = drav::test::RunProgram(kNode, QStringList{kCodec} + arguments, 60000);
    // Only logged: a failed run does not stop the test at this point, but the script's own error
    // text stands next to the check that fails later.
    if (run.status != 0)
        qWarning("node: %s", run.err.constData());
    return QJsonDocument::fromJson(run.out).array();
}

// Takes the metric by value, so a metric fresh from a factory can be completed inside an
// initializer list. Name and type stay, because a birth is what ties an alias to them.
Metric WithAlias(Metric metric, quint64 alias, quint64 time)
{
    metric.alias = alias;
    metric.timestamp = time;
    return metric;
}

// A data message's metric: the alias alone, no name and no type.
Metric DataOnly(Metric metric, quint64 alias, quint64 time, bool historical = false)
{
    // Only name and type go. The value and the field that says which kind it is stay set, so the
    // metric still carries its number.
    metric.name.clear();
    metric.type.reset();
    metric.alias = alias;
    metric.timestamp = time;
    metric.historical = historical;
    return metric;
}

} // namespace

// Lets a Payload travel through QTest's data table, which stores its cells as QVariant. The macro
// has to stand at global scope, hence after the unnamed namespace.
Q_DECLARE_METATYPE(Payload)

class TestSparkplugPayload : public QObject {
    Q_OBJECT
private slots:
    // QTest runs this slot before the others and runs none of them if it fails, so a missing npm
    // package is reported once and not in every row.
    void initTestCase();
    void readByBothDecoders_data();
    void readByBothDecoders();
    void commandsFromTheIndependentEncoder();
    void brokenPayloadIsRefused();
};

void TestSparkplugPayload::initTestCase()
{
    if (!QFile::exists(QStringLiteral(DRAV_SOURCE_DIR "/tests/node/node_modules/sparkplug-payload")))
        QFAIL("tests/node has no node_modules: run (cd tests/node && npm ci --ignore-scripts) first");
}

void TestSparkplugPayload::readByBothDecoders_data()
{
    // The column names must match the variable names in the QFETCH lines of readByBothDecoders().
    QTest::addColumn<Payload>("payload");
    QTest::addColumn<QString>("expected"); // what the independent decoder reads, as JSON

    // 2026-01-01 00:00:00.123 UTC. The payloads add small offsets, as t + 5 gives 1767225600128,
    // so a payload time mixed up with a metric time would show.
    const quint64 t = 1767225600123; // a reading's time, ms since the epoch
    Payload birth;
    birth.timestamp = t + 5;
    // Zero is a sequence number that is present: the expected JSON has "seq": "0", while the death
    // row, which sets none, has no such key.
    birth.seq = 0;
    birth.metrics = {
        WithAlias(Metric::ofInt64(QStringLiteral("bdSeq"), 255), 1, t),
        Metric::ofBool(QStringLiteral("Node Control/Rebirth"), false),
        WithAlias(Metric::ofInt64(QStringLiteral("Round Trip"), -42), 2, t),
        // Above 2^53: a JavaScript number would round it.
        WithAlias(Metric::ofUInt64(QStringLiteral("Reading/Seq"), (quint64(1) << 63) + 5), 3, t),
        WithAlias(Metric::ofFloat(QStringLiteral("Reading/Value 0"), 0.25f), 4, t),
        WithAlias(Metric::nullOf(QStringLiteral("Reading/Value 1"), DataType::Float), 5, t),
        WithAlias(Metric::ofString(QStringLiteral("Address"), QStringLiteral("tête-2:4001")), 6, t),
    };
    // The rebirth metric has no alias. WithAlias would give it one, so its time is set here by its
    // position in the list.
    birth.metrics[1].timestamp = t;
    // The 64-bit numbers are expected as strings, since a JSON number held as a double could not
    // tell 9223372036854775813 from its neighbours. The order of keys does not matter to the
    // comparison, the order of metrics does.
    QTest::newRow("birth: names, aliases, types, null, 64-bit") << birth << QStringLiteral(R"([{
        "timestamp": "1767225600128", "seq": "0", "metrics": [
        {"name": "bdSeq", "alias": "1", "type": "Int64", "value": "255", "timestamp": "1767225600123"},
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": false, "timestamp": "1767225600123"},
        {"name": "Round Trip", "alias": "2", "type": "Int64", "value": "-42", "timestamp": "1767225600123"},
        {"name": "Reading/Seq", "alias": "3", "type": "UInt64", "value": "9223372036854775813",
         "timestamp": "1767225600123"},
        {"name": "Reading/Value 0", "alias": "4", "type": "Float", "value": 0.25, "timestamp": "1767225600123"},
        {"name": "Reading/Value 1", "alias": "5", "type": "Float", "value": null, "timestamp": "1767225600123"},
        {"name": "Address", "alias": "6", "type": "String", "value": "tête-2:4001", "timestamp": "1767225600123"}
        ]}])");

    // Data: the aliases alone, historical where it says so. Without a type the decoder names no value (the
    // host looks the type up by the alias of the birth): the codec script shows the field on the wire.
    Payload data;
    data.timestamp = t + 9;
    // The last sequence number before Sparkplug wraps to 0.
    data.seq = 255;
    // The names only satisfy the factories; DataOnly clears them. Aliases 3 and 4 are the ones the
    // birth above gives to these two values.
    data.metrics = {DataOnly(Metric::ofUInt64(QStringLiteral("Reading/Seq"), 7), 3, t, true),
                    DataOnly(Metric::ofFloat(QStringLiteral("Reading/Value 0"), 1.5f), 4, t, true)};
    QTest::newRow("data: aliases only, historical") << data << QStringLiteral(R"([{
        "timestamp": "1767225600132", "seq": "255", "metrics": [
        {"alias": "3", "timestamp": "1767225600123", "isHistorical": true, "value": null, "wireValue": "7"},
        {"alias": "4", "timestamp": "1767225600123", "isHistorical": true, "value": null, "wireValue": 1.5}]}])");

    Payload death;
    death.timestamp = t;
    // Neither alias nor time is set on this metric, so the expected JSON must lack both keys.
    death.metrics = {Metric::ofInt64(QStringLiteral("bdSeq"), 3)};
    QTest::newRow("death: no seq, bdSeq alone") << death << QStringLiteral(R"([{
        "timestamp": "1767225600123", "metrics": [{"name": "bdSeq", "type": "Int64", "value": "3"}]}])");
}

void TestSparkplugPayload::readByBothDecoders()
{
    QFETCH(Payload, payload);
    QFETCH(QString, expected);
    // The folder and the file in it are removed when this goes out of scope, so it has to outlive
    // the run of the script.
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("payload.bin"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(Encode(payload));
    // Closing flushes the buffered bytes; the script, a separate process, could otherwise read a
    // short file.
    out.close();

    // The independent decoder.
    const QJsonArray decoded = RunCodec({QStringLiteral("decode"), file});
    QJsonArray wanted = QJsonDocument::fromJson(expected.toUtf8()).array();
    // A failed run also gives an empty array, so without this check a typing error in the expected
    // JSON could compare equal to it and pass.
    QVERIFY2(!wanted.isEmpty(), "the expected JSON does not parse");
    QCOMPARE(decoded, wanted);

    // The gateway's own decoder gives back every field.
    const std::optional<Payload> back = Decode(Encode(payload));
    QVERIFY(back);
    QCOMPARE(back->timestamp, payload.timestamp);
    QCOMPARE(back->seq, payload.seq);
    // A failed QCOMPARE leaves the function, so the loop below never indexes past the end of the
    // decoded list.
    QCOMPARE(back->metrics.size(), payload.metrics.size());
    for (qsizetype i = 0; i < payload.metrics.size(); ++i) {
        const Metric& a = back->metrics[i];
        const Metric& b = payload.metrics[i];
        QCOMPARE(a.name, b.name);
        QCOMPARE(a.alias, b.alias);
        QCOMPARE(a.timestamp, b.timestamp);
        QCOMPARE(a.type, b.type);
        QCOMPARE(a.historical, b.historical);
        QCOMPARE(a.null, b.null);
        // A null metric has no value on the wire to tell its kind, so it must come back as None
        // even though its type, such as Float for "Reading/Value 1", is kept.
        QCOMPARE(a.field, b.null ? Metric::Field::None : b.field);
        // All value members are compared whatever the kind, so the ones a metric does not use must
        // come back as the factory left them.
        QCOMPARE(a.integer, b.integer);
        // The rows use 0.25 and 1.5, which binary floating point holds exactly, so no rounding
        // enters here.
        QCOMPARE(a.real, b.real);
        QCOMPARE(a.boolean, b.boolean);
        QCOMPARE(a.text, b.text);
    }
}

void TestSparkplugPayload::commandsFromTheIndependentEncoder()
{
    QTemporaryDir folder;
    const QString rebirth = folder.filePath(QStringLiteral("ncmd.bin"));
    RunCodec({QStringLiteral("encode"), rebirth, QStringLiteral(R"({"timestamp": 1767225600000, "metrics": [
                  {"name": "Node Control/Rebirth", "type": "Boolean", "value": true}]})")});
    QFile file(rebirth);
    // If the script wrote no file, the test stops here.
    QVERIFY(file.open(QIODevice::ReadOnly));
    std::optional<Payload> command = Decode(file.readAll());
    QVERIFY(command);
    QCOMPARE(command->timestamp, std::optional<quint64>(1767225600000));
    // Checks that seq is absent, not that it is zero: the JSON given to the encoder has none.
    QVERIFY(!command->seq);
    QCOMPARE(command->metrics.size(), 1);
    QCOMPARE(command->metrics[0].name, QStringLiteral("Node Control/Rebirth"));
    QCOMPARE(command->metrics[0].type, std::optional<DataType>(DataType::Boolean));
    QCOMPARE(command->metrics[0].field, Metric::Field::Boolean);
    QVERIFY(command->metrics[0].boolean);

    // A device command by alias, with a text value that is not plain ASCII.
    const QString dcmd = folder.filePath(QStringLiteral("dcmd.bin"));
    // In the raw string the backslashes belong to the JSON, so the value is itself a JSON text
    // with its quotes intact. Alias 65537 is 2^16 + 1 and would come back as 1 if it were cut to
    // 16 bits.
    RunCodec({QStringLiteral("encode"), dcmd, QStringLiteral(R"({"timestamp": 1767225600001, "metrics": [
                  {"alias": 65537, "type": "String", "value": "{\"command\":\"units\",\"units\":\"métric\"}"}]})")});
    QFile second(dcmd);
    QVERIFY(second.open(QIODevice::ReadOnly));
    command = Decode(second.readAll());
    QVERIFY(command);
    QCOMPARE(command->metrics.size(), 1);
    // A name missing from the wire reads as an empty string, so alias is what identifies the
    // metric.
    QVERIFY(command->metrics[0].name.isEmpty());
    QCOMPARE(command->metrics[0].alias, std::optional<quint64>(65537));
    QCOMPARE(command->metrics[0].field, Metric::Field::String);
    QCOMPARE(command->metrics[0].text, QStringLiteral("{\"command\":\"units\",\"units\":\"métric\"}"));
}

void TestSparkplugPayload::brokenPayloadIsRefused()
{
    Payload payload;
    payload.timestamp = 1;
    payload.metrics = {Metric::ofString(QStringLiteral("Command/Request"), QStringLiteral("{\"command\":\"read\"}"))};
    const QByteArray bytes = Encode(payload);
    QString error;
    // Cut inside the metric: its length runs past the end.
    QVERIFY(!Decode(bytes.left(bytes.size() - 3), &error));
    QCOMPARE(error, QStringLiteral("the payload is not a Sparkplug B payload"));
    // Each 0xff byte announces that another one follows, so the first number in the payload never
    // ends.
    QVERIFY(!Decode(QByteArray("\xff\xff\xff", 3)));
    // The uncut bytes decode, which shows that the first refusal comes from the cut and not from
    // the payload itself.
    QVERIFY(Decode(bytes));
}

// Needs no display: nothing here uses a GUI class.
QTEST_GUILESS_MAIN(TestSparkplugPayload)
#include "tst_sparkplugpayload.moc"
