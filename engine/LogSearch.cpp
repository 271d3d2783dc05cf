// SPDX-License-Identifier: MIT
#include "engine/LogSearch.h"

#include <algorithm>
#include <limits>

namespace drav {

// Runs a text search over a log store as three resumable jobs: seeking a match, counting all
// matches and numbering the current match. start() arms the search, and without it seek() and
// countAll() do nothing. work() gives one time slice to the jobs in that order, holding back the
// count until the seek has ended, and restarts a single-shot timer while something is left. Each
// job keeps its line and column in members, so a slice can end inside a line. The per-chunk counts
// that runCount() fills are shared: runSeek() skips chunks known to be empty, and startNumber()
// adds up the chunks before the match.
LogSearch::LogSearch(QObject* parent) : QObject(parent)
{
    m_workTimer.setSingleShot(true);
    // A zero interval fires on the next pass of the event loop, so other events get their turn
    // between slices.
    m_workTimer.setInterval(0);
    connect(&m_workTimer, &QTimer::timeout, this, &LogSearch::work);
}

void LogSearch::start(LogStore* store, const LogMatcher& matcher)
{
    // Restarting on the same store while active keeps the existing connections; connecting again
    // would run each handler twice per signal.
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
    // m_total is left alone here, so matchCount() still answers after the stop; the next start()
    // clears it through reset().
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

// Drops all progress of the three jobs but not m_currentMatch, which both callers clear themselves
// beforehand.
void LogSearch::reset()
{
    m_workTimer.stop();
    m_seek.active = false;
    m_numbering.active = false;
    m_chunkCounts.clear();
    m_counted = 0;
    m_countColumn = 0;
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
    // Numbering counts as counting too, so this can be true after the last line has been counted.
    return m_active && !m_matcher.isEmpty() && (m_counted < countableLines() || m_numbering.active);
}

void LogSearch::seek(bool forward, qint64 line, qsizetype column)
{
    const LogStore* s = m_store;
    if (!m_active || !s || m_matcher.isEmpty())
        return;
    const qint64 lines = s->lineCount();
    // An empty log still ends the seek with a signal, through setCurrent(), so a caller waiting
    // for the outcome gets one.
    if (lines == 0) {
        m_seek.active = false;
        setCurrent({});
        return;
    }
    m_seek.active = true;
    m_seek.forward = forward;
    m_seek.line = std::clamp<qint64>(line, 0, lines - 1);
    m_seek.column = column;
    m_seek.scan = 0;
    m_seek.best = {};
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
    // Whatever is left of the slice after a finished seek goes to the count, as both read the same
    // clock.
    if (!m_seek.active)
        runCount(slice);
    // A match found ahead of the count has no number yet; numbering can begin once the count has
    // passed its line.
    if (!m_numbering.active && m_currentNumber == 0 && m_currentMatch.line >= 0 && m_counted > m_currentMatch.line)
        startNumber();
    if (m_numbering.active)
        runNumber(slice);
    emit progressed();
    // A slot connected to progressed() may have called stop(), and then the timer must not be
    // started again.
    if (!m_active)
        return;
    if (m_seek.active || m_numbering.active || isCounting()) {
        m_workTimer.start();
    } else if (!m_countReported && !m_matcher.isEmpty()) {
        // Set before the signal, so the total is announced once until reset() or newly ended lines
        // clear the flag.
        m_countReported = true;
        emit countFinished(m_total);
    }
}

bool LogSearch::chunkCountedEmpty(qint64 chunk) const
{
    // The chunk must be counted to its end: with m_counted at 10000, chunk 1 (ending at 8192)
    // qualifies and chunk 2 (ending at 12288) does not. The vector grows only as far as the last
    // chunk with a match, so an index past its end means zero.
    return (chunk + 1) * kChunkLines <= m_counted
        && (size_t(chunk) >= m_chunkCounts.size() || m_chunkCounts[size_t(chunk)] == 0);
}

LogSearch::Look LogSearch::look(QByteArrayView bytes, qsizetype* from, qsizetype* start, qsizetype* length,
                                const QElapsedTimer& slice) const
{
    for (;;) {
        qsizetype resume = 0;
        // At least one step is made before the clock is read, so even a late call moves forward.
        // `from` points at the caller's saved column, which is how the place survives a pause;
        // after Found it is unchanged, and the caller must move it past the match.
        switch (m_matcher.step(bytes, *from, start, length, &resume)) {
        case LogMatcher::Step::Found:
            return Look::Found;
        case LogMatcher::Step::None:
            return Look::Done;
        case LogMatcher::Step::More:
            *from = resume;
            break;
        }
        // One look is bounded; a long line is left between two of them when the slice is over.
        if (slice.nsecsElapsed() >= kSliceNs)
            return Look::Paused;
    }
}

void LogSearch::runSeek(const QElapsedTimer& slice)
{
    const LogStore* s = m_store;
    constexpr qint64 kRun = 256;
    while (m_seek.remaining > 0) {
        if (slice.nsecsElapsed() >= kSliceNs)
            return;
        Match found;
        bool paused = false;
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
            // The clock is read after every look: a long line is left in the middle and taken up again.
            qint64 done = 0;
            s->forEachLine(m_seek.line, run, [&](qint64 index, QByteArrayView bytes) {
                qsizetype start = 0;
                qsizetype length = 0;
                switch (look(bytes, &m_seek.column, &start, &length, slice)) {
                case Look::Found:
                    found = {index, start, length};
                    return false;
                case Look::Paused:
                    paused = true;
                    return false;
                case Look::Done:
                    break;
                }
                m_seek.first = false;
                m_seek.column = 0;
                ++done;
                return slice.nsecsElapsed() < kSliceNs;
            });
            // With no match, no pause and time left, a short run means that forEachLine() stopped
            // by itself. If the time is over, the same lines are simply tried again in the next
            // slice.
            if (found.line < 0 && !paused && done < run && slice.nsecsElapsed() < kSliceNs) {
                done = run; // a block that could not be read: go past it
                m_seek.first = false;
                m_seek.column = 0;
            }
            m_seek.line += done;
            m_seek.remaining -= done;
        } else {
            if (m_seek.line < 0)
                m_seek.line = m_seek.lines - 1;
            if (!m_seek.first && (m_seek.line + 1) % kChunkLines == 0 && chunkCountedEmpty(m_seek.line / kChunkLines)) {
                // Going back, a chunk is entered at its last line: from 8191 an empty chunk 1
                // leads to 4095, and from 4095 an empty chunk 0 leads to -1, which wraps to the
                // end.
                const qint64 skip = std::min({kChunkLines, m_seek.remaining, m_seek.line + 1});
                m_seek.line -= skip;
                m_seek.remaining -= skip;
                continue;
            }
            // Going back a line at a time: its matches before the place are looked at left to right, the
            // last one kept, with the clock read after every look as going forward.
            const qsizetype before = m_seek.first ? m_seek.column : std::numeric_limits<qsizetype>::max();
            s->forEachLine(m_seek.line, 1, [&](qint64 index, QByteArrayView bytes) {
                // On the first line a match must start before the given column; on later lines the
                // limit lies past the end of the line and excludes nothing.
                const qsizetype limit = std::min<qsizetype>(before, bytes.size() + 1);
                for (;;) {
                    qsizetype start = 0;
                    qsizetype length = 0;
                    const Look result = look(bytes, &m_seek.scan, &start, &length, slice);
                    if (result == Look::Done || (result == Look::Found && start >= limit))
                        break;
                    if (result == Look::Found) {
                        // Kept in m_seek rather than in a local, so the best match so far outlives
                        // a pause within the line.
                        m_seek.best = {index, start, length};
                        m_seek.scan = start + length;
                    }
                    if (result == Look::Paused || slice.nsecsElapsed() >= kSliceNs) {
                        paused = true;
                        return false;
                    }
                }
                return true;
            });
            if (paused)
                return;
            // The line is finished, so its last match is final. The saved state is cleared before
            // moving on, or it would leak into the previous line.
            found = m_seek.best;
            m_seek.best = {};
            m_seek.scan = 0;
            m_seek.first = false;
            --m_seek.line;
            --m_seek.remaining;
        }
        if (found.line >= 0) {
            // Cleared before setCurrent(), whose signal may lead a slot to start another seek;
            // clearing it afterwards would cancel that one.
            m_seek.active = false;
            setCurrent(found);
            return;
        }
        if (paused)
            return;
    }
    // All visits are used up without a match, which is reported as an empty current match.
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
        bool paused = false;
        // After a pause or at the end of the slice, m_counted advances by the finished lines
        // alone; otherwise it advances by the whole run.
        const bool read = s->forEachLine(m_counted, run, [&](qint64 index, QByteArrayView bytes) {
            for (;;) {
                qsizetype start = 0;
                qsizetype length = 0;
                const Look result = look(bytes, &m_countColumn, &start, &length, slice);
                if (result == Look::Done)
                    break;
                if (result == Look::Found) {
                    const auto chunk = size_t(index / kChunkLines);
                    if (m_chunkCounts.size() <= chunk)
                        m_chunkCounts.resize(chunk + 1, 0);
                    ++m_chunkCounts[chunk];
                    ++m_total;
                    // Going on behind the match makes matches not overlap: "aa" is counted twice
                    // in "aaaa", at 0 and 2.
                    m_countColumn = start + length;
                }
                // A line is counted up to where the slice ended, and taken up there in the next one.
                if (result == Look::Paused || slice.nsecsElapsed() >= kSliceNs) {
                    paused = true;
                    return false;
                }
            }
            m_countColumn = 0;
            ++done;
            return slice.nsecsElapsed() < kSliceNs;
        });
        // A block that could not be read is passed over, as before, rather than tried for ever.
        m_counted += paused || (!read && done < run && slice.nsecsElapsed() >= kSliceNs) ? done : run;
        if (slice.nsecsElapsed() >= kSliceNs)
            return;
    }
}

