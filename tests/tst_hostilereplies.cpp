// SPDX-License-Identifier: MIT
// Replies a hostile head can send, end to end: a scripted peer writes exact bytes to the console, and
// the log is checked line by line in the view and in the saved file alike.
#include "ConsoleFixture.h"

#include "sim/LoopbackPeer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// One reply as the head frames it: lead byte, SOH, three length digits, sequence character, the body,
// four checksum characters (the console does not check them).
QByteArray reply(const QByteArray& body, char sequence = '1')
{
    return QByteArray("\x06\x01") + QByteArray::number(body.size(), 16).toUpper().rightJustified(3, '0') + sequence
        + body + "0000";
}

// Accepts one console, waits for its first frame, then writes each chunk with a pause between them.
class ScriptedHead {
public:
    explicit ScriptedHead(QList<QByteArray> chunks, int pauseMs = 0) : m_chunks(std::move(chunks)), m_pauseMs(pauseMs)
    {}
    int port() const { return m_peer.port(); }
    std::atomic<bool> done{false};

private:
    void serve(drav::sim::LoopbackPeer& peer)
    {
        const int console = peer.acceptConsole();
        if (console < 0)
            return;
        char frame[64];
        if (peer.waitReadable(console)) {
            [[maybe_unused]] const ssize_t got = ::recv(console, frame, sizeof frame, 0);
            for (qsizetype i = 0; i < m_chunks.size(); ++i) {
                if (i > 0 && m_pauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
                [[maybe_unused]] const ssize_t sent
                    = ::send(console, m_chunks[i].constData(), size_t(m_chunks[i].size()), MSG_NOSIGNAL);
            }
            done = true;
            peer.waitForStop();
        }
        ::close(console);
    }
    QList<QByteArray> m_chunks;
    int m_pauseMs = 0;
    drav::sim::LoopbackPeer m_peer{[this](drav::sim::LoopbackPeer& peer) { serve(peer); }};
};

// The lines of the last block in the log file, between its start and end lines, without their ends.
QStringList savedLines(const QString& home)
{
    QFile file(home + QStringLiteral("/Aldervane/DRAVLog.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no log file)")};
    QStringList lines = QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\r\n"));
    qsizetype start = -1;
    qsizetype end = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QStringLiteral("<------------------Start Of Log -")))
            start = i;
        else if (lines[i].startsWith(QStringLiteral("<-------------------------End Of Log -")))
            end = i;
    }
    return lines.mid(start + 1, end - start - 1);
}

} // namespace

class TestHostileReplies : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void eachReplyIsOneLine_data();
    void eachReplyIsOneLine();
    void resetInsideReplyThenGoodReplies();

private:
    std::unique_ptr<QTemporaryDir> m_home;
    QByteArray m_savedHome;
};

void TestHostileReplies::init()
{
    m_savedHome = qgetenv("HOME");
    m_home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", QFile::encodeName(m_home->path()));
}

void TestHostileReplies::cleanup()
{
    qputenv("HOME", m_savedHome);
    m_home.reset();
}

