// SPDX-License-Identifier: MIT
#pragma once

#include "engine/LogStore.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <vector>

namespace drav {

// Find in the log store: the next or previous match of a LogMatcher from a place in the log, wrapping at
// either end, the number of matches in the whole log and the current match's place among them. The
// work goes a slice at a time on the event loop of the thread the search lives on, so a log of millions
// of lines is searched without holding that thread up, and the nearest match is found first. The
// slice's clock is read after every look of the matcher, and a look costs a bounded time whatever the
// expression and however long the line (LogMatcher::step), so no slice runs for longer than its time and
// one look: a long line is left in the middle and taken up again in the next slice. Lines that arrive
// while the search is active are counted as they end; a cleared store starts the search afresh.
class LogSearch : public QObject {
    Q_OBJECT
public:
    explicit LogSearch(QObject* parent = nullptr);

    struct Match {
        qint64 line = -1; // -1: none
        qsizetype start = 0;
        qsizetype length = 0;
    };

    // Starts searching `store` for `matcher` afresh: no current match, nothing counted. Counting starts
    // with the first seek, or at once with countAll(). Emits nothing.
    void start(LogStore* store, const LogMatcher& matcher);
    // Stops all work, drops the current match and lets go of the store; the count so far stays readable.
    // Nothing is emitted until the next start.
    void stop();
    bool isActive() const { return m_active; }

    // Looks for the nearest match from `column` of `line`: after it going forward, before it going back.
    // The first slice runs at once, so that a match nearby is found before the call returns.
    void seek(bool forward, qint64 line, qsizetype column);
    // Counts the matches without looking for one.
    void countAll();

    const LogMatcher& matcher() const { return m_matcher; }
    LogStore* store() const { return m_store; }
    Match currentMatch() const { return m_currentMatch; }
    // Matches counted so far, and whether counting has reached the newest line.
    qint64 matchCount() const { return m_total; }
    bool isCounting() const;
    // Whether any work is left: a seek, the count or the current match's number.
    bool isBusy() const { return isCounting() || m_seek.active || m_numbering.active; }
    // The current match's place among all matches, from 1; 0 while not known or without a match.
    qint64 currentNumber() const { return m_currentNumber; }

    // Work done per pass of the event loop: short enough that typing and painting go on meanwhile.
    static constexpr qint64 kSliceNs = 8'000'000;

signals:
    // A seek ended, on a match or on none (currentMatch().line < 0).
    void currentMatchChanged();
    // A slice of work is done: the count, the current number or the match may have changed.
    void progressed();
    // Every line has been searched; `matches` in all.
    void countFinished(qint64 matches);

private:
    enum class Look { Found, Done, Paused };
    Look look(QByteArrayView bytes, qsizetype* from, qsizetype* start, qsizetype* length,
              const QElapsedTimer& slice) const;
    void work();
    void runSeek(const QElapsedTimer& slice);
    void runCount(const QElapsedTimer& slice);
    void runNumber(const QElapsedTimer& slice);
    qint64 countableLines() const;
    bool chunkCountedEmpty(qint64 chunk) const;
    void setCurrent(const Match& match);
    void startNumber();
    void reset();
    void onStoreAppended();
    void onStoreCleared();

    static constexpr qint64 kChunkLines = 4096;

    QPointer<LogStore> m_store;
    bool m_active = false;
    QMetaObject::Connection m_appendedConnection;
    QMetaObject::Connection m_clearedConnection;

    LogMatcher m_matcher;
    Match m_currentMatch;
    qint64 m_currentNumber = 0;

    // Counting: lines 0..m_counted-1 are done; matches per run of kChunkLines lines.
    std::vector<qint64> m_chunkCounts;
    qint64 m_counted = 0;
    qsizetype m_countColumn = 0; // where counting goes on in line m_counted
    qint64 m_total = 0;
    bool m_countReported = false;

    // The search for the next or previous match, carried on from slice to slice.
    struct Seek {
        bool active = false;
        bool forward = true;
        qint64 line = 0;      // the next line to look at
        qsizetype column = 0; // where to look on in the line: from it, or (first line) before it going back
        qsizetype scan = 0;   // going back: where the line's matches are looked at on
        Match best;           // going back: the line's last match before the place so far
        bool first = true;
        qint64 lines = 0;     // lines in the log when the search began
        qint64 remaining = 0; // lines still to look at, the first one twice (for the part not yet seen)
    } m_seek;

    // The current match's number, counted a slice at a time: matches in lines m_numbering.from.. before it.
    struct Numbering {
        bool active = false;
        qint64 line = 0;      // the next line to count
        qsizetype column = 0; // where in it
        qint64 before = 0;
    } m_numbering;

    QTimer m_workTimer;
};

} // namespace drav
