// SPDX-License-Identifier: MIT
#pragma once

#include "colour/ReadingColour.h"
#include "colour/Standards.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace drav::gateway {

// One head of the fleet, as its [head NAME] section gives it.
struct HeadConfig {
    QString name;
    QString address; // a host name, an IPv4 or an IPv6 address (without brackets)
    int port = 0;
    int intervalMs = 1000;          // a reading every this long
    int cleanlinessIntervalMs = 0;  // a cleanliness test every this long; 0 for none
    bool startRunOnConnect = false; // a measurement run is started each time the head connects
    int maxReadingRate = -1;        // readings per second published at most; -1: the gateway's
    int line = 0;                   // the section's line, for messages
    QString standard;               // the standard of the standards file its readings are judged against
    int standardLine = 0;
    std::optional<colour::ColourSetup> colour; // with colour on: how its readings are turned into colour
};

// The colour fields of a head's reading, each after a comma, for its JSON before the closing brace: lab,
// lch and with a standard delta_e, pass, standard (as drav --colour writes them), or colour_error alone.
QByteArray ColourJsonFields(const colour::ColourSetup& setup, const QList<MeasurementValue>& values);

// [sparkplug]: the gateway as a Sparkplug B 3.0 edge node, each head one of its devices.
struct SparkplugConfig {
    bool enabled = false; // the section is in the file
    QString groupId;
    QString edgeNodeId;
    QString primaryHost; // empty: the births wait for no host application
    QString clientId;    // empty: the [broker] client id with "-sparkplug" behind it
    bool json = true;    // the JSON topics beside it
    // DDATA at QoS 1, a departure from the standard (which says 0) that holds each reading on disk until the
    // broker has acknowledged it; off by default.
    int dataQos = 0;
};

// The [http] section: the gateway's HTTP face (metrics, health, the fleet page). Off without the section.
struct HttpConfig {
    bool enabled = false;
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;
    bool tls = false;
    QString certFile;
    QString keyFile;
    QString user; // with a user: basic authentication; without: the secret is a bearer token
    QString secretFile;
    QString secretEnv;
    QString secretCredential;
    bool commands = false; // the page may send commands to the heads
    int healthGraceMs = 0; // /health stays 200 this long after the broker went, while the queue takes readings
};

struct GatewayConfig {
    // [broker]
    QString brokerHost = QStringLiteral("127.0.0.1");
    int brokerPort = 1883;
    bool tls = false;
    QString caFile;
    QString certFile; // the client's certificate (PEM, its chain after it), for a broker that asks for one
    QString keyFile;  // its private key (PEM)
    // The key's passphrase, read as the broker password is: a file, a systemd credential or a variable.
    QString keyPasswordFile;
    QString keyPasswordCredential;
    QString keyPasswordEnv;
    QString clientId; // empty: one made from the machine and the state folder (DefaultClientId)
    QString user;
    QString passwordFile;
    QString passwordEnv;
    QString passwordCredential; // a systemd credential's name, read from $CREDENTIALS_DIRECTORY
    int keepAliveS = 30;
    bool mqtt5 = true;                      // protocol = 5 or 3.1.1
    QList<QPair<QString, int>> moreBrokers; // more-brokers = HOST:PORT, ...: moved to in turn when one fails
    // [gateway]
    QString prefix = QStringLiteral("drav");
    int qos = 1;
    bool publishLog = false;
    bool allowFreeCommands = false;
    qint64 queueLimitBytes = qint64(1) << 30;
    int replyTimeoutMs = 5000;    // a head that leaves a command unanswered this long is lost
    int connectTimeoutMs = 10000; // a connect to a head that nobody answers gives up after this
    int maxReadingRate = 200;     // per head, for the heads that set none: the rest are counted
    int backlogRate = 20000;      // readings from before the broker's return published per second, at most
    QString stateFolder;          // empty: $STATE_DIRECTORY, $XDG_STATE_HOME/drav-gateway, ~/.local/state/drav-gateway
    QString standardsPath;        // the standards file, read when the configuration is
    std::optional<colour::StandardsFile> standards;
    bool colour = false; // each reading's colour in its JSON
    SparkplugConfig sparkplug;
    HttpConfig http;
    // [head NAME] sections, in file order
    QList<HeadConfig> heads;
};

struct ConfigResult {
    std::optional<GatewayConfig> config;
    QString error; // "<file>:<line>: <reason>" when the file is refused
};

// Reads the INI-style configuration: "[section]" lines, "key = value" lines, "#" or ";" comments on lines
// of their own, blank lines. Every key is checked; an unknown section or key, a repeated key, a value out
// of range, a head without address or port or a repeated head name refuses the whole file.
ConfigResult ParseConfig(const QString& text, const QString& fileName);
ConfigResult LoadConfig(const QString& path);

// "250ms", "2s", "5min", "1h"; a bare number is milliseconds. Nothing for anything else.
std::optional<qint64> ParseDurationMs(const QString& text);
// "1048576", "512K", "64M", "1G" (binary multiples). Nothing for anything else.
std::optional<qint64> ParseSize(const QString& text);

// The broker password from the file, the systemd credential or the environment variable the configuration
// names (the first line of a file). Empty with `error` set when it is named but cannot be read or is empty;
// `warning`, when given, says that a password file can be read by other users.
QString ReadPassword(const GatewayConfig& config, QString* error, QString* warning = nullptr);
// The HTTP face's secret (token or password), read the same way from [http]'s secret-file, secret-credential
// or secret-env; empty with nothing named.
QString ReadHttpSecret(const HttpConfig& http, QString* error, QString* warning = nullptr);

// The client id of a gateway whose configuration names none: the same on every start of one gateway, and
// different for two gateways of one machine (their state folders differ) or of two machines.
QString DefaultClientId(const QString& stateFolder);

// The client key's passphrase from the file, credential or environment variable the configuration names
// (the first line of a file); empty when none is named, or with `error` set when it cannot be read or is empty.
QString ReadKeyPassword(const GatewayConfig& config, QString* error);

// Whether the client certificate and key files the configuration names can be read: empty, or the first
// that cannot, with why.
QString CheckTlsFiles(const GatewayConfig& config);

} // namespace drav::gateway
