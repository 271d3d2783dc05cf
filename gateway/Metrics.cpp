// SPDX-License-Identifier: MIT
#include "gateway/Metrics.h"

#include "gateway/Gateway.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace drav::gateway {

namespace {

// The states a head's status topic gives, each a sample of the state family (1 for the current one).
const QList<QString>& States()
{
    static const QList<QString> states{QStringLiteral("connecting"), QStringLiteral("online"),
                                       QStringLiteral("no-readings"), QStringLiteral("lost"),
                                       QStringLiteral("stopped")};
    return states;
}

// to_chars writes the shortest text that reads back as the same double and ignores the locale:
// 0.0125 stays 0.0125, 1000000 becomes 1e+06. 32 characters hold any double in this form. NaN and
// the infinities are spelled as the text format wants them.
QByteArray Number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    const auto written = std::to_chars(std::begin(text), std::end(text), value);
    return QByteArray(text, written.ptr - text);
}

// `text` as a JSON string, quotes included.
void AppendJson(QByteArray& out, const QString& text)
{
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    // Going by bytes leaves UTF-8 whole, as the bytes of a multi-byte character are 0x80 or more.
    // The unsigned cast matters: as signed chars they would be negative and be taken for control
    // characters.
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(byte));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

QByteArray Json(const QString& text)
{
    QByteArray out;
    AppendJson(out, text);
    return out;
}

// Builds the text one family after another. family() must come before its samples, because
// sample() takes the name from it, and the samples of a family have to stand together before the
// next begins.
class Exposition {
public:
    // In the text format a counter's HELP and TYPE name its samples, "_total" included.
    void family(const char* name, const char* type, const char* help)
    {
        m_name = name;
        // The stored name stays without the suffix, so a counter's samples must pass _total
        // themselves to match: drav_gateway_head_readings becomes drav_gateway_head_readings_total
        // in both places.
        const QByteArray full = m_name + (std::strcmp(type, "counter") == 0 ? "_total" : "");
        m_text += "# HELP " + full + ' ' + help + "\n# TYPE " + full + ' ' + type + '\n';
    }
    // A sample of the current family with its labels already rendered (`head="a",state="online"`);
    // `suffix` is "_total" for a counter.
    void sample(const QByteArray& labels, double value, const char* suffix = "")
    {
        m_text += m_name;
        m_text += suffix;
        if (!labels.isEmpty()) {
            m_text += '{';
            m_text += labels;
            m_text += '}';
        }
        m_text += ' ';
        m_text += Number(value);
        m_text += '\n';
    }
    void reserve(qsizetype bytes) { m_text.reserve(bytes); }
    QByteArray text() const { return m_text; }

private:
    QByteArray m_name;
    QByteArray m_text;
};

} // namespace

// Escapes the three characters that the text format reserves in a label's value. It is one pass
// over the input, so a backslash added here is not escaped again.
QString EscapeLabelValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'"')
            out += QStringLiteral("\\\"");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

// Also the keys under which onState() counts. Both outputs walk this list, so a count under
// another name would appear in neither.
const QList<QString>& FleetFigures::ErrorReasons()
{
    // connect: a connect that failed; lost: a connection that ended (no reply in time, closed, reset);
    // no_reading: reads answered again and again by something that is no reading.
    static const QList<QString> reasons{QStringLiteral("connect"), QStringLiteral("lost"),
                                        QStringLiteral("no_reading")};
    return reasons;
}

