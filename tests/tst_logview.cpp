// SPDX-License-Identifier: MIT
// The log view: the numbered line format, where a line goes, who numbers it, Clear Log, the time stamp
// and date texts, and the view following its last line; in the window, selecting and copying lines,
// scrolling by keys, Tab out of the view, and Find under it, whose Esc never ends the window.
#include "ConsoleFixture.h"
#include "support/SessionProbe.h"

#include "protocol/LogFormat.h"
#include "window/LogFindBar.h"
#include "window/LogListView.h"
#include "window/res/Resource.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <ctime>

namespace {

// Runs a test body under a fixed time zone and puts the old one back afterwards.
class TimeZone {
public:
    // Reads the old value in the initializer list, before the body overwrites TZ. Whether TZ was
    // set at all is kept apart from its value, because the destructor has to treat the two cases
    // differently.
    explicit TimeZone(const char* tz) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        // The C library caches the zone rules, so a changed TZ is sure to count only after
        // tzset().
        tzset();
    }
    ~TimeZone()
    {
        // A variable that was not set must be removed again, not set to an empty value: with TZ
        // unset the C library uses the system's zone, while an empty TZ means something else.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    // A copy would restore TZ a second time when it is destroyed, perhaps in the middle of another
    // object's scope.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

// Takes the year and month as people write them and converts them to the offsets of std::tm: 2021
// and 3 become tm_year 121 and tm_mon 2. Nothing is checked or normalized, so month 13 becomes 12
// and month 0 becomes -1, which the rows with bad dates rely on. The weekday (0 is Sunday) is not
// worked out from the date; the caller must give the matching one.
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

LogListView* view(const CTest_DRAVDlg& dlg)
{
    return dlg.logView();
}

// The click is delivered before this returns, so a test can check the outcome on the next line.
// Any answer to a box the button raises must be queued beforehand.
void clickButton(CTest_DRAVDlg& dlg, int id)
{
    QTest::mouseClick(dlg.GetDlgItem(id), Qt::LeftButton);
}

// A console shown and active, its log holding `replies` reply lines "N-> \treply N " as the head's
// replies would leave them.
std::unique_ptr<CTest_DRAVDlg> consoleWithReplies(int replies, const QString& pattern = QStringLiteral("\treply %1"))
{
    auto dlg = makeConsole();
    QApplication::setActiveWindow(dlg.get());
    // Keyboard focus exists only in an active window. A failure is just a warning here, because
    // not every caller looks at the focus; those that do check hasFocus() or focusWidget()
    // themselves.
    if (!QTest::qWaitForWindowActive(dlg.get()))
        qWarning("the console window did not become active");
    for (int n = 0; n < replies; ++n) {
        // The counter must be set before each AddLog, which prints it but does not advance it.
        drav::SessionProbe(dlg->m_session).setLogLine(n);
        dlg->AddLog(pattern.arg(n));
    }
    return dlg;
}

// Presses, drags and releases the left button on the view's lines as a user's mouse does.
void sendMouse(LogListView* log, QEvent::Type type, const QPoint& at, Qt::KeyboardModifiers modifiers = {})
{
    // Qt tells the button that caused the event from the buttons held after it. A press has the
    // left button in both, a move has no causing button but the left one held, and a release is
    // caused by the left button with none held any more. A move without the held button would not
    // count as a drag.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    // The position is in viewport coordinates, as lineRect() gives it, and the event goes to the
    // viewport because a scroll area gets its mouse input there. sendEvent() delivers at once and
    // does not take ownership, so the event can live on the stack.
    QMouseEvent event(type, at, log->viewport()->mapToGlobal(at), button, buttons, modifiers);
    QApplication::sendEvent(log->viewport(), &event);
}

} // namespace

// Qt Test finds the private slots through the meta-object. A slot whose name ends in _data fills a
// table, and the slot of the same name without the suffix runs once for each row. QFETCH looks
// columns up by name and type, so both must match the addColumn calls. Tests that need a window
// build a console of their own, so log text and counter do not carry over between rows.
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
    void selectAndCopy_data();
    void selectAndCopy();
    void keyboardScrolls_data();
    void keyboardScrolls();
    void tabLeavesTheView_data();
    void tabLeavesTheView();
    void find_data();
    void find();
    void escClosesFindNotWindow();
};

