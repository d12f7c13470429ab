/*
 * Checks replyMatchFor, which turns a parsed request into a predicate over raw reply bytes; the
 * predicate may be empty. Builders in the anonymous namespace produce the request and reply bytes,
 * and each data row pairs a request with a reply and says whether that reply may answer it. Rows
 * cover the echoed sequence number of commands, and the item kinds that mark key info, profile and
 * file list replies. They also cover the file name or chunk check sequence that ties a reply to
 * one transfer step. A reply that turns a request down without carrying that marker still counts
 * as the answer.
 */
#include "keytags.h"
#include "ktag.h"
#include "replymatch.h"

#include "../keyops/scriptedlink.h"

#include <QtTest>

namespace {

using B = ReplyBuilder;

QByteArray keyInfoReply()
{
    // A complete key-info reply. Other rows use it as a reply that must not answer any request
    // except key info.
    return B(keycode::Request)
        .u32(keytag::Serial, 0x1234ABCD)
        .text(keytag::Box, "BOX-1")
        .text(keytag::SoftwareVersion, "10.10.0")
        .u16(keytag::ServerPort, 9000)
        .bytes();
}

QByteArray profileReply(uint8_t slot)
{
    // slot is echoed in ProfileIndex, so rows can check that any slot, including kNoProfile,
    // answers a profile request.
    return B(keycode::Request)
        .u8(keytag::ProfileIndex, slot)
        .text(keytag::ProfileName, "home")
        .text(keytag::Apn, "home.apn")
        .u16(keytag::ServerPort, 9000)
        .bytes();
}

QByteArray command(uint8_t sequence)
{
    // Same item order as a real command: Sequence first, then Serial, then the command's own item,
    // as the session test checks for cCommandSession.
    return B(keycode::Command)
        .u8(keytag::Sequence, sequence)
        .u32(keytag::Serial, 0x1234ABCD)
        .u8(keytag::ActiveProfile, kNoProfile)
        .bytes();
}

QByteArray fileStart(const QByteArray &name)
{
    // Size, chunk size and version are fixed; the rows vary only the name.
    return B(keycode::Request)
        .text(keytag::FileName, name)
        .u32(keytag::FileSize, 100)
        .u32(keytag::ChunkSize, 1000)
        .u32(keytag::FileVersion, 1)
        .bytes();
}

QByteArray chunk(uint16_t fcs)
{
    // The FileData item holds raw bytes, so the message is built from KTag items directly. The 15
    // serialised bytes (2 + 7 + 6) fit the 64-byte buffer.
    KMessage message(keycode::Chunk);
    const uint8_t data[] = {1, 2, 3};
    message.append(std::make_unique<KTagBytes>(keytag::FileData, data, sizeof data));
    message.append(std::make_unique<KTagUInt16>(keytag::ChunkFcs, fcs));
    uint8_t buffer[64];
    const size_t n = message.serialise(buffer, sizeof buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), int(n));
}

std::unique_ptr<KMessage> parsed(const QByteArray &bytes)
{
    // parse returns null for bytes that do not form a message; the test checks that the request
    // parsed before matching.
    return KMessage::parse(reinterpret_cast<const uint8_t *>(bytes.constData()),
                           size_t(bytes.size()));
}

} // namespace

// Which messages from the key count as the reply to a request. A reply that
// came after its exchange gave up echoes that exchange's request, and must
// not answer the next one.
class ReplyMatchTest : public QObject
{
    Q_OBJECT

private slots:
    void reply_answersOnlyItsOwnRequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("answers");

