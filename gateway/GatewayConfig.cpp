// SPDX-License-Identifier: MIT
#include "gateway/GatewayConfig.h"

#include "engine/HeadAddress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <limits>

namespace drav::gateway {

namespace {

// Turns the text of the configuration into a GatewayConfig, or into one message of the form
// "file:line: reason", and fetches the secrets that the configuration names but does not hold.
// LoadConfig() reads the file, checks its encoding and hands the text to ParseConfig(), which
// walks the lines section by section and then checks what depends on several keys at once. Inside
// the parser a mistake travels as an optional Failure, where an empty one means the value was
// taken. The password readers and CheckTlsFiles() work on a finished configuration and rely on its
// checks, above all that each secret has one source at most.
struct Failure {
    int line;
    QString reason;
};

// The comparison ignores case, so "Yes" counts as true. Whatever is not in the two lists, an empty
// value included, gives nothing rather than false: "tls =" becomes a mistake to report and does
// not turn TLS off.
std::optional<bool> ParseBool(const QString& value)
{
    const QString v = value.toLower();
    if (v == u"on" || v == u"yes" || v == u"true" || v == u"1")
        return true;
    if (v == u"off" || v == u"no" || v == u"false" || v == u"0")
        return false;
    return std::nullopt;
}

// Reads the number in 64 bits and narrows it to int once it is known to lie within the limits.
// "4294967297" against 1 to 65535 is refused this way, where a 32-bit cast made first would turn
// it into 1. Text after the digits, as in "12x", fails in toLongLong().
std::optional<int> ParseInt(const QString& value, int low, int high)
{
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok, 10);
    if (!ok || n < low || n > high)
        return std::nullopt;
    return int(n);
}

// A name that is safe as one level of an MQTT topic and as part of a file name.
bool IsGoodHeadName(const QString& name)
{
    // One letter or digit and up to 63 further characters make the limit of 64. The stricter first
    // character keeps out "." and "..", which mean folders in a path, and names that start with
    // "-".
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$"));
    return pattern.match(name).hasMatch();
}

// A slash at either end or two in a row would make an empty topic level. "+" and "#" are MQTT's
// wildcards, which a topic that is published to must not contain. A leading "$" passes here:
// ParseConfig() refuses it afterwards with a reason of its own.
bool IsGoodPrefix(const QString& prefix)
{
    if (prefix.isEmpty() || prefix.size() > 200 || prefix.startsWith(u'/') || prefix.endsWith(u'/')
        || prefix.contains(QStringLiteral("//")))
        return false;
    for (const QChar c : prefix)
        if (c == u'+' || c == u'#' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

// A Sparkplug group, edge node or host id: one topic level of UTF-8 without "+", "/", "#" or control characters.
bool IsGoodSparkplugId(const QString& id)
{
    // The limit counts UTF-8 bytes, not characters as in IsGoodPrefix(): 101 letters of two bytes
    // each are 202 bytes and too long.
    if (id.isEmpty() || id.toUtf8().size() > 200)
        return false;
    for (const QChar c : id)
        if (c == u'+' || c == u'/' || c == u'#' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

// A numeric IPv4 or IPv6 address: the face listens on one address, never on a name looked up.
bool IsListenAddress(const QString& text)
{
    // Characters outside Latin-1 become "?", which inet_pton() accepts in no address, so the
    // conversion cannot make a bad text pass.
    const QByteArray bytes = text.toLatin1();
    // Sized for IPv6, the longer of the two forms; IPv4 fills four bytes of it. The bytes are
    // thrown away, since the return value 1 is all that is asked for.
    unsigned char address[16];
    return ::inet_pton(AF_INET, bytes.constData(), address) == 1
        || ::inet_pton(AF_INET6, bytes.constData(), address) == 1;
}

// One key of [http]; false for a key it does not have.
template <typename Text, typename Bool, typename Int, typename Duration>
bool ParseHttpKey(HttpConfig& http, const QString& key, const QString& value, int lineNumber, Text needText,
                  Bool needBool, Int needInt, Duration needDuration, std::optional<Failure>& failure)
{
    // The need... arguments are ParseConfig()'s lambdas for the current line; they are template
    // parameters because every lambda has a type of its own. They hold the key, value and line
    // already, so a call names just the target and its limits.
    if (key == u"address") {
        // The text is stored before it is known to be an address. That does no harm: a failure
        // makes ParseConfig() return no configuration at all.
        failure = needText(http.address);
        if (!failure && !IsListenAddress(value))
            failure = Failure{
                lineNumber,
                QStringLiteral("address must be an IPv4 or IPv6 address to listen on, not \"%1\"").arg(value)};
    } else if (key == u"port")
        failure = needInt(http.port, 1, 65535);
    else if (key == u"tls")
        failure = needBool(http.tls);
    else if (key == u"cert-file")
        failure = needText(http.certFile);
    else if (key == u"key-file")
        failure = needText(http.keyFile);
    else if (key == u"user")
        failure = needText(http.user);
    else if (key == u"secret-file")
        failure = needText(http.secretFile);
    else if (key == u"secret-env")
        failure = needText(http.secretEnv);
    else if (key == u"secret-credential") {
        // ReadPassword() later joins this name to the folder of the credentials, so a "/" or a dot
        // name would lead to a file outside that folder.
        failure = needText(http.secretCredential);
        if (!failure && (value.contains(u'/') || value == u"." || value == u".."))
            failure = Failure{lineNumber,
                              QStringLiteral("secret-credential must be a credential's name (as in "
                                             "LoadCredential=), not a path: \"%1\"")
                                  .arg(value)};
    } else if (key == u"secret" || key == u"token" || key == u"password")
        failure = Failure{lineNumber,
                          QStringLiteral("the HTTP secret is never written in this file: name a file (secret-file), "
                                         "a systemd credential (secret-credential) or an environment variable "
                                         "(secret-env) that holds it")};
    else if (key == u"commands")
        failure = needBool(http.commands);
    else if (key == u"health-grace")
        failure = needDuration(http.healthGraceMs, 0, 86'400'000);
    else
        return false;
    // True says that the key belongs to [http], not that its value was good: a bad value is in
    // `failure`, and the caller has to look at both.
    return true;
}

// What [http] as a whole lacks, or "".
QString CheckHttpSection(const HttpConfig& http)
{
    // The port key takes 1 to 65535, so a 0 here means that the key was not given.
    if (http.port == 0)
        return QStringLiteral("[http] needs a port");
    if (http.tls && (http.certFile.isEmpty() || http.keyFile.isEmpty()))
        return QStringLiteral("[http] tls is on but cert-file or key-file is not given");
    // The reverse of the check above: a certificate named while tls is off is refused, so nobody
    // takes the face for encrypted because the files are listed.
    if (!http.tls && (!http.certFile.isEmpty() || !http.keyFile.isEmpty()))
        return QStringLiteral("[http] names a cert-file or key-file but tls is off");
    // needText() refuses empty values, so a text that is not empty stands for a key that was
    // given. A secret-file together with a secret-env counts 2 and is refused.
    const int sources
        = int(!http.secretFile.isEmpty()) + int(!http.secretEnv.isEmpty()) + int(!http.secretCredential.isEmpty());
    if (sources > 1)
        return QStringLiteral("[http] give one of secret-file, secret-credential or secret-env");
    // This works in one direction: a user needs a secret, while a secret without a user passes.
    if (!http.user.isEmpty() && sources == 0)
        return QStringLiteral("[http] a user is named but no secret (secret-file, secret-credential or secret-env)");
    return {};
}

} // namespace

// Accepts a whole number with an optional unit, in lower case: "2 s" gives 2000, "5min" gives
// 300000, and a bare "250" means milliseconds. Signs, fractions and "5m" do not match. The limits
// of a setting are the caller's to check, as needDuration() does.
std::optional<qint64> ParseDurationMs(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,9})\\s*(ms|s|min|h)?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // Nine digits at most keep every product below within 64 bits: 999999999 hours are about
    // 3.6e15 ms.
    const qint64 n = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    if (unit.isEmpty() || unit == u"ms")
        return n;
    if (unit == u"s")
        return n * 1000;
    if (unit == u"min")
        return n * 60'000;
    // The pattern lets four units through and three are dealt with, so what is left is "h".
    return n * 3'600'000;
}

// The units are powers of 1024 however they are spelled: "K", "Ki", "KB" and "KiB" mean the same.
// "512M" is 512 shifted left by 20, or 536870912 bytes. A "B" without a letter before it does not
// match.
std::optional<qint64> ParseSize(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,12})\\s*([KMG]i?B?)?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    qint64 n = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    // The first letter settles the factor, which is why the longer spellings need no cases of
    // their own. Without a unit the number stays as it is, in bytes.
    if (unit.startsWith(u'K'))
        n <<= 10;
    else if (unit.startsWith(u'M'))
        n <<= 20;
    else if (unit.startsWith(u'G'))
        n <<= 30;
    return n;
}

