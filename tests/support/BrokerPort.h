// SPDX-License-Identifier: MIT
#pragma once

#include "sim/LoopbackPeer.h"

#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brokerport {

// A port for a broker below the kernel's ephemeral range, where every test's port-0 socket lands: a test
// of another suite that stops its broker and starts it again on its port (run at the same time by ctest -j)
// never finds this broker there, nor its subscriber this broker in the meantime.
inline int BrokerPort()
{
    int low = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly))
        low = qMax(2048, range.readAll().simplified().split(' ').value(0).toInt());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 1024 + int(QRandomGenerator::global()->bounded(low - 1024));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    const drav::sim::LoopbackListener listener = drav::sim::ListenOnLoopback(1);
    ::close(listener.fd);
    return listener.port;
}

} // namespace brokerport
