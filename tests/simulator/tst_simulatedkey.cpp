/*
 * Drives SimulatedKey through its byte interface the way the host tool does, and checks both its
 * replies and its stored state. Build assembles KMessage payloads item by item, frameOf wraps them
 * in HDLC frames, and Host splits frames into zero-padded 63-byte packets for writeOut and
 * reassembles reply frames from readIn. Replies are compared by tag order and values, and the
 * key's inspectors (info, files, profile, received) confirm what each command stored or left
 * alone. Fault rules set with setFault spoil chosen replies a given number of times, pull and
 * replug simulate the cable, and the last two tests drive the key from a second thread.
 */
#include "simulatedkey.h"

#include "hdlc.h"
#include "keysettings.h"
#include "keytags.h"
#include "ktag.h"
#include "logcapture.h"

#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
// Bound for anything that should happen promptly; never reached when all is well.
constexpr auto kWait = 10s;
// Serial placed in every command header by default; commands carrying it are accepted by a fresh
// SimulatedKey, while the "other serial" row flips one bit of it to be refused.
constexpr uint32_t kSerial = 0x1234ABCD;
// Bytes of frame data per packet; every packet handed to writeOut is exactly this long.
constexpr int kPacket = 63;

// Fluent builder for a KMessage: each adder appends one typed item and returns the builder, so
// items reach the wire in call order, which the "serial first" row relies on.
class Build
{
public:
    explicit Build(uint8_t code) : message(code) {}
    Build &u8(uint8_t tag, uint8_t v) { return add(std::make_unique<KTagUInt8>(tag, v)); }
    Build &u16(uint8_t tag, uint16_t v) { return add(std::make_unique<KTagUInt16>(tag, v)); }
    Build &u32(uint8_t tag, uint32_t v) { return add(std::make_unique<KTagUInt32>(tag, v)); }
    Build &text(uint8_t tag, const QByteArray &v)
    {
        return add(std::make_unique<KTagString>(tag, v));
    }
    Build &bytes(uint8_t tag, const QByteArray &v)
    {
        return add(std::make_unique<KTagBytes>(
            tag, reinterpret_cast<const uint8_t *>(v.constData()), size_t(v.size())));
    }
    // A command header as the tool sends it: sequence, then serial.
    Build &command(uint8_t sequence, uint32_t serial = kSerial)
    {
        return u8(keytag::Sequence, sequence).u32(keytag::Serial, serial);
    }
    // Serialises into a 1024-byte buffer, the most a message holds, then trims to the length
    // serialise reports.
    QByteArray payload()
    {
        QByteArray out(1024, '\0');
        const size_t n = message.serialise(reinterpret_cast<uint8_t *>(out.data()), 1024);
        out.resize(int(n));
        return out;
    }

private:
    Build &add(std::unique_ptr<KTag> item)
    {
        message.append(std::move(item));
        return *this;
    }
    KMessage message;
};

// Sizes the buffer for the worst case from maxFrameLength, encodes, then trims it to the length
// hdlcEncode returns.
QByteArray frameOf(const QByteArray &payload)
{
    QByteArray frame(int(hdlc::maxFrameLength(size_t(payload.size()))), '\0');
    frame.resize(
        int(hdlcEncode(reinterpret_cast<const uint8_t *>(payload.constData()),
                       size_t(payload.size()), reinterpret_cast<uint8_t *>(frame.data()))));
    return frame;
}

// Null when KMessage::parse rejects the bytes; the fault tests use that to recognise a malformed
// reply.
std::unique_ptr<KMessage> parse(const QByteArray &payload)
{
    return KMessage::parse(reinterpret_cast<const uint8_t *>(payload.constData()),
                           size_t(payload.size()));
}

// Walks the items with rewind and next, so the result keeps wire order; an empty message gives an
// empty vector.
QVector<int> tagsOf(KMessage &message)
{
    QVector<int> tags;
    for (KTag *item = message.rewind(); item; item = message.next())
        tags << item->tag();
    return tags;
}

// Takes one whole raw frame as readRawFrame returns it and skips its first and last byte, the
// flags. Each escape byte is dropped and the byte after it is XORed with kEscapeXor, so the result
// is the message followed by its two check bytes, still unverified.
QByteArray unescape(const QByteArray &frame)
{
    QByteArray out;
    bool escape = false;
    for (int i = 1; i + 1 < frame.size(); ++i) {
        const auto byte = uint8_t(frame[i]);
        if (byte == hdlc::kEscape) {
            escape = true;
            continue;
        }
        out.append(char(escape ? byte ^ hdlc::kEscapeXor : byte));
        escape = false;
    }
    return out;
}

// The host side of the wire: frames requests into zero-padded 63-byte packets
// and reassembles reply frames from whatever readIn hands out.
class Host
{
public:
    // Holds a reference: the key must outlive the Host.
    explicit Host(SimulatedKey &key) : key(key) {}

    // Each slice of up to 63 bytes is copied into a zeroed array, so the last packet is padded
    // with zeros; 130 bytes go out as three packets, the last carrying 4 data bytes and 59 zeros.
    void sendRaw(const QByteArray &stream)
    {
        for (int at = 0; at < stream.size(); at += kPacket) {
            std::array<uint8_t, kPacket> packet{};
            const QByteArray piece = stream.mid(at, kPacket);
            std::copy(piece.begin(), piece.end(), packet.begin());
            key.writeOut(packet.data(), packet.size());
        }
    }
    void send(const QByteArray &payload) { sendRaw(frameOf(payload)); }

    // Payload of the next good frame; null on time-out or when the key is gone.
    QByteArray readFrame(int capacity = 64)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            while (!unread.isEmpty()) {
                const auto byte = uint8_t(unread[0]);
                unread.remove(0, 1);
                int32_t length = 0;
                if (hdlcDecodeByte(byte, target.data(), &length, uint32_t(target.size()), state))
                    return QByteArray(reinterpret_cast<const char *>(target.data()), length);
            }
            if (!fill(capacity, deadline))
                return {};
        }
    }

    // The next frame as it travels, flags included.
    QByteArray readRawFrame()
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        QByteArray frame;
        for (;;) {
            while (!unread.isEmpty()) {
                const char byte = unread[0];
                unread.remove(0, 1);
                if (frame.isEmpty() && uint8_t(byte) != hdlc::kFlag)
                    continue;
                frame.append(byte);
                if (frame.size() > 1 && uint8_t(byte) == hdlc::kFlag)
                    return frame;
            }
            if (!fill(64, deadline))
                return {};
        }
    }

    // Returns the next good reply, which answers this request only if no earlier request still has
    // a reply pending; null on time-out, on a pulled key, or when the reply does not parse.
    std::unique_ptr<KMessage> ask(const QByteArray &payload)
    {
        send(payload);
        const QByteArray reply = readFrame();
        return reply.isNull() ? nullptr : parse(reply);
    }

    // Asks for key info and checks that its answer is the next frame: whatever
    // was sent before it got no reply.
    bool nextReplyIsKeyInfo()
    {
        auto reply = ask(Build(keycode::Request).u8(keytag::KeyInfoRequest, 1).payload());
        // Code, leading Serial and a count of 16 items match the full key-info reply checked in
        // keyInfo_repliesEveryFieldInOrder.
        return reply && reply->code() == keycode::Request && reply->rewind() &&
               reply->rewind()->tag() == keytag::Serial && reply->count() == 16;
    }

private:
    // Reads at most capacity bytes within the time left to the deadline. A read that brings
    // nothing still returns true, so the caller retries until the deadline passes; a negative
    // readIn result, as from a pulled key, ends the wait at once.
    bool fill(int capacity, std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
        const int n = key.readIn(buffer.data(), capacity, left);
        if (n < 0)
            return false;
        unread.append(reinterpret_cast<const char *>(buffer.data()), n);
        return true;
    }

    SimulatedKey &key;
    // Kept across calls so a frame split between reads is joined.
    HdlcRxState state;
    // Room for the longest reply the tests provoke, the 3000-byte oversized one.
    std::vector<uint8_t> target = std::vector<uint8_t>(8192);
    QByteArray unread;
};

// Asked with 1; the "key info asked with 2" row shows another value gets no reply.
QByteArray keyInfoRequest()
{
    return Build(keycode::Request).u8(keytag::KeyInfoRequest, 1).payload();
}
// Asked with 255; the "count asked with 0" row shows 0 gets no reply.
QByteArray countRequest()
{
    return Build(keycode::Request).u8(keytag::ProfileCount, 255).payload();
}
QByteArray activeRequest()
{
    return Build(keycode::Request).u8(keytag::ActiveProfile, 255).payload();
}
// i is a position in slot order, not a slot: with profiles in slots 1 and 5, position 0 answers
// with slot 1.
QByteArray profileRequest(uint8_t i)
{
    return Build(keycode::Request).u8(keytag::ProfileIndex, i).payload();
}
// A lone ChunkSize item asks for the file list.
QByteArray listRequest()
{
    return Build(keycode::Request).u32(keytag::ChunkSize, 1).payload();
}
// Closes a transfer; the key never answers it, so tests follow it with nextReplyIsKeyInfo.
QByteArray endMessage()
{
    return Build(keycode::Request).u32(keytag::TransferEnd, 0).payload();
}

// The chunk size of 1000 matches the 1000-byte pieces the tests send.
QByteArray startRequest(const QByteArray &name, uint32_t size, uint32_t version)
{
    return Build(keycode::Request)
        .text(keytag::FileName, name)
        .u32(keytag::FileSize, size)
        .u32(keytag::ChunkSize, 1000)
        .u32(keytag::FileVersion, version)
        .payload();
}

// The firmware block format written out by hand: length (LE), data, CRC-8.
QByteArray firmwareBlock(const QByteArray &data, uint32_t length, int crcDelta = 0)
{
    // Bitwise CRC-8 over the data only, shifting right from an initial 0; crcDelta is added after,
    // so a row can spoil the stored CRC by one.
    uint8_t crc = 0;
    for (char c : data) {
        crc ^= uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
    }
    QByteArray block;
    // The length is written as four little-endian bytes, independently of the data given, so a row
    // can announce more bytes than follow.
    for (int i = 0; i < 4; ++i)
        block.append(char(length >> (8 * i)));
    return block + data + char(crc + crcDelta);
}

