// The host's clock from the C++ library alone, for the native programs (the
// simulated device, the pty download). The wizard keeps its SystemClock.
#pragma once

#include <chrono>
#include <thread>

#include "control.h"

namespace quenwick {

class SteadyClock : public IClock {
public:
    uint64_t NowMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void SleepMs(uint32_t nMs) override { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }
};

}  // namespace quenwick
