/*
 * Turns the words after the program's name into an Arguments: options are recognized wherever they
 * stand, everything else is collected as words, and the first word or two are then matched against
 * the kCommands table, whose operand counts bound what may follow. parse builds a local copy and
 * writes *out only on success, so a caller's Arguments is left as it was on failure, and every
 * failure sets *why. Once the command is known, options that belong to one command are checked
 * against it, as are --wait and the --csv/--json pair.
 */
#include "arguments.h"

#include <QRegularExpression>

namespace {

using Command = Arguments::Command;

// One row of the command table; a two-word command's name holds the space, as in "profile set",
// which is how subcommandsOf finds it.
struct CommandShape
{
    const char *name;
    Command command;
    // With moreAllowed, "profile set" (2) accepts "profile set 3 name=a apn=b" with three operands
    // but rejects "profile set 3".
    int operands; // how many, or the least with moreAllowed
    bool moreAllowed;
    // Empty when the command takes no operands; the usage message at the operand check adds
    // nothing then.
    const char *operandHelp; // what the operands are, for a usage message
};

// Every command as typed, with the operands it takes.
const CommandShape kCommands[] = {
    {"help", Command::Help, 0, true, ""},
    {"list", Command::List, 0, false, ""},
    {"show", Command::Show, 0, false, ""},
    {"write", Command::Write, 1, true, "FIELD=VALUE…"},
    {"profile set", Command::ProfileSet, 2, true, "SLOT FIELD=VALUE…"},
    {"profile delete", Command::ProfileDelete, 1, false, "SLOT|all"},
    {"profile activate", Command::ProfileActivate, 1, false, "SLOT|none"},
    {"sync", Command::Sync, 0, false, ""},
    {"logo", Command::Logo, 1, false, "FILE"},
    {"language", Command::Language, 1, false, "NAME|default"},
    {"register", Command::Register, 0, false, ""},
    {"plan check", Command::PlanCheck, 1, false, "FILE"},
    {"plan apply", Command::PlanApply, 1, false, "FILE"},
    {"station", Command::Station, 1, false, "FILE"},
    {"snapshot save", Command::SnapshotSave, 0, false, ""},
    {"snapshot restore", Command::SnapshotRestore, 1, false, "FILE"},
    {"history", Command::History, 0, false, ""},
};

// Words that only lead to a command of two words.
const char *const kGroups[] = {"profile", "plan", "snapshot"};

// Appended to the reasons whose remedy is the help text.
QString seeHelp()
{
    return QStringLiteral("; see commission-cli --help");
}

bool isGroup(const QString &word)
{
    for (const char *group : kGroups)
        if (word == QLatin1String(group))
            return true;
    return false;
}

// Derived from kCommands by the "group " prefix, so "plan" gives "check" and "apply". A new
// subcommand needs only its table row, but a new group word must also be added to kGroups.
QStringList subcommandsOf(const QString &group)
{
    QStringList out;
    for (const CommandShape &shape : kCommands) {
        const QString name = QLatin1String(shape.name);
        if (name.startsWith(group + QLatin1Char(' ')))
            out << name.mid(group.size() + 1);
    }
    return out;
}

} // namespace

// None is counted as needing no key, and so are Help, Version and History.
bool Arguments::needsKey() const
{
    return command != Command::None && command != Command::Help && command != Command::Version &&
           command != Command::History;
}

// The same list decides where --password-file is allowed in parse.
bool Arguments::mayLogIn() const
{
    return command == Command::Register || command == Command::PlanApply ||
           command == Command::Station;
}