QByteArray chunkMessage(const QByteArray &data, int fcsDelta = 0)
{
    // The check covers the chunk's data alone, the same value the key sends back in a good
    // acknowledgement; fcsDelta spoils it for the refusal rows.
    const uint16_t fcs = fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(data.constData()),
                               size_t(data.size()));
    return Build(keycode::Chunk)
        .bytes(keytag::FileData, data)
        .u16(keytag::ChunkFcs, uint16_t(fcs + fcsDelta))
        .payload();
}

SimulatedKey::Profile profileNamed(const QByteArray &name)
{
    // Every field is derived from the name, so two profiles differ in every text field and a
    // mix-up between slots shows; the ports are fixed.
    SimulatedKey::Profile p;
    p.name = name;
    p.apn = name + ".apn";
    p.user = name + "-user";
    p.password = name + "-pass";
    p.server = name + ".server";
    p.port = 4000;
    p.assetServer = name + ".assets";
    p.assetPort = 8088;
    return p;
}

QByteArray writeProfileCommand(uint8_t sequence, uint8_t slot, const SimulatedKey::Profile &p)
{
    // Command header, then the slot, then the eight profile fields in the order a profile reply
    // lists them after ProfileIndex.
    return Build(keycode::Command)
        .command(sequence)
        .u8(keytag::ProfileIndex, slot)
        .text(keytag::ProfileName, p.name)
        .text(keytag::Apn, p.apn)
        .text(keytag::ApnUser, p.user)
        .text(keytag::ApnPassword, p.password)
        .text(keytag::Server, p.server)
        .u16(keytag::ServerPort, p.port)
        .text(keytag::AssetServer, p.assetServer)
        .u16(keytag::AssetPort, p.assetPort)
        .payload();
}

// Tells whether a command reply carries the echo the tool looks for.
std::optional<int> echoOf(KMessage *reply)
{
    // A missing reply gives nullopt as well, so a lost reply compares like a refused command.
    const KTag *echo = reply ? reply->find(keytag::Sequence) : nullptr;
    return echo ? std::optional<int>(echo->uint8Value()) : std::nullopt;
}

// The field of the key's info that a write of tag lands in, as text.
QByteArray fieldOf(const SimulatedKey::Info &i, int tag)
{
    // Numbers are rendered in decimal so they compare with the text column of
    // infoWrite_storesFieldAndReadsBack_data; a tag with no field gives "?", which no row expects.
    switch (tag) {
    case keytag::Cell:
        return i.cell;
    case keytag::Pin:
        return i.pin;
    case keytag::Puk:
        return i.puk;
    case keytag::Apn:
        return i.apn;
    case keytag::ApnUser:
        return i.user;
    case keytag::ApnPassword:
        return i.password;
    case keytag::Server:
        return i.server;
    case keytag::AssetServer:
        return i.assetServer;
    case keytag::ServerPort:
        return QByteArray::number(i.port);
    case keytag::AssetPort:
        return QByteArray::number(i.assetPort);
    case keytag::Options:
        return QByteArray::number(i.options);
    case keytag::Truly:
        return QByteArray::number(i.truly ? 1 : 0);
    default:
        return "?";
    }
}

// Everything a command may change, for checking that a refused one changed nothing.
QByteArray stateOf(const SimulatedKey &key)
{
    // A refused command must leave this whole string unchanged: serial, the settings keySettings
    // renders, and the truly flag.
    return QByteArray::number(key.info().serial) + '|' + keySettings(key) + "|truly " +
           QByteArray::number(key.info().truly);
}
} // namespace

class TestSimulatedKey : public QObject
{
    Q_OBJECT

private slots:
    void keyInfo_repliesEveryFieldInOrder();
    void infoWrite_storesFieldAndReadsBack_data();
    void infoWrite_storesFieldAndReadsBack();
    void infoWrite_severalFieldsLeaveTheRestAlone();
    void command_echoesSequence_data();
    void command_echoesSequence();
    void command_refusedWithoutEchoAndWithoutChange_data();
    void command_refusedWithoutEchoAndWithoutChange();

    void profiles_writtenThenReadInSlotOrder();
    void profiles_setActive_data();
    void profiles_setActive();
    void profiles_delete_data();
    void profiles_delete();

    void file_transferredThenListedInNameOrder();
    void fileStart_namesChunkSizeWhenSet();
    void fileStart_refused_data();
    void fileStart_refused();
    void fileChunk_refusedWithoutAcknowledgement_data();
    void fileChunk_refusedWithoutAcknowledgement();
    void fileEnd_shortTransferIsDiscardedAndOldFileKept();
    void fileStart_replacesOpenTransfer();
    void fileRemove_answersWithNameWhetherPresentOrNot_data();
    void fileRemove_answersWithNameWhetherPresentOrNot();
    void format_emptiesStoreAndListSaysSo();
    void fileChunk_largestMessageIsTaken();
    void firmware_checkedKeptAsBinaryAndInstalledOnNotice_data();
    void firmware_checkedKeptAsBinaryAndInstalledOnNotice();

    void noReplyMessages_areRecordedAndUnanswered_data();
    void noReplyMessages_areRecordedAndUnanswered();

    void fault_silent_requestIsNeitherAnsweredNorCarriedOut();
    void fault_late_replyWaitsItsTurn();
    void fault_corruptFcs_breaksOnlyTheCheck();
    void fault_wrongEcho_echoesPreviousSequence_data();
    void fault_wrongEcho_echoesPreviousSequence();
    void fault_wrongEcho_acknowledgesAChunkWithAnotherCheck();
    void fault_keepsOld_acknowledgesButKeepsTheField_data();
    void fault_keepsOld_acknowledgesButKeepsTheField();
    void fault_malformed_announcesOneItemMore();
    void fault_oversized_sendsValidFrameOfGivenSize_data();
    void fault_oversized_sendsValidFrameOfGivenSize();
    void fault_brokenProfile_onlySpoilsProfileReplies();
    void fault_hold_keepsReplyUntilReleased();
    void fault_times_limitsHowOftenItApplies_data();
    void fault_times_limitsHowOftenItApplies();
    void fault_specificRuleWinsOverAny();
    void fault_refuse_turnsDownFileRequests_data();
    void fault_refuse_turnsDownFileRequests();
    void fault_after_answersTheFirstRequestsNormally();
    void fault_wrongCode_changesOnlyTheCode();

    void pull_dropsRepliesWakesReaderAndIgnoresInput();
    void replug_keepsStateAndStartsAFreshFrame();
    void pullAfterPackets_pullsAfterTheNthPacket_data();
    void pullAfterPackets_pullsAfterTheNthPacket();

    void readIn_handsOutRepliesInPieces_data();
    void readIn_handsOutRepliesInPieces();
    void writeOut_reassemblesAcrossAndWithinPackets();
    void received_recordsItemsAsOnTheWire();
    void junkMessage_isRecordedLoggedAndUnanswered_data();
    void junkMessage_isRecordedLoggedAndUnanswered();
    void noise_isIgnoredAndKeyStillAnswers();

    void waitForReceived_wakesOnMessageFromAnotherThread();
    void concurrentHostAndInspector_keepEveryExchangeIntact();
};

// --- key info and commands -----------------------------------------------------

void TestSimulatedKey::keyInfo_repliesEveryFieldInOrder()
{
    // A fresh key's info is changed field by field, so each value in the reply must come from
    // setInfo.
    SimulatedKey key;
    SimulatedKey::Info info = key.info();
    info.serial = 0x00C0FFEE;
    info.box = "BOX-42";
    info.softwareVersion = "11.2.3";
    info.server = "locks.example";
    info.port = 9000;
    info.assetPort = 8088;
    info.options = 2;
    info.truly = true;
    key.setInfo(info);
    Host host(key);

    auto reply = host.ask(keyInfoRequest());
    QVERIFY(reply);
    // Request replies carry code 1, command replies code 0.
    QCOMPARE(int(reply->code()), 1);
    // Sixteen items in a fixed order, which is not numeric tag order.
    QCOMPARE(tagsOf(*reply), (QVector<int>{0, 1, 8, 9, 2, 3, 4, 5, 7, 6, 35, 36, 43, 44, 45, 10}));
    QCOMPARE(reply->find(keytag::Serial)->kind(), KTag::UInt32);
    QCOMPARE(reply->find(keytag::Serial)->uint32Value(), 0x00C0FFEEu);
    QCOMPARE(reply->find(keytag::Box)->text(), QByteArray("BOX-42"));
    QCOMPARE(reply->find(keytag::SoftwareVersion)->text(), QByteArray("11.2.3"));
    QCOMPARE(reply->find(keytag::Server)->text(), QByteArray("locks.example"));
    QCOMPARE(reply->find(keytag::ServerPort)->kind(), KTag::UInt16);
    QCOMPARE(int(reply->find(keytag::ServerPort)->uint16Value()), 9000);
    QCOMPARE(int(reply->find(keytag::AssetPort)->uint16Value()), 8088);
    QCOMPARE(reply->find(keytag::Options)->kind(), KTag::UInt8);
    QCOMPARE(int(reply->find(keytag::Options)->uint8Value()), 2);
    QCOMPARE(int(reply->find(keytag::Truly)->uint8Value()), 1);
}

void TestSimulatedKey::infoWrite_storesFieldAndReadsBack_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("value"); // text, or the number in decimal

    // Each row writes one field with the kind the key expects; value is compared as text or as the
    // number in decimal.
    QTest::newRow("cell") << int(keytag::Cell) << int(KTag::String) << QByteArray("+4917012345");
    QTest::newRow("pin") << int(keytag::Pin) << int(KTag::String) << QByteArray("1234");
    QTest::newRow("puk") << int(keytag::Puk) << int(KTag::String) << QByteArray("87654321");
    QTest::newRow("apn") << int(keytag::Apn) << int(KTag::String) << QByteArray("internet.m2m");
    QTest::newRow("user") << int(keytag::ApnUser) << int(KTag::String) << QByteArray("jan");
    // Bytes above 0x7F must come back unchanged, not re-encoded.
    QTest::newRow("password") << int(keytag::ApnPassword) << int(KTag::String)
                              << QByteArray("s\xE9same");
    QTest::newRow("server latin-1")
        << int(keytag::Server) << int(KTag::String) << QByteArray("sch\xF6n.\xE4\xDF\xFF.example");
    QTest::newRow("asset server") << int(keytag::AssetServer) << int(KTag::String)
                                  << QByteArray("assets.example");
    // Writing empty text must clear the field; the test first sets apn to "old.apn" so the change
    // is visible.
    QTest::newRow("empty text") << int(keytag::Apn) << int(KTag::String) << QByteArray("");
    QTest::newRow("port") << int(keytag::ServerPort) << int(KTag::UInt16) << QByteArray("9000");
    // The largest value a 16-bit port holds.
    QTest::newRow("port high") << int(keytag::ServerPort) << int(KTag::UInt16)
                               << QByteArray("65535");
    QTest::newRow("asset port") << int(keytag::AssetPort) << int(KTag::UInt16)
                                << QByteArray("8088");
    QTest::newRow("options") << int(keytag::Options) << int(KTag::UInt8) << QByteArray("3");
    QTest::newRow("truly") << int(keytag::Truly) << int(KTag::UInt8) << QByteArray("1");
}

