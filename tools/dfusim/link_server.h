// The device's end of the serial link: bytes in from the line, requests to
// the simulated device, its replies framed back out. Also a loopback channel
// and a clock that only moves when waited on, for running the host against
// the device in one process.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "dfu_device.h"
#include "wizard/core/serial_link.h"

namespace dfusim {

class LinkServer {
public:
    explicit LinkServer(Device& device) : m_device(device) {}
    // Takes bytes from the line; appends to out whatever goes back.
    void Receive(const uint8_t* p, size_t n, std::vector<uint8_t>& out);
    unsigned DamagedRequests() const { return m_nDamaged; }

private:
    Device& m_device;
    quenwick::link::SlipDecoder m_decoder;
    unsigned m_nDamaged = 0;
};

// A clock that moves only when someone sleeps on it.
class FakeClock : public quenwick::IClock {
public:
    uint64_t NowMs() override { return m_now; }
    void SleepMs(uint32_t n) override { m_now += n; m_nSlept += n; }
    uint64_t Slept() const { return m_nSlept; }
private:
    uint64_t m_now = 1000;
    uint64_t m_nSlept = 0;
};

// The host's channel straight into a LinkServer. A read with nothing to give
// waits out its whole time limit on the clock.
class LoopbackChannel : public quenwick::link::IByteChannel {
public:
    LoopbackChannel(LinkServer& server, quenwick::IClock& clock) : m_server(server), m_clock(clock) {}
    bool Write(const uint8_t* p, size_t n) override {
        m_nToDevice += n;
        m_out.clear();
        m_server.Receive(p, n, m_out);
        m_pending.insert(m_pending.end(), m_out.begin(), m_out.end());
        return true;
    }
    bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) override {
        nRead = std::min(n, m_pending.size());
        if (nRead == 0) {
            m_clock.SleepMs(nTimeoutMs);
            return true;
        }
        std::copy(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(nRead), p);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(nRead));
        m_nToHost += nRead;
        return true;
    }
    uint64_t BytesToDevice() const { return m_nToDevice; }
    uint64_t BytesToHost() const { return m_nToHost; }
    void ResetCounts() { m_nToDevice = m_nToHost = 0; }

private:
    LinkServer& m_server;
    quenwick::IClock& m_clock;
    std::vector<uint8_t> m_out;
    std::deque<uint8_t> m_pending;
    uint64_t m_nToDevice = 0, m_nToHost = 0;
};

}  // namespace dfusim
