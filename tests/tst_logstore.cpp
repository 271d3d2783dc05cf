// SPDX-License-Identifier: MIT
// The log store: lines kept as the log file's bytes in blocks, read back from the journal, and the
// Save Log block streamed from them. The reference for every text is the window's former log view: the
// same texts go into a plain text view the way the window's AddLog put them there, and its window
// text and LogBlockBytes of it are what the store must give, byte for byte.
#include "engine/LogStore.h"
#include "protocol/LogFile.h"
#include "protocol/LogFormat.h"
#include "support/LogFileTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

namespace {

const QString kDate = QStringLiteral("Friday, March 05, 2021");

// What the window's former log view, a plain text view, made of these texts: each went in at the end as
// AddLog inserted it, and its window text was the raw text with every paragraph and line separator a
// line feed, every line feed CR LF.
QString ViewWindowText(const QStringList& texts)
{
    QPlainTextEdit edit;
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.setUndoRedoEnabled(false);
    QTextCursor cursor(edit.document());
    cursor.beginEditBlock();
    for (const QString& text : texts) {
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(drav::ToViewText(text));
    }
    cursor.endEditBlock();
    QString text = edit.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text;
}

// The view's lines as the file holds them: its window text cut at CR LF, one byte per character.
QStringList FileLines(const QString& windowText)
{
    QStringList lines = windowText.split(QStringLiteral("\r\n"));
    if (lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines)
        line = QString::fromLatin1(line.toLatin1());
    return lines;
}

QString ReplyText(int n)
{
    return QStringLiteral("\t") + QChar(1)
        + QStringLiteral("0011%1+0.1234+5.6789").arg(n % 1000, 3, 10, QLatin1Char('0'));
}

QStringList CommandAndReplyLog(int commands)
{
    QStringList texts;
    for (int n = 1; n <= commands; ++n) {
        texts << drav::FormatLogLine(
            n, QStringLiteral("(Read) 10:4:%1: ").arg(n % 60) + QChar(1) + QStringLiteral("0091H4268\r\n"));
        texts << drav::FormatLogLine(n, ReplyText(n));
    }
    return texts;
}

enum class Backing { Memory, Journal };

struct Setup {
    Backing backing = Backing::Memory;
    qint64 blockBytes = qint64(1) << 20;
    int cachedBlocks = 4;
};

// A store as the test asks for it, with a journal folder of its own when it has one.
struct StoreUnderTest {
    explicit StoreUnderTest(const Setup& setup)
        : store(drav::LogStore::Tuning{setup.blockBytes, setup.cachedBlocks, 1000})
    {
        if (setup.backing == Backing::Journal)
            opened = store.openJournal(folder.path() + QStringLiteral("/state/Test_DRAV"));
    }
    QTemporaryDir folder;
    drav::LogStore store;
    QString opened;
};

QByteArray StreamedBlock(const drav::LogStore& store, const QString& date, qsizetype* largestPiece = nullptr,
                         bool* complete = nullptr)
{
    QByteArray all;
    qsizetype largest = 0;
    const bool done = store.writeLogBlock(date, [&](QByteArrayView piece) {
        all += piece;
        largest = std::max(largest, piece.size());
        return true;
    });
    if (largestPiece)
        *largestPiece = largest;
    if (complete)
        *complete = done;
    return all;
}

} // namespace

Q_DECLARE_METATYPE(Setup)

class TestLogStore : public QObject {
    Q_OBJECT

private slots:
    void sameTextAsTheView_data();
    void sameTextAsTheView();
    void saveBlockTypedOut();
    void saveStreamsInPieces();
    void leftoverBlock_data();
    void leftoverBlock();
    void lineAccess_data();
    void lineAccess();
    void openLineIsContinued();
    void clearStartsEmpty_data();
    void clearStartsEmpty();
    void longestLine_data();
    void longestLine();
    void journalFullKeepsLinesInMemory();
    void boundsDropTheOldestLines_data();
    void boundsDropTheOldestLines();
    void matcher_data();
    void matcher();
    void invalidExpression_data();
    void invalidExpression();

private:
    QHash<QString, QString> m_viewText; // the reference, formed once per log
};