void TestLogView::lineFormat_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("windowText");

    // The pattern for all rows: the number, "-> ", the text unchanged, one space and CR LF.
    QTest::newRow("plain") << 1 << QStringLiteral("abc") << QStringLiteral("1-> abc \r\n");
    // A text with its own line end is followed by a line holding one space.
    QTest::newRow("command line") << 12 << QStringLiteral("(Read) 9:5:7: frame\r\n")
                                  << QStringLiteral("12-> (Read) 9:5:7: frame\r\n \r\n");
    QTest::newRow("timed out") << 5 << QStringLiteral("Timedout!!!\r\n") << QStringLiteral("5-> Timedout!!!\r\n \r\n");
    QTest::newRow("reply") << 3 << QStringLiteral("\t0001+0001") << QStringLiteral("3-> \t0001+0001 \r\n");
    // Two spaces are left when the text is empty: the one that belongs to the arrow and the one
    // that follows the text.
    QTest::newRow("empty") << 4 << QString() << QStringLiteral("4->  \r\n");
    QTest::newRow("before the first command") << 0 << QStringLiteral("x") << QStringLiteral("0-> x \r\n");
    // The largest value of a 32-bit int must be printed in full, without wrapping to a negative
    // number.
    QTest::newRow("largest number") << 2147483647 << QStringLiteral("x") << QStringLiteral("2147483647-> x \r\n");
    // Frames start with SOH, and replies may carry any byte of the head's character set.
    const QString soh(QChar(1));
    // The control character must come through in its place, neither dropped nor replaced by a
    // visible sign.
    QTest::newRow("frame with SOH") << 2 << (QStringLiteral("(Read) 1:2:3: ") + soh + QStringLiteral("0091H4268\r\n"))
                                    << (QStringLiteral("2-> (Read) 1:2:3: ") + soh
                                        + QStringLiteral("0091H4268\r\n \r\n"));
    // These characters lie above ASCII. The no-break space must not turn into a plain space, and
    // the two letters must keep their code points.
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
    drav::SessionProbe(dlg->m_session).setLogLine(number);
    dlg->AddLog(text);
    QCOMPARE(dlg->m_richLog.GetWindowText(), windowText);
    // AddLog must leave the counter alone; whoever starts a command raises it.
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), number);
    QCOMPARE(dlg->m_bLogSaved, FALSE);
}

void TestLogView::linesFollowEachOther()
{
    // A command and its reply, then the next command: each line starts where the last one ended.
    auto dlg = makeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(1);
    dlg->AddLog(QStringLiteral("(Read) 10:0:0: F1\r\n"));
    dlg->AddLog(QStringLiteral("\tR1"));
    // The number moves on only with the next command, so the reply above shares number 1 with the
    // command it answers.
    drav::SessionProbe(dlg->m_session).setLogLine(2);
    dlg->AddLog(QStringLiteral("(StopRun) 10:0:1: F2\r\n"));
    QCOMPARE(dlg->m_richLog.GetWindowText(),
             QStringLiteral("1-> (Read) 10:0:0: F1\r\n \r\n1-> \tR1 \r\n2-> (StopRun) 10:0:1: F2\r\n \r\n"));
    // Three calls give five lines. Both commands bring their own CR LF, so the space and line end
    // that AddLog puts after them form a line of their own; the reply has none and stays on one
    // line. The final CR LF does not yield an extra empty entry.
    QCOMPARE(logLines(*dlg),
             (QStringList{QStringLiteral("1-> (Read) 10:0:0: F1"), QStringLiteral(" "), QStringLiteral("1-> \tR1 "),
                          QStringLiteral("2-> (StopRun) 10:0:1: F2"), QStringLiteral(" ")}));
}

void TestLogView::appendsAtEnd_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("a middle line clicked") << QStringLiteral("click");
    QTest::newRow("lines selected with Shift+click") << QStringLiteral("select");
    QTest::newRow("everything selected") << QStringLiteral("all");
}

