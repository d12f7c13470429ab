/*
 * Makes a simulated USB device through configfs and FunctionFS: setUp creates the gadget
 * directories and attributes, links a FunctionFS function into the configuration, mounts it,
 * writes the descriptors to ep0 and opens the two real bulk endpoint files, then starts a thread
 * that reads ep0 events. That thread keeps the enabled flag under stateLock and wakes waiters;
 * plug binds the gadget to a UDC and waits for the host to enable it, unplug unbinds it. setUp
 * must succeed before plug, and the destructor undoes whatever setUp and plug managed, guided by
 * the linked, mounted and boundUdc state.
 */
#include "usbgadget.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// FunctionFS hands out the UDC's endpoints in the UDC's own list order and
// ignores the addresses asked for. On dummy_hcd the fourth bulk OUT is ep1out
// and the fourth bulk IN is ep2in, so three fillers of each direction ahead of
// the real pair make it come out as 0x01 and 0x82, as the key has them.
constexpr int kFillersPerDirection = 3;
// Eight endpoints in all: three OUT fillers, three IN fillers, then the real OUT and IN; this is
// also the first interface's endpoint count.
constexpr int kEndpointCount = 2 * kFillersPerDirection + 2;
// Endpoint files are numbered in declaration order.
constexpr int kOutFileIndex = 2 * kFillersPerDirection + 1;
// ep0 is file 0, so the OUT fillers are ep1 to ep3, the IN fillers ep4 to ep6, the real OUT ep7
// (7) and the real IN ep8 (8).
constexpr int kInFileIndex = kOutFileIndex + 1;

// USB descriptor fields are little-endian: 512 becomes 0x00, 0x02.
void putLe16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(uint8_t(value & 0xFF));
    out.push_back(uint8_t(value >> 8));
}

// FunctionFS header words are little-endian, lowest byte first.
void putLe32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

// A nine-byte interface descriptor of the vendor-specific class with subclass and protocol 0.
void putInterface(std::vector<uint8_t> &out, uint8_t number, uint8_t endpoints)
{
    out.push_back(USB_DT_INTERFACE_SIZE);
    out.push_back(USB_DT_INTERFACE);
    out.push_back(number);
    out.push_back(0); // alternate setting
    out.push_back(endpoints);
    out.push_back(USB_CLASS_VENDOR_SPEC);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0); // no string
}

// A seven-byte bulk endpoint descriptor.
void putBulkEndpoint(std::vector<uint8_t> &out, uint8_t address, uint16_t maxPacket)
{
    out.push_back(USB_DT_ENDPOINT_SIZE);
    out.push_back(USB_DT_ENDPOINT);
    out.push_back(address);
    out.push_back(USB_ENDPOINT_XFER_BULK);
    putLe16(out, maxPacket);
    out.push_back(0); // interval
}

// The descriptors of one speed; returns how many descriptors it wrote.
uint32_t putSpeed(std::vector<uint8_t> &out, uint16_t maxPacket)
{
    // The count goes into the FunctionFS header, which tells the kernel how many descriptors to
    // parse per speed; here 1 + 3 + 3 + 2 + 1 = 10.
    uint32_t count = 0;
    putInterface(out, 0, kEndpointCount);
    ++count;
    // Distinct requested numbers keep FunctionFS's per-address checks happy;
    // the host sees the addresses the UDC assigns.
    for (int i = 0; i < kFillersPerDirection; ++i, ++count)
        putBulkEndpoint(out, uint8_t(USB_DIR_OUT | (3 + i)), maxPacket);
    for (int i = 0; i < kFillersPerDirection; ++i, ++count)
        putBulkEndpoint(out, uint8_t(USB_DIR_IN | (6 + i)), maxPacket);
    putBulkEndpoint(out, USB_DIR_OUT | 1, maxPacket);
    putBulkEndpoint(out, USB_DIR_IN | 2, maxPacket);
    count += 2;
    // A second interface, number 1, with no endpoints.
    putInterface(out, 1, 0);
    ++count;
    return count;
}

std::vector<uint8_t> descriptors()
{
    std::vector<uint8_t> fs, hs;
    // Bulk packets of 64 bytes at full speed and 512 at high speed.
    const uint32_t fsCount = putSpeed(fs, 64);
    const uint32_t hsCount = putSpeed(hs, 512);
    std::vector<uint8_t> out;
    putLe32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putLe32(out, 0); // length, filled in below
    // The counts that follow must appear in the order of these flags: full speed, then high speed.
    putLe32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    putLe32(out, fsCount);
    putLe32(out, hsCount);
    out.insert(out.end(), fs.begin(), fs.end());
    out.insert(out.end(), hs.begin(), hs.end());
    // The length covers the header too: 20 header bytes plus two speed blocks of 9 + 8 * 7 + 9 =
    // 74 bytes, 168 in all, written into bytes 4 to 7.
    const uint32_t length = uint32_t(out.size());
    for (int i = 0; i < 4; ++i)
        out[size_t(4 + i)] = uint8_t(length >> (8 * i));
    return out;
}

