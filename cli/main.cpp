/*
 * The command-line tool's entry point. The arguments are parsed before any Qt application exists,
 * and help and version are answered without one. For other commands, a simulated run first
 * switches to the demo folder, then the application, logging and a Console are set up and a Tool
 * runs the command. Tool's return value becomes the exit code.
 */
#include "arguments.h"
#include "console.h"
#include "debuglogging.h"
#include "demodata.h"
#include "exitcodes.h"
#include "output.h"
#include "tool.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// The exit codes are appended from exitcode::helpText, so the two lists come from the same text.
QString helpText()
{
    return QStringLiteral(
               "Usage: commission-cli [OPTIONS] COMMAND [ARGUMENTS]\n"
               "Commissions a lock key plugged in over USB, as the window does, for scripts.\n"
               "\n"
               "Commands:\n"
               "  list                          the key plugged in (serial, box, type, software)\n"
               "  show [--show-secrets]         key info and profiles of the key in hand\n"
               "  write FIELD=VALUE…            write key settings: cell pin puk apn user "
               "password\n"
               "                                server port assetServer assetPort\n"
               "                                manualTransactionDownload flipScreen\n"
               "  profile set SLOT FIELD=VALUE… set a profile's fields: name apn user password\n"
               "                                server port assetServer assetPort\n"
               "  profile delete SLOT|all       delete a profile, or every one\n"
               "  profile activate SLOT|none    make a profile the active one\n"
               "  sync                          bring the key's images and software up to date\n"
               "  logo FILE                     replace the key's logo with a bitmap\n"
               "  language NAME|default         send a vocabulary's language pack, or remove it\n"
               "  register                      register the key with the key-management server\n"
               "  plan check FILE               what a plan would change on the key; writes "
               "nothing\n"
               "  plan apply FILE               bring the key to a plan\n"
               "  station FILE                  apply a plan to every key plugged in, one after\n"
               "                                another, until interrupted; a line per key\n"
               "  snapshot save                 save the key's settings and profiles\n"
               "  snapshot restore FILE [--other-key]\n"
               "                                write a snapshot back (to another key with\n"
               "                                --other-key)\n"
               "  history [--serial S] [--csv]  the commissioning record\n"
               "\n"
               "Options:\n"
               "  --json              one JSON object per line, for machines\n"
               "  --wait [SECONDS]    wait for a key to be plugged in (without SECONDS: until one\n"
               "                      comes)\n"
               "  --simulated         work on a simulated key and server inside the tool\n"
               "  --password-file F   the server password from F (- for standard input); also\n"
               "                      COMMISSION_PASSWORD, or a prompt on a terminal\n"
               "  --verbose           debug lines on standard error\n"
               "  --version, -h/--help\n"
               "\n"
               "Exit codes:\n") +
           exitcode::helpText();
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList words;
    // argv[0] is skipped; each argument is decoded from the local 8-bit encoding.
    for (int i = 1; i < argc; ++i)
        words << QString::fromLocal8Bit(argv[i]);
    Arguments arguments;
    QString why;
    // No Console exists yet, so the reason goes to standard error directly.
    if (!Arguments::parse(words, &arguments, &why)) {
        std::fprintf(stderr, "commission-cli: %s\n", why.toLocal8Bit().constData());
        // A script that asked for JSON still gets its last object.
        if (words.contains(QStringLiteral("--json"))) {
            Console console(true);
            console.object(output::result(QString(), exitcode::BadInput, why));
        }
        return exitcode::BadInput;
    }
    if (arguments.command == Arguments::Command::Help) {
        std::fputs(helpText().toUtf8().constData(), stdout);
        return exitcode::Success;
    }
    if (arguments.command == Arguments::Command::Version) {
        // KEYTOOL_VERSION is a macro supplied by the build.
        std::printf("commission-cli %s\n", KEYTOOL_VERSION);
        return exitcode::Success;
    }
    // A simulated run keeps to the demo's own settings and data, never the
    // technician's; the environment is read when the application starts.
    if (arguments.simulated)
        demodata::useDemoFolder();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("commission-cli"));
    // Set up once the application exists and before the Console and Tool.
    debuglogging::apply(arguments.verbose);

    Console console(arguments.json);
    int code = 0;
    {
        // Tool is destroyed at the end of this block, before the Console's destructor erases any
        // progress line.
        Tool tool(arguments, console);
        code = tool.run();
    }
    return code;
}
