#pragma once

#include "simulatedbus.h"
#include "usbcontext.h"

#include <atomic>

// The simulated bus, counting the OUT packets that reach the key: the
// protocol's pacing per packet gives a run its floor.
class CountingBus : public SimulatedBus
{
public:
    std::atomic<long> outPackets{0};

    int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeoutMs) override
    {
        if (endpoint == keyusb::kEndpointOut)
            ++outPackets;
        return SimulatedBus::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
    }
};
