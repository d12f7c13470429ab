/*
 * Default pause for links that cannot cancel: a plain sleep that always returns true.
 */
#include "duplexinterface.h"

#include <chrono>
#include <thread>

bool duplexInterface::pause(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}