// One pass over the lines fills the configuration, then come the checks that need the whole of it,
// since sections may stand in any order. The first mistake ends the work, and the half-filled
// configuration is dropped with it. Besides the text it may read the standards file, when
// [gateway] names one.
ConfigResult ParseConfig(const QString& text, const QString& fileName)
{
    GatewayConfig config;
    // A failed result has no configuration and a message such as "gateway.conf:12: a key is
    // missing", with lines counted from 1.
    const auto fail = [&](int line, const QString& reason) {
        return ConfigResult{std::nullopt, QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(reason)};
    };

    enum class Section { None, Broker, Gateway, Head, Sparkplug, Http };
    Section section = Section::None;
    // Holds the sections that may appear once. Heads repeat, so their names are kept in headLines
    // instead, with the line of the first one for the message about a duplicate.
    QSet<QString> seenSections;
    // Emptied at every section header: "port" may stand in [broker] and again in each head, but
    // not twice in one section.
    QSet<QString> seenKeys;
    QHash<QString, int> headLines;
    bool headHasAddress = false;
    bool headHasPort = false;
    int sparkplugLine = 0;

    // A head's section has no end mark, so it is checked where the next header or the end of the
    // text closes it. It looks at the current section and the last head, and must therefore run
    // before a header changes either. A missing key has no line, so the message points at the
    // head's header.
    const auto finishHead = [&]() -> std::optional<Failure> {
        if (section != Section::Head)
            return std::nullopt;
        const HeadConfig& head = config.heads.last();
        if (!headHasAddress)
            return Failure{head.line, QStringLiteral("head \"%1\" has no address").arg(head.name)};
        if (!headHasPort)
            return Failure{head.line, QStringLiteral("head \"%1\" has no port").arg(head.name)};
        return std::nullopt;
    };

    const QStringList lines = text.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNumber = i + 1;
        QString line = lines[i];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        // Comments take whole lines. A "#" further along belongs to the value: "user = a # b"
        // gives the user "a # b".
        if (trimmed.isEmpty() || trimmed.startsWith(u'#') || trimmed.startsWith(u';'))
            continue;
        if (trimmed.startsWith(u'[')) {
            if (!trimmed.endsWith(u']'))
                return fail(lineNumber, QStringLiteral("a section header must end with \"]\""));
            // Closes the section before this header. Once `section` is set anew below, a head
            // without an address or port would go unnoticed.
            if (const auto failure = finishHead())
                return fail(failure->line, failure->reason);
            const QString inner = trimmed.mid(1, trimmed.size() - 2).trimmed();
            // Empty parts are skipped, so extra spaces do not matter: "[ head   press1 ]" gives
            // the two words "head" and "press1".
            const QStringList words = inner.split(u' ', Qt::SkipEmptyParts);
            seenKeys.clear();
            if (words.size() == 1
                && (words[0] == u"broker" || words[0] == u"gateway" || words[0] == u"sparkplug"
                    || words[0] == u"http")) {
                if (seenSections.contains(words[0]))
                    return fail(lineNumber, QStringLiteral("section [%1] appears twice").arg(words[0]));
                seenSections.insert(words[0]);
                section = words[0] == u"broker" ? Section::Broker
                    : words[0] == u"gateway"    ? Section::Gateway
                    : words[0] == u"sparkplug"  ? Section::Sparkplug
                                                : Section::Http;
                if (section == Section::Sparkplug) {
                    // The header alone switches the face on, even with no keys below it. Its line
                    // is kept because the check for the two required ids comes after the loop and
                    // needs a line to point at.
                    config.sparkplug.enabled = true;
                    sparkplugLine = lineNumber;
                }
                // As with [sparkplug], the header is the switch. An empty [http] is therefore not
                // ignored but refused by CheckHttpSection() for want of a port.
                if (section == Section::Http)
                    config.http.enabled = true;
                continue;
            }
            if (words.size() == 2 && words[0] == u"head") {
                const QString& name = words[1];
                if (!IsGoodHeadName(name))
                    return fail(lineNumber,
                                QStringLiteral("head name \"%1\" must be 1 to 64 letters, digits, "
                                               "\"_\", \".\" or \"-\", starting with a letter or digit")
                                    .arg(name));
                if (name == u"gateway")
                    return fail(lineNumber,
                                QStringLiteral("head name \"gateway\" is reserved for the gateway's "
                                               "own topics"));
                if (headLines.contains(name))
                    return fail(lineNumber,
                                QStringLiteral("head \"%1\" is already defined on line %2")
                                    .arg(name)
                                    .arg(headLines.value(name)));
                headLines.insert(name, lineNumber);
                HeadConfig head;
                head.name = name;
                head.line = lineNumber;
                // From here to the next header config.heads.last() is the head that the keys go
                // to; the Head case of the switch and finishHead() both count on that.
                config.heads.append(head);
                // Without this reset a second head would inherit the flags of the first and pass
                // finishHead() with no address or port of its own.
                headHasAddress = false;
                headHasPort = false;
                section = Section::Head;
                continue;
            }
            if (words.size() == 1 && words[0] == u"head")
                return fail(lineNumber, QStringLiteral("a head section needs a name: [head NAME]"));
            // Also reached by a known word with the wrong number of words, such as "[head left
            // side]" or "[broker main]".
            return fail(lineNumber, QStringLiteral("unknown section [%1]").arg(inner));
        }

        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals < 0)
            return fail(lineNumber, QStringLiteral("expected \"key = value\", a [section] or a comment"));
        // The line is cut at its first "=", so a value may contain more of them: "user = a=b"
        // gives the key "user" and the value "a=b".
        const QString key = trimmed.left(equals).trimmed();
        const QString value = trimmed.mid(equals + 1).trimmed();
        if (key.isEmpty())
            return fail(lineNumber, QStringLiteral("a key is missing before \"=\""));
        if (section == Section::None)
            return fail(lineNumber, QStringLiteral("\"%1\" is outside any section").arg(key));
        if (seenKeys.contains(key))
            return fail(lineNumber, QStringLiteral("\"%1\" is given twice in this section").arg(key));
        seenKeys.insert(key);

        // These helpers are made anew for each line and take its key, value and number by
        // reference. They share one contract: nothing returned means the target was set, a Failure
        // means it was left as it was.
        const auto needBool = [&](bool& target) -> std::optional<Failure> {
            const auto parsed = ParseBool(value);
            if (!parsed)
                return Failure{lineNumber, QStringLiteral("%1 must be on or off, not \"%2\"").arg(key, value)};
            target = *parsed;
            return std::nullopt;
        };
        const auto needInt = [&](int& target, int low, int high) -> std::optional<Failure> {
            const auto parsed = ParseInt(value, low, high);
            if (!parsed)
                return Failure{lineNumber,
                               QStringLiteral("%1 must be a whole number from %2 to %3, not \"%4\"")
                                   .arg(key)
                                   .arg(low)
                                   .arg(high)
                                   .arg(value)};
            target = *parsed;
            return std::nullopt;
        };
        // The limits are compared in 64 bits and the target is an int, so an upper limit must fit
        // one. The largest in use, seven days, is 604'800'000 ms and well below 2'147'483'647.
        const auto needDuration = [&](int& target, qint64 lowMs, qint64 highMs) -> std::optional<Failure> {
            const auto parsed = ParseDurationMs(value);
            if (!parsed || *parsed < lowMs || *parsed > highMs)
                return Failure{lineNumber,
                               QStringLiteral("%1 must be a duration from %2 ms to %3 ms (\"250ms\", "
                                              "\"2s\", \"5min\"), not \"%4\"")
                                   .arg(key)
                                   .arg(lowMs)
                                   .arg(highMs)
                                   .arg(value)};
            target = int(*parsed);
            return std::nullopt;
        };
        // Refusing an empty value gives the later checks their footing: a text that is empty after
        // the loop belongs to a key that was not given.
        const auto needText = [&](QString& target) -> std::optional<Failure> {
            if (value.isEmpty())
                return Failure{lineNumber, QStringLiteral("%1 needs a value").arg(key)};
            target = value;
            return std::nullopt;
        };

        std::optional<Failure> failure;
        // Cleared by the last branch of a section's chain, when no key matched.
        bool known = true;
        switch (section) {
        case Section::Broker:
            if (key == u"host")
                failure = needText(config.brokerHost);
            else if (key == u"port")
                failure = needInt(config.brokerPort, 1, 65535);
            else if (key == u"tls")
                failure = needBool(config.tls);
            else if (key == u"ca-file")
                failure = needText(config.caFile);
            else if (key == u"cert-file")
                failure = needText(config.certFile);
            else if (key == u"key-file")
                failure = needText(config.keyFile);
            else if (key == u"key-password-file")
                failure = needText(config.keyPasswordFile);
            else if (key == u"key-password-env")
                failure = needText(config.keyPasswordEnv);
            else if (key == u"key-password-credential") {
                // ReadKeyPassword() uses this as a file name inside the credentials folder, so it
                // must stay a single name there.
                failure = needText(config.keyPasswordCredential);
                if (!failure && (value.contains(u'/') || value == u"." || value == u".."))
                    failure = Failure{lineNumber,
                                      QStringLiteral("key-password-credential must be a credential's name (as in "
                                                     "LoadCredential=), not a path: \"%1\"")
                                          .arg(value)};
            } else if (key == u"client-id") {
                failure = needText(config.clientId);
                // The limit is 230 bytes of UTF-8. MQTT obliges brokers to take 23 characters;
                // whether a longer id is accepted is up to the broker.
                if (!failure && value.toUtf8().size() > 23 * 10)
                    failure = Failure{lineNumber, QStringLiteral("client-id is too long")};
            } else if (key == u"user")
                failure = needText(config.user);
            else if (key == u"password-file")
                failure = needText(config.passwordFile);
            else if (key == u"password-env")
                failure = needText(config.passwordEnv);
            else if (key == u"password-credential") {
                failure = needText(config.passwordCredential);
                if (!failure && (value.contains(u'/') || value == u"." || value == u".."))
                    failure = Failure{lineNumber,
                                      QStringLiteral("password-credential must be a credential's name (as in "
                                                     "LoadCredential=), not a path: \"%1\"")
                                          .arg(value)};
            } else if (key == u"password")
                failure = Failure{lineNumber,
                                  QStringLiteral("the password is never written in this file: name a "
                                                 "file (password-file) or an environment variable "
                                                 "(password-env) that holds it")};
            else if (key == u"keepalive") {
                // A failed needDuration() leaves 0 here, which goes no further because the failure
                // ends the parsing. The division drops parts of a second, so "5500ms" becomes 5 s.
                // The upper limit gives 3600 s, which fits MQTT's 16-bit keep-alive field.
                int ms = 0;
                failure = needDuration(ms, 5000, 3'600'000);
                config.keepAliveS = ms / 1000;
            } else if (key == u"protocol") {
                if (value == u"5" || value == u"5.0")
                    config.mqtt5 = true;
                else if (value == u"3.1.1")
                    config.mqtt5 = false;
                else
                    failure = Failure{lineNumber, QStringLiteral("protocol must be 5 or 3.1.1, not \"%1\"").arg(value)};
            } else if (key == u"more-brokers") {
                // Each entry becomes one broker, in the order written: "west:1883, east:8883"
                // gives two. An entry must name its port, as none is assumed for it.
                for (const QString& item : value.split(u',', Qt::SkipEmptyParts)) {
                    const QString entry = item.trimmed();
                    // The last colon is the one before the port, so the colons inside a bracketed
                    // IPv6 address stay with the host. The brackets come off below.
                    const qsizetype colon = entry.lastIndexOf(u':');
                    // A position of 0 means an empty host and -1 means no colon at all; both leave
                    // the port empty, and the entry is refused below.
                    const auto port = colon > 0 ? ParseInt(entry.mid(colon + 1), 1, 65535) : std::nullopt;
                    QString host = colon > 0 ? entry.left(colon) : QString();
                    if (host.startsWith(u'[') && host.endsWith(u']'))
                        host = host.mid(1, host.size() - 2);
                    // The host is tested after its brackets are gone, which catches "[]:1883" as
                    // well.
                    if (!port || host.isEmpty() || host.contains(u' ')) {
                        failure = Failure{lineNumber,
                                          QStringLiteral("more-brokers must be HOST:PORT entries separated by "
                                                         "commas, not \"%1\"")
                                              .arg(entry)};
                        break;
                    }
                    config.moreBrokers.append({host, *port});
                }
                // Splitting skips empty parts, so an empty value or a lone comma never enters the
                // loop; this is where it is refused.
                if (!failure && config.moreBrokers.isEmpty())
                    failure = Failure{lineNumber, QStringLiteral("more-brokers needs a value")};
            } else
                known = false;
            break;
        case Section::Sparkplug: {
            SparkplugConfig& sp = config.sparkplug;
            // Takes the place of needText() for ids that become topic levels. IsGoodSparkplugId()
            // refuses the empty text, so an id that is empty after the loop was not given.
            const auto needId = [&](QString& target) -> std::optional<Failure> {
                if (!IsGoodSparkplugId(value))
                    return Failure{lineNumber,
                                   QStringLiteral("%1 must be UTF-8 text without \"+\", \"/\", \"#\" or control "
                                                  "characters, not \"%2\"")
                                       .arg(key, value)};
                target = value;
                return std::nullopt;
            };
            if (key == u"group-id")
                failure = needId(sp.groupId);
            else if (key == u"edge-node-id")
                failure = needId(sp.edgeNodeId);
            else if (key == u"primary-host")
                failure = needId(sp.primaryHost);
            else if (key == u"client-id")
                failure = needText(sp.clientId);
            else if (key == u"json")
                failure = needBool(sp.json);
            else if (key == u"data-qos")
                failure = needInt(sp.dataQos, 0, 1);
            else
                known = false;
            break;
        }
        case Section::Gateway:
            if (key == u"prefix") {
                failure = needText(config.prefix);
                if (!failure && !IsGoodPrefix(value))
                    failure = Failure{lineNumber,
                                      QStringLiteral("prefix \"%1\" must be topic levels without "
                                                     "\"+\", \"#\", empty levels or a leading or "
                                                     "trailing \"/\"")
                                          .arg(value)};
                // Brokers keep "$" topics for themselves ($SYS): readings published there go nowhere.
                else if (!failure && value.startsWith(u'$'))
                    failure = Failure{lineNumber,
                                      QStringLiteral("prefix \"%1\" must not begin with \"$\": brokers reserve "
                                                     "those topics for themselves and deliver no reading there")
                                          .arg(value)};
            } else if (key == u"qos")
                failure = needInt(config.qos, 0, 2);
            else if (key == u"publish-log")
                failure = needBool(config.publishLog);
            else if (key == u"allow-free-commands")
                failure = needBool(config.allowFreeCommands);
            else if (key == u"queue-limit") {
                // The limits are written as qint64 because 1 << 40 does not fit an int. "64K" is
                // 65536 bytes and just passes; "32K" is refused.
                const auto parsed = ParseSize(value);
                if (!parsed || *parsed < (qint64(64) << 10) || *parsed > (qint64(1) << 40))
                    failure = Failure{lineNumber,
                                      QStringLiteral("queue-limit must be a size from 64K to 1024G "
                                                     "(\"512M\", \"1G\"), not \"%1\"")
                                          .arg(value)};
                else
                    config.queueLimitBytes = *parsed;
            } else if (key == u"reply-timeout")
                failure = needDuration(config.replyTimeoutMs, 100, 600'000);
            else if (key == u"connect-timeout")
                failure = needDuration(config.connectTimeoutMs, 100, 600'000);
            else if (key == u"state-folder")
                failure = needText(config.stateFolder);
            else if (key == u"max-reading-rate")
                failure = needInt(config.maxReadingRate, 1, 100000);
            else if (key == u"backlog-rate")
                failure = needInt(config.backlogRate, 1, 10'000'000);
            else if (key == u"colour")
                failure = needBool(config.colour);
            else if (key == u"standards") {
                // Read now: a mistake in it refuses the configuration before any head is driven.
                failure = needText(config.standardsPath);
                // Skipped after an empty value, whose own message would otherwise be replaced by
                // one about a file that cannot be read.
                if (!failure) {
                    colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(value);
                    if (!file)
                        failure = Failure{lineNumber, QStringLiteral("standards: ") + file.error()};
                    else
                        config.standards = std::move(*file);
                }
            } else
                known = false;
            break;
        case Section::Head: {
            // The reference holds for this line: heads are appended by a header, and a header
            // never reaches the switch.
            HeadConfig& head = config.heads.last();
            if (key == u"address") {
                // An IPv6 address may come in brackets, as it is written before a port; the head gets it bare.
                const QString host
                    = value.startsWith(u'[') && value.endsWith(u']') ? value.mid(1, value.size() - 2) : value;
                // Brackets are for IPv6 alone. For "[press1]" the bare host differs from the value
                // and is no IPv6 address, so it is refused although "press1" by itself would do.
                if (!IsHeadHost(host) || (host != value && !IsIpv6Address(host)))
                    failure
                        = Failure{lineNumber,
                                  QStringLiteral("address must be a host name, an IPv4 or an IPv6 address, not \"%1\"")
                                      .arg(value)};
                head.address = host;
                headHasAddress = true;
            } else if (key == u"port") {
                // The flag says that the key was there, whether or not its value was good; a bad
                // value has its own message, which ends the parsing before finishHead() is asked.
                failure = needInt(head.port, 1, 65535);
                headHasPort = true;
            } else if (key == u"interval")
                failure = needDuration(head.intervalMs, 10, 86'400'000);
            else if (key == u"cleanliness") {
                // Off is stored as 0. A duration must be at least 1000 ms, so "0" is refused and
                // cannot be a second way of writing off; "no" and "false" are refused as well.
                if (value == u"off")
                    head.cleanlinessIntervalMs = 0;
                else
                    failure = needDuration(head.cleanlinessIntervalMs, 1000, 7 * 86'400'000);
            } else if (key == u"start-run")
                failure = needBool(head.startRunOnConnect);
            else if (key == u"max-reading-rate")
                failure = needInt(head.maxReadingRate, 1, 100000);
            else if (key == u"standard") {
                // The line is remembered because the name is looked up after the loop, when the
                // line being read is long gone.
                failure = needText(head.standard);
                head.standardLine = lineNumber;
            } else
                known = false;
            break;
        }
        case Section::Http:
            known
                = ParseHttpKey(config.http, key, value, lineNumber, needText, needBool, needInt, needDuration, failure);
            break;
        // Unreachable, since a key outside any section was refused above; it is here to complete
        // the switch.
        case Section::None:
            break;
        }
        // An unknown key stops the reading, so a misspelt setting is reported and does not quietly
        // leave its default in force.
        if (!known)
            return fail(lineNumber, QStringLiteral("unknown key \"%1\" in this section").arg(key));
        if (failure)
            return fail(failure->line, failure->reason);
    }
    // No header follows the last section, so a head at the end of the text is checked here.
    if (const auto failure = finishHead())
        return fail(failure->line, failure->reason);
    // The last line of the file (a final newline ends it, it does not start another).
    const int lastLine = int(lines.size()) - (text.endsWith(u'\n') ? 1 : 0);
    for (HeadConfig& head : config.heads)
        if (head.maxReadingRate < 0)
            head.maxReadingRate = config.maxReadingRate;
    // Points at the section's header, which is known; the checks below concern keys that may be
    // missing altogether and give the last line of the file.
    if (config.sparkplug.enabled && (config.sparkplug.groupId.isEmpty() || config.sparkplug.edgeNodeId.isEmpty()))
        return fail(sparkplugLine, QStringLiteral("[sparkplug] needs a group-id and an edge-node-id"));
    if (config.tls && config.caFile.isEmpty())
        return fail(lastLine, QStringLiteral("tls is on but no ca-file is given"));
    // The two must be both given or both absent, so from here on a cert-file speaks for the
    // key-file too.
    if (config.certFile.isEmpty() != config.keyFile.isEmpty())
        return fail(lastLine, QStringLiteral("a client certificate needs both cert-file and key-file"));
    if (!config.certFile.isEmpty() && !config.tls)
        return fail(lastLine, QStringLiteral("cert-file and key-file need tls = on"));
    // ReadKeyPassword() takes the first source it finds and would pass over a second one without a
    // word, so more than one is refused here.
    const int keyPasswordSources = int(!config.keyPasswordFile.isEmpty()) + int(!config.keyPasswordEnv.isEmpty())
        + int(!config.keyPasswordCredential.isEmpty());
    if (keyPasswordSources > 1)
        return fail(lastLine,
                    QStringLiteral("give one of key-password-file, key-password-credential or key-password-env"));
    if (keyPasswordSources > 0 && config.keyFile.isEmpty())
        return fail(lastLine, QStringLiteral("a key password is named but no key-file"));
    const int passwordSources = int(!config.passwordFile.isEmpty()) + int(!config.passwordEnv.isEmpty())
        + int(!config.passwordCredential.isEmpty());
    if (passwordSources > 1)
        return fail(lastLine, QStringLiteral("give one of password-file, password-credential or password-env"));
    // A user without a password is allowed; a password without a user is not.
    if (passwordSources > 0 && config.user.isEmpty())
        return fail(lastLine, QStringLiteral("a password is named but no user"));
    // Asked only when the section was written: its required keys are no concern of a configuration
    // without the face.
    if (config.http.enabled)
        if (const QString why = CheckHttpSection(config.http); !why.isEmpty())
            return fail(lastLine, why);
    // The standards section may come after the heads: their standards are looked up once all is read.
    for (HeadConfig& head : config.heads) {
        // A head without a standard has nothing to look up; with colour on it gets a colorimeter
        // of its own further down.
        if (head.standard.isEmpty())
            continue;
        if (!config.standards)
            return fail(head.standardLine,
                        QStringLiteral("standard \"%1\" needs a standards file ([gateway] standards = FILE)")
                            .arg(head.standard));
        if (!config.standards->find(head.standard)) {
            // The names the file does have go into the message, so a misspelt one can be put right
            // without opening that file.
            QStringList names;
            for (const colour::ColourStandard& each : config.standards->standards)
                names << each.name;
            return fail(head.standardLine,
                        QStringLiteral("%1 has no standard \"%2\" (it has: %3)")
                            .arg(config.standardsPath, head.standard, names.join(u", ")));
        }
    }
    if (config.colour)
        for (HeadConfig& head : config.heads) {
            // Each head gets a setup of its own, made last because it draws on the standards file
            // and on the head's standard, both checked by now.
            colour::ColourSetup setup;
            if (config.standards)
                setup.layout = config.standards->layout;
            if (!head.standard.isEmpty()) {
                // Neither dereference is tested, because the loop above has refused every head
                // whose standard has no file or is not in it. This must stay behind that loop.
                setup.standard = *config.standards->find(head.standard);
            } else {
                // Measured alone: the file's layout (or the default one) under the default illuminant.
                colour::Result<colour::Colorimeter> colorimeter
                    = colour::Colorimeter::make(setup.layout, setup.viewing);
                // The head's header line is given, as there is no single key to blame.
                if (!colorimeter)
                    return fail(head.line,
                                QStringLiteral("head \"%1\" has no colour: %2").arg(head.name, colorimeter.error()));
                setup.colorimeter = std::move(*colorimeter);
            }
            head.colour = std::move(setup);
        }
    return ConfigResult{config, {}};
}