void LogSearch::setCurrent(const Match& match)
{
    m_currentMatch = match;
    m_currentNumber = 0;
    m_numbering.active = false;
    // If the count has not reached this line yet, work() starts the numbering later. Until it is
    // done the number reads 0, also in slots of the signal below.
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
    m_numbering = {true, chunk * kChunkLines, 0, before};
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
        bool paused = false;
        s->forEachLine(index, 1, [&](qint64, QByteArrayView bytes) {
            for (;;) {
                qsizetype start = 0;
                qsizetype length = 0;
                const Look result = look(bytes, &m_numbering.column, &start, &length, slice);
                // On the match's own line, counting stops at the match itself, so `before` holds
                // just the ones ahead of it.
                if (result == Look::Done
                    || (result == Look::Found && index == m_currentMatch.line && start >= m_currentMatch.start))
                    break;
                if (result == Look::Found) {
                    ++m_numbering.before;
                    m_numbering.column = start + length;
                }
                if (result == Look::Paused || slice.nsecsElapsed() >= kSliceNs) {
                    paused = true;
                    return false;
                }
            }
            return true;
        });
        if (paused)
            return;
        m_numbering.column = 0;
        ++m_numbering.line;
    }
    if (m_numbering.active) {
        m_numbering.active = false;
        // With 7 matches before it, the current one is number 8.
        m_currentNumber = m_numbering.before + 1;
    }
}

void LogSearch::onStoreAppended()
{
    // Text that merely extends an open line adds nothing countable, so no work is scheduled for
    // it.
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
    // seek() returns without a signal for an empty matcher, so the loss of the match is announced
    // here; otherwise the seek announces its own outcome.
    if (m_matcher.isEmpty())
        emit currentMatchChanged();
    else
        seek(true, 0, 0);
}

} // namespace drav
