// SPDX-License-Identifier: MIT
#include "window/LogListView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionSlider>
#include <QtMath>

#include <algorithm>
#include <climits>

namespace {

// Marks of Find: every match on screen, and the one Enter went to.
const QColor kMatchColor(255, 236, 120);
const QColor kCurrentMatchColor(255, 160, 60);

// A scroll bar that draws itself from a picture of its last look while that look holds. While lines
// stream into a long log, the range grows with every frame and the bar is asked to repaint each time,
// but its slider stays at its smallest length at the bottom: it looks the same. Drawing it afresh (the
// style's gradients, which Qt fills in pieces on its thread pool, waking those threads for each fill)
// held the window's thread longer than the lines it drew. While the user presses or hovers it, it is
// drawn afresh as any scroll bar.
class SteadyScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (isSliderDown() || underMouse()) {
            QScrollBar::paintEvent(event);
            return;
        }
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.subControls = QStyle::SC_All;
        option.activeSubControls = QStyle::SC_None;
        const Look now{option.rect,
                       style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                       value() == minimum(),
                       value() == maximum(),
                       int(option.state),
                       option.palette.cacheKey(),
                       devicePixelRatio(),
                       option.direction,
                       style()};
        if (m_picture.isNull() || now != m_look) {
            m_look = now;
            m_picture = QPixmap(option.rect.size() * now.pixelRatio);
            m_picture.setDevicePixelRatio(now.pixelRatio);
            m_picture.fill(Qt::transparent);
            QPainter painter(&m_picture);
            style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
        }
        QPainter(this).drawPixmap(0, 0, m_picture);
    }

private:
    // What the style draws from: the bar's size and state, the slider's place and length, whether the
    // arrows at either end can move it, the colours, the screen's pixel ratio, the direction, the style.
    struct Look {
        QRect rect;
        QRect slider;
        bool atMinimum = false;
        bool atMaximum = false;
        int state = 0;
        qint64 palette = 0;
        qreal pixelRatio = 1;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        const QStyle* style = nullptr;
        bool operator==(const Look&) const = default;
    };

    Look m_look;
    QPixmap m_picture;
};

} // namespace

LogListView::LogListView(QWidget* parent) : RichEditWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new SteadyScrollBar(Qt::Horizontal, this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    m_advances.fill(-1);
    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, &LogListView::frame);
}

// Moves the view to another store, or to none with null. The view does not own the store: it only
// listens to it, and drops its pointer when the store is destroyed.
void LogListView::setStore(drav::LogStore* store)
{
    // Cuts all connections from the old store to this view, the destroyed one included, so that
    // its later end cannot reset a view that shows another store.
    if (m_store)
        disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (m_store) {
        connect(m_store, &QObject::destroyed, this, [this] {
            // Nulled before onCleared(), because that emits selectionChanged and listeners may
            // call back into the view while the store is already being torn down.
            m_store = nullptr;
            onCleared();
        });
        connect(m_store, &drav::LogStore::appended, this, &LogListView::onAppended);
        connect(m_store, &drav::LogStore::cleared, this, &LogListView::onCleared);
    }
    // Selection, match and layouts all hold line numbers of the previous store, so they are
    // dropped before the new one's lines are taken in.
    onCleared();
    // Lines already in the store will not be announced by a signal, so they are treated here as
    // one burst that just arrived.
    if (m_store && m_store->lineCount() > 0)
        onAppended();
}

QString LogListView::windowText() const
{
    return m_store ? m_store->windowText() : QString();
}

void LogListView::onAppended()
{
    // A burst of lines costs one frame: the scroll bars, the follow and the repaint wait for it.
    if (m_follow)
        m_followPending = true;
    scheduleFrame();
}