        const QByteArray keyInfo = QByteArray::fromHex("01011504000101");
        // B() with no code builds code-1 messages, as the "under code 1" rows show. These one-item
        // requests mark which kind of reply is wanted.
        const QByteArray count = B().u8(keytag::ProfileCount, kNoProfile).bytes();
        const QByteArray active = B().u8(keytag::ActiveProfile, kNoProfile).bytes();
        const QByteArray profile = B().u8(keytag::ProfileIndex, 1).bytes();
        const QByteArray list = B().u32(keytag::ChunkSize, 1).bytes();
        const QByteArray removal = B().text(keytag::FileName, "logo.bmp").bytes();
        const QByteArray format = B().text(keytag::FileName, "EBYXZV RMAK").bytes();
        // The same bytes endMessage serialises: one 32-bit item, tag 0x1b, holding 0.
        const QByteArray end = QByteArray::fromHex("01011b02000400000000");
        const QByteArray ack7 = B(keycode::Command).u8(keytag::Sequence, 7).bytes();
        const QByteArray countReply = B().u8(keytag::ProfileCount, 2).bytes();
        const QByteArray activeReply = B().u8(keytag::ActiveProfile, 1).bytes();
        const QByteArray listReply = B().text(keytag::FileName, "binary.bin")
                                         .u32(keytag::FileVersion, 0x0A0A00)
                                         .text(keytag::FileName, "logo.bmp")
                                         .u32(keytag::FileVersion, 1)
                                         .bytes();
        const QByteArray startAck = B(keycode::Command).text(keytag::FileName, "a.bmp").bytes();

        // Commands are matched by their Sequence echo (7 here) under either code. 6 is the
        // previous command's late echo, and it is refused.
        QTest::newRow("command: its echo") << command(7) << ack7 << true;
        QTest::newRow("command: its echo under another code")
            << command(7) << B().u8(keytag::Sequence, 7).bytes() << true;
        QTest::newRow("command: the echo of the command before")
            << command(7) << B(keycode::Command).u8(keytag::Sequence, 6).bytes() << false;
        QTest::newRow("command: a key info reply") << command(7) << keyInfoReply() << false;
        QTest::newRow("command: a profile count reply") << command(7) << countReply << false;
        // A Command-coded reply with no Sequence item is taken as the answer. So is a reply that
        // fails to parse: its count says two items, but only one follows.
        QTest::newRow("command: turned down without echo")
            << command(7) << B(keycode::Command).u32(keytag::Serial, 0x1234ABCD).bytes() << true;
        QTest::newRow("command: a reply that does not parse")
            << command(7) << QByteArray::fromHex("00020f04000107") << true;

        // Key info is recognised by its items alone. A bare serial counts, and so do asset and
        // option items even when they leave the key info invalid.
        QTest::newRow("key info: its reply") << keyInfo << keyInfoReply() << true;
        QTest::newRow("key info: the serial alone")
            << keyInfo << B().u32(keytag::Serial, 0xFF).bytes() << true;
        QTest::newRow("key info: fields that leave it invalid")
            << keyInfo
            << B().text(keytag::AssetServer, "a")
                   .u16(keytag::AssetPort, 1)
                   .u8(keytag::Options, 0)
                   .u8(keytag::Truly, 1)
                   .bytes()
            << true;
        QTest::newRow("key info: a command's echo") << keyInfo << ack7 << false;
        QTest::newRow("key info: a profile reply") << keyInfo << profileReply(0) << false;
        QTest::newRow("key info: a profile count reply") << keyInfo << countReply << false;

        // The profile count and active profile requests each accept only a reply that carries the
        // item they asked for.
        QTest::newRow("profile count: its reply") << count << countReply << true;
        QTest::newRow("profile count: a key info reply") << count << keyInfoReply() << false;
        QTest::newRow("profile count: an active profile reply") << count << activeReply << false;
        QTest::newRow("active profile: its reply") << active << activeReply << true;
        QTest::newRow("active profile: a profile count reply") << active << countReply << false;
        // Asked by position, a profile answers with its slot.
        QTest::newRow("profile: another slot") << profile << profileReply(4) << true;
        // The error index kNoProfile still counts as an answer to a profile request.
        QTest::newRow("profile: the error index") << profile << profileReply(kNoProfile) << true;
        QTest::newRow("profile: a key info reply") << profile << keyInfoReply() << false;
        QTest::newRow("profile: a profile count reply") << profile << countReply << false;