void TestLogView::appendsAtEnd()
{
    QFETCH(QString, how);

    // No replies are wanted here, only a console that is shown and active, so that the view can be
    // clicked.
    auto dlg = consoleWithReplies(0);
    LogListView* log = view(*dlg);
    for (int n = 1; n <= 3; ++n) {
        drav::SessionProbe(dlg->m_session).setLogLine(n);
        dlg->AddLog(QStringLiteral("line %1\r\n").arg(n));
    }
    const QString before = dlg->m_richLog.GetWindowText();
    QTRY_VERIFY(log->frameCount() > 0);

    // The user clicks a line in the middle of the log, or selects lines.
    sendMouse(log, QEvent::MouseButtonPress, log->lineRect(2).center());
    // Press and release on the same line select just that line, which also becomes the fixed end
    // for the Shift+click below.
    sendMouse(log, QEvent::MouseButtonRelease, log->lineRect(2).center());
    QCOMPARE(log->selectionFirst(), qint64(2));
    QCOMPARE(log->selectionLast(), qint64(2));
    if (how == u"select") {
        sendMouse(log, QEvent::MouseButtonPress, log->lineRect(4).center(), Qt::ShiftModifier);
        sendMouse(log, QEvent::MouseButtonRelease, log->lineRect(4).center(), Qt::ShiftModifier);
        QCOMPARE(log->selectionLast(), qint64(4));
    } else if (how == u"all") {
        QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(log->selectionFirst(), qint64(0));
        QCOMPARE(log->selectionLast(), qint64(5));
    }
    // The selection is read back rather than written as constants, so the checks after the new
    // line serve all three rows.
    const qint64 first = log->selectionFirst();
    const qint64 last = log->selectionLast();

    drav::SessionProbe(dlg->m_session).setLogLine(4);
    dlg->AddLog(QStringLiteral("line 4\r\n"));

    // Nothing replaced, nothing inserted in the middle: the old text and the new line after it.
    QCOMPARE(dlg->m_richLog.GetWindowText(), before + QStringLiteral("4-> line 4\r\n \r\n"));
    // The view goes to the new line; what the user selected stays selected, on the same lines.
    QTRY_VERIFY(log->lineRect(7).bottom() <= log->viewport()->height());
    QCOMPARE(log->lineAt(log->lineRect(7).center()), qint64(7));
    QCOMPARE(log->selectionFirst(), first);
    QCOMPARE(log->selectionLast(), last);
}

void TestLogView::viewIsReadOnly()
{
    auto dlg = makeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(1);
    dlg->AddLog(QStringLiteral("kept"));
    const QString before = dlg->m_richLog.GetWindowText();
    LogListView* log = view(*dlg);
    log->setFocus(Qt::TabFocusReason);
    // Printable keys and both deleting keys are sent straight to the view, since an editable text
    // would react to each of them in a different way.
    QTest::keyClicks(log, QStringLiteral("typed"));
    QTest::keyClick(log, Qt::Key_Backspace);
    QTest::keyClick(log, Qt::Key_Delete);
    QCOMPARE(dlg->m_richLog.GetWindowText(), before);
}

void TestLogView::addLogOnlyReadsCounter()
{
    auto dlg = makeConsole();
    drav::SessionProbe(dlg->m_session).setLogLine(7);
    // The texts cover both kinds of line: two with their own line end, one reply without, and an
    // empty one.
    const QStringList texts{QStringLiteral("a\r\n"), QStringLiteral("\treply"), QString(),
                            QStringLiteral("Timedout!!!\r\n")};
    for (const QString& text : texts) {
        // Set to TRUE before every call, so that the FALSE checked below can only come from this
        // AddLog.
        dlg->m_bLogSaved = TRUE;
        dlg->AddLog(text);
        QCOMPARE(dlg->m_bLogSaved, FALSE);
        QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 7);
    }
    // Every numbered line carries the counter as it stood.
    int numbered = 0;
    // The four texts make six lines, two of which hold only the space after a text's own line end.
    // The empty text is not skipped, as its line still reads "7->  ". That leaves four numbered
    // lines, one for each text.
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
    // Created after the recorder and therefore destroyed before it, so the recorder is still there
    // for the whole life of the console.
    auto dlg = makeConsole();
    for (int n = 1; n <= 7; ++n)
        clickButton(*dlg, IDC_BTN_READ);
    // Seven clicks end at 7 and the first line is numbered 1, so a new console counts from 0 and
    // the number goes up before the line is written.
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 7);
    QStringList numbers;
    // The part before the first '-' is the number: "3-> (Read) ..." gives "3". Lines of a single
    // space carry no number and are left out.
    for (const QString& line : logLines(*dlg))
        if (line != u" ")
            numbers << line.section(u'-', 0, 0);
    QCOMPARE(numbers,
             (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"),
                          QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7")}));

    // Clear Log empties the view but not the numbering: the next command line is 8.
    boxes.boxes.clear();
    boxes.answers << IDYES;
    clickButton(*dlg, IDC_BTN_CLEAR_LOG);
    // The list was emptied after the Read clicks, so this counts only the question that Clear Log
    // asks.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(dlg->m_richLog.GetWindowText(), QString());
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 7);
    clickButton(*dlg, IDC_BTN_READ);
    const QStringList lines = logLines(*dlg);
    QVERIFY(!lines.isEmpty());
    // Only the start can be compared, because the time stamp that follows differs from run to run.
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
    drav::SessionProbe(dlg->m_session).setLogLine(3);
    dlg->AddLog(QStringLiteral("something\r\n"));
    const QString before = dlg->m_richLog.GetWindowText();
    // The box comes up while the click is being handled, so its answer has to be waiting before
    // the click.
    boxes.answers << answer;
    clickButton(*dlg, IDC_BTN_CLEAR_LOG);

    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Do You want to Clear the log?"));
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Warning"));
    // The type is compared as a whole, so an icon or default-button flag added to the question
    // would fail here.
    QCOMPARE(boxes.boxes[0].type, MB_YESNO);
    QCOMPARE(dlg->m_richLog.GetWindowText(), cleared ? QString() : before);
    // After Yes the log is empty and counts as saved. After No the flag keeps the FALSE that
    // AddLog gave it, since the text is still there and unsaved.
    QCOMPARE(dlg->m_bLogSaved, cleared ? TRUE : FALSE);
    // Neither answer touches the numbering.
    QCOMPARE(drav::SessionProbe(dlg->m_session).logLine(), 3);
}