void TestSimulatedKey::infoWrite_storesFieldAndReadsBack()
{
    QFETCH(int, tag);
    QFETCH(int, kind);
    QFETCH(QByteArray, value);
    SimulatedKey key;
    SimulatedKey::Info before = key.info();
    before.apn = "old.apn";
    key.setInfo(before);
    Host host(key);

    Build command(keycode::Command);
    command.command(7);
    // Builds the item with the row's kind, so a wrong kind in the key's reply shows in the
    // read-back below.
    if (kind == KTag::String)
        command.text(uint8_t(tag), value);
    else if (kind == KTag::UInt16)
        command.u16(uint8_t(tag), uint16_t(value.toUInt()));
    else
        command.u8(uint8_t(tag), uint8_t(value.toUInt()));
    auto echo = host.ask(command.payload());
    QCOMPARE(echoOf(echo.get()), std::optional<int>(7));
    QCOMPARE(int(echo->code()), 0);

    // Checked twice: in the key's own state, then as the key-info reply reports it.
    QCOMPARE(fieldOf(key.info(), tag), value);
    auto reply = host.ask(keyInfoRequest());
    QVERIFY(reply);
    const KTag *item = reply->find(uint8_t(tag));
    QVERIFY(item);
    QCOMPARE(int(item->kind()), kind);
    if (kind == KTag::String)
        QCOMPARE(item->text(), value);
    else if (kind == KTag::UInt16)
        QCOMPARE(QByteArray::number(item->uint16Value()), value);
    else if (kind == KTag::UInt8)
        QCOMPARE(QByteArray::number(item->uint8Value()), value);
}

void TestSimulatedKey::infoWrite_severalFieldsLeaveTheRestAlone()
{
    SimulatedKey key;
    SimulatedKey::Info before = key.info();
    before.cell = "+49111";
    before.user = "keep-me";
    before.port = 1234;
    key.setInfo(before);
    Host host(key);

    // Three fields in one command; the fields set before it must survive.
    auto echo = host.ask(Build(keycode::Command)
                             .command(3)
                             .text(keytag::Server, "new.server")
                             .u16(keytag::ServerPort, 4443)
                             .text(keytag::Pin, "0000")
                             .payload());
    QCOMPARE(echoOf(echo.get()), std::optional<int>(3));

    const SimulatedKey::Info after = key.info();
    QCOMPARE(after.server, QByteArray("new.server"));
    QCOMPARE(int(after.port), 4443);
    QCOMPARE(after.pin, QByteArray("0000"));
    QCOMPARE(after.cell, QByteArray("+49111"));
    QCOMPARE(after.user, QByteArray("keep-me"));
    // The read-only fields are untouched as well.
    QCOMPARE(after.serial, before.serial);
    QCOMPARE(after.box, before.box);
    QCOMPARE(after.softwareVersion, before.softwareVersion);
}

void TestSimulatedKey::command_echoesSequence_data()
{
    QTest::addColumn<int>("sequence");
    QTest::newRow("first") << 0;
    QTest::newRow("middle") << 77;
    // The highest value an 8-bit sequence holds.
    QTest::newRow("last before wrap") << 255;
}

void TestSimulatedKey::command_echoesSequence()
{
    QFETCH(int, sequence);
    SimulatedKey key;
    const QByteArray before = stateOf(key);
    Host host(key);

    // A write of nothing: sequence and serial alone.
    auto reply = host.ask(Build(keycode::Command).command(uint8_t(sequence)).payload());
    QVERIFY(reply);
    QCOMPARE(int(reply->code()), 0);
    QCOMPARE(echoOf(reply.get()), std::optional<int>(sequence));
    QCOMPARE(reply->find(keytag::Sequence)->kind(), KTag::UInt8);
    QCOMPARE(stateOf(key), before);
}

void TestSimulatedKey::command_refusedWithoutEchoAndWithoutChange_data()
{
    QTest::addColumn<QByteArray>("payload");

    const SimulatedKey::Profile p = profileNamed("x");
    // Every row also writes pin 9999, so a command that was wrongly carried out would change the
    // state compared below.
    QTest::newRow("other serial")
        << Build(keycode::Command).command(5, kSerial ^ 1).text(keytag::Pin, "9999").payload();
    QTest::newRow("no serial")
        << Build(keycode::Command).u8(keytag::Sequence, 5).text(keytag::Pin, "9999").payload();
    // The same items as an accepted command, but Serial before Sequence: the order of the header
    // matters.
    QTest::newRow("serial first") << Build(keycode::Command)
                                         .u32(keytag::Serial, kSerial)
                                         .u8(keytag::Sequence, 5)
                                         .text(keytag::Pin, "9999")
                                         .payload();
    QTest::newRow("box is not writable") << Build(keycode::Command)
                                                .command(5)
                                                .text(keytag::Pin, "9999")
                                                .text(keytag::Box, "BOX-9")
                                                .payload();
    // ServerPort must be a 16-bit number; as text the whole command is refused.
    QTest::newRow("port sent as text") << Build(keycode::Command)
                                              .command(5)
                                              .text(keytag::Pin, "9999")
                                              .text(keytag::ServerPort, "80")
                                              .payload();
    QTest::newRow("profile slot 16") << writeProfileCommand(5, 16, p);
    QTest::newRow("profile slot 255") << writeProfileCommand(5, 255, p);
    // Only slot 2 holds a profile in the test, so slot 3 is empty.
    QTest::newRow("activate empty slot")
        << Build(keycode::Command).command(5).u8(keytag::ActiveProfile, 3).payload();
    QTest::newRow("activate slot 16")
        << Build(keycode::Command).command(5).u8(keytag::ActiveProfile, 16).payload();
    QTest::newRow("delete slot 200")
        << Build(keycode::Command).command(5).u8(keytag::DeleteProfile, 200).payload();
}

void TestSimulatedKey::command_refusedWithoutEchoAndWithoutChange()
{
    QFETCH(QByteArray, payload);
    SimulatedKey key;
    // Slot 2 is stored and active, so the profile rows have existing state to spoil.
    key.setProfile(2, profileNamed("two"));
    key.setActiveProfile(2);
    const QByteArray before = stateOf(key);
    Host host(key);

    auto reply = host.ask(payload);
    QVERIFY2(reply, "a refusal is still answered");
    // A refusal is answered with code 0 but without the Sequence echo.
    QCOMPARE(int(reply->code()), 0);
    QCOMPARE(echoOf(reply.get()), std::optional<int>());
    QCOMPARE(stateOf(key), before);
}

// --- profiles --------------------------------------------------------------------

void TestSimulatedKey::profiles_writtenThenReadInSlotOrder()
{
    SimulatedKey key;
    Host host(key);
    // The name includes a byte above 0x7F.
    const SimulatedKey::Profile five = profileNamed("F\xFCnf");
    const SimulatedKey::Profile one = profileNamed("one");

    // Slot 5 is written before slot 1; the reads below show the key lists profiles by slot, not by
    // write order.
    QCOMPARE(echoOf(host.ask(writeProfileCommand(0, 5, five)).get()), std::optional<int>(0));
    QCOMPARE(echoOf(host.ask(writeProfileCommand(1, 1, one)).get()), std::optional<int>(1));

    auto count = host.ask(countRequest());
    QVERIFY(count);
    QCOMPARE(tagsOf(*count), QVector<int>{keytag::ProfileCount});
    QCOMPARE(int(count->find(keytag::ProfileCount)->uint8Value()), 2);

    // Nine items: ProfileIndex, ProfileName, then the connection fields.
    const QVector<int> profileTags{60, 62, 5, 7, 6, 35, 36, 43, 44};
    auto first = host.ask(profileRequest(0));
    QVERIFY(first);
    QCOMPARE(tagsOf(*first), profileTags);
    QCOMPARE(int(first->find(keytag::ProfileIndex)->uint8Value()), 1);
    QCOMPARE(first->find(keytag::ProfileName)->text(), QByteArray("one"));

    auto second = host.ask(profileRequest(1));
    QVERIFY(second);
    QCOMPARE(tagsOf(*second), profileTags);
    QCOMPARE(int(second->find(keytag::ProfileIndex)->uint8Value()), 5);
    QCOMPARE(second->find(keytag::ProfileName)->text(), five.name);
    QCOMPARE(second->find(keytag::Apn)->text(), five.apn);
    QCOMPARE(second->find(keytag::ApnUser)->text(), five.user);
    QCOMPARE(second->find(keytag::ApnPassword)->text(), five.password);
    QCOMPARE(second->find(keytag::Server)->text(), five.server);
    QCOMPARE(int(second->find(keytag::ServerPort)->uint16Value()), int(five.port));
    QCOMPARE(second->find(keytag::AssetServer)->text(), five.assetServer);
    QCOMPARE(int(second->find(keytag::AssetPort)->uint16Value()), int(five.assetPort));

    // A position past the last profile answers with ProfileIndex 255 alone.
    auto beyond = host.ask(profileRequest(2));
    QVERIFY(beyond);
    QCOMPARE(tagsOf(*beyond), QVector<int>{keytag::ProfileIndex});
    QCOMPARE(int(beyond->find(keytag::ProfileIndex)->uint8Value()), 255);

    // profile() takes the slot number, unlike the profile request, which takes a position.
    const auto stored = key.profile(5);
    QVERIFY(stored);
    QCOMPARE(stored->user, five.user);
    QCOMPARE(stored->password, five.password);
    QVERIFY(!key.profile(0));
}

void TestSimulatedKey::profiles_setActive_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("activeAfter");

    // 255 stands for no active profile and is accepted; refused rows leave slot 1 active.
    QTest::newRow("stored slot") << 5 << true << 5;
    QTest::newRow("none") << 255 << true << 255;
    QTest::newRow("empty slot") << 3 << false << 1;
    QTest::newRow("slot 16") << 16 << false << 1;
}

