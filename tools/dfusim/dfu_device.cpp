/*
 * Simulates a USB device in DFU mode, plain or DfuSe, for testing a host. Handle takes each
 * control request with its data and answers Done with a reply, Stalled or Silent, moving through
 * the DFU state machine. Anything the host does out of order is recorded in m_violations rather
 * than ending the run. A DNLOAD only stores its block as pending; the GETSTATUS calls that follow
 * run Complete, which writes either into a flat byte image or into DfuSe pages keyed by alternate
 * and page start. UPLOAD, ReadWritten and WrittenRuns read that memory back. DeviceConfig switches
 * on misbehaviour, and HandleApp with UsbReset plays the firmware's run-time mode.
 */
#include "dfu_device.h"

#include <algorithm>
#include <iterator>

#include "wizard/core/dfu_host.h"

namespace dfusim {
namespace {

// Request, state and status codes take the DFU standard's values, since they travel in GETSTATUS
// and GETSTATE replies.
enum : uint8_t { kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6 };
enum : uint8_t {
    dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4, dfuDNLOAD_IDLE = 5, dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8, dfuUPLOAD_IDLE = 9, dfuERROR = 10,
};
enum : uint8_t {
    errTARGET = 1, errWRITE = 3, errERASE = 4, errCHECK_ERASED = 5, errADDRESS = 8, errNOTDONE = 9,
    errSTALLEDPKT = 15,
};

// The serial number's string, apart from the names of the alternate settings.
constexpr uint8_t kSerialIndex = 200;

// Low byte first, as USB descriptors store 16-bit fields.
void Put16(std::vector<uint8_t>& v, uint16_t n) {
    v.push_back(static_cast<uint8_t>(n));
    v.push_back(static_cast<uint8_t>(n >> 8));
}

void PutString(std::vector<uint8_t>& v, const std::string& s) {
    // String descriptor: length byte, type 3, then one 16-bit unit per char with a zero high byte.
    // At most 126 chars, so the length 2 + 2 × 126 = 254 fits in a byte; "Halvik" gives 14 bytes.
    size_t n = std::min<size_t>(s.size(), 126);
    v.push_back(static_cast<uint8_t>(2 + 2 * n));
    v.push_back(3);
    for (size_t i = 0; i < n; ++i) Put16(v, static_cast<uint8_t>(s[i]));
}

}  // namespace

// Deterministic in its three inputs, so ReadWritten can recompute a byte that was never erased
// instead of storing it.
uint8_t FillByte(uint32_t nSeed, uint8_t nAlternate, uint32_t nAddress) {
    // A mix of all three (murmur's finalizer): neighbouring bytes, pages and
    // memories all differ, so a byte out of place shows.
    uint32_t x = nSeed * 0x9E3779B1u ^ (uint32_t(nAlternate) << 24 | uint32_t(nAlternate)) * 0x85EBCA77u ^ nAddress;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return static_cast<uint8_t>(x);
}

Device::Device(DeviceConfig config, quenwick::IClock* pClock) : m_config(std::move(config)), m_pClock(pClock) {
    m_state = m_config.nStartState;
    m_nAlternate = m_config.nStartAlternate;
    // A device that starts in dfuERROR reports a nonzero status from its first GETSTATUS.
    if (m_state == dfuERROR) m_status = 14;  // errUNKNOWN
    // Only plain memory is prefilled; DfuSe contents come from FillByte on demand in ReadWritten.
    if (m_config.nFillSeed && !m_config.bDfuSe) {
        m_plain.resize(m_config.nPlainSize);
        for (uint32_t i = 0; i < m_config.nPlainSize; ++i) m_plain[i] = FillByte(m_config.nFillSeed, 0, i);
    }
    if (m_config.bDfuSe) {
        for (const std::string& name : m_config.alternates) {
            quenwick::AlternateSetting alt;
            // Each alternate's name is parsed as a memory layout into segments; one Memory per
            // alternate, in order, so the alternate number indexes m_memory.
            quenwick::ParseMemoryLayout(name, alt);
            Memory m;
            for (const quenwick::MemorySegment& s : alt.memory)
                m.segments.push_back({s.nStart, s.nPages, s.nPageSize, s.nAccess});
            m_memory.push_back(std::move(m));
        }
    }
}

void Device::Violation(const std::string& what) {
    // Each note ends with the current state's name from StateName.
    m_violations.push_back(what + " in " + quenwick::StateName(m_state));
}

// A violation that stalls: the device enters dfuERROR with the given status, so the host must
// clear it with DFU_CLRSTATUS.
Device::Answer Device::StallError(uint8_t status, const std::string& what) {
    Violation(what);
    m_state = dfuERROR;
    m_status = status;
    return Answer::Stalled;
}

// Leaves d empty for an unknown type or index, which Handle turns into a stall; configured
// configuration bytes replace the generated ones.
void Device::Descriptor(uint8_t type, uint8_t index, std::vector<uint8_t>& d) const {
    static const char* const kPlainNames[] = {"Firmware", "Settings", "Data"};
    size_t nAlts = Alternates();
    if (type == 2 && index == 0 && !m_config.configuration.empty()) {
        d = m_config.configuration;
    } else if (type == 1) {
        // Device descriptor: 18 bytes, USB 2.0, no device class, 64-byte control packets; strings
        // 1 and 2, the serial at kSerialIndex (0 when there is no serial), one configuration.
        d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
        Put16(d, m_config.nVendor);
        Put16(d, m_config.nProduct);
        Put16(d, m_config.nRelease);
        d.insert(d.end(), {1, 2, static_cast<uint8_t>(m_config.strSerial.empty() ? 0 : kSerialIndex), 1});
    } else if (type == 2 && index == 0) {
        // Nine bytes of configuration, nine per alternate, nine of functional descriptor: two
        // alternates give 36.
        uint16_t total = static_cast<uint16_t>(9 + 9 * nAlts + 9);
        d = {9, 2};
        Put16(d, total);
        d.insert(d.end(), {1, 1, 0, 0x80, 50});
        for (size_t a = 0; a < nAlts; ++a)
            d.insert(d.end(), {9, 4, 0, static_cast<uint8_t>(a), 0, 0xFE, 1, 2, static_cast<uint8_t>(3 + a)});
        d.insert(d.end(), {9, 0x21, m_config.nAttributes});
        Put16(d, m_config.nDetachTimeout);
        Put16(d, m_config.nTransferSize);
        Put16(d, m_config.bDfuSe ? 0x011A : 0x0110);
    } else if (type == 3) {
        // String 0 lists the languages: US English only.
        if (index == 0) d = {4, 3, 0x09, 0x04};
        else if (index == kSerialIndex && !m_config.strSerial.empty()) PutString(d, m_config.strSerial);
        else if (index == 1) PutString(d, "Halvik");
        else if (index == 2) PutString(d, "Marivex (simulated)");
        else if (index - 3u < nAlts)
            PutString(d, m_config.bDfuSe ? m_config.alternates[index - 3]
                                         : index - 3u < 3 ? kPlainNames[index - 3] : "Memory " + std::to_string(index - 3));
        else if (index - 3u == nAlts) PutString(d, "The flash is write-protected");
    }
}

const Device::Segment* Device::FindSegmentOf(uint8_t nAlternate, uint32_t address) const {
    if (nAlternate >= m_memory.size()) return nullptr;
    for (const Segment& s : m_memory[nAlternate].segments)
        if (address >= s.nStart && uint64_t(address) < uint64_t(s.nStart) + uint64_t(s.nPages) * s.nPageSize) return &s;
    return nullptr;
}

uint8_t Device::ErasePage(uint32_t address) {
    const Segment* s = FindSegment(address);
    if (!s) return errADDRESS;
    // Access bits as the code uses them: 1 to read (Upload), 2 to erase, 4 to write.
    if (!(s->nAccess & 2)) return errERASE;
    // Rounded down to the page start: with 0x800-byte pages from 0x08000000, address 0x08000900
    // erases the page at 0x08000800.
    uint32_t start = s->nStart + (address - s->nStart) / s->nPageSize * s->nPageSize;
    // Erasing again resets the page to 0xFF with nothing written; each erase is logged in
    // m_erased, repeats included.
    Page& p = m_pages[{m_nAlternate, start}];
    p.nSize = s->nPageSize;
    p.data.assign(s->nPageSize, 0xFF);
    p.written.assign(s->nPageSize, 0);
    m_erased.push_back({m_nAlternate, start});
    return 0;
}

uint8_t Device::WriteDfuSe(uint32_t address, const std::vector<uint8_t>& data) {
    // Checked whole before any byte changes, as a block either programs or not.
    for (size_t pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < data.size();) {
            uint64_t a = uint64_t(address) + i;
            const Segment* s = a <= 0xFFFFFFFF ? FindSegment(static_cast<uint32_t>(a)) : nullptr;
            if (!s) return errADDRESS;
            if (!(s->nAccess & 4)) return errWRITE;
            uint32_t start = s->nStart + static_cast<uint32_t>((a - s->nStart) / s->nPageSize * s->nPageSize);
            auto it = m_pages.find({m_nAlternate, start});
            if (it == m_pages.end()) return errCHECK_ERASED;
            Page& p = it->second;
            size_t from = static_cast<size_t>(a - start);
            // A block can cross pages: with 0x800-byte pages, 0x40 bytes from offset 0x7F0 go 0x10
            // into this page and 0x30 into the next.
            size_t n = std::min<size_t>(data.size() - i, p.nSize - from);
            for (size_t k = 0; k < n; ++k) {
                if (pass == 0) {
                    if (p.written[from + k]) return errCHECK_ERASED;
                } else {
                    p.data[from + k] = data[i + k];
                    p.written[from + k] = 1;
                }
            }
            i += n;
        }
    }
    return 0;
}

