#pragma once

#include <cstdint>

// A message link to the key: whole, checked message bodies in and out.
class duplexInterface
{
public:
    virtual ~duplexInterface() = default;

    // True when the whole message went out.
    virtual bool send(const uint8_t *data, uint32_t length) = 0;
    // Waits for the next message: its length, 0 when it does not fit capacity
    // (nothing copied), -1 on time-out.
    virtual int32_t receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) = 0;
    // Sends the request in buffer and waits for the reply, trying three times;
    // the reply replaces the request in buffer. Returns as receive does.
    virtual int32_t transaction(uint8_t *buffer, uint32_t length, uint32_t capacity,
                                uint32_t timeoutMs) = 0;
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
