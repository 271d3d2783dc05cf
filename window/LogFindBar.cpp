// SPDX-License-Identifier: MIT
#include "window/LogFindBar.h"

#include "window/LogListView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

// Runs a live search over a log view and shows its state in a bar that starts hidden. Each edit of
// the field or toggle of an option goes through restart(), which gives one matcher to both
// m_search and the view and then seeks. Results come back as signals of m_search: showCurrent()
// marks and scrolls to the match, while updateLabel() writes the count. m_open gates the
// searching, so edits and find commands do nothing while the bar is closed. The view may be absent
// or die first, hence the checks of m_view throughout.
LogFindBar::LogFindBar(LogListView* view, QWidget* parent) : QWidget(parent), m_view(view)
{
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(2, 2, 2, 2);
    rows->setSpacing(2);
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(layout);
    auto* label = new QLabel(tr("Find:"), this);
    m_field = new QLineEdit(this);
    label->setBuddy(m_field);
    m_caseSensitive = new QCheckBox(tr("Case sensitive"), this);
    m_regularExpression = new QCheckBox(tr("Regular expression"), this);
    m_count = new QLabel(this);
    // Room for two seven-digit numbers is held from the start, so the field beside it does not
    // change width as the count grows.
    m_count->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000 of 0000000\u2026")));
    m_close = new QToolButton(this);
    m_close->setText(QStringLiteral("\u00D7"));
    m_close->setToolTip(tr("Close (Esc)"));
    m_close->setAutoRaise(true);
    layout->addWidget(label);
    layout->addWidget(m_field, 1);
    layout->addWidget(m_caseSensitive);
    layout->addWidget(m_regularExpression);
    layout->addWidget(m_count);
    layout->addWidget(m_close);
    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->hide();
    rows->addWidget(m_message);

    // The filter sees the field's keys before the line edit does; eventFilter() relies on this for
    // Esc and Enter.
    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::textChanged, this, &LogFindBar::restart);
    connect(m_caseSensitive, &QCheckBox::toggled, this, &LogFindBar::restart);
    connect(m_regularExpression, &QCheckBox::toggled, this, &LogFindBar::restart);
    connect(m_close, &QToolButton::clicked, this, &LogFindBar::closeBar);
    connect(&m_search, &drav::LogSearch::currentMatchChanged, this, &LogFindBar::showCurrent);
    connect(&m_search, &drav::LogSearch::progressed, this, &LogFindBar::updateLabel);
    connect(&m_search, &drav::LogSearch::countFinished, this, &LogFindBar::countFinished);
    if (m_view) {
        connect(m_view, &LogListView::findRequested, this, &LogFindBar::open);
        connect(m_view, &QObject::destroyed, this, [this] {
            // Cleared before closeBar(), which would otherwise call methods of a view whose own
            // part is already destroyed.
            m_view = nullptr;
            closeBar();
        });
    }
    hide();
}

drav::LogStore* LogFindBar::store() const
{
    return m_view ? m_view->store() : nullptr;
}

bool LogFindBar::isCounting() const
{
    return m_open && m_search.isCounting();
}

void LogFindBar::open()
{
    if (!m_open) {
        // Must be set before restart(), which returns at once on a closed bar. The field keeps its
        // text between openings, so this restart repeats the last search.
        m_open = true;
        show();
        emit openChanged(true);
        restart();
    }
    m_field->setFocus(Qt::ShortcutFocusReason);
    // Also reached when the bar is already open: typing then replaces the old text.
    m_field->selectAll();
}

void LogFindBar::closeBar()
{
    if (!m_open)
        return;
    m_open = false;
    m_search.stop();
    if (m_view) {
        // A default matcher takes the place of the last search's in the view; the field's text is
        // left alone for the next opening.
        m_view->setMatcher(drav::LogMatcher());
        m_view->clearCurrentMatch();
        m_view->setFocus(Qt::OtherFocusReason);
    }
    hide();
    emit openChanged(false);
}

void LogFindBar::restart()
{
    if (!m_open)
        return;
    const Match previous = m_search.currentMatch();
    m_search.start(store(),
                   drav::LogMatcher(m_field->text(), m_caseSensitive->isChecked(), m_regularExpression->isChecked()));
    if (m_view) {
        m_view->setMatcher(m_search.matcher());
        m_view->clearCurrentMatch();
    }
    updateMessage();
    // Nothing is sought here, so no result will arrive to refresh the label or tell listeners that
    // the match is gone; both are done by hand.
    if (m_search.matcher().isEmpty() || !store()) {
        updateLabel();
        emit currentMatchChanged();
        return;
    }
    // Typing on keeps the place: the search starts where the last match began, or at the top of the screen.
    if (previous.line >= 0)
        m_search.seek(true, previous.line, previous.start);
    else
        m_search.seek(true, m_view ? m_view->topLine() : 0, 0);
}

