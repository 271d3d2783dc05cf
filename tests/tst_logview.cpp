// SPDX-License-Identifier: MIT
// The log view: the numbered line format, where a line goes, who numbers it, Clear Log, the time stamp
// and date texts, and the view following its last line.
#include "ConsoleFixture.h"

#include "protocol/LogFormat.h"
#include "window/res/Resource.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <ctime>

namespace {

// Runs a test body under a fixed time zone and puts the old one back afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~TimeZone()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

std::tm makeTm(int year, int month, int day, int weekday, int hour = 0, int minute = 0, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_wday = weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

QPlainTextEdit* view(const CTest_DRAVDlg& dlg)
{
    return dlg.m_richLog.control();
}

void clickButton(CTest_DRAVDlg& dlg, int id)
{
    QTest::mouseClick(dlg.GetDlgItem(id), Qt::LeftButton);
}

} // namespace

class TestLogView : public QObject {
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void linesFollowEachOther();
    void appendsAtEnd_data();
    void appendsAtEnd();
    void viewIsReadOnly();
    void addLogOnlyReadsCounter();
    void callersNumberLines();
    void clearLog_data();
    void clearLog();
    void timeStamp_data();
    void timeStamp();
    void timeStampIsLocalTime();
    void logDate_data();
    void logDate();
    void logDateOfTimeIsLocal_data();
    void logDateOfTimeIsLocal();
    void followsLastLine();
};

void TestLogView::lineFormat_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("windowText");

    QTest::newRow("plain") << 1 << QStringLiteral("abc") << QStringLiteral("1-> abc \r\n");
    // A text with its own line end is followed by a line holding one space.
    QTest::newRow("command line") << 12 << QStringLiteral("(Read) 9:5:7: frame\r\n")
                                  << QStringLiteral("12-> (Read) 9:5:7: frame\r\n \r\n");
    QTest::newRow("timed out") << 5 << QStringLiteral("Timedout!!!\r\n")
                               << QStringLiteral("5-> Timedout!!!\r\n \r\n");
    QTest::newRow("reply") << 3 << QStringLiteral("\t0001+0001")
                           << QStringLiteral("3-> \t0001+0001 \r\n");
    QTest::newRow("empty") << 4 << QString() << QStringLiteral("4->  \r\n");
    QTest::newRow("before the first command") << 0 << QStringLiteral("x") << QStringLiteral("0-> x \r\n");
    QTest::newRow("largest number") << 2147483647 << QStringLiteral("x") << QStringLiteral("2147483647-> x \r\n");
    // Frames start with SOH, and replies may carry any byte of the head's character set.
    const QString soh(QChar(1));
    QTest::newRow("frame with SOH")
        << 2 << (QStringLiteral("(Read) 1:2:3: ") + soh + QStringLiteral("0091H4268\r\n"))
        << (QStringLiteral("2-> (Read) 1:2:3: ") + soh + QStringLiteral("0091H4268\r\n \r\n"));
    const QString latin(QStringLiteral("\ta") + QChar(0xA0) + QStringLiteral("b") + QChar(0xE9) + QChar(0xFF));
    QTest::newRow("reply with no-break space and accents")
        << 6 << latin << (QStringLiteral("6-> ") + latin + QStringLiteral(" \r\n"));
}

void TestLogView::lineFormat()
{
    QFETCH(int, number);
    QFETCH(QString, text);
    QFETCH(QString, windowText);

    auto dlg = makeConsole();
    dlg->m_nLogLine = number;
    dlg->AddLog(text);
    QCOMPARE(dlg->m_richLog.GetWindowText(), windowText);
    QCOMPARE(dlg->m_nLogLine, number);
    QCOMPARE(dlg->m_bLogSaved, FALSE);
}

