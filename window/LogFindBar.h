// SPDX-License-Identifier: MIT
#pragma once

#include "engine/LogStore.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <vector>

class LogListView;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// Find in the log view: a bar for under the view, opened by Ctrl+F on the view. Enter goes to the next
// match and Shift+Enter to the previous one, wrapping at either end; every match on screen is marked.
// Esc closes the bar and gives the focus back to the view; neither Esc nor Enter ever reaches the
// dialog around it. Matches are counted a slice at a time on the event loop ("n of m"), so a log of
// millions of lines is searched without holding up the window, and the nearest match shows first. The
// slice's clock is read after every line, and a line costs a bounded time whatever the expression
// (LogMatcher), so no search holds the window for longer than a slice and a line.
class LogFindBar : public QWidget {
    Q_OBJECT
public:
    explicit LogFindBar(LogListView* view, QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }
    QCheckBox* caseSensitiveBox() const { return m_caseSensitive; }
    QCheckBox* regularExpressionBox() const { return m_regularExpression; }
    QLabel* countLabel() const { return m_count; }
    bool isOpen() const { return m_open; }
    // Under the field: why the expression cannot be searched for; hidden otherwise.
    QLabel* messageLabel() const { return m_message; }

    struct Match {
        qint64 line = -1; // -1: none
        qsizetype start = 0;
        qsizetype length = 0;
    };
    Match currentMatch() const { return m_currentMatch; }
    // Matches counted so far, and whether counting has reached the newest line.
    qint64 matchCount() const { return m_total; }
    bool isCounting() const;
    // The current match's place among all matches, from 1; 0 while not known or without a match.
    qint64 currentNumber() const { return m_currentNumber; }

public slots:
    // Shows the bar with the focus in its field, the text there selected.
    void open();
    // Hides the bar, removes the marks and gives the focus back to the view.
    void closeBar();
    void findNext();
    void findPrevious();

signals:
    // The bar was opened or closed, so that the window can make room for it.
    void openChanged(bool open);
    // The bar needs another height (a message under the field came or went).
    void heightChanged();
    void currentMatchChanged();
    // Every line has been searched; `matches` in all.
    void countFinished(qint64 matches);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void restart();
    void seek(bool forward, qint64 line, qsizetype column);
    void work();
    void runSeek(const QElapsedTimer& slice);
    void runCount(const QElapsedTimer& slice);
    void runNumber(const QElapsedTimer& slice);
    void updateMessage();
    qint64 countableLines() const;
    void onStoreCleared();
    bool chunkCountedEmpty(qint64 chunk) const;
    void setCurrent(const Match& match);
    void startNumber();
    void updateLabel();
    void onStoreAppended();
    drav::LogStore* store() const;

    static constexpr qint64 kChunkLines = 4096;
    // Work done per pass of the event loop: short enough that typing and painting go on meanwhile.
    static constexpr qint64 kSliceNs = 8'000'000;

    LogListView* m_view = nullptr;
    QLineEdit* m_field = nullptr;
    QCheckBox* m_caseSensitive = nullptr;
    QCheckBox* m_regularExpression = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_message = nullptr;
    QToolButton* m_close = nullptr;
    bool m_open = false;
    QMetaObject::Connection m_appendedConnection;
    QMetaObject::Connection m_clearedConnection;

    drav::LogMatcher m_matcher;
    Match m_currentMatch;
    qint64 m_currentNumber = 0;

    // Counting: lines 0..m_counted-1 are done; matches per run of kChunkLines lines.
    std::vector<qint64> m_chunkCounts;
    qint64 m_counted = 0;
    qint64 m_total = 0;
    bool m_countReported = false;

    // The search for the next or previous match, carried on from slice to slice.
    struct Seek {
        bool active = false;
        bool forward = true;
        qint64 line = 0;      // the next line to look at
        qsizetype column = 0; // where to look in the first line: from it, or before it going back
        bool first = true;
        qint64 lines = 0;     // lines in the log when the search began
        qint64 remaining = 0; // lines still to look at, the first one twice (for the part not yet seen)
    } m_seek;

    // The current match's number, counted a slice at a time: matches in lines m_numbering.from.. before it.
    struct Numbering {
        bool active = false;
        qint64 line = 0; // the next line to count
        qint64 before = 0;
    } m_numbering;

    QTimer m_workTimer;
};
