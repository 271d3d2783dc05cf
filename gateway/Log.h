// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdio>

namespace drav::gateway {

// One line on standard error, where systemd's journal takes it.
inline void Log(const QString& text)
{
    std::fprintf(stderr, "drav-gateway: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace drav::gateway
