// commission-key-gadget: the simulated key behind a real USB gadget, so the
// tool's libusb path can run through a real kernel. OUT packets from the host
// go to the key, the key's replies go to the IN endpoint. A test steers the key
// through a line protocol on a Unix socket (see handleCommand below).

#include "simulatedkey.h"
#include "usbgadget.h"

#include <QByteArray>
#include <QList>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Ties the key to the gadget it sits behind. The control socket thread and both pump threads share
// one Device, and only plugging and pulling need plugLock.
struct Device
{
    // The key state that the OUT pump, the IN pump and the control commands all act on.
    SimulatedKey key;
    // Borrowed; main creates the gadget and never frees it, so the reference stays valid for the
    // whole process.
    UsbGadget &gadget;
    // Serialises plugging and pulling between the control socket and the OUT
    // pump, which pulls the gadget when the key pulled itself.
    std::mutex plugLock;

    explicit Device(UsbGadget &g) : gadget(g) {}

    // Takes the key and the gadget off together under plugLock, so the OUT pump's
    // followKeyPresence cannot unplug in between.
    void pull()
    {
        std::lock_guard<std::mutex> guard(plugLock);
        key.pull();
        gadget.unplug();
    }

    // Returns false when the host does not configure the gadget within 10 s; the key is replugged
    // either way.
    bool replug()
    {
        std::lock_guard<std::mutex> guard(plugLock);
        key.replug();
        return gadget.plug(10s);
    }

    // The speed is set only with the gadget off the bus, hence pull, unplug, set, replug. When
    // setFullSpeed fails, it returns with the key pulled and the gadget unplugged.
    bool setSpeed(bool full)
    {
        std::lock_guard<std::mutex> guard(plugLock);
        key.pull();
        gadget.unplug();
        if (!gadget.setFullSpeed(full))
            return false;
        key.replug();
        return gadget.plug(10s);
    }

    // Runs after every OUT packet, so the unlocked check keeps the common case free of the mutex.
    // The recheck under the lock covers a replug that landed between the two checks, and isPlugged
    // avoids unplugging a gadget that pull already took off.
    void followKeyPresence()
    {
        if (key.isPresent())
            return;
        std::lock_guard<std::mutex> guard(plugLock);
        if (!key.isPresent() && gadget.isPlugged())
            gadget.unplug();
    }
};

// Runs forever on a detached thread, feeding each host packet to the key. After each packet it
// drops the gadget off the bus if that packet made the key pull itself, for example after
// pull-after.
void pumpOut(Device &device)
{
    // Larger than any packet, so one read takes exactly one packet.
    uint8_t packet[1024];
    for (;;) {
        const ssize_t n = ::read(device.gadget.outFd(), packet, sizeof packet);
        if (n > 0) {
            device.key.writeOut(packet, size_t(n));
            device.followKeyPresence();
            continue;
        }
        // A signal interrupted the read before any packet; simply read again.
        if (n < 0 && errno == EINTR)
            continue;
        // The host deconfigured the gadget under the read; wait for it to return.
        std::this_thread::sleep_for(1ms);
        // Also reached on a zero-length read. The short sleep keeps a read that fails at once from
        // spinning while waitEnabled waits up to 100 ms for the host.
        device.gadget.waitEnabled(100ms);
    }
}

// Runs forever on a detached thread. readIn returns 0 when the 100 ms pass with no reply, and the
// loop just polls again; a negative result means the key cannot be read, so it waits for the
// host's endpoint as pumpOut does.
void pumpIn(Device &device)
{
    uint8_t reply[1024];
    for (;;) {
        const int n = device.key.readIn(reply, int(sizeof reply), 100ms);
        if (n > 0) {
            // One write per reply piece: the device ends its transfer where the
            // key's reply ends, as the key does.
            const ssize_t written = ::write(device.gadget.inFd(), reply, size_t(n));
            // A failed or short write drops that reply piece; the error is only logged and the
            // pump carries on with the next one.
            if (written != n)
                std::fprintf(stderr, "key-gadget: reply of %d bytes lost: %s\n", n,
                             written < 0 ? std::strerror(errno) : "short write");
        } else if (n < 0) {
            device.gadget.waitEnabled(100ms);
            std::this_thread::sleep_for(1ms);
        }
    }
}