void Device::Complete() {
    m_bBlockPending = false;
    const std::vector<uint8_t>& d = m_pending;
    uint16_t block = m_nPendingBlock;
    uint8_t status = 0;
    // Anything but setting the pointer is work on the memory.
    m_bSlowReply = !(m_config.bDfuSe && block == 0 && d.size() == 5 && d[0] == 0x21);
    // Data blocks are every plain block, or DfuSe blocks from 2 up. With nFailAtBlock 3 and
    // nFailTimes 2, the third block fails and the count restarts; after a retry the third block
    // fails again but the count is kept, so later blocks pass. A failed block is not stored.
    if (!m_config.bDfuSe || block >= 2) {
        ++m_nDataBlocks;
        if (m_config.nFailStatus && m_nDataBlocks == m_config.nFailAtBlock) {
            if (++m_nFailures < m_config.nFailTimes) m_nDataBlocks = 0;
            m_state = dfuERROR;
            m_status = m_config.nFailStatus;
            return;
        }
    }
    if (!m_config.bDfuSe) {
        // Blocks follow each other from 0; the first erases the memory.
        if (m_nLastBlock < 0) {
            if (block != 0) Violation("the first block numbered " + std::to_string(block));
            m_plain.clear();
            m_nWriteOffset = 0;
        } else if (block != static_cast<uint16_t>(m_nLastBlock + 1)) {
            Violation("block " + std::to_string(block) + " after block " + std::to_string(m_nLastBlock));
        }
        m_nLastBlock = block;
        // A block that would pass nPlainSize fails with errADDRESS and writes nothing.
        if (uint64_t(m_nWriteOffset) + d.size() > m_config.nPlainSize) {
            status = errADDRESS;
        } else {
            m_blocks.push_back({m_nAlternate, block, m_nWriteOffset, static_cast<uint32_t>(d.size())});
            if (m_plain.size() < m_nWriteOffset + d.size()) m_plain.resize(m_nWriteOffset + d.size());
            std::copy(d.begin(), d.end(), m_plain.begin() + m_nWriteOffset);
            m_nWriteOffset += static_cast<uint32_t>(d.size());
        }
    } else if (block == 0) {
        // Bytes 1 to 4 hold the address, low byte first; 0 when the command is shorter.
        uint32_t address = d.size() >= 5 ? static_cast<uint32_t>(d[1] | (d[2] << 8) | (d[3] << 16) | (uint32_t(d[4]) << 24)) : 0;
        if (d.size() == 5 && d[0] == 0x21) {
            m_nPointer = address;
        } else if (d.size() == 5 && d[0] == 0x41) {
            status = ErasePage(address);
        } else {
            Violation("DfuSe command " + std::to_string(d.empty() ? -1 : d[0]) + " of " + std::to_string(d.size()) + " bytes");
            status = errSTALLEDPKT;
        }
    } else if (block == 1) {
        Violation("DNLOAD block 1");
        status = errSTALLEDPKT;
    } else {
        uint64_t address = BlockAddress(block, d.size());
        if (address > 0xFFFFFFFF) {
            status = errADDRESS;
        } else {
            status = WriteDfuSe(static_cast<uint32_t>(address), d);
            // Only blocks that were written are logged.
            if (!status) m_blocks.push_back({m_nAlternate, block, static_cast<uint32_t>(address), static_cast<uint32_t>(d.size())});
        }
    }
    if (status) {
        m_state = dfuERROR;
        m_status = status;
    } else {
        m_state = dfuDNLOAD_IDLE;
    }
}

