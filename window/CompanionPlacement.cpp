// SPDX-License-Identifier: MIT
#include "window/CompanionPlacement.h"

#include "window/LogListView.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace {

// Space between the console and its companion.
constexpr int kGap = 8;

// Rectangles as half-open ranges [left, right) x [top, bottom), which add up without off-by-ones.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool intersects(const Box& o) const { return left < o.right && o.left < right && top < o.bottom && o.top < bottom; }
};

Box ToBox(const QRect& r)
{
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Box Grown(const Box& b, int by)
{
    return {b.left - by, b.top - by, b.right + by, b.bottom + by};
}

// The pixels between two boxes, 0 when they touch or overlap.
int Distance(const Box& a, const Box& b)
{
    const int dx = std::max({0, a.left - b.right, b.left - a.right});
    const int dy = std::max({0, a.top - b.bottom, b.top - a.bottom});
    return dx + dy;
}

struct Candidate {
    Box frame;
    bool whole = false; // at the size wanted
    long long area = 0;
    int distance = 0;
    int side = 0;      // right of the console, left, below, above, over it; the lower the better
    int alignment = 0; // beside: from the console's top; else from its top left corner
};

bool Better(const Candidate& a, const Candidate& b)
{
    if (a.whole != b.whole)
        return a.whole;
    if (a.area != b.area)
        return a.area > b.area;
    if (a.distance != b.distance)
        return a.distance < b.distance;
    if (a.side != b.side)
        return a.side < b.side;
    return a.alignment < b.alignment;
}

int SideOf(const Box& frame, const Box& console)
{
    if (frame.left >= console.right)
        return 0;
    if (frame.right <= console.left)
        return 1;
    if (frame.top >= console.bottom)
        return 2;
    if (frame.bottom <= console.top)
        return 3;
    return 4;
}

// The best place for a companion of `wanted` (at least `minimum`) inside `available` that meets none of
// the `obstacles`, or none.
bool BestPlace(const Box& console, const std::vector<Box>& obstacles, const QSize& wanted, const QSize& minimum,
               const Box& available, Candidate* best)
{
    std::vector<int> xs{available.left, available.right};
    std::vector<int> ys{available.top, available.bottom};
    for (const Box& o : obstacles) {
        for (const int x : {o.left, o.right})
            if (x > available.left && x < available.right)
                xs.push_back(x);
        for (const int y : {o.top, o.bottom})
            if (y > available.top && y < available.bottom)
                ys.push_back(y);
    }
    bool found = false;
    // Every free box between the edges of the screen and of the obstacles; few obstacles, few boxes.
    for (size_t a = 0; a < xs.size(); ++a)
        for (size_t b = 0; b < xs.size(); ++b)
            for (size_t c = 0; c < ys.size(); ++c)
                for (size_t d = 0; d < ys.size(); ++d) {
                    const Box room{xs[a], ys[c], xs[b], ys[d]};
                    if (room.width() < minimum.width() || room.height() < minimum.height() || room.width() <= 0
                        || room.height() <= 0)
                        continue;
                    if (std::any_of(obstacles.begin(), obstacles.end(),
                                    [&room](const Box& o) { return o.intersects(room); }))
                        continue;
                    const int w = std::min(wanted.width(), room.width());
                    const int h = std::min(wanted.height(), room.height());
                    // Beside the console, top edges level; else below or above it, left edges level.
                    const std::array<std::pair<int, int>, 4> spots{{
                        {console.right + kGap, console.top},
                        {console.left - kGap - w, console.top},
                        {console.left, console.bottom + kGap},
                        {console.left, console.top - kGap - h},
                    }};
                    for (const auto& [spotX, spotY] : spots) {
                        const int x = std::clamp(spotX, room.left, room.right - w);
                        const int y = std::clamp(spotY, room.top, room.bottom - h);
                        Candidate candidate;
                        candidate.frame = {x, y, x + w, y + h};
                        candidate.whole = w == wanted.width() && h == wanted.height();
                        candidate.area = static_cast<long long>(w) * h;
                        candidate.distance = Distance(candidate.frame, console);
                        candidate.side = SideOf(candidate.frame, console);
                        candidate.alignment
                            = std::abs(y - console.top) + (candidate.side < 2 ? 0 : std::abs(x - console.left));
                        if (!found || Better(candidate, *best)) {
                            *best = candidate;
                            found = true;
                        }
                    }
                }
    return found;
}

} // namespace

QRect CompanionFrame(const QRect& console, const QRect& coverable, const QSize& wanted, const QSize& minimum,
                     const QRect& available)
{
    const Box screen = ToBox(available);
    const Box frame = ToBox(console);
    const QSize size = wanted.boundedTo(available.size());
    const QSize least = minimum.boundedTo(size);
    Candidate best;
    // Clear of the whole console.
    if (BestPlace(frame, {Grown(frame, kGap)}, size, least, screen, &best))
        return QRect(best.frame.left, best.frame.top, best.frame.width(), best.frame.height());
    // Clear of its controls: the bands of the console above the log (the title bar and every button and
    // field) and below it (OK, Save Log, Clear Log). The thin margins beside the log hold none.
    if (!coverable.isEmpty() && console.contains(coverable)) {
        const Box log = ToBox(coverable);
        std::vector<Box> controls;
        for (const Box& band :
             {Box{frame.left, frame.top, frame.right, log.top}, Box{frame.left, log.bottom, frame.right, frame.bottom}})
            if (band.width() > 0 && band.height() > 0)
                controls.push_back(Grown(band, kGap));
        if (BestPlace(frame, controls, size, least, screen, &best))
            return QRect(best.frame.left, best.frame.top, best.frame.width(), best.frame.height());
    }
    // No room anywhere: beside the console where it overlaps least, pressed to the screen's edge.
    const int lowestX = available.left();
    const int highestX = available.right() + 1 - size.width();
    const int roomRight = available.right() - console.right();
    const int roomLeft = console.left() - available.left();
    const int x = roomRight >= roomLeft ? highestX : lowestX;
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
    const QSize minimum = companion->minimumSizeHint().expandedTo(companion->minimumSize()).grownBy(frame);
    // The log is the one part of the console without a control: the last place a companion may cover.
    QRect log;
    if (const auto* view = console->findChild<const LogListView*>(); view && view->isVisible())
        log = QRect(view->mapToGlobal(QPoint(0, 0)), view->size());
    const QRect placed = CompanionFrame(console->frameGeometry(), log, wanted, minimum, screen->availableGeometry());
    const QSize client = placed.size().shrunkBy(frame);
    if (client != companion->size())
        companion->resize(client.expandedTo(companion->minimumSize()));
    // move() places a window's frame.
    companion->move(placed.topLeft());
}
