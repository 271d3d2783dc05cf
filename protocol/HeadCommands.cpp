// SPDX-License-Identifier: MIT
#include "protocol/HeadCommands.h"

#include "protocol/CommandLabels.h"

namespace drav {

// Describes the operations that can be asked of the head in one static table and derives names,
// help lists, log lines and argument checks from it. ParseHeadRequest is the way in for typed
// input: it finds the row with FindHeadCommand, checks the argument count, has CheckHeadArgument
// judge the content, and returns either a request or an error text. Code that already holds a
// HeadOperation reaches the same row through HeadCommandOf. The table is built on first use and
// lives until the program ends, so the references and pointers into it stay valid.
const QList<HeadCommandSpec>& HeadCommands()
{
    using O = HeadOperation;
    using A = HeadArgument;
    // A null name keeps an operation off that face, so setup download and the remote mode switches
    // cannot be reached by name. The number after the line format is the operation's fixed
    // position in the command table, or -1 where no single position belongs to it. Row order
    // matters: HeadCommandNames lists names in this order, and HeadCommandOf falls back to the
    // first row.
    static const QList<HeadCommandSpec> table = {
        {O::Free, "send", "free", A::Body, "BODY", "body", u"Command %1: %2\r\n", -1,
         "frame the command body, send it and wait for its reply"},
        {O::Read, "read", "read", A::None, "", nullptr, u"(Read) %1: %2\r\n", Read,
         "one reading (a series with --count and --every)"},
        {O::StartRun, "run-start", "start-run", A::None, "", nullptr, u"(StartRun) %1: %2\r\n", StartRun,
         "start a measurement run"},
        {O::StopRun, "run-stop", "stop-run", A::None, "", nullptr, u"(StopRun) %1: %2\r\n", StopRun,
         "stop the measurement run (the replies after it wait the settle pause)"},
        {O::TempVoltage, "voltage", "voltage", A::None, "", nullptr, u"(TEmp&Vol) %1: %2\r\n", TempVoltage,
         "query temperature and voltage (a run is stopped around it and started again)"},
        {O::StandardizeBlack, "black", "black", A::None, "", nullptr, u"(DoBlack) %1: %2\r\n", StandardizeBlack,
         "standardize on the black tile"},
        {O::StandardizeWhite, "white", "white", A::None, "", nullptr, u"(DoWhite) %1: %2\r\n", StandardizeWhite,
         "standardize on the white tile"},
        {O::StandardizeGreen, "green", "green", A::None, "", nullptr, u"(DoGreen) %1: %2\r\n", StandardizeGreen,
         "standardize on the green tile"},
        {O::Units, "units", "units", A::Units, "inches|metric", "units", u"(Units) %1: %2\r\n", SetMeasurementUnits,
         "set the measurement units and send them to the head"},
        {O::Predefined, "command", "predefined", A::Label, "LABEL", "label", u"Command %1: %2\r\n", -1,
         "send a predefined command by its label (quote labels with blanks)"},
        {O::Cleanliness, "cleanliness", "cleanliness", A::None, "", nullptr, u"", -1,
         "run the nine-step cleanliness test"},
        {O::DownloadSetup, nullptr, nullptr, A::Text, "TEXT", nullptr, u"", -1,
         "send the product setup text, unframed, after the download pause"},
        {O::RemoteModeOn, nullptr, nullptr, A::None, "", nullptr, u"(Remote Mode) %1: %2\r\n", RemoteModeOn,
         "put the head into remote mode"},
        {O::RemoteModeOff, nullptr, nullptr, A::None, "", nullptr, u"(Remote Mode off): %2\r\n", RemoteModeOff,
         "take the head out of remote mode"},
    };
    return table;
}

const HeadCommandSpec& HeadCommandOf(HeadOperation operation)
{
    for (const HeadCommandSpec& tableEntry : HeadCommands())
        if (tableEntry.operation == operation)
            return tableEntry;
    // Every operation has its entry; the first one stands in should the two ever drift apart.
    return HeadCommands().first();
}

namespace {

// The result may be null, so callers test it before use.
const char* FaceName(const HeadCommandSpec& tableEntry, CommandFace face)
{
    return face == CommandFace::Cli ? tableEntry.cliName : tableEntry.topicName;
}

} // namespace

// The match is exact, case included, and the two faces differ: "run-start" is found on the Cli
// face, "start-run" on the other. Rows with a null name are skipped first, since a null
// QLatin1String would compare equal to an empty `name`.
const HeadCommandSpec* FindHeadCommand(const QString& name, CommandFace face)
{
    for (const HeadCommandSpec& tableEntry : HeadCommands())
        if (const char* own = FaceName(tableEntry, face); own && name == QLatin1String(own))
            return &tableEntry;
    return nullptr;
}

QString HeadCommandNames(CommandFace face)
{
    QStringList names;
    for (const HeadCommandSpec& tableEntry : HeadCommands())
        if (const char* own = FaceName(tableEntry, face))
            names << QString::fromLatin1(own);
    return names.join(QStringLiteral(", "));
}

QString UnknownHeadCommandMessage(const QString& name, CommandFace face)
{
    // Both values go in through one arg() call, so a "%2" inside the typed name is not expanded.
    return QStringLiteral("unknown command \"%1\"; the commands are: %2").arg(name, HeadCommandNames(face));
}

// With stamp "12:00" and frame F, Free gives "Command 12:00: F" and a line end. A format without
// "%1", as for RemoteModeOff, leaves the stamp out, and an empty format gives an empty line.
QString FormatCommandLine(HeadOperation operation, const QString& stamp, const QString& frame)
{
    // The frame goes in last, so that a "%1" in a typed body stays as it is.
    return QString::fromUtf16(HeadCommandOf(operation).lineFormat)
        .replace(QStringLiteral("%1"), stamp)
        .replace(QStringLiteral("%2"), frame);
}

QString HeadRequest::name() const
{
    const HeadCommandSpec& tableEntry = HeadCommandOf(operation);
    if (tableEntry.cliName)
        return QString::fromLatin1(tableEntry.cliName);
    // The rows without a cliName have no topicName either, so their names are spelled out here. A
    // new row lacking both needs its own case, or its name comes out empty.
    switch (operation) {
    case HeadOperation::DownloadSetup:
        return QStringLiteral("download-setup");
    case HeadOperation::RemoteModeOn:
        return QStringLiteral("remote-mode-on");
    case HeadOperation::RemoteModeOff:
        return QStringLiteral("remote-mode-off");
    default:
        return QString::fromLatin1(tableEntry.topicName);
    }
}

QString CheckHeadArgument(HeadOperation operation, const QString& argument, const QList<CommandEntry>& table,
                          const QString& shownName)
{
    const HeadCommandSpec& tableEntry = HeadCommandOf(operation);
    // A temporary request is built just to borrow name() when the caller passes no name of its
    // own.
    const QString name = shownName.isEmpty() ? HeadRequest{operation, {}}.name() : shownName;
    switch (tableEntry.argument) {
    case HeadArgument::None:
    case HeadArgument::Text:
        return {};
    case HeadArgument::Units:
        // Only these exact lowercase words pass; "Inches" is refused.
        if (argument == u"inches" || argument == u"metric")
            return {};
        return QStringLiteral("%1 expects inches or metric; \"%2\" is neither").arg(name, argument);
    case HeadArgument::Label:
        // This is the one check that depends on `table`; the label must match one in the newest
        // set exactly.
        if (FindPredefinedCommand(table, argument) >= 0)
            return {};
        return name + QStringLiteral(": ") + UnknownCommandLabelMessage(table, argument);
    case HeadArgument::Body:
        if (argument.isEmpty())
            return QStringLiteral("%1: a command body is empty").arg(name);
        // Going through UCS-4 makes a character beyond U+FFFF count as one code point, so the
        // message names U+1F600 rather than half of a surrogate pair. The first character above
        // U+00FF ends the check.
        for (const char32_t c : argument.toUcs4())
            if (c > 0xFF)
                return name + QStringLiteral(": ") + UncarriableCharacterMessage(c, argument);
        return {};
    }
    return {};
}

// Checks run from name to argument count to content, and the first failure is the one reported.
// `request` is filled only when all of them pass; otherwise `error` holds the reason.
ParsedHeadRequest ParseHeadRequest(const QString& name, const QStringList& arguments, CommandFace face,
                                   const QList<CommandEntry>& table)
{
    ParsedHeadRequest parsed;
    const HeadCommandSpec* tableEntry = FindHeadCommand(name, face);
    if (!tableEntry) {
        parsed.error = UnknownHeadCommandMessage(name, face);
        return parsed;
    }
    const bool takesOne = tableEntry->argument != HeadArgument::None;
    if (!takesOne && !arguments.isEmpty()) {
        parsed.error = QStringLiteral("%1 takes no arguments").arg(name);
        return parsed;
    }
    // Exactly one argument is accepted, so a label split into two, "Start" and "Run", yields
    // "command expects LABEL".
    if (takesOne && arguments.size() != 1) {
        parsed.error = QStringLiteral("%1 expects %2").arg(name, QString::fromLatin1(tableEntry->argumentUsage));
        return parsed;
    }
    // first() needs a non-empty list, which the count check above ensures whenever takesOne is
    // true.
    HeadRequest request{tableEntry->operation, takesOne ? arguments.first() : QString()};
    // Passing `name` keeps the message in the words of the face in use: "predefined" there, where
    // HeadRequest::name() would say "command".
    if (QString why = CheckHeadArgument(tableEntry->operation, request.argument, table, name); !why.isEmpty()) {
        parsed.error = std::move(why);
        return parsed;
    }
    parsed.request = std::move(request);
    return parsed;
}

} // namespace drav