void TestLogStore::sameTextAsTheView_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<Setup>("setup");

    const QString latin = QStringLiteral("\ta") + QChar(0xA0) + QStringLiteral("b") + QChar(0xE9) + QChar(0xFF)
        + QChar(0x80) + QChar(0x9F) + QChar(0xD7);
    const QString beyond = QStringLiteral("euro ") + QChar(0x20AC) + QStringLiteral(" smile ") + QChar(0xD83D)
        + QChar(0xDE00) + QStringLiteral(" split") + QChar(0x2028) + QStringLiteral("here") + QChar(0x2029)
        + QStringLiteral("and here");
    QStringList large = CommandAndReplyLog(50'000); // 100,000 lines

    const QList<std::pair<const char*, QStringList>> logs{
        {"empty", {}},
        {"one line", {drav::FormatLogLine(1, QStringLiteral("abc"))}},
        {"command and reply lines",
         {drav::FormatLogLine(1, QStringLiteral("(Read) 9:5:7: ") + QChar(1) + QStringLiteral("0091H4268\r\n")),
          drav::FormatLogLine(1, ReplyText(1)), drav::FormatLogLine(2, QStringLiteral("Timedout!!!\r\n"))}},
        {"bytes from 0x80 up", {drav::FormatLogLine(6, latin)}},
        {"characters beyond Latin-1 and the view's own line ends", {drav::FormatLogLine(7, beyond)}},
        {"lone CR and LF and empty lines in a reply",
         {drav::FormatLogLine(3, QStringLiteral("\tA\rB\nC\r\n\r\nD\r")), drav::FormatLogLine(4, QString())}},
        {"a text without a line end last", {drav::FormatLogLine(1, QStringLiteral("x")), QStringLiteral("open")}},
        {"a line in two texts", {QStringLiteral("par"), QStringLiteral("tial\r\n"), QStringLiteral("next\r\n")}},
        {"100000 lines", large},
    };
    const QList<std::pair<const char*, Setup>> setups{
        {"memory", {Backing::Memory, qint64(1) << 20, 4}},
        {"journal", {Backing::Journal, qint64(1) << 20, 4}},
        {"journal, 200-byte blocks, one cached", {Backing::Journal, 200, 1}},
    };
    for (const auto& [logName, texts] : logs) {
        for (const auto& [setupName, setup] : setups) {
            QTest::addRow("%s, %s", logName, setupName) << texts << setup;
        }
    }
}

void TestLogStore::sameTextAsTheView()
{
    QFETCH(QStringList, texts);
    QFETCH(Setup, setup);

    const QString key = QString::fromLatin1(QTest::currentDataTag()).section(u',', 0, 0);
    if (!m_viewText.contains(key))
        m_viewText.insert(key, ViewWindowText(texts));
    const QString windowText = m_viewText.value(key);

    StoreUnderTest test(setup);
    QCOMPARE(test.opened, QString());
    for (const QString& text : texts)
        test.store.append(text);

    QCOMPARE(test.store.windowText(), QString::fromLatin1(windowText.toLatin1()));
    const QStringList lines = FileLines(windowText);
    QCOMPARE(test.store.lineCount(), qint64(lines.size()));
    QCOMPARE(test.store.lines(0, test.store.lineCount()), lines);
    bool complete = false;
    QCOMPARE(StreamedBlock(test.store, kDate, nullptr, &complete), drav::LogBlockBytes(windowText, kDate));
    QVERIFY(complete);
    // The same lines come back from the journal file itself.
    if (setup.backing == Backing::Journal) {
        test.store.syncJournal();
        QFile file(test.store.journalPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(file.readAll()).replace(u'\n', QStringLiteral("\r\n")),
                 QString::fromLatin1(windowText.toLatin1()));
    }
}