void TestSimulatedKey::profiles_setActive()
{
    QFETCH(int, index);
    QFETCH(bool, accepted);
    QFETCH(int, activeAfter);
    SimulatedKey key;
    key.setProfile(1, profileNamed("one"));
    key.setProfile(5, profileNamed("five"));
    key.setActiveProfile(1);
    Host host(key);

    auto reply = host.ask(
        Build(keycode::Command).command(9).u8(keytag::ActiveProfile, uint8_t(index)).payload());
    QCOMPARE(echoOf(reply.get()).has_value(), accepted);

    auto active = host.ask(activeRequest());
    QVERIFY(active);
    QCOMPARE(tagsOf(*active), QVector<int>{keytag::ActiveProfile});
    QCOMPARE(int(active->find(keytag::ActiveProfile)->uint8Value()), activeAfter);
}

void TestSimulatedKey::profiles_delete_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("countAfter");
    QTest::addColumn<int>("activeAfter");

    // Deleting the active slot resets the active profile to 255; deleting an empty slot is echoed
    // but removes nothing; 255 removes every profile.
    QTest::newRow("inactive slot") << 1 << 2 << 5;
    QTest::newRow("active slot") << 5 << 2 << 255;
    QTest::newRow("empty slot") << 3 << 3 << 5;
    QTest::newRow("255 empties the store") << 255 << 0 << 255;
}

void TestSimulatedKey::profiles_delete()
{
    QFETCH(int, index);
    QFETCH(int, countAfter);
    QFETCH(int, activeAfter);
    SimulatedKey key;
    // Three profiles, slot 5 active.
    for (int slot : {1, 5, 15})
        key.setProfile(slot, profileNamed(QByteArray::number(slot)));
    key.setActiveProfile(5);
    Host host(key);

    auto reply = host.ask(
        Build(keycode::Command).command(4).u8(keytag::DeleteProfile, uint8_t(index)).payload());
    // Every row is echoed, including the empty slot and 255.
    QCOMPARE(echoOf(reply.get()), std::optional<int>(4));

    auto count = host.ask(countRequest());
    QVERIFY(count);
    QCOMPARE(int(count->find(keytag::ProfileCount)->uint8Value()), countAfter);
    auto active = host.ask(activeRequest());
    QVERIFY(active);
    QCOMPARE(int(active->find(keytag::ActiveProfile)->uint8Value()), activeAfter);
    // Only a real slot can be checked; 255 is no slot.
    if (index < SimulatedKey::kMaxProfiles)
        QVERIFY(!key.profile(index));
    // Slot 15 is never the target, so only the empty-everything row removes it.
    QCOMPARE(bool(key.profile(15)), index != 255);
}

// --- files -------------------------------------------------------------------------

void TestSimulatedKey::file_transferredThenListedInNameOrder()
{
    SimulatedKey key;
    key.setFile("logo.bmp", "old logo", 1);
    key.setFile("binary.bin", "firmware", 0x00010203);
    Host host(key);

    // Bytes that need escaping, in every chunk.
    QByteArray data;
    for (int i = 0; i < 2500; ++i)
        data.append(char(i % 3 == 0 ? 0x7E : i % 3 == 1 ? 0x7D : i));

    // A start is answered with code 0 and the file name alone when no chunk size is set on the
    // key.
    auto start = host.ask(startRequest("icon.bmp", uint32_t(data.size()), 0x00020001));
    QVERIFY(start);
    QCOMPARE(int(start->code()), 0);
    QCOMPARE(tagsOf(*start), QVector<int>{keytag::FileName});
    QCOMPARE(start->find(keytag::FileName)->text(), QByteArray("icon.bmp"));

    // 2500 bytes go out as chunks of 1000, 1000 and 500; each is acknowledged with code 5 and a
    // leading ChunkFcs equal to the chunk's own check.
    for (int at = 0; at < data.size(); at += 1000) {
        const QByteArray piece = data.mid(at, 1000);
        auto ack = host.ask(chunkMessage(piece));
        QVERIFY(ack);
        QCOMPARE(int(ack->code()), 5);
        QVERIFY(ack->rewind());
        QCOMPARE(int(ack->rewind()->tag()), int(keytag::ChunkFcs));
        QCOMPARE(ack->rewind()->uint16Value(),
                 fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(piece.constData()),
                       size_t(piece.size())));
    }
    host.send(endMessage());
    QVERIFY2(host.nextReplyIsKeyInfo(), "the transfer end gets no reply");

    // The finished file is stored with the version from its start request.
    const auto files = key.files();
    QVERIFY(files.contains("icon.bmp"));
    QCOMPARE(files.value("icon.bmp").data, data);
    QCOMPARE(files.value("icon.bmp").version, 0x00020001u);

    auto list = host.ask(listRequest());
    QVERIFY(list);
    QCOMPARE(int(list->code()), 1);
    // The list has code 1 and one FileName and FileVersion pair per file, sorted by name whatever
    // order the files were stored in.
    QCOMPARE(tagsOf(*list), (QVector<int>{38, 42, 38, 42, 38, 42}));
    QStringList names;
    QVector<uint32_t> versions;
    for (KTag *item = list->rewind(); item; item = list->next())
        if (item->tag() == keytag::FileName)
            names << QString::fromLatin1(item->text());
        else
            versions << item->uint32Value();
    QCOMPARE(names, (QStringList{"binary.bin", "icon.bmp", "logo.bmp"}));
    QCOMPARE(versions, (QVector<uint32_t>{0x00010203u, 0x00020001u, 1u}));
}

void TestSimulatedKey::fileStart_namesChunkSizeWhenSet()
{
    SimulatedKey key;
    Host host(key);
    // A set chunk size is named in the start reply, 0 included.
    for (const uint32_t size : {500u, 0u}) {
        key.setChunkSize(size);
        auto start = host.ask(startRequest("lang.klp", 1200, 1));
        QVERIFY(start);
        QCOMPARE(int(start->code()), 0);
        QCOMPARE(tagsOf(*start), (QVector<int>{keytag::FileName, keytag::ChunkSize}));
        QCOMPARE(start->find(keytag::ChunkSize)->uint32Value(), size);
    }
    // Unset, the reply names the file only.
    key.setChunkSize(std::nullopt);
    auto start = host.ask(startRequest("lang.klp", 1200, 1));
    QVERIFY(start);
    QCOMPARE(tagsOf(*start), (QVector<int>{keytag::FileName}));
}

void TestSimulatedKey::fileStart_refused_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<uint>("size");
    QTest::newRow("empty name") << QByteArray() << 100u;
    // Far larger than the store takes.
    QTest::newRow("larger than the store takes") << QByteArray("huge.bin") << 0xFFFFFFF0u;
}

void TestSimulatedKey::fileStart_refused()
{
    QFETCH(QByteArray, name);
    QFETCH(uint, size);
    SimulatedKey key;
    Host host(key);

    auto start = host.ask(startRequest(name, size, 1));
    QVERIFY(start);
    // A refused start is answered without the file name.
    QVERIFY(!start->find(keytag::FileName));
    // Nothing is open, so a chunk finds no file.
    auto ack = host.ask(chunkMessage("abc"));
    QVERIFY(ack);
    QVERIFY(ack->rewind());
    QVERIFY(ack->rewind()->tag() != keytag::ChunkFcs);
}

void TestSimulatedKey::fileChunk_refusedWithoutAcknowledgement_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QByteArray>("chunk");

    const QByteArray data(10, 'd');
    // Each row spoils one thing: the check, the open file, the size, the check's presence, or the
    // kind of the data item.
    QTest::newRow("check differs") << true << chunkMessage(data, 1);
    QTest::newRow("no file open") << false << chunkMessage(data);
    // Eleven bytes where ten were announced.
    QTest::newRow("past the announced size") << true << chunkMessage(QByteArray(11, 'd'));
    QTest::newRow("no check") << true
                              << Build(keycode::Chunk).bytes(keytag::FileData, data).payload();
    QTest::newRow("data as text")
        << true
        << Build(keycode::Chunk)
               .text(keytag::FileData, data)
               .u16(keytag::ChunkFcs,
                    fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(data.constData()), 10))
               .payload();
}

void TestSimulatedKey::fileChunk_refusedWithoutAcknowledgement()
{
    QFETCH(bool, open);
    QFETCH(QByteArray, chunk);
    SimulatedKey key;
    Host host(key);
    if (open)
        QVERIFY(host.ask(startRequest("a.bmp", 10, 1)));

    auto reply = host.ask(chunk);
    QVERIFY(reply);
    // Refused chunks are still answered with code 5, but without ChunkFcs first.
    QCOMPARE(int(reply->code()), 5);
    QVERIFY(reply->rewind());
    QVERIFY(reply->rewind()->tag() != keytag::ChunkFcs);

    // The refused bytes were not taken: the right ones still complete the file.
    if (open) {
        auto ack = host.ask(chunkMessage(QByteArray(10, 'd')));
        QVERIFY(ack && ack->rewind() && ack->rewind()->tag() == keytag::ChunkFcs);
        host.send(endMessage());
        QVERIFY(host.nextReplyIsKeyInfo());
        QCOMPARE(key.files().value("a.bmp").data, QByteArray(10, 'd'));
    }
}

void TestSimulatedKey::fileEnd_shortTransferIsDiscardedAndOldFileKept()
{
    SimulatedKey key;
    key.setFile("a.bmp", "previous", 3);
    Host host(key);

    // Only 5 of the 10 announced bytes arrive before the end.
    QVERIFY(host.ask(startRequest("a.bmp", 10, 4)));
    auto ack = host.ask(chunkMessage("12345"));
    QVERIFY(ack && ack->rewind() && ack->rewind()->tag() == keytag::ChunkFcs);
    host.send(endMessage());
    QVERIFY(host.nextReplyIsKeyInfo());

    // The short transfer is dropped and the earlier file stays with its old data and version 3.
    QCOMPARE(key.files().value("a.bmp").data, QByteArray("previous"));
    QCOMPARE(key.files().value("a.bmp").version, 3u);
    // The transfer is closed: a further chunk has no file to go to.
    auto late = host.ask(chunkMessage("67890"));
    QVERIFY(late && late->rewind() && late->rewind()->tag() != keytag::ChunkFcs);
}