void TestLogView::timeStamp_data()
{
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("stamp");

    // Hours, minutes and seconds are written without leading zeros, unlike the day in the date
    // text.
    QTest::newRow("09:05:07") << 9 << 5 << 7 << QStringLiteral("9:5:7");
    QTest::newRow("midnight") << 0 << 0 << 0 << QStringLiteral("0:0:0");
    QTest::newRow("14:03:09") << 14 << 3 << 9 << QStringLiteral("14:3:9");
    QTest::newRow("23:59:59") << 23 << 59 << 59 << QStringLiteral("23:59:59");
    QTest::newRow("10:10:10") << 10 << 10 << 10 << QStringLiteral("10:10:10");
    // tm_sec may reach 60 for a leap second, and the stamp shows it as it is instead of rolling
    // over to the next minute.
    QTest::newRow("leap second") << 23 << 59 << 60 << QStringLiteral("23:59:60");
}

void TestLogView::timeStamp()
{
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, second);
    QFETCH(QString, stamp);

    // The date is a fixed one and has no part in the stamp; only the three time fields vary.
    QCOMPARE(drav::FormatTimeStamp(makeTm(2021, 3, 5, 5, hour, minute, second)), stamp);
}

void TestLogView::timeStampIsLocalTime()
{
    // Five and a half hours east of UTC: a stamp from UTC, or from the wrong fields, shows.
    const TimeZone zone("XXX-05:30");
    auto dlg = makeConsole();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The clock is read before and after the stamp is made. If both readings show the same
        // second, the stamp belongs to that second and can be compared exactly.
        const std::time_t before = std::time(nullptr);
        const QString stamp = dlg->FormatTimeStamp();
        if (std::time(nullptr) != before)
            continue; // the second turned over during the call; take another
        // The expected time is worked out without the local-time functions under test: 19800
        // seconds are added and the result is split up as UTC. At 12:00:00 UTC the stamp must read
        // 17:30:0. In a POSIX zone text a minus sign means east of Greenwich, so the offset is
        // added. The extra half hour makes the minutes differ from UTC as well.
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

    // The day has two digits, "05", and the weekday and month names are in English.
    QTest::newRow("2021-03-05") << 2021 << 3 << 5 << 5 << QStringLiteral("Friday, March 05, 2021");
    QTest::newRow("2000-02-29") << 2000 << 2 << 29 << 2 << QStringLiteral("Tuesday, February 29, 2000");
    QTest::newRow("1999-12-31") << 1999 << 12 << 31 << 5 << QStringLiteral("Friday, December 31, 1999");
    QTest::newRow("2024-01-01") << 2024 << 1 << 1 << 1 << QStringLiteral("Monday, January 01, 2024");
    QTest::newRow("1970-01-01") << 1970 << 1 << 1 << 4 << QStringLiteral("Thursday, January 01, 1970");
    QTest::newRow("2038-01-19") << 2038 << 1 << 19 << 2 << QStringLiteral("Tuesday, January 19, 2038");
    QTest::newRow("2100-12-09") << 2100 << 12 << 9 << 4 << QStringLiteral("Thursday, December 09, 2100");
    // This row and the next take the two ends of the weekday range, 0 for Sunday and 6 for
    // Saturday.
    QTest::newRow("Sunday in May") << 2021 << 5 << 30 << 0 << QStringLiteral("Sunday, May 30, 2021");
    QTest::newRow("Saturday in September") << 2021 << 9 << 11 << 6 << QStringLiteral("Saturday, September 11, 2021");

    // A weekday outside 0 to 6, a month outside 1 to 12 or a day outside 1 to 31 gives an empty
    // text. Each field is tried just past both of its ends while the others stay valid, so a row
    // fails only through its own field.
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

    // The hour must not show in the text. The weekday name comes from tm_wday as given, which is
    // why a bad weekday counts as an error even when the date is valid.
    const QString date = drav::FormatLogDate(makeTm(year, month, day, weekday, 12, 0, 0));
    QCOMPARE(date, text);
}