// Gives a piece of JSON, not a document: a comma and then the members, to be put into a reading's
// object after at least one member and before its closing brace.
QByteArray ColourJsonFields(const colour::ColourSetup& setup, const QList<MeasurementValue>& values)
{
    QJsonObject fields;
    colour::AddColourJson(fields, setup, colour::ColourOfReading(setup, values));
    // The object's members without its braces, to follow the reading's own.
    const QByteArray json = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    // Drops the first and last character: {"a":1} has 7, the 5 from position 1 are "a":1, and the
    // comma goes in front. This counts on AddColourJson() having added at least one member; an
    // empty object would leave the comma alone.
    return ',' + json.mid(1, json.size() - 2);
}

ConfigResult LoadConfig(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ConfigResult{std::nullopt,
                            QStringLiteral("%1:0: cannot read the file: %2").arg(path, file.errorString())};
    // Asked before readAll(), so that a huge file named by mistake is not loaded into memory.
    // Exactly 4 MiB still passes.
    if (file.size() > 4 * 1024 * 1024)
        return ConfigResult{std::nullopt, QStringLiteral("%1:0: the file is larger than 4 MiB").arg(path)};
    const QByteArray bytes = file.readAll();
    const QString text = QString::fromUtf8(bytes);
    // Decoding puts a replacement character where bytes are not valid UTF-8, so encoding the text
    // again gives other bytes than were read. Comparing the two finds the damage without a decoder
    // of its own.
    if (text.toUtf8() != bytes) {
        // The line of the first byte that is not UTF-8.
        const QStringList lines = QString::fromLatin1(bytes).split(u'\n');
        // Latin-1 maps each byte to one character and back, so every line can be restored byte for
        // byte and put to the same test. Splitting at line feeds cuts no valid character, since
        // that byte does not occur inside a longer UTF-8 sequence.
        for (int i = 0; i < lines.size(); ++i)
            if (QString::fromUtf8(lines[i].toLatin1()).toUtf8() != lines[i].toLatin1())
                return ConfigResult{std::nullopt, QStringLiteral("%1:%2: the line is not UTF-8").arg(path).arg(i + 1)};
    }
    return ParseConfig(text, path);
}