// Decodes a protocol word, for example "616263" to "abc"; "-" gives an empty text.
QByteArray fromToken(const QByteArray &token)
{
    return token == "-" ? QByteArray() : QByteArray::fromHex(token);
}

// The inverse of fromToken: an empty text becomes "-", so every field still takes one
// space-separated word in the reply.
QByteArray toToken(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QByteArray("-") : bytes.toHex();
}

// Returns false for an unknown word and then leaves *request as it was.
bool requestNamed(const QByteArray &name, SimulatedKey::Request *request)
{
    using R = SimulatedKey::Request;
    static const QList<QPair<QByteArray, R>> names{
        {"any", R::Any},           {"keyinfo", R::KeyInfo},
        {"command", R::Command},   {"profilecount", R::ProfileCount},
        {"activeprofile", R::ActiveProfile}, {"profile", R::Profile},
        {"filelist", R::FileList}, {"filestart", R::FileStart},
        {"filechunk", R::FileChunk}, {"fileremove", R::FileRemove},
        {"format", R::Format}};
    for (const auto &entry : names) {
        if (entry.first == name) {
            *request = entry.second;
            return true;
        }
    }
    return false;
}

// Returns false for an unknown word and then leaves *fault as it was.
bool faultNamed(const QByteArray &name, SimulatedKey::Fault *fault)
{
    using F = SimulatedKey::Fault;
    static const QList<QPair<QByteArray, F>> names{
        {"none", F::None},           {"silent", F::Silent},     {"late", F::Late},
        {"corrupt", F::CorruptFcs},  {"wrongecho", F::WrongEcho}, {"malformed", F::Malformed},
        {"oversized", F::Oversized}, {"brokenprofile", F::BrokenProfile}, {"hold", F::Hold}};
    for (const auto &entry : names) {
        if (entry.first == name) {
            *fault = entry.second;
            return true;
        }
    }
    return false;
}

// Points into the caller's copy of Info, so a change takes effect only once the caller passes that
// copy to setInfo. The serial is numeric and is handled separately by both callers.
QByteArray *textField(SimulatedKey::Info &info, const QByteArray &name)
{
    if (name == "box") return &info.box;
    if (name == "software") return &info.softwareVersion;
    if (name == "hardware") return &info.hardwareVersion;
    if (name == "cell") return &info.cell;
    if (name == "pin") return &info.pin;
    if (name == "puk") return &info.puk;
    if (name == "apn") return &info.apn;
    if (name == "user") return &info.user;
    if (name == "password") return &info.password;
    if (name == "server") return &info.server;
    if (name == "assetserver") return &info.assetServer;
    return nullptr;
}