bool Arguments::parse(const QStringList &arguments, Arguments *out, QString *why)
{
    Arguments parsed;
    QStringList words;
    // After "--", every argument is a word, even one such as "--json".
    bool optionsEnded = false;
    // Digits with an optional fraction: "5" and "2.5" match; ".5", "-1" and "1e3" do not.
    const QRegularExpression seconds(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));

    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // A lone "-" is taken as a word, not as an option.
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) ||
            argument == QLatin1String("-")) {
            words << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // The only short option; any other single-dash argument is refused below.
        if (argument == QLatin1String("-h")) {
            parsed.command = Command::Help;
            continue;
        }
        if (!argument.startsWith(QLatin1String("--"))) {
            *why = QStringLiteral("unknown option %1").arg(argument) + seeHelp();
            return false;
        }
        // "--serial=AB" gives name "serial" and value "AB"; "--json" has no '=', so mid(2, -1)
        // keeps the rest, "json". "--serial=" has a value that is empty.
        const int equals = argument.indexOf(QLatin1Char('='));
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        const bool hasValue = equals >= 0;
        const QString value = hasValue ? argument.mid(equals + 1) : QString();

        // Checked before the other names, so "--password=x" or "--passwords" get this explanation
        // instead of "unknown option".
        if (name.startsWith(QLatin1String("password")) && name != QLatin1String("password-file")) {
            *why = QStringLiteral("a password is never taken on the command line, where other "
                                  "users of the machine can read it; give it at the prompt, in a "
                                  "file (--password-file) or in COMMISSION_PASSWORD");
            return false;
        }

        // The boolean options, set through a pointer into parsed; giving one twice just sets it
        // again.
        bool *flag = nullptr;
        if (name == QLatin1String("json"))
            flag = &parsed.json;
        else if (name == QLatin1String("simulated"))
            flag = &parsed.simulated;
        else if (name == QLatin1String("verbose"))
            flag = &parsed.verbose;
        else if (name == QLatin1String("show-secrets"))
            flag = &parsed.showSecrets;
        else if (name == QLatin1String("csv"))
            flag = &parsed.csv;
        else if (name == QLatin1String("other-key"))
            flag = &parsed.otherKey;
        if (flag) {
            if (hasValue) {
                *why = QStringLiteral("--%1 takes no value").arg(name);
                return false;
            }
            *flag = true;
            continue;
        }
        // Help wins over Version whichever comes first: --version leaves an earlier --help alone,
        // and a later --help overwrites Version.
        if (name == QLatin1String("help")) {
            parsed.command = Command::Help;
            continue;
        }
        if (name == QLatin1String("version")) {
            if (parsed.command != Command::Help)
                parsed.command = Command::Version;
            continue;
        }
        // The value is optional. The next argument is taken only when it looks like seconds, so
        // "--wait 5 show" waits 5 seconds while "--wait show" leaves "show" as the command and
        // waitSeconds at -1.
        if (name == QLatin1String("wait")) {
            parsed.wait = true;
            QString text = value;
            if (!hasValue && i + 1 < arguments.size() &&
                seconds.match(arguments.at(i + 1)).hasMatch())
                text = arguments.at(++i);
            // Checked when a value came after '=' or from the next argument; "--wait=" reaches
            // here with empty text and fails the pattern.
            if (hasValue || !text.isEmpty()) {
                if (!seconds.match(text).hasMatch()) {
                    *why = QStringLiteral("--wait takes a number of seconds, not %1").arg(text);
                    return false;
                }
                parsed.waitSeconds = text.toDouble();
            }
            continue;
        }
        // These two take the value after '=' or else the next argument whatever it is, even one
        // that starts with '-'.
        QString *text = nullptr;
        if (name == QLatin1String("serial"))
            text = &parsed.serial;
        else if (name == QLatin1String("password-file"))
            text = &parsed.passwordFile;
        if (text) {
            if (hasValue) {
                *text = value;
            } else if (i + 1 < arguments.size()) {
                *text = arguments.at(++i);
            } else {
                *why = QStringLiteral("--%1 needs a value").arg(name);
                return false;
            }
            // An empty value is refused both ways it can come: "--serial=" or an empty next
            // argument.
            if (text->isEmpty()) {
                *why = QStringLiteral("--%1 needs a value").arg(name);
                return false;
            }
            continue;
        }
        *why = QStringLiteral("unknown option --%1").arg(name) + seeHelp();
        return false;
    }

    // Help and Version return before the words are read, so operands and option mismatches are not
    // checked for them.
    if (parsed.command == Command::Help || parsed.command == Command::Version) {
        *out = parsed;
        return true;
    }
    if (words.isEmpty()) {
        *why = QStringLiteral("no command given") + seeHelp();
        return false;
    }

    // The command: one word, or a group and its subcommand.
    QString typed = words.takeFirst();
    // A group word needs one of its subcommands next; "profile" alone or "profile foo" gets the
    // list of choices.
    if (isGroup(typed)) {
        const QStringList subcommands = subcommandsOf(typed);
        if (words.isEmpty() || !subcommands.contains(words.first())) {
            *why = QStringLiteral("%1 needs one of: %2")
                       .arg(typed, subcommands.join(QStringLiteral(", "))) +
                   seeHelp();
            return false;
        }
        typed += QLatin1Char(' ') + words.takeFirst();
    }
    const CommandShape *shape = nullptr;
    // The names in kCommands are distinct, so at most one row matches.
    for (const CommandShape &candidate : kCommands)
        if (typed == QLatin1String(candidate.name))
            shape = &candidate;
    if (!shape) {
        *why = QStringLiteral("unknown command %1").arg(typed) + seeHelp();
        return false;
    }
    parsed.command = shape->command;
    parsed.commandName = typed;
    // The help command returns here, so any operands after it are accepted and nothing below is
    // checked.
    if (parsed.command == Command::Help) {
        *out = parsed;
        return true;
    }
    // "logo" with no operand gives "logo needs more: usage: commission-cli logo FILE"; "show x"
    // gives "show takes no more than that: usage: commission-cli show".
    if (words.size() < shape->operands || (!shape->moreAllowed && words.size() > shape->operands)) {
        const QString usage =
            QStringLiteral("usage: commission-cli %1%2")
                .arg(typed, *shape->operandHelp
                                ? QLatin1Char(' ') + QString::fromUtf8(shape->operandHelp)
                                : QString());
        *why = words.size() < shape->operands
                   ? QStringLiteral("%1 needs more: %2").arg(typed, usage)
                   : QStringLiteral("%1 takes no more than that: %2").arg(typed, usage);
        return false;
    }
    parsed.operands = words;

    // Options that belong to another command are a mistake worth naming.
    const auto only = [&](bool set, const char *option, bool allowed, const char *where) {
        if (set && !allowed) {
            *why = QStringLiteral("--%1 is an option of %2, not of %3")
                       .arg(QLatin1String(option), QLatin1String(where), typed);
            return false;
        }
        return true;
    };
    // The checks run in order and stop at the first failure, whose reason is the one reported.
    if (!only(parsed.showSecrets, "show-secrets", parsed.command == Command::Show, "show") ||
        !only(parsed.csv, "csv", parsed.command == Command::History, "history") ||
        !only(!parsed.serial.isEmpty(), "serial", parsed.command == Command::History, "history") ||
        !only(parsed.otherKey, "other-key", parsed.command == Command::SnapshotRestore,
              "snapshot restore") ||
        !only(!parsed.passwordFile.isEmpty(), "password-file", parsed.mayLogIn(),
              "register, plan apply and station"))
        return false;
    // Help and Version returned earlier and None never gets this far, so History is the one
    // command that can fail this check.
    if (parsed.wait && !parsed.needsKey()) {
        *why = QStringLiteral("--wait waits for a key; %1 needs none").arg(typed);
        return false;
    }
    if (parsed.csv && parsed.json) {
        *why = QStringLiteral("--csv and --json cannot both be had");
        return false;
    }
    *out = parsed;
    return true;
}
