// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

namespace drav {

// Where a head is reached: a host name, an IPv4 address or an IPv6 address (without brackets), and a port.
struct HeadAddress {
    QString host;
    int port = 0;
};

// The host is an IPv4 or IPv6 address, or a host name: dot-separated labels of letters, digits and
// hyphens (1 to 63 characters, no hyphen at either end), at most 253 characters, whose last label is not
// all digits (so "10.0.0.256" is a mistyped address, not a name to look up).
bool IsHeadHost(const QString& host);
bool IsIpv6Address(const QString& host);

// "host:port", "[v6addr]:port" or "v4:port"; without ":port" the port is `defaultPort`. An IPv6 address
// without brackets is taken whole, with no port. Empty, with `why` set, when the text is none of these.
std::optional<HeadAddress> ParseHeadAddress(const QString& text, int defaultPort, QString* why);

// "host:port", with an IPv6 address in brackets: the form ParseHeadAddress() reads back.
QString HeadAddressText(const QString& host, int port);

} // namespace drav