void TestLogStore::saveBlockTypedOut()
{
    // The bytes the log file gains, typed out from its description: every line end is CR CR LF, a
    // command's own CR LF leaves a line holding one space, and the tab and SOH are kept as they are.
    drav::LogStore store;
    store.append(drav::FormatLogLine(1, QStringLiteral("(Read) 1:2:3: ") + QChar(1) + QStringLiteral("F\r\n")));
    store.append(drav::FormatLogLine(1, QStringLiteral("\t") + QChar(1) + QStringLiteral("R") + QChar(0xE9)));
    const QByteArray expected = "\r\r\n\r\r\n"
                                "<------------------Start Of Log -Friday, March 05, 2021 "
                                "-------------------------->\r\r\n"
                                "1-> (Read) 1:2:3: \x01"
                                "F\r\r\n"
                                " \r\r\n"
                                "1-> \t\x01R\xE9 \r\r\n"
                                "<-------------------------End Of Log -Friday, March 05, 2021 "
                                "------------------------->\r\r\n";
    QCOMPARE(StreamedBlock(store, kDate), expected);
}

void TestLogStore::saveStreamsInPieces()
{
    // A long log reaches the file in pieces: the whole block is never built in memory.
    StoreUnderTest test({Backing::Journal, qint64(1) << 20, 4});
    for (const QString& text : CommandAndReplyLog(100'000))
        test.store.append(text);
    qsizetype largest = 0;
    const QByteArray all = StreamedBlock(test.store, kDate, &largest);
    QVERIFY2(all.size() > 4 * 1024 * 1024, qPrintable(QString::number(all.size())));
    QVERIFY2(largest <= 1024 * 1024, qPrintable(QString::number(largest)));

    // A sink that stops the save gets no more pieces.
    int calls = 0;
    QVERIFY(!test.store.writeLogBlock(kDate, [&calls](QByteArrayView) { return ++calls < 3; }));
    QCOMPARE(calls, 3);
}

void TestLogStore::leftoverBlock_data()
{
    QTest::addColumn<QByteArray>("journal"); // the bytes a killed console left behind

    QTest::newRow("whole lines") << QByteArray("1-> (Read) 1:2:3: \x01"
                                               "F\n \n1-> \t\x01R\xE9 \n");
    QTest::newRow("last line cut short by the crash") << QByteArray("1-> a \n \n1-> \t\x01"
                                                                    "0011+0.12");
    QTest::newRow("empty lines") << QByteArray("\n\n1-> x \n\n");
    QTest::newRow("one byte") << QByteArray("x");
    // More than the pieces in which the journal is read and the block handed on, lines across both.
    QByteArray large;
    for (int n = 0; large.size() < 3 * 1024 * 1024 + 17; ++n)
        large += QByteArray::number(n) + "-> \t\x01" + QByteArray(n % 97, char('a' + n % 26)) + " \n";
    large.chop(1);
    QTest::newRow("three megabytes, the last line cut") << large;
}

void TestLogStore::leftoverBlock()
{
    QFETCH(QByteArray, journal);

    QTemporaryDir folder;
    QString path;
    {
        drav::LogJournal killed;
        QCOMPARE(killed.create(folder.path()), QString());
        QCOMPARE(killed.write(journal.constData(), journal.size()), QString());
        path = killed.path();
    } // closed, not removed: what a crash leaves

    // The view showed each journal line followed by CR LF; the crash's cut line ends like the others.
    QByteArray lines = journal;
    if (!lines.endsWith('\n'))
        lines += '\n';
    lines.replace("\n", "\r\n");
    const QByteArray expected = drav::LogBlockBytes(QString::fromLatin1(lines), kDate);

    drav::LogJournal leftover;
    QCOMPARE(leftover.adopt(path), QString());
    QByteArray all;
    qsizetype largest = 0;
    int pieces = 0;
    QVERIFY(drav::LogStore::writeLogBlock(leftover, kDate, [&](QByteArrayView piece) {
        all += piece;
        largest = std::max(largest, piece.size());
        ++pieces;
        return true;
    }));
    QCOMPARE(all, expected);
    QVERIFY2(largest <= 1024 * 1024, qPrintable(QString::number(largest)));
    // Reading it changes nothing: it is still there, whole, for another try.
    QCOMPARE(leftover.size(), journal.size());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), journal);

    // A sink that stops gets no more pieces.
    int calls = 0;
    const bool whole = drav::LogStore::writeLogBlock(leftover, kDate, [&calls](QByteArrayView) { return ++calls < 2; });
    QCOMPARE(whole, pieces < 2);
    QCOMPARE(calls, std::min(pieces, 2));
}

