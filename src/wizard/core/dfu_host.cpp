#include "wizard/core/dfu_host.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace quenwick {
namespace {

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

std::string Hex4(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(n & 0xFFFF));
    return buf;
}
std::string Hex8(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(n));
    return buf;
}

const char* RequestName(uint8_t bRequest) {
    switch (bRequest) {
    case kDetach: return "DFU_DETACH";
    case kDnload: return "DFU_DNLOAD";
    case kUpload: return "DFU_UPLOAD";
    case kGetStatus: return "DFU_GETSTATUS";
    case kClrStatus: return "DFU_CLRSTATUS";
    case kGetState: return "DFU_GETSTATE";
    case kAbort: return "DFU_ABORT";
    default: return "DFU request";
    }
}

std::string LinkMessage(TransferStatus e, const char* what) {
    std::string s;
    switch (e) {
    case TransferStatus::Timeout: s = "The device did not answer in time to "; break;
    case TransferStatus::Damaged: s = "The device's reply was damaged, at "; break;
    case TransferStatus::Gone: s = "The port or device went away, at "; break;
    case TransferStatus::NotTaken:
        return std::string("The device stopped taking data at ") + what +
               ": it no longer reads what is sent to it. Disconnect it, reconnect it and try again.";
    default: s = "The link failed, at "; break;
    }
    return s + what + ". Check the connection and try again.";
}

Stop LinkStop(TransferStatus e, const char* what) { return Stop{Outcome::LinkFailed, LinkMessage(e, what), 0, e}; }

const MemorySegment* SegmentAt(const AlternateSetting& alt, uint64_t pos) {
    for (const MemorySegment& s : alt.memory)
        if (pos >= s.nStart && pos < s.End()) return &s;
    return nullptr;
}

// The pages of an alternate setting's memory that [address, address + n)
// touches, as their start addresses; false when a byte lies outside the
// described memory, a page is not both erasable and writable, or there are
// more than nLimit pages.
bool TouchedPages(const AlternateSetting& alt, uint32_t address, size_t n, std::vector<uint32_t>& pages,
                  std::string& strWhy, size_t nLimit = SIZE_MAX) {
    uint64_t pos = address, end = uint64_t(address) + n;
    while (pos < end) {
        const MemorySegment* seg = SegmentAt(alt, pos);
        if (!seg) {
            strWhy = "its byte at " + Hex8(static_cast<uint32_t>(pos)) + " lies outside the memory the device describes";
            return false;
        }
        uint64_t page = seg->nStart + (pos - seg->nStart) / seg->nPageSize * seg->nPageSize;
        if ((seg->nAccess & 6) != 6) {
            strWhy = "the page at " + Hex8(static_cast<uint32_t>(page)) + " is not erasable and writable";
            return false;
        }
        if (pages.size() >= nLimit) {
            strWhy = "it would take more than " + std::to_string(nLimit) + " erase commands";
            return false;
        }
        pages.push_back(static_cast<uint32_t>(page));
        pos = page + seg->nPageSize;
    }
    return true;
}

const AlternateSetting* FindAlternate(const DeviceReport& device, uint8_t n) {
    for (const AlternateSetting& a : device.alternates)
        if (a.nAlternate == n) return &a;
    return nullptr;
}

// The first byte of [address, address + n) that the device cannot read
// (outside its described memory, or in a segment without read access);
// the end when it can read them all.
uint64_t FirstUnreadable(const AlternateSetting& alt, uint64_t address, uint64_t n) {
    uint64_t pos = address, end = address + n;
    while (pos < end) {
        const MemorySegment* seg = SegmentAt(alt, pos);
        if (!seg || !(seg->nAccess & 1)) return pos;
        pos = seg->End();
    }
    return end;
}

bool Readable(const AlternateSetting& alt, uint64_t address, uint64_t n) {
    return FirstUnreadable(alt, address, n) == address + n;
}

// A run of memory read as one element: adjacent pages (or segments) of one
// alternate setting.
struct MemoryRun {
    uint8_t nAlternate;
    uint32_t nStart;
    uint64_t nSize;
};

// Adds [start, start + size) to runs, joining it to the last run when it
// follows it in the same memory.
void AddToRuns(std::vector<MemoryRun>& runs, uint8_t nAlternate, uint32_t nStart, uint64_t nSize) {
    if (!runs.empty() && runs.back().nAlternate == nAlternate &&
        uint64_t(runs.back().nStart) + runs.back().nSize == nStart)
        runs.back().nSize += nSize;
    else
        runs.push_back({nAlternate, nStart, nSize});
}

// The pages a download of the image erases (as CheckFit passed them), whole,
// by alternate setting and address, adjacent ones joined.
std::vector<MemoryRun> ErasedRuns(const DeviceReport& device, const FirmwareImage& image) {
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> pages;  // (alternate, start) -> size
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting* alt = FindAlternate(device, t.nAlternate);
        if (!alt) continue;
        for (const ImageElement& e : t.elements) {
            std::vector<uint32_t> starts;
            std::string why;
            TouchedPages(*alt, e.nAddress, e.data.size(), starts, why);
            for (uint32_t start : starts) pages[{t.nAlternate, start}] = SegmentAt(*alt, start)->nPageSize;
        }
    }
    std::vector<MemoryRun> runs;
    for (const auto& [key, nSize] : pages) AddToRuns(runs, key.first, key.second, nSize);
    return runs;
}

// Every readable segment of every alternate setting whose memory is
// described, by alternate and address, adjacent ones joined.
std::vector<MemoryRun> ReadableRuns(const DeviceReport& device) {
    std::vector<const AlternateSetting*> alts;
    for (const AlternateSetting& a : device.alternates) alts.push_back(&a);
    std::sort(alts.begin(), alts.end(), [](auto* a, auto* b) { return a->nAlternate < b->nAlternate; });
    std::vector<MemoryRun> runs;
    for (const AlternateSetting* a : alts) {
        std::vector<MemorySegment> segs;
        for (const MemorySegment& m : a->memory)
            if (m.nAccess & 1) segs.push_back(m);
        std::sort(segs.begin(), segs.end(), [](auto& x, auto& y) { return x.nStart < y.nStart; });
        uint64_t reach = 0;  // a layout may name a range twice: each byte is read once
        for (const MemorySegment& m : segs) {
            uint64_t from = std::max<uint64_t>(m.nStart, reach);
            if (from >= m.End()) continue;
            AddToRuns(runs, a->nAlternate, static_cast<uint32_t>(from), m.End() - from);
            reach = m.End();
        }
    }
    return runs;
}

// How a reason for not keeping ends: the words the person reads, whatever the reason.
std::string NotKeptMessage(std::string strReason) {
    while (!strReason.empty() && (strReason.back() == '.' || strReason.back() == ' ')) strReason.pop_back();
    return strReason + ", so what the device holds could not be kept; nothing was changed.";
}

// Runs of memory to be read into one file: no more than a file holds.
bool CheckRunsFit(const std::vector<MemoryRun>& runs, std::string& strWhy) {
    uint64_t nBytes = 0;
    std::set<uint8_t> alternates;
    for (const MemoryRun& r : runs) {
        nBytes += r.nSize;
        alternates.insert(r.nAlternate);
    }
    if (nBytes > kReadLimit) {
        strWhy = "The device's memory to be read is " + std::to_string(nBytes) + " bytes, more than the " +
                 std::to_string(kReadLimit >> 20) + " MiB a DFU file may hold";
        return false;
    }
    if (alternates.size() > 255) {
        strWhy = "The device has more memories (alternate settings) than one DfuSe file holds (255)";
        return false;
    }
    return true;
}

// Where a DfuSe device is started: the lowest address written on alternate
// setting 0, the start of the firmware whatever the order of the file.
// False when no target goes to alternate setting 0.
bool StartAddress(const FirmwareImage& image, uint32_t& nAddress) {
    bool bFound = false;
    for (const ImageTarget& t : image.targets) {
        if (t.nAlternate != 0) continue;
        for (const ImageElement& e : t.elements) {
            if (e.data.empty() || (bFound && e.nAddress >= nAddress)) continue;
            nAddress = e.nAddress;
            bFound = true;
        }
    }
    return bFound;
}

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