void TestLogView::linesFollowEachOther()
{
    // A command and its reply, then the next command: each line starts where the last one ended.
    auto dlg = makeConsole();
    dlg->m_nLogLine = 1;
    dlg->AddLog(QStringLiteral("(Read) 10:0:0: F1\r\n"));
    dlg->AddLog(QStringLiteral("\tR1"));
    dlg->m_nLogLine = 2;
    dlg->AddLog(QStringLiteral("(StopRun) 10:0:1: F2\r\n"));
    QCOMPARE(dlg->m_richLog.GetWindowText(),
             QStringLiteral("1-> (Read) 10:0:0: F1\r\n \r\n1-> \tR1 \r\n2-> (StopRun) 10:0:1: F2\r\n \r\n"));
    QCOMPARE(logLines(*dlg),
             (QStringList{QStringLiteral("1-> (Read) 10:0:0: F1"), QStringLiteral(" "), QStringLiteral("1-> \tR1 "),
                          QStringLiteral("2-> (StopRun) 10:0:1: F2"), QStringLiteral(" ")}));
}

void TestLogView::appendsAtEnd_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("caret clicked into a middle line") << QStringLiteral("click");
    QTest::newRow("part of a line selected") << QStringLiteral("select");
    QTest::newRow("everything selected") << QStringLiteral("all");
}

void TestLogView::appendsAtEnd()
{
    QFETCH(QString, how);

    auto dlg = makeConsole();
    QApplication::setActiveWindow(dlg.get());
    QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
    QPlainTextEdit* log = view(*dlg);
    for (int n = 1; n <= 3; ++n) {
        dlg->m_nLogLine = n;
        dlg->AddLog(QStringLiteral("line %1\r\n").arg(n));
    }
    const QString before = dlg->m_richLog.GetWindowText();

    // The user puts the caret or a selection somewhere in the view.
    const QTextBlock second = log->document()->findBlockByNumber(2);
    QTextCursor probe(second);
    probe.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, log->cursorRect(probe).center());
    QCOMPARE(log->textCursor().block().blockNumber(), 2);
    QVERIFY(!log->textCursor().atEnd());
    QString selected;
    if (how == u"select") {
        QTest::keyClick(log, Qt::Key_End, Qt::ShiftModifier);
        selected = log->textCursor().selectedText();
        QVERIFY(!selected.isEmpty());
    } else if (how == u"all") {
        QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(log->textCursor().selectedText().size(), log->document()->characterCount() - 1);
    }

    dlg->m_nLogLine = 4;
    dlg->AddLog(QStringLiteral("line 4\r\n"));

    // Nothing replaced, nothing inserted in the middle: the old text and the new line after it.
    QCOMPARE(dlg->m_richLog.GetWindowText(), before + QStringLiteral("4-> line 4\r\n \r\n"));
    // The caret follows the new line to the very end.
    QVERIFY(!log->textCursor().hasSelection());
    QVERIFY(log->textCursor().atEnd());
}

void TestLogView::viewIsReadOnly()
{
    auto dlg = makeConsole();
    dlg->m_nLogLine = 1;
    dlg->AddLog(QStringLiteral("kept"));
    const QString before = dlg->m_richLog.GetWindowText();
    QPlainTextEdit* log = view(*dlg);
    log->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(log, QStringLiteral("typed"));
    QTest::keyClick(log, Qt::Key_Backspace);
    QTest::keyClick(log, Qt::Key_Delete);
    QCOMPARE(dlg->m_richLog.GetWindowText(), before);
}

void TestLogView::addLogOnlyReadsCounter()
{
    auto dlg = makeConsole();
    dlg->m_nLogLine = 7;
    const QStringList texts{QStringLiteral("a\r\n"), QStringLiteral("\treply"), QString(),
                            QStringLiteral("Timedout!!!\r\n")};
    for (const QString& text : texts) {
        dlg->m_bLogSaved = TRUE;
        dlg->AddLog(text);
        QCOMPARE(dlg->m_bLogSaved, FALSE);
        QCOMPARE(dlg->m_nLogLine, 7);
    }
    // Every numbered line carries the counter as it stood.
    int numbered = 0;
    for (const QString& line : logLines(*dlg)) {
        if (line == u" ")
            continue;
        QVERIFY2(line.startsWith(u"7-> "), qPrintable(line));
        ++numbered;
    }
    QCOMPARE(numbered, int(texts.size()));
}

