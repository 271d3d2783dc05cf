// SPDX-License-Identifier: MIT
// The record of every reading: Record Readings... in the window's menu, the CSV file it appends to
// (header, one row per reading, values as the Measurement View shows them, the round trip of the
// console's own commands) and files that cannot be written, against heads on real loopback
// connections and real files.
//
// Expected values are decoded here on their own: sscanf("%8lx") of each field of the reply as
// received, the float of those bits, printf("%.2f").
#include "ConsoleFixture.h"

#include "engine/ReadingRecorder.h"
#include "platform/FileDialog.h"
#include "sim/HeadReply.h"
#include "sim/LoopbackPeer.h"
#include "support/LogFileTestSupport.h"
#include "window/MeasurementView.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

using drav::MeasurementValue;
using drav::ReadingRecorder;

namespace {

const QString kHeader = QStringLiteral(
    "time,round_trip_ms,value0,value1,value2,value3,value4,value5,value6,value7,value8,value9,value10,value11,"
    "value12,value13,value14,value15,value16,value17,value18,value19,value20,value21,value22,value23,value24,"
    "value25,value26,value27,value28,value29,value30,value31,value32,value33");

// Answers the file dialog with a path and keeps the folder it was offered.
struct FileChooser {
    explicit FileChooser(QString answer) : path(std::move(answer))
    {
        SetSaveFileHandler([this](const SaveFileRequest& request) {
            ++asked;
            offeredFolder = request.folder;
            return path;
        });
    }
    ~FileChooser() { SetSaveFileHandler({}); }
    FileChooser(const FileChooser&) = delete;
    FileChooser& operator=(const FileChooser&) = delete;

    QString path;
    QString offeredFolder;
    int asked = 0;
};

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot read>");
}

// The file's lines split at commas; no field of the record is ever quoted.
QList<QStringList> csvRows(const QString& path)
{
    QList<QStringList> rows;
    const QString text = QString::fromLatin1(fileBytes(path));
    QStringList lines = text.split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QString& line : lines)
        rows.append(line.split(u','));
    return rows;
}

// The 34 value texts of a measurement reply (text from SOH on), decoded independently of the console.
QStringList expectedValues(const QString& replyText)
{
    QStringList out;
    for (int i = 0; i < drav::kMeasurementValueCount; ++i) {
        const QByteArray field = replyText.mid(8 + 8 * i, 8).toLatin1();
        unsigned long bits = 0;
        if (field.isEmpty() || std::sscanf(field.constData(), "%8lx", &bits) != 1) {
            out << QStringLiteral("invalid");
            continue;
        }
        const double value = double(std::bit_cast<float>(std::uint32_t(bits)));
        if (std::isnan(value)) {
            out << QStringLiteral("nan");
            continue;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", value);
        out << QString::fromLatin1(text);
    }
    return out;
}

// A measurement reply with these 34 fields of eight characters; the last character of field 33 is the
// first checksum character, as with the real head.
std::string measurementReply(const QStringList& fields)
{
    std::string body = "H00";
    for (int i = 0; i < drav::kMeasurementValueCount; ++i)
        body += fields[i].toStdString();
    body.resize(drav::sim::kMeasurementBodyLength);
    return drav::sim::BuildReply('0', body);
}

QString menuText(CTest_DRAVDlg& dlg, UINT id)
{
    for (const CMenu::Item& item : dlg.GetSystemMenu(FALSE)->items())
        if (item.id == id && !(item.flags & CMenu::MF_SEPARATOR))
            return item.text;
    return QStringLiteral("<no item>");
}

// A head that answers the console's first frame (remote mode) with its echo and every later frame with
// the next of its replies.
class ScriptedHead {
public:
    explicit ScriptedHead(std::vector<std::string> replies) : m_replies(std::move(replies)) {}

    int port() const { return m_peer.port(); }

private:
    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int client = peer.acceptConsole();
        if (client < 0)
            return;
        std::size_t frames = 0;
        char buffer[4096];
        while (peer.waitReadable(client)) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            // Every frame of the console starts with SOH, and no body holds one.
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\x01')
                    continue;
                const std::string reply = frames == 0 ? drav::sim::BuildReply('1', "+0001")
                    : frames <= m_replies.size()      ? m_replies[frames - 1]
                                                      : drav::sim::BuildReply('1', "OK");
                ++frames;
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::close(client);
    }

    std::vector<std::string> m_replies;
    drav::sim::LoopbackPeer m_peer{[this](drav::sim::LoopbackPeer& peer) { serve(peer); }};
};