void TestSimulatedKey::fileStart_replacesOpenTransfer()
{
    SimulatedKey key;
    Host host(key);

    QVERIFY(host.ask(startRequest("first.bmp", 10, 1)));
    QVERIFY(host.ask(chunkMessage("12345")));
    // A second start while the first transfer is open drops the first.
    QVERIFY(host.ask(startRequest("second.bmp", 3, 2)));
    auto ack = host.ask(chunkMessage("abc"));
    QVERIFY(ack && ack->rewind() && ack->rewind()->tag() == keytag::ChunkFcs);
    host.send(endMessage());
    QVERIFY(host.nextReplyIsKeyInfo());

    const auto files = key.files();
    // first.bmp was never stored.
    QCOMPARE(files.keys(), QList<QByteArray>{"second.bmp"});
    QCOMPARE(files.value("second.bmp").data, QByteArray("abc"));
    QCOMPARE(files.value("second.bmp").version, 2u);
}

void TestSimulatedKey::fileRemove_answersWithNameWhetherPresentOrNot_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArrayList>("remaining");
    QTest::newRow("present") << QByteArray("lang.klp") << QByteArrayList{"logo.bmp"};
    QTest::newRow("absent") << QByteArray("never-there.klp")
                            << QByteArrayList{"lang.klp", "logo.bmp"};
}

void TestSimulatedKey::fileRemove_answersWithNameWhetherPresentOrNot()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArrayList, remaining);
    SimulatedKey key;
    key.setFile("lang.klp", "pack", 1);
    key.setFile("logo.bmp", "logo", 1);
    Host host(key);

    // A request with a lone FileName removes that file; the reply names it whether or not it
    // existed.
    auto reply = host.ask(Build(keycode::Request).text(keytag::FileName, name).payload());
    QVERIFY(reply);
    QCOMPARE(int(reply->code()), 1);
    QCOMPARE(tagsOf(*reply), QVector<int>{keytag::FileName});
    QCOMPARE(reply->find(keytag::FileName)->text(), name);
    QCOMPARE(key.files().keys(), remaining);
}

void TestSimulatedKey::fileChunk_largestMessageIsTaken()
{
    // A chunk of 1012 bytes makes a message of 1024, the most a message holds.
    SimulatedKey key;
    Host host(key);
    // Every byte needs escaping, so the frame is about twice the message, while the message itself
    // just fits.
    const QByteArray data(1012, '\x7E');
    QVERIFY(host.ask(startRequest("big.klp", uint32_t(data.size()), 1)));
    auto ack = host.ask(chunkMessage(data));
    QVERIFY(ack && ack->rewind());
    QCOMPARE(int(ack->rewind()->tag()), int(keytag::ChunkFcs));
    host.send(endMessage());
    QVERIFY(host.nextReplyIsKeyInfo());
    QCOMPARE(key.files().value("big.klp").data, data);
}

void TestSimulatedKey::firmware_checkedKeptAsBinaryAndInstalledOnNotice_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("firmware"); // empty: refused
    // 600 bytes split into blocks of 256, 256 and 88.
    QByteArray data(600, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 13);
    const QByteArray a = data.left(256), b = data.mid(256, 256), c = data.mid(512);
    QTest::newRow("good") << firmwareBlock(a, 256) + firmwareBlock(b, 256) + firmwareBlock(c, 88)
                          << data;
    // A single block shorter than 256 is accepted.
    QTest::newRow("one short block") << firmwareBlock(c, 88) << c;
    QTest::newRow("CRC-8 differs")
        << firmwareBlock(a, 256) + firmwareBlock(b, 256, 1) + firmwareBlock(c, 88) << QByteArray();
    // A short block is accepted only as the last.
    QTest::newRow("short block before the last")
        << firmwareBlock(c, 88) + firmwareBlock(a, 256) << QByteArray();
    // chopped drops the CRC byte, so the block claims 89 bytes while only 88 follow.
    QTest::newRow("length past the end") << firmwareBlock(c, 89).chopped(1) << QByteArray();
    QTest::newRow("length 0") << firmwareBlock(QByteArray(), 0) << QByteArray();
    QTest::newRow("block longer than 256") << firmwareBlock(data.left(300), 300) << QByteArray();
    // Two bytes after a whole block, fewer than a length header needs.
    QTest::newRow("cut inside a header") << firmwareBlock(c, 88) + "\x01\x00" << QByteArray();
}

void TestSimulatedKey::firmware_checkedKeptAsBinaryAndInstalledOnNotice()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, firmware);
    SimulatedKey key;
    // The current firmware file with its version, to show it is replaced or kept.
    key.setFile("binary.bin", "old", 0x00090800);
    Host host(key);

    QVERIFY(host.ask(startRequest("fw-9.9.1.bin", uint32_t(image.size()), 0x00090901)));
    for (int at = 0; at < image.size(); at += 1000)
        QVERIFY(host.ask(chunkMessage(image.mid(at, 1000))));
    host.send(endMessage());
    // The software-version notice installs the upload; the key-info reply after it shows both
    // messages were handled.
    host.send(Build(keycode::Request).text(keytag::SoftwareVersion, "").payload());
    QVERIFY(host.nextReplyIsKeyInfo());

    const auto files = key.files();
    // The upload is never kept under its own name: accepted, it becomes binary.bin, headers and
    // CRCs included.
    QVERIFY(!files.contains("fw-9.9.1.bin"));
    // firmwareImage holds the data of the blocks joined, without headers or CRCs.
    QCOMPARE(key.firmwareImage(), firmware);
    if (firmware.isEmpty()) {
        QCOMPARE(key.refusedFirmwareImages(), 1);
        QCOMPARE(files.value("binary.bin").data, QByteArray("old"));
        // A refused image leaves the key's default software version.
        QCOMPARE(key.info().softwareVersion, QByteArray("10.10.0"));
        return;
    }
    QCOMPARE(files.value("binary.bin").data, image);
    QCOMPARE(files.value("binary.bin").version, 0x00090901u);
    // The new version 9.9.1 appears both in the upload's name and in its version number.
    QCOMPARE(key.info().softwareVersion, QByteArray("9.9.1"));
}

void TestSimulatedKey::format_emptiesStoreAndListSaysSo()
{
    SimulatedKey key;
    key.setFile("binary.bin", "fw", 7);
    key.setFile("logo.bmp", "logo", 1);
    Host host(key);

    // A FileName request with this special name empties the whole store; the reply still echoes
    // the name.
    auto reply = host.ask(Build(keycode::Request).text(keytag::FileName, "EBYXZV RMAK").payload());
    QVERIFY(reply);
    QCOMPARE(int(reply->code()), 1);
    QCOMPARE(reply->find(keytag::FileName)->text(), QByteArray("EBYXZV RMAK"));
    QVERIFY(key.files().isEmpty());

    auto list = host.ask(listRequest());
    QVERIFY(list);
    // With no files the list is a single ChunkSize of 0.
    QCOMPARE(tagsOf(*list), QVector<int>{keytag::ChunkSize});
    QCOMPARE(list->find(keytag::ChunkSize)->uint32Value(), 0u);
}

// --- messages without reply ----------------------------------------------------------

void TestSimulatedKey::noReplyMessages_areRecordedAndUnanswered_data()
{
    QTest::addColumn<QByteArray>("payload");
    // Each row is a message the key must record but not answer.
    QTest::newRow("closing") << Build(keycode::Request).u8(keytag::Closing, 0).payload();
    QTest::newRow("notice after firmware")
        << Build(keycode::Request).text(keytag::SoftwareVersion, "").payload();
    QTest::newRow("end without transfer") << endMessage();
    QTest::newRow("unknown tag") << Build(keycode::Request).u8(99, 1).payload();
    QTest::newRow("unknown code") << Build(7).u8(keytag::KeyInfoRequest, 1).payload();
    QTest::newRow("key info asked with 2")
        << Build(keycode::Request).u8(keytag::KeyInfoRequest, 2).payload();
    QTest::newRow("count asked with 0")
        << Build(keycode::Request).u8(keytag::ProfileCount, 0).payload();
    // A valid key-info item loses its reply when another item comes with it.
    QTest::newRow("two unrelated items")
        << Build(keycode::Request).u8(keytag::KeyInfoRequest, 1).u8(keytag::Closing, 0).payload();
}

void TestSimulatedKey::noReplyMessages_areRecordedAndUnanswered()
{
    QFETCH(QByteArray, payload);
    SimulatedKey key;
    Host host(key);

    host.send(payload);
    QVERIFY(host.nextReplyIsKeyInfo());
    const auto received = key.received();
    // Both the unanswered message and the key-info request are recorded.
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.first().payload, payload);
}

// --- faults ---------------------------------------------------------------------------

void TestSimulatedKey::fault_silent_requestIsNeitherAnsweredNorCarriedOut()
{
    SimulatedKey key;
    // Silent, once, for commands.
    key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Silent, 1);
    Host host(key);
    const QByteArray write = Build(keycode::Command).command(1).text(keytag::Pin, "4321").payload();

    host.send(write);
    QVERIFY(host.nextReplyIsKeyInfo());
    // The silent command is still recorded, but its pin write is not carried out.
    QCOMPARE(key.receivedCount(), 2);
    QCOMPARE(key.info().pin, QByteArray());

    // Its one time is spent: the retry goes through.
    QCOMPARE(echoOf(host.ask(write).get()), std::optional<int>(1));
    QCOMPARE(key.info().pin, QByteArray("4321"));
}

void TestSimulatedKey::fault_late_replyWaitsItsTurn()
{
    SimulatedKey key;
    Host host(key);
    std::array<uint8_t, 64> buffer{};

    // Far in the future: not readable now, and it holds back the replies behind it.
    key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Late, 1, 3600 * 1000);
    host.send(keyInfoRequest());
    host.send(countRequest());
    QVERIFY(key.waitForReceived(2, kWait));
    // Nothing is readable yet, not even the count reply, which queues behind the late one.
    QCOMPARE(key.readIn(buffer.data(), int(buffer.size()), 0ms), 0);
    key.pull();
    // A pulled key returns -1 from readIn.
    QCOMPARE(key.readIn(buffer.data(), int(buffer.size()), 0ms), -1);
    key.replug();

    // Soon: a reader already waiting gets it once it is due, with nothing else to wake it.
    key.setFault(SimulatedKey::Request::ActiveProfile, SimulatedKey::Fault::Late, 1, 30);
    host.send(activeRequest());
    host.send(countRequest());
    auto late = parse(host.readFrame());
    QVERIFY(late);
    QCOMPARE(tagsOf(*late), QVector<int>{keytag::ActiveProfile});
    auto next = parse(host.readFrame());
    QVERIFY(next);
    QCOMPARE(tagsOf(*next), QVector<int>{keytag::ProfileCount});
}