std::vector<uint8_t> Session::GetDescriptor(uint8_t type, uint8_t index, uint16_t langid, uint16_t wLength,
                                            bool bRequired) {
    std::vector<uint8_t> buffer(wLength);
    size_t n = 0;
    TransferStatus e = Send(0x80, 6, static_cast<uint16_t>((type << 8) | index), langid, buffer.data(), wLength, n);
    if (e == TransferStatus::Stalled && !bRequired) return {};
    if (e == TransferStatus::Stalled)
        throw Stop{Outcome::DoesNotFit, "The device refused to give its " +
                                            std::string(type == 1 ? "device" : "configuration") +
                                            " descriptor, so it cannot be identified as a DFU device."};
    if (e != TransferStatus::Ok) throw LinkStop(e, "a descriptor request");
    buffer.resize(std::min(n, buffer.size()));
    return buffer;
}

std::string Session::GetString(uint8_t index, uint16_t langid) {
    if (index == 0) return {};
    std::vector<uint8_t> d = GetDescriptor(3, index, langid, 255, false);
    if (d.size() < 2 || d[1] != 3) return {};
    size_t n = std::min<size_t>(d.size(), d[0]);
    std::string s;
    for (size_t i = 2; i + 1 < n; i += 2) {
        unsigned c = d[i] | (d[i + 1] << 8);
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return s;
}

// The DFU interface's alternate settings (number, name's string index) and
// its functional descriptor: the class descriptor that follows that
// interface's descriptor before the next interface begins. A class
// descriptor of another interface (a HID descriptor is also 0x21) is not it.
void Session::WalkConfiguration(const std::vector<uint8_t>& cfg, std::vector<std::pair<uint8_t, uint8_t>>& alts) {
    bool bFound = false, bInDfu = false, bFunctional = false;
    for (size_t i = 0; i + 2 <= cfg.size();) {
        uint8_t len = cfg[i], type = cfg[i + 1];
        if (len < 2 || i + len > cfg.size()) break;
        if (type == 4) {
            bInDfu = false;
            if (len >= 9) {
                uint8_t cls = cfg[i + 5], sub = cfg[i + 6], proto = cfg[i + 7];
                bool bDfu = cls == 0xFE && sub == 1 && (proto == 1 || proto == 2);
                // The first DFU interface found is the one used; its other
                // alternate settings follow it.
                if (bDfu && (!bFound || cfg[i + 2] == m_device.nInterface)) {
                    bFound = bInDfu = true;
                    m_device.nInterface = cfg[i + 2];
                    m_device.bRuntimeMode = proto == 1;
                    alts.push_back({cfg[i + 3], cfg[i + 8]});
                }
            }
        } else if (type == 0x21 && len >= 7 && bInDfu && !bFunctional) {
            bFunctional = true;
            m_device.nAttributes = cfg[i + 2];
            m_device.nDetachTimeout = static_cast<uint16_t>(cfg[i + 3] | (cfg[i + 4] << 8));
            m_device.nTransferSize = static_cast<uint16_t>(cfg[i + 5] | (cfg[i + 6] << 8));
            m_device.nDfuVersion = len >= 9 ? static_cast<uint16_t>(cfg[i + 7] | (cfg[i + 8] << 8)) : 0x0100;
        }
        i += len;
    }
    if (!bFound) throw Stop{Outcome::DoesNotFit, "The device has no DFU interface."};
    if (!bFunctional) throw Stop{Outcome::DoesNotFit, "The device's DFU interface has no DFU functional descriptor."};
}

void Session::ReadDescriptors() {
    std::vector<uint8_t> dev = GetDescriptor(1, 0, 0, 18, true);
    if (dev.size() < 18 || dev[1] != 1)
        throw Stop{Outcome::DoesNotFit, "The device's device descriptor is malformed, so it cannot be identified."};
    m_device.nVendor = static_cast<uint16_t>(dev[8] | (dev[9] << 8));
    m_device.nProduct = static_cast<uint16_t>(dev[10] | (dev[11] << 8));
    m_device.nRelease = static_cast<uint16_t>(dev[12] | (dev[13] << 8));

    std::vector<uint8_t> head = GetDescriptor(2, 0, 0, 9, true);
    if (head.size() < 9 || head[1] != 2)
        throw Stop{Outcome::DoesNotFit, "The device's configuration descriptor is malformed, so it cannot be identified."};
    uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
    std::vector<uint8_t> cfg = total > 9 ? GetDescriptor(2, 0, 0, total, true) : head;
    std::vector<std::pair<uint8_t, uint8_t>> alts;
    WalkConfiguration(cfg, alts);

    uint16_t langid = 0x0409;
    std::vector<uint8_t> langs = GetDescriptor(3, 0, 0, 255, false);
    if (langs.size() >= 4 && langs[1] == 3) langid = static_cast<uint16_t>(langs[2] | (langs[3] << 8));
    m_nLangId = langid;
    m_device.strManufacturer = GetString(dev[14], langid);
    m_device.strProduct = GetString(dev[15], langid);
    m_device.strSerial = GetString(dev[16], langid);
    for (const auto& [nAlternate, iName] : alts) {
        AlternateSetting alt;
        alt.nAlternate = nAlternate;
        alt.strName = GetString(iName, langid);
        ParseMemoryLayout(alt.strName, alt);
        m_device.alternateNames.push_back(alt.strName);
        m_device.alternates.push_back(std::move(alt));
    }
}

void Session::CheckCancel() {
    if (!Cancelled()) return;
    m_bStopping = true;
    // ABORT is allowed in each state a download rests in between requests.
    if (m_state != dfuIDLE) Abort();
    Status st = GetStatus();
    std::string s = "The " + m_strWork + " was cancelled; the device is in dfuIDLE";
    if (st.bState != dfuIDLE) s = "The " + m_strWork + " was cancelled; the device stays in " + StateName(st.bState);
    s += m_bWritten ? ", and its firmware is incomplete until a download finishes." : ", unchanged.";
    throw Stop{Outcome::Cancelled, s};
}

// A cancel heard while a late answer was awaited: the device may still be
// at the work it was asked for, so nothing more is sent to it.
void Session::LateAnswerCancelled(uint8_t bRequest) {
    std::string s = "The " + m_strWork + " was cancelled while the device was late to answer " +
                    RequestName(bRequest) + "; it may still be busy";
    s += m_bWritten ? ", and its firmware is incomplete until a download finishes. Disconnect it, reconnect it and "
                      "download again."
                    : ". Nothing on the device was changed.";
    throw Stop{Outcome::Cancelled, s};
}

// Whether a DfuSe block goes as block 2 right after its own SET_ADDRESS.
// Devices place block N at pointer + (N - 2) x wTransferSize, and some boot
// ROMs at pointer + (N - 2) x the request's own wLength: the two agree for a
// block of wTransferSize bytes and for any block 2. So a block of any other
// length (an element's short end, or every block where the transport carries
// less than wTransferSize) has a pointer of its own, as have the first block
// of a run and one whose number would pass 16 bits. With full blocks that
// is one SET_ADDRESS more per run at most; a pointer for every block would
// cost three times the requests and put 4% more on the line for a download,
// 7% more for a read-back (measured: 1.097 against 1.054 and 1.098 against
// 1.021 bytes per firmware byte, 256 KiB in 1,024-byte blocks).
bool Session::NeedsOwnPointer(uint64_t nOffset, size_t nLength, uint32_t nBlock) const {
    return nOffset == 0 || nBlock > 0xFFFF || (nLength != m_device.nTransferSize && nBlock != 2);
}

Status Session::GetStatus() {
    uint8_t b[6] = {};
    size_t n = 0;
    TransferStatus e = Send(kClassIn, kGetStatus, 0, m_device.nInterface, b, 6, n);
    if (e == TransferStatus::Stalled)
        throw Stop{Outcome::DeviceFailed, "The device refused DFU_GETSTATUS, so its state is unknown."};
    if (e != TransferStatus::Ok) throw LinkStop(e, "DFU_GETSTATUS");
    if (n != 6)
        throw Stop{Outcome::LinkFailed,
                   "The device's status reply was " + std::to_string(n) +
                       " bytes long instead of 6. Check the connection and try again.",
                   0, TransferStatus::Damaged};
    Status st{b[0], static_cast<uint32_t>(b[1] | (b[2] << 8) | (b[3] << 16)), b[4], b[5]};
    if (st.bState > dfuERROR)
        throw Stop{Outcome::LinkFailed,
                   "The device's status names no DFU state (" + std::to_string(st.bState) +
                       "). Check the connection and try again.",
                   0, TransferStatus::Damaged};
    m_state = st.bState;
    m_nPollMs = st.nPollMs;
    m_tStatus = m_clock.NowMs();
    return st;
}

// The status after the last DNLOAD of a download. False for silence: a
// device that goes on to restart may stop answering here (and one that
// detaches itself may go away). Anything damaged stays a link failure.
bool Session::FinalStatus(Status& st) {
    try {
        st = GetStatus();
        return true;
    } catch (const Stop& stop) {
        if (stop.eLink == TransferStatus::Timeout) return false;
        if (stop.eLink == TransferStatus::Gone && m_device.WillDetach() && !m_device.IsManifestationTolerant())
            return false;
        throw;
    }
}

// Waits out the bwPollTimeout of the last status before the next GETSTATUS,
// within the busy limits: the time that really passed since the spell began
// (late replies included), and the number of polls.
void Session::WaitPoll(BusyWait& wait) {
    uint64_t now = m_clock.NowMs();
    if (++wait.nPolls > kBusyPollLimit || now + m_nPollMs - wait.tStart > kBusyLimitMs)
        throw Stop{Outcome::LinkFailed, "The device stayed busy (" + std::string(StateName(m_state)) + ") for more than " +
                                            std::to_string(kBusyLimitMs / 1000) +
                                            " seconds. Disconnect it, reconnect it and try again."};
    // A millisecond more than asked: the clock counts whole milliseconds.
    uint64_t due = m_tStatus + m_nPollMs + (m_nPollMs ? 1 : 0);
    while (now < due) {
        m_clock.SleepMs(static_cast<uint32_t>(due - now));
        uint64_t later = m_clock.NowMs();
        if (later <= now) break;  // a clock that does not move: do not spin
        now = later;
    }
}

void Session::DeviceError(const Status& st) {
    std::string s = st.bStatus ? "The device reported " + DescribeStatus(st.bStatus) + "."
                               : std::string("The device went to dfuERROR without naming a failure.");
    // A failure of the device's own kind is described by its string iString.
    if (st.bStatus == 11 && st.iString) {
        try {
            std::string text = GetString(st.iString, m_nLangId);
            if (!text.empty()) s += " It says: \"" + text + "\".";
        } catch (const Stop&) {
            s += " Its own description of the failure could not be read.";
        }
    }
    // Clears the error so the device is back in dfuIDLE for another attempt.
    if (st.bState == dfuERROR) {
        try {
            ClearStatus();
        } catch (const Stop&) {
            s += " The error could not be cleared: disconnect the device and reconnect it before trying again.";
        }
    }
    throw Stop{Outcome::DeviceFailed, s, st.bStatus};
}

void Session::ClearStatus() {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, kClrStatus, 0, m_device.nInterface, nullptr, 0, n);
    if (e != TransferStatus::Ok && e != TransferStatus::Stalled) throw LinkStop(e, "DFU_CLRSTATUS");
    m_state = dfuIDLE;
}

