// SPDX-License-Identifier: MIT
#include "engine/LogSearch.h"

#include <algorithm>
#include <limits>

namespace drav {

LogSearch::LogSearch(QObject* parent) : QObject(parent)
{
    m_workTimer.setSingleShot(true);
    m_workTimer.setInterval(0);
    connect(&m_workTimer, &QTimer::timeout, this, &LogSearch::work);
}

void LogSearch::start(LogStore* store, const LogMatcher& matcher)
{
    if (!m_active || m_store != store) {
        disconnect(m_appendedConnection);
        disconnect(m_clearedConnection);
        m_store = store;
        if (store) {
            m_appendedConnection = connect(store, &LogStore::appended, this, &LogSearch::onStoreAppended);
            m_clearedConnection = connect(store, &LogStore::cleared, this, &LogSearch::onStoreCleared);
        }
    }
    m_active = true;
    m_matcher = matcher;
    m_currentMatch = {};
    reset();
}

void LogSearch::stop()
{
    m_active = false;
    m_workTimer.stop();
    m_seek.active = false;
    m_numbering.active = false;
    m_currentMatch = {};
    m_currentNumber = 0;
    disconnect(m_appendedConnection);
    disconnect(m_clearedConnection);
    m_store = nullptr;
}

void LogSearch::reset()
{
    m_workTimer.stop();
    m_seek.active = false;
    m_numbering.active = false;
    m_chunkCounts.clear();
    m_counted = 0;
    m_total = 0;
    m_countReported = false;
    m_currentNumber = 0;
}

qint64 LogSearch::countableLines() const
{
    const LogStore* s = m_store;
    // A line still open may grow; it is counted once it has ended.
    return s ? s->lineCount() - (s->lastLineOpen() ? 1 : 0) : 0;
}

bool LogSearch::isCounting() const
{
    return m_active && !m_matcher.isEmpty() && (m_counted < countableLines() || m_numbering.active);
}

void LogSearch::seek(bool forward, qint64 line, qsizetype column)
{
    const LogStore* s = m_store;
    if (!m_active || !s || m_matcher.isEmpty())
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
    // The first slice runs at once, so that a match nearby is found before the call returns.
    work();
}

void LogSearch::countAll()
{
    if (m_active && m_store && !m_matcher.isEmpty() && !m_workTimer.isActive())
        m_workTimer.start();
}

void LogSearch::work()
{
    // A store destroyed under the search leaves nothing to search.
    if (!m_active || !m_store)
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
    emit progressed();
    if (!m_active)
        return;
    if (m_seek.active || m_numbering.active || isCounting()) {
        m_workTimer.start();
    } else if (!m_countReported && !m_matcher.isEmpty()) {
        m_countReported = true;
        emit countFinished(m_total);
    }
}

bool LogSearch::chunkCountedEmpty(qint64 chunk) const
{
    return (chunk + 1) * kChunkLines <= m_counted
        && (size_t(chunk) >= m_chunkCounts.size() || m_chunkCounts[size_t(chunk)] == 0);
}

void LogSearch::runSeek(const QElapsedTimer& slice)
{
    const LogStore* s = m_store;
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

void LogSearch::runCount(const QElapsedTimer& slice)
{
    const LogStore* s = m_store;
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

void LogSearch::setCurrent(const Match& match)
{
    m_currentMatch = match;
    m_currentNumber = 0;
    m_numbering.active = false;
    if (m_currentMatch.line >= 0 && m_counted > m_currentMatch.line)
        startNumber();
    emit currentMatchChanged();
}

void LogSearch::startNumber()
{
    m_currentNumber = 0;
    m_numbering.active = false;
    if (!m_store || m_currentMatch.line < 0 || m_counted <= m_currentMatch.line)
        return;
    // Matches before the current one: whole runs from the counts, then the lines of its own run.
    const qint64 chunk = m_currentMatch.line / kChunkLines;
    qint64 before = 0;
    for (qint64 c = 0; c < chunk && size_t(c) < m_chunkCounts.size(); ++c)
        before += m_chunkCounts[size_t(c)];
    m_numbering = {true, chunk * kChunkLines, before};
    if (m_workTimer.isActive() || !m_active)
        return;
    m_workTimer.start();
}

void LogSearch::runNumber(const QElapsedTimer& slice)
{
    const LogStore* s = m_store;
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

void LogSearch::onStoreAppended()
{
    if (!m_active || m_matcher.isEmpty() || m_counted >= countableLines())
        return;
    m_countReported = false;
    if (!m_workTimer.isActive())
        m_workTimer.start();
}

void LogSearch::onStoreCleared()
{
    if (!m_active)
        return;
    // Every line is gone: the search starts again from the top of the empty log.
    m_currentMatch = {};
    reset();
    if (m_matcher.isEmpty())
        emit currentMatchChanged();
    else
        seek(true, 0, 0);
}

} // namespace drav