void TestSimulatedKey::fault_corruptFcs_breaksOnlyTheCheck()
{
    SimulatedKey key;
    Host host(key);
    host.send(keyInfoRequest());
    // An unfaulted reply to compare against.
    const QByteArray good = unescape(host.readRawFrame());

    key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::CorruptFcs, 1);
    host.send(keyInfoRequest());
    const QByteArray raw = host.readRawFrame();
    const QByteArray bad = unescape(raw);
    QVERIFY(!raw.isEmpty());
    // Still one frame between two flags.
    QCOMPARE(raw.count(char(hdlc::kFlag)), 2);
    QCOMPARE(bad.size(), good.size());
    // Same length and same message; only the two check bytes differ.
    QCOMPARE(bad.chopped(2), good.chopped(2));
    QVERIFY(bad.right(2) != good.right(2));
    // Run over message and check together, a good frame leaves kFcsGood; the faulted one does not.
    QVERIFY(fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(bad.constData()),
                  size_t(bad.size())) != hdlc::kFcsGood);

    // A decoder drops it; the next reply is whole again.
    HdlcRxState state;
    std::array<uint8_t, 1024> target{};
    int32_t length = 0;
    // The decoder completes no frame from any of its bytes.
    for (char byte : raw)
        QVERIFY(!hdlcDecodeByte(uint8_t(byte), target.data(), &length, 1024, state));
    QVERIFY(host.nextReplyIsKeyInfo());
}

void TestSimulatedKey::fault_wrongEcho_echoesPreviousSequence_data()
{
    QTest::addColumn<int>("sequence");
    QTest::addColumn<int>("echo");
    QTest::newRow("10") << 10 << 9;
    // Sequence 0 has 255 as its previous value.
    QTest::newRow("0 wraps") << 0 << 255;
}

void TestSimulatedKey::fault_wrongEcho_echoesPreviousSequence()
{
    QFETCH(int, sequence);
    QFETCH(int, echo);
    SimulatedKey key;
    key.setFault(SimulatedKey::Request::Any, SimulatedKey::Fault::WrongEcho, 1);
    Host host(key);

    // A request without echo does not use the rule up.
    QVERIFY(host.nextReplyIsKeyInfo());
    auto reply = host.ask(
        Build(keycode::Command).command(uint8_t(sequence)).text(keytag::Cell, "+1").payload());
    QCOMPARE(echoOf(reply.get()), std::optional<int>(echo));
    // The command is carried out although its echo is wrong.
    QCOMPARE(key.info().cell, QByteArray("+1"));
    reply = host.ask(Build(keycode::Command).command(uint8_t(sequence)).payload());
    // The rule is spent: the same sequence is now echoed back.
    QCOMPARE(echoOf(reply.get()), std::optional<int>(sequence));
}

void TestSimulatedKey::fault_wrongEcho_acknowledgesAChunkWithAnotherCheck()
{
    SimulatedKey key;
    // On a chunk, WrongEcho shows as a wrong check in the acknowledgement.
    key.setFault(SimulatedKey::Request::FileChunk, SimulatedKey::Fault::WrongEcho, 1);
    Host host(key);
    QVERIFY(host.ask(startRequest("a.klp", 6, 1)));
    const QByteArray first("abc");
    const uint16_t check =
        fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(first.constData()), 3);
    auto ack = host.ask(chunkMessage(first));
    QVERIFY(ack && ack->rewind() && ack->rewind()->tag() == keytag::ChunkFcs);
    QVERIFY(ack->rewind()->uint16Value() != check);
    // The chunk was taken all the same; the next is acknowledged rightly.
    const QByteArray second("def");
    ack = host.ask(chunkMessage(second));
    QVERIFY(ack && ack->rewind() && ack->rewind()->tag() == keytag::ChunkFcs);
    QCOMPARE(ack->rewind()->uint16Value(),
             fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(second.constData()), 3));
    host.send(endMessage());
    QVERIFY(host.nextReplyIsKeyInfo());
    // Both chunks were stored.
    QCOMPARE(key.files().value("a.klp").data, QByteArray("abcdef"));
}

void TestSimulatedKey::fault_keepsOld_acknowledgesButKeepsTheField_data()
{
    QTest::addColumn<int>("slot"); // -1: a key-info write
    QTest::addColumn<int>("tag");
    QTest::addColumn<QByteArray>("kept");
    QTest::newRow("key info pin") << -1 << int(keytag::Pin) << QByteArray("1234");
    QTest::newRow("key info port") << -1 << int(keytag::ServerPort) << QByteArray("9000");
    QTest::newRow("profile apn") << 2 << int(keytag::Apn) << QByteArray("two.apn");
    QTest::newRow("profile asset port") << 2 << int(keytag::AssetPort) << QByteArray("8088");
    // A new profile has no old value: the field stays unset.
    QTest::newRow("new profile name") << 5 << int(keytag::ProfileName) << QByteArray("");
}

void TestSimulatedKey::fault_keepsOld_acknowledgesButKeepsTheField()
{
    QFETCH(int, slot);
    QFETCH(int, tag);
    QFETCH(QByteArray, kept);
    SimulatedKey key;
    SimulatedKey::Info info = key.info();
    info.pin = "1234";
    info.port = 9000;
    key.setInfo(info);
    key.setProfile(2, profileNamed("two"));
    // The fourth argument names the tag whose field is kept.
    key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::KeepsOld, 1, tag);
    Host host(key);

    // Only commands use the rule up.
    QVERIFY(host.nextReplyIsKeyInfo());
    SimulatedKey::Profile written = profileNamed("new");
    // A key-info write of three fields, or a write of the whole profile to the row's slot.
    const QByteArray command = slot < 0 ? Build(keycode::Command)
                                              .command(4)
                                              .text(keytag::Pin, "4321")
                                              .u16(keytag::ServerPort, 4443)
                                              .text(keytag::Apn, "new.apn")
                                              .payload()
                                        : writeProfileCommand(4, uint8_t(slot), written);
    QCOMPARE(echoOf(host.ask(command).get()), std::optional<int>(4));

    if (slot < 0) {
        const SimulatedKey::Info after = key.info();
        QCOMPARE(fieldOf(after, tag), kept);
        // The other fields of the same write are stored.
        QCOMPARE(after.apn, QByteArray("new.apn"));
        // Unless pin is the kept field, it took the new value.
        if (tag != keytag::Pin)
            QCOMPARE(after.pin, QByteArray("4321"));
    } else {
        const SimulatedKey::Profile after = *key.profile(slot);
        const QByteArray field = tag == keytag::Apn         ? after.apn
                                 : tag == keytag::AssetPort ? QByteArray::number(after.assetPort)
                                                            : after.name;
        QCOMPARE(field, kept);
        // The rest of the profile was written.
        QCOMPARE(after.server, written.server);
    }

    // Used up: the next write is kept whole.
    QVERIFY(host.ask(slot < 0
                         ? Build(keycode::Command).command(5).text(keytag::Pin, "4321").payload()
                         : writeProfileCommand(5, uint8_t(slot), written)));
    if (slot < 0)
        QCOMPARE(key.info().pin, QByteArray("4321"));
    else
        QCOMPARE(key.profile(slot)->name, QByteArray("new"));
}

void TestSimulatedKey::fault_malformed_announcesOneItemMore()
{
    SimulatedKey key;
    // No active profile, so the reply's contents are fixed.
    key.setActiveProfile(255);
    key.setFault(SimulatedKey::Request::ActiveProfile, SimulatedKey::Fault::Malformed, 1);
    Host host(key);

    host.send(activeRequest());
    const QByteArray payload = host.readFrame();
    // The exact bytes of the spoiled reply, which parse rejects.
    QCOMPARE(payload, QByteArray::fromHex("01023f040001ff"));
    QVERIFY(!parse(payload));
}

void TestSimulatedKey::fault_oversized_sendsValidFrameOfGivenSize_data()
{
    QTest::addColumn<int>("param");
    QTest::addColumn<int>("size");
    // Param 0 gives the default size of 1100.
    QTest::newRow("default") << 0 << 1100;
    QTest::newRow("just past the limit") << 1022 << 1022;
    QTest::newRow("large") << 3000 << 3000;
}

void TestSimulatedKey::fault_oversized_sendsValidFrameOfGivenSize()
{
    QFETCH(int, param);
    QFETCH(int, size);
    SimulatedKey key;
    key.setFault(SimulatedKey::Request::FileList, SimulatedKey::Fault::Oversized, 1, param);
    Host host(key);

    host.send(listRequest());
    const QByteArray payload = host.readFrame();
    // A reply of exactly the asked size passes the frame check: code 1, one item, a FileData bytes
    // item whose two-byte big-endian length covers the rest. For 3000, the six header bytes leave
    // a length of 2994.
    QCOMPARE(payload.size(), size);
    QCOMPARE(int(uint8_t(payload[0])), 1);
    QCOMPARE(int(uint8_t(payload[1])), 1);
    QCOMPARE(int(uint8_t(payload[2])), int(keytag::FileData));
    QCOMPARE(int(uint8_t(payload[3])), int(KTag::Bytes));
    QCOMPARE((uint8_t(payload[4]) << 8) | uint8_t(payload[5]), size - 6);
}

void TestSimulatedKey::fault_brokenProfile_onlySpoilsProfileReplies()
{
    SimulatedKey key;
    key.setProfile(0, profileNamed("zero"));
    key.setFault(SimulatedKey::Request::Any, SimulatedKey::Fault::BrokenProfile, 1);
    Host host(key);

    auto count = host.ask(countRequest());
    QVERIFY(count);
    // The count reply is not spoiled by the rule.
    QCOMPARE(int(count->find(keytag::ProfileCount)->uint8Value()), 1);
    auto broken = host.ask(profileRequest(0));
    QVERIFY(broken);
    // The spoiled reply looks like a position past the last profile.
    QCOMPARE(tagsOf(*broken), QVector<int>{keytag::ProfileIndex});
    QCOMPARE(int(broken->find(keytag::ProfileIndex)->uint8Value()), 255);
    auto whole = host.ask(profileRequest(0));
    QVERIFY(whole);
    // The rule is spent, so the second reply is whole and names slot 0.
    QCOMPARE(whole->count(), 9);
    QCOMPARE(int(whole->find(keytag::ProfileIndex)->uint8Value()), 0);
}

