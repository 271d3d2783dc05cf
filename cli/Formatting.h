// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace drav::cli {

// A value in JSON: the number, "nan" / "inf" / "-inf" as strings (JSON has no such numbers), null
// where the reply held no value.
QJsonValue ValueJson(const MeasurementValue& value);
// Local time with milliseconds and the offset from UTC, ISO 8601 (2024-05-03T09:05:07.123+02:00); in UTC
// with Z where the zone's offset is not a whole number of minutes.
QString TimeText(const QDateTime& time);

// One line of the log as drav reports it in JSON.
struct LogEntry {
    enum class Direction { Sent, Received, Info };
    Direction direction = Direction::Info;
    int line = 0; // the log's line number; 0 for a script's own line (not numbered)
    QDateTime time;
    QString text;                                  // the line's text, without its number and line end
    QString frame;                                 // sent: the frame as it left
    QString reply;                                 // received: the reply text
    qint64 roundTripMs = -1;                       // received: from the oldest unanswered frame, -1 for none
    std::optional<QList<MeasurementValue>> values; // received: a measurement reply's values
    bool fromScript = false;
    QString head; // drav --with-head: the head as HOST:PORT; empty leaves it out
    // drav --colour: keys added to a reading's object after its values (see AddColourJson).
    QJsonObject colour;
};
// The entry as one compact JSON object followed by a line feed.
QByteArray JsonLine(const LogEntry& entry);

} // namespace drav::cli
