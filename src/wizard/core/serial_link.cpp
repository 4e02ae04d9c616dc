/*
 * Carries DFU control transfers over a byte line: each message gets a CRC-16, stored low byte
 * first, and is wrapped in one SLIP frame. On the host, EncodeRequest builds the frame,
 * LinkTransfer writes it, feeds what comes back to a SlipDecoder sized for the longest reply, and
 * DecodeReply checks the CRC, reply code and data length against the request's setup packet. The
 * device side mirrors this with DecodeRequest and EncodeReply. The decoder keeps its state across
 * Push calls, so a frame may arrive over many reads.
 */
#include "wizard/core/serial_link.h"

#include <algorithm>

namespace quenwick::link {

namespace {

// One table entry per leading byte: a byte at a time rather than a bit.
struct CrcTable {
    uint16_t v[256];
    constexpr CrcTable() : v() {
        for (unsigned i = 0; i < 256; ++i) {
            // Each entry is the CRC register after the byte i, placed in the top eight bits, has
            // been shifted out most significant bit first.
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
            v[i] = crc;
        }
    }
};
// constexpr, so the table is built during compilation rather than on first use.
constexpr CrcTable kCrcTable;

}  // namespace

uint16_t Crc16(const uint8_t* p, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable.v[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

void SlipEncode(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    // Room for about one escaped byte in 64 plus the two ENDs; more escapes only make the vector
    // grow.
    out.reserve(out.size() + n + n / 64 + 2);
    out.push_back(kEnd);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == kEnd) {
            out.push_back(kEsc);
            out.push_back(kEscEnd);
        } else if (p[i] == kEsc) {
            out.push_back(kEsc);
            out.push_back(kEscEsc);
        } else {
            out.push_back(p[i]);
        }
    }
    out.push_back(kEnd);
}

void SlipDecoder::Reset() {
    m_frame.clear();
    m_bInFrame = m_bEscape = m_bDamaged = m_bDone = false;
}

bool SlipDecoder::Push(uint8_t b) {
    if (m_bDone) {  // the last call handed out a frame; start afresh
        m_frame.clear();
        m_bDamaged = m_bDone = false;
    }
    if (b == kEnd) {
        // An END with nothing collected and no damage only opens a frame, so C0 C0 between two
        // frames yields no empty frame.
        if (m_bInFrame && (!m_frame.empty() || m_bDamaged)) {
            // An escape still open at END cannot be completed.
            if (m_bEscape) m_bDamaged = true;
            m_bEscape = false;
            m_bDone = true;
            // m_bInFrame stays true: bytes after this END belong to the next frame.
            return true;  // the END also opens the next frame
        }
        m_bInFrame = true;
        m_bEscape = false;
        return false;
    }
    if (!m_bInFrame) return false;  // noise between frames
    if (m_bEscape) {
        m_bEscape = false;
        if (b == kEscEnd) b = kEnd;
        else if (b == kEscEsc) b = kEsc;
        else m_bDamaged = true;
    } else if (b == kEsc) {
        m_bEscape = true;
        return false;
    }
    if (m_frame.size() < m_nMax) m_frame.push_back(b);
    else m_bDamaged = true;  // kept short: its content no longer matters
    return false;
}

static void PutSetup(const SetupPacket& s, std::vector<uint8_t>& v) {
    v.push_back(s.bmRequestType);
    v.push_back(s.bRequest);
    v.push_back(static_cast<uint8_t>(s.wValue));
    v.push_back(static_cast<uint8_t>(s.wValue >> 8));
    v.push_back(static_cast<uint8_t>(s.wIndex));
    v.push_back(static_cast<uint8_t>(s.wIndex >> 8));
    v.push_back(static_cast<uint8_t>(s.wLength));
    v.push_back(static_cast<uint8_t>(s.wLength >> 8));
}

static void PutCrc(std::vector<uint8_t>& v) {
    uint16_t crc = Crc16(v.data(), v.size());
    v.push_back(static_cast<uint8_t>(crc));
    v.push_back(static_cast<uint8_t>(crc >> 8));
}

static bool CrcHolds(const std::vector<uint8_t>& payload) {
    // A valid payload has at least the two CRC bytes; the CRC covers everything before them.
    if (payload.size() < 2) return false;
    size_t n = payload.size() - 2;
    uint16_t crc = static_cast<uint16_t>(payload[n] | (payload[n + 1] << 8));
    return Crc16(payload.data(), n) == crc;
}

std::vector<uint8_t> EncodeRequest(const SetupPacket& setup, const uint8_t* pData) {
    std::vector<uint8_t> message;
    message.reserve(8 + setup.wLength + 2);
    PutSetup(setup, message);
    // Only OUT requests carry data; for IN requests the data comes back in the reply.
    if (!IsDeviceToHost(setup) && setup.wLength) message.insert(message.end(), pData, pData + setup.wLength);
    PutCrc(message);
    std::vector<uint8_t> frame;
    SlipEncode(message.data(), message.size(), frame);
    return frame;
}

TransferStatus DecodeReply(const std::vector<uint8_t>& payload, const SetupPacket& setup,
                           uint8_t* pData, size_t& nDone) {
    nDone = 0;
    // The shortest reply is the code byte and the CRC: 3 bytes.
    if (payload.size() < 3 || !CrcHolds(payload)) return TransferStatus::Damaged;
    size_t nData = payload.size() - 3;
    // A stall carries no data; a stall with data counts as damage.
    if (payload[0] == kReplyStalled) return nData == 0 ? TransferStatus::Stalled : TransferStatus::Damaged;
    if (payload[0] != kReplyDone) return TransferStatus::Damaged;
    if (!IsDeviceToHost(setup)) return nData == 0 ? TransferStatus::Ok : TransferStatus::Damaged;
    // An IN reply may be shorter than wLength but never longer: with wLength 6 and 4 data bytes,
    // nDone is 4.
    if (nData > setup.wLength) return TransferStatus::Damaged;
    std::copy(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(nData), pData);
    nDone = nData;
    return TransferStatus::Ok;
}

bool DecodeRequest(const std::vector<uint8_t>& payload, SetupPacket& setup, std::vector<uint8_t>& data) {
    data.clear();
    if (payload.size() < 10 || !CrcHolds(payload)) return false;
    const uint8_t* p = payload.data();
    setup.bmRequestType = p[0];
    setup.bRequest = p[1];
    setup.wValue = static_cast<uint16_t>(p[2] | (p[3] << 8));
    setup.wIndex = static_cast<uint16_t>(p[4] | (p[5] << 8));
    setup.wLength = static_cast<uint16_t>(p[6] | (p[7] << 8));
    size_t nData = payload.size() - 10;
    // An IN request carries no data; an OUT request carries exactly wLength bytes.
    if (IsDeviceToHost(setup) ? nData != 0 : nData != setup.wLength) return false;
    data.assign(p + 8, p + 8 + nData);
    return true;
}

std::vector<uint8_t> EncodeReply(bool bStalled, const uint8_t* pData, size_t n) {
    std::vector<uint8_t> message;
    message.reserve(1 + n + 2);
    message.push_back(bStalled ? kReplyStalled : kReplyDone);
    // A stalled reply drops pData even when n is given.
    if (!bStalled && n) message.insert(message.end(), pData, pData + n);
    PutCrc(message);
    std::vector<uint8_t> frame;
    SlipEncode(message.data(), message.size(), frame);
    return frame;
}

TransferStatus LinkTransfer::Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone,
                                      const ReplyWait& wait) {
    nDone = 0;
    std::vector<uint8_t> frame = EncodeRequest(setup, pData);
    // A reply that came too late for an earlier request must not answer this one.
    m_decoder = SlipDecoder(1 + size_t(setup.wLength) + 2);
    m_channel.DiscardInput();
    // A device that stops reading holds the write no longer than the line
    // needs for the request, and a second.
    const uint32_t nSendMs = LineTimeMs(frame.size(), m_nBaud);
    TransferStatus e = m_channel.Write(frame.data(), frame.size(), nSendMs + 1000);
    if (e != TransferStatus::Ok) return e;

    const size_t nReply = 1 + (IsDeviceToHost(setup) ? size_t(setup.wLength) : 0) + 2;
    // A write may return while the request is still on its way out.
    const uint64_t due = m_clock.NowMs() + nSendMs + wait.nDueMs + LineTimeMs(MaxFrame(nReply), m_nBaud);
    const uint64_t deadline = due + wait.nLateMs;
    uint8_t buffer[512];
    for (;;) {
        uint64_t now = m_clock.NowMs();
        if (now >= deadline) return TransferStatus::Timeout;
        // Past the time the device named, the wait goes on in slices short
        // enough that a cancel is heard within a second.
        uint64_t until = deadline;
        // Past the due time, reads last at most kCancelSliceMs, and the cancel is checked between
        // them. Before it, with a cancel source, the read ends at the due time.
        if (wait.pCancel && now >= due) {
            if (wait.pCancel->IsCancelled()) return TransferStatus::Cancelled;
            until = std::min(deadline, now + kCancelSliceMs);
        } else if (wait.pCancel) {
            until = due;
        }
        size_t nRead = 0;
        if (!m_channel.Read(buffer, sizeof buffer, nRead, static_cast<uint32_t>(until - now)))
            return TransferStatus::Gone;
        for (size_t i = 0; i < nRead; ++i) {
            if (!m_decoder.Push(buffer[i])) continue;
            if (m_decoder.IsDamaged()) return TransferStatus::Damaged;
            // The first complete frame is the reply; bytes after it in buffer are dropped, and the
            // next transfer discards input anyway.
            return DecodeReply(m_decoder.Frame(), setup, pData, nDone);
        }
    }
}

}  // namespace quenwick::link