void TestLogStore::lineAccess_data()
{
    QTest::addColumn<Setup>("setup");

    QTest::newRow("memory, one block") << Setup{Backing::Memory, qint64(1) << 20, 4};
    QTest::newRow("memory, a block per line") << Setup{Backing::Memory, 1, 4};
    QTest::newRow("journal, one block") << Setup{Backing::Journal, qint64(1) << 20, 4};
    QTest::newRow("journal, a block per line, one cached") << Setup{Backing::Journal, 1, 1};
    QTest::newRow("journal, 1000-byte blocks, one cached") << Setup{Backing::Journal, 1000, 1};
    QTest::newRow("journal, 64 KiB blocks") << Setup{Backing::Journal, 64 * 1024, 2};
}

void TestLogStore::lineAccess()
{
    QFETCH(Setup, setup);

    // Lines of every length up to a few hundred bytes, some empty, so that the index's marks every 64
    // lines and the block ends fall anywhere in a line's neighbourhood.
    StoreUnderTest test(setup);
    QCOMPARE(test.opened, QString());
    QStringList expected;
    for (int n = 0; n < 3000; ++n) {
        const QString line
            = n % 97 == 0 ? QString() : QStringLiteral("%1-> ").arg(n) + QString((n * 37) % 300, QChar(u'a' + n % 26));
        expected << line;
        test.store.appendLine(line);
    }
    QCOMPARE(test.store.lineCount(), qint64(expected.size()));

    // Each line by itself, from the newest down, so that blocks are read back out of order.
    for (qint64 i = test.store.lineCount() - 1; i >= 0; --i) {
        if (test.store.line(i) != expected[i])
            QFAIL(qPrintable(QStringLiteral("line %1: '%2'").arg(i).arg(test.store.line(i))));
    }
    // Ranges across marks and blocks, and ranges that run past either end.
    for (const auto& [first, count] : QList<std::pair<qint64, qint64>>{
             {0, 1}, {63, 2}, {64, 130}, {1000, 1000}, {2990, 50}, {-5, 10}, {2999, 1}, {3000, 5}, {0, 0}}) {
        const qint64 from = std::max<qint64>(first, 0);
        const qint64 to = std::min<qint64>(first + count, expected.size());
        const QStringList want = to > from ? expected.mid(from, to - from) : QStringList();
        QCOMPARE(test.store.lines(first, count), want);
        QCOMPARE(test.store.text(first, count), want.join(u'\n'));
    }
    QCOMPARE(test.store.line(-1), QString());
    QCOMPARE(test.store.line(3000), QString());

    // A visitor that stops is not called again.
    int visits = 0;
    QVERIFY(!test.store.forEachLine(10, 100, [&visits](qint64 index, QByteArrayView) {
        ++visits;
        return index < 14;
    }));
    QCOMPARE(visits, 5);
}

void TestLogStore::openLineIsContinued()
{
    // A text without a line end leaves its line open in the view: the next text goes on in it.
    StoreUnderTest test({Backing::Journal, 16, 1});
    QSignalSpy appended(&test.store, &drav::LogStore::appended);
    test.store.append(u"1-> first \r\n");
    test.store.append(u"2-> sec");
    QCOMPARE(test.store.lineCount(), qint64(2));
    QVERIFY(test.store.lastLineOpen());
    QCOMPARE(test.store.line(1), QStringLiteral("2-> sec"));
    test.store.append(u"ond \r\n3-> third");
    QCOMPARE(test.store.lineCount(), qint64(3));
    QCOMPARE(test.store.lines(0, 3),
             (QStringList{QStringLiteral("1-> first "), QStringLiteral("2-> second "), QStringLiteral("3-> third")}));
    QCOMPARE(test.store.windowText(), QStringLiteral("1-> first \r\n2-> second \r\n3-> third"));
    QCOMPARE(appended.size(), 3);
}

