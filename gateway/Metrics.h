// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/MeasurementDecode.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <vector>

namespace drav::gateway {

class Gateway;

// What the HTTP face shows of the fleet, kept from the gateway's signals on the gateway's thread: per head
// its state with the reason, readings, errors by reason, reconnects, the latest reading; rendered as
// Prometheus' text exposition and as the fleet page's JSON.
class FleetFigures : public QObject {
    Q_OBJECT
public:
    explicit FleetFigures(Gateway& gateway, QObject* parent = nullptr);

    // The error reasons a head is counted under, in the order the metrics list them.
    static const QList<QString>& ErrorReasons();

    QByteArray metricsText();
    // The fleet as JSON; with `since` only the heads that changed after that version (and the names of the
    // heads gone), so that a page of a thousand heads fetches what moved.
    QByteArray fleetJson(quint64 since);

private:
    struct HeadFigures {
        QString name;
        QString address;
        int port = 0;
        QString state = QStringLiteral("connecting");
        QString reason;
        QDateTime stateSince;
        quint64 readings = 0;
        quint64 reconnects = 0;
        bool connectedOnce = false; // a "connecting" after the first is a reconnect
        std::map<QString, quint64> errors;
        qint64 roundTripUs = -1;
        QDateTime lastReading;
        QList<MeasurementValue> values;
        quint64 version = 0;
        // Rendered once: the head's label for the metrics, its name, address and state time as JSON, and
        // the latest reading's JSON as of the reading count it was made for.
        QByteArray label;
        QByteArray nameJson;
        QByteArray addressJson;
        QByteArray sinceJson;
        QByteArray readingJson;
        quint64 readingJsonFor = ~quint64(0);
    };

    void onState(const QString& head, const QString& state, const QString& reason);
    void onReading(const QString& head, const QList<MeasurementValue>& values, const QDateTime& time,
                   qint64 roundTripUs);
    // The heads of the gateway's configuration, in its order (a reload may add or remove some).
    void syncHeads();
    HeadFigures* find(const QString& head);

    Gateway& m_gateway;
    std::vector<HeadFigures> m_heads;
    QHash<QString, std::size_t> m_index;  // head -> its place in m_heads
    std::map<QString, quint64> m_removed; // head -> the version it went at
    quint64 m_version;
};

// Prometheus' label value escaping: backslash, double quote and line feed.
QString EscapeLabelValue(const QString& value);

} // namespace drav::gateway