QList<MeasurementValue> ones()
{
    return QList<MeasurementValue>(drav::kMeasurementValueCount,
                                   MeasurementValue{QStringLiteral("3F800000"), 1.0, true});
}

// Decodes the reply of a measurement in the window, as a delivery does.
void decodeInWindow(CTest_DRAVDlg& dlg, const std::string& reply)
{
    dlg.m_strReply = QString::fromLatin1(reply.substr(1)); // from SOH on, as the session keeps it
    dlg.OnMeasurementDecode();
}

} // namespace

class TestRecording : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void recordsEveryReading();
    void roundTripOnlyForTheConsolesCommands();
    void valuesAsTheViewShowsThem_data();
    void valuesAsTheViewShowsThem();
    void appendsToWhatIsThere_data();
    void appendsToWhatIsThere();
    void rowTimesFollowTheClock();
    void timesReadBackAsTheSameInstant_data();
    void timesReadBackAsTheSameInstant();
    void refusedFile_data();
    void refusedFile();
    void refusedInUnsafePlaces_data();
    void refusedInUnsafePlaces();
    void writeFailsWhileRecording_data();
    void writeFailsWhileRecording();
    void keepsWholeRowsWhenTheFileCannotGrow();
    void remembersTheFolderAndCancelRecordsNothing();
};

void TestRecording::initTestCase()
{
    // As the program does: a write to a pipe whose reader has gone, or beyond the file-size limit,
    // fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Three hours east of UTC, with no daylight saving and no zone database needed.
    qputenv("TZ", "XST-3");
    tzset();
    // Settings go to a test location, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Test_DRAV tests"));
}

void TestRecording::init()
{
    QSettings().remove(QStringLiteral("Recording"));
}

void TestRecording::recordsEveryReading()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("readings.csv"));
    FileChooser chooser(path);
    BoxRecorder boxes;
    HeadFixture fixture;
    auto dlg = makeConsole();
    QSignalSpy decoded(dlg.get(), &CTest_DRAVDlg::measurementDecoded);
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(logLines(*dlg).size(), 3);

    // The item follows Measurement View... in the menu and keeps its place when it is renamed.
    const QList<CMenu::Item> before = dlg->GetSystemMenu(FALSE)->items();
    QCOMPARE(before.last().id, IDM_RECORD_READINGS);
    QCOMPARE(before[before.size() - 2].id, IDM_MEASUREMENT_VIEW);
    QCOMPARE(menuText(*dlg, IDM_RECORD_READINGS), QStringLiteral("Record Readings..."));
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV"));

    const QDateTime started = QDateTime::currentDateTime();
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    QCOMPARE(chooser.asked, 1);
    QVERIFY(dlg->readingRecorder().isRecording());
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV - recording to readings.csv"));
    QCOMPARE(menuText(*dlg, IDM_RECORD_READINGS), QStringLiteral("Stop Recording"));
    QCOMPARE(dlg->GetSystemMenu(FALSE)->items().size(), before.size());
    QCOMPARE(dlg->GetSystemMenu(FALSE)->items().last().id, IDM_RECORD_READINGS);
    // The header is there at once, before any reading.
    QCOMPARE(fileBytes(path), kHeader.toLatin1() + '\n');

    for (int i = 1; i <= 3; ++i) {
        click(*dlg, IDC_BTN_READ);
        QTRY_COMPARE(decoded.size(), i);
    }
    // The rows reach the file within a second, while the recording goes on.
    QTRY_COMPARE_WITH_TIMEOUT(csvRows(path).size(), 4, 5000);
    QVERIFY(dlg->readingRecorder().isRecording());

    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    const QDateTime stopped = QDateTime::currentDateTime();
    QVERIFY(!dlg->readingRecorder().isRecording());
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV"));
    QCOMPARE(menuText(*dlg, IDM_RECORD_READINGS), QStringLiteral("Record Readings..."));
    QCOMPARE(chooser.asked, 1); // stopping asks nothing

    const QList<QStringList> rows = csvRows(path);
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[0].join(u','), kHeader);
    static const QRegularExpression timeForm(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+03:00$"));
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    QDateTime previous = started.addMSecs(-1);
    for (int r = 1; r <= 3; ++r) {
        const QStringList& row = rows[r];
        QCOMPARE(row.size(), 2 + drav::kMeasurementValueCount);
        QVERIFY2(timeForm.match(row[0]).hasMatch(), qPrintable(row[0]));
        const QDateTime at = QDateTime::fromString(row[0], Qt::ISODateWithMs);
        QVERIFY2(at >= previous && at <= stopped, qPrintable(row[0]));
        previous = at;
        // Each reading answered a Read of this console.
        QVERIFY2(digits.match(row[1]).hasMatch(), qPrintable(row[1]));
        QCOMPARE(row.mid(2), expectedValues(decoded[r - 1].at(1).toString()));
    }
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});

    // A reading after the stop is not recorded.
    const QByteArray written = fileBytes(path);
    click(*dlg, IDC_BTN_READ);
    QTRY_COMPARE(decoded.size(), 4);
    QCOMPARE(fileBytes(path), written);
}