void TestLogStore::clearStartsEmpty_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::newRow("memory") << Setup{Backing::Memory, 64, 1};
    QTest::newRow("journal") << Setup{Backing::Journal, 64, 1};
}

void TestLogStore::clearStartsEmpty()
{
    QFETCH(Setup, setup);

    StoreUnderTest test(setup);
    for (int n = 0; n < 100; ++n)
        test.store.appendLine(QStringLiteral("%1-> \tbefore the clear").arg(n));
    test.store.appendLine(QString(500, u'w'));
    test.store.syncJournal();
    const QString oldJournal = test.store.journalPath();
    QSignalSpy cleared(&test.store, &drav::LogStore::cleared);

    test.store.clear();
    QCOMPARE(cleared.size(), 1);
    QCOMPARE(test.store.lineCount(), qint64(0));
    QCOMPARE(test.store.byteCount(), qint64(0));
    QCOMPARE(test.store.windowText(), QString());
    QCOMPARE(test.store.line(0), QString());
    QCOMPARE(test.store.longestLine(), qint64(-1));
    QCOMPARE(StreamedBlock(test.store, kDate), drav::LogBlockBytes(QString(), kDate));

    test.store.append(u"7-> after \r\n");
    QCOMPARE(test.store.lines(0, 5), QStringList{QStringLiteral("7-> after ")});
    QCOMPARE(test.store.longestLine(), qint64(0));
    if (setup.backing == Backing::Journal) {
        // The journal starts afresh: what it holds is the log since the clear, nothing before.
        QVERIFY(test.store.hasJournal());
        test.store.syncJournal();
        QFile journal(test.store.journalPath());
        QVERIFY(journal.open(QIODevice::ReadOnly));
        QCOMPARE(journal.readAll(), QByteArray("7-> after \n"));
        const QStringList files = QDir(QFileInfo(oldJournal).absolutePath()).entryList(QDir::Files);
        QCOMPARE(files, QStringList{QFileInfo(test.store.journalPath()).fileName()});
    }
}

void TestLogStore::longestLine_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<qint64>("columns");
    QTest::addColumn<qint64>("index");

    QTest::newRow("no tab") << QStringList{QStringLiteral("abc"), QStringLiteral("abcdef"), QStringLiteral("ab")} << 6LL
                            << 1LL;
    QTest::newRow("tab at the start") << QStringList{QStringLiteral("\tx")} << 9LL << 0LL;
    QTest::newRow("tab after 7 columns") << QStringList{QStringLiteral("1234567\tx")} << 9LL << 0LL;
    QTest::newRow("tab after 8 columns") << QStringList{QStringLiteral("12345678\tx")} << 17LL << 0LL;
    QTest::newRow("tab reply outgrows a longer text")
        << QStringList{QStringLiteral("12345678901"), QStringLiteral("1-> \t\t")} << 16LL << 1LL;
    QTest::newRow("first of equals") << QStringList{QStringLiteral("abc"), QStringLiteral("xyz")} << 3LL << 0LL;
    QTest::newRow("empty lines") << QStringList{QString(), QString()} << 0LL << 0LL;
}

void TestLogStore::longestLine()
{
    QFETCH(QStringList, lines);
    QFETCH(qint64, columns);
    QFETCH(qint64, index);

    drav::LogStore store(drav::LogStore::Tuning{4, 1, 1000});
    for (const QString& line : lines)
        store.appendLine(line);
    QCOMPARE(store.longestLineColumns(), columns);
    QCOMPARE(store.longestLine(), index);
}