namespace {

// The first line of a password file; the line ends are not part of the password.
QString ReadPasswordFile(const QString& path, const QString& what, QString* error)
{
    // `error` is written on failure and otherwise left alone, so callers hand in an empty string
    // and look at it afterwards.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the %1 %2: %3").arg(what, path, file.errorString());
        return {};
    }
    // Reads up to 4096 bytes of the first line and ignores the lines after it. The loop takes off
    // "\n" as well as "\r\n"; spaces stay, as they may belong to the password.
    QByteArray first = file.readLine(4096);
    while (first.endsWith('\n') || first.endsWith('\r'))
        first.chop(1);
    if (first.isEmpty())
        *error = QStringLiteral("the %1 %2 is empty: the broker would be asked with no password").arg(what, path);
    return QString::fromUtf8(first);
}

} // namespace

// Takes the first source that is named: file, credential, then environment variable. ParseConfig()
// has made sure there is one at most. With none named the result is empty and `error` untouched,
// so an empty password alone does not mean failure. `error` must point to a string; `warning` may
// be null.
QString ReadPassword(const GatewayConfig& config, QString* error, QString* warning)
{
    if (!config.passwordFile.isEmpty()) {
        struct stat status {};
        const QByteArray path = QFile::encodeName(config.passwordFile);
        // Tests the read bit for users outside the owner and group: mode 0644 has it, 0640 does
        // not. This is a warning only, and the password is read all the same. When stat() fails
        // nothing is said here, as opening the file below gives the reason.
        if (warning && ::stat(path.constData(), &status) == 0 && (status.st_mode & S_IROTH))
            *warning = QStringLiteral("the password file %1 can be read by every user of this machine: make it "
                                      "readable by its owner only (chmod 600), or give it as a systemd credential "
                                      "(password-credential)")
                           .arg(config.passwordFile);
        return ReadPasswordFile(config.passwordFile, QStringLiteral("password file"), error);
    }
    if (!config.passwordCredential.isEmpty()) {
        // systemd sets this variable for a service that was given credentials; each one is a file
        // in that folder under the credential's name.
        const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
        if (folder.isEmpty()) {
            *error = QStringLiteral("password-credential names the credential %1, but no credentials were passed "
                                    "($CREDENTIALS_DIRECTORY is not set: LoadCredential=%1 in the unit gives it)")
                         .arg(config.passwordCredential);
            return {};
        }
        return ReadPasswordFile(QDir(folder).filePath(config.passwordCredential), QStringLiteral("credential"), error);
    }
    if (!config.passwordEnv.isEmpty()) {
        // Kept in a variable because the calls below use the pointer to its bytes, which would
        // dangle if the array were a temporary of an earlier statement.
        const QByteArray name = config.passwordEnv.toLocal8Bit();
        if (!qEnvironmentVariableIsSet(name.constData())) {
            *error = QStringLiteral("the environment variable %1 that should hold the password is not set")
                         .arg(config.passwordEnv);
            return {};
        }
        const QString password = qEnvironmentVariable(name.constData());
        // An empty variable and one that is not set get different messages, since the remedy
        // differs. The value is taken whole, with no line end removed as from a file.
        if (password.isEmpty())
            *error = QStringLiteral("the environment variable %1 that should hold the password is empty")
                         .arg(config.passwordEnv);
        return password;
    }
    return {};
}

