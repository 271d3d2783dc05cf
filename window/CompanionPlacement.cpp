// SPDX-License-Identifier: MIT
#include "window/CompanionPlacement.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

// Space between the console and its companion.
constexpr int kGap = 8;

} // namespace

QRect CompanionFrame(const QRect& console, const QSize& wanted, const QRect& available)
{
    const QSize size = wanted.boundedTo(available.size());
    const int lowestX = available.left();
    const int highestX = available.right() + 1 - size.width();
    const int right = console.right() + 1 + kGap;
    const int left = console.left() - kGap - size.width();
    int x = 0;
    if (right <= highestX) {
        x = right;
    } else if (left >= lowestX) {
        x = left;
    } else {
        // No room on either side: the side with more room, pressed to the screen's edge there.
        const int roomRight = available.right() - console.right();
        const int roomLeft = console.left() - available.left();
        x = roomRight >= roomLeft ? highestX : lowestX;
    }
    const int y = std::clamp(console.top(), available.top(), available.bottom() + 1 - size.height());
    return QRect(QPoint(std::clamp(x, lowestX, highestX), y), size);
}

void PlaceCompanion(QWidget* companion, const QWidget* console)
{
    const QScreen* screen = console->screen();
    if (!screen)
        return;
    // The window manager adds its decorations once a window is shown; until then the console's are the
    // best guess.
    const QWidget* decorated = companion->isVisible() ? companion : console;
    const QMargins frame(decorated->geometry().left() - decorated->frameGeometry().left(),
                         decorated->geometry().top() - decorated->frameGeometry().top(),
                         decorated->frameGeometry().right() - decorated->geometry().right(),
                         decorated->frameGeometry().bottom() - decorated->geometry().bottom());
    const QSize wanted = companion->size().grownBy(frame);
    const QRect placed = CompanionFrame(console->frameGeometry(), wanted, screen->availableGeometry());
    const QSize client = placed.size().shrunkBy(frame);
    if (client != companion->size())
        companion->resize(client.expandedTo(companion->minimumSize()));
    // move() places a window's frame.
    companion->move(placed.topLeft());
}
