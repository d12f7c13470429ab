#include "controlpanel.h"
#include "mainwindow.h"
#include "simulatedbus.h"
#include "simulatedkey.h"

#include <QApplication>

// The real main window over a simulated bus, with a panel to plug and pull
// a simulated key: the tool can be tried without hardware.
int main(int argc, char *argv[])
{
    QApplication application(argc, argv);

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

    int result = 0;
    {
        MainWindow window(bus);
        ControlPanel panel(bus, key);
        panel.plug();
        window.show();
        panel.move(window.geometry().right() + 20, window.geometry().top());
        panel.show();
        result = application.exec();
        // The window's worker goes before the key it may still be talking to.
    }
    bus.unplug();
    return result;
}
