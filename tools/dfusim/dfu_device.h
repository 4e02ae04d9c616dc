// A simulated DFU device: the device's side of DFU 1.1 and DfuSe, with a
// memory layout, flash that must be erased before it is written, busy polls
// and failures injected on request. Platform-free: the tests drive it
// in-process, the dfusim program serves it on a pseudo-terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wizard/core/control.h"

namespace dfusim {

struct DeviceConfig {
    uint16_t nVendor = 0x1209, nProduct = 0x2001, nRelease = 0x0100;
    bool bDfuSe = false;
    uint16_t nTransferSize = 1024;
    uint8_t nAttributes = 0x07;  // download, upload, manifestation tolerant
    uint16_t nDetachTimeout = 1000;
    // Plain DFU: the memory the firmware goes to, in bytes.
    uint32_t nPlainSize = 1024 * 1024;
    // DfuSe: one name per alternate setting, "@Name/0xSTART/NN*SSSu,...".
    std::vector<std::string> alternates = {"@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
    // Busy polls: after each DNLOAD (block or command) the device answers
    // dfuDNBUSY nBusyPolls times, each asking for nPollMs; manifestation asks
    // for nPollMs once.
    uint32_t nPollMs = 0;
    unsigned nBusyPolls = 0;
    // A non-tolerant device answers in dfuMANIFEST-WAIT-RESET (true) or
    // falls silent (false) once it has manifested.
    bool bAnswerWaitReset = false;
    // A DfuSe device that left DFU mode to run its firmware is back in DFU
    // mode (dfuIDLE, memory kept) for the next request, as a board strapped
    // to start its loader; otherwise it answers nothing more.
    bool bBackInDfuMode = false;

    // The state an earlier run left the device in (dfuIDLE, dfuDNLOAD-IDLE,
    // dfuUPLOAD-IDLE or dfuERROR with errUNKNOWN).
    uint8_t nStartState = 2;

    // Application mode: the device runs its firmware (run-time descriptors:
    // interface protocol 1, appIDLE) until DFU_DETACH. With bitWillDetach
    // (nAttributes & 8) it then enters DFU mode by itself, for the next
    // request; without it, at the USB reset the host gives it (UsbReset).
    // nAppProduct: its product ID while it runs the firmware (0: the same).
    bool bAppMode = false;
    uint16_t nAppProduct = 0;

    // Injected failures (each off when 0 / false).
    uint8_t nFailStatus = 0;        // this status ...
    unsigned nFailAtBlock = 0;      // ... on the GETSTATUS after data block N (counted from 1)
    unsigned nSilentAfter = 0;      // no reply at all after N requests
    unsigned nDamageReply = 0;      // the reply to request N (from 1) has a byte flipped
    bool bWrongReadBack = false;    // UPLOAD gives one byte wrong
    unsigned nRefuseUploadAt = 0;   // UPLOAD N (from 1) is refused: stalled, errUNKNOWN
    unsigned nShortUploadAt = 0;    // UPLOAD N (from 1) gives half of what was asked for

    // Known contents from the start (0: none, the memory is empty or erased):
    // plain memory full (nPlainSize bytes) and every page of every DfuSe
    // alternate setting, byte by byte as FillByte gives them. A DfuSe page
    // that holds them must be erased before it is written, as real flash.
    uint32_t nFillSeed = 0;

    // Plain DFU: how many alternate settings the interface has, and the one
    // selected when a host arrives (a host must choose, never assume).
    uint8_t nPlainAlternates = 1;
    uint8_t nStartAlternate = 0;
    // The configuration descriptor as given, in place of the one made from
    // the settings above (for layouts other devices have).
    std::vector<uint8_t> configuration;

    // How the device answers the GETSTATUS after the last DNLOAD (plain: the
    // empty block; DfuSe: the leave).
    enum class Final { Normal, ShortStatus, UnknownState, Damaged, Error, ErrorStatusOk, Silent, Gone };
    Final eFinal = Final::Normal;
    // Misbehaviours of the line.
    uint32_t nReplyDelayMs = 0;        // every reply arrives this much later
    uint32_t nPaceBaud = 0;            // replies go out at this line speed (0: at once)
    unsigned nGoneAfter = 0;           // the line is gone after N requests
    unsigned nStopReadingAfter = 0;    // the device takes no more bytes after N requests
    bool bVendorStringSilent = false;  // the errVENDOR string's request gets no answer

    // Where DfuSe block N (from 2) goes: pointer + (N - 2) x wTransferSize,
    // or, as some boot ROMs do, x the request's own wLength.
    bool bAddressByLength = false;
    // The device erases or writes inside the GETSTATUS that starts the work,
    // and answers that GETSTATUS this much later than at once.
    uint32_t nSlowStatusMs = 0;
    // The nRefuseAt-th request (from 1) of one kind is refused: "SET_INTERFACE"
    // (stalled), "SET_ADDRESS" or "ABORT" (stalled, dfuERROR, errSTALLEDPKT).
    std::string strRefuse;
    unsigned nRefuseAt = 1;
    // The board's serial number string (iSerialNumber), none when empty.
    std::string strSerial;
    // The failure at nFailAtBlock comes this many times: after each, the
    // blocks are counted from 1 again (a board that fails each retry alike).
    unsigned nFailTimes = 1;
};

// One data block the device accepted, for the tests to check.
struct BlockRecord {
    uint8_t nAlternate;
    uint16_t nBlock;     // wValue
    uint32_t nAddress;   // where it was written (plain: offset)
    uint32_t nLength;
};

// The byte a memory filled from seed holds at address of alternate setting
// (plain memory: alternate 0, address the offset).
uint8_t FillByte(uint32_t nSeed, uint8_t nAlternate, uint32_t nAddress);

class Device {
public:
    // The clock, if given, is the one the host waits on: a GETSTATUS before
    // the bwPollTimeout the device asked for is recorded as a violation.
    explicit Device(DeviceConfig config, quenwick::IClock* pClock = nullptr);