// A GETSTATUS moves the state on. With nBusyPolls 2: the first poll enters dfuDNBUSY, the second
// leaves one poll, the third runs Complete and answers dfuDNLOAD_IDLE or dfuERROR.
Device::Answer Device::GetStatus(std::vector<uint8_t>& reply) {
    uint32_t poll = 0;
    uint64_t now = m_pClock ? m_pClock->NowMs() : 0;
    switch (m_state) {
    case dfuDNLOAD_SYNC:
        if (m_bBlockPending && m_config.nBusyPolls) {
            m_nBusyLeft = m_config.nBusyPolls;
            m_state = dfuDNBUSY;
        } else if (m_bBlockPending) {
            Complete();
        }
        break;
    case dfuDNBUSY:
        if (--m_nBusyLeft == 0) Complete();
        break;
    case dfuMANIFEST_SYNC:
        // A DfuSe device starts its firmware at the address pointer; from the next request Handle
        // stays silent.
        m_bManifested = true;
        m_state = dfuMANIFEST;
        if (m_config.bDfuSe) {
            m_bLeft = true;  // it runs its firmware: no more answers
            m_nLeaveAddress = m_nPointer;
        }
        // Any final answer other than Normal replaces this one.
        if (m_config.eFinal != DeviceConfig::Final::Normal) return FinalStatus(reply);
        break;
    case dfuMANIFEST:
        // With attribute bit 4 the device goes back to dfuIDLE; without it, it waits for reset and
        // answers only if bAnswerWaitReset.
        m_state = (m_config.nAttributes & 4) ? dfuIDLE : dfuMANIFEST_WAIT_RESET;
        if (m_state == dfuMANIFEST_WAIT_RESET && !m_config.bAnswerWaitReset) return Answer::Silent;
        // The next download starts again from block 0.
        m_nLastBlock = -1;
        break;
    default:
        break;
    }
    // Only the busy states ask for a wait; Handle checks m_tPollDue on the next request. The wait
    // goes in bytes 1 to 3, low byte first.
    if (m_state == dfuDNBUSY || m_state == dfuMANIFEST) {
        poll = m_config.nPollMs;
        m_tPollDue = now + poll;
    }
    // errVENDOR names the string that describes it.
    size_t nAlts = Alternates();
    // With two alternates the reply names string 5, "The flash is write-protected".
    uint8_t iString = m_status == 11 ? static_cast<uint8_t>(3 + nAlts) : 0;
    reply = {m_status, static_cast<uint8_t>(poll), static_cast<uint8_t>(poll >> 8), static_cast<uint8_t>(poll >> 16),
             m_state, iString};
    return Answer::Done;
}