// Forgets everything tied to line numbers or to the text that is gone. The matcher stays, so
// Find's marks show up again on new lines that match.
void LogListView::onCleared()
{
    // Layouts are recognised by line number and byte count alone, so one kept from before could be
    // drawn for a new line of the same number and length.
    m_shown.clear();
    m_linesDrawn = 0;
    viewport()->update();
    m_anchor = m_current = -1;
    m_dragging = false;
    m_matchLine = -1;
    m_contentWidth = 0;
    m_measuredLongest = -1;
    m_measuredColumns = -1;
    // Sent even when nothing was selected, unlike in clearSelection().
    emit selectionChanged();
    scheduleFrame();
}

// Asks for one frame(), at least kFrameMs after the last one began. With the last frame 5 ms ago
// the timer waits 11 ms; after 40 ms, or before the first frame, it waits 0 and fires from the
// event loop. Requests made while it runs are covered by that same frame.
void LogListView::scheduleFrame()
{
    if (m_frameTimer.isActive())
        return;
    const qint64 since = m_lastFrame.isValid() ? m_lastFrame.elapsed() : kFrameMs;
    m_frameTimer.start(int(std::max<qint64>(0, kFrameMs - since)));
}

void LogListView::frame()
{
    m_lastFrame.start();
    ++m_frames;
    // The range still ends where it did before the new lines: at its end, the view showed the newest line.
    const bool atNewest = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    measureLongest();
    updateScrollBars();
    if (m_followPending) {
        m_followPending = false;
        if (!m_followOnlyAtNewest) {
            // As the text view did with its caret after the last line: the newest line in view, at column 0.
            verticalScrollBar()->setValue(verticalScrollBar()->maximum());
            horizontalScrollBar()->setValue(0);
        } else if (atNewest) {
            verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        }
    }
    // Only the lines that came since the last frame need drawing (the last one may have grown); the
    // rest was moved by the scroll.
    const qint64 lines = m_store ? m_store->lineCount() : 0;
    const qint64 from = std::max<qint64>(std::min(m_linesDrawn, lines) - 1, topLine());
    if (from < lines) {
        const QRect first = lineRect(from);
        if (first.top() < viewport()->height())
            viewport()->update(QRect(0, first.top(), viewport()->width(), viewport()->height() - first.top()));
    }
    m_linesDrawn = lines;
}

// Keeps m_contentWidth at least as wide as the store's longest line, without measuring the rest.
void LogListView::measureLongest()
{
    if (!m_store || m_store->longestLine() < 0)
        return;
    // The store knows the line with the most columns; only that one is measured here, and any wider
    // line (wide characters of a proportional font) widens the range when it is painted.
    if (m_store->longestLine() == m_measuredLongest && m_store->longestLineColumns() == m_measuredColumns)
        return;
    // Number and column count are both remembered, since an open last line can grow while it
    // remains the longest.
    m_measuredLongest = m_store->longestLine();
    m_measuredColumns = m_store->longestLineColumns();
    const QString shown = displayText(m_store->lineBytes(m_measuredLongest));
    // The width only grows here; it goes back to 0 when the store is cleared or the font changes.
    m_contentWidth = std::max(m_contentWidth, fontMetrics().horizontalAdvance(shown));
}

// The vertical bar counts in lines and its value is the number of the top line; the horizontal bar
// counts in pixels.
void LogListView::updateScrollBars()
{
    const qint64 lines = m_store ? m_store->lineCount() : 0;
    const int page = linesPerPage();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setRange(0, int(std::clamp<qint64>(lines - page, 0, INT_MAX)));
    vertical->setPageStep(page);
    vertical->setSingleStep(1);
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, m_contentWidth + 2 * kMargin - viewport()->width()));
    horizontal->setPageStep(viewport()->width());
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
}

int LogListView::lineHeight() const
{
    // Never 0, because the methods that turn heights into rows divide by it.
    return std::max(1, fontMetrics().lineSpacing());
}

qint64 LogListView::topLine() const
{
    return verticalScrollBar()->value();
}

int LogListView::linesPerPage() const
{
    // Counts whole lines only: 400 pixels with a line height of 16 give (400 - 4) / 16 = 24. At
    // least 1, so that paging still moves in a tiny view.
    return std::max(1, (viewport()->height() - kMargin) / lineHeight());
}

