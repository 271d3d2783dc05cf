// SPDX-License-Identifier: MIT
// Find in the log store without a window: the next and previous match from a place, wrapping at either
// end; the count of every match and the current match's number, over a log long enough that runs of
// lines without a match are passed over whole; lines that arrive or a store that is cleared while the
// search is on; a search that was stopped, or whose store is gone, doing nothing more; and expressions
// whose looks are costly over one long line, which must leave that line between looks.
#include "engine/LogSearch.h"
#include "engine/LogStore.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <limits>
#include <memory>

using drav::LogMatcher;
using drav::LogSearch;
using drav::LogStore;

namespace {

constexpr qsizetype kEnd = std::numeric_limits<qsizetype>::max();

// The long log: 10000 lines, "needle" in every 1500th from line 7 (twice in line 4507), "lone" in 9000.
constexpr qint64 kLongLines = 10'000;
QString LongLine(qint64 n)
{
    QString line = QStringLiteral("%1 reply 0011+0.1234+5.6789").arg(n);
    if (n % 1500 == 7)
        line = (n == 4507 ? QStringLiteral("needle needle ") : QStringLiteral("needle ")) + line;
    if (n == 9000)
        line += QStringLiteral(" lone");
    return line;
}

void FillLong(LogStore& store)
{
    for (qint64 n = 0; n < kLongLines; ++n)
        store.appendLine(LongLine(n));
}

// `length` random "a" and "b", the same every run.
QString RandomAB(qsizetype length, quint32 seed)
{
    QRandomGenerator random(seed);
    QString line(length, u'a');
    for (QChar& c : line)
        c = random.bounded(2) ? u'a' : u'b';
    return line;
}

// Runs the search's slices until it has nothing left to do.
bool Settle(const LogSearch& search)
{
    return QTest::qWaitFor([&search] { return !search.isBusy(); }, 10'000);
}

} // namespace

class TestLogSearch : public QObject {
    Q_OBJECT
private slots:
    void seekInShortLog_data();
    void seekInShortLog();
    void seekAndNumberInLongLog_data();
    void seekAndNumberInLongLog();
    void countFollowsAppendedLines();
    void clearedStoreStartsAfresh();
    void stoppedSearchDoesNothing();
    void costlyLineIsLeftBetweenLooks_data();
    void costlyLineIsLeftBetweenLooks();
    void looksReadAWindowOfTheLine_data();
    void looksReadAWindowOfTheLine();
};

void TestLogSearch::seekInShortLog_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<bool>("expression");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<qint64>("line");
    QTest::addColumn<qsizetype>("column");
    QTest::addColumn<qint64>("foundLine");
    QTest::addColumn<qsizetype>("foundStart");
    QTest::addColumn<qsizetype>("foundLength");
    // The log: "alpha beta" / "gamma alpha alpha" / "nothing here" / "ALPHA delta" / "beta"
    const QString alpha = QStringLiteral("alpha");
    QTest::newRow("at the place itself") << alpha << true << false << true << 0LL << qsizetype(0) << 0LL << qsizetype(0)
                                         << qsizetype(5);
    QTest::newRow("past the place, next line")
        << alpha << true << false << true << 0LL << qsizetype(1) << 1LL << qsizetype(6) << qsizetype(5);
    QTest::newRow("second match of a line")
        << alpha << true << false << true << 1LL << qsizetype(7) << 1LL << qsizetype(12) << qsizetype(5);
    QTest::newRow("wraps past the end, case kept")
        << alpha << true << false << true << 1LL << qsizetype(13) << 0LL << qsizetype(0) << qsizetype(5);
    QTest::newRow("from the last line") << alpha << true << false << true << 4LL << qsizetype(0) << 0LL << qsizetype(0)
                                        << qsizetype(5);
    QTest::newRow("a line past the end is the last")
        << alpha << true << false << true << 99LL << qsizetype(0) << 0LL << qsizetype(0) << qsizetype(5);
    QTest::newRow("back within a line") << alpha << true << false << false << 1LL << qsizetype(12) << 1LL
                                        << qsizetype(6) << qsizetype(5);
    QTest::newRow("back to an earlier line")
        << alpha << true << false << false << 1LL << qsizetype(6) << 0LL << qsizetype(0) << qsizetype(5);
    QTest::newRow("back wraps past the start")
        << alpha << true << false << false << 0LL << qsizetype(0) << 1LL << qsizetype(12) << qsizetype(5);
    QTest::newRow("any case forward") << alpha << false << false << true << 2LL << qsizetype(0) << 3LL << qsizetype(0)
                                      << qsizetype(5);
    QTest::newRow("any case back wraps") << alpha << false << false << false << 0LL << qsizetype(0) << 3LL
                                         << qsizetype(0) << qsizetype(5);
    QTest::newRow("expression forward") << QStringLiteral("a(l|m)") << true << true << true << 1LL << qsizetype(0)
                                        << 1LL << qsizetype(1) << qsizetype(2);
    QTest::newRow("expression back from the end")
        << QStringLiteral("a(l|m)") << true << true << false << 4LL << kEnd << 1LL << qsizetype(12) << qsizetype(2);
    QTest::newRow("only match is before the place, forward") << QStringLiteral("delta") << true << false << true << 3LL
                                                             << qsizetype(8) << 3LL << qsizetype(6) << qsizetype(5);
    QTest::newRow("only match is at the place, back") << QStringLiteral("gamma") << true << false << false << 1LL
                                                      << qsizetype(0) << 1LL << qsizetype(0) << qsizetype(5);
    QTest::newRow("nowhere") << QStringLiteral("omega") << true << false << true << 2LL << qsizetype(0) << -1LL
                             << qsizetype(0) << qsizetype(0);
    QTest::newRow("nowhere, back") << QStringLiteral("omega") << false << true << false << 2LL << qsizetype(0) << -1LL
                                   << qsizetype(0) << qsizetype(0);
}

