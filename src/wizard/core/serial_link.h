// The serial link: DFU's control transfers carried over a serial line, each
// message one SLIP frame ending in a CRC-16 (see docs/serial-link.md). Both
// sides are here: the host encodes requests and decodes replies, the device
// decodes requests and encodes replies. Platform-free: a transport supplies
// the bytes (IByteChannel) and LinkTransfer turns them into control transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wizard/core/control.h"

namespace quenwick::link {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;

constexpr uint8_t kReplyDone = 0x00;
constexpr uint8_t kReplyStalled = 0x01;

// The longest message either side sends: an 8-byte setup packet, 65535 data
// bytes and the CRC. Frames longer than this are damaged by definition.
constexpr size_t kMaxMessage = 8 + 0xFFFF + 2;

// CRC-16, polynomial 0x1021, initial 0xFFFF, not reflected, no final XOR.
uint16_t Crc16(const uint8_t* p, size_t n, uint16_t crc = 0xFFFF);

// Appends one frame (END, escaped payload, END) to out.
void SlipEncode(const uint8_t* p, size_t n, std::vector<uint8_t>& out);

// Collects frames from a byte stream. Bytes outside a frame and empty frames
// are ignored; a frame longer than its limit or with a bad escape is marked
// damaged rather than grown without bound.
class SlipDecoder {
public:
    explicit SlipDecoder(size_t nMaxPayload = kMaxMessage) : m_nMax(nMaxPayload) {}
    // Takes one byte; true when it ends a non-empty frame, which Frame() and
    // IsDamaged() then describe until the next call.
    bool Push(uint8_t b);
    const std::vector<uint8_t>& Frame() const { return m_frame; }
    bool IsDamaged() const { return m_bDamaged; }
    void Reset();

private:
    size_t m_nMax;
    std::vector<uint8_t> m_frame;
    bool m_bInFrame = false, m_bEscape = false, m_bDamaged = false, m_bDone = false;
};

// Host side. The whole frame of a request (pData: wLength bytes for an OUT request).
std::vector<uint8_t> EncodeRequest(const SetupPacket& setup, const uint8_t* pData);
// A reply frame's payload for the request `setup`: Ok (IN data copied to pData,
// at most wLength bytes, nDone set), Stalled, or Damaged (bad CRC, wrong length).
TransferStatus DecodeReply(const std::vector<uint8_t>& payload, const SetupPacket& setup,
                           uint8_t* pData, size_t& nDone);

// Device side. A request frame's payload: false when damaged.
bool DecodeRequest(const std::vector<uint8_t>& payload, SetupPacket& setup, std::vector<uint8_t>& data);
// The whole frame of a reply: stalled, or done with data (IN) or none (OUT).
std::vector<uint8_t> EncodeReply(bool bStalled, const uint8_t* pData, size_t n);

// The line under the link: a COM port, a pseudo-terminal, a test's loopback.
class IByteChannel {
public:
    virtual ~IByteChannel() = default;
    // Sends all n bytes within nTimeoutMs: Ok, Gone when the line is gone,
    // NotTaken when the other end stopped taking bytes before all were sent.
    virtual TransferStatus Write(const uint8_t* p, size_t n, uint32_t nTimeoutMs) = 0;
    // Waits at most nTimeoutMs for bytes, then returns those that arrived (up
    // to n; 0 on a timeout) in nRead. False if the line is gone.
    virtual bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) = 0;
    // Drops bytes that arrived but were not read yet: called before each
    // request, so a late reply to an earlier one cannot answer it.
    virtual void DiscardInput() {}
};

// The line's speed, and the time n bytes take on it (10 bits a byte for 8N1),
// rounded up.
constexpr uint32_t kBaud = 115200;
inline uint32_t LineTimeMs(size_t n, uint32_t nBaud = kBaud) {
    return static_cast<uint32_t>((uint64_t(n) * 10 * 1000 + nBaud - 1) / nBaud);
}
// The longest frame a message of n bytes can become: every byte escaped, two ENDs.
inline size_t MaxFrame(size_t n) { return 2 * n + 2; }

// How often a wait for a late answer asks whether it was cancelled.
constexpr uint32_t kCancelSliceMs = 250;

// Control transfers over a byte channel: one request, then the first
// non-empty frame that comes back within the time limit is its reply. The
// time limit is the device's (its poll time and the margins of ReplyWait);
// the time the request and the longest reply need on the line is added to
// it, so that a large block on a slow line is not taken for silence.
class LinkTransfer : public IControlTransfer {
public:
    LinkTransfer(IByteChannel& channel, IClock& clock, uint32_t nBaud = kBaud)
        : m_channel(channel), m_clock(clock), m_nBaud(nBaud) {}
    TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone,
                            const ReplyWait& wait) override;

private:
    IByteChannel& m_channel;
    IClock& m_clock;
    uint32_t m_nBaud;
    SlipDecoder m_decoder;
};

}  // namespace quenwick::link