// One command line in, one reply line out: "ok [values]" or "err reason".
// Texts travel hex-encoded, "-" standing for an empty one.
QByteArray handleCommand(Device &device, const QByteArray &line)
{
    // simplified trims and collapses runs of whitespace, so "fault  keyinfo silent 0 1" still
    // splits into exactly five words; value(0) yields an empty command for an empty line.
    const QList<QByteArray> w = line.simplified().split(' ');
    const QByteArray &cmd = w.value(0);
    SimulatedKey &key = device.key;
    // Set to false by the toInt and toUInt calls below when their word is not a number.
    bool ok = true;

    if (cmd == "ping")
        return "ok";
    if (cmd == "pull") {
        device.pull();
        return "ok";
    }
    if (cmd == "replug")
        return device.replug() ? "ok" : "err not configured by the host";
    // A count that is not a decimal number makes ok false and the reply "err count".
    if (cmd == "pull-after" && w.size() == 2) {
        key.pullAfterPackets(w[1].toInt(&ok));
        return ok ? "ok" : "err count";
    }
    // Only "full" and "high" are accepted; any other word falls through to "err unknown command".
    if (cmd == "speed" && w.size() == 2 && (w[1] == "full" || w[1] == "high"))
        return device.setSpeed(w[1] == "full") ? "ok" : "err not configured by the host";
    // Words: request name, fault name, then two integers passed to setFault as they are, for
    // example "fault keyinfo silent 0 1".
    if (cmd == "fault" && w.size() == 5) {
        SimulatedKey::Request request;
        SimulatedKey::Fault fault;
        if (!requestNamed(w[1], &request) || !faultNamed(w[2], &fault))
            return "err unknown request or fault";
        key.setFault(request, fault, w[3].toInt(), w[4].toInt());
        return "ok";
    }
    if (cmd == "clear-faults") {
        key.clearFaults();
        return "ok";
    }
    if (cmd == "release-held") {
        key.releaseHeld();
        return "ok";
    }
    if (cmd == "held")
        return "ok " + QByteArray::number(key.heldCount());
    if (cmd == "count")
        return "ok " + QByteArray::number(key.receivedCount());
    if (cmd == "clear-received") {
        key.clearReceived();
        return "ok";
    }
    // Words: a count and a time in milliseconds. This control connection blocks until
    // waitForReceived returns, so the test gets no other reply meanwhile.
    if (cmd == "wait-received" && w.size() == 3) {
        const bool arrived =
            key.waitForReceived(w[1].toInt(), std::chrono::milliseconds(w[2].toInt()));
        return arrived ? "ok" : "err timeout";
    }
    // A negative index counts from the end: with 4 messages, -1 becomes 3. The reply is the
    // decimal code, the payload as a token, and the tags as comma-joined decimals or "-".
    if (cmd == "message" && w.size() == 2) {
        const auto received = key.received();
        int index = w[1].toInt();
        if (index < 0)
            index += received.size();
        if (index < 0 || index >= received.size())
            return "err no such message";
        const auto &m = received.at(index);
        QByteArrayList tags;
        for (const uint8_t tag : m.tags())
            tags << QByteArray::number(tag);
        const QByteArray tagList = tags.isEmpty() ? QByteArray("-") : tags.join(',');
        return "ok " + QByteArray::number(m.code) + ' ' + toToken(m.payload) + ' ' + tagList;
    }
    // The serial is hex without a prefix, for example 0x1a2b gives "ok 1a2b"; text fields come
    // back as tokens.
    if (cmd == "info" && w.size() == 2) {
        SimulatedKey::Info info = key.info();
        if (w[1] == "serial")
            return "ok " + QByteArray::number(info.serial, 16);
        if (QByteArray *field = textField(info, w[1]))
            return "ok " + toToken(*field);
        return "err unknown field";
    }
    // Reads the whole Info, changes one field and writes it all back. The serial is parsed as hex,
    // and a word that is not hex gives "err value".
    if (cmd == "set-info" && w.size() == 3) {
        SimulatedKey::Info info = key.info();
        if (w[1] == "serial") {
            info.serial = w[2].toUInt(&ok, 16);
        } else if (QByteArray *field = textField(info, w[1])) {
            *field = fromToken(w[2]);
        } else {
            return "err unknown field";
        }
        key.setInfo(info);
        return ok ? "ok" : "err value";
    }
    // Words: the slot, then the eight Profile fields in their declared order. Both numbers are cut
    // to 16 bits, so 70000 becomes 4464.
    if (cmd == "set-profile" && w.size() == 10) {
        SimulatedKey::Profile p{fromToken(w[2]), fromToken(w[3]), fromToken(w[4]),
                                fromToken(w[5]), fromToken(w[6]), uint16_t(w[7].toUInt()),
                                fromToken(w[8]), uint16_t(w[9].toUInt())};
        key.setProfile(w[1].toInt(), p);
        return "ok";
    }
    if (cmd == "clear-profile" && w.size() == 2) {
        key.clearProfile(w[1].toInt());
        return "ok";
    }
    if (cmd == "active" && w.size() == 1)
        return "ok " + QByteArray::number(key.activeProfile());
    // The cast keeps the low 8 bits, so "active 300" sets profile 44.
    if (cmd == "active" && w.size() == 2) {
        key.setActiveProfile(uint8_t(w[1].toUInt()));
        return "ok";
    }
    // Replies with just name, server and port of the slot, or "ok none" when the slot holds no
    // profile.
    if (cmd == "profile" && w.size() == 2) {
        const auto p = key.profile(w[1].toInt());
        if (!p)
            return "ok none";
        return "ok " + toToken(p->name) + ' ' + toToken(p->server) + ' ' +
               QByteArray::number(p->port);
    }
    // Also the reply for a known command given the wrong number of words.
    return "err unknown command";
}

