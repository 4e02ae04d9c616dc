// The DFU host's one session with a device, shared by the files of its
// stages: requests, status and polls with their bounds (host_requests.cpp);
// descriptors, the memory layout and the checks of a file against it
// (host_layout.cpp); writing (host_write.cpp); reading (host_read.cpp). The
// entry points of dfu_host.h are in dfu_host.cpp. Inside the core only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wizard/core/dfu_host.h"

namespace quenwick::host {

// DFU class requests (to the DFU interface) and states.
enum : uint8_t { kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6 };
enum : uint8_t {
    appIDLE = 0, appDETACH = 1, dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4, dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6, dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8, dfuUPLOAD_IDLE = 9, dfuERROR = 10,
};
constexpr uint8_t kClassOut = 0x21, kClassIn = 0xA1;
constexpr uint8_t kDfuSeSetAddress = 0x21, kDfuSeErase = 0x41;

// A reply is due this long after the time the device last asked for ...
constexpr uint32_t kReplyMarginMs = 1000;
// ... and awaited this much longer still: some devices erase or write inside
// the GETSTATUS itself and answer it seconds after the time they named.
constexpr uint32_t kLateReplyMs = 4000;
// A device that stays busy longer than this, or for more polls, has stopped
// making progress: the run ends instead of waiting on it for ever. Counted on
// the clock, so that replies that come late count too.
constexpr uint64_t kBusyLimitMs = 120000;
constexpr unsigned kBusyPollLimit = 10000;
// After Cancel, how long a busy device is waited for to reach a state that
// ABORT is allowed in.
constexpr uint64_t kCancelGraceMs = 5000;

struct Status {
    uint8_t bStatus = 0;
    uint32_t nPollMs = 0;
    uint8_t bState = 0;
    uint8_t iString = 0;
};

// Ends a run from anywhere below Run(); carries the result.
struct Stop {
    Outcome eOutcome;
    std::string strMessage;
    uint8_t nStatus = 0;
    TransferStatus eLink = TransferStatus::Ok;  // for LinkFailed: what the link did
};

// The polls of one busy spell: when it began and how many.
struct BusyWait {
    uint64_t tStart;
    unsigned nPolls = 0;
};

// A run of memory read as one element: adjacent pages (or segments) of one
// alternate setting.
struct MemoryRun {
    uint8_t nAlternate;
    uint32_t nStart;
    uint64_t nSize;
};

// Shared by the stages: numbers in words, requests by name, the memory layout.
std::string Hex4(uint32_t n);
std::string Hex8(uint32_t n);
const char* RequestName(uint8_t bRequest);
Stop LinkStop(TransferStatus e, const char* what);
const MemorySegment* SegmentAt(const AlternateSetting& alt, uint64_t pos);
bool TouchedPages(const AlternateSetting& alt, uint32_t address, size_t n, std::vector<uint32_t>& pages,
                  std::string& strWhy, size_t nLimit = SIZE_MAX);
const AlternateSetting* FindAlternate(const DeviceReport& device, uint8_t n);
uint64_t FirstUnreadable(const AlternateSetting& alt, uint64_t address, uint64_t n);
bool Readable(const AlternateSetting& alt, uint64_t address, uint64_t n);
std::vector<MemoryRun> ErasedRuns(const DeviceReport& device, const FirmwareImage& image);
std::vector<MemoryRun> ReadableRuns(const DeviceReport& device);
bool CheckRunsFit(const std::vector<MemoryRun>& runs, std::string& strWhy);
std::string NotKeptMessage(std::string strReason);
std::string TargetName(const ImageTarget& t);
std::string DescribeDevice(const DeviceReport& d);
bool CheckPlainAlternate(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy);
Outcome CheckReadFit(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy);

class Session {
public:
    Session(IControlTransfer& control, IClock& clock, IHostEvents* pEvents)
        : m_control(control), m_clock(clock), m_pEvents(pEvents) {}

    DeviceReport m_device;
    DeviceEnd m_end = DeviceEnd::Ready;
    bool m_bComplete = false;  // every block of the image was written
    bool m_bCheckSkipped = false;  // the person stopped the read-back of a written image
    bool m_bKept = false;      // what the download erases was kept first
    std::string m_strWork = "download";  // what a cancel stops, in words

    void ReadDescriptors();
    void Normalise();
    void KeepErased(const FirmwareImage& image, IBackupKeeper& keeper);
    void DownloadPlain(const FirmwareImage& image, bool& bReadBack);
    void DownloadDfuSe(const FirmwareImage& image, bool& bReadBack);
    void ReadAll(FirmwareImage& memory, int nPlainAlternate);
    void Compare(const FirmwareImage& image);
    void Detach();
    bool Changed() const { return m_bWritten; }

private:
    IControlTransfer& m_control;
    IClock& m_clock;
    IHostEvents* m_pEvents;
    uint8_t m_state = dfuIDLE;    // the device's state as last seen or implied
    int m_nAlternate = -1;        // the alternate setting this run selected
    uint32_t m_nPollMs = 0;       // the last bwPollTimeout
    uint64_t m_tStatus = 0;       // when the last status arrived
    uint16_t m_nLangId = 0x0409;  // the device's first language, for its strings
    bool m_bWritten = false;      // something on the device has changed
    bool m_bFinishing = false;    // the firmware is written whole: nothing stops the end now
    bool m_bStopping = false;     // a cancel is being carried out
    Progress m_progress;
    std::set<std::pair<uint8_t, uint32_t>> m_erased;  // DfuSe pages erased, by alternate