// The answer to the last DNLOAD's status as a misbehaving device gives it.
Device::Answer Device::FinalStatus(std::vector<uint8_t>& reply) {
    using Final = DeviceConfig::Final;
    // Starts as an OK reply in the current state, then changed as eFinal asks; only reached from
    // dfuMANIFEST_SYNC.
    reply = {0, 0, 0, 0, m_state, 0};
    switch (m_config.eFinal) {
    case Final::ShortStatus: reply.resize(5); break;
    case Final::UnknownState: reply[4] = 99; break;
    // Handle clears this at the start of every request, so it marks only this reply.
    case Final::Damaged: m_bDamageNext = true; break;
    case Final::Error:
        m_state = dfuERROR;
        m_status = 7;  // errVERIFY
        // Clearing m_bLeft keeps a DfuSe device answering, now in dfuERROR.
        m_bLeft = false;
        reply = {m_status, 0, 0, 0, m_state, 0};
        break;
    case Final::ErrorStatusOk:
        m_state = dfuERROR;
        m_bLeft = false;
        reply[4] = m_state;
        break;
    case Final::Silent: m_bLeft = true; return Answer::Silent;
    // m_bGone is never cleared, so every later request gets silence.
    case Final::Gone: m_bGone = true; return Answer::Silent;
    case Final::Normal: break;
    }
    return Answer::Done;
}

