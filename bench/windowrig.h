#pragma once

#include "benchmark.h"
#include "keyinfoform.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "tempsettings.h"
#include "usbthread.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include <functional>
#include <memory>

// The tool's real window over the simulated bus at the real time scale, with
// a key of 16 profiles to plug in: what a technician sees, minus the screen.
// Its settings are a temporary folder's; the commissioning form, which asks
// for a server when a key arrives, is told no.
struct WindowRig
{
    static constexpr int kProfiles = 16;

    TempSettings settings;
    ModalBoxes boxes;
    SimulatedBus bus;
    SimulatedKey key;
    std::unique_ptr<MainWindow> window;
    USBthread *worker = nullptr;
    KeyInfoForm *form = nullptr;
    // Key reads that reached the form (counted once the repaint they asked
    // for had its turn), and when the last one did.
    int formReads = 0;
    double shownAt = 0;

    explicit WindowRig(bool hotplug)
    {
        bus.setHotplugSupported(hotplug);
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "10.10.0";
        info.pin = "1234";
        info.apn = "internet";
        info.server = "locks.example.com";
        info.port = 9000;
        key.setInfo(info);
        for (int slot = 0; slot < kProfiles; ++slot)
            key.setProfile(slot, SimulatedKey::Profile::example(slot));
        key.setActiveProfile(3);

        boxes.dismiss(QStringLiteral("AssetSettingsDialog"));
        window = std::make_unique<MainWindow>(bus, 1.0);
        worker = window->findChild<USBthread *>();
        form = window->findChild<KeyInfoForm *>(QStringLiteral("keyInfoWidget"));
        // Connected after the form's own slot, so it runs after it; the
        // commissioning form's dialog may have a loop of its own running.
        QObject::connect(worker, &USBthread::enableProfiles, form, [this](bool on) {
            if (!on)
                return;
            QTimer::singleShot(0, form, [this] {
                shownAt = bench::now();
                ++formReads;
            });
        });
        window->show();
    }

    ~WindowRig()
    {
        window.reset(); // the worker goes before the key it talks to
        bus.unplug();
    }

    QString serialShown() const
    {
        return form->findChild<QLabel *>(QStringLiteral("label_serial"))->text();
    }
    int profilesShown() const
    {
        return form->findChild<QComboBox *>(QStringLiteral("profilesBox"))->count();
    }
    bool showsKey() const
    {
        return form->isEnabled() && serialShown() == QLatin1String("0A0B0C0D") &&
               profilesShown() == kProfiles;
    }
    bool showsNoKey() const { return !form->isEnabled() && profilesShown() == 0; }

    // Runs the event loop until condition holds, then lets the repaint it
    // asked for happen. False when it did not hold within timeoutMs.
    static bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20000)
    {
        QTimer heartbeat; // bounds each wait for an event
        heartbeat.start(20);
        const double deadline = bench::now() + timeoutMs / 1000.0;
        while (!condition()) {
            if (bench::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        QCoreApplication::processEvents();
        return true;
    }

    // Runs the event loop for a while.
    static void runFor(int ms)
    {
        const double until = bench::now() + ms / 1000.0;
        waitUntil([&] { return bench::now() >= until; }, ms + 1000);
    }
};