void TestLogStore::journalFullKeepsLinesInMemory()
{
    // The disk fills up in the middle of a session: the lines that no longer reach the journal stay in
    // memory, those written before are read back from it, and the user is told once.
    QTemporaryDir folder;
    drav::LogStore store(drav::LogStore::Tuning{2048, 1, 1000});
    QCOMPARE(store.openJournal(folder.path()), QString());
    QSignalSpy failed(&store, &drav::LogStore::journalFailed);
    QStringList expected;
    {
        FileSizeLimit limit(20 * 1024);
        QVERIFY(limit.ok);
        for (int n = 0; n < 2000; ++n) {
            expected << QStringLiteral("%1-> (Read) 1:2:3: frame ").arg(n) + QChar(0xE9);
            store.appendLine(expected.last());
            if (n % 100 == 0)
                store.syncJournal();
        }
        store.syncJournal();
    }
    QCOMPARE(failed.size(), 1);
    QVERIFY(!store.hasJournal());
    QCOMPARE(failed.first().first().toString(), store.journalError());
    QVERIFY2(store.journalError().contains(QStringLiteral("File too large")), qPrintable(store.journalError()));
    QCOMPARE(store.lines(0, store.lineCount()), expected);
    QCOMPARE(StreamedBlock(store, kDate),
             drav::LogBlockBytes(expected.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"), kDate));
    // More lines and syncs bring no second message.
    store.appendLine(u"later");
    store.syncJournal();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(store.line(2000), QStringLiteral("later"));
}

// A head that streams its longest replies for long enough reaches a bound: the journal's files on disk
// (two of at most half the bound each), or, when the journal cannot be written, the lines held in
// memory. Then the oldest lines leave, a line in the log says how many each time, and the user is told
// once; the lines kept are the newest, in order, and Save Log writes exactly them. Bounds of 1 MiB
// through the environment, as a user would set them.
void TestLogStore::boundsDropTheOldestLines_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::newRow("journal bound") << false;
    QTest::newRow("memory bound, journal cannot grow") << true;
}

void TestLogStore::boundsDropTheOldestLines()
{
    QFETCH(bool, diskFull);
    qputenv("DRAV_LOG_JOURNAL_MIB", "1");
    qputenv("DRAV_LOG_MEMORY_MIB", "1");
    const auto unset = qScopeGuard([] {
        qunsetenv("DRAV_LOG_JOURNAL_MIB");
        qunsetenv("DRAV_LOG_MEMORY_MIB");
    });
    constexpr qint64 kMiB = 1 << 20;
    constexpr qint64 kBlock = 16 * 1024;
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/Test_DRAV");
    drav::LogStore store(drav::LogStore::Tuning{kBlock, 2, 1000});
    QCOMPARE(store.openJournal(folder), QString());
    QSignalSpy told(&store, &drav::LogStore::boundReached);
    QSignalSpy failed(&store, &drav::LogStore::journalFailed);
    const auto replyLine = [](int n) {
        return QStringLiteral("%1-> \t").arg(n) + QChar(1) + QStringLiteral("%1").arg(n, 4100, 10, QLatin1Char('0'));
    };
    const auto journalBytes = [&folder] {
        qint64 bytes = 0;
        for (const QFileInfo& file : QDir(folder).entryInfoList({QStringLiteral("journal-*.log")}, QDir::Files))
            bytes += file.size();
        return bytes;
    };
    constexpr int kLines = 2000; // about 8 MiB
    qint64 largestJournal = 0;
    qint64 largestMemory = 0;
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull) {
            limit = std::make_unique<FileSizeLimit>(64 * 1024);
            QVERIFY(limit->ok);
        }
        for (int n = 1; n <= kLines; ++n) {
            store.appendLine(replyLine(n));
            if (n % 50 == 0) {
                store.syncJournal();
                largestJournal = std::max(largestJournal, journalBytes());
                largestMemory = std::max(largestMemory, store.memoryBytes());
            }
        }
        store.syncJournal();
    }
    QCOMPARE(failed.size(), diskFull ? 1 : 0);
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().first().toString().contains(diskFull ? QStringLiteral("DRAV_LOG_MEMORY_MIB")
                                                               : QStringLiteral("DRAV_LOG_JOURNAL_MIB")),
             qPrintable(told.first().first().toString()));
    // Within the bound, give or take the blocks being filled and the few read back for the view.
    if (diskFull)
        QVERIFY2(largestMemory <= kMiB + 4 * kBlock + 64 * 1024, qPrintable(QString::number(largestMemory)));
    else
        QVERIFY2(largestJournal <= kMiB + 2 * kBlock, qPrintable(QString::number(largestJournal)));

    // The newest lines, in order, each group of dropped ones named by a line where they left.
    const QStringList lines = store.lines(0, store.lineCount());
    QVERIFY(store.droppedLines() > 0);
    const QRegularExpression notice(QStringLiteral("^\\(The oldest (\\d+) lines left the log: .*\\. Those not saved "
                                                   "with Save Log are lost\\.\\)$"));
    qint64 named = 0;
    qint64 notices = 0;
    int first = -1;
    int expectedNext = -1;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = notice.match(line);
        if (match.hasMatch()) {
            named += match.captured(1).toLongLong();
            ++notices;
            continue;
        }
        const int n = line.section(u'-', 0, 0).toInt();
        if (expectedNext >= 0)
            QCOMPARE(n, expectedNext);
        else
            first = n;
        QCOMPARE(line, replyLine(n));
        expectedNext = n + 1;
    }
    QVERIFY(notices > 0);
    QVERIFY(first > 1);
    QCOMPARE(expectedNext, kLines + 1);
    QCOMPARE(store.lineCount(), kLines - first + 1 + notices);
    // Every reply line that is gone was named; older notices may have left with the lines after them.
    QVERIFY2(
        named <= store.droppedLines() && store.droppedLines() >= first - 1,
        qPrintable(
            QStringLiteral("%1 named, %2 dropped, first kept %3").arg(named).arg(store.droppedLines()).arg(first)));
    QCOMPARE(StreamedBlock(store, kDate),
             drav::LogBlockBytes(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"), kDate));
}

void TestLogStore::matcher_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<bool>("expression");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QList<int>>("matches"); // start, length, start, length...

    QTest::newRow("text") << QStringLiteral("ab") << true << false << QByteArray("xabyab") << QList<int>{1, 2, 4, 2};
    QTest::newRow("text, case differs") << QStringLiteral("AB") << true << false << QByteArray("xabyab")
                                        << QList<int>{};
    QTest::newRow("text, any case") << QStringLiteral("AB") << false << false << QByteArray("xabyAb")
                                    << QList<int>{1, 2, 4, 2};
    QTest::newRow("text, any case, accented")
        << QString(QChar(0xC9)) << false << false << QByteArray("caf\xE9") << QList<int>{3, 1};
    QTest::newRow("text, no overlaps") << QStringLiteral("aa") << true << false << QByteArray("aaaaa")
                                       << QList<int>{0, 2, 2, 2};
    QTest::newRow("text with a tab and SOH")
        << QStringLiteral("\t\x01") << true << false << QByteArray("1-> \t\x01R") << QList<int>{4, 2};
    QTest::newRow("text beyond Latin-1 is nowhere")
        << QString(QChar(0x20AC)) << true << false << QByteArray("? and ?") << QList<int>{};
    QTest::newRow("text that reads as an expression")
        << QStringLiteral("\\d+") << true << false << QByteArray("\\d+ 12") << QList<int>{0, 3};
    QTest::newRow("expression, digits") << QStringLiteral("\\d+") << true << true << QByteArray("a12b345")
                                        << QList<int>{1, 2, 4, 3};
    QTest::newRow("expression, anchored")
        << QStringLiteral("^a") << true << true << QByteArray("aaa") << QList<int>{0, 1};
    QTest::newRow("expression, empty matches left out")
        << QStringLiteral("x*") << true << true << QByteArray("axxbx") << QList<int>{1, 2, 4, 1};
    QTest::newRow("expression, any case")
        << QStringLiteral("tIMED") << false << true << QByteArray("Timedout!!!") << QList<int>{0, 5};
    QTest::newRow("expression, byte 0xFF")
        << QStringLiteral("\\xFF.") << true << true << QByteArray("a\xFF\xFE") << QList<int>{1, 2};
    // Offsets count characters, one per byte, whatever the bytes.
    QTest::newRow("expression after Latin-1 letters")
        << QStringLiteral("\\xE9+x") << true << true << QByteArray("caf\xE9\xE9x \xE9x") << QList<int>{3, 3, 7, 2};
    QTest::newRow("expression, any case, accented") << QString(QChar(0xC9)) + QStringLiteral("+") << false << true
                                                    << QByteArray("caf\xE9\xC9!") << QList<int>{3, 2};
    QTest::newRow("expression, dot takes any byte") << QStringLiteral("a.b") << true << true
                                                    << QByteArray("a\x01"
                                                                  "b a\xFF"
                                                                  "b")
                                                    << QList<int>{0, 3, 4, 3};
    QTest::newRow("expression, nested plus at the end")
        << QStringLiteral("(a+)+$") << true << true << QByteArray(100, 'a') << QList<int>{0, 100};
    QTest::newRow("expression, twenty-five any-then-a")
        << QStringLiteral("(.*a){25}") << true << true << QByteArray(99, 'a') + 'b' << QList<int>{0, 99};
    QTest::newRow("expression, word boundary from an offset")
        << QStringLiteral("\\bab") << true << true << QByteArray("ab xab ab") << QList<int>{0, 2, 7, 2};
}

