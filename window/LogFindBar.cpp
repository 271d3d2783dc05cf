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

#include <algorithm>
#include <limits>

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

    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::textChanged, this, &LogFindBar::restart);
    connect(m_caseSensitive, &QCheckBox::toggled, this, &LogFindBar::restart);
    connect(m_regularExpression, &QCheckBox::toggled, this, &LogFindBar::restart);
    connect(m_close, &QToolButton::clicked, this, &LogFindBar::closeBar);
    m_workTimer.setSingleShot(true);
    m_workTimer.setInterval(0);
    connect(&m_workTimer, &QTimer::timeout, this, &LogFindBar::work);
    if (m_view) {
        connect(m_view, &LogListView::findRequested, this, &LogFindBar::open);
        connect(m_view, &QObject::destroyed, this, [this] {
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

qint64 LogFindBar::countableLines() const
{
    const drav::LogStore* s = store();
    // A line still open may grow; it is counted once it has ended.
    return s ? s->lineCount() - (s->lastLineOpen() ? 1 : 0) : 0;
}

bool LogFindBar::isCounting() const
{
    return m_open && !m_matcher.isEmpty() && (m_counted < countableLines() || m_numbering.active);
}

void LogFindBar::open()
{
    if (!m_open) {
        m_open = true;
        if (drav::LogStore* s = store()) {
            m_appendedConnection = connect(s, &drav::LogStore::appended, this, &LogFindBar::onStoreAppended);
            m_clearedConnection = connect(s, &drav::LogStore::cleared, this, &LogFindBar::onStoreCleared);
        }
        show();
        emit openChanged(true);
        restart();
    }
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

void LogFindBar::closeBar()
{
    if (!m_open)
        return;
    m_open = false;
    m_workTimer.stop();
    m_seek.active = false;
    m_numbering.active = false;
    disconnect(m_appendedConnection);
    disconnect(m_clearedConnection);
    m_currentMatch = {};
    m_currentNumber = 0;
    if (m_view) {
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
    m_workTimer.stop();
    m_seek.active = false;
    m_numbering.active = false;
    m_chunkCounts.clear();
    m_counted = 0;
    m_total = 0;
    m_countReported = false;
    m_currentNumber = 0;
    const Match previous = m_currentMatch;
    m_currentMatch = {};
    m_matcher = drav::LogMatcher(m_field->text(), m_caseSensitive->isChecked(), m_regularExpression->isChecked());
    if (m_view) {
        m_view->setMatcher(m_matcher);
        m_view->clearCurrentMatch();
    }
    updateMessage();
    if (m_matcher.isEmpty() || !store()) {
        updateLabel();
        emit currentMatchChanged();
        return;
    }
    // Typing on keeps the place: the search starts where the last match began, or at the top of the screen.
    if (previous.line >= 0)
        seek(true, previous.line, previous.start);
    else
        seek(true, m_view ? m_view->topLine() : 0, 0);
}

void LogFindBar::findNext()
{
    if (!m_open || m_matcher.isEmpty())
        return;
    if (m_currentMatch.line >= 0)
        seek(true, m_currentMatch.line, m_currentMatch.start + m_currentMatch.length);
    else
        seek(true, m_view ? m_view->topLine() : 0, 0);
}

void LogFindBar::findPrevious()
{
    if (!m_open || m_matcher.isEmpty())
        return;
    if (m_currentMatch.line >= 0)
        seek(false, m_currentMatch.line, m_currentMatch.start);
    else
        seek(false, m_view ? m_view->topLine() : 0, std::numeric_limits<qsizetype>::max());
}

void LogFindBar::seek(bool forward, qint64 line, qsizetype column)
{
    const drav::LogStore* s = store();
    if (!s)
        return;
    const qint64 lines = s->lineCount();
    if (lines == 0) {
        m_seek.active = false;
        setCurrent({});
        return;
    }
    m_seek.active = true;
    m_seek.forward = forward;
    m_seek.line = std::clamp<qint64>(line, 0, lines - 1);
    m_seek.column = column;
    m_seek.first = true;
    m_seek.lines = lines;
    m_seek.remaining = lines + 1;
    // The first slice runs at once, so that a match nearby is shown before the key press is over.
    work();
}

void LogFindBar::work()
{
    if (!m_open)
        return;
    QElapsedTimer slice;
    slice.start();
    if (m_seek.active)
        runSeek(slice);
    if (!m_seek.active)
        runCount(slice);
    if (!m_numbering.active && m_currentNumber == 0 && m_currentMatch.line >= 0 && m_counted > m_currentMatch.line)
        startNumber();
    if (m_numbering.active)
        runNumber(slice);
    updateLabel();
    if (m_seek.active || m_numbering.active || isCounting()) {
        m_workTimer.start();
    } else if (!m_countReported && !m_matcher.isEmpty()) {
        m_countReported = true;
        emit countFinished(m_total);
    }
}

bool LogFindBar::chunkCountedEmpty(qint64 chunk) const
{
    return (chunk + 1) * kChunkLines <= m_counted
        && (size_t(chunk) >= m_chunkCounts.size() || m_chunkCounts[size_t(chunk)] == 0);
}

void LogFindBar::runSeek(const QElapsedTimer& slice)
{
    const drav::LogStore* s = store();
    constexpr qint64 kRun = 256;
    while (m_seek.remaining > 0) {
        if (slice.nsecsElapsed() >= kSliceNs)
            return;
        Match found;
        if (m_seek.forward) {
            if (m_seek.line >= m_seek.lines)
                m_seek.line = 0;
            // Runs of lines already counted without a match are passed over whole.
            if (!m_seek.first && m_seek.line % kChunkLines == 0 && chunkCountedEmpty(m_seek.line / kChunkLines)) {
                const qint64 skip = std::min({kChunkLines, m_seek.remaining, m_seek.lines - m_seek.line});
                m_seek.line += skip;
                m_seek.remaining -= skip;
                continue;
            }
            // Runs end on a multiple of kRun, and so reach the starts of counted chunks that can be skipped.
            const qint64 run = std::min({kRun - m_seek.line % kRun, m_seek.remaining, m_seek.lines - m_seek.line});
            // Lines are taken one at a time against the clock: one line, however long, is the most that
            // runs past the slice.
            qint64 done = 0;
            s->forEachLine(m_seek.line, run, [&](qint64 index, QByteArrayView bytes) {
                const qsizetype from = m_seek.first ? m_seek.column : 0;
                m_seek.first = false;
                ++done;
                qsizetype start = 0;
                qsizetype length = 0;
                if (m_matcher.find(bytes, from, &start, &length)) {
                    found = {index, start, length};
                    return false;
                }
                return slice.nsecsElapsed() < kSliceNs;
            });
            if (found.line < 0 && done < run && slice.nsecsElapsed() < kSliceNs)
                done = run; // a block that could not be read: go past it
            m_seek.first = false;
            m_seek.line += done;
            m_seek.remaining -= done;
        } else {
            if (m_seek.line < 0)
                m_seek.line = m_seek.lines - 1;
            if (!m_seek.first && (m_seek.line + 1) % kChunkLines == 0 && chunkCountedEmpty(m_seek.line / kChunkLines)) {
                const qint64 skip = std::min({kChunkLines, m_seek.remaining, m_seek.line + 1});
                m_seek.line -= skip;
                m_seek.remaining -= skip;
                continue;
            }
            // Going back a line at a time, so that the clock is read after each line as going forward.
            const qsizetype before = m_seek.first ? m_seek.column : std::numeric_limits<qsizetype>::max();
            s->forEachLine(m_seek.line, 1, [&](qint64 index, QByteArrayView bytes) {
                qsizetype start = 0;
                qsizetype length = 0;
                if (m_matcher.findLast(bytes, std::min<qsizetype>(before, bytes.size() + 1), &start, &length))
                    found = {index, start, length};
                return true;
            });
            m_seek.first = false;
            --m_seek.line;
            --m_seek.remaining;
        }
        if (found.line >= 0) {
            m_seek.active = false;
            setCurrent(found);
            return;
        }
    }
    m_seek.active = false;
    setCurrent({});
}

void LogFindBar::runCount(const QElapsedTimer& slice)
{
    const drav::LogStore* s = store();
    const qint64 end = countableLines();
    constexpr qint64 kRun = 1024;
    while (m_counted < end) {
        const qint64 run = std::min(kRun, end - m_counted);
        qint64 done = 0;
        const bool read = s->forEachLine(m_counted, run, [&](qint64 index, QByteArrayView bytes) {
            if (const qsizetype matches = m_matcher.count(bytes)) {
                const auto chunk = size_t(index / kChunkLines);
                if (m_chunkCounts.size() <= chunk)
                    m_chunkCounts.resize(chunk + 1, 0);
                m_chunkCounts[chunk] += matches;
                m_total += matches;
            }
            ++done;
            return slice.nsecsElapsed() < kSliceNs;
        });
        // A block that could not be read is passed over, as before, rather than tried for ever.
        m_counted += !read && done < run && slice.nsecsElapsed() >= kSliceNs ? done : run;
        if (slice.nsecsElapsed() >= kSliceNs)
            return;
    }
}

void LogFindBar::setCurrent(const Match& match)
{
    m_currentMatch = match;
    m_currentNumber = 0;
    if (m_view) {
        if (match.line >= 0) {
            m_view->setCurrentMatch(match.line, match.start, match.length);
            m_view->ensureVisible(match.line, match.start, match.start + match.length);
        } else {
            m_view->clearCurrentMatch();
        }
    }
    m_numbering.active = false;
    if (m_currentMatch.line >= 0 && m_counted > m_currentMatch.line)
        startNumber();
    updateLabel();
    emit currentMatchChanged();
}

void LogFindBar::startNumber()
{
    m_currentNumber = 0;
    m_numbering.active = false;
    if (!store() || m_currentMatch.line < 0 || m_counted <= m_currentMatch.line)
        return;
    // Matches before the current one: whole runs from the counts, then the lines of its own run.
    const qint64 chunk = m_currentMatch.line / kChunkLines;
    qint64 before = 0;
    for (qint64 c = 0; c < chunk && size_t(c) < m_chunkCounts.size(); ++c)
        before += m_chunkCounts[size_t(c)];
    m_numbering = {true, chunk * kChunkLines, before};
    if (m_workTimer.isActive() || !m_open)
        return;
    m_workTimer.start();
}

void LogFindBar::runNumber(const QElapsedTimer& slice)
{
    const drav::LogStore* s = store();
    while (m_numbering.active && m_numbering.line <= m_currentMatch.line) {
        if (slice.nsecsElapsed() >= kSliceNs)
            return;
        const qint64 index = m_numbering.line;
        s->forEachLine(index, 1, [&](qint64, QByteArrayView bytes) {
            if (index < m_currentMatch.line) {
                m_numbering.before += m_matcher.count(bytes);
                return true;
            }
            m_matcher.forEach(bytes, [&](qsizetype start, qsizetype) {
                if (start >= m_currentMatch.start)
                    return false;
                ++m_numbering.before;
                return true;
            });
            return true;
        });
        ++m_numbering.line;
    }
    if (m_numbering.active) {
        m_numbering.active = false;
        m_currentNumber = m_numbering.before + 1;
    }
}

void LogFindBar::updateMessage()
{
    const QString text = m_matcher.errorString();
    if (text == m_message->text() && m_message->isHidden() == text.isEmpty())
        return;
    m_message->setText(text);
    m_message->setVisible(!text.isEmpty());
    emit heightChanged();
}

void LogFindBar::updateLabel()
{
    m_count->setToolTip(QString());
    if (!m_matcher.isValid()) {
        m_count->setText(m_matcher.isUnsupported() ? tr("Not supported") : tr("Invalid expression"));
        m_count->setToolTip(m_matcher.errorString());
        return;
    }
    if (m_matcher.isEmpty()) {
        m_count->clear();
        return;
    }
    const bool counting = isCounting() || m_seek.active || m_numbering.active;
    if (!counting && m_total == 0) {
        m_count->setText(tr("No matches"));
        return;
    }
    const QString number = m_currentNumber > 0 ? QString::number(m_currentNumber)
        : m_currentMatch.line >= 0             ? QStringLiteral("?")
                                               : QStringLiteral("0");
    m_count->setText(tr("%1 of %2").arg(number).arg(m_total) + (counting ? QStringLiteral("\u2026") : QString()));
}

void LogFindBar::onStoreAppended()
{
    if (!m_open || m_matcher.isEmpty() || m_counted >= countableLines())
        return;
    m_countReported = false;
    if (!m_workTimer.isActive())
        m_workTimer.start();
}

void LogFindBar::onStoreCleared()
{
    m_currentMatch = {};
    restart();
}

bool LogFindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (key->key() == Qt::Key_Escape || enter) {
            // Taken here, so that the dialog around never sees them: Esc would close it, Enter press OK.
            event->accept();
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
        return;
    }
    event->accept();
}
