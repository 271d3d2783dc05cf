// SPDX-License-Identifier: MIT
#include "gateway/Reload.h"

#include <QHash>

namespace drav::gateway {

namespace {

// Settings of a head that its connection depends on: a change reconnects it.
bool NeedsReconnect(const HeadConfig& a, const HeadConfig& b)
{
    // A head that differs here goes to `reconnected` alone, even when its interval changed too: a
    // new port together with a new intervalMs gives one entry there and none in `retimed`, as the
    // new connection takes the whole new HeadConfig.
    return a.address != b.address || a.port != b.port || a.cleanlinessIntervalMs != b.cleanlinessIntervalMs
        || a.startRunOnConnect != b.startRunOnConnect;
}

// Settings the running connection takes as they are.
bool NeedsRetime(const HeadConfig& a, const HeadConfig& b)
{
    // Asked after NeedsReconnect() has said no. A head that differs in some other field still
    // counts as unchanged in the plan, but its new values reach the gateway through
    // `applied.heads`.
    return a.intervalMs != b.intervalMs || a.maxReadingRate != b.maxReadingRate;
}

QString Names(const QStringList& names)
{
    return names.join(QStringLiteral(", "));
}

QStringList NamesOf(const QList<HeadConfig>& heads)
{
    QStringList names;
    for (const HeadConfig& head : heads)
        names << head.name;
    return names;
}

} // namespace

// Heads are matched by name alone, so a renamed head shows up as one removed and one added, even
// at the same address. Both configurations are left untouched; the result is built in `plan`.
ReloadPlan PlanReload(const GatewayConfig& running, const GatewayConfig& next)
{
    ReloadPlan plan;
    // The maps hold pointers into the two `heads` lists, which must stay unmodified for the length
    // of this call.
    QHash<QString, const HeadConfig*> before;
    for (const HeadConfig& head : running.heads)
        before.insert(head.name, &head);
    QHash<QString, const HeadConfig*> after;
    for (const HeadConfig& head : next.heads) {
        after.insert(head.name, &head);
        // A name the running configuration lacks gives a null pointer here, which is what marks
        // the head as added.
        const HeadConfig* old = before.value(head.name);
        if (!old)
            plan.added << head;
        else if (NeedsReconnect(*old, head))
            plan.reconnected << head;
        else if (NeedsRetime(*old, head))
            plan.retimed << head;
        else
            plan.unchanged << head.name;
    }
    // This needs `after` complete, hence a second pass once the new heads have been sorted.
    for (const HeadConfig& head : running.heads)
        if (!after.contains(head.name))
            plan.removed << head.name;

    // The broker connection, the topics, the queue and the heads' reply limits are set up once: changing
    // them under running heads and queued readings is left to a restart.
    const auto restart = [&](bool changed, const char* name) {
        if (changed)
            plan.needRestart << QString::fromLatin1(name);
    };
    // `applied` keeps the running value of these settings, so a change that waits for a restart is
    // reported again on each later reload until the gateway restarts or the file is put back.
    restart(running.brokerHost != next.brokerHost, "[broker] host");
    restart(running.brokerPort != next.brokerPort, "[broker] port");
    restart(running.tls != next.tls, "[broker] tls");
    restart(running.caFile != next.caFile, "[broker] ca-file");
    restart(running.certFile != next.certFile, "[broker] cert-file");
    restart(running.keyFile != next.keyFile, "[broker] key-file");
    restart(running.keyPasswordFile != next.keyPasswordFile, "[broker] key-password-file");
    restart(running.keyPasswordCredential != next.keyPasswordCredential, "[broker] key-password-credential");
    restart(running.keyPasswordEnv != next.keyPasswordEnv, "[broker] key-password-env");
    restart(running.clientId != next.clientId, "[broker] client-id");
    restart(running.user != next.user, "[broker] user");
    restart(running.passwordFile != next.passwordFile, "[broker] password-file");
    restart(running.passwordEnv != next.passwordEnv, "[broker] password-env");
    restart(running.passwordCredential != next.passwordCredential, "[broker] password-credential");
    restart(running.keepAliveS != next.keepAliveS, "[broker] keepalive");
    restart(running.prefix != next.prefix, "[gateway] prefix");
    restart(running.queueLimitBytes != next.queueLimitBytes, "[gateway] queue-limit");
    restart(running.replyTimeoutMs != next.replyTimeoutMs, "[gateway] reply-timeout");
    restart(running.connectTimeoutMs != next.connectTimeoutMs, "[gateway] connect-timeout");
    restart(running.stateFolder != next.stateFolder, "[gateway] state-folder");
    restart(running.mqtt5 != next.mqtt5, "[broker] protocol");
    restart(running.moreBrokers != next.moreBrokers, "[broker] more-brokers");
    // The Sparkplug face and the HTTP face are set up once with their connection and their listener.
    const SparkplugConfig& sp = running.sparkplug;
    const SparkplugConfig& nsp = next.sparkplug;
    // The section is reported as one entry, however many of its fields differ.
    restart(sp.enabled != nsp.enabled || sp.groupId != nsp.groupId || sp.edgeNodeId != nsp.edgeNodeId
                || sp.primaryHost != nsp.primaryHost || sp.clientId != nsp.clientId || sp.json != nsp.json
                || sp.dataQos != nsp.dataQos,
            "[sparkplug]");
    const HttpConfig& http = running.http;
    const HttpConfig& nhttp = next.http;
    restart(http.enabled != nhttp.enabled || http.address != nhttp.address || http.port != nhttp.port
                || http.tls != nhttp.tls || http.certFile != nhttp.certFile || http.keyFile != nhttp.keyFile
                || http.user != nhttp.user || http.secretFile != nhttp.secretFile || http.secretEnv != nhttp.secretEnv
                || http.secretCredential != nhttp.secretCredential || http.commands != nhttp.commands
                || http.healthGraceMs != nhttp.healthGraceMs,
            "[http]");

    // Starting from the running values means that a setting not copied below stays as it is. A new
    // setting therefore needs a line here to take effect on reload, or a restart() line above to
    // be reported.
    plan.applied = running;
    // The whole new list is taken, unchanged heads included, because they may differ in fields
    // that the comparisons above do not look at.
    plan.applied.heads = next.heads;
    // Read where they are used: the next publish, log line, command or reading takes them.
    plan.applied.qos = next.qos;
    plan.applied.publishLog = next.publishLog;
    plan.applied.allowFreeCommands = next.allowFreeCommands;
    plan.applied.maxReadingRate = next.maxReadingRate;
    plan.applied.standardsPath = next.standardsPath;
    plan.applied.standards = next.standards;
    plan.applied.colour = next.colour;
    plan.applied.backlogRate = next.backlogRate;
    return plan;
}

// Two added heads, one removed and three untouched give "2 added (c, d), 1 removed (b), 3
// unchanged". Empty groups are left out.
QString DescribePlan(const ReloadPlan& plan)
{
    QStringList parts;
    // The text and the names are filled in by one arg() call, so a head name that contains
    // something like "%2" is not taken for a placeholder.
    const auto part = [&](const QStringList& names, const char* what) {
        if (!names.isEmpty())
            parts << QStringLiteral("%1 %2 (%3)").arg(names.size()).arg(QLatin1String(what), Names(names));
    };
    part(NamesOf(plan.added), "added");
    part(plan.removed, "removed");
    part(NamesOf(plan.reconnected), "reconnected");
    part(NamesOf(plan.retimed), "re-timed");
    // Unchanged heads are counted without their names, which keeps the line short for a large
    // fleet.
    if (!plan.unchanged.isEmpty())
        parts << QStringLiteral("%1 unchanged").arg(plan.unchanged.size());
    // Reached when neither configuration has a head, since any head of either one lands in one of
    // the five lists.
    if (parts.isEmpty())
        return QStringLiteral("no head");
    return parts.join(QStringLiteral(", "));
}

} // namespace drav::gateway