Device::Answer Device::Handle(const quenwick::SetupPacket& s, const std::vector<uint8_t>& data,
                              std::vector<uint8_t>& reply) {
    reply.clear();
    ++m_nRequests;
    m_bDamageNext = false;
    m_bSlowReply = false;
    // With bBackInDfuMode, a device that left comes back in dfuIDLE on the next request, as if it
    // had rebooted into DFU mode.
    if (m_bLeft && m_config.bBackInDfuMode && m_config.eFinal == DeviceConfig::Final::Normal) {
        m_bLeft = false;
        m_state = dfuIDLE;
        m_status = 0;
        m_nAlternate = m_config.nStartAlternate;
    }
    // m_nRequests counts this request too: with nSilentAfter 10, the 11th request and every later
    // one are silent.
    if (m_bLeft || m_bGone || (m_config.nSilentAfter && m_nRequests > m_config.nSilentAfter)) return Answer::Silent;
    if (m_bApp) return HandleApp(s, reply);
    if (m_state == dfuMANIFEST_WAIT_RESET && !m_config.bAnswerWaitReset) return Answer::Silent;

    // Type bits 0x60 at zero mean a standard request; only GET_DESCRIPTOR (6) and SET_INTERFACE
    // (11) are known.
    if ((s.bmRequestType & 0x60) == 0) {  // standard requests
        if (s.bmRequestType == 0x80 && s.bRequest == 6) {
            // Lets a test make the vendor error string go unanswered.
            if (m_config.bVendorStringSilent && s.wValue == (0x300 | (3 + Alternates()))) return Answer::Silent;
            Descriptor(static_cast<uint8_t>(s.wValue >> 8), static_cast<uint8_t>(s.wValue), reply);
            if (reply.empty()) return Answer::Stalled;
            // Cut to wLength, as a USB device returns no more than asked.
            if (reply.size() > s.wLength) reply.resize(s.wLength);
            return Answer::Done;
        }
        if (s.bmRequestType == 0x01 && s.bRequest == 11) {
            // The alternate must exist; outside dfuIDLE the switch is also a violation.
            if (s.wIndex != 0 || s.wValue >= Alternates() || RefusesNow("SET_INTERFACE")) return Answer::Stalled;
            if (m_state != dfuIDLE) {
                Violation("SET_INTERFACE");
                return Answer::Stalled;
            }
            m_nAlternate = static_cast<uint8_t>(s.wValue);
            return Answer::Done;
        }
        return Answer::Stalled;
    }
    // Class requests go only to interface 0, in either direction.
    if ((s.bmRequestType != 0x21 && s.bmRequestType != 0xA1) || s.wIndex != 0) return Answer::Stalled;

    // Only DFU_GETSTATUS may come while the device is busy, and only once the
    // time it asked for has passed.
    if (m_state == dfuDNBUSY || m_state == dfuMANIFEST) {
        uint64_t now = m_pClock ? m_pClock->NowMs() : 0;
        // Any other request while busy stalls as a violation; an early GETSTATUS is only noted and
        // still answered.
        if (s.bRequest != kGetStatus) return StallError(errSTALLEDPKT, std::string("request ") + std::to_string(s.bRequest));
        if (now < m_tPollDue)
            Violation("DFU_GETSTATUS " + std::to_string(m_tPollDue - now) + " ms before the poll timeout");
    }

    switch (s.bRequest) {
    case kGetStatus:
        // GETSTATUS must be device-to-host.
        if (s.bmRequestType != 0xA1) return Answer::Stalled;
        return GetStatus(reply);
    case kGetState:
        reply = {m_state};
        return Answer::Done;
    case kClrStatus:
        // Outside dfuERROR, CLRSTATUS is itself a violation and puts the device in dfuERROR.
        if (m_state != dfuERROR) return StallError(errSTALLEDPKT, "DFU_CLRSTATUS");
        m_state = dfuIDLE;
        m_status = 0;
        m_nLastBlock = -1;  // back in dfuIDLE, the next download starts at block 0
        return Answer::Done;
    case kAbort:
        if (RefusesNow("ABORT")) return Refuse();
        if (m_state != dfuIDLE && m_state != dfuDNLOAD_IDLE && m_state != dfuUPLOAD_IDLE)
            return StallError(errSTALLEDPKT, "DFU_ABORT");
        m_state = dfuIDLE;
        m_nLastBlock = -1;
        return Answer::Done;
    case kDnload:
        if (s.bmRequestType != 0x21) return Answer::Stalled;
        if (!(m_config.nAttributes & 1)) return StallError(errSTALLEDPKT, "DFU_DNLOAD on a device that cannot download");
        if (m_state != dfuIDLE && m_state != dfuDNLOAD_IDLE) return StallError(errSTALLEDPKT, "DFU_DNLOAD");
        // A zero-length DNLOAD ends the download. A plain device in dfuIDLE has had no block, so
        // it fails with errNOTDONE; DfuSe accepts it there.
        if (s.wLength == 0) {
            if (!m_config.bDfuSe && m_state == dfuIDLE) return StallError(errNOTDONE, "an empty DFU_DNLOAD");
            m_state = dfuMANIFEST_SYNC;
            return Answer::Done;
        }
        if (s.wLength > m_config.nTransferSize) return StallError(errSTALLEDPKT, "a DFU_DNLOAD longer than wTransferSize");
        if (m_config.bDfuSe && s.wValue == 0 && data.size() == 5 && data[0] == 0x21 && RefusesNow("SET_ADDRESS"))
            return Refuse();
        // Stored only; the GETSTATUS that follows processes it through Complete.
        m_pending = data;
        m_nPendingBlock = s.wValue;
        m_bBlockPending = true;
        m_state = dfuDNLOAD_SYNC;
        return Answer::Done;
    case kUpload:
        return Upload(s, reply);
    case kDetach:
        // DETACH belongs to run-time mode; in DFU mode it is a violation.
        return StallError(errSTALLEDPKT, "DFU_DETACH");
    default:
        return StallError(errSTALLEDPKT, "request " + std::to_string(s.bRequest));
    }
}

