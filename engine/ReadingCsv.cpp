// SPDX-License-Identifier: MIT
#include "engine/ReadingCsv.h"

#include <QDateTime>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace drav {

namespace {

// Turns readings into CSV text, appended to a byte array that the caller owns. A row is built from
// left to right: time, round trip, a fixed number of value cells, then the caller's extra cells.
// The time cell reuses text kept from the previous call, so one ReadingCsvRows object must not be
// used by two threads at once.
char Digit(int n)
{
    return char('0' + n);
}

} // namespace

QByteArray ReadingCsvHeader(QByteArrayView extraColumns)
{
    QByteArray header = "time,round_trip_ms";
    for (int i = 0; i < kMeasurementValueCount; ++i)
        header += ",value" + QByteArray::number(i);
    header += extraColumns;
    header += '\n';
    return header;
}

void AppendReadingValueText(QByteArray& out, const MeasurementValue& value)
{
    if (!value.valid) {
        out += "invalid";
    } else if (std::isnan(value.value)) {
        out += "nan";
    } else if (std::isinf(value.value)) {
        out += value.value > 0 ? "inf" : "-inf";
    } else {
        // Fixed notation with two decimals, rounded as printf's "%.2f" rounds; the largest double
        // needs 309 digits before the point.
        char digits[400];
        // The longest result is a sign, 309 digits, the point and two decimals, 313 characters, so
        // it fits. No terminating null is written; the length comes from the end pointer.
        const auto result = std::to_chars(digits, digits + sizeof digits, value.value, std::chars_format::fixed, 2);
        out.append(digits, result.ptr - digits);
    }
}

QString ReadingValueText(const MeasurementValue& value)
{
    QByteArray text;
    AppendReadingValueText(text, value);
    return QString::fromLatin1(text);
}

void ReadingCsvRows::appendTime(QByteArray& out, qint64 msecs)
{
    // Rounds down before the epoch too: -1 ms gives second -1 and 999 ms. Plain division would
    // give second 0 and -1 ms, which Digit cannot write.
    const qint64 second = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    // The flag is needed because -1, the initial second, is also a real one.
    if (!m_cached || second != m_cachedSecond) {
        m_cached = true;
        m_cachedSecond = second;
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(second * 1000);
        const int offset = local.offsetFromUtc();
        m_offsetText.clear();
        if (offset % 60 != 0) {
            // An offset with seconds (a zone's old mean time) has no ISO 8601 form: hours and minutes
            // alone would move the instant. UTC says the same moment exactly.
            m_secondText = local.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).toLatin1();
            m_offsetText += 'Z';
        } else {
            m_secondText = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).toLatin1();
            // Always as hours and minutes, "+00:00" included: the same form whatever the zone.
            const int minutes = std::abs(offset) / 60;
            m_offsetText += offset < 0 ? '-' : '+';
            // An offset of 19800 seconds is 330 minutes and gives 0, 5, 3, 0: "+05:30".
            m_offsetText += Digit(minutes / 600 % 10);
            m_offsetText += Digit(minutes / 60 % 10);
            m_offsetText += ':';
            m_offsetText += Digit(minutes % 60 / 10);
            m_offsetText += Digit(minutes % 10);
        }
    }
    const int millis = int(msecs - second * 1000);
    out += m_secondText;
    out += '.';
    out += Digit(millis / 100);
    out += Digit(millis / 10 % 10);
    out += Digit(millis % 10);
    out += m_offsetText;
}

void ReadingCsvRows::append(QByteArray& out, qint64 msecsSinceEpoch, qint64 roundTripMs,
                            const QList<MeasurementValue>& values, QByteArrayView extraCells)
{
    appendTime(out, msecsSinceEpoch);
    out += ',';
    if (roundTripMs >= 0)
        out += QByteArray::number(roundTripMs);
    // Counts columns, not values, so a short or long list still gives a row that matches the
    // header.
    for (int i = 0; i < kMeasurementValueCount; ++i) {
        out += ',';
        if (i < values.size())
            AppendReadingValueText(out, values[i]);
        else
            out += "invalid";
    }
    out += extraCells;
    out += '\n';
}

QByteArray ReadingCsvRows::row(qint64 msecsSinceEpoch, qint64 roundTripMs, const QList<MeasurementValue>& values)
{
    QByteArray out;
    // No extra cells are passed, so this row fits a header without extra columns.
    append(out, msecsSinceEpoch, roundTripMs, values);
    return out;
}

} // namespace drav