    enum class Answer { Done, Stalled, Silent };
    // One request. For OUT, data holds its data stage; for IN the reply's
    // data goes to reply (at most wLength bytes).
    Answer Handle(const quenwick::SetupPacket& setup, const std::vector<uint8_t>& data,
                  std::vector<uint8_t>& reply);

    const DeviceConfig& Config() const { return m_config; }
    uint8_t State() const { return m_state; }
    uint8_t Status() const { return m_status; }
    unsigned Requests() const { return m_nRequests; }
    // Every request the device did not expect in its state, in words.
    const std::vector<std::string>& Violations() const { return m_violations; }
    const std::vector<BlockRecord>& Blocks() const { return m_blocks; }
    // Page start addresses erased, by alternate setting, in order.
    const std::vector<std::pair<uint8_t, uint32_t>>& Erased() const { return m_erased; }
    bool HasManifested() const { return m_bManifested; }  // plain: the empty DNLOAD was taken; DfuSe: left
    uint32_t LeaveAddress() const { return m_nLeaveAddress; }
    // The line: gone, no longer taking bytes, or this reply to be damaged.
    bool IsGone() const { return m_bGone || (m_config.nGoneAfter && m_nRequests >= m_config.nGoneAfter); }
    bool TakesBytes() const { return !m_config.nStopReadingAfter || m_nRequests < m_config.nStopReadingAfter; }
    // How late the reply to the last request goes out.
    uint32_t ReplyDelayMs() const { return m_config.nReplyDelayMs + (m_bSlowReply ? m_config.nSlowStatusMs : 0); }
    bool DamagesReply() const {
        return m_bDamageNext || (m_config.nDamageReply && m_nRequests == m_config.nDamageReply);
    }
    uint8_t Alternate() const { return m_nAlternate; }