Device::Answer Device::Upload(const quenwick::SetupPacket& s, std::vector<uint8_t>& reply) {
    if (s.bmRequestType != 0xA1) return Answer::Stalled;
    if (!(m_config.nAttributes & 2)) return StallError(errSTALLEDPKT, "DFU_UPLOAD on a device that cannot upload");
    if (m_state != dfuIDLE && m_state != dfuUPLOAD_IDLE) return StallError(errSTALLEDPKT, "DFU_UPLOAD");
    if (s.wLength > m_config.nTransferSize) return StallError(errSTALLEDPKT, "a DFU_UPLOAD longer than wTransferSize");
    // Counts uploads that pass the checks above; the nRefuseUploadAt-th fails with errUNKNOWN and
    // notes no violation.
    if (++m_nUploads == m_config.nRefuseUploadAt) {
        m_state = dfuERROR;
        m_status = 14;  // errUNKNOWN
        return Answer::Stalled;
    }
    if (!m_config.bDfuSe) {
        // A plain upload starting from dfuIDLE begins at offset 0; later block numbers are not
        // checked.
        if (m_state == dfuIDLE) {
            m_nUploadOffset = 0;
            if (s.wValue != 0) Violation("the first upload block numbered " + std::to_string(s.wValue));
        }
        size_t from = std::min<size_t>(m_nUploadOffset, m_plain.size());
        // Reads stop at the image's end: 1000 bytes with wLength 256 give 256, 256, 256 and then a
        // short 232.
        size_t n = std::min<size_t>(s.wLength, m_plain.size() - from);
        reply.assign(m_plain.begin() + from, m_plain.begin() + from + n);
        m_nUploadOffset += static_cast<uint32_t>(n);
    } else if (s.wValue == 0) {
        if (m_state != dfuIDLE) return StallError(errSTALLEDPKT, "DFU_UPLOAD of the command list");
        // Block 0 lists the commands Complete handles: this list, 0x21 to set the pointer, 0x41 to
        // erase a page.
        reply = {0x00, 0x21, 0x41};
    } else if (s.wValue == 1) {
        return StallError(errSTALLEDPKT, "DFU_UPLOAD block 1");
    } else {
        uint64_t address = BlockAddress(s.wValue, s.wLength);
        for (uint32_t i = 0; i < s.wLength; ++i) {
            uint64_t a = address + i;
            const Segment* seg = a <= 0xFFFFFFFF ? FindSegment(static_cast<uint32_t>(a)) : nullptr;
            // Every byte must lie in a readable segment; otherwise dfuERROR with errADDRESS and no
            // violation.
            if (!seg || !(seg->nAccess & 1)) {
                m_state = dfuERROR;
                m_status = errADDRESS;
                return Answer::Stalled;
            }
            int b = ReadWritten(m_nAlternate, static_cast<uint32_t>(a));
            // A byte that was never written and has no fill reads 0xFF.
            reply.push_back(b < 0 ? 0xFF : static_cast<uint8_t>(b));
        }
    }
    // nShortUploadAt halves that reply; bWrongReadBack flips the low bit of the middle byte of
    // each reply.
    if (m_nUploads == m_config.nShortUploadAt) reply.resize(reply.size() / 2);
    if (m_config.bWrongReadBack && !reply.empty()) reply[reply.size() / 2] ^= 0x01;
    // A short reply ends the upload; a full one leaves more to read.
    m_state = reply.size() < s.wLength ? dfuIDLE : dfuUPLOAD_IDLE;
    return Answer::Done;
}

