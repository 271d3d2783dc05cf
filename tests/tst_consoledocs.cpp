// SPDX-License-Identifier: MIT
// What the console tells a user who has no README at hand: the hint given without a display points at
// something the package installs, and the manual page's window menu lists every item the menu has.
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

class TestConsoleDocs : public QObject {
    Q_OBJECT
private slots:
    void noDisplayHintNamesInstalledHelp();
    void manualListsTheWholeMenu_data();
    void manualListsTheWholeMenu();
};

// Without a display the console says so and where to read on: the manual page (installed by the
// package), not a README that only the source tree holds.
void TestConsoleDocs::noDisplayHintNamesInstalledHelp()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess console;
    console.setProcessEnvironment(environment);
    console.start(QStringLiteral(DRAV_CONSOLE), {});
    QVERIFY(console.waitForFinished(30'000));
    QCOMPARE(console.exitCode(), 2);
    const QString hint = QString::fromLocal8Bit(console.readAllStandardError());
    QVERIFY2(hint.startsWith(QStringLiteral("Test_DRAV needs a graphical display")), qPrintable(hint));
    QVERIFY2(hint.contains(QStringLiteral("man Test_DRAV")), qPrintable(hint));
    QVERIFY2(!hint.contains(QStringLiteral("README")), qPrintable(hint));
    // The page it names is one the install rules put in place.
    QFile rules(QStringLiteral(DRAV_SOURCE_DIR "/cmake/Install.cmake"));
    QVERIFY(rules.open(QIODevice::ReadOnly));
    QVERIFY(rules.readAll().contains("Test_DRAV.1"));
}

void TestConsoleDocs::manualListsTheWholeMenu_data()
{
    QTest::addColumn<QString>("item");
    for (const char* item :
         {"Close", "About Test_DRAV...", "Run Script...", "Measurement View...", "Record Readings..."})
        QTest::newRow(item) << QString::fromLatin1(item);
}

// The paragraph of the page that says how the window's menu opens names each of its items.
void TestConsoleDocs::manualListsTheWholeMenu()
{
    QFETCH(QString, item);
    QFile page(QStringLiteral(DRAV_SOURCE_DIR "/man/Test_DRAV.1"));
    QVERIFY(page.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(page.readAll());
    const qsizetype opens = text.indexOf(QStringLiteral("The window's menu opens"));
    QVERIFY(opens >= 0);
    const qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("\n\\.(PP|SS|SH)")), opens);
    QVERIFY(end > opens);
    QVERIFY2(text.mid(opens, end - opens).contains(item), qPrintable(text.mid(opens, end - opens)));
}

QTEST_GUILESS_MAIN(TestConsoleDocs)
#include "tst_consoledocs.moc"
