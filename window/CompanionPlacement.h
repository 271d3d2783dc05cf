// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// Where a window that the console opens beside itself (the Measurement View, the script window) goes:
// inside the screen's available area and never over the console's controls where the screen has room.
// In this order:
//   1. beside the console (right, else left), below or above it, at its size or shrunk to the room there
//      (not below its minimum);
//   2. over the console's log only (`coverable`, the part of the console that holds no control), clear of
//      every button and field, shrunk as needed;
//   3. where the screen has no room for either, inside the screen, as little over the console as it can.
// Of the places of one kind, the one where it keeps most of its size wins, then the one nearest the
// console. All rectangles are frames, window decorations included; the result lies inside `available`
// and is never larger than `wanted`.
QRect CompanionFrame(const QRect& console, const QRect& coverable, const QSize& wanted, const QSize& minimum,
                     const QRect& available);

// Moves and, where the screen is too small for it, shrinks `companion` (a window not yet shown, or
// shown) to CompanionFrame beside `console`, on the console's screen; the console's log view is the part
// that may be covered. Decorations not known yet are taken to be those of the console.
void PlaceCompanion(QWidget* companion, const QWidget* console);