void TestLogView::logDateOfTimeIsLocal_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("text");

    // 1614945600 is 2021-03-05 12:00:00 UTC.
    QTest::newRow("UTC") << QByteArray("UTC0") << QStringLiteral("Friday, March 05, 2021");
    // Noon UTC plus 14 hours is 02:00 on the next day, and in the row below noon minus 13 hours is
    // 23:00 on the day before. Both move the date and the weekday, so a text made from UTC would
    // not match.
    QTest::newRow("fourteen hours east") << QByteArray("XXX-14") << QStringLiteral("Saturday, March 06, 2021");
    QTest::newRow("thirteen hours west") << QByteArray("XXX+13") << QStringLiteral("Thursday, March 04, 2021");
}

void TestLogView::logDateOfTimeIsLocal()
{
    QFETCH(QByteArray, tz);
    QFETCH(QString, text);

    // Has to stay in scope during the call below, because its destructor puts the old zone back.
    const TimeZone zone(tz.constData());
    QCOMPARE(CTest_DRAVDlg::FormatLogDate(std::time_t(1614945600)), text);
}

void TestLogView::followsLastLine()
{
    auto dlg = makeConsole();
    QScrollBar* bar = view(*dlg)->verticalScrollBar();
    // Each text takes two lines, so the log holds 800, far more than the view can show.
    for (int n = 1; n <= 400; ++n) {
        drav::SessionProbe(dlg->m_session).setLogLine(n);
        dlg->AddLog(QStringLiteral("(Read) 1:2:3: frame %1\r\n").arg(n));
    }
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // The user scrolls back to the top to read: the next line leaves the view there.
    bar->setValue(0);
    QCOMPARE(bar->value(), 0);
    // Taken before the new line is added. Waiting for a higher count gives the view time to handle
    // the line; without that wait the check for 0 could pass before the view had a chance to
    // scroll.
    const int frames = view(*dlg)->frameCount();
    drav::SessionProbe(dlg->m_session).setLogLine(401);
    dlg->AddLog(QStringLiteral("\treply"));
    QTRY_VERIFY(view(*dlg)->frameCount() > frames);
    QCOMPARE(logLines(*dlg).last(), QStringLiteral("401-> \treply "));
    QCOMPARE(bar->value(), 0);
    // Back at the end, the view follows again.
    bar->setValue(bar->maximum());
    drav::SessionProbe(dlg->m_session).setLogLine(402);
    dlg->AddLog(QStringLiteral("\treply"));
    QTRY_COMPARE(logLines(*dlg).last(), QStringLiteral("402-> \treply "));
    QTRY_COMPARE(bar->value(), bar->maximum());
    // Without this, a bar with no range would pass the comparison above as 0 equal to 0.
    QVERIFY(bar->value() > 0);
}

void TestLogView::selectAndCopy_data()
{
    QTest::addColumn<QString>("steps"); // "click N", "shift N", "press N", "move N", "release N", "all"
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");

    QTest::newRow("one line") << QStringLiteral("click 4") << qint64(4) << qint64(4);
    QTest::newRow("a range, Shift+click") << QStringLiteral("click 2, shift 6") << qint64(2) << qint64(6);
    QTest::newRow("a range, dragged upwards")
        << QStringLiteral("press 7, move 5, move 3, release 3") << qint64(3) << qint64(7);
    // The click gives a selection of one line first, so Ctrl+A has to widen it to all ten, 0 to 9.
    QTest::newRow("Ctrl+A") << QStringLiteral("click 1, all") << qint64(0) << qint64(9);
}

