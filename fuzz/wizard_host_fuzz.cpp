// The DFU host's side of the conversation with any device: the input is what
// the device answers. Nothing may crash, overrun a buffer, or go on without
// a bound: every request is answered from the input or times out, and the
// host must stop soon after the input runs out.
//
// The first byte chooses: bit 0 a DfuSe image (else plain), bit 1 replies as
// records framed here with a good CRC (else raw bytes on the line), bit 2
// cancel after a few progress reports, bit 3 only Probe.
// A record: length L, status byte S (0xFF: no answer), then L data bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wizard/core/dfu_host.h"
#include "wizard/core/serial_link.h"

using namespace quenwick;

namespace {

class Clock : public IClock {
public:
    uint64_t now = 0;
    uint64_t NowMs() override { return now; }
    void SleepMs(uint32_t n) override { now += n; }
};

// Raw mode: the line gives the input, a byte at a time, then nothing.
class Line : public link::IByteChannel {
public:
    Line(const uint8_t* p, size_t n, Clock& clock) : m_p(p), m_n(n), m_clock(clock) {}
    TransferStatus Write(const uint8_t*, size_t, uint32_t) override { return TransferStatus::Ok; }
    bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) override {
        nRead = 0;
        if (m_i >= m_n || n == 0) {
            m_clock.SleepMs(nTimeoutMs);
            return true;
        }
        p[0] = m_p[m_i++];
        nRead = 1;
        return true;
    }

private:
    const uint8_t* m_p;
    size_t m_n, m_i = 0;
    Clock& m_clock;
};

// Framed mode: each request is answered by the next record, framed with a
// good CRC, through the real decoder.
class Records : public IControlTransfer {
public:
    Records(const uint8_t* p, size_t n, Clock& clock) : m_p(p), m_n(n), m_clock(clock) {}
    TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, const ReplyWait& wait) override {
        nDone = 0;
        link::EncodeRequest(setup, pData);
        if (m_i + 2 > m_n) {
            m_clock.SleepMs(wait.TotalMs());
            return TransferStatus::Timeout;
        }
        size_t len = m_p[m_i];
        uint8_t status = m_p[m_i + 1];
        m_i += 2;
        if (status == 0xFF) {
            m_clock.SleepMs(wait.TotalMs());
            return TransferStatus::Timeout;
        }
        std::vector<uint8_t> message = {status};
        for (size_t k = 0; k < len && m_i < m_n; ++k) message.push_back(m_p[m_i++]);
        uint16_t crc = link::Crc16(message.data(), message.size());
        message.push_back(static_cast<uint8_t>(crc));
        message.push_back(static_cast<uint8_t>(crc >> 8));
        std::vector<uint8_t> frame;
        link::SlipEncode(message.data(), message.size(), frame);
        link::SlipDecoder decoder(1 + size_t(setup.wLength) + 2);
        for (uint8_t b : frame)
            if (decoder.Push(b))
                return decoder.IsDamaged() ? TransferStatus::Damaged
                                           : link::DecodeReply(decoder.Frame(), setup, pData, nDone);
        return TransferStatus::Timeout;
    }

private:
    const uint8_t* m_p;
    size_t m_n, m_i = 0;
    Clock& m_clock;
};

// Counts requests: past the input's end the host must stop within a few.
class Counting : public IControlTransfer {
public:
    Counting(IControlTransfer& inner, size_t limit) : m_inner(inner), m_limit(limit) {}
    TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, const ReplyWait& wait) override {
        if (++m_n > m_limit) std::abort();  // a loop without a bound
        if (wait.TotalMs() > 5000 + 0xFFFFFF) std::abort();
        // The host's buffer must hold what it says: touch every byte.
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < setup.wLength; ++i) sink = sink + pData[i];
        (void)sink;
        TransferStatus e = m_inner.Transfer(setup, pData, nDone, wait);
        if (IsDeviceToHost(setup) && nDone > setup.wLength) std::abort();
        return e;
    }

private:
    IControlTransfer& m_inner;
    size_t m_limit, m_n = 0;
};

class Events : public IHostEvents {
public:
    explicit Events(bool bCancel) : m_bCancel(bCancel) {}
    void OnProgress(const Progress& p) override {
        if (p.nDone > p.nTotal) std::abort();
        ++m_n;
    }
    bool IsCancelled() override { return m_bCancel && m_n >= 3; }

private:
    bool m_bCancel;
    unsigned m_n = 0;
};

FirmwareImage Image(bool bDfuSe) {
    FirmwareImage image;
    image.bDfuSe = bDfuSe;
    if (!bDfuSe) {
        image.plain.assign(2500, 0x5A);
        return image;
    }
    ImageTarget t;
    t.nAlternate = 0;
    t.elements.push_back({0x08000000, std::vector<uint8_t>(600, 0xA5)});
    t.elements.push_back({0x08004000, std::vector<uint8_t>(300, 0x3C)});
    image.targets.push_back(t);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    Clock clock;
    Line line(data, size, clock);
    link::LinkTransfer raw(line, clock);
    Records records(data, size, clock);
    IControlTransfer& inner = (mode & 2) ? static_cast<IControlTransfer&>(records) : raw;
    // Every answered request takes at least one input byte; after the input
    // ends each request times out, and a few of those end any run.
    Counting control(inner, size + 16);
    if (mode & 8) {
        Probe(control, clock);
        return 0;
    }
    Events events((mode & 4) != 0);
    HostResult r = Download(control, clock, Image(mode & 1), events);
    if (r.strMessage.empty()) std::abort();
    // Waiting is bounded too: the busy limit plus a reply's time limit per
    // request at the most.
    if (clock.now > 120000 + (size + 16) * (1000 + 0xFFFFFFull)) std::abort();
    return 0;
}
