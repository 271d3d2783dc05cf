// SPDX-License-Identifier: MIT
#include "protocol/SystemError.h"

#include <cstring>

QString SystemErrorText(int error)
{
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text) + QStringLiteral(".");
}
