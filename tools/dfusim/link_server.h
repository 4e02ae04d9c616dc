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
// waits out its whole time limit on the clock; a reply the device delays
// arrives that much later, and a paced one a byte at a time at the line's
// speed; a line that is gone or no longer read says so.
class LoopbackChannel : public quenwick::link::IByteChannel {
public:
    LoopbackChannel(LinkServer& server, Device& device, quenwick::IClock& clock)
        : m_server(server), m_device(device), m_clock(clock) {}
    quenwick::TransferStatus Write(const uint8_t* p, size_t n, uint32_t nTimeoutMs) override {
        if (m_device.IsGone()) return quenwick::TransferStatus::Gone;
        if (!m_device.TakesBytes()) {
            m_clock.SleepMs(nTimeoutMs);
            return quenwick::TransferStatus::NotTaken;
        }
        m_nToDevice += n;
        m_out.clear();
        m_server.Receive(p, n, m_out);
        m_pending.insert(m_pending.end(), m_out.begin(), m_out.end());
        uint64_t tArrive = (m_clock.NowMs() + m_device.ReplyDelayMs()) * 1000;
        if (Paced()) tArrive += n * ByteUs();  // the request on its way in
        m_tNextUs = std::max(m_tNextUs, tArrive);
        return quenwick::TransferStatus::Ok;
    }
    bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) override {
        nRead = 0;
        uint64_t now = m_clock.NowMs();
        uint64_t deadlineUs = (now + nTimeoutMs) * 1000;
        if (m_pending.empty() || m_tNextUs > deadlineUs) {
            if (m_pending.empty() && m_device.IsGone()) return false;
            m_clock.SleepMs(nTimeoutMs);
            return true;
        }
        size_t k = std::min(n, m_pending.size());
        if (Paced()) k = std::min<size_t>(k, (deadlineUs - m_tNextUs) / ByteUs() + 1);
        uint64_t tLastMs = (m_tNextUs + (Paced() ? (k - 1) * ByteUs() : 0) + 999) / 1000;
        if (tLastMs > now) m_clock.SleepMs(static_cast<uint32_t>(tLastMs - now));
        if (Paced()) m_tNextUs += k * ByteUs();
        std::copy(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(k), p);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(k));
        nRead = k;
        m_nToHost += k;
        return true;
    }
    void DiscardInput() override {
        m_pending.clear();
        m_tNextUs = 0;
    }
    uint64_t BytesToDevice() const { return m_nToDevice; }
    uint64_t BytesToHost() const { return m_nToHost; }
    void ResetCounts() { m_nToDevice = m_nToHost = 0; }

private:
    LinkServer& m_server;
    Device& m_device;
    quenwick::IClock& m_clock;
    std::vector<uint8_t> m_out;
    std::deque<uint8_t> m_pending;
    uint64_t m_tNextUs = 0;  // when the next pending byte arrives
    uint64_t m_nToDevice = 0, m_nToHost = 0;

    bool Paced() const { return m_device.Config().nPaceBaud != 0; }
    uint64_t ByteUs() const { return 10000000ull / m_device.Config().nPaceBaud; }  // 10 bits a byte
};

}  // namespace dfusim
