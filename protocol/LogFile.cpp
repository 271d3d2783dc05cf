// SPDX-License-Identifier: MIT
#include "protocol/LogFile.h"

namespace drav {

// Frames the view's text as one log block, then narrows it to bytes and expands its line feeds.
QByteArray LogBlockBytes(const QString& viewText, const QString& date)
{
    // Each arg() fills only its own literal, so a "%1" inside viewText stays as it is.
    const QString text
        = QStringLiteral("\r\n\r\n<------------------Start Of Log -%1 -------------------------->\r\n").arg(date)
        + viewText
        + QStringLiteral("<-------------------------End Of Log -%1 ------------------------->\r\n").arg(date);
    const QByteArray latin1 = text.toLatin1();
    QByteArray bytes;
    // One extra byte per line feed: the exact final size.
    bytes.reserve(latin1.size() + latin1.count('\n'));
    for (const char c : latin1) {
        if (c == '\n')
            bytes.append('\r');
        bytes.append(c);
    }
    return bytes;
}

} // namespace drav