void TestLogView::selectAndCopy()
{
    QFETCH(QString, steps);
    QFETCH(qint64, first);
    QFETCH(qint64, last);

    auto dlg = consoleWithReplies(10);
    LogListView* log = view(*dlg);
    QTRY_VERIFY(log->frameCount() > 0);
    QCOMPARE(log->topLine(), qint64(0)); // ten lines fit: all are on screen
    // Each step is a word and a line index, such as "shift 6". "all" has no index, so the
    // conversion gives 0 and the point worked out from it is not used.
    for (const QString& step : steps.split(QStringLiteral(", "))) {
        const QString what = step.section(u' ', 0, 0);
        const QPoint at = log->lineRect(step.section(u' ', 1, 1).toLongLong()).center();
        if (what == u"click" || what == u"shift") {
            const Qt::KeyboardModifiers modifiers = what == u"shift" ? Qt::ShiftModifier : Qt::NoModifier;
            sendMouse(log, QEvent::MouseButtonPress, at, modifiers);
            sendMouse(log, QEvent::MouseButtonRelease, at, modifiers);
        } else if (what == u"press") {
            sendMouse(log, QEvent::MouseButtonPress, at);
        } else if (what == u"move") {
            // A drag keeps the line of the press as its fixed end: press 7, move 5, move 3 selects
            // 3 to 7. The ends are reported in order, so first stays below last even when dragging
            // upwards.
            sendMouse(log, QEvent::MouseMove, at);
        } else if (what == u"release") {
            sendMouse(log, QEvent::MouseButtonRelease, at);
        } else if (what == u"all") {
            QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
        }
    }
    QVERIFY(log->hasFocus());
    QCOMPARE(log->selectionFirst(), first);
    QCOMPARE(log->selectionLast(), last);

    // Ctrl+C copies the lines as the view shows them, joined by line feeds.
    QApplication::clipboard()->setText(QStringLiteral("stale"));
    // The clipboard was given another text just before, so a copy that does nothing cannot pass on
    // what an earlier row left there.
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), logLines(*dlg).mid(first, last - first + 1).join(u'\n'));
    // arg() replaces both %1 marks with the same number, so for first = 4 the text is "4-> \treply
    // 4 ".
    QCOMPARE(QApplication::clipboard()->text().section(u'\n', 0, 0), QStringLiteral("%1-> \treply %1 ").arg(first));
    // Selecting and copying leave the log and its saved state as they were.
    QCOMPARE(logLines(*dlg).size(), 10);
    QVERIFY(dlg->isVisible());
}

void TestLogView::keyboardScrolls_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expected"); // v: vertical, h: horizontal; from 100 and 20

    QTest::newRow("Down") << int(Qt::Key_Down) << int(Qt::NoModifier) << QStringLiteral("v 101");
    QTest::newRow("Up") << int(Qt::Key_Up) << int(Qt::NoModifier) << QStringLiteral("v 99");
    // The page size depends on the height of the view, so the table only names it and the test
    // fills in the number.
    QTest::newRow("Page Down") << int(Qt::Key_PageDown) << int(Qt::NoModifier) << QStringLiteral("v +page");
    QTest::newRow("Page Up") << int(Qt::Key_PageUp) << int(Qt::NoModifier) << QStringLiteral("v -page");
    QTest::newRow("Ctrl+Home") << int(Qt::Key_Home) << int(Qt::ControlModifier) << QStringLiteral("v 0");
    QTest::newRow("Ctrl+End") << int(Qt::Key_End) << int(Qt::ControlModifier) << QStringLiteral("v max");
    QTest::newRow("Home") << int(Qt::Key_Home) << int(Qt::NoModifier) << QStringLiteral("h 0");
    QTest::newRow("End") << int(Qt::Key_End) << int(Qt::NoModifier) << QStringLiteral("h max");
}

void TestLogView::keyboardScrolls()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expected);

    // Three hundred lines, one of them far wider than the view.
    auto dlg = consoleWithReplies(300);
    drav::SessionProbe(dlg->m_session).setLogLine(300);
    dlg->AddLog(QStringLiteral("\t") + QString(600, u'w'));
    LogListView* log = view(*dlg);
    QScrollBar* vertical = log->verticalScrollBar();
    QScrollBar* horizontal = log->horizontalScrollBar();
    // From 100 there must be room to move both ways, or a page step could be cut off at the end of
    // the range and miss the expected value. The horizontal bar needs the same room around 20.
    QTRY_VERIFY(vertical->maximum() > 200);
    QTRY_VERIFY(horizontal->maximum() > 40);
    vertical->setValue(100);
    horizontal->setValue(20);
    const int page = log->linesPerPage();

    log->setFocus(Qt::TabFocusReason);
    // The table holds the key and modifiers as plain ints, so they are converted back here.
    QTest::keyClick(log, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    // The first letter picks the bar that has to move; the other one must keep its starting value.
    // So Home and End act within the line, and only with Ctrl do they act on the whole log.
    QScrollBar* moved = expected.startsWith(u'v') ? vertical : horizontal;
    QScrollBar* still = moved == vertical ? horizontal : vertical;
    const QString target = expected.section(u' ', 1);
    // "max" and the page steps are worked out from the live view; anything else is a plain number,
    // so "v 101" expects 101.
    const int want = target == u"max" ? moved->maximum()
        : target == u"+page"          ? 100 + page
        : target == u"-page"          ? 100 - page
                                      : target.toInt();
    QCOMPARE(moved->value(), want);
    QCOMPARE(still->value(), still == vertical ? 100 : 20);
    // The vertical bar counts in lines, so its value is the index of the top line.
    QCOMPARE(log->topLine(), qint64(vertical->value()));
    QVERIFY(dlg->isVisible());
}