void TestSimulatedKey::fault_hold_keepsReplyUntilReleased()
{
    SimulatedKey key;
    key.setFault(SimulatedKey::Request::Profile, SimulatedKey::Fault::Hold, 1);
    // Position 0 is slot 3, the only profile stored.
    key.setProfile(3, profileNamed("three"));
    Host host(key);

    host.send(profileRequest(0));
    QVERIFY(key.waitForReceived(1, kWait));
    QCOMPARE(key.heldCount(), 1);
    // The held reply does not block replies behind it.
    QVERIFY(host.nextReplyIsKeyInfo());

    // Release sends the held reply, which comes next.
    key.releaseHeld();
    QCOMPARE(key.heldCount(), 0);
    auto released = parse(host.readFrame());
    QVERIFY(released);
    QCOMPARE(int(released->find(keytag::ProfileIndex)->uint8Value()), 3);
}

void TestSimulatedKey::fault_times_limitsHowOftenItApplies_data()
{
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("faulted"); // of 6 requests
    QTest::newRow("once") << 1 << 1;
    QTest::newRow("three times") << 3 << 3;
    // -1 keeps the rule forever; 0 clears it.
    QTest::newRow("forever") << -1 << 6;
    QTest::newRow("zero clears") << 0 << 0;
}

void TestSimulatedKey::fault_times_limitsHowOftenItApplies()
{
    QFETCH(int, times);
    QFETCH(int, faulted);
    SimulatedKey key;
    key.setFault(SimulatedKey::Request::ActiveProfile, SimulatedKey::Fault::Malformed, times);
    Host host(key);

    for (int i = 0; i < 6; ++i) {
        // Other requests do not spend the rule.
        QVERIFY(host.nextReplyIsKeyInfo());
        host.send(activeRequest());
        const QByteArray payload = host.readFrame();
        QVERIFY(!payload.isEmpty());
        // The first `faulted` active-profile replies fail to parse, the rest parse.
        QCOMPARE(bool(parse(payload)), i >= faulted);
    }
}

void TestSimulatedKey::fault_refuse_turnsDownFileRequests_data()
{
    QTest::addColumn<int>("request");
    QTest::newRow("start") << int(SimulatedKey::Request::FileStart);
    QTest::newRow("chunk") << int(SimulatedKey::Request::FileChunk);
    QTest::newRow("remove") << int(SimulatedKey::Request::FileRemove);
}

void TestSimulatedKey::fault_refuse_turnsDownFileRequests()
{
    QFETCH(int, request);
    const auto kind = SimulatedKey::Request(request);
    SimulatedKey key;
    key.setFile("old.klp", "old", 1);
    key.setFault(kind, SimulatedKey::Fault::Refuse, 1);
    // Refuse spoils only the file requests.
    key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Refuse);
    Host host(key);
    QVERIFY(host.nextReplyIsKeyInfo());

    if (kind == SimulatedKey::Request::FileRemove) {
        auto reply = host.ask(Build(keycode::Request).text(keytag::FileName, "old.klp").payload());
        QVERIFY(reply);
        // A refused remove answers with an empty name and keeps the file.
        QCOMPARE(reply->find(keytag::FileName)->text(), QByteArray());
        QVERIFY(key.files().contains("old.klp"));
        return;
    }
    auto start = host.ask(startRequest("new.klp", 3, 1));
    QVERIFY(start);
    const bool startRefused = kind == SimulatedKey::Request::FileStart;
    // Only a refused start loses the file name in its reply.
    QCOMPARE(bool(start->find(keytag::FileName)), !startRefused);
    auto ack = host.ask(chunkMessage("abc"));
    QVERIFY(ack && ack->rewind());
    // Either way the chunk is not acknowledged: with no open file, or refused itself.
    QVERIFY(ack->rewind()->tag() != keytag::ChunkFcs);
    host.send(endMessage());
    QVERIFY(host.nextReplyIsKeyInfo());
    QVERIFY(!key.files().contains("new.klp"));
}

void TestSimulatedKey::fault_after_answersTheFirstRequestsNormally()
{
    SimulatedKey key;
    // The fifth argument lets that many matching requests through before the rule applies.
    key.setFault(SimulatedKey::Request::FileChunk, SimulatedKey::Fault::Silent, 1, 0, 2);
    Host host(key);
    QVERIFY(host.ask(startRequest("a.klp", 12, 1)));
    QVERIFY(host.ask(chunkMessage("1234")));
    QVERIFY(host.ask(chunkMessage("5678")));
    // The third chunk is missed; sent again, it is taken.
    host.send(chunkMessage("9abc"));
    QVERIFY(host.nextReplyIsKeyInfo());
    // The third chunk was neither answered nor stored, so its resend is taken in its place.
    QVERIFY(host.ask(chunkMessage("9abc")));
    host.send(endMessage());
    QVERIFY(host.nextReplyIsKeyInfo());
    QCOMPARE(key.files().value("a.klp").data, QByteArray("123456789abc"));
}

void TestSimulatedKey::fault_wrongCode_changesOnlyTheCode()
{
    SimulatedKey key;
    // The parameter is the code the reply carries instead of 0.
    key.setFault(SimulatedKey::Request::FileStart, SimulatedKey::Fault::WrongCode, 1, 1);
    Host host(key);
    auto start = host.ask(startRequest("a.klp", 12, 1));
    QVERIFY(start);
    QCOMPARE(int(start->code()), 1);
    QCOMPARE(start->find(keytag::FileName)->text(), QByteArray("a.klp"));
}

void TestSimulatedKey::fault_specificRuleWinsOverAny()
{
    SimulatedKey key;
    // Without a count the Any rule keeps applying: both the active-profile and the list replies
    // below are spoiled.
    key.setFault(SimulatedKey::Request::Any, SimulatedKey::Fault::Malformed);
    // The rule for ProfileCount alone is applied to the count request instead of the Any rule.
    key.setFault(SimulatedKey::Request::ProfileCount, SimulatedKey::Fault::Oversized, -1, 1200);
    Host host(key);

    host.send(countRequest());
    QCOMPARE(host.readFrame().size(), 1200);
    host.send(activeRequest());
    const QByteArray active = host.readFrame();
    // The spoiled active reply announces two items, one more than it carries.
    QCOMPARE(int(uint8_t(active[1])), 2);
    host.send(listRequest());
    QVERIFY(!parse(host.readFrame()));

    key.clearFaults();
    // After clearFaults every reply is whole again.
    QVERIFY(host.ask(countRequest()));
    QVERIFY(host.nextReplyIsKeyInfo());
}

// --- presence ---------------------------------------------------------------------------

void TestSimulatedKey::pull_dropsRepliesWakesReaderAndIgnoresInput()
{
    SimulatedKey key;
    Host host(key);

    std::atomic<int> result{1};
    // This reader would wait an hour; pull must wake it with -1.
    std::thread reader([&] {
        std::array<uint8_t, 64> buffer{};
        result = key.readIn(buffer.data(), int(buffer.size()), 3600s);
    });
    key.pull();
    reader.join();
    QCOMPARE(result.load(), -1);
    QVERIFY(!key.isPresent());

    host.send(keyInfoRequest());
    // Input to a pulled key is not recorded, and readFrame returns null at once since readIn
    // reports -1.
    QCOMPARE(key.receivedCount(), 0);
    QCOMPARE(host.readFrame(), QByteArray());

    // A reply waiting to be read, and one held back, go with the key.
    key.replug();
    key.setFault(SimulatedKey::Request::Profile, SimulatedKey::Fault::Hold, 1);
    host.send(keyInfoRequest());
    host.send(profileRequest(0));
    QVERIFY(key.waitForReceived(2, kWait));
    QCOMPARE(key.heldCount(), 1);
    // Pulling drops both the key-info reply waiting to be read and the held profile reply.
    key.pull();
    key.replug();
    QCOMPARE(key.heldCount(), 0);
    std::array<uint8_t, 64> buffer{};
    QCOMPARE(key.readIn(buffer.data(), int(buffer.size()), 0ms), 0);
}

void TestSimulatedKey::replug_keepsStateAndStartsAFreshFrame()
{
    SimulatedKey key;
    key.setFile("logo.bmp", "logo", 1);
    Host host(key);
    QVERIFY(host.ask(Build(keycode::Command).command(0).text(keytag::Pin, "2468").payload()));
    QVERIFY(host.ask(writeProfileCommand(0, 4, profileNamed("four"))));

    // Half a frame when the cable goes.
    const QByteArray frame = frameOf(keyInfoRequest());
    // All but the last three bytes of a frame.
    key.writeOut(reinterpret_cast<const uint8_t *>(frame.constData()), size_t(frame.size() - 3));
    key.pull();
    key.replug();
    QVERIFY(key.isPresent());

    // The next frame decodes cleanly, so the replug reset the frame decoder.
    QVERIFY(host.nextReplyIsKeyInfo());
    // The pin, the profile and the files all survive the replug.
    QCOMPARE(key.info().pin, QByteArray("2468"));
    QCOMPARE(key.profileCount(), 1);
    QCOMPARE(key.files().keys(), QList<QByteArray>{"logo.bmp"});
}

void TestSimulatedKey::pullAfterPackets_pullsAfterTheNthPacket_data()
{
    // Relative to the number of packets the command's frame takes.
    QTest::addColumn<int>("extra"); // packets past the last one of the message
    QTest::addColumn<int>("received");
    QTest::newRow("on the last packet") << 0 << 1;
    QTest::newRow("before the last packet") << -1 << 0;
    QTest::newRow("after the message") << 1 << 1;
}

void TestSimulatedKey::pullAfterPackets_pullsAfterTheNthPacket()
{
    QFETCH(int, extra);
    QFETCH(int, received);
    SimulatedKey key;
    Host host(key);
    const QByteArray command = writeProfileCommand(0, 1, profileNamed("a-long-profile-name"));
    // Packets needed for the frame, rounded up: a 200-byte frame takes 4.
    const int packets = (frameOf(command).size() + kPacket - 1) / kPacket;
    QVERIFY(packets > 2);

    // The key goes after that many packets have arrived.
    key.pullAfterPackets(packets + extra);
    host.send(command);
    // Pulled on the last packet, the command is still decoded, stored and recorded; pulled one
    // packet before, nothing is.
    QCOMPARE(key.receivedCount(), received);
    QCOMPARE(key.profileCount(), received);
    QCOMPARE(key.isPresent(), extra > 0);

    if (key.isPresent()) {
        // The reply is there; one more packet and the key is gone with it.
        host.sendRaw(QByteArray(1, '\0'));
        QVERIFY(!key.isPresent());
    }
    std::array<uint8_t, 64> buffer{};
    QCOMPARE(key.readIn(buffer.data(), int(buffer.size()), 0ms), -1);
}

// --- the byte stream --------------------------------------------------------------------

