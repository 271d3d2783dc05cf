// SPDX-License-Identifier: MIT
#include "gateway/SparkplugPayload.h"

#include "sparkplug_b.pb.h"

namespace drav::gateway::sparkplug {

namespace pb = org::eclipse::tahu::protobuf;

namespace {

// Shared first step of the factories below. It fills only the name and the type; the caller must
// then either set `field` together with the member that Encode reads for it, or set `null`.
Metric Named(const QString& name, DataType type)
{
    Metric metric;
    metric.name = name;
    metric.type = type;
    return metric;
}

} // namespace

Metric Metric::ofBool(const QString& name, bool value)
{
    Metric metric = Named(name, DataType::Boolean);
    metric.field = Field::Boolean;
    metric.boolean = value;
    return metric;
}

Metric Metric::ofInt64(const QString& name, qint64 value)
{
    Metric metric = Named(name, DataType::Int64);
    metric.field = Field::Long;
    // Signed values travel as their 64-bit two's complement pattern: -1 is stored as
    // 18446744073709551615, and the Int64 type is what tells the reader to turn it back.
    metric.integer = quint64(value);
    return metric;
}

Metric Metric::ofUInt64(const QString& name, quint64 value)
{
    Metric metric = Named(name, DataType::UInt64);
    metric.field = Field::Long;
    metric.integer = value;
    return metric;
}

Metric Metric::ofFloat(const QString& name, float value)
{
    Metric metric = Named(name, DataType::Float);
    metric.field = Field::Float;
    // Widening a float to `real` is exact, so Encode's cast back to float gives the same value.
    metric.real = value;
    return metric;
}

Metric Metric::ofString(const QString& name, const QString& value)
{
    Metric metric = Named(name, DataType::String);
    metric.field = Field::String;
    metric.text = value;
    return metric;
}

Metric Metric::nullOf(const QString& name, DataType type)
{
    Metric metric = Named(name, type);
    // `field` needs no setting here, since Encode looks at `null` before it and writes no value.
    // The type still goes out, so the host knows what kind of metric has no value.
    metric.null = true;
    return metric;
}

// Builds the protobuf message field by field and serializes it. Optional members are tested for
// presence, not for their value, so a seq of 0 is still written. Metrics keep their order.
QByteArray Encode(const Payload& payload)
{
    pb::Payload message;
    if (payload.timestamp)
        message.set_timestamp(*payload.timestamp);
    if (payload.seq)
        message.set_seq(*payload.seq);
    for (const Metric& metric : payload.metrics) {
        pb::Payload::Metric* out = message.add_metrics();
        // A metric without a name is written without the field instead of with an empty string,
        // which leaves its alias, if set, to identify it.
        if (!metric.name.isEmpty())
            out->set_name(metric.name.toStdString());
        if (metric.alias)
            out->set_alias(*metric.alias);
        if (metric.timestamp)
            out->set_timestamp(*metric.timestamp);
        if (metric.type)
            out->set_datatype(quint32(*metric.type));
        // Written only when true; Decode reads a missing flag as false.
        if (metric.historical)
            out->set_is_historical(true);
        if (metric.null) {
            // A null metric says so and carries no value.
            out->set_is_null(true);
            continue;
        }
        switch (metric.field) {
        case Metric::Field::None:
            break;
        case Metric::Field::Int:
            // Keeps the low 32 bits, so a negative number held in `integer` keeps its 32-bit
            // pattern: -1 goes out as 4294967295.
            out->set_int_value(quint32(metric.integer));
            break;
        case Metric::Field::Long:
            out->set_long_value(metric.integer);
            break;
        case Metric::Field::Float:
            out->set_float_value(float(metric.real));
            break;
        case Metric::Field::Double:
            out->set_double_value(metric.real);
            break;
        case Metric::Field::Boolean:
            out->set_boolean_value(metric.boolean);
            break;
        case Metric::Field::String:
            out->set_string_value(metric.text.toStdString());
            break;
        }
    }
    const std::string bytes = message.SerializeAsString();
    // The size is passed because protobuf bytes may contain zeros, at which a plain C string would
    // end. QByteArray takes its own copy, so `bytes` may go out of scope.
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// The reverse of Encode. It returns nullopt only when the bytes don't parse, and `error`, which
// may be null, is written only then.
std::optional<Payload> Decode(const QByteArray& bytes, QString* error)
{
    pb::Payload message;
    if (!message.ParseFromArray(bytes.constData(), int(bytes.size()))) {
        if (error)
            *error = QStringLiteral("the payload is not a Sparkplug B payload");
        return std::nullopt;
    }
    Payload payload;
    if (message.has_timestamp())
        payload.timestamp = message.timestamp();
    if (message.has_seq())
        payload.seq = message.seq();
    for (const pb::Payload::Metric& in : message.metrics()) {
        Metric metric;
        if (in.has_name())
            metric.name = QString::fromStdString(in.name());
        if (in.has_alias())
            metric.alias = in.alias();
        if (in.has_timestamp())
            metric.timestamp = in.timestamp();
        if (in.has_datatype())
            metric.type = DataType(in.datatype());
        // Neither flag needs a presence check, as an absent one reads as false. A sender may set
        // is_null and a value together, so callers should test `null` before using the value.
        metric.historical = in.is_historical();
        metric.null = in.is_null();
        switch (in.value_case()) {
        case pb::Payload::Metric::kIntValue:
            metric.field = Metric::Field::Int;
            // The 32 bits are widened without sign: an Int32 of -1 arrives as 4294967295, and the
            // caller has to use `type` to recover the sign.
            metric.integer = in.int_value();
            break;
        case pb::Payload::Metric::kLongValue:
            metric.field = Metric::Field::Long;
            metric.integer = in.long_value();
            break;
        case pb::Payload::Metric::kFloatValue:
            metric.field = Metric::Field::Float;
            metric.real = in.float_value();
            break;
        case pb::Payload::Metric::kDoubleValue:
            metric.field = Metric::Field::Double;
            metric.real = in.double_value();
            break;
        case pb::Payload::Metric::kBooleanValue:
            metric.field = Metric::Field::Boolean;
            metric.boolean = in.boolean_value();
            break;
        case pb::Payload::Metric::kStringValue:
            metric.field = Metric::Field::String;
            metric.text = QString::fromStdString(in.string_value());
            break;
        default:
            break; // bytes, data sets, templates, extensions: not for the gateway
        }
        // Metrics with an unsupported or missing value are appended too, with `field` left at its
        // initial value, so the list matches the message in count and order.
        payload.metrics.append(metric);
    }
    return payload;
}

} // namespace drav::gateway::sparkplug
