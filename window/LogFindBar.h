// SPDX-License-Identifier: MIT
#pragma once

#include "engine/LogSearch.h"

#include <QWidget>

class LogListView;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// Find in the log view: a bar for under the view, opened by Ctrl+F on the view. Enter goes to the next
// match and Shift+Enter to the previous one, wrapping at either end; every match on screen is marked.
// Esc closes the bar and gives the focus back to the view; neither Esc nor Enter ever reaches the
// dialog around it. The search itself is the engine's LogSearch, which counts the matches a slice at a
// time on the event loop ("n of m"), so a log of millions of lines is searched without holding up the
// window, and the nearest match shows first; the bar holds the widgets and shows what it finds.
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

    using Match = drav::LogSearch::Match;
    Match currentMatch() const { return m_search.currentMatch(); }
    // Matches counted so far, and whether counting has reached the newest line.
    qint64 matchCount() const { return m_search.matchCount(); }
    bool isCounting() const;
    // The current match's place among all matches, from 1; 0 while not known or without a match.
    qint64 currentNumber() const { return m_search.currentNumber(); }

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
    void showCurrent();
    void updateMessage();
    void updateLabel();
    drav::LogStore* store() const;

    LogListView* m_view = nullptr;
    QLineEdit* m_field = nullptr;
    QCheckBox* m_caseSensitive = nullptr;
    QCheckBox* m_regularExpression = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_message = nullptr;
    QToolButton* m_close = nullptr;
    bool m_open = false;
    drav::LogSearch m_search;
};
