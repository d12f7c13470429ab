#include "mainwindow.h"
#include "usbbackend.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    LibusbBackend backend;
    int result = 0;
    {
        MainWindow window(backend);
        window.show();
        result = application.exec();
    }
    return result;
}