// A refusal asked for by the test: as a real one, but no violation.
Device::Answer Device::Refuse() {
    m_state = dfuERROR;
    m_status = errSTALLEDPKT;
    return Answer::Stalled;
}

bool Device::RefusesNow(const char* pszKind) {
    // Counts only requests of the named kind and is true just once, on the nRefuseAt-th of them.
    return m_config.strRefuse == pszKind && ++m_nRefuseSeen == m_config.nRefuseAt;
}

int Device::ReadWritten(uint8_t nAlternate, uint32_t nAddress) const {
    // Pages are ordered by alternate and start, so the page before upper_bound starts at or below
    // the address; the alternate check and the size bound confirm it holds the address.
    auto it = m_pages.upper_bound({nAlternate, nAddress});
    if (it != m_pages.begin()) {
        auto page = std::prev(it);
        if (page->first.first == nAlternate && nAddress - page->first.second < page->second.nSize) {
            size_t i = nAddress - page->first.second;
            // An erased byte that was never written reads -1 and does not fall back to the fill.
            return page->second.written[i] ? page->second.data[i] : -1;
        }
    }
    // Never erased: what it held from the start.
    if (m_config.nFillSeed && FindSegmentOf(nAlternate, nAddress)) return FillByte(m_config.nFillSeed, nAlternate, nAddress);
    return -1;
}

std::vector<Device::Run> Device::WrittenRuns() const {
    std::vector<Run> runs;
    // Bytes of the same alternate at consecutive addresses join one run; a gap or a new alternate
    // starts the next.
    auto add = [&runs](uint8_t nAlternate, uint32_t a, uint8_t b) {
        if (runs.empty() || runs.back().nAlternate != nAlternate ||
            uint64_t(runs.back().nAddress) + runs.back().data.size() != a)
            runs.push_back({nAlternate, a, {}});
        runs.back().data.push_back(b);
    };
    if (!m_config.nFillSeed) {
        // With no fill only written bytes count; the ordered map gives ascending addresses.
        for (const auto& [key, page] : m_pages)
            for (uint32_t i = 0; i < page.nSize; ++i)
                if (page.written[i]) add(key.first, key.second + i, page.data[i]);
        return runs;
    }
    // Filled: every byte of every segment holds something unless erased since.
    for (size_t alt = 0; alt < m_memory.size(); ++alt) {
        // With a fill, every segment is walked in address order; erased but unwritten bytes split
        // the runs.
        std::vector<Segment> segs = m_memory[alt].segments;
        std::sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.nStart < b.nStart; });
        for (const Segment& seg : segs)
            for (uint64_t a = seg.nStart; a < uint64_t(seg.nStart) + uint64_t(seg.nPages) * seg.nPageSize; ++a) {
                int b = ReadWritten(static_cast<uint8_t>(alt), static_cast<uint32_t>(a));
                if (b >= 0) add(static_cast<uint8_t>(alt), static_cast<uint32_t>(a), static_cast<uint8_t>(b));
            }
    }
    return runs;
}

