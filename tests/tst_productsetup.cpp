// SPDX-License-Identifier: MIT
#include "protocol/ProductSetup.h"

#include <QRegularExpression>
#include <QTest>

using namespace drav;

namespace {

// The default setup text, step by step: "0" and the head field (741 = 0x2E5 characters), product,
// integers, three reals, nSetup9, dSetup10, dBlock, dTriple, dTail, the slot count, then slots 0 to 7.
const QString kDefaultText = QStringLiteral("002E5"
                                            "0011"
                                            "0100003A98"
                                            "410000004000000041000000"
                                            "1"
                                            "00000000"
                                            "0000000000000000000000000000000000000000000000000000000000000000"
                                            "0000000000000000000000000000000000000000000000000000000000000000"
                                            "0000000000000000000000000000000000000000000000000000000000000000"
                                            "00000000000000000000000000000000000000000000000000000000"
                                            "000000000000000000000000000000000000000000000000"
                                            "434800004348000043480000C2C800000000000000000000"
                                            "3F8000003F8000003F8000003F0000003F0000003F000000"
                                            "3F0000003F0000003F0000003F8000003F8000003F800000"
                                            "3F8000003F0000003F0000003F800000"
                                            "8"
                                            "00000D010054000000040000000"
                                            "10000D000054000000040000000"
                                            "20000D000054000000040000000"
                                            "30000D000054000000040000000"
                                            "40000D000054000000040000000"
                                            "50000D000054000000040000000"
                                            "60000D000054000000040000000"
                                            "70000D000054000000040000000");

// With the default product "1" and nSetup1 to nSetup4 at their defaults, nSetup5 starts here...
constexpr int kSetup5Position = 15;
// ...and with nSetup5 at its default, dSetup6 starts here.
constexpr int kSetup6Position = 19;

// Gives each caller its own record filled by ResetProductSetup. Tests change a field or two on top
// of it, so a difference from kDefaultText comes from those changes alone.
ProductSetup Defaults()
{
    ProductSetup setup;
    ResetProductSetup(setup);
    return setup;
}

} // namespace

// Qt Test runs the private slots as test functions and creates a new TestProductSetup only once,
// so tests share nothing but the file's constants. A slot ending in _data supplies the rows for
// the slot with the same name before the suffix; renaming one without the other breaks that link.
class TestProductSetup : public QObject {
    Q_OBJECT

private slots:
    void defaultText();
    void resetOverwritesEveryField();
    void onlyHexAroundProductText();
    void singlePrecision_data();
    void singlePrecision();
    void setup5Width_data();
    void setup5Width();
    void productLength_data();
    void productLength();
    void slotFieldsWiden();
};

void TestProductSetup::defaultText()
{
    // Checks the typed constant on its own first. A character lost or added while editing it fails
    // here, before the encoder is blamed for it.
    QCOMPARE(kDefaultText.size(), 741);
    const QString text = EncodeProductSetup(Defaults());
    QCOMPARE(text.size(), 741);
    QCOMPARE(text, kDefaultText);
    // Encoding reads the record only: a second encoding is the same text.
    const ProductSetup setup = Defaults();
    QCOMPARE(EncodeProductSetup(setup), EncodeProductSetup(setup));
}

// Fills the record with values that differ from the defaults, then resets it. A field that
// ResetProductSetup left alone would carry its old value into the encoded text and break the
// comparison with kDefaultText.
void TestProductSetup::resetOverwritesEveryField()
{
    ProductSetup setup;
    setup.strProduct = QStringLiteral("left over");
    // A negative number would take more digits than the default, so a leftover here would change
    // the length as well as the digits.
    setup.nSetup1 = -7;
    setup.nSetup2 = 99;
    setup.bySetup3 = 200;
    setup.nSetup4 = 3;
    setup.nSetup5 = 1;
    setup.dSetup6 = setup.dSetup7 = setup.dSetup8 = setup.dSetup10 = 1.5;
    setup.nSetup9 = 0x77;
    for (double& value : setup.dBlock)
        value = 3.25;
    for (auto& triple : setup.dTriple) {
        for (double& value : triple)
            value = -1.0;
    }
    for (double& value : setup.dTail)
        value = 9.0;
    for (int slot = 0; slot < kProductSetupSlotCount; ++slot) {
        // 0x42 is none of the slot defaults, including nSlot3, where slot 0 starts at 1 and the
        // other slots at 0.
        setup.nSlot1[slot] = setup.nSlot2[slot] = setup.nSlot3[slot] = setup.nSlot4[slot] = setup.nSlot5[slot] = 0x42;
    }

    ResetProductSetup(setup);
    QCOMPARE(EncodeProductSetup(setup), kDefaultText);
}