void LogFindBar::findNext()
{
    if (!m_open || m_search.matcher().isEmpty())
        return;
    // Continues from the end of the current match: one at column 10 of length 3 resumes at 13, so
    // it is not found again.
    const Match current = m_search.currentMatch();
    if (current.line >= 0)
        m_search.seek(true, current.line, current.start + current.length);
    else
        m_search.seek(true, m_view ? m_view->topLine() : 0, 0);
}

void LogFindBar::findPrevious()
{
    if (!m_open || m_search.matcher().isEmpty())
        return;
    // Going back starts from the beginning of the current match. Without one, the largest column
    // stands for the end of the top line, so that all of that line is covered.
    const Match current = m_search.currentMatch();
    if (current.line >= 0)
        m_search.seek(false, current.line, current.start);
    else
        m_search.seek(false, m_view ? m_view->topLine() : 0, std::numeric_limits<qsizetype>::max());
}

void LogFindBar::showCurrent()
{
    const Match match = m_search.currentMatch();
    if (m_view) {
        // A negative line means no current match, and the old mark has to go.
        if (match.line >= 0) {
            m_view->setCurrentMatch(match.line, match.start, match.length);
            m_view->ensureVisible(match.line, match.start, match.start + match.length);
        } else {
            m_view->clearCurrentMatch();
        }
    }
    updateLabel();
    emit currentMatchChanged();
}

void LogFindBar::updateMessage()
{
    const QString text = m_search.matcher().errorString();
    // Skips the height signal when neither text nor visibility would change, as on most
    // keystrokes. isHidden() is used because isVisible() is also false while a parent is hidden.
    if (text == m_message->text() && m_message->isHidden() == text.isEmpty())
        return;
    m_message->setText(text);
    m_message->setVisible(!text.isEmpty());
    emit heightChanged();
}

void LogFindBar::updateLabel()
{
    const drav::LogMatcher& matcher = m_search.matcher();
    // Reset first, so that the error of an earlier expression does not linger over a valid count.
    m_count->setToolTip(QString());
    if (!matcher.isValid()) {
        m_count->setText(matcher.isUnsupported() ? tr("Not supported") : tr("Invalid expression"));
        m_count->setToolTip(matcher.errorString());
        return;
    }
    if (matcher.isEmpty()) {
        m_count->clear();
        return;
    }
    // While work goes on, a total of 0 is not final: it reads "0 of 0…" and becomes "No matches"
    // only at the end.
    const bool counting = isCounting() || m_search.isBusy();
    const qint64 total = m_search.matchCount();
    if (!counting && total == 0) {
        m_count->setText(tr("No matches"));
        return;
    }
    const qint64 current = m_search.currentNumber();
    // "3 of 120" when the match's number is known, "? of 120" when there is a match without a
    // number yet, "0 of 120" when there is no match.
    const QString number = current > 0      ? QString::number(current)
        : m_search.currentMatch().line >= 0 ? QStringLiteral("?")
                                            : QStringLiteral("0");
    m_count->setText(tr("%1 of %2").arg(number).arg(total) + (counting ? QStringLiteral("\u2026") : QString()));
}

bool LogFindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (key->key() == Qt::Key_Escape || enter) {
            // Taken here, so that the dialog around never sees them: Esc would close it, Enter press OK.
            event->accept();
            // One key can arrive twice, first as ShortcutOverride, then as KeyPress. Accepting the
            // first makes Qt deliver the key instead of firing a shortcut; acting only on the
            // second keeps it to one step per press.
            if (event->type() == QEvent::KeyPress) {
                if (!enter)
                    closeBar();
                else if (key->modifiers() & Qt::ShiftModifier)
                    findPrevious();
                else
                    findNext();
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool LogFindBar::event(QEvent* event)
{
    // Does for the bar's other widgets what the filter does for the field: an override they ignore
    // travels up to here, and the key press that follows ends in keyPressEvent().
    if (event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void LogFindBar::keyPressEvent(QKeyEvent* event)
{
    // Keys that the check boxes and the close button leave alone come here.
    if (event == QKeySequence::Find) {
        open();
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Escape:
        closeBar();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->modifiers() & Qt::ShiftModifier)
            findPrevious();
        else
            findNext();
        break;
    default:
        QWidget::keyPressEvent(event);
        // Returns past the accept() below, so a key not used here can travel on to the parent.
        return;
    }
    event->accept();
}