    TransferStatus Send(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                        uint8_t* pData, uint16_t wLength, size_t& nDone) {
        SetupPacket s;
        s.bmRequestType = bmRequestType;
        s.bRequest = bRequest;
        s.wValue = wValue;
        s.wIndex = wIndex;
        s.wLength = wLength;
        nDone = 0;
        ReplyWait wait;
        // A device may name up to 4.6 hours; no reply is awaited longer than the busy limit.
        wait.nDueMs = static_cast<uint32_t>(std::min<uint64_t>(m_nPollMs, kBusyLimitMs)) + kReplyMarginMs;
        wait.nLateMs = kLateReplyMs;
        // While the device finishes, or while a cancel is being carried out,
        // the answer is waited for whatever the person presses.
        if (!m_bFinishing && !m_bStopping) wait.pCancel = m_pEvents;
        TransferStatus e = m_control.Transfer(s, pData, nDone, wait);
        if (e == TransferStatus::Cancelled) LateAnswerCancelled(bRequest);
        return e;
    }
    bool Cancelled() { return m_pEvents && m_pEvents->IsCancelled(); }
    [[noreturn]] void LateAnswerCancelled(uint8_t bRequest);
    // The most a block carries: wTransferSize, or less where the transport carries less.
    size_t BlockSize() const { return std::min<size_t>(m_device.nTransferSize, m_control.MaxDataStage()); }
    bool NeedsOwnPointer(uint64_t nOffset, size_t nLength, uint32_t nBlock) const;

    std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t index, uint16_t langid, uint16_t wLength,
                                       bool bRequired);
    std::string GetString(uint8_t index, uint16_t langid);
    void WalkConfiguration(const std::vector<uint8_t>& cfg, std::vector<std::pair<uint8_t, uint8_t>>& alts);

    Status GetStatus();
    bool FinalStatus(Status& st);
    void ClassOut(uint8_t bRequest, uint16_t wValue, const uint8_t* pData, uint16_t wLength);
    size_t Upload(uint16_t wValue, uint8_t* pData, uint16_t wLength);
    void Abort();
    void ClearStatus();
    void SetInterface(uint8_t nAlternate);
    void Select(uint8_t nAlternate);
    void WaitPoll(BusyWait& wait);
    [[noreturn]] void DeviceError(const Status& st);
    [[noreturn]] void Refused(uint8_t bRequest);
    [[noreturn]] void Unconfirmed(const char* pszAfter);
    void WaitForIdleAfterDownload();
    void DfuSeCommand(uint8_t command, uint32_t address);
    void CheckCancel();
    uint32_t SendBlocks(const uint8_t* p, size_t n, uint32_t block, const uint32_t* pAddress);
    void ReadBack(const uint8_t* pExpect, size_t n, const uint32_t* pAddress);
    size_t UploadToKeep(uint16_t block, uint8_t* pData, uint16_t wLength);
    void ReadDfuSe(uint32_t address, uint64_t n, std::vector<uint8_t>& out);
    void ReadPlain(std::vector<uint8_t>& out);
    void ReadRuns(const std::vector<MemoryRun>& runs, FirmwareImage& out);
    void SelectPlain(int nPlainAlternate);
    FirmwareImage EmptyCopy() const;
    void SendLastDnload(uint16_t block);
    void Manifest(uint16_t block);
    void EraseTarget(const ImageTarget& t, const AlternateSetting& alt);
    bool ReadBackDfuSe(const FirmwareImage& image);
    void Leave(const FirmwareImage& image);
    void Report(Stage stage, uint64_t nBytes) {
        m_progress.eStage = stage;
        m_progress.nDone += stage == Stage::Erasing ? kPageWork : nBytes;
        if (stage == Stage::Erasing) ++m_progress.nPagesErased;
        if (stage == Stage::Writing) m_progress.nWritten += nBytes;
        if (stage == Stage::ReadingBack) m_progress.nChecked += nBytes;
        if (m_pEvents) m_pEvents->OnProgress(m_progress);
    }
    void ReportKept(uint64_t nBytes) {
        m_progress.nKept += nBytes;
        m_progress.nKeepTotal = std::max(m_progress.nKeepTotal, m_progress.nKept);
        Report(Stage::Keeping, 0);
    }
};

}  // namespace quenwick::host
