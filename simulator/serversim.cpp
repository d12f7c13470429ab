/*
 * Runs the simulated key-management server as a process of its own. It reads the listening
 * address, the users, the key-server address given in the system reply, and an optional key store
 * and archive folders. It applies them to one SimulatedServer and starts it. It then blocks the
 * main thread in sigwait until SIGINT or SIGTERM, and stops the server before exiting 0. Bad
 * options or unreadable files end it with 2 or 1 before anything listens.
 */
#include "simulatedserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <csignal>

// The simulated key-management server on its own, for trying the tool or a
// script against it: runs until interrupted.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("commission-server-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated key-management server"));
    parser.addHelpOption();
    // With port 0 the real port is known only after start, which is why the banner prints
    // server.address() and not the option.
    const QCommandLineOption host({"H", "host"}, "Address to listen on.", "address", "127.0.0.1");
    const QCommandLineOption port({"p", "port"}, "Port to listen on (0: any free one).", "port",
                                  "8080");
    const QCommandLineOption user({"u", "user"}, "A user, as name:password (repeatable).",
                                  "name:password");
    const QCommandLineOption keyAddress("key-address", "Key-server address of the system reply.",
                                        "host", "locks.example.com");
    const QCommandLineOption keyPort("key-port", "Key-server port of the system reply.", "port",
                                     "9000");
    const QCommandLineOption store("store", "JSON file keeping the keys between runs.", "file");
    const QCommandLineOption firmware("firmware", "Folder served as the firmware archive.",
                                      "folder");
    const QCommandLineOption images("images", "Folder served as the image archive.", "folder");
    parser.addOptions({host, port, user, keyAddress, keyPort, store, firmware, images});
    parser.process(application);

    QTextStream err(stderr);
    SimulatedServer server;
    // The demo:demo user exists only when no --user is given; any --user replaces it rather than
    // adding to it.
    const QStringList users =
        parser.values(user).isEmpty() ? QStringList{"demo:demo"} : parser.values(user);
    for (const QString &entry : users) {
        const int colon = entry.indexOf(QLatin1Char(':'));
        // colon <= 0 rejects both a missing colon (-1) and an empty name (":pw" gives 0). Only the
        // first colon splits, so "a:b:c" is user a with password "b:c", and "a:" gives an empty
        // password.
        if (colon <= 0) {
            err << "bad --user " << entry << ", expected name:password\n";
            return 2;
        }
        server.addUser(entry.left(colon), entry.mid(colon + 1));
    }
    // A key port that is not a number reaches the server as 0, since toInt is not checked.
    server.setSystem(parser.value(keyAddress), parser.value(keyPort).toInt());
    if (parser.isSet(store) && !server.setStoreFile(parser.value(store))) {
        err << "cannot read the key store " << parser.value(store) << "\n";
        return 1;
    }
    if (parser.isSet(firmware) &&
        !server.setArchiveFolder(SimulatedServer::Endpoint::Firmware, parser.value(firmware))) {
        err << "cannot read " << parser.value(firmware) << "\n";
        return 1;
    }
    if (parser.isSet(images) &&
        !server.setArchiveFolder(SimulatedServer::Endpoint::Images, parser.value(images))) {
        err << "cannot read " << parser.value(images) << "\n";
        return 1;
    }

    // Signals are taken by sigwait below, before any server thread exists.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the blocked mask, so every server thread keeps SIGINT and SIGTERM pending
    // for sigwait instead of being killed by them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!server.start(parser.value(host).toLatin1(), parser.value(port).toInt())) {
        err << "cannot listen on " << parser.value(host) << ":" << parser.value(port) << "\n";
        return 1;
    }
    QTextStream(stdout) << "Listening on " << server.address() << " (users: " << users.join(", ")
                        << "); Ctrl+C stops\n";
    int received = 0;
    // received holds which of the two signals arrived; either one leads to the same stop.
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