// A request the device refused: DFU puts it in dfuERROR; its status tells why.
void Session::Refused(uint8_t bRequest) {
    Status st = GetStatus();
    if (st.bStatus != 0) {
        std::string s = std::string("The device refused ") + RequestName(bRequest) + " and reported " +
                        DescribeStatus(st.bStatus) + ".";
        if (st.bState == dfuERROR) ClearStatus();
        throw Stop{Outcome::DeviceFailed, s, st.bStatus};
    }
    if (st.bState == dfuERROR) ClearStatus();
    throw Stop{Outcome::DeviceFailed, std::string("The device refused ") + RequestName(bRequest) + " in state " +
                                          StateName(st.bState) + "."};
}

// Silence where a device that is manifestation tolerant should have answered.
void Session::Unconfirmed(const char* pszAfter) {
    throw Stop{Outcome::NotConfirmed,
               std::string("The firmware was written, but the device did not confirm it: it fell silent after ") +
                   pszAfter +
                   ", where it should have answered. Disconnect it and reconnect it, then check that it runs the "
                   "new firmware; if it does not, download the file again."};
}

void Session::ClassOut(uint8_t bRequest, uint16_t wValue, const uint8_t* pData, uint16_t wLength) {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, bRequest, wValue, m_device.nInterface, const_cast<uint8_t*>(pData), wLength, n);
    if (e == TransferStatus::Stalled) Refused(bRequest);
    if (e != TransferStatus::Ok) throw LinkStop(e, RequestName(bRequest));
}

size_t Session::Upload(uint16_t wValue, uint8_t* pData, uint16_t wLength) {
    size_t n = 0;
    TransferStatus e = Send(kClassIn, kUpload, wValue, m_device.nInterface, pData, wLength, n);
    if (e == TransferStatus::Stalled) Refused(kUpload);
    if (e != TransferStatus::Ok) throw LinkStop(e, "DFU_UPLOAD");
    n = std::min<size_t>(n, wLength);
    m_state = n < wLength ? dfuIDLE : dfuUPLOAD_IDLE;
    return n;
}

void Session::Abort() {
    ClassOut(kAbort, 0, nullptr, 0);
    m_state = dfuIDLE;
}

void Session::SetInterface(uint8_t nAlternate) {
    size_t n = 0;
    TransferStatus e = Send(0x01, 11, nAlternate, m_device.nInterface, nullptr, 0, n);
    if (e == TransferStatus::Stalled)
        throw Stop{m_bWritten ? Outcome::DeviceFailed : Outcome::DoesNotFit,
                   "The device refused to select its alternate setting " + std::to_string(nAlternate) + "."};
    if (e != TransferStatus::Ok) throw LinkStop(e, "SET_INTERFACE");
    m_nAlternate = nAlternate;
}

// Selects an alternate setting (memory) from dfuIDLE, the only state that allows it.
void Session::Select(uint8_t nAlternate) {
    CheckCancel();
    if (m_state != dfuIDLE) Abort();
    SetInterface(nAlternate);
}

// Brings the device to dfuIDLE from whatever state an earlier run left it in.
void Session::Normalise() {
    Status st = GetStatus();
    BusyWait wait{m_clock.NowMs()};
    for (int round = 0; round < 8; ++round) {
        switch (st.bState) {
        case dfuIDLE:
            return;
        case dfuERROR:
            ClearStatus();
            break;
        case dfuDNLOAD_IDLE:
        case dfuUPLOAD_IDLE:
            Abort();
            break;
        case dfuDNLOAD_SYNC:
        case dfuMANIFEST_SYNC:
            break;  // GETSTATUS moves these on
        case dfuDNBUSY:
        case dfuMANIFEST:
            WaitPoll(wait);
            --round;
            break;
        case dfuMANIFEST_WAIT_RESET:
            throw Stop{Outcome::DeviceFailed, "The device is waiting to be reset after an earlier download. "
                                              "Disconnect it, reconnect it and try again."};
        default:  // appIDLE, appDETACH
            throw Stop{Outcome::NotFound, "The device is running its application, not DFU; "
                                          "it must be switched to DFU mode first."};
        }
        st = GetStatus();
    }
    throw Stop{Outcome::DeviceFailed, std::string("The device could not be brought to dfuIDLE; it stays in ") +
                                          StateName(st.bState) + "."};
}

