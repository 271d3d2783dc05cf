// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QtGlobal>

namespace drav {

// The product set-up the console downloads to the head, fields in the order they are encoded.
struct ProductSetup {
    QString strProduct;
    qint32 nSetup1 = 0;
    qint32 nSetup2 = 0;
    quint8 bySetup3 = 0;
    qint32 nSetup4 = 0;
    qint32 nSetup5 = 0;
    double dSetup6 = 0.0;
    double dSetup7 = 0.0;
    double dSetup8 = 0.0;
    qint32 nSetup9 = 0;
    double dSetup10 = 0.0;
    double dBlock[31] = {};
    double dTriple[8][3] = {};
    double dTail[4] = {};
    qint32 nSlot1[8] = {};
    qint32 nSlot2[8] = {};
    qint32 nSlot3[8] = {};
    qint32 nSlot4[8] = {};
    qint32 nSlot5[8] = {};
};

constexpr int kProductSetupSlotCount = 8;

// Default of nSetup9: 1, a one-digit value, which keeps the default text at 741 characters.
constexpr qint32 kDefaultSetup9 = 1;
// The slot whose nSlot3 is 1 by default: the first one, so a product starts on slot 0.
constexpr int kDefaultActiveSlot = 0;

// Sets every field to its default.
void ResetProductSetup(ProductSetup& setup);

// The setup text: "0", the head field, then every field of `setup` as hex, with nothing between them.
// The head field is the number of characters of the whole text (at least four hex digits), computed
// rather than fixed so that it stays right when the product text changes length. Integers are the
// uppercase hex of their 32-bit (or 8-bit) value; reals are the 32 bits of their single-precision
// value, round to nearest, as exactly eight hex digits. The text is never framed.
QString EncodeProductSetup(const ProductSetup& setup);

} // namespace drav