void TestLogStore::matcher()
{
    QFETCH(QString, pattern);
    QFETCH(bool, caseSensitive);
    QFETCH(bool, expression);
    QFETCH(QByteArray, line);
    QFETCH(QList<int>, matches);

    const drav::LogMatcher matcher(pattern, caseSensitive, expression);
    QVERIFY(matcher.isValid());
    QVERIFY(!matcher.isEmpty());
    QList<int> found;
    matcher.forEach(line, [&found](qsizetype start, qsizetype length) {
        found << int(start) << int(length);
        return true;
    });
    QCOMPARE(found, matches);
    QCOMPARE(matcher.count(line), qsizetype(matches.size() / 2));

    // The next match from just past each one, and the last one before each, walk the same list.
    qsizetype start = -1;
    qsizetype length = 0;
    for (int i = 0; i < matches.size(); i += 2) {
        QVERIFY(matcher.find(line, i == 0 ? 0 : matches[i - 2] + matches[i - 1], &start, &length));
        QCOMPARE(start, qsizetype(matches[i]));
        QVERIFY(matcher.findLast(line, matches[i] + 1, &start, &length));
        QCOMPARE(start, qsizetype(matches[i]));
        QCOMPARE(length, qsizetype(matches[i + 1]));
    }
    QCOMPARE(matcher.find(line, matches.isEmpty() ? 0 : matches[matches.size() - 2] + matches.last(), &start, &length),
             false);
    QCOMPARE(matcher.findLast(line, matches.isEmpty() ? line.size() : matches[0], &start, &length), false);
}