// After a DNLOAD: GETSTATUS, and again after each bwPollTimeout while the
// device is busy, until it is ready for the next block. Cancel is heard
// here too: ABORT is not allowed while the device is busy, so it is given a
// little while to finish the block (the caller then aborts), and otherwise
// the run stops with the device's state said.
void Session::WaitForIdleAfterDownload() {
    m_state = dfuDNLOAD_SYNC;
    BusyWait wait{m_clock.NowMs()};
    uint64_t tCancel = 0;
    for (;;) {
        Status st = GetStatus();
        if (st.bStatus != 0 || st.bState == dfuERROR) DeviceError(st);
        if (st.bState == dfuDNLOAD_IDLE) return;
        if (st.bState != dfuDNBUSY && st.bState != dfuDNLOAD_SYNC)
            throw Stop{Outcome::DeviceFailed, std::string("The device went to ") + StateName(st.bState) +
                                                  " in the middle of the download."};
        uint64_t now = m_clock.NowMs();
        if (!tCancel && Cancelled()) tCancel = now;
        if (tCancel && now - tCancel >= kCancelGraceMs)
            throw Stop{Outcome::Cancelled,
                       std::string("The download was cancelled while the device was still busy (") +
                           StateName(st.bState) +
                           "), so it could not be stopped cleanly; its firmware is incomplete. Disconnect it, "
                           "reconnect it and download again."};
        WaitPoll(wait);
    }
}

void Session::DfuSeCommand(uint8_t command, uint32_t address) {
    if (m_state == dfuUPLOAD_IDLE) Abort();
    uint8_t b[5] = {command, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    ClassOut(kDnload, 0, b, 5);
    WaitForIdleAfterDownload();
}

// Sends n bytes in blocks (BlockSize). Plain DFU numbers the blocks on from
// `block` (16 bits, wrapping); DfuSe (pAddress given) sets the address
// pointer where NeedsOwnPointer says, numbering from 2 after it. Returns the
// number the next block would have.
uint32_t Session::SendBlocks(const uint8_t* p, size_t n, uint32_t block, const uint32_t* pAddress) {
    const size_t bs = BlockSize();
    for (size_t off = 0; off < n; off += bs, ++block) {
        uint16_t len = static_cast<uint16_t>(std::min(bs, n - off));
        if (pAddress && NeedsOwnPointer(off, len, block)) {
            DfuSeCommand(kDfuSeSetAddress, static_cast<uint32_t>(*pAddress + off));
            block = 2;
        }
        CheckCancel();
        m_bWritten = true;
        ClassOut(kDnload, static_cast<uint16_t>(block), p + off, len);
        WaitForIdleAfterDownload();
        Report(Stage::Writing, len);
    }
    return block;
}

// Reads n bytes back in blocks and compares them with pExpect. DfuSe
// (pAddress given) reads from the pointer, blocks from 2 after ABORT, the
// pointer set where NeedsOwnPointer says; plain reads from block 0, where a
// short block is the end of what the device has. Cancel here skips the
// check: the firmware is already written.
void Session::ReadBack(const uint8_t* pExpect, size_t n, const uint32_t* pAddress) {
    const size_t bs = BlockSize();
    std::vector<uint8_t> buffer(bs);
    uint32_t block = 0;
    for (size_t off = 0; off < n; off += bs, ++block) {
        size_t want = std::min(bs, n - off);
        if (pAddress && NeedsOwnPointer(off, want, block)) {
            DfuSeCommand(kDfuSeSetAddress, static_cast<uint32_t>(*pAddress + off));
            Abort();  // UPLOAD only from dfuIDLE
            block = 2;
        }
        if (Cancelled()) {
            m_bStopping = true;
            if (m_state == dfuUPLOAD_IDLE) Abort();
            if (m_bWritten) m_bCheckSkipped = true;
            throw Stop{Outcome::Cancelled, m_bWritten ? "The check was cancelled: the firmware was written, but not "
                                                        "read back and compared with the file."
                                                      : "The " + m_strWork + " was cancelled; nothing on the device "
                                                                             "was changed."};
        }
        size_t got = Upload(static_cast<uint16_t>(block), buffer.data(), static_cast<uint16_t>(pAddress ? want : bs));
        size_t keep = std::min(got, want);
        auto d = std::mismatch(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep),
                               pExpect + off);
        if (d.first != buffer.begin() + static_cast<std::ptrdiff_t>(keep) || keep < want) {
            if (m_state == dfuUPLOAD_IDLE) Abort();
            size_t at = off + static_cast<size_t>(d.first - buffer.begin());
            if (keep == want || at < off + keep)
                throw Stop{Outcome::ReadBackDiffers,
                           pAddress ? "The memory read back from the device differs from the file at address " +
                                          Hex8(static_cast<uint32_t>(*pAddress + at)) + "."
                                    : "The firmware read back from the device differs from the file at byte " +
                                          std::to_string(at) + "."};
            throw Stop{Outcome::ReadBackDiffers,
                       "The device gave back only " + std::to_string(off + keep) + " bytes of the " +
                           (pAddress ? "element at " + Hex8(*pAddress) : std::string("firmware")) +
                           " where the file has " + std::to_string(n) + "."};
        }
        Report(Stage::ReadingBack, keep);
    }
    if (m_state == dfuUPLOAD_IDLE) Abort();
}

// An UPLOAD for what is to be kept: a refusal means it cannot be kept.
size_t Session::UploadToKeep(uint16_t block, uint8_t* pData, uint16_t wLength) {
    try {
        return Upload(block, pData, wLength);
    } catch (Stop& stop) {
        if (stop.eOutcome != Outcome::DeviceFailed) throw;
        stop.eOutcome = Outcome::NotKept;
        stop.strMessage = NotKeptMessage(stop.strMessage);
        throw;
    }
}

// Reads n bytes from address on the selected alternate setting (DfuSe): the
// pointer set where NeedsOwnPointer says, ABORT to dfuIDLE after it, blocks
// from 2. Whole or not at all: a short block ends the run, as the bytes after
// it would be missing from the copy.
void Session::ReadDfuSe(uint32_t address, uint64_t n, std::vector<uint8_t>& out) {
    const size_t bs = BlockSize();
    const size_t first = out.size();
    out.resize(first + n);
    uint32_t block = 0;
    for (uint64_t off = 0; off < n; off += bs, ++block) {
        const uint16_t want = static_cast<uint16_t>(std::min<uint64_t>(bs, n - off));
        if (NeedsOwnPointer(off, want, block)) {
            DfuSeCommand(kDfuSeSetAddress, static_cast<uint32_t>(address + off));
            Abort();  // UPLOAD only from dfuIDLE
            block = 2;
        }
        CheckCancel();
        size_t got = UploadToKeep(static_cast<uint16_t>(block), out.data() + first + off, want);
        if (got < want)
            throw Stop{Outcome::NotKept,
                       NotKeptMessage("The device gave " + std::to_string(got) + " of the " + std::to_string(want) +
                                      " bytes asked for at " + Hex8(static_cast<uint32_t>(address + off)))};
        ReportKept(got);
    }
    if (m_state == dfuUPLOAD_IDLE) Abort();
}

// Plain: blocks from 0 until a short one, which ends what the device has;
// no more than a DFU file holds.
void Session::ReadPlain(std::vector<uint8_t>& out) {
    const size_t bs = BlockSize();
    ReportKept(0);
    for (uint32_t block = 0;; ++block) {
        CheckCancel();
        const size_t at = out.size();
        out.resize(at + bs);
        size_t got = UploadToKeep(static_cast<uint16_t>(block), out.data() + at, static_cast<uint16_t>(bs));
        out.resize(at + got);
        ReportKept(got);
        if (got < bs) return;
        if (out.size() > kPlainReadLimit) {
            Abort();
            throw Stop{Outcome::NotKept,
                       NotKeptMessage("The device gave more than " + std::to_string(kPlainReadLimit >> 20) +
                                      " MiB without ending its memory, more than a plain DFU device holds, so the "
                                      "reading was stopped")};
        }
    }
}