// The file and the credential both come down to a path that is read at the end; the environment
// variable returns at once. With no source named the result is empty and `error` untouched, as for
// a key without a passphrase.
QString ReadKeyPassword(const GatewayConfig& config, QString* error)
{
    QString path;
    if (!config.keyPasswordFile.isEmpty()) {
        path = config.keyPasswordFile;
    } else if (!config.keyPasswordCredential.isEmpty()) {
        const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
        if (folder.isEmpty()) {
            *error = QStringLiteral("key-password-credential names the credential %1, but no credentials were passed "
                                    "($CREDENTIALS_DIRECTORY is not set: LoadCredential=%1 in the unit gives it)")
                         .arg(config.keyPasswordCredential);
            return {};
        }
        path = QDir(folder).filePath(config.keyPasswordCredential);
    } else if (!config.keyPasswordEnv.isEmpty()) {
        const QByteArray name = config.keyPasswordEnv.toLocal8Bit();
        const QString password = qEnvironmentVariable(name.constData());
        // qEnvironmentVariable() gives an empty text for a variable that is not set too, so the
        // message asks again which of the two it was.
        if (password.isEmpty())
            *error = QStringLiteral("the environment variable %1 that should hold the client key's password is %2")
                         .arg(config.keyPasswordEnv,
                              qEnvironmentVariableIsSet(name.constData()) ? QStringLiteral("empty")
                                                                          : QStringLiteral("not set"));
        return password;
    } else {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the client key's password from %1: %2").arg(path, file.errorString());
        return {};
    }
    // The same rule as for the broker's password: the first line counts, without its line end.
    QByteArray first = file.readLine(4096);
    while (first.endsWith('\n') || first.endsWith('\r'))
        first.chop(1);
    if (first.isEmpty())
        *error = QStringLiteral("the file %1 that should hold the client key's password is empty").arg(path);
    return QString::fromUtf8(first);
}

