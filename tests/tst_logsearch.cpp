// SPDX-License-Identifier: MIT
// Find in the log store without a window: the next and previous match from a place, wrapping at either
// end; the count of every match and the current match's number, over a log long enough that runs of
// lines without a match are passed over whole; lines that arrive or a store that is cleared while the
// search is on; and a search that was stopped, or whose store is gone, doing nothing more.
#include "engine/LogSearch.h"
#include "engine/LogStore.h"

#include <QSignalSpy>
#include <QTest>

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

QTEST_GUILESS_MAIN(TestLogSearch)
#include "tst_logsearch.moc"