void TestRecording::roundTripOnlyForTheConsolesCommands()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("flood.csv"));
    FileChooser chooser(path);
    BoxRecorder boxes;
    // Five readings that no command asked for, right behind the answer to the remote-mode frame.
    drav::sim::Options options;
    options.floodCount = 5;
    options.floodBodyLength = drav::sim::kMeasurementBodyLength;
    HeadFixture fixture(options);
    auto dlg = makeConsole();
    QSignalSpy decoded(dlg.get(), &CTest_DRAVDlg::measurementDecoded);
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    QVERIFY(dlg->readingRecorder().isRecording());
    connectConsole(*dlg, fixture.port);
    QTRY_COMPARE(decoded.size(), 5);
    click(*dlg, IDC_BTN_READ);
    QTRY_COMPARE(decoded.size(), 6);
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);

    const QList<QStringList> rows = csvRows(path);
    QCOMPARE(rows.size(), 7);
    for (int r = 1; r <= 6; ++r) {
        QCOMPARE(rows[r].size(), 2 + drav::kMeasurementValueCount);
        QCOMPARE(rows[r].mid(2), expectedValues(decoded[r - 1].at(1).toString()));
    }
    for (int r = 1; r <= 5; ++r)
        QVERIFY2(rows[r][1].isEmpty(), qPrintable(rows[r][1]));
    bool isNumber = false;
    const int roundTrip = rows[6][1].toInt(&isNumber);
    QVERIFY2(isNumber && roundTrip >= 0, qPrintable(rows[6][1]));
}

void TestRecording::valuesAsTheViewShowsThem_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    QTest::newRow("half") << QStringLiteral("3F000000") << QStringLiteral("0.50");
    QTest::newRow("minus hundred") << QStringLiteral("C2C80000") << QStringLiteral("-100.00");
    QTest::newRow("2.675f rounds down") << QStringLiteral("402B3333") << QStringLiteral("2.67");
    QTest::newRow("negative zero") << QStringLiteral("80000000") << QStringLiteral("-0.00");
    QTest::newRow("about 1e38") << QStringLiteral("7E967699")
                                << QStringLiteral("99999996802856924650656260769173209088.00");
    QTest::newRow("NaN") << QStringLiteral("7FC00000") << QStringLiteral("nan");
    QTest::newRow("negative NaN") << QStringLiteral("FFC00000") << QStringLiteral("nan");
    QTest::newRow("infinity") << QStringLiteral("7F800000") << QStringLiteral("inf");
    QTest::newRow("minus infinity") << QStringLiteral("FF800000") << QStringLiteral("-inf");
    QTest::newRow("no hex digit") << QStringLiteral("ZZZZZZZZ") << QStringLiteral("invalid");
    QTest::newRow("digits then text") << QStringLiteral("42C8zzzz") << QStringLiteral("0.00");
    QTest::newRow("a comma in the field") << QStringLiteral("3F80,000") << QStringLiteral("0.00");
}

