// SPDX-License-Identifier: MIT
#pragma once
// What the single head and the fleet share about their sockets: the address they listen on (a test peer
// stays on 127.0.0.0/8 unless asked otherwise), a socket call's failure as text, and a peer as text.

#include "sim/HeadOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace drav::sim {

// Fills `address` (family and IPv4 address; the port is the caller's) from the options; the reason when
// the address is no IPv4 address or lies outside 127.0.0.0/8 without --any-address, else empty.
inline std::string ListenAddress(const Options& options, sockaddr_in& address)
{
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1)
        return options.address + " is not an IPv4 address";
    if (!options.anyAddress && (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        return "refusing " + options.address + ", which is outside 127.0.0.0/8 (use --any-address)";
    return {};
}

// "what: <the system's text for errno>".
inline std::string SystemError(const std::string& what)
{
    std::array<char, 256> text{};
    return what + ": " + strerror_r(errno, text.data(), text.size());
}

inline std::string PeerText(const sockaddr_in& peer)
{
    std::array<char, INET_ADDRSTRLEN> address{};
    inet_ntop(AF_INET, &peer.sin_addr, address.data(), address.size());
    return std::string(address.data()) + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace drav::sim
