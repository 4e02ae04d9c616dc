// The DFU host, the real link codec and the simulated device in one process,
// on a clock that moves only when the host waits: the bench the host's tests
// run on.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "link_server.h"
#include "wizard/core/dfu_host.h"
#include "wizard/core/serial_link.h"

namespace hostbench {

inline std::vector<uint8_t> Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The host, the link and the device, wired together.
struct Bench {
    dfusim::FakeClock clock;
    dfusim::Device device;
    dfusim::LinkServer server{device};
    dfusim::LoopbackChannel channel{server, device, clock};
    quenwick::link::LinkTransfer transfer{channel, clock};
    explicit Bench(const dfusim::DeviceConfig& cfg) : device(cfg, &clock) {}
};

// Cancels after so many progress reports, at a time on the clock, or once
// the download is finishing.
struct CountingEvents : quenwick::IHostEvents {
    std::vector<quenwick::Progress> progress;
    size_t nCancelAfter = SIZE_MAX;
    quenwick::IClock* pClock = nullptr;
    uint64_t tCancelAt = UINT64_MAX;
    bool bCancelWhenFinishing = false;
    void OnProgress(const quenwick::Progress& p) override { progress.push_back(p); }
    bool IsCancelled() override {
        if (bCancelWhenFinishing && !progress.empty() && progress.back().eStage == quenwick::Stage::Finishing)
            return true;
        return progress.size() >= nCancelAfter || (pClock && pClock->NowMs() >= tCancelAt);
    }
};

}  // namespace hostbench