FleetFigures::FleetFigures(Gateway& gateway, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    // Versions start from the clock in microseconds, so a page that holds one of an earlier run of the
    // gateway asks for less than the new run's and gets the whole fleet (a thousand changes a millisecond
    // would be needed to overtake it).
    , m_version(quint64(QDateTime::currentMSecsSinceEpoch()) * 1000)
{
    connect(&gateway, &Gateway::headStateChanged, this, &FleetFigures::onState);
    connect(&gateway, &Gateway::readingTaken, this,
            [this](const QString& head, quint64, const QList<MeasurementValue>& values, const QDateTime& time,
                   qint64 roundTripUs) { onReading(head, values, time, roundTripUs); });
    syncHeads();
}

// Brings m_heads in line with the configuration, in its order. It runs before each output and when
// find() misses, so the usual case of no change returns after one comparison. Otherwise the vector
// is built anew, with the figures of the heads that stay moved over by name. A pointer from find()
// must not be kept across this.
void FleetFigures::syncHeads()
{
    const QList<HeadConfig>& configured = m_gateway.config().heads;
    bool same = int(m_heads.size()) == configured.size();
    for (int i = 0; same && i < configured.size(); ++i)
        same = m_heads[std::size_t(i)].name == configured[i].name
            && m_heads[std::size_t(i)].address == configured[i].address
            && m_heads[std::size_t(i)].port == configured[i].port;
    if (same)
        return;
    std::vector<HeadFigures> heads;
    heads.reserve(std::size_t(configured.size()));
    for (const HeadConfig& config : configured) {
        HeadFigures figures;
        // m_index still gives positions in the old m_heads here, so it must stay untouched until
        // both loops are through.
        if (const auto it = m_index.find(config.name); it != m_index.end())
            figures = std::move(m_heads[it.value()]);
        else
            figures.stateSince = QDateTime::currentDateTimeUtc();
        // Only a changed address or port gives a new version; a new head has no address yet and so
        // gets one too. A mere change of order sends nothing to a page that is up to date.
        if (figures.address != config.address || figures.port != config.port)
            figures.version = ++m_version;
        figures.name = config.name;
        figures.address = config.address;
        figures.port = config.port;
        figures.label = "head=\"" + EscapeLabelValue(config.name).toUtf8() + '"';
        figures.nameJson = Json(config.name);
        figures.addressJson = Json(config.address);
        if (figures.sinceJson.isEmpty())
            figures.sinceJson = Json(figures.stateSince.toString(Qt::ISODate));
        // Left in, a head that came back would be listed as present and as removed in the same
        // answer.
        m_removed.erase(config.name);
        heads.push_back(std::move(figures));
    }
    // The old names come from m_index, since entries of m_heads may have been moved out. The
    // version lets fleetJson() report the removal to pages that have not heard of it.
    for (auto it = m_index.cbegin(); it != m_index.cend(); ++it)
        if (std::none_of(heads.begin(), heads.end(), [&](const HeadFigures& h) { return h.name == it.key(); }))
            m_removed[it.key()] = ++m_version;
    m_heads = std::move(heads);
    m_index.clear();
    for (std::size_t i = 0; i < m_heads.size(); ++i)
        m_index.insert(m_heads[i].name, i);
}

// An unknown head may have come with a changed configuration, so a miss syncs and looks once more.
// Null means that it is not configured now, and the callers drop the event.
FleetFigures::HeadFigures* FleetFigures::find(const QString& head)
{
    auto it = m_index.find(head);
    if (it == m_index.end()) {
        syncHeads();
        it = m_index.find(head);
        if (it == m_index.end())
            return nullptr;
    }
    return &m_heads[it.value()];
}

// For connecting, online, lost, connecting, the first connecting only sets connectedOnce, lost
// counts one error and the second connecting one reconnect. The version rises for each event, even
// if the state is the same as before.
void FleetFigures::onState(const QString& head, const QString& state, const QString& reason)
{
    HeadFigures* figures = find(head);
    if (!figures)
        return;
    if (state == u"connecting") {
        if (figures->connectedOnce)
            ++figures->reconnects;
        figures->connectedOnce = true;
    } else if (state == u"lost") {
        // The first words of the reason decide the kind, so this text must stay in step with the
        // one the signal carries; a reason that starts otherwise counts as lost.
        ++figures->errors[reason.startsWith(QStringLiteral("cannot connect")) ? QStringLiteral("connect")
                                                                              : QStringLiteral("lost")];
    } else if (state == u"no-readings") {
        ++figures->errors[QStringLiteral("no_reading")];
    }
    figures->state = state;
    figures->reason = reason;
    figures->stateSince = QDateTime::currentDateTimeUtc();
    figures->sinceJson = Json(figures->stateSince.toString(Qt::ISODate));
    figures->version = ++m_version;
}

// Only stores, and renders nothing. The raised readings count tells fleetJson() that its stored
// text is out of date, and the new version that the head has to be sent again.
void FleetFigures::onReading(const QString& head, const QList<MeasurementValue>& values, const QDateTime& time,
                             qint64 roundTripUs)
{
    HeadFigures* figures = find(head);
    if (!figures)
        return;
    ++figures->readings;
    figures->values = values;
    figures->lastReading = time;
    figures->roundTripUs = roundTripUs;
    figures->version = ++m_version;
}

QByteArray FleetFigures::metricsText()
{
    syncHeads();
    Exposition out;
    // An estimate to save reallocations: 10 heads give 10 * 800 + 4096 = 12096 bytes, and a longer
    // text still grows.
    out.reserve(qsizetype(m_heads.size()) * 800 + 4096);
    out.family("drav_gateway_broker_connected", "gauge",
               "Whether the gateway is connected to its MQTT broker (1) or not (0).");
    out.sample({}, m_gateway.brokerConnected() ? 1 : 0);
    out.family("drav_gateway_queue_readings", "gauge", "Readings waiting for the broker, on disk and in memory.");
    out.sample({}, double(m_gateway.queueDepth()));
    out.family("drav_gateway_queue_bytes", "gauge",
               "Bytes of the queue's segments on disk (acknowledged readings go with their segment) and of the "
               "readings kept in memory.");
    out.sample({}, double(m_gateway.queueBytes()));
    out.family("drav_gateway_queue_limit_bytes", "gauge", "The bound of the queue on disk.");
    out.sample({}, double(m_gateway.queueLimitBytes()));
    out.family("drav_gateway_readings_published", "counter", "Readings the broker acknowledged.");
    out.sample({}, double(m_gateway.publishedTotal()), "_total");
    out.family("drav_gateway_readings_replayed", "counter",
               "Readings acknowledged by the broker after they had waited in the queue for a broker connection.");
    out.sample({}, double(m_gateway.replayedTotal()), "_total");
    out.family("drav_gateway_readings_dropped", "counter",
               "Readings dropped because the queue was full or their head held its share of it.");
    out.sample({}, double(m_gateway.droppedTotal()), "_total");
    int online = 0;
    for (const HeadFigures& head : m_heads)
        online += head.state == u"online" ? 1 : 0;
    out.family("drav_gateway_heads", "gauge", "Heads in the configuration.");
    out.sample({}, double(m_heads.size()));
    out.family("drav_gateway_heads_online", "gauge", "Heads whose state is online.");
    out.sample({}, online);

    out.family("drav_gateway_head_state", "gauge", "The state of a head: 1 for the state it is in, 0 for the others.");
    // Five samples for each head: one that is online gives 1 for online and 0 for the other four.
    for (const HeadFigures& head : m_heads)
        for (const QString& state : States())
            out.sample(head.label + ",state=\"" + state.toLatin1() + '"', head.state == state ? 1 : 0);
    out.family("drav_gateway_head_readings", "counter", "Readings taken from a head.");
    for (const HeadFigures& head : m_heads)
        out.sample(head.label, double(head.readings), "_total");
    out.family("drav_gateway_head_errors", "counter",
               "Errors of a head by reason: connect (a connect failed), lost (a connection ended), no_reading (reads "
               "answered by no reading).");
    // A reason not counted so far is written as 0, so its series exists before the first error and
    // the step to 1 can be seen.
    for (const HeadFigures& head : m_heads)
        for (const QString& reason : ErrorReasons()) {
            const auto it = head.errors.find(reason);
            out.sample(head.label + ",reason=\"" + reason.toLatin1() + '"',
                       double(it == head.errors.end() ? 0 : it->second), "_total");
        }
    out.family("drav_gateway_head_reconnects", "counter", "Connects to a head after its first.");
    for (const HeadFigures& head : m_heads)
        out.sample(head.label, double(head.reconnects), "_total");
    out.family("drav_gateway_head_round_trip_seconds", "gauge", "The round trip of a head's latest reading.");
    // A negative round trip means that none is known; no sample is written rather than a false 0.
    // 12500 microseconds become 0.0125.
    for (const HeadFigures& head : m_heads)
        if (head.roundTripUs >= 0)
            out.sample(head.label, double(head.roundTripUs) / 1e6);
    out.family("drav_gateway_head_last_reading_timestamp_seconds", "gauge",
               "When a head's latest reading came, in seconds since 1970 (UTC).");
    // Dividing by 1000.0 keeps the fraction: 1500 ms become 1.5.
    for (const HeadFigures& head : m_heads)
        if (head.lastReading.isValid())
            out.sample(head.label, double(head.lastReading.toMSecsSinceEpoch()) / 1000.0);
    return out.text();
}

// since is the version a page got with an earlier answer. Only heads and removals above it are
// sent: after 105, a head at 106 goes out and one at 105 does not. 0 asks for everything, and the
// answer is marked as full. The gateway's own part goes out each time, because its figures do not
// raise the version.
QByteArray FleetFigures::fleetJson(quint64 since)
{
    syncHeads();
    // A version this run never gave (of a later run, or made up) gets everything.
    if (since > m_version)
        since = 0;
    // Built by hand: a thousand heads every second through QJsonObject would cost more than the rest.
    QByteArray out;
    out.reserve(qsizetype(m_heads.size()) * 600 + 512);
    int online = 0;
    for (const HeadFigures& head : m_heads)
        online += head.state == u"online" ? 1 : 0;
    const GatewayConfig& config = m_gateway.config();
    out += "{\"version\":" + QByteArray::number(m_version) + ",\"full\":" + (since == 0 ? "true" : "false");
    out += ",\"gateway\":{\"broker\":" + Json(config.brokerHost + u':' + QString::number(config.brokerPort))
        + ",\"broker_connected\":" + (m_gateway.brokerConnected() ? "true" : "false") + ",\"queue_readings\":"
        + QByteArray::number(m_gateway.queueDepth()) + ",\"queue_bytes\":" + QByteArray::number(m_gateway.queueBytes())
        + ",\"queue_limit_bytes\":" + QByteArray::number(m_gateway.queueLimitBytes()) + ",\"queue_error\":"
        + Json(m_gateway.queueError()) + ",\"dropped\":" + QByteArray::number(m_gateway.droppedTotal())
        + ",\"published\":" + QByteArray::number(m_gateway.publishedTotal()) + ",\"replayed\":"
        + QByteArray::number(m_gateway.replayedTotal()) + ",\"heads\":" + QByteArray::number(qulonglong(m_heads.size()))
        + ",\"heads_online\":" + QByteArray::number(online) + ",\"reload_error\":" + Json(m_gateway.reloadError())
        + '}';
    out += ",\"heads\":[";
    bool first = true;
    for (HeadFigures& head : m_heads) {
        if (head.version <= since && since != 0)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += "{\"name\":";
        out += head.nameJson;
        out += ",\"address\":";
        out += head.addressJson;
        out += ",\"port\":";
        out += QByteArray::number(head.port);
        out += ",\"state\":";
        AppendJson(out, head.state);
        out += ",\"reason\":";
        AppendJson(out, head.reason);
        out += ",\"since\":";
        out += head.sinceJson;
        out += ",\"readings\":";
        out += QByteArray::number(head.readings);
        out += ",\"reconnects\":";
        out += QByteArray::number(head.reconnects);
        out += ",\"errors\":{";
        bool firstError = true;
        for (const QString& reason : ErrorReasons()) {
            const auto it = head.errors.find(reason);
            if (!firstError)
                out += ',';
            firstError = false;
            out += '"' + reason.toLatin1() + "\":" + QByteArray::number(it == head.errors.end() ? 0 : it->second);
        }
        out += "},";
        // The latest reading's part, made once per reading however many pages ask.
        if (head.readingJsonFor != head.readings) {
            // The readings count is the key: onReading() raises it each time, so an equal count
            // means that the stored text still holds.
            head.readingJsonFor = head.readings;
            QByteArray& reading = head.readingJson;
            reading.clear();
            reading += "\"last\":";
            if (head.lastReading.isValid())
                AppendJson(reading, head.lastReading.toUTC().toString(Qt::ISODateWithMs));
            else
                reading += "null";
            reading += ",\"round_trip_us\":";
            reading += head.roundTripUs >= 0 ? QByteArray::number(head.roundTripUs) : QByteArray("null");
            reading += ",\"values\":[";
            for (qsizetype i = 0; i < head.values.size(); ++i) {
                const MeasurementValue& value = head.values[i];
                if (i > 0)
                    reading += ',';
                // JSON has no NaN or infinity, so these become null like invalid values. They are
                // not left out, as that would shift the positions of the values after them.
                if (value.valid && std::isfinite(value.value)) {
                    char text[32];
                    // The shortest text is sought for a float, not a double: 0.10000000149011612
                    // is written as 0.1.
                    const auto written = std::to_chars(std::begin(text), std::end(text), float(value.value));
                    reading.append(text, written.ptr - text);
                } else {
                    reading += "null";
                }
            }
            reading += ']';
        }
        out += head.readingJson;
        out += '}';
    }
    out += "],\"removed\":[";
    first = true;
    // A full answer lists all remembered removals, since their versions are above 0; otherwise
    // only those newer than the page's version are named.
    for (const auto& [name, version] : m_removed) {
        if (version <= since)
            continue;
        if (!first)
            out += ',';
        first = false;
        AppendJson(out, name);
    }
    out += "]}";
    return out;
}

} // namespace drav::gateway