// Reads the runs into one target per alternate setting, named as its
// layout, with one element per run.
void Session::ReadRuns(const std::vector<MemoryRun>& runs, FirmwareImage& out) {
    m_progress.nKeepTotal = m_progress.nKept;
    for (const MemoryRun& run : runs) m_progress.nKeepTotal += run.nSize;
    ReportKept(0);
    for (const MemoryRun& run : runs) {
        if (out.targets.empty() || out.targets.back().nAlternate != run.nAlternate) {
            out.targets.push_back({run.nAlternate, FindAlternate(m_device, run.nAlternate)->strMemoryName, {}});
            Select(run.nAlternate);
        }
        ImageElement e;
        e.nAddress = run.nStart;
        ReadDfuSe(run.nStart, run.nSize, e.data);
        out.targets.back().elements.push_back(std::move(e));
    }
}

// A plain download's memory: the one chosen, or the device's first.
void Session::SelectPlain(int nPlainAlternate) {
    Select(static_cast<uint8_t>(nPlainAlternate >= 0 ? nPlainAlternate : m_device.alternates.front().nAlternate));
}

// An image with the device's IDs and kind, to be filled with its memory.
FirmwareImage Session::EmptyCopy() const {
    FirmwareImage image;
    image.nVendor = m_device.nVendor;
    image.nProduct = m_device.nProduct;
    image.nRelease = m_device.nRelease;
    image.bDfuSe = m_device.IsDfuSe();
    return image;
}

// Before the first erase: what the download will erase, read and handed to
// the keeper. Nothing on the device has changed yet; any failure here stops
// the run with the device as it was.
void Session::KeepErased(const FirmwareImage& image, IBackupKeeper& keeper) {
    std::string why;
    if (!CanKeep(m_device, image, why)) throw Stop{Outcome::NotKept, NotKeptMessage(why)};
    FirmwareImage backup = EmptyCopy();
    try {
        if (image.bDfuSe) {
            ReadRuns(ErasedRuns(m_device, image), backup);
        } else {
            SelectPlain(image.nPlainAlternate);
            backup.nPlainAlternate = m_nAlternate;
            ReadPlain(backup.plain);
        }
    } catch (Stop& stop) {
        // Whatever failed while the copy was read (a refused SET_INTERFACE,
        // SET_ADDRESS or ABORT, the link), nothing was changed yet: the
        // download is stopped for want of a copy, not for a broken device.
        if (m_bWritten || stop.eOutcome == Outcome::Cancelled || stop.eOutcome == Outcome::NotKept) throw;
        std::string first = stop.strMessage.substr(0, stop.strMessage.find(". "));
        throw Stop{Outcome::NotKept, NotKeptMessage(first), stop.nStatus, stop.eLink};
    }
    CheckCancel();
    if (!keeper.Keep(backup, m_device, why)) throw Stop{Outcome::NotKept, NotKeptMessage(why)};
    m_bKept = ImageBytes(backup) > 0;
}

// The whole readable memory, for a copy of the device.
void Session::ReadAll(FirmwareImage& memory, int nPlainAlternate) {
    memory = EmptyCopy();
    if (!memory.bDfuSe) {
        SelectPlain(nPlainAlternate);
        memory.nPlainAlternate = m_nAlternate;
        ReadPlain(memory.plain);
        if (memory.plain.empty())
            throw Stop{Outcome::NotKept, NotKeptMessage("The device gave back nothing of its memory (0 bytes)")};
        return;
    }
    std::vector<MemoryRun> runs = ReadableRuns(m_device);
    std::string why;
    if (runs.empty())
        throw Stop{Outcome::NotKept, NotKeptMessage("The device describes no memory that it can give back")};
    if (!CheckRunsFit(runs, why)) throw Stop{Outcome::NotKept, NotKeptMessage(why)};
    ReadRuns(runs, memory);
}

// Reads the device where the image has data and compares, target by target.
void Session::Compare(const FirmwareImage& image) {
    m_progress.nTotal = ImageBytes(image);
    Report(Stage::ReadingBack, 0);
    if (!image.bDfuSe) {
        SelectPlain(image.nPlainAlternate);
        ReadBack(image.plain.data(), image.plain.size(), nullptr);
        return;
    }
    for (size_t ti = 0; ti < image.targets.size(); ++ti) {
        const ImageTarget& t = image.targets[ti];
        m_progress.nTarget = ti;
        if (m_nAlternate != t.nAlternate) Select(t.nAlternate);
        for (size_t ei = 0; ei < t.elements.size(); ++ei) {
            m_progress.nElement = ei;
            if (!t.elements[ei].data.empty())
                ReadBack(t.elements[ei].data.data(), t.elements[ei].data.size(), &t.elements[ei].nAddress);
        }
    }
}

// The zero-length DNLOAD that ends a download. Its own request unanswered is
// never taken for success: nothing shows that the device got it.
void Session::SendLastDnload(uint16_t block) {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, kDnload, block, m_device.nInterface, nullptr, 0, n);
    if (e == TransferStatus::Stalled) Refused(kDnload);
    if (e == TransferStatus::Timeout) Unconfirmed("the request that ends the download");
    if (e != TransferStatus::Ok) throw LinkStop(e, "DFU_DNLOAD");
    m_state = dfuMANIFEST_SYNC;
}

// Plain DFU's end: the empty block starts manifestation, then polls until the
// device is back in dfuIDLE (manifestation tolerant) or goes on to restart.
// No ABORT is allowed while the device finishes, and stopping it there
// would only leave it unconfirmed: from here on a cancel is not heard.
void Session::Manifest(uint16_t block) {
    CheckCancel();
    m_bFinishing = true;
    Report(Stage::Finishing, 0);
    SendLastDnload(block);
    BusyWait wait{m_clock.NowMs()};
    for (;;) {
        Status st;
        if (!FinalStatus(st)) {
            if (m_device.IsManifestationTolerant()) Unconfirmed("the end of the download");
            m_end = DeviceEnd::Restarts;  // silence is how it goes to run the firmware
            return;
        }
        if (st.bStatus != 0 || st.bState == dfuERROR) DeviceError(st);
        if (st.bState == dfuMANIFEST_WAIT_RESET) {
            m_end = DeviceEnd::WaitsForReset;
            return;
        }
        if (st.bState == dfuIDLE) {
            m_end = DeviceEnd::Ready;
            return;
        }
        if (st.bState != dfuMANIFEST_SYNC && st.bState != dfuMANIFEST)
            throw Stop{Outcome::DeviceFailed, std::string("The device went to ") + StateName(st.bState) +
                                                  " instead of finishing the download."};
        WaitPoll(wait);
    }
}

void Session::DownloadPlain(const FirmwareImage& image, bool& bReadBack) {
    const std::vector<uint8_t>& fw = image.plain;
    bool bUpload = m_device.CanUpload() && m_device.IsManifestationTolerant();
    m_progress.nTotal = fw.size() * (bUpload ? 2 : 1);
    Report(Stage::Writing, 0);
    // The memory is chosen, never left to what the device had selected.
    SelectPlain(image.nPlainAlternate);
    uint32_t block = SendBlocks(fw.data(), fw.size(), 0, nullptr);
    m_bComplete = true;
    Manifest(static_cast<uint16_t>(block));
    m_bFinishing = false;  // the check that follows may be skipped
    if (!bUpload || m_end != DeviceEnd::Ready) return;
    Report(Stage::ReadingBack, 0);
    ReadBack(fw.data(), fw.size(), nullptr);
    bReadBack = true;
}

// Erases each page the target's elements touch, once in the whole download:
// a page shared with an earlier element already holds that element's bytes.
void Session::EraseTarget(const ImageTarget& t, const AlternateSetting& alt) {
    for (size_t ei = 0; ei < t.elements.size(); ++ei) {
        const ImageElement& e = t.elements[ei];
        m_progress.nElement = ei;
        std::vector<uint32_t> pages;
        std::string why;
        TouchedPages(alt, e.nAddress, e.data.size(), pages, why);  // checked before anything changed
        for (uint32_t page : pages) {
            if (!m_erased.insert({t.nAlternate, page}).second) continue;
            CheckCancel();
            m_bWritten = true;
            DfuSeCommand(kDfuSeErase, page);
            Report(Stage::Erasing, 0);
        }
    }
}