// A 16-byte strings block: magic, length, zero strings and zero languages.
std::vector<uint8_t> noStrings()
{
    std::vector<uint8_t> out;
    putLe32(out, FUNCTIONFS_STRINGS_MAGIC);
    putLe32(out, 16);
    putLe32(out, 0);
    putLe32(out, 0);
    return out;
}

// Each block goes out in a single write; a short write counts as failure.
bool writeAll(int fd, const std::vector<uint8_t> &data, const char *what)
{
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n != ssize_t(data.size())) {
        std::fprintf(stderr, "gadget: writing %s failed: %s\n", what, std::strerror(errno));
        return false;
    }
    return true;
}

bool makeDir(const std::string &path)
{
    // An existing directory is fine, so leftovers from an earlier run do not stop setUp.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    std::fprintf(stderr, "gadget: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

bool makeDirs(const std::string &path)
{
    // Starting the search at index 1 skips the root: "/a/b/c" makes "/a", then "/a/b", then the
    // whole path.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!makeDir(path.substr(0, slash)))
            return false;
    }
    return makeDir(path);
}

} // namespace

UsbGadget::UsbGadget(Options options) : options(std::move(options)) {}

UsbGadget::~UsbGadget()
{
    // Teardown runs in reverse of setUp; every step ignores failure so the rest still runs.
    unplug();
    // The watcher polls with a 100 ms timeout, so the join returns soon after this.
    watching = false;
    if (ep0Watcher.joinable())
        ep0Watcher.join();
    // The endpoint files are closed before the unmount, which fails while files on the mount are
    // open.
    for (int *fd : {&epIn, &epOut, &ep0}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (mounted)
        ::umount(options.mountPoint.c_str());
    const std::string g = gadgetDir();
    // The link inside the configuration goes first, then children before parents, since rmdir
    // fails on a directory that is not empty.
    if (linked)
        ::unlink((g + "/configs/c.1/ffs." + options.name).c_str());
    for (const char *dir : {"/configs/c.1/strings/0x409", "/configs/c.1", "/strings/0x409"})
        ::rmdir((g + dir).c_str());
    ::rmdir((g + "/functions/ffs." + options.name).c_str());
    ::rmdir(g.c_str());
}

std::string UsbGadget::gadgetDir() const { return options.configfsRoot + "/" + options.name; }

bool UsbGadget::writeAttribute(const std::string &path, const std::string &value) const
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "gadget: open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The value goes out as one line in a single write; errno is saved before close can change it.
    const std::string line = value + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int error = errno;
    ::close(fd);
    if (n != ssize_t(line.size())) {
        std::fprintf(stderr, "gadget: write %s to %s: %s\n", value.c_str(), path.c_str(),
                     std::strerror(error));
        return false;
    }
    return true;
}

std::string UsbGadget::findUdc() const
{
    // An explicit UDC wins; otherwise the first entry of /sys/class/udc that does not start with a
    // dot, in readdir order. Empty when there is none or the directory cannot be opened.
    if (!options.udc.empty())
        return options.udc;
    std::string found;
    if (DIR *dir = ::opendir("/sys/class/udc")) {
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                found = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return found;
}

bool UsbGadget::setUp()
{
    const std::string g = gadgetDir();
    char hex[8];
    // Directories first: the attribute files written below exist only inside them.
    if (!makeDirs(g) || !makeDir(g + "/strings/0x409") || !makeDir(g + "/configs/c.1") ||
        !makeDir(g + "/configs/c.1/strings/0x409") ||
        !makeDir(g + "/functions/ffs." + options.name))
        return false;
    std::snprintf(hex, sizeof hex, "0x%04x", options.vendorId);
    if (!writeAttribute(g + "/idVendor", hex))
        return false;
    std::snprintf(hex, sizeof hex, "0x%04x", options.productId);
    if (!writeAttribute(g + "/idProduct", hex) || !writeAttribute(g + "/bcdUSB", "0x0200") ||
        !writeAttribute(g + "/bcdDevice", "0x0100") ||
        !writeAttribute(g + "/strings/0x409/manufacturer", "Simulated") ||
        !writeAttribute(g + "/strings/0x409/product", "Simulated key") ||
        !writeAttribute(g + "/strings/0x409/serialnumber", "0001") ||
        !writeAttribute(g + "/configs/c.1/strings/0x409/configuration", "key") ||
        !writeAttribute(g + "/configs/c.1/MaxPower", "100") ||
        !setFullSpeed(options.fullSpeed))
        return false;

    const std::string link = g + "/configs/c.1/ffs." + options.name;
    // EEXIST is tolerated so a link left from an earlier run is reused.
    if (::symlink((g + "/functions/ffs." + options.name).c_str(), link.c_str()) != 0 &&
        errno != EEXIST) {
        std::fprintf(stderr, "gadget: link function: %s\n", std::strerror(errno));
        return false;
    }
    // linked and mounted tell the destructor what to undo when a later step fails.
    linked = true;

    if (!makeDirs(options.mountPoint))
        return false;
    // The mount source is the instance name after "ffs.", which ties this mount to the function
    // made above.
    if (::mount(options.name.c_str(), options.mountPoint.c_str(), "functionfs", 0, nullptr) != 0) {
        std::fprintf(stderr, "gadget: mount functionfs: %s\n", std::strerror(errno));
        return false;
    }
    mounted = true;

    // FunctionFS creates the epN files only after ep0 has taken the descriptors and strings, so
    // the endpoints open after these writes.
    ep0 = ::open((options.mountPoint + "/ep0").c_str(), O_RDWR);
    if (ep0 < 0) {
        std::fprintf(stderr, "gadget: open ep0: %s\n", std::strerror(errno));
        return false;
    }
    if (!writeAll(ep0, descriptors(), "descriptors") || !writeAll(ep0, noStrings(), "strings"))
        return false;

    const auto openEndpoint = [this](int index) {
        const std::string path = options.mountPoint + "/ep" + std::to_string(index);
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0)
            std::fprintf(stderr, "gadget: open %s: %s\n", path.c_str(), std::strerror(errno));
        return fd;
    };
    epOut = openEndpoint(kOutFileIndex);
    epIn = openEndpoint(kInFileIndex);
    if (epOut < 0 || epIn < 0)
        return false;

    // The watcher starts last, once ep0 is open and set up.
    watching = true;
    ep0Watcher = std::thread([this] { watchEp0(); });
    return true;
}

