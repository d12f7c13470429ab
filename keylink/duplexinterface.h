#pragma once

#include <cstdint>
#include <functional>

// A message link to the key: whole, checked message bodies in and out.
class duplexInterface
{
public:
    // Tells the reply to the request in flight from a message that answers
    // another one (a reply that came after its exchange gave up, say).
    using ReplyMatch = std::function<bool(const uint8_t *payload, uint32_t length)>;

    virtual ~duplexInterface() = default;

    // True when the whole message went out.
    virtual bool send(const uint8_t *data, uint32_t length) = 0;
    // Waits for the next message: its length, 0 when it does not fit capacity
    // (nothing copied), -1 on time-out.
    virtual int32_t receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) = 0;
    // Sends the request in buffer and waits for the reply, trying three times;
    // the reply replaces the request in buffer. Returns as receive does.
    // Messages for which isReply is false are dropped and the wait goes on;
    // without isReply the first message is the reply.
    virtual int32_t transaction(uint8_t *buffer, uint32_t length, uint32_t capacity,
                                uint32_t timeoutMs, const ReplyMatch &isReply = ReplyMatch()) = 0;
    // Gives the key time (to store a file, say). False when the wait was cut
    // short because the exchange was cancelled or the key went.
    virtual bool pause(uint32_t ms);

    // Why an exchange got nothing: the key went, or the waiting was cut short
    // on purpose. Either way no later exchange on this link is worth trying
    // until resume().
    virtual bool keyGone() const { return false; }
    virtual bool isCancelled() const { return false; }
    // Lets exchanges wait again after a cancel, for a key that stayed.
    virtual void resume() {}
};
