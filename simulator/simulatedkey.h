#pragma once

#include <QByteArray>
#include <QMap>
#include <QVector>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "hdlc.h"

// The key as a byte-stream device: OUT packets in, IN bytes out. It answers the
// key protocol from real state (key info, up to 16 profiles, a file store) and
// can be told to misbehave per request. It knows nothing of any USB bus, so the
// same device can stand behind the simulated bus or a real USB gadget.
//
// Thread-safe: packets are written from one thread, replies read from another,
// and tests inspect and change state from a third.
class SimulatedKey
{
public:
    // What a request asks for; faults are chosen per request kind.
    enum class Request
    {
        Any,
        KeyInfo,       // code 1, tag 21
        Command,       // any code-0 message (write info, write profile, set active, delete)
        ProfileCount,  // tag 61 = 255
        ActiveProfile, // tag 63 = 255
        Profile,       // tag 60 = i
        FileList,      // tag 40 = 1
        FileStart,     // tags 38, 39, 40, 42
        FileChunk,     // code 5
        FileRemove,    // tag 38 only
        Format,        // tag 38 = "EBYXZV RMAK"
    };

    enum class Fault
    {
        None,
        Silent,        // no reply at all
        Late,          // the reply goes out after `param` milliseconds
        CorruptFcs,    // the reply's check sequence is wrong
        WrongEcho,     // a command reply echoes the previous sequence number; a chunk is
                       // acknowledged with another chunk's check
        Malformed,     // the reply announces more items than it holds
        Oversized,     // the reply payload is `param` bytes (default 1100) of filler items
        BrokenProfile, // a profile reply carries index 255
        Hold,          // the reply is kept until releaseHeld()
        KeepsOld,      // a command is acknowledged, but the field of tag `param` keeps its
                       // old value (key info, or the profile written)
        Refuse,        // a command, file start, chunk or removal is answered but not carried
                       // out; a refused command's reply has message code `param` and no echo
        WrongCode,     // the reply carries message code `param`
    };

    struct Item
    {
        uint8_t tag = 0;
        uint8_t kind = 0;
        QByteArray value; // wire bytes of the value
    };

    // One message the key received, as it was on the wire.
    struct Received
    {
        uint8_t code = 0;
        QVector<Item> items;
        QByteArray payload;

        QVector<uint8_t> tags() const;
        const Item *find(uint8_t tag) const;
    };

    struct Info
    {
        uint32_t serial = 0x1234ABCD;
        QByteArray box = "BOX-0001";
        QByteArray softwareVersion = "10.10.0";
        QByteArray hardwareVersion = "2.1";
        QByteArray cell, pin, puk, apn, user, password, server;
        uint16_t port = 0;
        QByteArray assetServer;
        uint16_t assetPort = 0;
        uint8_t options = 0;
        bool truly = false;
    };

    struct Profile
    {
        QByteArray name, apn, user, password, server;
        uint16_t port = 0;
        QByteArray assetServer;
        uint16_t assetPort = 0;

        // A plausible profile for slot `slot` ("Profile 1" for slot 0), as the
        // demo and the benchmarks fill a key with.
        static Profile example(int slot);
    };

    struct File
    {
        QByteArray data;
        uint32_t version = 0;
    };

    static constexpr int kMaxProfiles = 16;

    SimulatedKey(uint16_t vendorId = 0x1781, uint16_t productId = 0x0B97);

    uint16_t vendorId() const { return vendor; }
    uint16_t productId() const { return product; }

    // --- byte stream --------------------------------------------------------
    // One OUT packet from the host. Complete frames are answered at once (or as
    // the request's fault says). Ignored while pulled.
    void writeOut(const uint8_t *data, size_t length);
    // Up to capacity reply bytes: the count (> 0), 0 when nothing was ready
    // within timeout, -1 when the key is pulled (also while waiting).
    // One call never runs past the end of a reply frame, as a device ends its
    // transfer there; replies go out in order, a late one holding back the rest.
    int readIn(uint8_t *buffer, int capacity, std::chrono::milliseconds timeout);

    // --- presence and bus faults ---------------------------------------------
    bool isPresent() const;
    void pull();   // as if the cable were pulled now; wakes readers
    void replug(); // present again, receive state and pending replies cleared
    // Pulling drops every reply not yet read, held ones included. Key info,
    // profiles and files survive a replug; a transfer in progress does not.
    // The key is pulled right after it has received n more OUT packets.
    void pullAfterPackets(int n);
    void setClaimRefused(int interfaceNumber, bool refused);
    bool claimRefused(int interfaceNumber) const;
    // Opening fails as for a user without the permission to open the device.
    void setAccessDenied(bool denied);
    bool accessDenied() const;
    // Whether a kernel driver is bound to the interface (as seen by the host).
    void setKernelDriverActive(int interfaceNumber, bool active);
    bool kernelDriverActive(int interfaceNumber) const;

