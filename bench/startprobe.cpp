// The tool's start as app/main.cpp does it, on the real libusb backend, with
// one addition: when the main window first paints, it prints the monotonic
// clock in seconds and quits. bench_start runs it.

#include "benchmark.h"
#include "debuglogging.h"
#include "mainwindow.h"
#include "usbbackend.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>

namespace {
class FirstPaint : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            std::printf("%.6f\n", bench::now());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen = false;
};
} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // As the tool runs by default.
    debuglogging::apply(false);
    LibusbBackend backend;
    int result = 0;
    {
        MainWindow window(backend);
        FirstPaint firstPaint;
        window.installEventFilter(&firstPaint);
        window.show();
        result = application.exec();
    }
    return result;
}