void TestLogView::tabLeavesTheView_data()
{
    QTest::addColumn<bool>("findOpen");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<QString>("next"); // the control that gets the focus

    // The view sits between Clear Log and Get Vol & Temp in the Tab order; the find bar, while open,
    // comes right after the view.
    QTest::newRow("Tab to Get Vol & Temp") << false << false << QStringLiteral("vol temp");
    QTest::newRow("Shift+Tab to Clear Log") << false << true << QStringLiteral("clear log");
    QTest::newRow("Tab into the open find bar") << true << false << QStringLiteral("find field");
    QTest::newRow("Shift+Tab with the find bar open") << true << true << QStringLiteral("clear log");
}

void TestLogView::tabLeavesTheView()
{
    QFETCH(bool, findOpen);
    QFETCH(bool, backwards);
    QFETCH(QString, next);

    BoxRecorder boxes;
    auto dlg = consoleWithReplies(5);
    LogListView* log = view(*dlg);
    if (findOpen) {
        dlg->findBar()->open();
        QVERIFY(dlg->findBar()->isVisible());
    }
    const QString before = dlg->m_richLog.GetWindowText();
    log->setFocus(Qt::TabFocusReason);
    QVERIFY(log->hasFocus());

    // The view must pass Tab on as a move of the focus, not take it as input; the unchanged text
    // below confirms that.
    QTest::keyClick(log, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);

    // The table names the control instead of holding a pointer, because each row builds a new
    // console with new controls.
    QWidget* expected = next == u"vol temp" ? dlg->GetDlgItem(IDC_BTN_VOL_TEMP)
        : next == u"clear log"              ? dlg->GetDlgItem(IDC_BTN_CLEAR_LOG)
                                            : dlg->findBar()->field();
    QCOMPARE(QApplication::focusWidget(), expected);
    QCOMPARE(dlg->m_richLog.GetWindowText(), before);
    // Reaching a button by Tab must not press it.
    QVERIFY(boxes.boxes.isEmpty());
}

void TestLogView::find_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expression");
    // An empty list stands for typing alone, which must already lead to the first match.
    QTest::addColumn<QString>("keys"); // "next" (Enter), "previous" (Shift+Enter), in order
    QTest::addColumn<qint64>("line");  // of the current match, -1 none
    QTest::addColumn<QString>("label");

    // Replies 0 to 59; "reply 1" is in replies 1 and 10 to 19, "reply 5" in 5 and 50 to 59.
    const QString one = QStringLiteral("reply 1");
    QTest::newRow("first match") << one << false << QString() << qint64(1) << QStringLiteral("1 of 11");
    QTest::newRow("next") << one << false << QStringLiteral("next") << qint64(10) << QStringLiteral("2 of 11");
    QTest::newRow("previous from the first wraps to the last")
        << one << false << QStringLiteral("previous") << qint64(19) << QStringLiteral("11 of 11");
    QTest::newRow("next from the last wraps to the first")
        << one << false << QStringLiteral("previous next") << qint64(1) << QStringLiteral("1 of 11");
    QTest::newRow("expression") << QStringLiteral("reply 5\\d ") << true << QStringLiteral("next next") << qint64(52)
                                << QStringLiteral("3 of 10");
    // With nothing found, Enter and Shift+Enter have nowhere to go and the current line stays -1.
    QTest::newRow("no match") << QStringLiteral("reply 7x") << false << QStringLiteral("next previous") << qint64(-1)
                              << QStringLiteral("No matches");
}

