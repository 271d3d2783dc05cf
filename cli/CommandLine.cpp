// SPDX-License-Identifier: MIT
#include "cli/CommandLine.h"

#include "engine/HeadAddress.h"
#include "engine/LogFile.h"
#include "protocol/CommandLabels.h"
#include "protocol/CommandTable.h"
#include "protocol/HeadCommands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <limits>

namespace drav::cli {

namespace {

// drav's own subcommand beside the head's commands of the engine's table: it runs a script file.
constexpr const char* kScriptCommand = "script";
// Shown both in the command list of the help and in the error for a script command without a file.
constexpr const char* kScriptUsage = "FILE [ARGS...]";
constexpr const char* kScriptHelp = "run a JavaScript file against the head (see drav(1))";

// send takes several bodies, each one command of its own.
bool TakesSeveral(const HeadCommandSpec& tableEntry)
{
    return tableEntry.operation == HeadOperation::Free;
}

// The dots mark a command that may be given several arguments. An entry with an empty usage text
// gives an empty string, which CommandsHelp takes as "print the name alone".
QString Usage(const HeadCommandSpec& tableEntry)
{
    return QString::fromLatin1(tableEntry.argumentUsage)
        + (TakesSeveral(tableEntry) ? QStringLiteral("...") : QString());
}

// The script command is no entry of the head's table, so its name has to be added by hand here, in
// CommandsHelp and in the unknown-command message of CheckCommand.
QString CommandNames()
{
    return HeadCommandNames(CommandFace::Cli) + QStringLiteral(", ") + QString::fromLatin1(kScriptCommand);
}

QString CommandsHelp()
{
    QString text = QStringLiteral("\nCommands:\n");
    const auto line = [&text](const QString& name, const QString& usage, const char* help) {
        // The name and usage are padded to 28 characters so that the help texts line up: "script
        // FILE [ARGS...]" has 21 and gets 7 spaces. A longer one is kept whole and moves its help
        // text to the right.
        const QString head = usage.isEmpty() ? name : name + u' ' + usage;
        text += QStringLiteral("  %1%2\n").arg(head.leftJustified(28), QString::fromLatin1(help));
    };
    // Entries without a cliName cannot be given on the command line and are left out.
    for (const HeadCommandSpec& tableEntry : HeadCommands())
        if (tableEntry.cliName)
            line(QString::fromLatin1(tableEntry.cliName), Usage(tableEntry), tableEntry.help);
    line(QString::fromLatin1(kScriptCommand), QString::fromLatin1(kScriptUsage), kScriptHelp);
    text += QStringLiteral("\nPredefined command labels (for command LABEL):\n");
    for (const CommandEntry& entry : PredefinedCommands(kUnitsInches))
        text += QStringLiteral("  %1\n").arg(entry.strName);
    text += QStringLiteral(
        "\nBefore the command drav connects and puts the head into remote mode; afterwards it takes the head\n"
        "out of remote mode and closes (neither with --keep-mode). Arguments that start with '-' go after \"--\".\n"
        "A script is compiled before drav connects: one with a syntax error reaches no head (status 2).\n"
        "A script whose own memory passes the script memory bound (256 MiB, or DRAV_SCRIPT_MEMORY_MIB\n"
        "mebibytes), or that asks for more than is left in one call, is ended like a failed one (status 7).\n"
        "\nExit status: 0 done, 1 a script check failed or the script threw, 2 usage error, 3 could not connect,\n"
        "4 no reply within the time limit, 5 the head closed the connection or a read failed,\n"
        "6 read: a reply was not a reading, 7 a script passed the script memory bound,\n"
        "141 standard output was closed (as SIGPIPE; the head is taken out of remote mode first),\n"
        "128+N ended by signal N (the head is taken out of remote mode first).\n");
    return text;
}

// The head's command and its arguments checked by the engine's table, as the head's newest set of
// predefined commands will check them; empty when they are good. Each body of send is one command.
QString CheckCommand(const QString& name, const QStringList& arguments)
{
    const QList<CommandEntry> table = PredefinedCommands(kUnitsInches);
    const HeadCommandSpec* tableEntry = FindHeadCommand(name, CommandFace::Cli);
    if (!tableEntry)
        return UnknownHeadCommandMessage(name, CommandFace::Cli) + QStringLiteral(", ")
            + QString::fromLatin1(kScriptCommand);
    // A command with one argument or none is parsed with its whole list, so a surplus argument
    // reaches the parser too. A send without bodies also goes this way, because the loop below
    // would run zero times and report nothing wrong.
    if (!TakesSeveral(*tableEntry) || arguments.isEmpty()) {
        const ParsedHeadRequest parsed = ParseHeadRequest(name, arguments, CommandFace::Cli, table);
        if (parsed.request)
            return {};
        // For send without a body the message is made here, so that it shows the usage with its
        // dots.
        return TakesSeveral(*tableEntry) ? QStringLiteral("%1 expects %2").arg(name, Usage(*tableEntry)) : parsed.error;
    }
    // Each body is parsed as a list of one, just as Drav::runCommand later sends it. All of them
    // are checked before the first is sent, so a bad third body stops the first two as well; the
    // error is that of the first bad one.
    for (const QString& body : arguments)
        if (const ParsedHeadRequest parsed = ParseHeadRequest(name, {body}, CommandFace::Cli, table); !parsed.request)
            return parsed.error;
    return {};
}

// The command is known and has as many arguments as it takes.
bool ArgumentsCounted(const QString& name, const QStringList& arguments)
{
    const HeadCommandSpec* tableEntry = FindHeadCommand(name, CommandFace::Cli);
    if (!tableEntry)
        return false;
    // For send any number from one up counts as right. Other commands need exactly one argument,
    // or exactly none when the table says HeadArgument::None.
    if (TakesSeveral(*tableEntry))
        return !arguments.isEmpty();
    return arguments.size() == (tableEntry->argument == HeadArgument::None ? 0 : 1);
}

// Reads a whole number within low and high, both included. On failure value is left untouched, so
// the caller's default survives.
bool ReadInt(const QString& text, int low, int high, int& value)
{
    bool ok = false;
    // Parsing in 64 bits lets the range check see numbers too big for an int: 3000000000 parses,
    // is above 2147483647 and is refused before the cast to int could change it.
    const qlonglong number = text.toLongLong(&ok);
    if (!ok || number < low || number > high)
        return false;
    value = int(number);
    return true;
}

// Records the error but does not stop the parsing: the caller has to return parsed right after it,
// or a later check could replace the message. The command line may be half filled by then, so it
// is not to be used after a UsageError.
QString Fail(ParsedCommandLine& parsed, const QString& why)
{
    parsed.action = ParsedCommandLine::Action::UsageError;
    parsed.text = why;
    return why;
}

} // namespace

// Works through the options first and the command after them, and returns at the first mistake, so
// the order of the checks decides which error the user sees. Action starts as Run and stays so
// only if no check fails and neither help nor version is asked for.
ParsedCommandLine ParseCommandLine(const QStringList& arguments)
{
    ParsedCommandLine parsed;
    // A reference into the result: options are written straight into it, and those not given keep
    // the defaults of the struct.
    CommandLine& line = parsed.commandLine;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("drav drives a colour-measurement sensor head from the shell: the console's commands, "
                       "their log lines\nas text, JSON or CSV, exit statuses, and JavaScript test scripts."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption head(QStringLiteral("head"),
                                  QStringLiteral("The head's host name, IPv4 or IPv6 address, and port "
                                                 "(default 127.0.0.1:10001; an IPv6 address with a port as "
                                                 "[ADDR]:PORT)."),
                                  QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Wait at most MS ms for each reply and for the connection "
                                                    "(default 5000)."),
                                     QStringLiteral("MS"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("Output: text (the log's lines), json (an object per line) or "
                                                   "csv (one row per reading). Default text."),
                                    QStringLiteral("text|json|csv"));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Append the log's lines to FILE as one block, as the window's Save "
                                                "Log does."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Print nothing on standard output; errors still go to standard "
                                                  "error."));
    const QCommandLineOption keepMode(QStringLiteral("keep-mode"),
                                      QStringLiteral("Leave the head's remote mode as it is: no remote-mode frame "
                                                     "before the command, none after it."));
    const QCommandLineOption withHead(QStringLiteral("with-head"),
                                      QStringLiteral("With csv or json: name the head (HOST:PORT) in a first column "
                                                     "\"head\" of each CSV row and in each JSON object."));
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("read: take N readings (default 1)."),
                                   QStringLiteral("N"));
    const QCommandLineOption every(QStringLiteral("every"),
                                   QStringLiteral("read: start a reading every MS ms (default 1000)."),
                                   QStringLiteral("MS"));
    const QCommandLineOption colourOption(
        QStringLiteral("colour"),
        QStringLiteral("Add each reading's colour: L*a*b* and L*C*h, and with --standard its ΔE and pass or "
                       "FAIL (a text line after the reply, JSON keys, CSV columns after the 34 values)."));
    const QCommandLineOption standards(QStringLiteral("standards"),
                                       QStringLiteral("With --colour or script: the standards file (its [layout] "
                                                      "says which values are the spectrum)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption standard(QStringLiteral("standard"),
                                      QStringLiteral("With --colour and --standards: judge each reading against the "
                                                     "standard NAME of the file."),
                                      QStringLiteral("NAME"));
    const QCommandLineOption illuminant(QStringLiteral("illuminant"),
                                        QStringLiteral("With --colour and no --standard: the illuminant and observer "
                                                       "of the colour (default D65/10)."),
                                        QStringLiteral("ILL/OBS"));
    // An option missing from this list would be refused as unknown by parse(). The help shows the
    // options in this order.
    for (const QCommandLineOption& option : {help, version, head, timeout, format, log, quiet, keepMode, withHead,
                                             count, every, colourOption, standards, standard, illuminant})
        parser.addOption(option);
    // These two declarations only feed the help text. The parser does not insist on a command,
    // which is why an empty list is checked for further down.
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run (below)."));
    parser.addPositionalArgument(QStringLiteral("args"), QStringLiteral("Its arguments."), QStringLiteral("[args...]"));

    // parse() only reports a mistake, where process() would print it and end the program itself.
    // The caller gets the text and decides on output and exit status.
    if (!parser.parse(arguments)) {
        Fail(parsed, parser.errorText());
        return parsed;
    }
    // Help comes before the values are checked, so --help works beside a bad --head or --timeout.
    // It also wins over --version. An unknown option has already been refused above.
    if (parser.isSet(help)) {
        parsed.action = ParsedCommandLine::Action::Help;
        parsed.text = parser.helpText() + CommandsHelp();
        return parsed;
    }
    if (parser.isSet(version)) {
        parsed.action = ParsedCommandLine::Action::Version;
        parsed.text = QStringLiteral("drav %1\n").arg(QCoreApplication::applicationVersion());
        return parsed;
    }

    if (parser.isSet(head)) {
        QString why;
        // line.port still holds its default of 10001 here and is handed over for an address that
        // names no port. Host and port are replaced together, and only once the address has
        // parsed.
        const std::optional<HeadAddress> address = ParseHeadAddress(parser.value(head), line.port, &why);
        if (!address) {
            Fail(parsed, QStringLiteral("--head: ") + why);
            return parsed;
        }
        line.address = address->host;
        line.port = address->port;
    }
    // A limit of 0 is refused. The one value later bounds the connection attempt, the wait for
    // each reply and each cleanliness step.
    if (parser.isSet(timeout) && !ReadInt(parser.value(timeout), 1, std::numeric_limits<int>::max(), line.timeoutMs)) {
        Fail(parsed,
             QStringLiteral("--timeout: expects milliseconds from 1 to 2147483647; \"%1\" is not")
                 .arg(parser.value(timeout)));
        return parsed;
    }
    if (parser.isSet(format)) {
        // The match is exact, case included: "json" is taken, "JSON" is an error.
        const QString value = parser.value(format);
        if (value == u"text")
            line.format = OutputFormat::Text;
        else if (value == u"json")
            line.format = OutputFormat::Json;
        else if (value == u"csv")
            line.format = OutputFormat::Csv;
        else {
            Fail(parsed, QStringLiteral("--format: expects text, json or csv; \"%1\" is not").arg(value));
            return parsed;
        }
    }
    if (parser.isSet(log)) {
        line.logPath = parser.value(log);
        // Where the log goes is checked as Save Log checks it before anything connects: a place that will
        // be refused at the end must not cost the head a whole command first.
        SafeAppendOptions lookOnly;
        lookOnly.checkOnly = true;
        // An empty name must be refused here, because Drav reads an empty logPath as "no log
        // wanted" and would drop the option without a word. Otherwise the reason comes from the
        // look at the file and is empty when the log can be written.
        const QString reason = line.logPath.isEmpty() ? QStringLiteral("Not a file name.")
                                                      : OpenFileForAppend(line.logPath, lookOnly).reason;
        if (!reason.isEmpty()) {
            Fail(parsed, QStringLiteral("--log: cannot write the log file \"%1\": %2").arg(line.logPath, reason));
            return parsed;
        }
    }
    line.quiet = parser.isSet(quiet);
    line.keepMode = parser.isSet(keepMode);
    line.withHead = parser.isSet(withHead);
    // This has to come after --format is read, since it depends on the final format. Text is also
    // the default, so --with-head alone is an error.
    if (line.withHead && line.format == OutputFormat::Text) {
        Fail(parsed, QStringLiteral("--with-head goes with --format csv or json"));
        return parsed;
    }

    // The colour options are read before anything connects: a mistake in the standards file costs the head
    // nothing, and it is named by its file and line.
    // A script judges its readings against the file's standards by name, with or without --colour.
    const bool scriptStandards
        = parser.isSet(standards) && parser.positionalArguments().value(0) == QLatin1String(kScriptCommand);
    // With no command given, value(0) above yields an empty string instead of reading past the
    // list, and the missing command is reported later. When --colour is set too, the file is read
    // a second time below for the colour setup.
    if (scriptStandards) {
        const colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(parser.value(standards));
        if (!file) {
            Fail(parsed, file.error());
            return parsed;
        }
        // The path is kept beside the parsed standards because Drav hands both to the script
        // runner.
        line.standardsPath = parser.value(standards);
        line.standards = *file;
    }
    if (!parser.isSet(colourOption)) {
        // Without --colour these three options have nothing to act on, so they are refused rather
        // than ignored. The one exception is --standards with the script command; --standard and
        // --illuminant stay errors even there.
        for (const QCommandLineOption* option : {&standards, &standard, &illuminant})
            if (parser.isSet(*option) && !(option == &standards && scriptStandards)) {
                Fail(parsed, QStringLiteral("--%1 goes with --colour").arg(option->names().first()));
                return parsed;
            }
    } else {
        // Filled step by step and stored in line.colour only at the end, because a value there is
        // what makes Drav turn colour output on.
        ColourSetup setup;
        if (parser.isSet(standard) && !parser.isSet(standards)) {
            Fail(parsed, QStringLiteral("--standard goes with --standards FILE"));
            return parsed;
        }
        // A standard brings its own viewing, which ColourTextLine prints in place of
        // setup.viewing, so an illuminant given beside it would contradict it.
        if (parser.isSet(standard) && parser.isSet(illuminant)) {
            Fail(parsed, QStringLiteral("--illuminant goes without --standard: a standard names its own"));
            return parsed;
        }
        if (parser.isSet(standards)) {
            const colour::Result<colour::StandardsFile> file = colour::ReadStandardsFile(parser.value(standards));
            if (!file) {
                Fail(parsed, file.error());
                return parsed;
            }
            // The layout is taken from the file even when no standard is named, so --standards
            // alone still tells which values are the spectrum.
            setup.layout = file->layout;
            if (parser.isSet(standard)) {
                const colour::ColourStandard* found = file->find(parser.value(standard));
                if (!found) {
                    // The message lists the names the file does have, so that a misspelt one can
                    // be put right without opening it.
                    QStringList names;
                    for (const colour::ColourStandard& each : file->standards)
                        names << each.name;
                    Fail(parsed,
                         QStringLiteral("--standard: %1 has no standard \"%2\" (it has: %3)")
                             .arg(parser.value(standards), parser.value(standard), names.join(u", ")));
                    return parsed;
                }
                // The standard is stored by value, as the file it was found in goes out of scope
                // at the end of this block.
                setup.standard = *found;
            }
        }
        if (parser.isSet(illuminant)) {
            const colour::Result<colour::Viewing> viewing = colour::ParseViewing(parser.value(illuminant));
            if (!viewing) {
                Fail(parsed, QStringLiteral("--illuminant: ") + viewing.error());
                return parsed;
            }
            setup.viewing = *viewing;
        }
        // Without a standard the colorimeter is built here from the layout and the viewing, so a
        // pair it cannot work with is reported before anything connects. This must follow the
        // steps that set both of them.
        if (!setup.standard) {
            colour::Result<colour::Colorimeter> colorimeter = colour::Colorimeter::make(setup.layout, setup.viewing);
            if (!colorimeter) {
                Fail(parsed, QStringLiteral("--illuminant: ") + colorimeter.error());
                return parsed;
            }
            setup.colorimeter = *colorimeter;
        }
        line.colour = setup;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        Fail(parsed, QStringLiteral("no command given; the commands are: %1 (see drav --help)").arg(CommandNames()));
        return parsed;
    }
    line.command = positional.first();
    line.arguments = positional.mid(1);
    const bool isScript = line.command == QLatin1String(kScriptCommand);
    // A script needs its file; whatever follows the file is passed on to the script and is not
    // checked here. The command is kept away from CheckCommand, which would call it unknown.
    if (isScript) {
        if (line.arguments.isEmpty()) {
            Fail(parsed, QStringLiteral("%1 expects %2").arg(line.command, QString::fromLatin1(kScriptUsage)));
            return parsed;
        }
    }
    // A wrong name or number of arguments is told first; what is wrong in an argument after the options.
    const QString badCommand = isScript ? QString() : CheckCommand(line.command, line.arguments);
    // The error is told now only if the name or the number of arguments is wrong; otherwise it
    // waits until --count and --every are checked. With "send BODY --count 2" and a body that does
    // not parse, the user first hears that --count goes with read only.
    if (!badCommand.isEmpty() && !ArgumentsCounted(line.command, line.arguments)) {
        Fail(parsed, badCommand);
        return parsed;
    }

    if (parser.isSet(count) || parser.isSet(every)) {
        // Only read runs as a series, in Drav::readSeries, so the two options would have no effect
        // on other commands.
        if (line.command != u"read") {
            Fail(parsed, QStringLiteral("--count and --every go with the read command only"));
            return parsed;
        }
        if (parser.isSet(count) && !ReadInt(parser.value(count), 1, std::numeric_limits<int>::max(), line.count)) {
            Fail(parsed,
                 QStringLiteral("--count: expects a number of readings of at least 1; \"%1\" is not")
                     .arg(parser.value(count)));
            return parsed;
        }
        // Unlike --count, 0 is allowed here. In readSeries the due time is then 0 minus the time
        // elapsed, never above 0, so each reading starts without a pause as soon as the one before
        // it is answered.
        if (parser.isSet(every) && !ReadInt(parser.value(every), 0, std::numeric_limits<int>::max(), line.everyMs)) {
            Fail(parsed,
                 QStringLiteral("--every: expects milliseconds from 0 to 2147483647; \"%1\" is not")
                     .arg(parser.value(every)));
            return parsed;
        }
    }

    // What is left now is a command with the right number of arguments of which one does not
    // parse.
    if (!badCommand.isEmpty()) {
        Fail(parsed, badCommand);
        return parsed;
    }
    if (isScript) {
        // This only looks at the file; Drav::run compiles it afterwards, still before it connects.
        // A symbolic link is followed, so one that leads nowhere counts as no such file.
        const QFileInfo info(line.arguments.first());
        if (!info.isFile() || !info.isReadable()) {
            // The cause is worked out from what exists: a directory is "not a file", a plain file
            // that got this far must be unreadable and gives "permission denied", and anything
            // else is "no such file".
            Fail(parsed,
                 QStringLiteral("script: cannot read the script \"%1\"%2")
                     .arg(line.arguments.first(),
                          info.exists()
                              ? (info.isFile() ? QStringLiteral(": permission denied") : QStringLiteral(": not a file"))
                              : QStringLiteral(": no such file")));
            return parsed;
        }
    }
    // Action is still Run and text is empty, which tells the caller that the command line can be
    // carried out.
    return parsed;
}

} // namespace drav::cli
