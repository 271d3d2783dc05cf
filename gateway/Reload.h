// SPDX-License-Identifier: MIT
#pragma once

#include "gateway/GatewayConfig.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace drav::gateway {

// What a configuration read again changes in a running gateway: a pure comparison of the running
// configuration with the new one, so that the gateway touches only the heads that changed.
struct ReloadPlan {
    QList<HeadConfig> added;
    QStringList removed;
    // Heads whose address, port, cleanliness interval or run-on-connect changed: their connection is closed
    // (remote mode off) and made again with the new settings.
    QList<HeadConfig> reconnected;
    // Heads whose interval or reading rate changed: applied to the running connection.
    QList<HeadConfig> retimed;
    QStringList unchanged;
    // "[section] key" of each setting that changed but is only taken at the next start; the running value
    // is kept.
    QStringList needRestart;
    // The configuration the gateway runs after the reload: the new heads and the settings it can take
    // while running, the running values of the rest.
    GatewayConfig applied;
};

ReloadPlan PlanReload(const GatewayConfig& running, const GatewayConfig& next);

// "2 heads added (c, d), 1 removed (b), ...": a line for the log.
QString DescribePlan(const ReloadPlan& plan);

} // namespace drav::gateway
