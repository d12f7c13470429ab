#include "controlpanel.h"
#include "debuglogging.h"
#include "demodata.h"
#include "mainwindow.h"
#include "screenshots.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "simulatedserver.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QSettings>

namespace {

// The demo keeps its settings and data in a folder of its own, never in the
// technician's real settings: under the user's data folder, as the XDG rules
// name it. Set before the application object, which reads the environment.
QString useOwnSettingsFolder()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty())
        data = QDir::homePath() + QStringLiteral("/.local/share");
    const QString config = data + QStringLiteral("/commission-tool-demo/config");
    QDir().mkpath(config);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    return config;
}

constexpr const char *kDemoUser = "demo";
constexpr const char *kDemoPassword = "demo";

} // namespace

// The real main window over a simulated bus, with a panel to plug and pull
// a simulated key, and a simulated key-management server on loopback: the
// tool can be tried without hardware.
int main(int argc, char *argv[])
{
    const QString configHome = useOwnSettingsFolder();
    QApplication application(argc, argv);
    QGuiApplication::setApplicationDisplayName(MainWindow::title());
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("The commissioning tool over a simulated key and key-management server."));
    options.addHelpOption();
    const QCommandLineOption screenshots(
        QStringLiteral("screenshots"),
        QStringLiteral("Drive the window through the README's pictures, save them in <folder> "
                       "and quit."),
        QStringLiteral("folder"));
    options.addOption(screenshots);
    const QCommandLineOption verbose = debuglogging::verboseOption();
    options.addOption(verbose);
    options.process(application);
    debuglogging::apply(options.isSet(verbose));
    const QString settingsFolder = SettingsStore().folder();
    demodata::ensureAssetStore(settingsFolder);
    demodata::ensureVocabularies(settingsFolder);
    demodata::ensureSamplePlan(settingsFolder);
    demodata::ensurePicturesFolder(configHome, settingsFolder);

    // The server's address changes with its port at every start; the demo
    // login is remembered so that only the password is asked for.
    SimulatedServer server;
    server.addUser(QString::fromLatin1(kDemoUser), QString::fromLatin1(kDemoPassword));
    server.setSystem(QStringLiteral("locks.example.com"), 9000);
    const bool serverUp = server.start("127.0.0.1");
    if (serverUp) {
        SettingsStore store;
        server.setStoreFile(store.folder() + QStringLiteral("/demo-server-keys.json"));
        store.writeText(QStringLiteral("jsonserver"), server.serverText());
        store.writeInteger(QStringLiteral("jsonport"), server.port());
        store.writeText(QStringLiteral("jsonuser"), QString::fromLatin1(kDemoUser));
    }

    SimulatedBus bus;
    SimulatedKey key;
    SimulatedKey::Info info = key.info();
    info.serial = 0x1234ABCD;
    info.cell = "+49 170 1234567";
    info.pin = "1234";
    info.puk = "12345678";
    info.apn = "internet";
    info.server = "locks.example.com";
    info.port = 9000;
    info.assetServer = "assets.example.com";
    info.assetPort = 8088;
    key.setInfo(info);
    // The logo the key left the factory with; the image set has a newer one.
    // Version 0: a logo listed as 1 is one "Change Logo" wrote, which a sync
    // asks about before replacing.
    key.setFile("logo.bmp", QByteArray("BM") + QByteArray(61492, '\0'), 0);

    int result = 0;
    {
        MainWindow window(bus);
        ControlPanel panel(bus, key, serverUp ? &server : nullptr, QString::fromLatin1(kDemoUser),
                           QString::fromLatin1(kDemoPassword));
        panel.plug();
        window.show();
        panel.move(window.geometry().right() + 20, window.geometry().top());
        panel.show();
        if (options.isSet(screenshots))
            takeScreenshots(&window, options.value(screenshots),
                            QString::fromLatin1(kDemoPassword));
        result = application.exec();
        // The window's worker goes before the key it may still be talking to.
    }
    bus.unplug();
    server.stop();
    return result;
}