void TestLogSearch::seekInShortLog()
{
    QFETCH(QString, pattern);
    QFETCH(bool, caseSensitive);
    QFETCH(bool, expression);
    QFETCH(bool, forward);
    QFETCH(qint64, line);
    QFETCH(qsizetype, column);
    QFETCH(qint64, foundLine);
    QFETCH(qsizetype, foundStart);
    QFETCH(qsizetype, foundLength);

    LogStore store;
    for (const char* text : {"alpha beta", "gamma alpha alpha", "nothing here", "ALPHA delta", "beta"})
        store.appendLine(QString::fromLatin1(text));
    LogSearch search;
    QSignalSpy changed(&search, &LogSearch::currentMatchChanged);
    search.start(&store, LogMatcher(pattern, caseSensitive, expression));
    search.seek(forward, line, column);
    QTRY_COMPARE(changed.count(), 1);
    const LogSearch::Match found = search.currentMatch();
    QCOMPARE(found.line, foundLine);
    if (foundLine >= 0) {
        QCOMPARE(found.start, foundStart);
        QCOMPARE(found.length, foundLength);
    }
    QVERIFY(Settle(search));
    QCOMPARE(changed.count(), 1);
}

void TestLogSearch::seekAndNumberInLongLog_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("countFirst");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<qint64>("line");
    QTest::addColumn<qsizetype>("column");
    QTest::addColumn<qint64>("foundLine");
    QTest::addColumn<qsizetype>("foundStart");
    QTest::addColumn<qint64>("number");
    QTest::addColumn<qint64>("total");
    const QString needle = QStringLiteral("needle");
    const QString lone = QStringLiteral("lone");
    for (const bool countFirst : {true, false}) {
        const char* when = countFirst ? "counted, " : "counting, ";
        // QTest copies the row's name, so the text built for it need only last for the call.
        const auto row = [when](const char* name) { return QByteArray(when) + name; };
        QTest::newRow(row("first").constData())
            << needle << countFirst << true << 0LL << qsizetype(0) << 7LL << qsizetype(0) << 1LL << 8LL;
        QTest::newRow(row("first of a line with two").constData())
            << needle << countFirst << true << 4500LL << qsizetype(0) << 4507LL << qsizetype(0) << 4LL << 8LL;
        QTest::newRow(row("second of a line with two").constData())
            << needle << countFirst << true << 4507LL << qsizetype(1) << 4507LL << qsizetype(7) << 5LL << 8LL;
        QTest::newRow(row("back to the first of that line").constData())
            << needle << countFirst << false << 4507LL << qsizetype(7) << 4507LL << qsizetype(0) << 4LL << 8LL;
        QTest::newRow(row("back wraps to the last").constData())
            << needle << countFirst << false << 7LL << qsizetype(0) << 9007LL << qsizetype(0) << 8LL << 8LL;
        QTest::newRow(row("forward wraps to the first").constData())
            << needle << countFirst << true << 9007LL << qsizetype(1) << 7LL << qsizetype(0) << 1LL << 8LL;
        QTest::newRow(row("one match, far forward").constData())
            << lone << countFirst << true << 10LL << qsizetype(0) << 9000LL << qsizetype(30) << 1LL << 1LL;
        QTest::newRow(row("one match, back round the start").constData())
            << lone << countFirst << false << 8999LL << kEnd << 9000LL << qsizetype(30) << 1LL << 1LL;
    }
}

