// SPDX-License-Identifier: MIT
#pragma once

#include "engine/LogStore.h"
#include "platform/Controls.h"

#include <QElapsedTimer>
#include <QStaticText>
#include <QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

class QMenu;

// The log view over a LogStore. It draws only the lines on screen, and however many lines arrive it
// lays out, moves its scroll bars and repaints at most once per display frame. It reads like the text
// view it replaces: the widget's font, no wrapping, both scroll bars (the horizontal one as wide as the
// widest line seen), the newest line brought into view after each line, Tab and Shift+Tab leaving it,
// read-only. Selection is by whole lines; Ctrl+C and the context menu copy them as text.
class LogListView : public RichEditWidget {
    Q_OBJECT
public:
    explicit LogListView(QWidget* parent = nullptr);

    void setStore(drav::LogStore* store);
    drav::LogStore* store() const { return m_store; }
    // The store's window text: every ended line followed by CR LF.
    QString windowText() const override;

    // The selection runs from the line where it began (the anchor) to the current line, either way.
    bool hasSelection() const { return m_anchor >= 0; }
    qint64 selectionFirst() const { return std::min(m_anchor, m_current); }
    qint64 selectionLast() const { return std::max(m_anchor, m_current); }
    void setSelection(qint64 anchor, qint64 current);
    void clearSelection();
    // The selected lines joined by LF, as Copy puts them on the clipboard.
    QString selectedText() const;

    // The oldest line on screen, how many whole lines fit, and where a line is drawn.
    qint64 topLine() const;
    int linesPerPage() const;
    int lineHeight() const;
    // The line under a point of the viewport, or -1 below the last line.
    qint64 lineAt(const QPoint& position) const;
    QRect lineRect(qint64 line) const;
    // Brings a line into view, and the columns start..end of it when given.
    void ensureVisible(qint64 line, qsizetype start = -1, qsizetype end = -1);

    // Whether each new line brings the view to the newest line (on by default, as the log always did).
    void setFollowNewest(bool follow) { m_follow = follow; }
    bool followsNewest() const { return m_follow; }
    // While on (Find is open), new lines bring the view down only when it showed the newest line: a
    // place the user (or Find) moved to stays on screen. The columns are left as they are.
    void setFollowOnlyAtNewest(bool onlyAtNewest) { m_followOnlyAtNewest = onlyAtNewest; }
    bool followsOnlyAtNewest() const { return m_followOnlyAtNewest; }

    // Find's marks: every match of `matcher` on screen, and the current match drawn more strongly.
    void setMatcher(const drav::LogMatcher& matcher);
    void setCurrentMatch(qint64 line, qsizetype start, qsizetype length);
    void clearCurrentMatch();

    // The context menu's actions: Copy and Select All. The caller owns the menu.
    QMenu* createContextMenu();

    // The text drawn for a line: a tab as spaces to the next multiple of 8 columns, a control
    // character as a visible symbol (SOH as U+2401...), everything else as it is. `columns`, when
    // given, receives the drawn column of every byte and of the end.
    static QString displayText(QByteArrayView line, std::vector<qsizetype>* columns = nullptr);

    // Paint passes and frames (scroll bar and layout updates) so far.
    int paintCount() const { return m_paints; }
    int frameCount() const { return m_frames; }
    // The width of the widest line seen, in pixels.
    int contentWidth() const { return m_contentWidth; }
    // A line far longer than the view is laid out only as far as the view shows it (with a margin), so
    // that a stream of long replies costs a page of short layouts per frame. Off: every line whole, as a
    // reference to compare the drawing with.
    void setCutLongLines(bool cut);
    // The characters of a line on screen that its layout holds (-1: the line has no layout kept).
    qsizetype laidOutLength(qint64 line) const;

public slots:
    void selectAll();
    void copy();

signals:
    // Ctrl+F on the view.
    void findRequested();
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void onAppended();
    void onCleared();
    void scheduleFrame();
    void frame();
    void updateScrollBars();
    void measureLongest();
    qint64 clampedLineAt(const QPoint& position) const;
    int textX(const QString& shown, qsizetype column) const;

    // A line as drawn: laid out once and kept while it is on screen.
    struct Shown {
        qint64 index = -1;
        qsizetype bytes = -1; // an open last line grows; its layout is then made again
        QString text;
        QStaticText laidOut; // the text, or its first characters when the line reaches far past the view
        qsizetype laidOutLength = 0;
        int reach = INT_MAX; // pixels from the line's start that the layout covers surely (cut lines)
        int width = 0;
        // Find's matches in it, for the matcher of generation `markingFor` (0: not looked for yet), found
        // up to `markFrom`; all of them once `markedFor` is that generation too.
        std::vector<std::pair<qsizetype, qsizetype>> marks;
        quint64 markingFor = 0;
        qsizetype markFrom = 0;
        quint64 markedFor = 0;
    };
    // `needed`: how many pixels from the line's start the view shows now.
    Shown& shownLine(qint64 index, QByteArrayView bytes, int needed, std::vector<Shown>& next);
    // The advance of one character the view shows, by itself, as this font gives it: for cutting long lines
    // and for their widths without laying them out whole.
    qreal charAdvance(QChar c);

    static constexpr int kMargin = 4; // as the text view's document margin
    static constexpr int kFrameMs = 16;
    // A paint looks for Find's matches in its lines for about this long (and one look more); the rest come
    // in the next paint.
    static constexpr qint64 kMarkBudgetNs = 20'000'000;

    drav::LogStore* m_store = nullptr;
    qint64 m_anchor = -1;
    qint64 m_current = -1;
    bool m_dragging = false;
    bool m_follow = true;
    bool m_followPending = false;
    bool m_followOnlyAtNewest = true;

    drav::LogMatcher m_matcher;
    quint64 m_matcherGeneration = 1;
    bool m_marksPending = false;
    qint64 m_matchLine = -1;
    qsizetype m_matchStart = 0;
    qsizetype m_matchLength = 0;

    int m_contentWidth = 0;
    qint64 m_measuredLongest = -1;
    qint64 m_measuredColumns = -1;

    std::vector<Shown> m_shown;
    bool m_cutLongLines = true;
    // charAdvance's measures: Latin-1, the control pictures U+2400..U+2421, U+FFFD (-1: not measured yet).
    std::array<qreal, 0x123> m_advances;
    qint64 m_linesDrawn = 0; // lines in the store at the last frame

    QTimer m_frameTimer;
    QElapsedTimer m_lastFrame;
    int m_paints = 0;
    int m_frames = 0;
};
