#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for, read before anything else starts: options
// may stand anywhere, "--" ends them.
struct Arguments
{
    enum class Command
    {
        None,
        Help,
        Version,
        List,
        Show,
        Write,
        ProfileSet,
        ProfileDelete,
        ProfileActivate,
        Sync,
        Logo,
        Language,
        Register,
        PlanCheck,
        PlanApply,
        Station,
        SnapshotSave,
        SnapshotRestore,
        History,
    };

    Command command = Command::None;
    QString commandName; // as typed: "write", "profile set", …
    // What follows the command: FIELD=VALUE pairs, a slot, a file, a name.
    QStringList operands;

    bool json = false;
    bool simulated = false;
    bool verbose = false;
    bool showSecrets = false;
    bool csv = false;
    bool otherKey = false;
    // --wait: waitSeconds < 0 waits until a key comes.
    bool wait = false;
    double waitSeconds = -1;
    QString serial;       // history --serial
    QString passwordFile; // "-" for standard input

    // Whether the command works on a key (everything but help and history).
    bool needsKey() const;
    // Whether the command may ask the key-management server for a login.
    bool mayLogIn() const;

    // Reads the arguments after the program's name; false with why (for
    // standard error) when they make no command.
    static bool parse(const QStringList &arguments, Arguments *out, QString *why);
};