void TestLogSearch::seekAndNumberInLongLog()
{
    QFETCH(QString, pattern);
    QFETCH(bool, countFirst);
    QFETCH(bool, forward);
    QFETCH(qint64, line);
    QFETCH(qsizetype, column);
    QFETCH(qint64, foundLine);
    QFETCH(qsizetype, foundStart);
    QFETCH(qint64, number);
    QFETCH(qint64, total);

    // Small blocks, so that the search reads lines back from more than one.
    LogStore store(LogStore::Tuning{16 * 1024, 2, 1000});
    FillLong(store);
    QCOMPARE(LongLine(9000).indexOf(QStringLiteral("lone")), 30);
    LogSearch search;
    QSignalSpy finished(&search, &LogSearch::countFinished);
    search.start(&store, LogMatcher(pattern, true, false));
    if (countFirst) {
        search.countAll();
        QVERIFY(finished.wait(10'000));
        QCOMPARE(finished.first().first().toLongLong(), total);
    }
    QSignalSpy changed(&search, &LogSearch::currentMatchChanged);
    search.seek(forward, line, column);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(search.currentMatch().line, foundLine);
    QCOMPARE(search.currentMatch().start, foundStart);
    QCOMPARE(search.currentMatch().length, pattern.size());
    QVERIFY(Settle(search));
    QCOMPARE(search.matchCount(), total);
    QCOMPARE(search.currentNumber(), number);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.last().first().toLongLong(), total);
}

void TestLogSearch::countFollowsAppendedLines()
{
    LogStore store;
    FillLong(store);
    LogSearch search;
    QSignalSpy finished(&search, &LogSearch::countFinished);
    search.start(&store, LogMatcher(QStringLiteral("NEEDLE"), false, false));
    search.countAll();
    QVERIFY(finished.wait(10'000));
    QCOMPARE(finished.last().first().toLongLong(), 8LL);

    // Two ended lines with three matches between them: counted, and the count is told again.
    store.appendLine(QStringLiteral("needle and Needle"));
    store.appendLine(QStringLiteral("one needle"));
    QVERIFY(finished.wait(10'000));
    QCOMPARE(finished.count(), 2);
    QCOMPARE(finished.last().first().toLongLong(), 11LL);

    // A line still open may grow: it counts once it has ended, and then only once.
    store.append(u"open needle");
    QTest::qWait(50);
    QCOMPARE(search.matchCount(), 11LL);
    QCOMPARE(finished.count(), 2);
    QVERIFY(!search.isCounting());
    store.append(u" needle\r\n");
    QVERIFY(finished.wait(10'000));
    QCOMPARE(finished.last().first().toLongLong(), 13LL);
    QCOMPARE(search.matchCount(), 13LL);
}

void TestLogSearch::clearedStoreStartsAfresh()
{
    LogStore store;
    FillLong(store);
    LogSearch search;
    search.start(&store, LogMatcher(QStringLiteral("needle"), true, false));
    QSignalSpy changed(&search, &LogSearch::currentMatchChanged);
    search.seek(true, 0, 0);
    QVERIFY(Settle(search));
    QCOMPARE(search.currentMatch().line, 7LL);
    QCOMPARE(search.currentNumber(), 1LL);
    QCOMPARE(changed.count(), 1);

    store.clear();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(search.currentMatch().line, -1LL);
    QCOMPARE(search.currentNumber(), 0LL);
    QCOMPARE(search.matchCount(), 0LL);

    // The new lines are counted from nothing, with the same matcher.
    QSignalSpy finished(&search, &LogSearch::countFinished);
    store.appendLine(QStringLiteral("needle"));
    store.appendLine(QStringLiteral("hay"));
    QVERIFY(finished.wait(10'000));
    QCOMPARE(finished.last().first().toLongLong(), 1LL);
    search.seek(false, 1, kEnd);
    QVERIFY(Settle(search));
    QCOMPARE(search.currentMatch().line, 0LL);
    QCOMPARE(search.currentNumber(), 1LL);
}

void TestLogSearch::stoppedSearchDoesNothing()
{
    auto store = std::make_unique<LogStore>();
    FillLong(*store);
    LogSearch search;
    QSignalSpy changed(&search, &LogSearch::currentMatchChanged);
    QSignalSpy progressed(&search, &LogSearch::progressed);
    QSignalSpy finished(&search, &LogSearch::countFinished);
    search.start(store.get(), LogMatcher(QStringLiteral("needle"), true, false));
    search.seek(true, 0, 0);
    QCOMPARE(search.currentMatch().line, 7LL);
    search.stop();
    QVERIFY(!search.isBusy());
    QCOMPARE(search.currentMatch().line, -1LL);
    const qsizetype changes = changed.count();
    const qsizetype slices = progressed.count();
    // The first slice may have counted the whole log already.
    const qsizetype reports = finished.count();

    // Nothing more from the work that was left, from new lines, from a clear or from a seek.
    search.seek(true, 0, 0);
    store->appendLine(QStringLiteral("needle"));
    store->clear();
    QTest::qWait(100);
    QCOMPARE(changed.count(), changes);
    QCOMPARE(progressed.count(), slices);
    QCOMPARE(finished.count(), reports);

    // A store destroyed while the search counts leaves it with nothing to do.
    FillLong(*store);
    search.start(store.get(), LogMatcher(QStringLiteral("needle"), true, false));
    search.countAll();
    store.reset();
    QTest::qWait(50);
    QVERIFY(search.store() == nullptr);
    QCOMPARE(finished.count(), reports);
}

void TestLogSearch::costlyLineIsLeftBetweenLooks_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("line");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qsizetype>("firstEnd"); // where the first match ends; -1: none
    // Each pattern compiles to nearly the largest program Find takes, and RE2 can keep no automaton for
    // ".{480}": every character it reads costs the whole program.
    QString far = RandomAB(20'000, 1);
    far[18'519] = u'a';
    far[19'000] = u'#';
    QTest::newRow("one match at the end of a long line")
        << QStringLiteral(".*a.{480}#") << far << 1LL << qsizetype(19'001);
    const QString ab = RandomAB(600, 2);
    QTest::newRow("empty matches everywhere, none to show")
        << QStringLiteral("(.*a.{480}#)?") << ab << 0LL << qsizetype(-1);
    QTest::newRow("a short match at every a, a long look past it")
        << QStringLiteral("a(.*a.{480}#)?") << ab << qint64(ab.count(u'a')) << ab.indexOf(u'a') + 1;
}

// The search's clock is read between looks within the line, not only after the line: the event loop
// runs while one line is searched, and the matches found are those of the whole line.
void TestLogSearch::costlyLineIsLeftBetweenLooks()
{
    QFETCH(QString, pattern);
    QFETCH(QString, line);
    QFETCH(qint64, total);
    QFETCH(qsizetype, firstEnd);

    LogStore store;
    store.appendLine(line);
    const LogMatcher matcher(pattern, true, true);
    QVERIFY2(matcher.isValid(), qPrintable(matcher.errorString()));
    LogSearch search;
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    int ticksAtEnd = -1;
    QObject::connect(&search, &LogSearch::countFinished, [&] { ticksAtEnd = ticks; });
    QSignalSpy finished(&search, &LogSearch::countFinished);
    ticker.start();
    search.start(&store, matcher);
    search.seek(true, 0, 0);
    QVERIFY(finished.count() == 1 || finished.wait(120'000));
    QVERIFY(Settle(search));
    QCOMPARE(finished.first().first().toLongLong(), total);
    QVERIFY2(ticksAtEnd >= 2, qPrintable(QStringLiteral("the event loop ran %1 times").arg(ticksAtEnd)));
    const LogSearch::Match found = search.currentMatch();
    if (firstEnd < 0) {
        QCOMPARE(found.line, -1LL);
        return;
    }
    QCOMPARE(found.line, 0LL);
    QCOMPARE(found.start + found.length, firstEnd);
    // Checked apart from RE2: the text found is a match of the expression by itself.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    QVERIFY(whole.match(line.mid(found.start, found.length)).hasMatch());
    QCOMPARE(search.currentNumber(), 1LL);
}

void TestLogSearch::looksReadAWindowOfTheLine_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("line");             // "W" stands for a window's worth of "-", "H" for half of one
    QTest::addColumn<QList<qsizetype>>("matches"); // start and length of each, "W"s and "H"s counted
    // Positions are given in windows: {windows, halves, characters}.
    QTest::newRow("$ only where the line ends")
        << QStringLiteral("ab$") << QStringLiteral("abWWWab") << QList<qsizetype>{3, 0, 2, 0, 0, 2};
    QTest::newRow("^ only where the line starts")
        << QStringLiteral("^ab") << QStringLiteral("abWWab") << QList<qsizetype>{0, 0, 0, 0, 0, 2};
    QTest::newRow("a match across a window's end, whole")
        << QStringLiteral("x-{100}y") << QStringLiteral("W-x") + QString(100, u'-') + QStringLiteral("yW")
        << QList<qsizetype>{1, 0, 1, 0, 0, 102};
    QTest::newRow("a match across half a window, whole")
        << QStringLiteral("x-{100}y") << QStringLiteral("H-x") + QString(100, u'-') + QStringLiteral("yW")
        << QList<qsizetype>{0, 1, 1, 0, 0, 102};
    QTest::newRow("a match that starts late in a window, taken a window long from its start")
        << QStringLiteral("x-+") << QStringLiteral("HxW") << QList<qsizetype>{0, 1, 0, 1, 0, 0};
    QTest::newRow("a run longer than a window, in window-long pieces")
        << QStringLiteral("-+") << QStringLiteral("WW--")
        << QList<qsizetype>{0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 2};
}

// However long the line, one look reads at most a window of it, with the whole line as the context for
// ^ and $: a match of up to half a window is found whole, wherever it lies, and a longer one is cut.
void TestLogSearch::looksReadAWindowOfTheLine()
{
    QFETCH(QString, pattern);
    QFETCH(QString, line);
    QFETCH(QList<qsizetype>, matches);

    const LogMatcher matcher(pattern, true, true);
    QVERIFY(matcher.isValid());
    const qsizetype window = matcher.window();
    QVERIFY(window >= LogMatcher::kMinWindow);
    QString text;
    for (const QChar c : line)
        text += c == u'W' ? QString(window, u'-') : c == u'H' ? QString(window / 2, u'-') : QString(c);
    QList<qsizetype> expected;
    for (qsizetype i = 0; i < matches.size(); i += 3)
        expected << matches[i] * window + matches[i + 1] * (window / 2) + matches[i + 2];
    QList<qsizetype> found;
    const QByteArray bytes = text.toLatin1();
    matcher.forEach(bytes, [&found](qsizetype start, qsizetype length) {
        found << start << length;
        return true;
    });
    QCOMPARE(found, expected);
    QCOMPARE(matcher.count(bytes), qsizetype(expected.size() / 2));

    // Found again one look at a time, from the place each look says.
    QList<qsizetype> stepped;
    qsizetype looks = 0;
    for (qsizetype from = 0;;) {
        qsizetype start = 0;
        qsizetype length = 0;
        qsizetype resume = 0;
        const LogMatcher::Step step = matcher.step(bytes, from, &start, &length, &resume);
        ++looks;
        if (step == LogMatcher::Step::None)
            break;
        if (step == LogMatcher::Step::Found) {
            stepped << start << length;
            from = start + length;
        } else {
            QVERIFY(resume > from);
            from = resume;
        }
    }
    QCOMPARE(stepped, expected);
    // A line of many windows takes many looks, each of them bounded.
    QVERIFY(looks >= bytes.size() / window);
}

QTEST_GUILESS_MAIN(TestLogSearch)
#include "tst_logsearch.moc"