// Uses a product with spaces, a slash and a non-ASCII character to show that the product is copied
// as it stands, while the text around it stays upper-case hex without separators.
void TestProductSetup::onlyHexAroundProductText()
{
    ProductSetup setup = Defaults();
    setup.strProduct = QStringLiteral("Kraft liner 175 g/m\u00b2");
    const QString text = EncodeProductSetup(setup);

    // \A and \z tie the match to the whole string. A closing $ would also accept a line feed at
    // the very end.
    static const QRegularExpression hexOnly(QStringLiteral("\\A[0-9A-F]*\\z"));
    QVERIFY(hexOnly.match(kDefaultText).hasMatch());
    // The product text follows "0", the four-digit head field and its own three-digit length.
    QCOMPARE(text.mid(8, setup.strProduct.size()), setup.strProduct);
    QString rest = text;
    // The cut uses the same offset and size as the check above, so it takes out the product alone
    // and leaves its length field in the part that must be hex.
    rest.remove(8, setup.strProduct.size());
    QVERIFY2(hexOnly.match(rest).hasMatch(), qPrintable(rest));
    QVERIFY(!text.contains(QChar(u'\x01')));
    QVERIFY(!text.contains(QChar(u'\r')));
    QVERIFY(!text.contains(QChar(u'\n')));
}

// Each row pairs a double with the eight hex digits of its IEEE 754 single-precision form. The
// rows cover sign, zero, rounding and both ends of the finite range.
void TestProductSetup::singlePrecision_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("bits");

    QTest::newRow("-100.0") << -100.0 << QStringLiteral("C2C80000");
    QTest::newRow("0.5") << 0.5 << QStringLiteral("3F000000");
    QTest::newRow("200.0") << 200.0 << QStringLiteral("43480000");
    QTest::newRow("1.0") << 1.0 << QStringLiteral("3F800000");
    QTest::newRow("0.0, eight zeros") << 0.0 << QStringLiteral("00000000");
    QTest::newRow("-0.0 keeps its sign") << -0.0 << QStringLiteral("80000000");
    QTest::newRow("0.1 rounds up") << 0.1 << QStringLiteral("3DCCCCCD");
    QTest::newRow("2/3 rounds up") << 2.0 / 3.0 << QStringLiteral("3F2AAAAB");
    // 1e-45 is not exactly a float; the nearest one is the smallest subnormal, about 1.4e-45,
    // whose bit pattern is 1.
    QTest::newRow("smallest subnormal, leading zeros kept") << 1e-45 << QStringLiteral("00000001");
    QTest::newRow("largest float") << 3.4028234663852886e38 << QStringLiteral("7F7FFFFF");
}

// Puts the value in dSetup6, because its place is known as long as the product and the integers
// before it keep their defaults.
void TestProductSetup::singlePrecision()
{
    QFETCH(double, value);
    QFETCH(QString, bits);

    ProductSetup setup = Defaults();
    setup.dSetup6 = value;
    const QString text = EncodeProductSetup(setup);
    QCOMPARE(text.mid(kSetup6Position, 8), bits);
    // Reals have a fixed width: dSetup7 follows at once and the length is unchanged.
    QCOMPARE(text.mid(kSetup6Position + 8, 8), QStringLiteral("40000000"));
    QCOMPARE(text.size(), 741);
}

void TestProductSetup::setup5Width_data()
{
    // The column type has to be the one that QFETCH names in setup5Width, otherwise the fetch
    // fails.
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("head");

    QTest::newRow("15000, four digits") << qint32(15000) << QStringLiteral("3A98") << QStringLiteral("002E5");
    // nSetup5 takes as many digits as it needs, but at least two. With 255 it shrinks from four
    // digits to two, so the text has 739 characters, which is 0x2E3 in the head field.
    QTest::newRow("255, two digits") << qint32(255) << QStringLiteral("FF") << QStringLiteral("002E3");
    QTest::newRow("5, zero-padded to two") << qint32(5) << QStringLiteral("05") << QStringLiteral("002E3");
    QTest::newRow("0") << qint32(0) << QStringLiteral("00") << QStringLiteral("002E3");
    QTest::newRow("0x10000, five digits") << qint32(0x10000) << QStringLiteral("10000") << QStringLiteral("002E6");
    // Eight digits instead of four make 745 characters, or 0x2E9.
    QTest::newRow("-1 as 32-bit unsigned") << qint32(-1) << QStringLiteral("FFFFFFFF") << QStringLiteral("002E9");
}