void TestRecording::valuesAsTheViewShowsThem()
{
    QFETCH(QString, field);
    QFETCH(QString, expected);

    QStringList fields(drav::kMeasurementValueCount, QStringLiteral("3F800000"));
    fields[5] = field;
    const std::string reply = measurementReply(fields);
    ScriptedHead head({reply});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("values.csv"));
    FileChooser chooser(path);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    QSignalSpy decoded(dlg.get(), &CTest_DRAVDlg::measurementDecoded);
    connectConsole(*dlg, head.port());
    QTRY_COMPARE(logLines(*dlg).size(), 3);
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    click(*dlg, IDC_BTN_READ);
    QTRY_COMPARE(decoded.size(), 1);
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);

    const QList<QStringList> rows = csvRows(path);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[1].size(), 2 + drav::kMeasurementValueCount);
    QCOMPARE(rows[1][2 + 5], expected);
    QCOMPARE(rows[1][2 + 4], QStringLiteral("1.00"));
    QCOMPARE(rows[1][2 + 6], QStringLiteral("1.00"));
    QCOMPARE(rows[1].mid(2), expectedValues(QString::fromLatin1(reply.substr(1))));
    // The same text as the view's table.
    const auto values = decoded.first().at(0).value<QList<MeasurementValue>>();
    QCOMPARE(MeasurementView::valueText(values[5]), expected);
    QVERIFY(!rows[1][1].isEmpty());
}

void TestRecording::appendsToWhatIsThere_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expectedLead");

    const QByteArray header = kHeader.toLatin1() + '\n';
    const QByteArray oldRow = "2026-01-05T10:00:00.000,7" + QByteArray(",0.25").repeated(34) + '\n';
    QTest::newRow("new file") << false << QByteArray() << header;
    QTest::newRow("empty file") << true << QByteArray() << header;
    QTest::newRow("file with rows") << true << header + oldRow << header + oldRow;
    QTest::newRow("last row cut short") << true << header + oldRow.left(40) << header + oldRow.left(40) + '\n';
    QTest::newRow("other text") << true << QByteArray("notes\n") << QByteArray("notes\n");
}

void TestRecording::appendsToWhatIsThere()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expectedLead);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("readings.csv"));
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    ReadingRecorder recorder;
    QCOMPARE(recorder.start(path), QString());
    QList<MeasurementValue> values = ones();
    values[0] = MeasurementValue{QStringLiteral("3F000000"), 0.5, true};
    values[1] = MeasurementValue{QStringLiteral("C2C80000"), -100.0, true};
    values[2] = MeasurementValue{QStringLiteral("7FC00000"), std::numeric_limits<double>::quiet_NaN(), true};
    values[3] = MeasurementValue{QStringLiteral("7F800000"), std::numeric_limits<double>::infinity(), true};
    values[4] = MeasurementValue{QStringLiteral("FF800000"), -std::numeric_limits<double>::infinity(), true};
    values[5] = MeasurementValue{};
    values[6] = MeasurementValue{QStringLiteral("80000000"), -0.0, true};
    recorder.record(QDateTime(QDate(2026, 12, 16), QTime(2, 1, 2, 345), Qt::UTC).toMSecsSinceEpoch(), 12, values);
    QCOMPARE(recorder.stop(), QString());

    const QByteArray row = "2026-12-16T05:01:02.345+03:00,12,0.50,-100.00,nan,inf,-inf,invalid,-0.00"
        + QByteArray(",1.00").repeated(27) + '\n';
    QCOMPARE(fileBytes(path), expectedLead + row);
}

// Rows of the same second share their date and time of day; the next second, a clock set back and a
// new day each get their own.
void TestRecording::rowTimesFollowTheClock()
{
    struct Reading {
        QDateTime utc;
        qint64 roundTripMs;
        const char* expected;
    };
    const Reading readings[] = {
        {QDateTime(QDate(2026, 12, 16), QTime(2, 1, 2, 345), Qt::UTC), 3, "2026-12-16T05:01:02.345+03:00,3"},
        {QDateTime(QDate(2026, 12, 16), QTime(2, 1, 2, 999), Qt::UTC), -1, "2026-12-16T05:01:02.999+03:00,"},
        {QDateTime(QDate(2026, 12, 16), QTime(2, 1, 3, 5), Qt::UTC), 0, "2026-12-16T05:01:03.005+03:00,0"},
        {QDateTime(QDate(2026, 12, 16), QTime(2, 1, 2, 500), Qt::UTC), 1500, "2026-12-16T05:01:02.500+03:00,1500"},
        {QDateTime(QDate(2026, 12, 31), QTime(21, 30, 0, 0), Qt::UTC), -1, "2027-01-01T00:30:00.000+03:00,"},
        {QDateTime(QDate(2026, 12, 31), QTime(20, 59, 59, 999), Qt::UTC), -1, "2026-12-31T23:59:59.999+03:00,"},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("times.csv"));
    ReadingRecorder recorder;
    QCOMPARE(recorder.start(path), QString());
    for (const Reading& reading : readings)
        recorder.record(reading.utc.toMSecsSinceEpoch(), reading.roundTripMs, ones());
    QCOMPARE(recorder.rowCount(), qint64(std::size(readings)));
    QCOMPARE(recorder.stop(), QString());

    const QList<QStringList> rows = csvRows(path);
    QCOMPARE(rows.size(), 1 + qsizetype(std::size(readings)));
    for (size_t i = 0; i < std::size(readings); ++i)
        QCOMPARE(rows[qsizetype(i) + 1].mid(0, 2).join(u','), QString::fromLatin1(readings[i].expected));
}