// Reads from the socket, answering every complete line and keeping a partial line in pending for
// the next read: "ping\npi" answers ping and keeps "pi". Returns on end of stream, a read error,
// "quit" or a failed reply write.
void serveClient(Device &device, int client)
{
    QByteArray pending;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0)
            return;
        pending.append(chunk, int(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            // quit ends the session without a reply line.
            if (line.trimmed() == "quit")
                return;
            const QByteArray reply = handleCommand(device, line) + '\n';
            // SIGPIPE is ignored in main, so writing to a peer that hung up fails here instead of
            // killing the process.
            if (::write(client, reply.constData(), size_t(reply.size())) != reply.size())
                return;
        }
    }
}

// Rejects a path that leaves no room for the terminating zero in sun_path; the zeroed address
// supplies that zero. The unlink removes a socket file left by an earlier run, which would make
// bind fail.
int listenOn(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        std::fprintf(stderr, "key-gadget: control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: commission-key-gadget --control SOCKET [--full-speed] [--udc NAME]\n"
                 "                             [--ffs-dir DIR]\n");
}

} // namespace

// An unknown option, or one of --control, --udc and --ffs-dir given without a value, prints the
// usage and exits 2.
int main(int argc, char **argv)
{
    UsbGadget::Options options;
    std::string controlPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--control" && hasValue) {
            controlPath = argv[++i];
        } else if (arg == "--full-speed") {
            options.fullSpeed = true;
        } else if (arg == "--udc" && hasValue) {
            options.udc = argv[++i];
        } else if (arg == "--ffs-dir" && hasValue) {
            options.mountPoint = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (controlPath.empty()) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The host gives each OUT packet 10 ms; on a busy (or emulated) machine the
    // pumps must run ahead of the host's own work to read them in time. Set
    // before any thread starts, so every thread has it; ignored without root.
    [[maybe_unused]] const int niced = ::setpriority(PRIO_PROCESS, 0, -10);

    // Never freed: the pumps block in endpoint reads and writes that only the
    // end of the process interrupts, so nothing may be destroyed under them.
    auto *gadget = new UsbGadget(options);
    // Fails, for example, when the gadget cannot be set up on this machine; nothing else exists
    // yet, so this is the only failure that frees anything.
    if (!gadget->setUp()) {
        delete gadget;
        return 1;
    }
    auto *device = new Device(*gadget);
    // Both pumps start before plug, so they are already reading when the host configures the
    // endpoints.
    std::thread(pumpOut, std::ref(*device)).detach();
    std::thread(pumpIn, std::ref(*device)).detach();
    if (!gadget->plug(10s)) {
        std::fprintf(stderr, "key-gadget: the host did not configure the gadget\n");
        // _Exit skips destructors and exit handlers, so nothing is torn down under the detached
        // pumps still blocked in I/O.
        std::_Exit(1);
    }

    // Listening only once the host configured the gadget tells the test the
    // key is on the bus when it first connects.
    const int server = listenOn(controlPath);
    if (server < 0)
        std::_Exit(1);
    std::fprintf(stderr, "key-gadget: ready, %s speed, control on %s\n",
                 options.fullSpeed ? "full" : "high", controlPath.c_str());
    // Clients are served one at a time; a second connection waits in the backlog until the first
    // one quits or hangs up.
    for (;;) {
        const int client = ::accept(server, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            std::_Exit(1);
        }
        serveClient(*device, client);
        ::close(client);
    }
}