void TestProductSetup::setup5Width()
{
    QFETCH(qint32, value);
    QFETCH(QString, digits);
    QFETCH(QString, head);

    ProductSetup setup = Defaults();
    setup.nSetup5 = value;
    const QString text = EncodeProductSetup(setup);
    QCOMPARE(text.left(5), head);
    QCOMPARE(text.mid(kSetup5Position, digits.size()), digits);
    // The default dSetup6, 8.0, must start right after the last digit. This catches a wrong width
    // that the comparison of the digits alone would miss, such as an extra digit behind them.
    QCOMPARE(text.mid(kSetup5Position + digits.size(), 8), QStringLiteral("41000000"));
}

void TestProductSetup::productLength_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("lengthField");
    QTest::addColumn<int>("textLength");

    // Without the single character of the default product, 740 characters remain. The other rows
    // add their product to that number, plus one for each extra digit in the length or head field.
    QTest::newRow("empty product") << QString() << QStringLiteral("002E4") << QStringLiteral("000") << 740;
    QTest::newRow("300 characters") << QString(300, QLatin1Char('p')) << QStringLiteral("00410")
                                    << QStringLiteral("12C") << 1040;
    // 4096 needs four length digits instead of three: 740 + 4096 + 1 = 4837, or 0x12E5.
    QTest::newRow("4096 characters, length widens")
        << QString(4096, QLatin1Char('p')) << QStringLiteral("012E5") << QStringLiteral("1000") << 4837;
    // The head field counts itself: at 0xFFFF it still fits four digits, one more needs five.
    QTest::newRow("text of 0xFFFF characters")
        << QString(64794, QLatin1Char('p')) << QStringLiteral("0FFFF") << QStringLiteral("FD1A") << 65535;
    // With a four-digit head field the text would have 740 + 64795 + 1 = 65536 characters, which
    // is 0x10000 and does not fit. The fifth digit lengthens the text itself, so the field must
    // say 65537, or 0x10001.
    QTest::newRow("head field widens to five digits")
        << QString(64795, QLatin1Char('p')) << QStringLiteral("010001") << QStringLiteral("FD1B") << 65537;
}

// Walks through the text from the front, adding up the sizes of the parts already checked, since
// the product's position moves when the head or length field widens.
void TestProductSetup::productLength()
{
    QFETCH(QString, product);
    QFETCH(QString, head);
    QFETCH(QString, lengthField);
    QFETCH(int, textLength);

    ProductSetup setup = Defaults();
    setup.strProduct = product;
    const QString text = EncodeProductSetup(setup);
    QCOMPARE(text.size(), textLength);
    QCOMPARE(text.left(head.size()), head);
    QCOMPARE(text.mid(head.size(), lengthField.size()), lengthField);
    QCOMPARE(text.mid(head.size() + lengthField.size(), product.size()), product);
    // The five integers after the product must still be the defaults, which shows that the product
    // ended where its length field says.
    QCOMPARE(text.mid(head.size() + lengthField.size() + product.size(), 10), QStringLiteral("0100003A98"));
}

// Gives the five integers of the last slot values that fill or exceed their smallest widths of 4,
// 1, 2, 2 and 1 digits. nSlot2 and nSlot5 grow by one digit each and nSlot4 by two, so the text
// gains four characters.
void TestProductSetup::slotFieldsWiden()
{
    ProductSetup setup = Defaults();
    setup.nSlot1[7] = 0x12C;
    setup.nSlot2[7] = 0xFF;
    setup.nSlot3[7] = 2;
    setup.nSlot4[7] = 0x1000;
    setup.nSlot5[7] = 0x10;
    const QString text = EncodeProductSetup(setup);

    // Slot 7 closes the text; its two reals stay 2.0 and the slots before it are untouched.
    const QString slot7 = QStringLiteral("7012CFF02100010"
                                         "40000000"
                                         "40000000");
    QVERIFY2(text.endsWith(slot7), qPrintable(text.right(slot7.size())));
    QCOMPARE(text.size(), 741 + 4);
    QCOMPARE(text.left(5), QStringLiteral("002E9"));
    // Leaves out the five leading characters, where the head field has changed, and the 27 of the
    // default slot 7. The 709 characters between them must match the default text.
    QCOMPARE(text.mid(5, 741 - 5 - 27), kDefaultText.mid(5, 741 - 5 - 27));
}

// The encoder needs no window, so the tests run with a QCoreApplication and without a display.
QTEST_GUILESS_MAIN(TestProductSetup)
#include "tst_productsetup.moc"
