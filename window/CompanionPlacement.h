// SPDX-License-Identifier: MIT
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// Where a window that the console opens beside itself (the Measurement View, the script window) goes:
// inside the screen's available area, beside the console (right, else left) where there is room, else
// as little over the console as the screen allows. All rectangles are frames, window decorations included.
//
// `console` is the console's frame, `wanted` the companion's frame size, `available` the screen's
// available geometry. The result is never larger than `available` and lies inside it.
QRect CompanionFrame(const QRect& console, const QSize& wanted, const QRect& available);

// Moves and, where the screen is too small for it, shrinks `companion` (a window not yet shown, or
// shown) to CompanionFrame beside `console`, on the console's screen. Decorations not known yet are
// taken to be those of the console.
void PlaceCompanion(QWidget* companion, const QWidget* console);
