// Feeds arbitrary bytes to the frame decoder as they might come from the key,
// cut into USB reads in several ways, and every message it completes to the
// tag codec and to the reply check.
//
// Checked: however the stream is cut into reads of 63 bytes or fewer, the
// same messages come out; a message framed again decodes to itself; a message
// that parses, serialised again, parses to the same items.

#include "hdlc.h"
#include "ktag.h"
#include "replymatch.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The listener's buffer, and the largest read the key's packets make.
constexpr uint32_t kCapacity = 1024;
constexpr size_t kPacket = 63;

using Payloads = std::vector<std::vector<uint8_t>>;

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_hdlccodec: %s\n", what);
    std::abort();
}

// Decodes the stream read by read; nextRead gives each read's length.
template <typename NextRead> Payloads decode(const uint8_t *data, size_t size, NextRead nextRead)
{
    Payloads payloads;
    HdlcRxState state;
    std::vector<uint8_t> target(kCapacity);
    for (size_t offset = 0; offset < size;) {
        const size_t n = std::min(nextRead(), size - offset);
        hdlcDecodeRead(data + offset, n, target.data(), kCapacity, state,
                       [&payloads](const uint8_t *payload, int32_t length) {
                           if (length < 0 || uint32_t(length) > kCapacity)
                               fail("payload length out of range");
                           payloads.emplace_back(payload, payload + length);
                       });
        offset += n;
    }
    return payloads;
}

bool sameItems(KMessage &a, KMessage &b)
{
    if (a.code() != b.code() || a.count() != b.count() || a.total() != b.total())
        return false;
    const KTag *x = a.front();
    const KTag *y = b.front();
    for (; x && y; x = x->next(), y = y->next()) {
        if (x->tag() != y->tag() || x->kind() != y->kind() || x->length() != y->length())
            return false;
        if (x->length() > 0 &&
            (!x->value() || !y->value() || std::memcmp(x->value(), y->value(), x->length()) != 0))
            return false;
    }
    return !x && !y;
}

void checkCodec(const std::vector<uint8_t> &payload)
{
    // Framed again, the payload comes back unchanged.
    std::vector<uint8_t> frame(hdlc::maxFrameLength(payload.size()));
    const size_t frameLength = hdlcEncode(payload.data(), payload.size(), frame.data());
    const Payloads again =
        decode(frame.data(), frameLength, [] { return std::numeric_limits<size_t>::max(); });
    if (again.size() != 1 || again.front() != payload)
        fail("framed payload does not decode to itself");

    std::unique_ptr<KMessage> message = KMessage::parse(payload.data(), payload.size());
    if (!message)
        return;
    std::vector<uint8_t> wire(KMessage::kMaxSize);
    const size_t length = message->serialise(wire.data(), wire.size());
    if (length == 0) {
        // Only an empty message, or one grown past the limit (a text without
        // its NUL gains one), cannot be sent again.
        if (message->count() != 0 && message->total() + 2 <= KMessage::kMaxSize)
            fail("parsed message does not serialise");
        return;
    }
    if (length != message->total() + 2)
        fail("serialised length differs from the message's");
    std::unique_ptr<KMessage> reparsed = KMessage::parse(wire.data(), length);
    if (!reparsed)
        fail("serialised message does not parse");
    if (!sameItems(*message, *reparsed))
        fail("serialised message parses to other items");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Payloads whole = decode(data, size, [] { return std::numeric_limits<size_t>::max(); });
    const Payloads packets = decode(data, size, [] { return kPacket; });
    const Payloads bytes = decode(data, size, [] { return size_t(1); });
    // Cuts of 1 to 63 bytes, drawn from the input itself so a finding replays.
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        seed = (seed ^ data[i]) * 16777619u;
    const Payloads drawn = decode(data, size, [&seed] {
        seed = seed * 1103515245u + 12345u;
        return size_t((seed >> 16) % kPacket) + 1;
    });
    if (packets != whole || bytes != whole || drawn != whole)
        fail("the cut into reads changes the messages");

    for (const std::vector<uint8_t> &payload : whole)
        checkCodec(payload);

    // The first messages taken as requests, each as a reply to each: the reply
    // check reads untrusted bytes too. A few are enough, and keep a stream of
    // many tiny frames from costing the square of their number.
    constexpr size_t kPairs = 16;
    const size_t n = std::min(whole.size(), kPairs);
    for (size_t r = 0; r < n; ++r) {
        std::unique_ptr<KMessage> message = KMessage::parse(whole[r].data(), whole[r].size());
        if (!message)
            continue;
        const duplexInterface::ReplyMatch isReply = replyMatchFor(*message);
        for (size_t a = 0; isReply && a < n; ++a)
            isReply(whole[a].data(), uint32_t(whole[a].size()));
        if (ReplyEcho::carriedBy(*message).describe().isEmpty())
            fail("an echo without a description");
    }
    return 0;
}
