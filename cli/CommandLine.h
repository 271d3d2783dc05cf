// SPDX-License-Identifier: MIT
#pragma once

#include "cli/ColourOutput.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace drav::cli {

enum class OutputFormat { Text, Json, Csv };

// What drav was asked to do, checked as far as it can be before the head is reached.
struct CommandLine {
    QString address = QStringLiteral("127.0.0.1");
    int port = 10001;
    int timeoutMs = 5000;
    OutputFormat format = OutputFormat::Text;
    QString logPath;
    bool quiet = false;
    bool keepMode = false;
    bool withHead = false; // --with-head: CSV rows and JSON objects name the head
    int count = 1;         // read --count
    int everyMs = 1000;    // read --every
    // --colour: each reading's colour, with --standards FILE --standard NAME judged against that standard;
    // the file and the standard are read before anything connects.
    std::optional<ColourSetup> colour;
    // script --standards FILE: the standards a script judges its readings against by name.
    QString standardsPath;
    std::optional<colour::StandardsFile> standards;
    QString command;
    QStringList arguments;
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    CommandLine commandLine;
    QString text; // the help or version text, or the one-line error (without the program name)
};

// Reads drav's arguments (the first one is the program). A usage error names what was wrong: an
// unknown command or option, a bad address or port, a missing or surplus argument, an unreadable script.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

} // namespace drav::cli