// ---- application mode ----

void Device::AppDescriptor(uint8_t type, uint8_t index, std::vector<uint8_t>& d) const {
    if (type == 1) {
        Descriptor(type, index, d);
        // Bytes 10 and 11 of the device descriptor are idProduct, replaced when an application
        // product id is set.
        if (m_config.nAppProduct) {
            d[10] = static_cast<uint8_t>(m_config.nAppProduct);
            d[11] = static_cast<uint8_t>(m_config.nAppProduct >> 8);
        }
    } else if (type == 2 && index == 0) {
        // One interface of the firmware's own, then the DFU run-time interface
        // (protocol 1) with its functional descriptor, as a real application has.
        d = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
        d.insert(d.end(), {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});
        d.insert(d.end(), {9, 4, 1, 0, 0, 0xFE, 1, 1, 3});
        d.insert(d.end(), {9, 0x21, m_config.nAttributes});
        Put16(d, m_config.nDetachTimeout);
        Put16(d, m_config.nTransferSize);
        Put16(d, m_config.bDfuSe ? 0x011A : 0x0110);
        // wTotalLength is patched once assembled: four 9-byte parts give 36, and its high byte
        // stays 0.
        d[2] = static_cast<uint8_t>(d.size());
    } else if (type == 3 && index <= 2) {
        // Strings 0 to 2 are shared with DFU mode; string 3 names the run-time interface.
        Descriptor(type, index, d);
    } else if (type == 3 && index == 3) {
        PutString(d, "Firmware upgrade");
    }
}

// A device running its firmware knows the standard requests, DFU_GETSTATUS,
// DFU_GETSTATE and DFU_DETACH; any other DFU request is refused, and noted.
Device::Answer Device::HandleApp(const quenwick::SetupPacket& s, std::vector<uint8_t>& reply) {
    const uint8_t state = m_bDetached ? 1 : 0;  // appDETACH, appIDLE
    const char* const stateName = m_bDetached ? "appDETACH" : "appIDLE";
    if (s.bmRequestType == 0x80 && s.bRequest == 6) {
        AppDescriptor(static_cast<uint8_t>(s.wValue >> 8), static_cast<uint8_t>(s.wValue), reply);
        if (reply.empty()) return Answer::Stalled;
        if (reply.size() > s.wLength) reply.resize(s.wLength);
        return Answer::Done;
    }
    // The firmware has only alternate setting 0.
    if (s.bmRequestType == 0x01 && s.bRequest == 11) return s.wValue == 0 ? Answer::Done : Answer::Stalled;
    // The run-time interface is interface 1.
    if (s.bmRequestType == 0xA1 && s.bRequest == kGetStatus && s.wIndex == 1) {
        reply = {0, 0, 0, 0, state, 0};
        return Answer::Done;
    }
    if (s.bmRequestType == 0xA1 && s.bRequest == kGetState && s.wIndex == 1) {
        reply = {state};
        return Answer::Done;
    }
    if (s.bmRequestType == 0x21 && s.bRequest == kDetach && s.wIndex == 1 && !m_bDetached) {
        // With attribute bit 8 the device leaves application mode at once; otherwise it waits in
        // appDETACH for UsbReset.
        if (m_config.nAttributes & 8) m_bApp = false;  // it detaches and comes back in DFU mode by itself
        else m_bDetached = true;
        return Answer::Done;
    }
    m_violations.push_back("request " + std::to_string(s.bRequest) + " of type " + std::to_string(s.bmRequestType) +
                           " to interface " + std::to_string(s.wIndex) + " in " + stateName);
    return Answer::Stalled;
}

void Device::UsbReset() {
    // A reset enters DFU mode only after DETACH; otherwise it has no effect.
    if (m_bApp && m_bDetached) m_bApp = false;
}

}  // namespace dfusim