void TestSimulatedKey::readIn_handsOutRepliesInPieces_data()
{
    QTest::addColumn<int>("capacity");
    QTest::newRow("one byte") << 1;
    QTest::newRow("three bytes") << 3;
    QTest::newRow("a packet") << 64;
    QTest::newRow("a buffer") << 1024;
}

void TestSimulatedKey::readIn_handsOutRepliesInPieces()
{
    QFETCH(int, capacity);
    SimulatedKey key;
    Host host(key);
    // The exact reply frames expected: a count of 0 and no active profile.
    const QByteArray expected =
        frameOf(Build(keycode::Request).u8(keytag::ProfileCount, 0).payload()) +
        frameOf(Build(keycode::Request).u8(keytag::ActiveProfile, 255).payload());
    host.send(countRequest());
    host.send(activeRequest());
    QVERIFY(key.waitForReceived(2, kWait));

    QByteArray got;
    // Eight spare bytes of 0xEE after the capacity show whether readIn ever writes past it.
    std::vector<uint8_t> buffer(size_t(capacity) + 8, 0xEE);
    while (got.size() < expected.size()) {
        // Replies come out in pieces of at most capacity bytes, joined across the boundary between
        // frames.
        const int n = key.readIn(buffer.data(), capacity, kWait);
        QVERIFY(n > 0);
        QVERIFY(n <= capacity);
        QCOMPARE(buffer[size_t(capacity)], uint8_t(0xEE));
        got.append(reinterpret_cast<const char *>(buffer.data()), n);
    }
    QCOMPARE(got, expected);
    // Nothing is left once both frames are read.
    QCOMPARE(key.readIn(buffer.data(), capacity, 0ms), 0);
}

void TestSimulatedKey::writeOut_reassemblesAcrossAndWithinPackets()
{
    SimulatedKey key;
    Host host(key);

    // Two requests in one packet.
    host.sendRaw(frameOf(countRequest()) + frameOf(activeRequest()));
    auto count = parse(host.readFrame());
    auto active = parse(host.readFrame());
    QVERIFY(count && count->find(keytag::ProfileCount));
    QVERIFY(active && active->find(keytag::ActiveProfile));

    // One request fed a byte at a time.
    for (char byte : frameOf(keyInfoRequest()))
        key.writeOut(reinterpret_cast<const uint8_t *>(&byte), 1);
    auto info = parse(host.readFrame());
    QVERIFY(info && info->find(keytag::Serial));
    // All three requests were recorded.
    QCOMPARE(key.receivedCount(), 3);
}

void TestSimulatedKey::received_recordsItemsAsOnTheWire()
{
    SimulatedKey key;
    Host host(key);
    const QByteArray payload = Build(keycode::Command)
                                   .command(42)
                                   .text(keytag::Apn, "ap\xE9")
                                   .u16(keytag::AssetPort, 0x1F98)
                                   .payload();
    QVERIFY(host.ask(payload));

    const auto received = key.received();
    QCOMPARE(received.size(), 1);
    const SimulatedKey::Received &message = received.first();
    QCOMPARE(int(message.code), 0);
    QCOMPARE(message.payload, payload);
    // Items are recorded in wire order: Sequence, Serial, Apn, AssetPort.
    QCOMPARE(message.tags(), (QVector<uint8_t>{15, 0, 5, 44}));
    QCOMPARE(int(message.items[0].kind), int(KTag::UInt8));
    // Values are the raw item bytes: the sequence 42 as one byte, and the serial big-endian.
    QCOMPARE(message.items[0].value, QByteArray::fromHex("2a"));
    QCOMPARE(message.items[1].value, QByteArray::fromHex("1234abcd"));
    QCOMPARE(int(message.items[2].kind), int(KTag::String));
    // The recorded text includes the zero byte that ends it on the wire.
    QCOMPARE(message.items[2].value, QByteArray("ap\xE9\0", 4));
    QVERIFY(message.find(keytag::AssetPort));
    QCOMPARE(message.find(keytag::AssetPort)->value, QByteArray::fromHex("1f98"));
    QVERIFY(!message.find(keytag::Pin));

    // clearReceived empties the record.
    key.clearReceived();
    QCOMPARE(key.receivedCount(), 0);
}

void TestSimulatedKey::junkMessage_isRecordedLoggedAndUnanswered_data()
{
    QTest::addColumn<QByteArray>("payload");
    // Each row is a payload broken as its name says; tags lists the items still readable before
    // the break.
    QTest::addColumn<QVector<uint8_t>>("tags"); // what the walker could read

    QTest::newRow("code byte only") << QByteArray::fromHex("01") << QVector<uint8_t>{};
    QTest::newRow("more items announced")
        << QByteArray::fromHex("01021504000101") << QVector<uint8_t>{21};
    QTest::newRow("fewer items announced")
        << QByteArray::fromHex("00011504000101000200041234abcd") << QVector<uint8_t>{21, 0};
    QTest::newRow("unknown kind") << QByteArray::fromHex("01011506000101") << QVector<uint8_t>{21};
    QTest::newRow("kind 255") << QByteArray::fromHex("01011aff0000") << QVector<uint8_t>{26};
    QTest::newRow("length past the end")
        << QByteArray::fromHex("0101260500ff4142") << QVector<uint8_t>{};
    QTest::newRow("number of the wrong width")
        << QByteArray::fromHex("0101150400020001") << QVector<uint8_t>{21};
    QTest::newRow("255 items announced") << QByteArray::fromHex("01ff") << QVector<uint8_t>{};
    QTest::newRow("trailing byte")
        << QByteArray::fromHex("0101150400010199") << QVector<uint8_t>{21};
    QTest::newRow("chunk cut short")
        << QByteArray::fromHex("050225050003616263290300") << QVector<uint8_t>{37};
}

void TestSimulatedKey::junkMessage_isRecordedLoggedAndUnanswered()
{
    QFETCH(QByteArray, payload);
    QFETCH(QVector<uint8_t>, tags);
    SimulatedKey key;
    Host host(key);
    // Captures log output, so the junk message must leave at least one line.
    LogCapture log;

    host.send(payload);
    QVERIFY(key.waitForReceived(1, kWait));
    QVERIFY(!log.lines().isEmpty());
    QVERIFY(host.nextReplyIsKeyInfo());

    const SimulatedKey::Received junk = key.received().first();
    QCOMPARE(junk.payload, payload);
    // The code is taken from the first byte even when nothing else parses.
    QCOMPARE(int(junk.code), int(uint8_t(payload[0])));
    QCOMPARE(junk.tags(), tags);
}

void TestSimulatedKey::noise_isIgnoredAndKeyStillAnswers()
{
    SimulatedKey key;
    Host host(key);

    QByteArray noise(5000, '\0');
    // A fixed seed makes the noise the same on every run.
    QRandomGenerator random(20240611);
    for (char &byte : noise)
        byte = char(random.bounded(256));
    key.writeOut(reinterpret_cast<const uint8_t *>(noise.constData()), size_t(noise.size()));
    // A null pointer and a zero length must both be ignored.
    key.writeOut(nullptr, 10);
    key.writeOut(reinterpret_cast<const uint8_t *>(noise.constData()), 0);

    // A frame with a bad check, and one longer than any frame can be.
    QByteArray badCheck = frameOf(keyInfoRequest());
    // One bit flipped, so the frame fails its check.
    badCheck[2] = char(badCheck[2] ^ 0x01);
    host.sendRaw(badCheck);
    // A 3000-byte message makes a frame longer than any the key accepts.
    host.sendRaw(frameOf(QByteArray(3000, 'x')));

    // A lone flag ends whatever the noise left open.
    host.sendRaw(QByteArray(1, char(hdlc::kFlag)));
    const int before = key.receivedCount();
    QVERIFY(host.nextReplyIsKeyInfo());
    // Exactly one message, the key-info request, is recorded after the lone flag.
    QCOMPARE(key.receivedCount(), before + 1);
    QCOMPARE(key.received().last().payload, keyInfoRequest());
}

// --- threads --------------------------------------------------------------------------

void TestSimulatedKey::waitForReceived_wakesOnMessageFromAnotherThread()
{
    SimulatedKey key;
    // With nothing received and no wait, it returns false at once.
    QVERIFY(!key.waitForReceived(1, 0ms));
    std::thread sender([&] {
        Host host(key);
        host.send(keyInfoRequest());
        host.send(Build(keycode::Request).u8(keytag::Closing, 0).payload());
    });
    const bool arrived = key.waitForReceived(2, kWait);
    sender.join();
    QVERIFY(arrived);
    // Only two messages arrived.
    QVERIFY(!key.waitForReceived(3, 0ms));
}

void TestSimulatedKey::concurrentHostAndInspector_keepEveryExchangeIntact()
{
    SimulatedKey key;
    // Start replies then also carry ChunkSize.
    key.setChunkSize(100);
    constexpr int kRounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> good{0};

    // Forty rounds of four messages each: command, start, chunk and end.
    std::thread hostThread([&] {
        Host host(key);
        for (int i = 0; i < kRounds; ++i) {
            auto echo = host.ask(Build(keycode::Command)
                                     .command(uint8_t(i))
                                     .text(keytag::Cell, QByteArray::number(i))
                                     .payload());
            auto start = host.ask(startRequest("f" + QByteArray::number(i % 4), 3, uint32_t(i)));
            auto ack = host.ask(chunkMessage("abc"));
            host.send(endMessage());
            if (echoOf(echo.get()) == i && start && start->find(keytag::FileName) && ack &&
                ack->rewind() && ack->rewind()->tag() == keytag::ChunkFcs)
                ++good;
        }
        done = true;
    });
    // Reads and changes the key between the host's messages; the Format rule is cleared at once
    // and the host never sends a format request.
    std::thread inspector([&] {
        while (!done) {
            (void)key.info();
            (void)key.files();
            (void)key.received();
            (void)key.profileCount();
            key.setProfile(1, profileNamed("p"));
            key.setFault(SimulatedKey::Request::Format, SimulatedKey::Fault::Silent);
            key.clearFaults();
        }
    });
    hostThread.join();
    inspector.join();

    QCOMPARE(good.load(), kRounds);
    // Four messages per round, all recorded.
    QCOMPARE(key.receivedCount(), 4 * kRounds);
    // The last round wrote 39.
    QCOMPARE(key.info().cell, QByteArray::number(kRounds - 1));
    // Names cycle through f0 to f3, so four files remain.
    QCOMPARE(key.files().size(), 4);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSimulatedKey)
#include "tst_simulatedkey.moc"
