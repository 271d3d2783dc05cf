// SPDX-License-Identifier: MIT
#include "engine/Exchange.h"

namespace drav {

QString MeasurementPrefix()
{
    return QString::asprintf("%c1120H", 1);
}

QString OutcomeName(Exchange::Outcome outcome)
{
    switch (outcome) {
    case Exchange::Outcome::Replied:
        return QStringLiteral("replied");
    case Exchange::Outcome::TimedOut:
        return QStringLiteral("timed out");
    case Exchange::Outcome::ConnectionEnded:
        return QStringLiteral("connection ended");
    case Exchange::Outcome::SendFailed:
        return QStringLiteral("send failed");
    }
    return {};
}

} // namespace drav