void TestLogView::callersNumberLines()
{
    // Read, without a connection: each click numbers its line with the next number (the send then
    // fails and says so in a box, which is answered).
    BoxRecorder boxes;
    auto dlg = makeConsole();
    for (int n = 1; n <= 7; ++n)
        clickButton(*dlg, IDC_BTN_READ);
    QCOMPARE(dlg->m_nLogLine, 7);
    QStringList numbers;
    for (const QString& line : logLines(*dlg))
        if (line != u" ")
            numbers << line.section(u'-', 0, 0);
    QCOMPARE(numbers, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"),
                                   QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7")}));

    // Clear Log empties the view but not the numbering: the next command line is 8.
    boxes.boxes.clear();
    boxes.answers << IDYES;
    clickButton(*dlg, IDC_BTN_CLEAR_LOG);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(dlg->m_richLog.GetWindowText(), QString());
    QCOMPARE(dlg->m_nLogLine, 7);
    clickButton(*dlg, IDC_BTN_READ);
    const QStringList lines = logLines(*dlg);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.first().startsWith(u"8-> (Read) "), qPrintable(lines.first()));
    QCOMPARE(dlg->m_bLogSaved, FALSE);
}

void TestLogView::clearLog_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("cleared");

    QTest::newRow("Yes") << IDYES << true;
    QTest::newRow("No") << IDNO << false;
}

void TestLogView::clearLog()
{
    QFETCH(int, answer);
    QFETCH(bool, cleared);

    BoxRecorder boxes;
    auto dlg = makeConsole();
    dlg->m_nLogLine = 3;
    dlg->AddLog(QStringLiteral("something\r\n"));
    const QString before = dlg->m_richLog.GetWindowText();
    boxes.answers << answer;
    clickButton(*dlg, IDC_BTN_CLEAR_LOG);

    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Do You want to Clear the log?"));
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Warning"));
    QCOMPARE(boxes.boxes[0].type, MB_YESNO);
    QCOMPARE(dlg->m_richLog.GetWindowText(), cleared ? QString() : before);
    QCOMPARE(dlg->m_bLogSaved, cleared ? TRUE : FALSE);
    QCOMPARE(dlg->m_nLogLine, 3);
}

void TestLogView::timeStamp_data()
{
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("stamp");

    QTest::newRow("09:05:07") << 9 << 5 << 7 << QStringLiteral("9:5:7");
    QTest::newRow("midnight") << 0 << 0 << 0 << QStringLiteral("0:0:0");
    QTest::newRow("14:03:09") << 14 << 3 << 9 << QStringLiteral("14:3:9");
    QTest::newRow("23:59:59") << 23 << 59 << 59 << QStringLiteral("23:59:59");
    QTest::newRow("10:10:10") << 10 << 10 << 10 << QStringLiteral("10:10:10");
    QTest::newRow("leap second") << 23 << 59 << 60 << QStringLiteral("23:59:60");
}

void TestLogView::timeStamp()
{
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, second);
    QFETCH(QString, stamp);

    QCOMPARE(drav::FormatTimeStamp(makeTm(2021, 3, 5, 5, hour, minute, second)), stamp);
}

void TestLogView::timeStampIsLocalTime()
{
    // Five and a half hours east of UTC: a stamp from UTC, or from the wrong fields, shows.
    const TimeZone zone("XXX-05:30");
    auto dlg = makeConsole();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const QString stamp = dlg->FormatTimeStamp();
        if (std::time(nullptr) != before)
            continue;  // the second turned over during the call; take another
        const std::time_t shifted = before + 5 * 3600 + 30 * 60;
        std::tm utc{};
        gmtime_r(&shifted, &utc);
        QCOMPARE(stamp, QStringLiteral("%1:%2:%3").arg(utc.tm_hour).arg(utc.tm_min).arg(utc.tm_sec));
        return;
    }
    QFAIL("the clock turned over on every attempt");
}