// Whatever the zone, a row's time read back as ISO 8601 is the instant of the reading, to the
// millisecond. A zone whose offset is whole minutes keeps its local time and offset; one whose offset has
// seconds (which ISO 8601's offsets cannot carry) is written in UTC with Z.
void TestRecording::timesReadBackAsTheSameInstant_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<QString>("expected");

    const QDateTime at(QDate(2026, 12, 16), QTime(2, 1, 2, 345), Qt::UTC);
    QTest::newRow("whole hours east") << QByteArray("XST-3") << at << QStringLiteral("2026-12-16T05:01:02.345+03:00");
    QTest::newRow("half hour west") << QByteArray("XST+3:30") << at << QStringLiteral("2026-12-15T22:31:02.345-03:30");
    QTest::newRow("UTC keeps +00:00") << QByteArray("UTC0") << at << QStringLiteral("2026-12-16T02:01:02.345+00:00");
    QTest::newRow("offset with seconds east")
        << QByteArray("ODD-0:19:32") << at << QStringLiteral("2026-12-16T02:01:02.345Z");
    QTest::newRow("offset with seconds west")
        << QByteArray("ODD+4:00:01") << at << QStringLiteral("2026-12-16T02:01:02.345Z");
    QTest::newRow("offset with seconds, across midnight")
        << QByteArray("ODD-0:19:32") << QDateTime(QDate(2026, 12, 31), QTime(23, 50, 0, 999), Qt::UTC)
        << QStringLiteral("2026-12-31T23:50:00.999Z");
    if (QFile::exists(QStringLiteral("/usr/share/zoneinfo/Europe/Amsterdam"))) {
        // Amsterdam's mean time until 1937 was 19 min 32 s east of UTC; the same writer then meets a
        // whole-minute offset again.
        QTest::newRow("Amsterdam mean time")
            << QByteArray("Europe/Amsterdam") << QDateTime(QDate(1930, 6, 1), QTime(12, 0, 0, 7), Qt::UTC)
            << QStringLiteral("1930-06-01T12:00:00.007Z");
        QTest::newRow("Amsterdam today") << QByteArray("Europe/Amsterdam") << at
                                         << QStringLiteral("2026-12-16T03:01:02.345+01:00");
    }
}

void TestRecording::timesReadBackAsTheSameInstant()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, utc);
    QFETCH(QString, expected);

    qputenv("TZ", zone);
    tzset();
    const auto restore = qScopeGuard([] {
        qputenv("TZ", "XST-3");
        tzset();
    });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("times.csv"));
    ReadingRecorder recorder;
    QCOMPARE(recorder.start(path), QString());
    // A whole-minute reading first, so that one writer moves between the two forms.
    const QDateTime other(QDate(2026, 7, 1), QTime(0, 0, 0, 0), Qt::UTC);
    recorder.record(other.toMSecsSinceEpoch(), -1, ones());
    recorder.record(utc.toMSecsSinceEpoch(), -1, ones());
    recorder.record(other.toMSecsSinceEpoch(), -1, ones());
    QCOMPARE(recorder.stop(), QString());

    const QList<QStringList> rows = csvRows(path);
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[2].first(), expected);
    for (int row = 1; row < 4; ++row) {
        const QDateTime read = QDateTime::fromString(rows[row].first(), Qt::ISODateWithMs);
        QVERIFY2(read.isValid(), qPrintable(rows[row].first()));
        QCOMPARE(read.toMSecsSinceEpoch(), (row == 2 ? utc : other).toMSecsSinceEpoch());
    }
}

