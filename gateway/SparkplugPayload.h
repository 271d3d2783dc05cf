// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace drav::gateway::sparkplug {

// The Sparkplug B data types the gateway uses (the schema's DataType numbers).
enum class DataType : quint32 {
    Unknown = 0,
    Int32 = 3,
    Int64 = 4,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
    DateTime = 13,
    Text = 14,
};

// One metric as the gateway writes and reads it: the basic types only (a host's data sets, templates
// and property sets are skipped on reading). A name or an alias may be left out, as the message type asks.
struct Metric {
    QString name;                 // empty: no name field (data and command messages carry the alias alone)
    std::optional<quint64> alias; // nothing: no alias field
    std::optional<quint64> timestamp;
    std::optional<DataType> type; // births carry it, data messages leave it out
    bool historical = false;
    bool null = false; // is_null: no value field at all
    // The value, in the field its type takes: int_value (Int8..UInt32), long_value (Int64, UInt64,
    // DateTime), float_value, double_value, boolean_value, string_value (String, Text).
    enum class Field { None, Int, Long, Float, Double, Boolean, String } field = Field::None;
    quint64 integer = 0; // int_value and long_value; signed types in two's complement
    double real = 0;     // float_value and double_value
    bool boolean = false;
    QString text;

    static Metric ofBool(const QString& name, bool value);
    static Metric ofInt64(const QString& name, qint64 value);
    static Metric ofUInt64(const QString& name, quint64 value);
    static Metric ofFloat(const QString& name, float value);
    static Metric ofString(const QString& name, const QString& value);
    static Metric nullOf(const QString& name, DataType type);
};

struct Payload {
    std::optional<quint64> timestamp;
    std::optional<quint64> seq;
    QList<Metric> metrics;
};

QByteArray Encode(const Payload& payload);
// A payload from the broker (NCMD, DCMD): nothing, with why in `error`, when it is no Sparkplug B payload.
std::optional<Payload> Decode(const QByteArray& bytes, QString* error = nullptr);

} // namespace drav::gateway::sparkplug