// Reads back every element whose memory is readable, target by target;
// true when all of them were.
bool Session::ReadBackDfuSe(const FirmwareImage& image) {
    bool bAll = true;
    for (size_t ti = 0; ti < image.targets.size(); ++ti) {
        const ImageTarget& t = image.targets[ti];
        const AlternateSetting& alt = *FindAlternate(m_device, t.nAlternate);
        m_progress.nTarget = ti;
        if (m_nAlternate != t.nAlternate) Select(t.nAlternate);
        for (size_t ei = 0; ei < t.elements.size(); ++ei) {
            const ImageElement& e = t.elements[ei];
            if (e.data.empty()) continue;
            if (!Readable(alt, e.nAddress, e.data.size())) {
                bAll = false;
                continue;
            }
            m_progress.nElement = ei;
            ReadBack(e.data.data(), e.data.size(), &e.nAddress);
        }
    }
    return bAll;
}

// Leaves DFU mode: the pointer at the start of the firmware, then an empty
// DNLOAD; the device starts its firmware on the GETSTATUS that follows. The
// firmware is written whole by now: a cancel is not heard, so that a device
// whose check was skipped still starts what it holds.
void Session::Leave(const FirmwareImage& image) {
    m_bFinishing = true;
    uint32_t nStart = 0;
    if (!StartAddress(image, nStart)) {
        m_end = DeviceEnd::StaysInDfuMode;
        return;
    }
    if (m_nAlternate != 0) {
        if (m_state != dfuIDLE) Abort();  // SET_INTERFACE only from dfuIDLE
        SetInterface(0);
    }
    if (m_state != dfuIDLE && m_state != dfuDNLOAD_IDLE) Abort();
    DfuSeCommand(kDfuSeSetAddress, nStart);
    Report(Stage::Finishing, 0);
    SendLastDnload(0);
    Status st;
    if (!FinalStatus(st)) {
        if (m_device.IsManifestationTolerant()) Unconfirmed("the request to start the firmware");
        m_end = DeviceEnd::Restarts;
        return;
    }
    if (st.bStatus != 0 || st.bState == dfuERROR) DeviceError(st);
    if (st.bState == dfuMANIFEST || st.bState == dfuMANIFEST_SYNC) m_end = DeviceEnd::Restarts;
    else if (st.bState == dfuMANIFEST_WAIT_RESET) m_end = DeviceEnd::WaitsForReset;
    else if (st.bState == dfuIDLE) m_end = DeviceEnd::StaysInDfuMode;
    else
        throw Stop{Outcome::DeviceFailed, std::string("The device went to ") + StateName(st.bState) +
                                              " instead of starting its firmware."};
}

// Erase, write, read back and leave, each over the whole image.
void Session::DownloadDfuSe(const FirmwareImage& image, bool& bReadBack) {
    const bool bUpload = m_device.CanUpload();
    bool bAny = false;
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting& alt = *FindAlternate(m_device, t.nAlternate);
        for (const ImageElement& e : t.elements) {
            m_progress.nTotal += e.data.size();
            if (bUpload && Readable(alt, e.nAddress, e.data.size())) m_progress.nTotal += e.data.size();
            bAny = bAny || !e.data.empty();
        }
    }
    m_progress.nPagesToErase = PagesToErase(m_device, image);
    m_progress.nTotal += m_progress.nPagesToErase * kPageWork;
    Report(Stage::Preparing, 0);
    for (size_t ti = 0; ti < image.targets.size(); ++ti) {
        const ImageTarget& t = image.targets[ti];
        m_progress.nTarget = ti;
        Select(t.nAlternate);
        EraseTarget(t, *FindAlternate(m_device, t.nAlternate));
        for (size_t ei = 0; ei < t.elements.size(); ++ei) {
            m_progress.nElement = ei;
            SendBlocks(t.elements[ei].data.data(), t.elements[ei].data.size(), 2, &t.elements[ei].nAddress);
        }
    }
    m_bComplete = true;
    try {
        bReadBack = bUpload && bAny && ReadBackDfuSe(image);
    } catch (const Stop& stop) {
        if (!m_bCheckSkipped) throw;
        // The check was skipped: the firmware is still started, as a
        // download that never read back would start it.
        m_bStopping = false;
        Leave(image);
        throw;
    }
    Leave(image);
}

void Session::Detach() {
    ClassOut(kDetach, m_device.nDetachTimeout, nullptr, 0);
}

HostResult Finish(HostResult r, const Stop& stop) {
    r.eOutcome = stop.eOutcome;
    r.strMessage = stop.strMessage;
    r.nDeviceStatus = stop.nStatus;
    return r;
}

std::string DescribeDevice(const DeviceReport& d) {
    return "vendor " + Hex4(d.nVendor) + ", product " + Hex4(d.nProduct);
}

// Where a written device is left, as the end of a sentence.
std::string EndSentence(DeviceEnd eEnd) {
    switch (eEnd) {
    case DeviceEnd::Ready: break;
    case DeviceEnd::Restarts: return ". The device restarts to run it.";
    case DeviceEnd::WaitsForReset: return ". The device waits to be restarted before it runs the new firmware.";
    case DeviceEnd::StaysInDfuMode:
        return ". The device stays in DFU mode and does not run the new firmware yet: disconnect it and "
               "reconnect it (or press its reset button) to start it.";
    }
    return ".";
}

// The sentence for a download that went through: what was checked, and
// where the device is left.
std::string DoneMessage(const HostResult& r, bool bDfuSe) {
    std::string s = "The firmware was downloaded";
    if (r.bReadBack) s += ", read back and found equal";
    else if (!r.device.CanUpload()) s += "; the device cannot give its memory back, so it was not read back and compared";
    else if (bDfuSe) s += "; parts of the device's memory cannot be read, so they were not compared";
    else s += "; the device does not stay in DFU mode to be read, so it was not read back and compared";
    return s + EndSentence(r.eEnd);
}

}  // namespace

const char* StateName(uint8_t nState) {
    static const char* const names[] = {"appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY",
                                        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                        "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR"};
    return nState < sizeof names / sizeof names[0] ? names[nState] : "an unknown state";
}

std::string DescribeStatus(uint8_t nStatus) {
    static const char* const words[][2] = {
        {"OK", "no error"},
        {"errTARGET", "the file is not meant for this device"},
        {"errFILE", "the file failed the device's own check"},
        {"errWRITE", "the device could not write its memory"},
        {"errERASE", "the device could not erase its memory"},
        {"errCHECK_ERASED", "the device found memory not erased where it was to write"},
        {"errPROG", "the device could not program its memory"},
        {"errVERIFY", "the programmed memory failed the device's verification"},
        {"errADDRESS", "an address lies outside the device's memory"},
        {"errNOTDONE", "the device did not receive all of the firmware"},
        {"errFIRMWARE", "the device's firmware is corrupt and it cannot leave DFU mode"},
        {"errVENDOR", "a failure of the device's own kind"},
        {"errUSBR", "the device saw an unexpected USB reset"},
        {"errPOR", "the device saw an unexpected power-on reset"},
        {"errUNKNOWN", "the device failed without knowing why"},
        {"errSTALLEDPKT", "the device refused a request it did not expect"},
    };
    if (nStatus < sizeof words / sizeof words[0])
        return std::string(words[nStatus][0]) + " (" + std::to_string(nStatus) + "): " + words[nStatus][1];
    return "an unknown status (" + std::to_string(nStatus) + ")";
}