qint64 LogListView::lineAt(const QPoint& position) const
{
    if (!m_store || position.y() < 0)
        return -1;
    const qint64 line = topLine() + std::max(0, position.y() - kMargin) / lineHeight();
    return line < m_store->lineCount() ? line : -1;
}

// For the mouse, which must always land on a line: a point above the viewport gives the line
// before the top one, a point below the text gives the last line. -1 is left for an empty log.
qint64 LogListView::clampedLineAt(const QPoint& position) const
{
    if (!m_store || m_store->lineCount() == 0)
        return -1;
    if (position.y() < 0)
        return std::max<qint64>(0, topLine() - 1);
    const qint64 line = topLine() + std::max(0, position.y() - kMargin) / lineHeight();
    return std::min(line, m_store->lineCount() - 1);
}

// In viewport coordinates, so the result moves with the vertical scroll bar; a line above the top
// one gets a negative y.
QRect LogListView::lineRect(qint64 line) const
{
    const qint64 row = line - topLine();
    return {0, int(kMargin + row * lineHeight()), viewport()->width(), lineHeight()};
}

void LogListView::ensureVisible(qint64 line, qsizetype start, qsizetype end)
{
    if (!m_store || line < 0 || line >= m_store->lineCount())
        return;
    // The ranges can be a frame behind the store, and setValue() would cut the target off at an
    // old maximum.
    updateScrollBars();
    const qint64 top = topLine();
    const int page = linesPerPage();
    if (line < top)
        verticalScrollBar()->setValue(int(std::min<qint64>(line, INT_MAX)));
    else if (line >= top + page)
        verticalScrollBar()->setValue(int(std::min<qint64>(line - page + 1, INT_MAX)));
    if (start >= 0) {
        std::vector<qsizetype> columns;
        // start and end count bytes of the line, while widths are taken from the drawn text, where
        // a tab fills several columns; `columns` translates between them.
        const QString shown = displayText(m_store->lineBytes(line), &columns);
        const qsizetype last = qsizetype(columns.size()) - 1;
        const int left = fontMetrics().horizontalAdvance(shown.left(columns[size_t(std::min(start, last))]));
        const int right = fontMetrics().horizontalAdvance(shown.left(columns[size_t(std::clamp(end, start, last))]));
        // The line may be wider than any seen so far, so the range is widened before the
        // horizontal value is set.
        m_contentWidth = std::max(m_contentWidth, fontMetrics().horizontalAdvance(shown));
        updateScrollBars();
        QScrollBar* horizontal = horizontalScrollBar();
        // With 600 pixels of room, a match from 900 to 1000 scrolls to 400, so that it ends at the
        // right edge. One from 100 to 900 does not fit and scrolls to 100, which shows its start.
        const int width = viewport()->width() - 2 * kMargin;
        if (left < horizontal->value())
            horizontal->setValue(left);
        else if (right > horizontal->value() + width)
            horizontal->setValue(std::min(left, right - width));
    }
    viewport()->update();
}

// A negative end or an empty log clears the selection; an end past the log is cut to the last
// line. The signal is sent even when the range stays the same.
void LogListView::setSelection(qint64 anchor, qint64 current)
{
    const qint64 lines = m_store ? m_store->lineCount() : 0;
    if (lines == 0 || anchor < 0 || current < 0) {
        clearSelection();
        return;
    }
    m_anchor = std::min(anchor, lines - 1);
    m_current = std::min(current, lines - 1);
    viewport()->update();
    emit selectionChanged();
}

void LogListView::clearSelection()
{
    if (m_anchor < 0)
        return;
    m_anchor = m_current = -1;
    viewport()->update();
    emit selectionChanged();
}

void LogListView::selectAll()
{
    if (m_store && m_store->lineCount() > 0)
        setSelection(0, m_store->lineCount() - 1);
}

QString LogListView::selectedText() const
{
    if (!m_store || !hasSelection())
        return {};
    return m_store->text(selectionFirst(), selectionLast() - selectionFirst() + 1, u"\n");
}

