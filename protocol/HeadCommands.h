// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/CommandTable.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace drav {

// Every operation a face can ask of a head, once. What each does lives in the session; its name, its
// arguments, their checks, its log label and its help live in the table below.
enum class HeadOperation {
    Read,
    StartRun,
    StopRun,
    TempVoltage,
    StandardizeBlack,
    StandardizeWhite,
    StandardizeGreen,
    Units,
    Predefined,
    Free,
    Cleanliness,
    DownloadSetup,
    RemoteModeOn,
    RemoteModeOff,
};

// The one argument an operation takes, and how it is checked.
enum class HeadArgument {
    None,
    Units, // "inches" or "metric"
    Label, // a predefined command's label, exactly
    Body,  // a free command body: not empty, every character carried by the link
    Text,  // the product setup text, sent as it is
};

struct HeadCommandSpec {
    HeadOperation operation;
    // Its name as drav's subcommand and the gateway's command topic spell it; nullptr where that face does
    // not offer it (the download and the remote-mode frames are the window's and the session's own).
    const char* cliName;
    const char* topicName;
    HeadArgument argument;
    const char* argumentUsage; // "inches|metric", "LABEL", "BODY"; "" for none
    const char* argumentKey;   // the key of the argument in a gateway request ("units", "label", "body")
    // The log line of its frame: %1 the time stamp, %2 the frame. Empty for the operations whose lines
    // are their flows' own (Get Vol && Temp, the cleanliness test, the setup text).
    const char16_t* lineFormat;
    int tableIndex; // the predefined command it sends, -1 for none or several
    const char* help;
};

// The table, in the order drav's help lists it.
const QList<HeadCommandSpec>& HeadCommands();
const HeadCommandSpec& HeadCommandOf(HeadOperation operation);

enum class CommandFace { Cli, Topic };
// The entry that `face` names `name`, or nullptr.
const HeadCommandSpec* FindHeadCommand(const QString& name, CommandFace face);
// The names `face` offers, comma separated, in table order.
QString HeadCommandNames(CommandFace face);
// The one message for a name that no entry has.
QString UnknownHeadCommandMessage(const QString& name, CommandFace face);

// The log line of an operation's frame from its table entry: the stamp and the frame put in as they are.
QString FormatCommandLine(HeadOperation operation, const QString& stamp, const QString& frame);

// One command asked of a head: the operation and its checked argument.
struct HeadRequest {
    HeadOperation operation = HeadOperation::Read;
    QString argument; // the label, body or setup text as given; "inches" or "metric" for Units
    // Units: the units code the argument names.
    int units() const { return argument == u"metric" ? kUnitsMetric : kUnitsInches; }
    // The operation's name as drav spells it (the topic's where drav has none).
    QString name() const;
};

struct ParsedHeadRequest {
    std::optional<HeadRequest> request;
    QString error; // why there is none: the one message for the name or the argument
};

// Checks `argument` for `operation` against the predefined commands `table` (labels are looked up in its
// newest set). Empty when it is good; otherwise the one message, which names the command as `shownName`
// (by default as drav spells it).
QString CheckHeadArgument(HeadOperation operation, const QString& argument, const QList<CommandEntry>& table,
                          const QString& shownName = {});
// A request from a face's name and its arguments (none, or exactly one).
ParsedHeadRequest ParseHeadRequest(const QString& name, const QStringList& arguments, CommandFace face,
                                   const QList<CommandEntry>& table);

} // namespace drav