bool ParseMemoryLayout(const std::string& s, AlternateSetting& alt) {
    alt.bMemoryDescribed = false;
    alt.memory.clear();
    alt.strMemoryName.clear();
    if (s.empty() || s[0] != '@') return false;
    size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    std::string name = s.substr(1, slash - 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::vector<MemorySegment> memory;
    size_t i = slash;
    auto digits = [&](uint64_t& v, int base) {
        size_t start = i;
        v = 0;
        while (i < s.size()) {
            char c = s[i];
            int d = c >= '0' && c <= '9' ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            v = v * base + d;
            if (v > 0xFFFFFFFFull) return false;
            ++i;
        }
        return i > start;
    };
    while (i < s.size() && s[i] == '/') {
        ++i;
        if (s.compare(i, 2, "0x") != 0 && s.compare(i, 2, "0X") != 0) return false;
        i += 2;
        uint64_t start = 0;
        if (!digits(start, 16) || i >= s.size() || s[i] != '/') return false;
        ++i;
        uint64_t pos = start;
        for (;;) {
            uint64_t count = 0, size = 0;
            if (!digits(count, 10) || i >= s.size() || s[i] != '*') return false;
            ++i;
            if (!digits(size, 10) || i >= s.size()) return false;
            char unit = s[i];
            if (unit == 'K') size *= 1024, ++i;
            else if (unit == 'M') size *= 1024 * 1024, ++i;
            else if (unit == ' ' || unit == 'B') ++i;
            if (i >= s.size()) return false;
            char kind = s[i];
            if (kind >= 'A' && kind <= 'G') kind = static_cast<char>(kind - 'A' + 'a');
            if (kind < 'a' || kind > 'g') return false;
            ++i;
            if (count == 0 || size == 0 || size > 0xFFFFFFFFull || pos + count * size > 0x100000000ull) return false;
            memory.push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(count), static_cast<uint32_t>(size),
                              static_cast<uint8_t>(kind - 'a' + 1)});
            pos += count * size;
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
    }
    while (i < s.size() && s[i] == ' ') ++i;
    if (i != s.size() || memory.empty()) return false;
    alt.strMemoryName = name;
    alt.memory = std::move(memory);
    alt.bMemoryDescribed = true;
    return true;
}

namespace {

std::string TargetName(const ImageTarget& t) {
    return "target " + std::to_string(t.nAlternate) + (t.strName.empty() ? "" : " (\"" + t.strName + "\")");
}

std::string VendorProductMismatch(const DeviceReport& device, const FirmwareImage& image) {
    std::string s = "The file is for vendor " + Hex4(image.nVendor) + ", product " + Hex4(image.nProduct) +
                    ", but the device is " + DescribeDevice(device) + ".";
    if (image.nProduct == 0x0000 && device.nProduct != 0x0000)
        s += " A product ID of 0x0000 usually means that the file's maker did not set it. If the file is meant for "
             "this device, set it with dfu-suffix: dfu-suffix --delete FILE, then dfu-suffix --vid " +
             Hex4(device.nVendor).substr(2) + " --pid " + Hex4(device.nProduct).substr(2) + " --add FILE.";
    return s;
}

// A plain download goes to one memory: the one chosen, or the only one.
bool CheckPlainAlternate(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    if (image.nPlainAlternate >= 0) {
        if (image.nPlainAlternate <= 0xFF && FindAlternate(device, static_cast<uint8_t>(image.nPlainAlternate)))
            return true;
        strWhy = "The device has no memory numbered " + std::to_string(image.nPlainAlternate) + " (alternate setting).";
        return false;
    }
    if (device.alternates.size() <= 1) return true;
    strWhy = "The device has " + std::to_string(device.alternates.size()) + " memories to write to:";
    for (size_t i = 0; i < device.alternates.size(); ++i) {
        const AlternateSetting& a = device.alternates[i];
        strWhy += (i ? ", " : " ") + std::to_string(a.nAlternate) + " \"" + a.strName + "\"";
    }
    strWhy += ". Choose the one this file is for; nothing is written until one is chosen.";
    return false;
}

// Elements on the same alternate setting must not overlap: one would be
// written over the other, and what the device ends up with depends on order.
bool CheckOverlaps(const FirmwareImage& image, std::string& strWhy) {
    struct Span { uint8_t nAlternate; uint64_t nStart, nEnd; const ImageTarget* pTarget; };
    std::vector<Span> spans;
    for (const ImageTarget& t : image.targets)
        for (const ImageElement& e : t.elements)
            if (!e.data.empty()) spans.push_back({t.nAlternate, e.nAddress, e.nAddress + uint64_t(e.data.size()), &t});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.nAlternate != b.nAlternate ? a.nAlternate < b.nAlternate : a.nStart < b.nStart;
    });
    const Span* pReach = nullptr;  // the span reaching furthest so far on this alternate
    for (const Span& s : spans) {
        if (pReach && pReach->nAlternate == s.nAlternate && s.nStart < pReach->nEnd) {
            strWhy = "The file's element at " + Hex8(static_cast<uint32_t>(pReach->nStart)) + " (" +
                     std::to_string(pReach->nEnd - pReach->nStart) + " bytes, " + TargetName(*pReach->pTarget) +
                     ") and its element at " + Hex8(static_cast<uint32_t>(s.nStart)) + " (" +
                     std::to_string(s.nEnd - s.nStart) + " bytes, " + TargetName(*s.pTarget) +
                     ") overlap in the same memory, so one would be written over the other. Get a corrected file.";
            return false;
        }
        if (!pReach || pReach->nAlternate != s.nAlternate || s.nEnd > pReach->nEnd) pReach = &s;
    }
    return true;
}