void TestLogView::find()
{
    QFETCH(QString, pattern);
    QFETCH(bool, expression);
    QFETCH(QString, keys);
    QFETCH(qint64, line);
    QFETCH(QString, label);

    BoxRecorder boxes;
    auto dlg = consoleWithReplies(60);
    LogListView* log = view(*dlg);
    QTRY_VERIFY(log->verticalScrollBar()->maximum() > 0);
    // The view follows its last line while the replies are added, so it is put back to the top
    // before searching.
    log->verticalScrollBar()->setValue(0);
    // Ctrl+F from anywhere in the window opens the bar with the focus in its field.
    dlg->GetDlgItem(IDC_BTN_READ)->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(dlg->GetDlgItem(IDC_BTN_READ), Qt::Key_F, Qt::ControlModifier);
    LogFindBar* bar = dlg->findBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->field()->hasFocus());
    // The mode is set before the pattern is typed, so that the text is read the right way from the
    // first character.
    bar->regularExpressionBox()->setChecked(expression);
    QTest::keyClicks(bar->field(), pattern);
    // Empty parts must be skipped: splitting an empty list would otherwise give one empty entry,
    // which would be sent as a plain Enter.
    for (const QString& key : keys.split(u' ', Qt::SkipEmptyParts)) {
        QTest::keyClick(bar->field(), Qt::Key_Return, key == u"previous" ? Qt::ShiftModifier : Qt::NoModifier);
        // Waits for the count to finish, so that the next key starts from a settled match.
        QTRY_VERIFY(!bar->isCounting());
    }
    // Needed for rows without keys, where the loop above never waits.
    QTRY_VERIFY(!bar->isCounting());

    QCOMPARE(bar->currentMatch().line, line);
    QCOMPARE(bar->countLabel()->text(), label);
    if (line >= 0) {
        // Only the part before a backslash is literal text: "reply 5\\d " is checked as "reply 5".
        // Patterns without a backslash are checked whole.
        QVERIFY(log->store()->line(line).contains(pattern.section(u'\\', 0, 0)));
        // The view must have scrolled to show the match; the page covers topLine() up to, but not
        // including, topLine() plus linesPerPage().
        QVERIFY(log->topLine() <= line && line < log->topLine() + log->linesPerPage());
    }
    // Enter in the field went to the matches, not to the window's default button.
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    QVERIFY(dlg->isVisible());
}

void TestLogView::escClosesFindNotWindow()
{
    BoxRecorder boxes;
    auto dlg = consoleWithReplies(40);
    LogListView* log = view(*dlg);
    LogFindBar* bar = dlg->findBar();
    // Taken while the bar is closed, as the measure for the shared space while it is open and for
    // the restored view afterwards.
    const QRect full = log->geometry();
    // Records whether the dialog was rejected, which is what QDialog does with an Esc that reaches
    // it.
    QSignalSpy rejected(dlg.get(), &QDialog::rejected);

    log->setFocus(Qt::TabFocusReason);
    QTest::keyClick(log, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(bar->isVisible());
    // The bar takes the bottom of the view's place, under the view, and gives it back when it closes.
    QCOMPARE(log->geometry().top(), full.top());
    QCOMPARE(bar->geometry().bottom(), full.bottom());
    // QRect::bottom() is the last row inside the rectangle, so the row after it must be the bar's
    // first: the two touch without a gap or an overlap.
    QCOMPARE(log->geometry().bottom() + 1, bar->geometry().top());
    QTest::keyClicks(bar->field(), QStringLiteral("reply 3"));
    QTRY_VERIFY(!bar->isCounting());

    QTest::keyClick(bar->field(), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QCOMPARE(log->geometry(), full);
    // The focus must return to the view, or the next key would go to a hidden field.
    QVERIFY(log->hasFocus());
    QVERIFY(dlg->isVisible());
    QCOMPARE(rejected.size(), 0);

    // From a check box of the bar as well.
    QTest::keyClick(log, Qt::Key_F, Qt::ControlModifier);
    // A check box does not use Esc itself and lets it go on to its parents, so the bar has to
    // catch it before the dialog does.
    bar->caseSensitiveBox()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(bar->caseSensitiveBox(), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QVERIFY(dlg->isVisible());
    QCOMPARE(rejected.size(), 0);
    QVERIFY(boxes.boxes.isEmpty());

    // Esc on the view itself ends the window at once, as it always did.
    QTest::keyClick(log, Qt::Key_Escape);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->result(), IDCANCEL);
    // The forty replies leave the log unsaved, yet Esc closes the window without asking.
    QVERIFY(boxes.boxes.isEmpty());
}

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file rather than in a header.
QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