void UsbGadget::watchEp0()
{
    // A read returns whole events, at most four at a time.
    usb_functionfs_event events[4];
    while (watching) {
        pollfd p{ep0, POLLIN, 0};
        // Bounded so teardown can stop the watcher.
        const int ready = ::poll(&p, 1, 100);
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(ep0, events, sizeof events);
        if (n <= 0)
            continue;
        // Partial events are ignored by the integer division.
        for (size_t i = 0; i < size_t(n) / sizeof events[0]; ++i) {
            const usb_functionfs_event &e = events[i];
            switch (e.type) {
            case FUNCTIONFS_ENABLE: {
                std::lock_guard<std::mutex> guard(stateLock);
                enabled = true;
                // Wakes waitEnabled.
                stateChanged.notify_all();
                break;
            }
            case FUNCTIONFS_DISABLE:
            // An unbind counts as a disable, so waiters go back to waiting for a fresh enable.
            case FUNCTIONFS_UNBIND: {
                std::lock_guard<std::mutex> guard(stateLock);
                enabled = false;
                stateChanged.notify_all();
                break;
            }
            case FUNCTIONFS_SETUP:
                // The key has no requests of its own on ep0: stall them.
                if (e.u.setup.bRequestType & USB_DIR_IN) {
                    [[maybe_unused]] const ssize_t r = ::read(ep0, nullptr, 0);
                } else {
                    [[maybe_unused]] const ssize_t w = ::write(ep0, nullptr, 0);
                }
                break;
            default:
                break;
            }
        }
    }
}

bool UsbGadget::waitEnabled(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(stateLock);
    // The predicate covers an enable that came before the wait and spurious wakeups; false when
    // the timeout ends first.
    return stateChanged.wait_for(guard, timeout, [this] { return enabled; });
}

bool UsbGadget::plug(std::chrono::milliseconds timeout)
{
    // Binds only once: a repeated plug just waits for the enable again.
    if (boundUdc.empty()) {
        const std::string udc = findUdc();
        if (udc.empty()) {
            std::fprintf(stderr, "gadget: no UDC found\n");
            return false;
        }
        // Writing a UDC name to the UDC attribute attaches the gadget to that controller.
        if (!writeAttribute(gadgetDir() + "/UDC", udc))
            return false;
        boundUdc = udc;
    }
    return waitEnabled(timeout);
}

bool UsbGadget::unplug()
{
    if (boundUdc.empty())
        return true;
    // The empty value unbinds the gadget.
    if (!writeAttribute(gadgetDir() + "/UDC", ""))
        return false;
    boundUdc.clear();
    std::lock_guard<std::mutex> guard(stateLock);
    // Cleared here as well, so a later plug does not return on the old enable before any disable
    // event arrives.
    enabled = false;
    stateChanged.notify_all();
    return true;
}

// True once bound to a UDC, whether or not the host has enabled the function.
bool UsbGadget::isPlugged() const { return !boundUdc.empty(); }

bool UsbGadget::setFullSpeed(bool fullSpeed)
{
    // The option is kept even when the write below fails.
    options.fullSpeed = fullSpeed;
    return writeAttribute(gadgetDir() + "/max_speed", fullSpeed ? "full-speed" : "high-speed");
}
