#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A Linux USB gadget made with configfs and FunctionFS that looks like the key
// on the bus: one configuration, interfaces 0 and 1, bulk OUT 0x01 and bulk
// IN 0x82 as the host sees them. It only moves bytes; what they mean is the
// caller's business. Needs root, configfs mounted, libcomposite and usb_f_fs
// loaded, and a UDC (dummy_hcd on a machine without USB hardware).
class UsbGadget
{
public:
    struct Options
    {
        uint16_t vendorId = 0x1781;
        uint16_t productId = 0x0B97;
        std::string name = "key";
        std::string configfsRoot = "/sys/kernel/config/usb_gadget";
        std::string mountPoint = "/dev/usb-ffs/key";
        std::string udc; // empty: the first one in /sys/class/udc
        bool fullSpeed = false;
    };

    explicit UsbGadget(Options options);
    ~UsbGadget();
    UsbGadget(const UsbGadget &) = delete;
    UsbGadget &operator=(const UsbGadget &) = delete;

    // Builds the gadget and writes the descriptors; false with a message on
    // standard error when any step fails.
    bool setUp();

    // Plugs the gadget into the UDC, as if the cable went in; true once the host
    // has configured it (or false after timeout).
    bool plug(std::chrono::milliseconds timeout);
    // Takes it off the UDC, as if the cable were pulled.
    bool unplug();
    bool isPlugged() const;
    // Takes effect on the next plug.
    bool setFullSpeed(bool fullSpeed);

    // Blocking endpoint files of the key's pair; reads and writes on them wait
    // while the host has not configured the gadget.
    int outFd() const { return epOut; }
    int inFd() const { return epIn; }

    // Waits until the host has configured the gadget, or timeout.
    bool waitEnabled(std::chrono::milliseconds timeout) const;

private:
    void watchEp0();
    bool writeAttribute(const std::string &path, const std::string &value) const;
    std::string findUdc() const;
    std::string gadgetDir() const;

    Options options;
    bool mounted = false;
    bool linked = false;
    int ep0 = -1;
    int epOut = -1;
    int epIn = -1;
    std::string boundUdc;
    std::atomic<bool> watching{false};
    std::thread ep0Watcher;

    mutable std::mutex stateLock;
    mutable std::condition_variable stateChanged;
    bool enabled = false;
};
