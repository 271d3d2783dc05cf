// SPDX-License-Identifier: MIT
// The console's start port from its command line (scripts/run.sh --port N starts it with --port N).
#include "window/Test_DRAVApp.h"

#include <QTest>

// Calls ConsoleStartPort directly with whole argument lists, program name first, so no console is
// started. Each data row holds either the port to expect or the exact refusal message, and
// startPort() runs once per row, choosing its checks by the port column.
class TestConsolePort : public QObject {
    Q_OBJECT
private slots:
    void startPort_data();
    void startPort();
};

void TestConsolePort::startPort_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Zero can mark a refusal because accepted ports start at 1.
    QTest::addColumn<int>("port"); // 0: refused
    QTest::addColumn<QString>("why");

    const QString program = QStringLiteral("Test_DRAV");
    QTest::newRow("none: the default") << QStringList{program} << 10001 << QString();
    QTest::newRow("--port 10002") << QStringList{program, QStringLiteral("--port"), QStringLiteral("10002")} << 10002
                                  << QString();
    // Here --port is not the first argument, and 1 is the lowest port accepted.
    QTest::newRow("after a Qt option") << QStringList{program, QStringLiteral("-platform"), QStringLiteral("offscreen"),
                                                      QStringLiteral("--port"), QStringLiteral("1")}
                                       << 1 << QString();
    QTest::newRow("65535") << QStringList{program, QStringLiteral("--port"), QStringLiteral("65535")} << 65535
                           << QString();
    QTest::newRow("0") << QStringList{program, QStringLiteral("--port"), QStringLiteral("0")} << 0
                       << QStringLiteral("--port expects a number from 1 to 65535; \"0\" is not");
    // One past the highest port: with the 65535 row it pins the upper bound.
    QTest::newRow("65536") << QStringList{program, QStringLiteral("--port"), QStringLiteral("65536")} << 0
                           << QStringLiteral("--port expects a number from 1 to 65535; \"65536\" is not");
    // The letter o makes the whole value invalid; its leading 10 must not be taken as the port.
    QTest::newRow("not a number") << QStringList{program, QStringLiteral("--port"), QStringLiteral("10o01")} << 0
                                  << QStringLiteral("--port expects a number from 1 to 65535; \"10o01\" is not");
    // With nothing after --port, the message quotes an empty value.
    QTest::newRow("no value") << QStringList{program, QStringLiteral("--port")} << 0
                              << QStringLiteral("--port expects a number from 1 to 65535; \"\" is not");
}

void TestConsolePort::startPort()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, port);
    QFETCH(QString, why);

    QString reason;
    const std::optional<int> got = ConsoleStartPort(arguments, &reason);
    if (port == 0) {
        QVERIFY(!got);
        QCOMPARE(reason, why);
    } else {
        // QVERIFY2 returns from the test on failure, so an empty optional is not dereferenced
        // below.
        QVERIFY2(got, qPrintable(reason));
        QCOMPARE(*got, port);
    }
}

QTEST_GUILESS_MAIN(TestConsolePort)
#include "tst_consoleport.moc"
