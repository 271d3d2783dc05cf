// SPDX-License-Identifier: MIT
#include "cli/Formatting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace drav::cli {

// JSON has no NaN or infinity, and Qt would write them as null, just like an invalid value; the
// strings keep the cases apart.
QJsonValue ValueJson(const MeasurementValue& value)
{
    if (!value.valid)
        return QJsonValue(QJsonValue::Null);
    if (std::isnan(value.value))
        return QStringLiteral("nan");
    if (std::isinf(value.value))
        return value.value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return value.value;
}

QString TimeText(const QDateTime& time)
{
    // The local time with its offset written out, so that it says which moment it is wherever it is read.
    const QDateTime local = time.toLocalTime();
    // An offset with seconds (a zone's old mean time) has no ISO 8601 form; hours and minutes alone would
    // move the instant, so such a time is written in UTC, as the CSV's time cell writes it.
    if (local.offsetFromUtc() % 60 != 0)
        return time.toUTC().toString(Qt::ISODateWithMs);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QByteArray JsonLine(const LogEntry& entry)
{
    QJsonObject object;
    switch (entry.direction) {
    case LogEntry::Direction::Sent:
        object.insert(QStringLiteral("direction"), QStringLiteral("sent"));
        break;
    case LogEntry::Direction::Received:
        object.insert(QStringLiteral("direction"), QStringLiteral("received"));
        break;
    case LogEntry::Direction::Info:
        object.insert(QStringLiteral("direction"), QStringLiteral("info"));
        break;
    }
    if (!entry.head.isEmpty())
        object.insert(QStringLiteral("head"), entry.head);
    if (entry.fromScript)
        object.insert(QStringLiteral("source"), QStringLiteral("script"));
    else
        object.insert(QStringLiteral("line"), entry.line);
    object.insert(QStringLiteral("time"), TimeText(entry.time));
    object.insert(QStringLiteral("text"), entry.text);
    if (entry.direction == LogEntry::Direction::Sent)
        object.insert(QStringLiteral("frame"), entry.frame);
    if (entry.direction == LogEntry::Direction::Received) {
        object.insert(QStringLiteral("reply"), entry.reply);
        object.insert(QStringLiteral("roundTripMs"),
                      entry.roundTripMs >= 0 ? QJsonValue(double(entry.roundTripMs)) : QJsonValue(QJsonValue::Null));
        if (entry.values) {
            QJsonArray values;
            for (const MeasurementValue& value : *entry.values)
                values.append(ValueJson(value));
            object.insert(QStringLiteral("values"), values);
            for (auto key = entry.colour.begin(); key != entry.colour.end(); ++key)
                object.insert(key.key(), key.value());
        }
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace drav::cli