        // A list reply is recognised by its file name and version items, and a ChunkSize of 0 is
        // the reply for an empty list.
        QTest::newRow("file list: its reply") << list << listReply << true;
        QTest::newRow("file list: no files")
            << list << B().u32(keytag::ChunkSize, 0).bytes() << true;
        // A Command-coded reply with a name and a 32-bit tag-40 item has the shape of a file start
        // reply, and must not end a list request.
        QTest::newRow("file list: a file start reply")
            << list << B(keycode::Command).text(keytag::FileName, "a.bmp").u32(40, 500).bytes()
            << false;
        QTest::newRow("file list: a key info reply") << list << keyInfoReply() << false;

        // A start reply must carry the same FileName, under either code. A Command-coded reply
        // with no name is a refusal and still answers.
        QTest::newRow("file start: its reply") << fileStart("a.bmp") << startAck << true;
        QTest::newRow("file start: its name under code 1")
            << fileStart("a.bmp") << B().text(keytag::FileName, "a.bmp").bytes() << true;
        QTest::newRow("file start: another file's reply")
            << fileStart("b.bmp") << startAck << false;
        QTest::newRow("file start: turned down without a name")
            << fileStart("a.bmp") << B(keycode::Command).u32(keytag::FileSize, 0).bytes() << true;
        QTest::newRow("file start: a file list reply") << fileStart("a.bmp") << listReply << false;
        QTest::newRow("file start: a chunk acknowledgement")
            << fileStart("a.bmp") << B(keycode::Chunk).u16(keytag::ChunkFcs, 1).bytes() << false;

        // A chunk is acknowledged by echoing its ChunkFcs: 0x1234 answers and 0x1235 does not. A
        // Chunk-coded reply with no FCS is a refusal and still answers.
        QTest::newRow("chunk: its acknowledgement")
            << chunk(0x1234) << B(keycode::Chunk).u16(keytag::ChunkFcs, 0x1234).bytes() << true;
        QTest::newRow("chunk: its acknowledgement under code 1")
            << chunk(0x1234) << B().u16(keytag::ChunkFcs, 0x1234).bytes() << true;
        QTest::newRow("chunk: another chunk's acknowledgement")
            << chunk(0x1234) << B(keycode::Chunk).u16(keytag::ChunkFcs, 0x1235).bytes() << false;
        QTest::newRow("chunk: not taken")
            << chunk(0x1234) << B(keycode::Chunk).text(keytag::FileName, "a.bmp").bytes() << true;
        // Acknowledgements meant for other steps, a start reply's name or a command's sequence
        // echo, never answer a chunk.
        QTest::newRow("chunk: a file start reply") << chunk(0x1234) << startAck << false;
        QTest::newRow("chunk: a command's echo") << chunk(0x1234) << ack7 << false;

        // Removal and format replies echo the request's name. An empty name is a refusal, and
        // another file's name belongs to another request.
        QTest::newRow("removal: its reply") << removal << removal << true;
        QTest::newRow("removal: turned down with an empty name")
            << removal << B().text(keytag::FileName, "").bytes() << true;
        QTest::newRow("removal: another file's reply")
            << removal << B().text(keytag::FileName, "lang.klp").bytes() << false;
        QTest::newRow("format: its reply") << format << format << true;
        QTest::newRow("format: a removal reply") << format << removal << false;

        // Nothing is awaited for these, so nothing is told apart.
        QTest::newRow("transfer end: anything") << end << keyInfoReply() << true;
    }

    void reply_answersOnlyItsOwnRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(bool, answers);
        const std::unique_ptr<KMessage> message = parsed(request);
        QVERIFY(message);
        const duplexInterface::ReplyMatch match = replyMatchFor(*message);
        // An empty match accepts any reply; otherwise the predicate gets the raw reply bytes and
        // their length.
        const bool answered = !match || match(reinterpret_cast<const uint8_t *>(reply.constData()),
                                              uint32_t(reply.size()));
        QCOMPARE(answered, answers);
    }
};

// Runs the slots under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(ReplyMatchTest)
#include "tst_replymatch.moc"