void TestHostileReplies::eachReplyIsOneLine_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QStringList>("expected"); // the view's lines after the remote-mode command's two

    const QString soh = QStringLiteral("\x01");
    {
        const QByteArray body = "A\r\n999-> (Remote Mode off): FORGED LINE\r\nB";
        QTest::newRow("forged line") << QList<QByteArray>{reply(body)} << 0
                                     << QStringList{QStringLiteral("1-> \t") + soh
                                                    + QStringLiteral("02A1A\\r\\n999-> (Remote Mode off): FORGED "
                                                                     "LINE\\r\\nB0000 ")};
    }
    {
        QByteArray body = "X";
        for (int c = 1; c < 0x20; ++c)
            body += char(c);
        body += "\x7F";
        body += '\0';
        body += "Z";
        QTest::newRow("control bytes, cut at the zero byte")
            << QList<QByteArray>{reply(body)} << 0
            << QStringList{QStringLiteral("1-> \t") + soh
                           + QStringLiteral("0231X\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0B\\x0C\\r\\x0E\\x0F"
                                            "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1A\\x1B\\x1C\\x1D"
                                            "\\x1E\\x1F\\x7F ")};
    }
    QTest::newRow("garbage ahead of a reply")
        << QList<QByteArray>{QByteArray("zz\x07junk") + reply("+0001")} << 0
        << QStringList{QStringLiteral("1-> (skipped 7 bytes, not a reply) zz\\x07junk "),
                       QStringLiteral("1-> \t") + soh + QStringLiteral("0051+00010000 ")};
    {
        // 23 bytes announce 0xFFF body characters, then silence, then 300 good replies of 15 bytes:
        // the long reply takes 4105 - 23 = 4082 bytes of them (272 whole and 2 more), the other 13 bytes
        // of reply 273 are skipped up to the next lead byte, and the 27 after it are logged whole.
        QByteArray good;
        for (int i = 0; i < 300; ++i)
            good += reply("+0001");
        const QByteArray head = QByteArray("\x06\x01"
                                           "FFF1")
            + QByteArray(17, 'p');
        QStringList expected;
        expected << QStringLiteral("LONG");
        expected << QStringLiteral("1-> (skipped 13 bytes, not a reply) 0051+00010000 ");
        for (int i = 0; i < 27; ++i)
            expected << QStringLiteral("1-> \t") + soh + QStringLiteral("0051+00010000 ");
        QTest::newRow("length FFF, silence, good replies") << QList<QByteArray>{head, good} << 300 << expected;
    }
}

void TestHostileReplies::eachReplyIsOneLine()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, pauseMs);
    QFETCH(QStringList, expected);
    ScriptedHead head(chunks, pauseMs);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, head.port());
    QTRY_VERIFY_WITH_TIMEOUT(head.done, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 2 + expected.size(), 10000);

    QStringList lines = logLines(*dlg).mid(2);
    if (expected.first() == u"LONG") {
        // The long reply is one line holding every byte it took, escaped; none of it starts a line.
        // 4104 characters of text, 273 lead bytes and 273 SOH bytes of the swallowed replies among
        // them, each shown as four characters.
        QCOMPARE(lines.first().size(), 5 + 4104 + 2 * 273 * 3 + 1);
        QVERIFY(lines.first().startsWith(QStringLiteral("1-> \t\x01"
                                                        "FFF1ppppppppppppppppp\\x06\\x01"
                                                        "0051+00010000")));
        lines.removeFirst();
        expected.removeFirst();
    }
    QCOMPARE(lines, expected);

    click(*dlg, IDC_BTN_SAVE_LOG);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Successfully Connected")});
    const QStringList saved = savedLines(m_home->path());
    // The file holds the same lines as the view: the reply still one line, no line forged.
    QCOMPARE(saved, logLines(*dlg));
}

void TestHostileReplies::resetInsideReplyThenGoodReplies()
{
    drav::sim::Options options;
    options.resetMid = true;
    HeadFixture fixture(options);
    BoxRecorder boxes;
    auto dlg = makeConsole();
    connectConsole(*dlg, fixture.port);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg->IsReceiverRunning(), 10000);
    // Half a reply and a reset: nothing of it is logged as a reply, and the connection counts as lost.
    QCOMPARE(logLines(*dlg).size(), 2);
    QCOMPARE(dlg->m_session.isConnected(), false);
    click(*dlg, IDC_BTN_READ);
    QCOMPARE(boxes.texts().last(), QStringLiteral("Connection reset by peer."));

    // A new connection (the head back after its reset) starts with an empty receiver: its replies are
    // logged whole, none of them joined to the half reply of the old one.
    HeadFixture restarted;
    connectConsole(*dlg, restarted.port);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 7, 10000);
    click(*dlg, IDC_BTN_READ);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(*dlg).size(), 10, 10000);
    const QStringList lines = logLines(*dlg);
    QVERIFY2(lines[6].startsWith(QStringLiteral("3-> \t\x01"
                                                "0053+0001")),
             qPrintable(lines[6]));
    QVERIFY2(lines[9].startsWith(QStringLiteral("4-> \t\x01"
                                                "1120H")),
             qPrintable(lines[9]));
    QCOMPARE(lines[9].size(), QStringLiteral("4-> \t").size() + 283 + 1);
}

QTEST_MAIN(TestHostileReplies)
#include "tst_hostilereplies.moc"