    // Plain: the firmware received (as long as the longest write reached).
    const std::vector<uint8_t>& PlainFirmware() const { return m_plain; }
    // DfuSe: the bytes written, as runs of consecutive addresses by alternate.
    struct Run { uint8_t nAlternate; uint32_t nAddress; std::vector<uint8_t> data; };
    std::vector<Run> WrittenRuns() const;
    // DfuSe: one byte of memory, -1 where not written since its erase (nor
    // filled from the start and not erased since).
    int ReadWritten(uint8_t nAlternate, uint32_t nAddress) const;
    // How many DFU_UPLOAD requests arrived.
    unsigned Uploads() const { return m_nUploads; }

private:
    struct Segment { uint32_t nStart, nPages, nPageSize; uint8_t nAccess; };
    struct Memory { std::vector<Segment> segments; };
    DeviceConfig m_config;
    quenwick::IClock* m_pClock;
    std::vector<Memory> m_memory;  // by alternate setting

    uint8_t m_state = 2, m_status = 0;
    uint8_t m_nAlternate = 0;
    unsigned m_nRequests = 0, m_nDataBlocks = 0, m_nBusyLeft = 0, m_nUploads = 0;
    uint64_t m_tPollDue = 0;
    bool m_bBlockPending = false, m_bManifesting = false, m_bManifested = false, m_bLeft = false;
    bool m_bGone = false, m_bDamageNext = false;
    bool m_bSlowReply = false;  // the last request erased or wrote
    unsigned m_nRefuseSeen = 0;  // requests of the kind strRefuse names so far
    unsigned m_nFailures = 0;    // injected failures so far
    bool RefusesNow(const char* pszKind);
    Answer Refuse();
    std::vector<uint8_t> m_pending;  // the last DNLOAD's data, acted on at GETSTATUS
    uint16_t m_nPendingBlock = 0;
    int m_nLastBlock = -1;
    uint32_t m_nPointer = 0, m_nLeaveAddress = 0;
    uint32_t m_nWriteOffset = 0, m_nUploadOffset = 0;
    std::vector<uint8_t> m_plain;
    // DfuSe flash: the pages erased so far, by alternate and start address;
    // a byte may be written once after its page's erase.
    struct Page { uint32_t nSize; std::vector<uint8_t> data, written; };
    std::map<std::pair<uint8_t, uint32_t>, Page> m_pages;
    std::vector<std::pair<uint8_t, uint32_t>> m_erased;
    std::vector<BlockRecord> m_blocks;
    std::vector<std::string> m_violations;

    void Violation(const std::string& what);
    Answer StallError(uint8_t status, const std::string& what);
    Answer GetStatus(std::vector<uint8_t>& reply);
    Answer FinalStatus(std::vector<uint8_t>& reply);
    size_t Alternates() const { return m_config.bDfuSe ? m_config.alternates.size() : m_config.nPlainAlternates; }
    void Complete();  // the pending DNLOAD's work, at the GETSTATUS that starts it
    uint8_t WriteDfuSe(uint32_t address, const std::vector<uint8_t>& data);
    uint8_t ErasePage(uint32_t address);
    // Where DfuSe block `block` of wLength bytes goes.
    uint64_t BlockAddress(uint16_t block, size_t nLength) const {
        return uint64_t(m_nPointer) + uint64_t(block - 2) * (m_config.bAddressByLength ? nLength : m_config.nTransferSize);
    }
    const Segment* FindSegment(uint32_t address) const { return FindSegmentOf(m_nAlternate, address); }
    const Segment* FindSegmentOf(uint8_t nAlternate, uint32_t address) const;
    Answer Upload(const quenwick::SetupPacket& s, std::vector<uint8_t>& reply);
    void Descriptor(uint8_t type, uint8_t index, std::vector<uint8_t>& out) const;

    // Application mode (DeviceConfig::bAppMode).
public:
    bool InAppMode() const { return m_bApp; }
    bool WaitsForReset() const { return m_bApp && m_bDetached; }  // appDETACH
    // The USB reset a device waiting in appDETACH enters DFU mode at.
    void UsbReset();

private:
    bool m_bApp = m_config.bAppMode;
    bool m_bDetached = false;  // appDETACH: DFU_DETACH taken, waiting for the reset
    Answer HandleApp(const quenwick::SetupPacket& s, std::vector<uint8_t>& reply);
    void AppDescriptor(uint8_t type, uint8_t index, std::vector<uint8_t>& out) const;
};

}  // namespace dfusim