void TestRecording::refusedFile_data()
{
    QTest::addColumn<QString>("where"); // relative to a fresh folder, or absolute
    QTest::addColumn<QString>("reason");

    QTest::newRow("folder is a regular file")
        << QStringLiteral("plain/readings.csv") << QStringLiteral("Not a directory.");
    QTest::newRow("folder missing") << QStringLiteral("missing/readings.csv")
                                    << QStringLiteral("No such file or directory.");
    QTest::newRow("a folder") << QStringLiteral(".") << QStringLiteral("Is a directory.");
    QTest::newRow("full device") << QStringLiteral("/dev/full") << QStringLiteral("No space left on device.");
}

void TestRecording::refusedFile()
{
    QFETCH(QString, where);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    {
        QFile plain(dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    const QString path = where.startsWith(u'/') ? where : QDir::cleanPath(dir.filePath(where));
    FileChooser chooser(path);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);

    QCOMPARE(boxes.boxes.size(), 1);
    const RecordedBox box = boxes.boxes.first();
    QVERIFY2(box.text.contains(path) && box.text.endsWith(reason), qPrintable(box.text));
    QCOMPARE(box.caption, QStringLiteral("Test_DRAV"));
    QCOMPARE(box.type, MB_ICONEXCLAMATION | MB_OK);
    QVERIFY(!dlg->readingRecorder().isRecording());
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV"));
    QCOMPARE(menuText(*dlg, IDM_RECORD_READINGS), QStringLiteral("Record Readings..."));

    // Readings that follow are not recorded and bring no more boxes.
    decodeInWindow(*dlg, measurementReply(QStringList(drav::kMeasurementValueCount, QStringLiteral("3F800000"))));
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(dlg->readingRecorder().rowCount(), 0);
}

void TestRecording::refusedInUnsafePlaces_data()
{
    QTest::addColumn<int>("place");
    QTest::addColumn<QString>("reason"); // {folder} stands for the folder

    for (const UnsafePlaceCase& unsafe : unsafePlaceCases())
        QTest::newRow(unsafe.name) << int(unsafe.place) << unsafe.reason;
}

// The recording is opened as Save Log opens the log file: through no link and in no place that another
// user can write, with the same reasons, and nothing is written anywhere, the link's target included.
void TestRecording::refusedInUnsafePlaces()
{
    QFETCH(int, place);
    QFETCH(QString, reason);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString outside = root.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkdir(outside));
    {
        QFile target(outside + QStringLiteral("/target.txt"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        QCOMPARE(target.write("kept as it is\n"), qint64(14));
    }
    const QString folder = root.filePath(QStringLiteral("runs"));
    const QString path = folder + QStringLiteral("/run1.csv");
    const QString skip = makeUnsafePlace(UnsafePlace(place), folder, QStringLiteral("run1.csv"), outside);
    QVERIFY2(!skip.startsWith(u"failed"), qPrintable(skip));
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const QStringList before = snapshotOf(root.path());

    ReadingRecorder recorder;
    QCOMPARE(recorder.start(path),
             QStringLiteral("The readings cannot be recorded to %1: %2")
                 .arg(path, QString(reason).replace(QStringLiteral("{folder}"), folder)));
    QVERIFY(!recorder.isRecording());
    recorder.record(0, 1, QList<MeasurementValue>(drav::kMeasurementValueCount));
    QVERIFY(recorder.flush());
    QCOMPARE(recorder.rowCount(), 0);
    QCOMPARE(snapshotOf(root.path()), before);

    // Through the window's menu: one box with that message, and no recording.
    FileChooser chooser(path);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    QCOMPARE(boxes.texts(), QStringList{recorder.start(path)});
    QVERIFY(!dlg->readingRecorder().isRecording());
    QCOMPARE(snapshotOf(root.path()), before);
}

void TestRecording::writeFailsWhileRecording_data()
{
    QTest::addColumn<bool>("stopByMenu");

    QTest::newRow("found by the timer") << false;
    QTest::newRow("found on stop") << true;
}

// The file is a pipe whose reader goes away after the header: the next write fails with the system's
// reason, and the recording stops with one box.
void TestRecording::writeFailsWhileRecording()
{
    QFETCH(bool, stopByMenu);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pipe.csv"));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    FileChooser chooser(path);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    QVERIFY(dlg->readingRecorder().isRecording());
    QVERIFY(boxes.boxes.isEmpty());
    char header[1024] = {};
    QCOMPARE(::read(reader, header, sizeof header), ssize_t(kHeader.size() + 1));
    ::close(reader);

    const std::string reply = measurementReply(QStringList(drav::kMeasurementValueCount, QStringLiteral("3F800000")));
    decodeInWindow(*dlg, reply);
    QCOMPARE(dlg->readingRecorder().rowCount(), 1);
    if (stopByMenu)
        dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 5000);

    const RecordedBox box = boxes.boxes.first();
    QVERIFY2(box.text.contains(path) && box.text.contains(QStringLiteral("Broken pipe.")), qPrintable(box.text));
    QCOMPARE(box.type, MB_ICONEXCLAMATION | MB_OK);
    QVERIFY(!dlg->readingRecorder().isRecording());
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV"));
    QCOMPARE(menuText(*dlg, IDM_RECORD_READINGS), QStringLiteral("Record Readings..."));

    // Nothing more is tried: later readings bring no box, and the menu starts a new recording.
    decodeInWindow(*dlg, reply);
    QCOMPARE(dlg->readingRecorder().rowCount(), 1);
    QCOMPARE(boxes.boxes.size(), 1);
    chooser.path = dir.filePath(QStringLiteral("again.csv"));
    dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
    QVERIFY(dlg->readingRecorder().isRecording());
    QCOMPARE(chooser.asked, 2);
}

// A write that fails half way takes back what it wrote of its rows: the file ends with the last whole
// row, so a reader never meets a cut row. The file cannot grow past the process's size limit here.
void TestRecording::keepsWholeRowsWhenTheFileCannotGrow()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("limited.csv"));
    ReadingRecorder recorder;
    QSignalSpy failed(&recorder, &ReadingRecorder::failed);
    QCOMPARE(recorder.start(path), QString());
    const qint64 when = QDateTime::currentMSecsSinceEpoch();
    recorder.record(when, 4, ones());
    QVERIFY(recorder.flush());
    const QByteArray before = fileBytes(path);
    QCOMPARE(csvRows(path).size(), 2);

    bool flushed = true;
    {
        FileSizeLimit limit(rlim_t(before.size()) + 100);
        for (int i = 0; i < 10; ++i)
            recorder.record(when, 4, ones());
        flushed = recorder.flush();
    }
    QVERIFY(!flushed);
    QCOMPARE(failed.size(), 1);
    const QString message = failed.first().at(0).toString();
    QVERIFY2(message.contains(path) && message.contains(QStringLiteral("File too large.")), qPrintable(message));
    QVERIFY(!recorder.isRecording());
    QCOMPARE(fileBytes(path), before);

    // A stopped recorder neither records nor reports again.
    recorder.record(when, 4, ones());
    QVERIFY(recorder.flush());
    QCOMPARE(recorder.stop(), QString());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(fileBytes(path), before);
}