void TestLogView::logDate_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<int>("weekday");
    QTest::addColumn<QString>("text");

    QTest::newRow("2021-03-05") << 2021 << 3 << 5 << 5 << QStringLiteral("Friday, March 05, 2021");
    QTest::newRow("2000-02-29") << 2000 << 2 << 29 << 2 << QStringLiteral("Tuesday, February 29, 2000");
    QTest::newRow("1999-12-31") << 1999 << 12 << 31 << 5 << QStringLiteral("Friday, December 31, 1999");
    QTest::newRow("2024-01-01") << 2024 << 1 << 1 << 1 << QStringLiteral("Monday, January 01, 2024");
    QTest::newRow("1970-01-01") << 1970 << 1 << 1 << 4 << QStringLiteral("Thursday, January 01, 1970");
    QTest::newRow("2038-01-19") << 2038 << 1 << 19 << 2 << QStringLiteral("Tuesday, January 19, 2038");
    QTest::newRow("2100-12-09") << 2100 << 12 << 9 << 4 << QStringLiteral("Thursday, December 09, 2100");
    QTest::newRow("Sunday in May") << 2021 << 5 << 30 << 0 << QStringLiteral("Sunday, May 30, 2021");
    QTest::newRow("Saturday in September") << 2021 << 9 << 11 << 6 << QStringLiteral("Saturday, September 11, 2021");

    QTest::newRow("weekday 7") << 2021 << 3 << 5 << 7 << QString();
    QTest::newRow("weekday -1") << 2021 << 3 << 5 << -1 << QString();
    QTest::newRow("month 13") << 2021 << 13 << 5 << 5 << QString();
    QTest::newRow("month 0") << 2021 << 0 << 5 << 5 << QString();
    QTest::newRow("day 0") << 2021 << 3 << 0 << 5 << QString();
    QTest::newRow("day 32") << 2021 << 3 << 32 << 5 << QString();
}

void TestLogView::logDate()
{
    QFETCH(int, year);
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(int, weekday);
    QFETCH(QString, text);

    const QString date = drav::FormatLogDate(makeTm(year, month, day, weekday, 12, 0, 0));
    QCOMPARE(date, text);
}

void TestLogView::logDateOfTimeIsLocal_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("text");

    // 1614945600 is 2021-03-05 12:00:00 UTC.
    QTest::newRow("UTC") << QByteArray("UTC0") << QStringLiteral("Friday, March 05, 2021");
    QTest::newRow("fourteen hours east") << QByteArray("XXX-14") << QStringLiteral("Saturday, March 06, 2021");
    QTest::newRow("thirteen hours west") << QByteArray("XXX+13") << QStringLiteral("Thursday, March 04, 2021");
}

void TestLogView::logDateOfTimeIsLocal()
{
    QFETCH(QByteArray, tz);
    QFETCH(QString, text);

    const TimeZone zone(tz.constData());
    QCOMPARE(CTest_DRAVDlg::FormatLogDate(std::time_t(1614945600)), text);
}

void TestLogView::followsLastLine()
{
    auto dlg = makeConsole();
    QScrollBar* bar = view(*dlg)->verticalScrollBar();
    for (int n = 1; n <= 400; ++n) {
        dlg->m_nLogLine = n;
        dlg->AddLog(QStringLiteral("(Read) 1:2:3: frame %1\r\n").arg(n));
    }
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // The user scrolls back to the top; the next line brings the view to the end again.
    bar->setValue(0);
    QCOMPARE(bar->value(), 0);
    dlg->m_nLogLine = 401;
    dlg->AddLog(QStringLiteral("\treply"));
    QTRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->value() > 0);
    const QStringList lines = logLines(*dlg);
    QCOMPARE(lines.last(), QStringLiteral("401-> \treply "));
}

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
