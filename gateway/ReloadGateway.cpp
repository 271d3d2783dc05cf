// SPDX-License-Identifier: MIT
// The gateway's reload: the configuration read again is compared with the running one (Reload.h) and only
// the heads that changed are touched.
#include "gateway/Gateway.h"
#include "gateway/Log.h"
#include "gateway/Reload.h"

#include <QTimer>

#include <algorithm>

namespace drav::gateway {

QStringList Gateway::headNames() const
{
    QStringList names;
    for (const auto& head : m_heads)
        names << head->config.name;
    return names;
}

bool Gateway::reloadFrom(const QString& path)
{
    const ConfigResult loaded = LoadConfig(path);
    if (!loaded.config) {
        m_reloadError = loaded.error;
        Log(QStringLiteral("reload refused, the running configuration is kept: %1").arg(loaded.error));
        return false;
    }
    reload(*loaded.config);
    return m_reloadError.isEmpty();
}

void Gateway::reload(const GatewayConfig& config)
{
    if (m_stopping) {
        m_reloadError = QStringLiteral("the gateway is stopping");
        Log(QStringLiteral("reload refused: the gateway is stopping"));
        return;
    }
    m_reloadError.clear();
    // The heads that run or wait for their old connection to close are the running configuration.
    GatewayConfig running = m_config;
    running.heads.clear();
    for (const auto& head : m_heads)
        running.heads << head->config;
    for (const auto& [name, deferred] : m_deferred)
        running.heads << deferred;
    const ReloadPlan plan = PlanReload(running, config);
    Log(QStringLiteral("reload: %1").arg(DescribePlan(plan)));
    for (const QString& key : plan.needRestart)
        Log(QStringLiteral("reload: %1 changed; it takes effect when the gateway is started again, the running "
                           "value is kept until then")
                .arg(key));
    m_config = plan.applied;

    const auto take = [this](const QString& name) {
        const auto it
            = std::find_if(m_heads.begin(), m_heads.end(), [&](const auto& head) { return head->config.name == name; });
        std::unique_ptr<Head> head;
        if (it != m_heads.end()) {
            head = std::move(*it);
            m_heads.erase(it);
        }
        return head;
    };
    for (const QString& name : plan.removed) {
        m_deferred.erase(name);
        if (std::unique_ptr<Head> head = take(name))
            teardownHead(std::move(head));
    }
    for (const HeadConfig& headConfig : plan.reconnected) {
        if (std::unique_ptr<Head> head = take(headConfig.name))
            teardownHead(std::move(head));
        addHead(headConfig);
    }
    // The new values of every head that stays (colour, standards, the lines of messages); the interval
    // re-times the running read timer, the rate bounds the running connection's readings.
    for (const HeadConfig& headConfig : config.heads) {
        Head* head = m_byName.value(headConfig.name);
        if (!head || head->driver == nullptr)
            continue;
        if (m_deferred.count(headConfig.name))
            continue;
        const bool retime = head->config.intervalMs != headConfig.intervalMs;
        const bool rate = head->config.maxReadingRate != headConfig.maxReadingRate;
        head->config = headConfig;
        if (retime)
            head->readTimer->setInterval(headConfig.intervalMs);
        if (rate)
            head->driver->setReadingRate(headConfig.maxReadingRate);
    }
    for (const auto& [name, deferred] : m_deferred)
        if (auto it = std::find_if(config.heads.begin(), config.heads.end(),
                                   [&](const HeadConfig& head) { return head.name == name; });
            it != config.heads.end())
            m_deferred[name] = *it;
    for (const HeadConfig& headConfig : plan.added)
        addHead(headConfig);

    QList<QByteArray> shares;
    for (const HeadConfig& headConfig : config.heads)
        shares << headConfig.name.toUtf8();
    m_queue.reshare(shares);
    writeSeqFile();
    if (config.heads.isEmpty())
        Log(QStringLiteral("no [head NAME] section in the configuration: connected to nothing, waiting"));
}

void Gateway::addHead(const HeadConfig& config)
{
    if (m_stopping)
        return;
    // The same head at the same place must not see the new connection's remote-mode frame before the old
    // one's remote-mode-off: it starts once the old connection has closed.
    const bool closing = std::any_of(m_retiring.begin(), m_retiring.end(),
                                     [&](const auto& head) { return head->config.name == config.name; });
    if (closing) {
        m_deferred[config.name] = config;
        return;
    }
    m_deferred.erase(config.name);
    auto head = std::make_unique<Head>();
    head->config = config;
    if (const auto it = m_otherSeqs.find(config.name); it != m_otherSeqs.end()) {
        head->nextSeq = it->second;
        m_otherSeqs.erase(it);
    }
    Head* h = head.get();
    m_byName.insert(config.name, h);
    m_heads.push_back(std::move(head));
    // Its reserve of sequence numbers is on disk before its first reading.
    writeSeqFile();
    setupHead(*h);
}

void Gateway::teardownHead(std::unique_ptr<Head> head)
{
    Head* h = head.get();
    if (m_byName.value(h->config.name) == h)
        m_byName.remove(h->config.name);
    m_otherSeqs[h->config.name] = h->nextSeq;
    // Nothing of the fleet's reaches the head any more: no reading, no reconnect, no status.
    delete h->readTimer;
    h->readTimer = nullptr;
    delete h->cleanTimer;
    h->cleanTimer = nullptr;
    delete h->reconnectTimer;
    h->reconnectTimer = nullptr;
    h->forgetRead();
    disconnect(h->driver, nullptr, this, nullptr);
    connect(
        h->driver, &HeadDriver::closed, this, [this, h] { finishTeardown(h); }, Qt::QueuedConnection);
    m_retiring.push_back(std::move(head));
    h->driver->closeGracefully();
}

void Gateway::finishTeardown(Head* head)
{
    const auto it = std::find_if(m_retiring.begin(), m_retiring.end(),
                                 [head](const auto& retiring) { return retiring.get() == head; });
    if (it == m_retiring.end())
        return;
    std::unique_ptr<Head> owned = std::move(*it);
    m_retiring.erase(it);
    const QString name = owned->config.name;
    // The driver goes before the head: what it still finishes refers to the head.
    delete owned->driver;
    owned->driver = nullptr;
    const bool configured = std::any_of(m_config.heads.begin(), m_config.heads.end(),
                                        [&](const HeadConfig& config) { return config.name == name; });
    if (!configured) {
        Log(QStringLiteral("%1: removed from the configuration: out of remote mode and closed").arg(name));
        setStatus(*owned, QStringLiteral("removed"));
    } else if (m_stopping && !m_byName.contains(name)) {
        // Stopped while it waited to connect again: it does not start, and its status says so.
        setStatus(*owned, QStringLiteral("stopped"));
    }
    owned.reset();
    if (const auto deferred = m_deferred.find(name); deferred != m_deferred.end()) {
        const HeadConfig config = deferred->second;
        m_deferred.erase(deferred);
        addHead(config);
    }
    checkStopped();
}

} // namespace drav::gateway