void LogListView::copy()
{
    // Without a selection the clipboard keeps what it holds.
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void LogListView::setMatcher(const drav::LogMatcher& matcher)
{
    m_matcher = matcher;
    ++m_matcherGeneration;
    viewport()->update();
}

// Positions count bytes of the line. The stronger colour shows only where the matcher, too, finds
// a match on this line beginning at `start`.
void LogListView::setCurrentMatch(qint64 line, qsizetype start, qsizetype length)
{
    m_matchLine = line;
    m_matchStart = start;
    m_matchLength = length;
    viewport()->update();
}

void LogListView::clearCurrentMatch()
{
    // No painted line has the number -1, so start and length can stay as they are.
    m_matchLine = -1;
    viewport()->update();
}

QMenu* LogListView::createContextMenu()
{
    auto* menu = new QMenu(this);
    QAction* copyAction = menu->addAction(tr("&Copy"), this, &LogListView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    // Taken once, when the menu is made; a menu kept open or used again does not follow later
    // changes of the selection.
    copyAction->setEnabled(hasSelection());
    menu->addSeparator();
    QAction* all = menu->addAction(tr("Select &All"), this, &LogListView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(m_store && m_store->lineCount() > 0);
    return menu;
}

// Each byte becomes one character, with its value as the code point, except for tabs and controls.
// "ab", a tab and "c" give "ab", six spaces and "c", with columns 0, 1, 2, 8 and the end at 9.
QString LogListView::displayText(QByteArrayView line, std::vector<qsizetype>* columns)
{
    QString shown;
    shown.reserve(line.size() + 8);
    if (columns)
        columns->resize(size_t(line.size()) + 1);
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (columns)
            (*columns)[size_t(i)] = shown.size();
        // Through uchar first: where char is signed, a byte from 0x80 up would otherwise turn into
        // a code unit near 0xFFFF.
        const auto c = char16_t(uchar(line[i]));
        if (c == u'\t')
            shown.append(QString(8 - shown.size() % 8, u' '));
        else if (c < 0x20)
            shown.append(QChar(char16_t(0x2400 + c))); // the control pictures: SOH shows as U+2401
        else if (c == 0x7F)
            shown.append(QChar(char16_t(0x2421)));
        else if (c >= 0x80 && c < 0xA0)
            shown.append(QChar(char16_t(0xFFFD))); // no picture exists for these controls
        else
            shown.append(QChar(c));
    }
    if (columns)
        columns->back() = shown.size();
    return shown;
}

int LogListView::textX(const QString& shown, qsizetype column) const
{
    // Measures the whole text before the column, since in a proportional font a column has no
    // fixed width.
    return fontMetrics().horizontalAdvance(shown.left(column));
}

qreal LogListView::charAdvance(QChar c)
{
    const char16_t unit = c.unicode();
    int slot = -1;
    if (unit < 0x100)
        slot = unit;
    else if (unit >= 0x2400 && unit <= 0x2421)
        slot = 0x100 + (unit - 0x2400);
    else if (unit == 0xFFFD)
        slot = 0x122;
    if (slot < 0)
        return QFontMetricsF(font()).horizontalAdvance(c);
    qreal& advance = m_advances[size_t(slot)];
    if (advance < 0)
        advance = QFontMetricsF(font()).horizontalAdvance(c);
    return advance;
}

LogListView::Shown& LogListView::shownLine(qint64 index, QByteArrayView bytes, int needed, std::vector<Shown>& next)
{
    for (Shown& shown : m_shown) {
        if (shown.index == index && shown.bytes == bytes.size() && shown.reach >= needed) {
            next.push_back(std::move(shown));
            shown.index = -1;
            return next.back();
        }
    }
    Shown shown;
    shown.index = index;
    shown.bytes = bytes.size();
    shown.text = displayText(bytes);
    // Laying out is what a line costs, and a long reply shows only its first hundred characters or so: it is
    // laid out to a margin past the view's right edge, found from the advances of its characters one by
    // one. Shaping (kerning) moves the characters a little from there, more the further along the line they
    // are, so the margin grows with the distance.
    const qreal margin = std::max<qreal>({64.0, 4.0 * fontMetrics().maxWidth(), needed / 4.0});
    qreal estimate = 0;
    qsizetype cut = shown.text.size();
    for (qsizetype i = 0; i < shown.text.size(); ++i) {
        estimate += charAdvance(shown.text[i]);
        if (m_cutLongLines && cut == shown.text.size() && estimate > needed + margin) {
            cut = i + 1;
            shown.reach = int(estimate - margin);
        }
    }
    shown.laidOutLength = cut;
    shown.laidOut.setTextFormat(Qt::PlainText);
    shown.laidOut.setPerformanceHint(QStaticText::AggressiveCaching);
    shown.laidOut.setText(cut < shown.text.size() ? shown.text.left(cut) : shown.text);
    shown.laidOut.prepare(QTransform(), font());
    // The width from the same advances, unless the line may widen the range: then it is measured as the
    // widest line is, so that both agree to the pixel.
    const int width = qCeil(estimate);
    shown.width = width > m_contentWidth ? fontMetrics().horizontalAdvance(shown.text) : width;
    next.push_back(std::move(shown));
    return next.back();
}

void LogListView::setCutLongLines(bool cut)
{
    m_cutLongLines = cut;
    m_shown.clear();
    viewport()->update();
}

qsizetype LogListView::laidOutLength(qint64 line) const
{
    for (const Shown& shown : m_shown) {
        if (shown.index == line)
            return shown.laidOutLength;
    }
    return -1;
}

void LogListView::paintEvent(QPaintEvent* event)
{
    ++m_paints;
    if (!m_store)
        return;
    QPainter painter(viewport());
    painter.setFont(font());
    const int height = lineHeight();
    const qint64 top = topLine();
    const int x = kMargin - horizontalScrollBar()->value();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    const QColor highlight = palette().color(group, QPalette::Highlight);
    const QColor highlightedText = palette().color(group, QPalette::HighlightedText);
    const QColor text = palette().color(group, QPalette::Text);
    const qint64 first = hasSelection() ? selectionFirst() : -1;
    const qint64 last = hasSelection() ? selectionLast() : -2;
    int widest = m_contentWidth;
    std::vector<qsizetype> columns;
    std::vector<Shown> next;
    next.reserve(size_t(linesPerPage() + 2));
    // Only the rows the paint asks for are drawn; the others keep what the scroll moved there. Lines on
    // screen that are not drawn now keep their layout for the next paint.
    std::vector<std::pair<qint64, qint64>> rows;
    for (const QRect& area : event->region()) {
        rows.emplace_back(top + std::max(0, area.top() - kMargin) / height,
                          top + std::max(0, area.bottom() - kMargin) / height);
    }
    const auto drawnNow = [&rows](qint64 index) {
        return std::any_of(rows.begin(), rows.end(),
                           [index](const auto& r) { return index >= r.first && index <= r.second; });
    };
    for (Shown& kept : m_shown) {
        if (kept.index >= top && kept.index <= top + linesPerPage() && !drawnNow(kept.index)) {
            next.push_back(std::move(kept));
            kept.index = -1;
        }
    }
    // Looking for the matches of many long lines can take a while: a paint spends at most a budget on
    // it (and always does the first line), keeps what it found with the line, and asks for another paint.
    QElapsedTimer marking;
    marking.start();
    bool marksMissing = false;
    const int needed = horizontalScrollBar()->value() + viewport()->width();
    const auto draw = [&](qint64 index, QByteArrayView bytes) {
        const int y = kMargin + int(index - top) * height;
        Shown& shown = shownLine(index, bytes, needed, next);
        const bool selected = index >= first && index <= last;
        if (selected)
            painter.fillRect(QRect(0, y, viewport()->width(), height), highlight);
        if (!m_matcher.isEmpty() && shown.markedFor != m_matcherGeneration) {
            if (shown.markingFor != m_matcherGeneration) {
                shown.marks.clear();
                shown.markFrom = 0;
                shown.markingFor = m_matcherGeneration;
            }
            // One look of the matcher at a time, however long the line: a line whose looks outlast the
            // budget keeps its place and goes on in the next paint, its marks so far drawn meanwhile.
            while (marking.nsecsElapsed() < kMarkBudgetNs) {
                // A line cut to the view's width shows no match that starts past its cut (a byte is at
                // least one column); scrolling there lays it out again and looks again.
                if (shown.laidOutLength < shown.text.size() && shown.markFrom > shown.laidOutLength) {
                    shown.markedFor = m_matcherGeneration;
                    break;
                }
                qsizetype start = 0;
                qsizetype length = 0;
                qsizetype resume = 0;
                const auto step = m_matcher.step(bytes, shown.markFrom, &start, &length, &resume);
                if (step == drav::LogMatcher::Step::None) {
                    shown.markedFor = m_matcherGeneration;
                    break;
                }
                if (step == drav::LogMatcher::Step::Found) {
                    shown.marks.emplace_back(start, length);
                    resume = start + length;
                }
                shown.markFrom = resume;
            }
            if (shown.markedFor != m_matcherGeneration)
                marksMissing = true;
        }
        if (!m_matcher.isEmpty() && shown.markingFor == m_matcherGeneration) {
            for (const auto& [start, length] : shown.marks) {
                if (columns.empty())
                    displayText(bytes, &columns);
                const int left = textX(shown.text, columns[size_t(start)]);
                const int right = textX(shown.text, columns[size_t(start + length)]);
                const bool current = index == m_matchLine && start == m_matchStart;
                painter.fillRect(QRect(x + left, y, right - left, height), current ? kCurrentMatchColor : kMatchColor);
            }
            columns.clear();
        }
        painter.setPen(selected ? highlightedText : text);
        painter.drawStaticText(QPointF(x, y), shown.laidOut);
        widest = std::max(widest, shown.width);
        return true;
    };
    qint64 drawnTo = -1; // rects of one region may share a row: it is drawn once
    for (const auto& [firstRow, lastRow] : rows) {
        const qint64 from = std::max(firstRow, drawnTo + 1);
        if (lastRow >= from)
            m_store->forEachLine(from, lastRow - from + 1, draw);
        drawnTo = std::max(drawnTo, lastRow);
    }
    m_shown = std::move(next);
    if (marksMissing && !m_marksPending) {
        m_marksPending = true;
        QTimer::singleShot(0, this, [this] {
            m_marksPending = false;
            viewport()->update();
        });
    }
    if (widest > m_contentWidth) {
        m_contentWidth = widest;
        scheduleFrame();
    }
}

void LogListView::resizeEvent(QResizeEvent* event)
{
    RichEditWidget::resizeEvent(event);
    // Read before the range changes. With 100 lines and a page shrinking from 30 to 20 lines, the
    // maximum goes from 70 to 80, and a view at 70 has to move to keep the newest line. A log that
    // fits entirely counts as at its end.
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    updateScrollBars();
    if (atEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// dx is in pixels but dy in lines, as the scroll bars count, so only dy is multiplied: three lines
// down at a height of 16 moves the picture by -48.
void LogListView::scrollContentsBy(int dx, int dy)
{
    // What stays on screen is moved, not drawn again; the strip above the first line is no line's.
    viewport()->scroll(dx, dy * lineHeight());
    if (dy != 0)
        viewport()->update(QRect(0, 0, viewport()->width(), kMargin));
}

void LogListView::keyPressEvent(QKeyEvent* event)
{
    QScrollBar* vertical = verticalScrollBar();
    QScrollBar* horizontal = horizontalScrollBar();
    // The standard shortcuts are tested before plain keys. The remaining keys only scroll; they
    // leave the selection alone.
    if (event == QKeySequence::Copy) {
        copy();
    } else if (event == QKeySequence::SelectAll) {
        selectAll();
    } else if (event == QKeySequence::Find) {
        emit findRequested();
    } else {
        // The scroll bars may lag a frame behind the newest lines; keys act on the log as it is now.
        updateScrollBars();
        // Home and End go to the ends of the line, or with Ctrl to the ends of the log.
        const bool control = event->modifiers() & Qt::ControlModifier;
        switch (event->key()) {
        case Qt::Key_Up:
            vertical->triggerAction(QAbstractSlider::SliderSingleStepSub);
            break;
        case Qt::Key_Down:
            vertical->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            break;
        case Qt::Key_PageUp:
            vertical->triggerAction(QAbstractSlider::SliderPageStepSub);
            break;
        case Qt::Key_PageDown:
            vertical->triggerAction(QAbstractSlider::SliderPageStepAdd);
            break;
        case Qt::Key_Left:
            horizontal->triggerAction(QAbstractSlider::SliderSingleStepSub);
            break;
        case Qt::Key_Right:
            horizontal->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            break;
        case Qt::Key_Home:
            (control ? vertical : horizontal)->triggerAction(QAbstractSlider::SliderToMinimum);
            break;
        case Qt::Key_End:
            (control ? vertical : horizontal)->triggerAction(QAbstractSlider::SliderToMaximum);
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The view keeps Enter for itself, as the text view with its want-return style did.
            break;
        default:
            RichEditWidget::keyPressEvent(event);
            // Returns before accept(), so the base class decides whether the key goes on to the
            // parent.
            return;
        }
    }
    event->accept();
}

void LogListView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        RichEditWidget::mousePressEvent(event);
        return;
    }
    if (focusPolicy() & Qt::ClickFocus)
        setFocus(Qt::MouseFocusReason);
    const qint64 line = clampedLineAt(event->position().toPoint());
    if (line < 0)
        return;
    // Shift keeps the anchor and moves only the current end; a plain click starts a new selection
    // of one line.
    if ((event->modifiers() & Qt::ShiftModifier) && hasSelection())
        setSelection(m_anchor, line);
    else
        setSelection(line, line);
    m_dragging = true;
    event->accept();
}

void LogListView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragging || !(event->buttons() & Qt::LeftButton)) {
        RichEditWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint position = event->position().toPoint();
    qint64 line = clampedLineAt(position);
    // Dragging past an edge scrolls a line at a time, and the selection follows to the edge line.
    if (position.y() < 0) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
        // Read after the scroll, so that it is the line just brought in.
        line = topLine();
    } else if (position.y() >= viewport()->height()) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        // The last whole line on the page, or the last line of a shorter log; with no lines it is
        // -1, which the test below turns away.
        line = std::min(topLine() + linesPerPage(), m_store ? m_store->lineCount() : 0) - 1;
    }
    // Moves within the same line are ignored, so selectionChanged is not sent for every pixel of a
    // drag.
    if (line >= 0 && line != m_current)
        setSelection(m_anchor, line);
    event->accept();
}

void LogListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    RichEditWidget::mouseReleaseEvent(event);
}

void LogListView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createContextMenu();
    menu->exec(event->globalPos());
    delete menu;
}

void LogListView::focusInEvent(QFocusEvent* event)
{
    RichEditWidget::focusInEvent(event);
    update();
    viewport()->update();
}

void LogListView::focusOutEvent(QFocusEvent* event)
{
    RichEditWidget::focusOutEvent(event);
    update();
    viewport()->update();
}

bool LogListView::event(QEvent* event)
{
    const bool handled = RichEditWidget::event(event);
    // A view that has the focus shows it with the style's focus frame, drawn over the view's own frame
    // rather than in the lines, so that scrolling the lines never carries it along.
    if (event->type() == QEvent::Paint && hasFocus()) {
        QPainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.backgroundColor = palette().color(QPalette::Base);
        option.rect = rect();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
    return handled;
}

void LogListView::changeEvent(QEvent* event)
{
    RichEditWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Every width and layout was taken with the old font.
        m_advances.fill(-1);
        m_shown.clear();
        m_contentWidth = 0;
        m_measuredLongest = -1;
        m_measuredColumns = -1;
        scheduleFrame();
    }
}