    // --- request faults ----------------------------------------------------
    // times < 0: every matching request from now on; otherwise the next `times`.
    // The first `after` matching requests are answered normally (a fault at
    // chunk N is after = N - 1). A rule for a request kind wins over one for
    // Any; fault None or times 0 removes the rule. Only requests the key
    // answers match, and the faults that spoil one kind of answer only the
    // requests they can spoil: WrongEcho commands and chunks, KeepsOld
    // commands, BrokenProfile profile requests, Refuse commands, file start,
    // chunk and removal. A Silent or Refused request is recorded but not carried
    // out, as if the key had missed it or turned it down; every other fault
    // spoils only the reply.
    void setFault(Request request, Fault fault, int times = -1, int param = 0, int after = 0);
    void clearFaults();
    // Sends every reply held by Fault::Hold.
    void releaseHeld();
    int heldCount() const;

    // --- what it received ----------------------------------------------------
    QVector<Received> received() const;
    int receivedCount() const;
    void clearReceived();
    // Blocks until at least count messages were received in all, or timeout.
    bool waitForReceived(int count, std::chrono::milliseconds timeout) const;

    // --- state ---------------------------------------------------------------
    Info info() const;
    void setInfo(const Info &info);

    std::optional<Profile> profile(int slot) const;
    void setProfile(int slot, const Profile &profile);
    void clearProfile(int slot);
    int profileCount() const;
    uint8_t activeProfile() const;
    void setActiveProfile(uint8_t index);
    // Chunk size the key names in its file-start reply (any value, 0 too);
    // nullopt names none.
    void setChunkSize(std::optional<uint32_t> size);

    // The file store. A transfer is stored when its end arrives with every
    // announced byte. A name ending in "bin" is a firmware image: its blocks
    // (length, data, CRC-8) are checked, and a good one is kept as
    // "binary.bin", the name under which the key reports its software.
    QMap<QByteArray, File> files() const;
    void setFile(const QByteArray &name, const QByteArray &data, uint32_t version);
    void removeFile(const QByteArray &name);
    // The data of the last good firmware image received, without its block
    // framing; empty before one arrived.
    QByteArray firmwareImage() const;
    // How many firmware images failed their block check.
    int refusedFirmwareImages() const;

private:
    struct FaultRule
    {
        Fault fault = Fault::None;
        int times = 0;
        int param = 0;
        int after = 0;
    };
    struct Pending
    {
        std::chrono::steady_clock::time_point readyAt;
        QByteArray bytes;
    };
    struct OpenFile
    {
        QByteArray name;
        uint32_t size = 0;
        uint32_t version = 0;
        QByteArray data;
    };

    // All below are guarded by lock.
    void handleFrameLocked(const QByteArray &payload);
    // Reply payloads; an empty one means no reply.
    QByteArray answerLocked(Request request, const Received &message, const FaultRule &rule);
    QByteArray commandLocked(const Received &message, const FaultRule &rule);
    QByteArray keyInfoReplyLocked() const;
    QByteArray profileReplyLocked(const Received &message, bool broken) const;
    QByteArray fileListReplyLocked() const;
    QByteArray fileStartLocked(const Received &message, bool refuse);
    QByteArray fileChunkLocked(const Received &message, bool refuse, bool wrongEcho);
    QByteArray fileRemoveLocked(Request request, const Received &message, bool refuse);
    void fileEndLocked();
    void firmwareNoticeLocked();
    void pullLocked();
    Request classifyLocked(const Received &message) const;
    FaultRule takeFaultLocked(Request request);
    void queueReplyLocked(QByteArray payload, const FaultRule &rule);

    const uint16_t vendor;
    const uint16_t product;

    mutable std::mutex lock;
    mutable std::condition_variable changed;

    bool present = true;
    int pullCountdown = -1;
    std::array<bool, 2> refusedClaims{{false, false}};
    bool deniedAccess = false;
    std::array<bool, 2> kernelDrivers{{false, false}};

    // The largest message (1024 bytes) and its check sequence; the decoder
    // drops a frame as it reaches its capacity, hence one byte more.
    static constexpr uint32_t kRxCapacity = 1024 + 2 + 1;
    HdlcRxState rxState;
    std::array<uint8_t, kRxCapacity> rxBuffer{};

    std::deque<Pending> outgoing;
    QByteArray partialOut; // bytes of the front reply not yet read
    QVector<QByteArray> held;
    QMap<Request, FaultRule> faults;

    QVector<Received> log;

    Info keyInfo;
    std::array<std::optional<Profile>, kMaxProfiles> profiles;
    uint8_t active = 255;
    std::optional<uint32_t> chunkSize;
    QMap<QByteArray, File> store;
    std::optional<OpenFile> openFile;
    QByteArray firmware;
    int refusedFirmware = 0;
    // Version of a firmware image stored since the last notice, to install on it.
    std::optional<uint32_t> firmwareToInstall;
};
