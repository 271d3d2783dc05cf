// SPDX-License-Identifier: MIT
#include "protocol/ProductSetup.h"

#include "protocol/CommandFrame.h"

#include <bit>

namespace drav {

namespace {

// The head field has at least four digits; it widens for a text of 0x10000 characters or more.
constexpr int kHeadFieldMinDigits = 4;
// Minimum digits of the product text's length.
constexpr int kProductLengthMinDigits = 3;
// The two reals that close every slot are 2.0 whatever the record holds.
constexpr double kSlotClosingReal = 2.0;

void AppendInt(QString& out, qint32 value, int minDigits)
{
    AppendHex(out, static_cast<quint32>(value), minDigits);
}

void AppendReal(QString& out, double value)
{
    AppendHex(out, std::bit_cast<quint32>(static_cast<float>(value)), 8);
}

// Everything after the head field; its length decides the head field.
QString EncodeBody(const ProductSetup& setup)
{
    QString out;
    // Fixed part about 700 characters, plus the product text.
    out.reserve(768 + setup.strProduct.size());

    AppendHex(out, static_cast<quint32>(setup.strProduct.size()), kProductLengthMinDigits);
    out.append(setup.strProduct);

    AppendInt(out, setup.nSetup1, 2);
    AppendInt(out, setup.nSetup2, 2);
    AppendHex(out, setup.bySetup3, 1);
    AppendInt(out, setup.nSetup4, 1);
    AppendInt(out, setup.nSetup5, 2);

    AppendReal(out, setup.dSetup6);
    AppendReal(out, setup.dSetup7);
    AppendReal(out, setup.dSetup8);
    AppendInt(out, setup.nSetup9, 1);
    AppendReal(out, setup.dSetup10);

    for (const double value : setup.dBlock)
        AppendReal(out, value);
    for (const auto& triple : setup.dTriple) {
        for (const double value : triple)
            AppendReal(out, value);
    }
    for (const double value : setup.dTail)
        AppendReal(out, value);

    AppendHex(out, kProductSetupSlotCount, 1);
    for (int slot = 0; slot < kProductSetupSlotCount; ++slot) {
        AppendHex(out, static_cast<quint32>(slot), 1);
        AppendHex(out, 0, 1);
        AppendInt(out, setup.nSlot1[slot], 2);
        AppendInt(out, setup.nSlot2[slot], 2);
        AppendInt(out, setup.nSlot3[slot], 2);
        AppendInt(out, setup.nSlot4[slot], 2);
        AppendInt(out, setup.nSlot5[slot], 1);
        AppendReal(out, kSlotClosingReal);
        AppendReal(out, kSlotClosingReal);
    }
    return out;
}

} // namespace

void ResetProductSetup(ProductSetup& setup)
{
    static constexpr double kTripleDefaults[8][3] = {
        {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {200.0, 200.0, 200.0}, {-100.0, 0.0, 0.0},
        {1.0, 1.0, 1.0}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5},       {1.0, 1.0, 1.0},
    };
    static constexpr double kTailDefaults[4] = {1.0, 0.5, 0.5, 1.0};

    setup = ProductSetup{};
    setup.strProduct = QStringLiteral("1");
    setup.nSetup1 = 1;
    setup.nSetup2 = 0;
    setup.bySetup3 = 0;
    setup.nSetup4 = 0;
    setup.nSetup5 = 15000;
    setup.dSetup6 = 8.0;
    setup.dSetup7 = 2.0;
    setup.dSetup8 = 8.0;
    setup.nSetup9 = kDefaultSetup9;
    setup.dSetup10 = 0.0;
    for (double& value : setup.dBlock)
        value = 0.0;
    for (int t = 0; t < 8; ++t) {
        for (int e = 0; e < 3; ++e)
            setup.dTriple[t][e] = kTripleDefaults[t][e];
    }
    for (int i = 0; i < 4; ++i)
        setup.dTail[i] = kTailDefaults[i];
    for (int slot = 0; slot < kProductSetupSlotCount; ++slot) {
        setup.nSlot1[slot] = 0;
        setup.nSlot2[slot] = 13;
        setup.nSlot3[slot] = slot == kDefaultActiveSlot ? 1 : 0;
        setup.nSlot4[slot] = 0;
        setup.nSlot5[slot] = 5;
    }
}

QString EncodeProductSetup(const ProductSetup& setup)
{
    const QString body = EncodeBody(setup);
    // The head field counts the whole text, itself included: widen it until the count fits.
    const auto lengthWith = [&body](int digits) { return static_cast<quint32>(1 + digits + body.size()); };
    int digits = kHeadFieldMinDigits;
    while (HexDigitCount(lengthWith(digits), kHeadFieldMinDigits) > digits)
        ++digits;

    QString text;
    text.reserve(1 + digits + body.size());
    AppendHex(text, 0, 1);
    AppendHex(text, lengthWith(digits), digits);
    text.append(body);
    return text;
}

} // namespace drav
