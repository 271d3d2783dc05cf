// SPDX-License-Identifier: MIT
#include "engine/HeadAddress.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace drav {

namespace {

// Splits a text such as "host:port" into its two parts and checks them by form alone, with no name
// lookup. ParseHeadAddress() tells bracketed, bare IPv6 and other hosts apart by the leading
// bracket and the number of colons. The port is checked after the host, so a text with both wrong
// reports the host. HeadAddressText() goes the other way.
bool IsIpv4Address(const QString& host)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, host.toLatin1().constData(), &parsed) == 1;
}

// DNS limits a name to 253 characters and a label to 63. The split keeps empty labels, so "a..b"
// and a name ending in a dot are refused.
bool IsHostName(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(u'.');
    for (const QString& label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        // isDigit() also accepts digits of other scripts; the 0x7F test shuts those out.
        for (const QChar c : label)
            if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-')
                || c.unicode() > 0x7F)
                return false;
    }
    // No top-level label is all digits: such a text is an address with a typing error, not a name.
    bool allDigits = true;
    for (const QChar c : labels.last())
        allDigits = allDigits && c >= u'0' && c <= u'9';
    return !allDigits;
}

// Writes `port` only on success, so the caller's default survives a failure. The range is checked
// before narrowing to int: 65536 is refused, not wrapped.
bool ReadPort(const QString& text, int& port)
{
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok || number < 1 || number > 65535)
        return false;
    port = int(number);
    return true;
}

} // namespace

bool IsIpv6Address(const QString& host)
{
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, host.toLatin1().constData(), &parsed) == 1;
}

bool IsHeadHost(const QString& host)
{
    // toLatin1() would turn a character above U+00FF into '?', which no check below lets through.
    return IsIpv4Address(host) || IsIpv6Address(host) || IsHostName(host);
}

std::optional<HeadAddress> ParseHeadAddress(const QString& text, int defaultPort, QString* why)
{
    const auto fail = [why](const QString& reason) -> std::optional<HeadAddress> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    HeadAddress address;
    address.port = defaultPort;
    QString portText;
    bool hasPort = false;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return fail(QStringLiteral("\"%1\" has no \"]\" after the IPv6 address").arg(text));
        // For "[::1]:4001" the bracket closes at index 4, so the host is the 3 characters "::1"
        // and the rest is ":4001".
        address.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return fail(QStringLiteral("\"%1\": only \":PORT\" may follow \"]\"").arg(text));
            portText = rest.mid(1);
            hasPort = true;
        }
        if (!IsIpv6Address(address.host))
            return fail(QStringLiteral("\"%1\" is not an IPv6 address").arg(address.host));
    } else if (text.count(u':') > 1) {
        // Several colons without brackets: an IPv6 address on its own; with a port it needs brackets.
        address.host = text;
        if (!IsIpv6Address(address.host))
            return fail(QStringLiteral("\"%1\" is not an IPv6 address (write an IPv6 address with a port as "
                                       "[ADDRESS]:PORT)")
                            .arg(text));
    } else {
        const qsizetype colon = text.indexOf(u':');
        address.host = colon >= 0 ? text.left(colon) : text;
        if (colon >= 0) {
            portText = text.mid(colon + 1);
            hasPort = true;
        }
        if (!IsIpv4Address(address.host) && !IsHostName(address.host))
            return fail(QStringLiteral("\"%1\" is neither a host name nor an IPv4 or IPv6 address").arg(address.host));
    }
    // A separate flag tells "head", which keeps the default port, from "head:", whose empty port
    // text is refused.
    if (hasPort && !ReadPort(portText, address.port))
        return fail(QStringLiteral("the port must be a number from 1 to 65535; \"%1\" is not").arg(portText));
    return address;
}

QString HeadAddressText(const QString& host, int port)
{
    // Only an IPv6 host contains colons; without brackets its last group could not be told from
    // the port.
    if (host.contains(u':'))
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace drav
