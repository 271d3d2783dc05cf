// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace drav {

// The one table of readings every face writes: a header row, then a row per reading with its local time
// (milliseconds and the offset from UTC, ISO 8601: 2026-12-16T07:26:17.032+01:00; in UTC with Z where the
// zone's offset is not a whole number of minutes, which ISO 8601 cannot write), the round trip of
// the command it answers in milliseconds (empty when it answers none) and the 34 values as the
// Measurement View shows them. No cell ever holds a comma or a quote, so none is quoted.

// "time,round_trip_ms,value0,...,value33" and a line feed; `extraColumns` (the colour columns, each with its
// leading comma) go before the line feed.
QByteArray ReadingCsvHeader(QByteArrayView extraColumns = {});

// A value as the console shows it: "%.2f" of the number (negative zero keeps its sign), or "invalid",
// "nan", "inf", "-inf". The digits never depend on the C library's locale (a decimal comma would split
// a CSV field).
QString ReadingValueText(const MeasurementValue& value);
void AppendReadingValueText(QByteArray& out, const MeasurementValue& value);

// Appends rows. It keeps the local date, time of day and offset of the last second it wrote, because
// asking the system's time zone for every row is more than a flood of readings can afford; local time
// changes its offset only on whole seconds.
class ReadingCsvRows {
public:
    // One row for a reading taken at `msecsSinceEpoch`; `roundTripMs` below zero leaves the round trip
    // empty. Values past the 34th are left out, missing ones are written "invalid". `extraCells` (the colour
    // cells, each with its leading comma) end the row.
    void append(QByteArray& out, qint64 msecsSinceEpoch, qint64 roundTripMs, const QList<MeasurementValue>& values,
                QByteArrayView extraCells = {});
    QByteArray row(qint64 msecsSinceEpoch, qint64 roundTripMs, const QList<MeasurementValue>& values);
    // The time cell alone.
    void appendTime(QByteArray& out, qint64 msecsSinceEpoch);

private:
    qint64 m_cachedSecond = -1;
    bool m_cached = false;
    QByteArray m_secondText; // "2026-12-16T07:26:17"
    QByteArray m_offsetText; // "+01:00"
};

} // namespace drav