// Each target has a described memory its elements fit, and the pages to
// erase (each once) stay within kEraseLimit.
bool CheckDfuSeLayout(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    std::set<std::pair<uint8_t, uint32_t>> erase;
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting* alt = FindAlternate(device, t.nAlternate);
        if (!alt) {
            strWhy = "The file's " + TargetName(t) + " has no alternate setting on the device.";
            return false;
        }
        if (!alt->bMemoryDescribed) {
            strWhy = "The device does not describe the memory of its alternate setting " +
                     std::to_string(t.nAlternate) + ", so the file's " + TargetName(t) + " cannot be placed.";
            return false;
        }
        for (const ImageElement& e : t.elements) {
            std::vector<uint32_t> pages;
            std::string why;
            if (!TouchedPages(*alt, e.nAddress, e.data.size(), pages, why, kEraseLimit)) {
                strWhy = "The element at " + Hex8(e.nAddress) + " (" + std::to_string(e.data.size()) +
                         " bytes) of the file's " + TargetName(t) + " does not fit the device: " + why + ".";
                return false;
            }
            for (uint32_t page : pages) erase.insert({t.nAlternate, page});
            if (erase.size() > kEraseLimit) {
                strWhy = "The download would take more than " + std::to_string(kEraseLimit) +
                         " erase commands, as the device's pages are that small; it would run for hours.";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

namespace {

// What a download and a comparison both need: the IDs, a transfer size, and
// the same kind of DFU in the file and the device.
bool CheckKind(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    if ((image.nVendor != 0xFFFF && image.nVendor != device.nVendor) ||
        (image.nProduct != 0xFFFF && image.nProduct != device.nProduct)) {
        strWhy = VendorProductMismatch(device, image);
        return false;
    }
    if (device.nTransferSize == 0) {
        strWhy = "The device gives a transfer size of 0 bytes, so nothing can be sent to it.";
        return false;
    }
    if (image.bDfuSe != device.IsDfuSe()) {
        strWhy = image.bDfuSe ? "The file is a DfuSe image, but the device speaks plain DFU."
                              : "The file is plain DFU firmware, but the device expects DfuSe images with addresses.";
        return false;
    }
    return true;
}

// Each of the file's elements lies in memory the device can give back.
bool CheckReadableLayout(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting* alt = FindAlternate(device, t.nAlternate);
        if (!alt || !alt->bMemoryDescribed) {
            strWhy = "The device " + std::string(alt ? "does not describe the memory of" : "has no") +
                     " alternate setting " + std::to_string(t.nAlternate) + ", so the file's " + TargetName(t) +
                     " cannot be compared with it.";
            return false;
        }
        for (const ImageElement& e : t.elements) {
            uint64_t at = FirstUnreadable(*alt, e.nAddress, e.data.size());
            if (at == e.nAddress + uint64_t(e.data.size())) continue;
            strWhy = "The device cannot give back its memory at " + Hex8(static_cast<uint32_t>(at)) +
                     ", where the file's element at " + Hex8(e.nAddress) + " (" + TargetName(t) +
                     ") has data, so it cannot be compared there.";
            return false;
        }
    }
    return true;
}

// Whether the device can be compared with the image: Done, or DoesNotFit
// with the reason.
Outcome CheckReadFit(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    strWhy.clear();
    if (!CheckKind(device, image, strWhy)) return Outcome::DoesNotFit;
    if (!device.CanUpload()) {
        strWhy = "The device cannot give its memory back (it does not upload), so it cannot be compared with the file.";
        return Outcome::DoesNotFit;
    }
    bool bFits = image.bDfuSe ? CheckReadableLayout(device, image, strWhy) : CheckPlainAlternate(device, image, strWhy);
    return bFits ? Outcome::Done : Outcome::DoesNotFit;
}

}  // namespace

Outcome CheckFit(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    strWhy.clear();
    if (!CheckKind(device, image, strWhy)) return Outcome::DoesNotFit;
    if (!device.CanDownload()) {
        strWhy = "The device does not accept downloads.";
        return Outcome::DoesNotFit;
    }
    bool bFits = image.bDfuSe ? CheckOverlaps(image, strWhy) && CheckDfuSeLayout(device, image, strWhy)
                              : CheckPlainAlternate(device, image, strWhy);
    return bFits ? Outcome::Done : Outcome::DoesNotFit;
}

size_t PagesToErase(const DeviceReport& device, const FirmwareImage& image) {
    if (!image.bDfuSe) return 0;
    std::set<std::pair<uint8_t, uint32_t>> erase;
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting* alt = FindAlternate(device, t.nAlternate);
        if (!alt) return 0;
        for (const ImageElement& e : t.elements) {
            std::vector<uint32_t> pages;
            std::string why;
            if (!TouchedPages(*alt, e.nAddress, e.data.size(), pages, why, kEraseLimit)) return 0;
            for (uint32_t page : pages) erase.insert({t.nAlternate, page});
        }
    }
    return erase.size();
}

bool CanKeep(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    strWhy.clear();
    if (!device.CanUpload()) {
        strWhy = "The device cannot give its memory back (it does not upload).";
        return false;
    }
    if (!image.bDfuSe) return true;
    std::vector<MemoryRun> runs = ErasedRuns(device, image);
    for (const MemoryRun& run : runs) {
        const AlternateSetting& alt = *FindAlternate(device, run.nAlternate);
        uint64_t at = FirstUnreadable(alt, run.nStart, run.nSize);
        if (at == run.nStart + run.nSize) continue;
        strWhy = "The device cannot give back its memory \"" + alt.strMemoryName + "\" (alternate setting " +
                 std::to_string(run.nAlternate) + ") at " + Hex8(static_cast<uint32_t>(at)) +
                 ", which the download erases.";
        return false;
    }
    if (!CheckRunsFit(runs, strWhy)) {
        strWhy += ".";
        return false;
    }
    return true;
}

HostResult Probe(IControlTransfer& control, IClock& clock) {
    Session session(control, clock, nullptr);
    HostResult r;
    try {
        session.ReadDescriptors();
    } catch (const Stop& stop) {
        r.device = session.m_device;
        return Finish(r, stop);
    }
    r.device = session.m_device;
    r.strMessage = "Found " + DescribeDevice(r.device) + ", DFU version " +
                   Hex4(r.device.nDfuVersion) + ", transfer size " + std::to_string(r.device.nTransferSize) + " bytes.";
    return r;
}

namespace {

// The device's descriptors; a device running its application cannot be used yet.
void Arrive(Session& session, HostResult& r) {
    session.ReadDescriptors();
    r.device = session.m_device;
    if (session.m_device.bRuntimeMode)
        throw Stop{Outcome::NotFound, "The device is running its application, not DFU; "
                                      "it must be switched to DFU mode first."};
}

// The result of a run that stopped. A skipped check still says where the
// device was left.
HostResult Stopped(HostResult r, const Session& session, const Stop& stop) {
    r.device = session.m_device;
    r.bComplete = session.m_bComplete;
    r.bChanged = session.Changed();
    r.bKept = session.m_bKept;
    r.bCheckSkipped = session.m_bCheckSkipped;
    r.eEnd = session.m_end;
    r = Finish(r, stop);
    if (r.bCheckSkipped && r.eOutcome == Outcome::Cancelled)
        r.strMessage = "The check was skipped: the firmware was written, but not read back and compared with the "
                       "file" + EndSentence(r.eEnd);
    return r;
}

}  // namespace

uint64_t ImageBytes(const FirmwareImage& image) {
    if (!image.bDfuSe) return image.plain.size();
    uint64_t n = 0;
    for (const ImageTarget& t : image.targets)
        for (const ImageElement& e : t.elements) n += e.data.size();
    return n;
}

HostResult Download(IControlTransfer& control, IClock& clock, const FirmwareImage& image, IHostEvents& events,
                    IBackupKeeper* pKeeper) {
    Session session(control, clock, &events);
    HostResult r;
    try {
        if (ImageBytes(image) == 0) throw Stop{Outcome::Refused, "The file holds no firmware to download."};
        Arrive(session, r);
        std::string why;
        if (CheckFit(session.m_device, image, why) != Outcome::Done) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        if (pKeeper) session.KeepErased(image, *pKeeper);
        if (image.bDfuSe) session.DownloadDfuSe(image, r.bReadBack);
        else session.DownloadPlain(image, r.bReadBack);
    } catch (const Stop& stop) {
        return Stopped(r, session, stop);
    }
    r.eOutcome = Outcome::Done;
    r.bComplete = true;
    r.bChanged = true;
    r.bKept = session.m_bKept;
    r.eEnd = session.m_end;
    r.strMessage = DoneMessage(r, image.bDfuSe);
    return r;
}

HostResult ReadDevice(IControlTransfer& control, IClock& clock, IHostEvents& events, FirmwareImage& memory,
                      int nPlainAlternate) {
    Session session(control, clock, &events);
    session.m_strWork = "reading";
    HostResult r;
    memory = FirmwareImage();
    try {
        Arrive(session, r);
        const DeviceReport& d = session.m_device;
        if (!d.CanUpload())
            throw Stop{Outcome::NotKept, NotKeptMessage("The device cannot give its memory back (it does not upload)")};
        if (d.nTransferSize == 0)
            throw Stop{Outcome::DoesNotFit, "The device gives a transfer size of 0 bytes, so nothing can be read."};
        FirmwareImage wanted;
        wanted.nPlainAlternate = nPlainAlternate;
        std::string why;
        if (!d.IsDfuSe() && !CheckPlainAlternate(d, wanted, why)) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        session.ReadAll(memory, nPlainAlternate);
    } catch (const Stop& stop) {
        memory = FirmwareImage();
        return Stopped(r, session, stop);
    }
    r.strMessage = "Read " + std::to_string(ImageBytes(memory)) + " bytes of the device's memory.";
    return r;
}

HostResult Verify(IControlTransfer& control, IClock& clock, const FirmwareImage& image, IHostEvents& events) {
    Session session(control, clock, &events);
    session.m_strWork = "comparison";
    HostResult r;
    try {
        if (ImageBytes(image) == 0) throw Stop{Outcome::Refused, "The file holds no firmware to compare."};
        Arrive(session, r);
        std::string why;
        if (CheckReadFit(session.m_device, image, why) != Outcome::Done) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        session.Compare(image);
    } catch (const Stop& stop) {
        return Stopped(r, session, stop);
    }
    r.bReadBack = true;
    r.strMessage = "The device holds what the file holds: read where the file has data and found equal. Nothing on "
                   "the device was changed.";
    return r;
}

HostResult Detach(IControlTransfer& control, IClock& clock, const DeviceReport& device) {
    Session session(control, clock, nullptr);
    session.m_device = device;
    HostResult r;
    r.device = device;
    try {
        session.Detach();
    } catch (const Stop& stop) {
        return Finish(r, stop);
    }
    r.strMessage = "The device was asked to switch to DFU mode.";
    return r;
}

}  // namespace quenwick