void TestRecording::remembersTheFolderAndCancelRecordsNothing()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("runs")));
    const QString folder = dir.filePath(QStringLiteral("runs"));
    BoxRecorder boxes;
    {
        FileChooser chooser(folder + QStringLiteral("/first.csv"));
        auto dlg = makeConsole();
        dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
        QCOMPARE(chooser.offeredFolder, QDir::homePath());
        QVERIFY(dlg->readingRecorder().isRecording());
        dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
        QVERIFY(!dlg->readingRecorder().isRecording());
    }
    // A later console offers the folder of the last recording; cancelling starts nothing and leaves
    // the remembered folder as it was.
    for (int round = 0; round < 2; ++round) {
        FileChooser chooser{QString()};
        auto dlg = makeConsole();
        dlg->OnSysCommand(IDM_RECORD_READINGS, 0);
        QCOMPARE(chooser.asked, 1);
        QCOMPARE(chooser.offeredFolder, folder);
        QVERIFY(!dlg->readingRecorder().isRecording());
        QCOMPARE(dlg->windowTitle(), QStringLiteral("Test_DRAV"));
        QCOMPARE(menuText(*dlg, IDM_RECORD_READINGS), QStringLiteral("Record Readings..."));
    }
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_MAIN(TestRecording)
#include "tst_recording.moc"
