/*
 * Parses a help and a verbose option, applies the logging choice, then shows the main window over
 * a libusb backend and runs the event loop.
 */
#include "debuglogging.h"
#include "mainwindow.h"
#include "usbbackend.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QGuiApplication::setApplicationDisplayName(MainWindow::title());
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Commissions a lock key plugged in over USB."));
    options.addHelpOption();
    const QCommandLineOption verbose = debuglogging::verboseOption();
    options.addOption(verbose);
    options.process(application);
    debuglogging::apply(options.isSet(verbose));

    LibusbBackend backend;
    int result = 0;
    {
        // The window is destroyed at the end of this block, while the backend it was given still
        // exists.
        MainWindow window(backend);
        window.show();
        result = application.exec();
    }
    return result;
}