void TestLogStore::invalidExpression_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("unsupported"); // valid elsewhere, refused here; else a mistake
    QTest::addColumn<QString>("reason");   // a part of the message

    QTest::newRow("unclosed group") << QStringLiteral("(unclosed") << false << QStringLiteral("missing )");
    QTest::newRow("nothing to repeat") << QStringLiteral("*a") << false << QStringLiteral("repetition");
    QTest::newRow("back-reference") << QStringLiteral("(a)\\1") << true << QStringLiteral("back-references");
    QTest::newRow("look-ahead") << QStringLiteral("a(?=b)") << true << QStringLiteral("look-around");
    QTest::newRow("negative look-behind") << QStringLiteral("(?<!x)a") << true << QStringLiteral("look-around");
    QTest::newRow("too large") << QStringLiteral("[a-z]{0,500}[0-9]{0,500}") << false << QStringLiteral("too large");
    QTest::newRow("character beyond Latin-1")
        << QString(QChar(0x20AC)) + QStringLiteral("\\d") << false << QStringLiteral("Latin-1");
}

void TestLogStore::invalidExpression()
{
    QFETCH(QString, pattern);
    QFETCH(bool, unsupported);
    QFETCH(QString, reason);
    const drav::LogMatcher matcher(pattern, true, true);
    QVERIFY(!matcher.isValid());
    QCOMPARE(matcher.isUnsupported(), unsupported);
    QVERIFY2(matcher.errorString().contains(reason), qPrintable(matcher.errorString()));
    QVERIFY(matcher.isEmpty());
    QCOMPARE(matcher.count("(unclosed a ab"), qsizetype(0));
}

QTEST_MAIN(TestLogStore)
#include "tst_logstore.moc"