// Gives the reason for the first file that cannot be opened, or "". Opening is the whole test:
// whether the contents are a certificate or a matching key is not looked at.
QString CheckTlsFiles(const GatewayConfig& config)
{
    if (!config.tls)
        return {};
    // The pairs point at the configuration's own strings and copy nothing, which holds because
    // `config` outlives the loop.
    const std::pair<const QString*, const char*> files[]
        = {{&config.certFile, "client certificate file"}, {&config.keyFile, "client key file"}};
    for (const auto& [path, what] : files) {
        // Client certificates are optional, so an empty path means there is nothing to check.
        if (path->isEmpty())
            continue;
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the %1 %2: %3").arg(QLatin1String(what), *path, file.errorString());
    }
    return {};
}

QString ReadHttpSecret(const HttpConfig& http, QString* error, QString* warning)
{
    // The broker's way of reading its password, with [http]'s names and words of its own.
    GatewayConfig names;
    // Only these three fields are filled in, and ReadPassword() looks at no others. With all of
    // them empty the secret is empty and no error is given.
    names.passwordFile = http.secretFile;
    names.passwordCredential = http.secretCredential;
    names.passwordEnv = http.secretEnv;
    QString why;
    QString secret = ReadPassword(names, &why, warning);
    // The replacements here and below match phrases of ReadPassword() and ReadPasswordFile() word
    // for word. Rewording a message there without changing it here would let the broker's words
    // through in a message about [http].
    if (warning && !warning->isEmpty())
        warning->replace(QStringLiteral("password-credential"), QStringLiteral("secret-credential"))
            .replace(QStringLiteral("the password file"), QStringLiteral("the HTTP secret file"));
    if (!why.isEmpty()) {
        why.replace(QStringLiteral(": the broker would be asked with no password"),
                    QStringLiteral(": the HTTP face would take no secret"));
        // So "the environment variable X that should hold the password is not set" reaches the
        // user as "[http] the environment variable X that should hold the HTTP secret is not set".
        why.replace(QStringLiteral("that should hold the password"),
                    QStringLiteral("that should hold the HTTP secret"));
        why.replace(QStringLiteral("password-credential names"), QStringLiteral("secret-credential names"));
        *error = QStringLiteral("[http] ") + why;
        // After an error no secret is handed on, so the caller gets either a secret or a reason.
        return {};
    }
    return secret;
}

// The same machine and folder give the same id at every start, so the broker meets a client it
// knows. Moving the state folder changes the id.
QString DefaultClientId(const QString& stateFolder)
{
    // The machine's id names the machine (the host name may be shared by cloned images); the state folder
    // tells two gateways of one machine apart. 23 characters, the most every broker must take.
    QByteArray machine = QSysInfo::machineUniqueId();
    // Some systems offer no machine id; the host name then stands in for it.
    if (machine.isEmpty())
        machine = QSysInfo::machineHostName().toUtf8();
    // Made absolute, so that a relative and a full spelling of one folder lead to the same id.
    const QByteArray folder = QFile::encodeName(QDir(stateFolder).absolutePath());
    // The line feed keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
    // hash alike.
    const QByteArray digest = QCryptographicHash::hash(machine + '\n' + folder, QCryptographicHash::Sha256);
    // The prefix has 8 characters and 15 hex digits follow, 23 in all. Those digits are 60 bits of
    // the digest, enough to make two equal ids very unlikely.
    return QStringLiteral("drav-gw-") + QString::fromLatin1(digest.toHex().left(15));
}

} // namespace drav::gateway
