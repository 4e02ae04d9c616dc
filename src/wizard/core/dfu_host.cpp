#include "wizard/core/dfu_host.h"

#include <algorithm>
#include <cstdio>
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

// A reply is awaited this long after the time the device last asked for.
constexpr uint32_t kReplyMarginMs = 1000;
// A device that stays busy longer than this, or for more polls, has stopped
// making progress: the run ends instead of waiting on it for ever.
constexpr uint64_t kBusyLimitMs = 120000;
constexpr unsigned kBusyPollLimit = 10000;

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
    case TransferStatus::Timeout: s = "The device did not answer "; break;
    case TransferStatus::Damaged: s = "The device's reply was damaged, "; break;
    case TransferStatus::Gone: s = "The port or device went away, "; break;
    default: s = "The link failed, "; break;
    }
    s += e == TransferStatus::Timeout ? std::string("in time to ") + what : std::string("at ") + what;
    s += ". Check the connection and try again.";
    return s;
}

class Session {
public:
    Session(IControlTransfer& control, IClock& clock, IHostEvents* pEvents)
        : m_control(control), m_clock(clock), m_pEvents(pEvents) {}

    DeviceReport m_device;

    void ReadDescriptors();
    void Normalise();
    void DownloadPlain(const FirmwareImage& image, bool& bReadBack);
    void DownloadDfuSe(const FirmwareImage& image, bool& bReadBack);
    void Detach();

private:
    IControlTransfer& m_control;
    IClock& m_clock;
    IHostEvents* m_pEvents;
    uint8_t m_state = dfuIDLE;    // the device's state as last seen or implied
    uint32_t m_nPollMs = 0;       // the last bwPollTimeout
    uint64_t m_tStatus = 0;       // when the last status arrived
    uint16_t m_nLangId = 0x0409;  // the device's first language, for its strings
    bool m_bWritten = false;      // something on the device has changed
    Progress m_progress;

    TransferStatus Send(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                        uint8_t* pData, uint16_t wLength, size_t& nDone) {
        SetupPacket s;
        s.bmRequestType = bmRequestType;
        s.bRequest = bRequest;
        s.wValue = wValue;
        s.wIndex = wIndex;
        s.wLength = wLength;
        nDone = 0;
        // A device may name up to 4.6 hours; no reply is awaited longer than the busy limit.
        uint32_t nWait = static_cast<uint32_t>(std::min<uint64_t>(m_nPollMs, kBusyLimitMs)) + kReplyMarginMs;
        return m_control.Transfer(s, pData, nDone, nWait);
    }

    std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t index, uint16_t langid, uint16_t wLength,
                                       bool bRequired);
    std::string GetString(uint8_t index, uint16_t langid);

    Status GetStatus();
    void ClassOut(uint8_t bRequest, uint16_t wValue, const uint8_t* pData, uint16_t wLength);
    size_t Upload(uint16_t wValue, uint8_t* pData, uint16_t wLength);
    void Abort();
    void ClearStatus();
    void SetInterface(uint8_t nAlternate);
    void WaitPoll(uint64_t& waited, unsigned& polls);
    [[noreturn]] void DeviceError(const Status& st);
    [[noreturn]] void Refused(uint8_t bRequest);
    void WaitForIdleAfterDownload();
    void DfuSeCommand(uint8_t command, uint32_t address);
    void CheckCancel();
    void Report(Stage stage, uint64_t nBytes) {
        m_progress.eStage = stage;
        m_progress.nDone += nBytes;
        if (m_pEvents) m_pEvents->OnProgress(m_progress);
    }

    friend HostResult Download(IControlTransfer&, IClock&, const FirmwareImage&, IHostEvents&);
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
    if (e != TransferStatus::Ok) throw Stop{Outcome::LinkFailed, LinkMessage(e, "a descriptor request")};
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

    // Walk the descriptors: the DFU interface's alternate settings and the
    // functional descriptor that follows them.
    struct Alt { uint8_t nAlternate, iName; };
    std::vector<Alt> alts;
    bool bFound = false, bFunctional = false;
    for (size_t i = 0; i + 2 <= cfg.size();) {
        uint8_t len = cfg[i], type = cfg[i + 1];
        if (len < 2 || i + len > cfg.size()) break;
        if (type == 4 && len >= 9) {
            uint8_t cls = cfg[i + 5], sub = cfg[i + 6], proto = cfg[i + 7];
            bool bDfu = cls == 0xFE && sub == 1 && (proto == 1 || proto == 2);
            // The first DFU interface found is the one used; its other
            // alternate settings follow it.
            if (bDfu && (!bFound || cfg[i + 2] == m_device.nInterface)) {
                bFound = true;
                m_device.nInterface = cfg[i + 2];
                m_device.bRuntimeMode = proto == 1;
                alts.push_back({cfg[i + 3], cfg[i + 8]});
            }
        } else if (type == 0x21 && len >= 7 && bFound && !bFunctional) {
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

    uint16_t langid = 0x0409;
    std::vector<uint8_t> langs = GetDescriptor(3, 0, 0, 255, false);
    if (langs.size() >= 4 && langs[1] == 3) langid = static_cast<uint16_t>(langs[2] | (langs[3] << 8));
    m_nLangId = langid;
    m_device.strManufacturer = GetString(dev[14], langid);
    m_device.strProduct = GetString(dev[15], langid);
    for (const Alt& a : alts) {
        AlternateSetting alt;
        alt.nAlternate = a.nAlternate;
        alt.strName = GetString(a.iName, langid);
        ParseMemoryLayout(alt.strName, alt);
        m_device.alternateNames.push_back(alt.strName);
        m_device.alternates.push_back(std::move(alt));
    }
}

void Session::CheckCancel() {
    if (!m_pEvents || !m_pEvents->IsCancelled()) return;
    // ABORT is allowed in each state a download rests in between requests.
    if (m_state != dfuIDLE) Abort();
    Status st = GetStatus();
    std::string s = "The download was cancelled; the device is in dfuIDLE";
    if (st.bState != dfuIDLE) s = std::string("The download was cancelled; the device stays in ") + StateName(st.bState);
    s += m_bWritten ? ", and its firmware is incomplete until a download finishes." : ", unchanged.";
    throw Stop{Outcome::Cancelled, s};
}

Status Session::GetStatus() {
    uint8_t b[6] = {};
    size_t n = 0;
    TransferStatus e = Send(kClassIn, kGetStatus, 0, m_device.nInterface, b, 6, n);
    if (e == TransferStatus::Stalled)
        throw Stop{Outcome::DeviceFailed, "The device refused DFU_GETSTATUS, so its state is unknown."};
    if (e != TransferStatus::Ok) throw Stop{Outcome::LinkFailed, LinkMessage(e, "DFU_GETSTATUS")};
    if (n != 6)
        throw Stop{Outcome::LinkFailed, "The device's status reply was " + std::to_string(n) +
                                            " bytes long instead of 6. Check the connection and try again."};
    Status st{b[0], static_cast<uint32_t>(b[1] | (b[2] << 8) | (b[3] << 16)), b[4], b[5]};
    if (st.bState > dfuERROR)
        throw Stop{Outcome::LinkFailed, "The device's status names no DFU state (" + std::to_string(st.bState) +
                                            "). Check the connection and try again."};
    m_state = st.bState;
    m_nPollMs = st.nPollMs;
    m_tStatus = m_clock.NowMs();
    return st;
}

// Waits out the bwPollTimeout of the last status before the next GETSTATUS,
// within the busy limits.
void Session::WaitPoll(uint64_t& waited, unsigned& polls) {
    if (++polls > kBusyPollLimit || waited + m_nPollMs > kBusyLimitMs)
        throw Stop{Outcome::LinkFailed, "The device stayed busy (" + std::string(StateName(m_state)) + ") for more than " +
                                            std::to_string(kBusyLimitMs / 1000) +
                                            " seconds. Disconnect it, reconnect it and try again."};
    uint64_t due = m_tStatus + m_nPollMs;
    uint64_t now = m_clock.NowMs();
    while (now < due) {
        m_clock.SleepMs(static_cast<uint32_t>(due - now));
        uint64_t later = m_clock.NowMs();
        if (later <= now) break;  // a clock that does not move: do not spin
        now = later;
    }
    waited += m_nPollMs;
}

void Session::DeviceError(const Status& st) {
    std::string s = "The device reported " + DescribeStatus(st.bStatus) + ".";
    // A failure of the device's own kind is described by its string iString.
    if (st.bStatus == 11 && st.iString) {
        std::string text = GetString(st.iString, m_nLangId);
        if (!text.empty()) s += " It says: \"" + text + "\".";
    }
    // Clears the error so the device is back in dfuIDLE for another attempt.
    if (st.bState == dfuERROR) ClearStatus();
    throw Stop{Outcome::DeviceFailed, s, st.bStatus};
}

void Session::ClearStatus() {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, kClrStatus, 0, m_device.nInterface, nullptr, 0, n);
    if (e != TransferStatus::Ok && e != TransferStatus::Stalled)
        throw Stop{Outcome::LinkFailed, LinkMessage(e, "DFU_CLRSTATUS")};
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
    throw Stop{Outcome::DeviceFailed, std::string("The device refused ") + RequestName(bRequest) + " in state " +
                                          StateName(st.bState) + "."};
}

void Session::ClassOut(uint8_t bRequest, uint16_t wValue, const uint8_t* pData, uint16_t wLength) {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, bRequest, wValue, m_device.nInterface, const_cast<uint8_t*>(pData), wLength, n);
    if (e == TransferStatus::Stalled) Refused(bRequest);
    if (e != TransferStatus::Ok) throw Stop{Outcome::LinkFailed, LinkMessage(e, RequestName(bRequest))};
}

size_t Session::Upload(uint16_t wValue, uint8_t* pData, uint16_t wLength) {
    size_t n = 0;
    TransferStatus e = Send(kClassIn, kUpload, wValue, m_device.nInterface, pData, wLength, n);
    if (e == TransferStatus::Stalled) Refused(kUpload);
    if (e != TransferStatus::Ok) throw Stop{Outcome::LinkFailed, LinkMessage(e, "DFU_UPLOAD")};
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
    if (e != TransferStatus::Ok) throw Stop{Outcome::LinkFailed, LinkMessage(e, "SET_INTERFACE")};
}

// Brings the device to dfuIDLE from whatever state an earlier run left it in.
void Session::Normalise() {
    Status st = GetStatus();
    uint64_t waited = 0;
    unsigned polls = 0;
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
            WaitPoll(waited, polls);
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
// device is busy, until it is ready for the next block.
void Session::WaitForIdleAfterDownload() {
    m_state = dfuDNLOAD_SYNC;
    uint64_t waited = 0;
    unsigned polls = 0;
    for (;;) {
        Status st = GetStatus();
        if (st.bStatus != 0) DeviceError(st);
        if (st.bState == dfuDNLOAD_IDLE) return;
        if (st.bState != dfuDNBUSY && st.bState != dfuDNLOAD_SYNC)
            throw Stop{Outcome::DeviceFailed, std::string("The device went to ") + StateName(st.bState) +
                                                  " in the middle of the download."};
        WaitPoll(waited, polls);
    }
}

void Session::DownloadPlain(const FirmwareImage& image, bool& bReadBack) {
    const std::vector<uint8_t>& fw = image.plain;
    const size_t ts = m_device.nTransferSize;
    bool bUpload = m_device.CanUpload() && m_device.IsManifestationTolerant();
    m_progress.nTotal = fw.size() * (bUpload ? 2 : 1);
    Report(Stage::Writing, 0);

    uint16_t block = 0;
    for (size_t off = 0; off < fw.size(); off += ts, ++block) {
        CheckCancel();
        uint16_t n = static_cast<uint16_t>(std::min(ts, fw.size() - off));
        m_bWritten = true;
        ClassOut(kDnload, block, fw.data() + off, n);
        WaitForIdleAfterDownload();
        Report(Stage::Writing, n);
    }
    CheckCancel();

    // The empty block starts manifestation. A device that then stops
    // answering has gone on to reset: that is the end of a good download.
    ClassOut(kDnload, block, nullptr, 0);
    m_state = dfuMANIFEST_SYNC;
    Report(Stage::Finishing, 0);
    uint64_t waited = 0;
    unsigned polls = 0;
    for (;;) {
        Status st;
        try {
            st = GetStatus();
        } catch (const Stop& stop) {
            if (stop.eOutcome == Outcome::LinkFailed) return;
            throw;
        }
        if (st.bStatus != 0) DeviceError(st);
        if (st.bState == dfuMANIFEST_WAIT_RESET) return;
        if (st.bState == dfuIDLE) break;
        if (st.bState != dfuMANIFEST_SYNC && st.bState != dfuMANIFEST)
            throw Stop{Outcome::DeviceFailed, std::string("The device went to ") + StateName(st.bState) +
                                                  " instead of finishing the download."};
        WaitPoll(waited, polls);
    }
    if (!bUpload) return;

    // Read back: blocks from 0 until a short one, or until the firmware's
    // length is covered (then ABORT ends the upload).
    Report(Stage::ReadingBack, 0);
    std::vector<uint8_t> back;
    std::vector<uint8_t> buffer(ts);
    for (uint16_t b = 0;; ++b) {
        if (m_pEvents && m_pEvents->IsCancelled()) {
            Abort();
            throw Stop{Outcome::Cancelled, "The read-back was cancelled; the firmware was downloaded but not checked."};
        }
        size_t n = Upload(b, buffer.data(), static_cast<uint16_t>(ts));
        size_t keep = std::min(n, fw.size() > back.size() ? fw.size() - back.size() : 0);
        back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep));
        Report(Stage::ReadingBack, keep);
        if (n < ts || back.size() >= fw.size()) break;
    }
    if (m_state == dfuUPLOAD_IDLE) Abort();
    if (back.size() < fw.size())
        throw Stop{Outcome::ReadBackDiffers, "The device gave back " + std::to_string(back.size()) +
                                                 " bytes of firmware where the file has " + std::to_string(fw.size()) +
                                                 "."};
    auto diff = std::mismatch(back.begin(), back.end(), fw.begin());
    if (diff.first != back.end())
        throw Stop{Outcome::ReadBackDiffers, "The firmware read back from the device differs from the file at byte " +
                                                 std::to_string(diff.first - back.begin()) + "."};
    bReadBack = true;
}

void Session::DfuSeCommand(uint8_t command, uint32_t address) {
    if (m_state == dfuUPLOAD_IDLE) Abort();
    uint8_t b[5] = {command, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    ClassOut(kDnload, 0, b, 5);
    WaitForIdleAfterDownload();
}

// The pages of an alternate setting's memory that [address, address + n)
// touches, as their start addresses; false when a byte lies outside the
// described memory or a page is not both erasable and writable.
bool TouchedPages(const AlternateSetting& alt, uint32_t address, size_t n, std::vector<uint32_t>& pages,
                  std::string& strWhy) {
    uint64_t pos = address, end = uint64_t(address) + n;
    while (pos < end) {
        const MemorySegment* seg = nullptr;
        for (const MemorySegment& s : alt.memory)
            if (pos >= s.nStart && pos < s.End()) { seg = &s; break; }
        if (!seg) {
            strWhy = "its byte at " + Hex8(static_cast<uint32_t>(pos)) + " lies outside the memory the device describes";
            return false;
        }
        uint64_t page = seg->nStart + (pos - seg->nStart) / seg->nPageSize * seg->nPageSize;
        if ((seg->nAccess & 6) != 6) {
            strWhy = "the page at " + Hex8(static_cast<uint32_t>(page)) + " is not erasable and writable";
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

bool Readable(const AlternateSetting& alt, uint32_t address, size_t n) {
    uint64_t pos = address, end = uint64_t(address) + n;
    while (pos < end) {
        const MemorySegment* seg = nullptr;
        for (const MemorySegment& s : alt.memory)
            if (pos >= s.nStart && pos < s.End()) { seg = &s; break; }
        if (!seg || !(seg->nAccess & 1)) return false;
        pos = seg->End();
    }
    return true;
}

void Session::DownloadDfuSe(const FirmwareImage& image, bool& bReadBack) {
    const size_t ts = m_device.nTransferSize;
    const bool bUpload = m_device.CanUpload();
    // What is written, and what of it can be read back.
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting& alt = *FindAlternate(m_device, t.nAlternate);
        for (const ImageElement& e : t.elements) {
            m_progress.nTotal += e.data.size();
            if (bUpload && Readable(alt, e.nAddress, e.data.size())) m_progress.nTotal += e.data.size();
        }
    }
    Report(Stage::Preparing, 0);

    std::set<std::pair<uint8_t, uint32_t>> erased;
    bool bAllRead = bUpload;
    const ImageElement* pFirst = nullptr;
    uint8_t nFirstAlt = 0, nCurrentAlt = 0;
    bool bSelected = false;
    for (size_t ti = 0; ti < image.targets.size(); ++ti) {
        const ImageTarget& t = image.targets[ti];
        const AlternateSetting& alt = *FindAlternate(m_device, t.nAlternate);
        m_progress.nTarget = ti;
        CheckCancel();
        if (m_state != dfuIDLE) Abort();  // SET_INTERFACE only from dfuIDLE
        SetInterface(t.nAlternate);
        bSelected = true;
        nCurrentAlt = t.nAlternate;
        for (size_t ei = 0; ei < t.elements.size(); ++ei) {
            const ImageElement& e = t.elements[ei];
            if (e.data.empty()) continue;
            if (!pFirst) {
                pFirst = &e;
                nFirstAlt = t.nAlternate;
            }
            m_progress.nElement = ei;
            // Erase each page the element touches, once: a page shared with
            // an earlier element already holds that element's bytes.
            std::vector<uint32_t> pages;
            std::string why;
            TouchedPages(alt, e.nAddress, e.data.size(), pages, why);  // checked before anything changed
            for (uint32_t page : pages) {
                if (!erased.insert({t.nAlternate, page}).second) continue;
                CheckCancel();
                m_bWritten = true;
                DfuSeCommand(kDfuSeErase, page);
                Report(Stage::Erasing, 0);
            }
            // Data blocks from 2 at the pointer; the pointer is set again
            // where the 16-bit block number would run out.
            uint32_t block = 0;
            for (size_t off = 0; off < e.data.size(); off += ts, ++block) {
                if (block == 0 || block > 0xFFFF) {
                    DfuSeCommand(kDfuSeSetAddress, static_cast<uint32_t>(e.nAddress + off));
                    block = 2;
                }
                CheckCancel();
                uint16_t n = static_cast<uint16_t>(std::min(ts, e.data.size() - off));
                m_bWritten = true;
                ClassOut(kDnload, static_cast<uint16_t>(block), e.data.data() + off, n);
                WaitForIdleAfterDownload();
                Report(Stage::Writing, n);
            }
        }
        if (!bUpload) continue;
        // Read back this target's elements while its alternate setting is selected.
        std::vector<uint8_t> buffer(ts);
        for (size_t ei = 0; ei < t.elements.size(); ++ei) {
            const ImageElement& e = t.elements[ei];
            if (e.data.empty()) continue;
            if (!Readable(alt, e.nAddress, e.data.size())) {
                bAllRead = false;
                continue;
            }
            m_progress.nElement = ei;
            uint32_t block = 0;
            for (size_t off = 0; off < e.data.size(); off += ts, ++block) {
                if (block == 0 || block > 0xFFFF) {
                    DfuSeCommand(kDfuSeSetAddress, static_cast<uint32_t>(e.nAddress + off));
                    Abort();  // UPLOAD only from dfuIDLE
                    block = 2;
                }
                CheckCancel();
                uint16_t want = static_cast<uint16_t>(std::min(ts, e.data.size() - off));
                size_t n = Upload(static_cast<uint16_t>(block), buffer.data(), want);
                if (n < want) {
                    throw Stop{Outcome::ReadBackDiffers, "The device gave back only " + std::to_string(off + n) +
                                                             " bytes of the element at " + Hex8(e.nAddress) +
                                                             " where the file has " + std::to_string(e.data.size()) + "."};
                }
                auto d = std::mismatch(buffer.begin(), buffer.begin() + want, e.data.begin() + static_cast<std::ptrdiff_t>(off));
                if (d.first != buffer.begin() + want) {
                    if (m_state == dfuUPLOAD_IDLE) Abort();
                    throw Stop{Outcome::ReadBackDiffers,
                               "The memory read back from the device differs from the file at address " +
                                   Hex8(static_cast<uint32_t>(e.nAddress + off + (d.first - buffer.begin()))) + "."};
                }
                Report(Stage::ReadingBack, want);
            }
            if (m_state == dfuUPLOAD_IDLE) Abort();
        }
    }
    bReadBack = bAllRead && pFirst;
    if (!pFirst) return;

    // Leave DFU mode: the pointer at the first element, then an empty DNLOAD;
    // the device starts its firmware on the GETSTATUS that follows.
    CheckCancel();
    if (m_state != dfuIDLE && m_state != dfuDNLOAD_IDLE) Abort();
    if (!bSelected || nCurrentAlt != nFirstAlt) {
        if (m_state != dfuIDLE) Abort();
        SetInterface(nFirstAlt);
    }
    DfuSeCommand(kDfuSeSetAddress, pFirst->nAddress);
    Report(Stage::Finishing, 0);
    ClassOut(kDnload, 0, nullptr, 0);
    m_state = dfuMANIFEST_SYNC;
    Status st;
    try {
        st = GetStatus();
    } catch (const Stop& stop) {
        if (stop.eOutcome == Outcome::LinkFailed) return;  // gone to run its firmware
        throw;
    }
    if (st.bStatus != 0) DeviceError(st);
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

Outcome CheckFit(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    strWhy.clear();
    if ((image.nVendor != 0xFFFF && image.nVendor != device.nVendor) ||
        (image.nProduct != 0xFFFF && image.nProduct != device.nProduct)) {
        strWhy = "The file is for vendor " + Hex4(image.nVendor) + ", product " + Hex4(image.nProduct) +
                 ", but the device is " + DescribeDevice(device) + ".";
        return Outcome::DoesNotFit;
    }
    if (!device.CanDownload()) {
        strWhy = "The device does not accept downloads.";
        return Outcome::DoesNotFit;
    }
    if (device.nTransferSize == 0) {
        strWhy = "The device gives a transfer size of 0 bytes, so nothing can be sent to it.";
        return Outcome::DoesNotFit;
    }
    if (image.bDfuSe != device.IsDfuSe()) {
        strWhy = image.bDfuSe ? "The file is a DfuSe image, but the device speaks plain DFU."
                              : "The file is plain DFU firmware, but the device expects DfuSe images with addresses.";
        return Outcome::DoesNotFit;
    }
    if (!image.bDfuSe) return Outcome::Done;
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting* alt = FindAlternate(device, t.nAlternate);
        std::string target = "target " + std::to_string(t.nAlternate) + (t.strName.empty() ? "" : " (\"" + t.strName + "\")");
        if (!alt) {
            strWhy = "The file's " + target + " has no alternate setting on the device.";
            return Outcome::DoesNotFit;
        }
        if (!alt->bMemoryDescribed) {
            strWhy = "The device does not describe the memory of its alternate setting " +
                     std::to_string(t.nAlternate) + ", so the file's " + target + " cannot be placed.";
            return Outcome::DoesNotFit;
        }
        for (const ImageElement& e : t.elements) {
            std::vector<uint32_t> pages;
            std::string why;
            if (!TouchedPages(*alt, e.nAddress, e.data.size(), pages, why)) {
                strWhy = "The element at " + Hex8(e.nAddress) + " (" + std::to_string(e.data.size()) +
                         " bytes) of the file's " + target + " does not fit the device: " + why + ".";
                return Outcome::DoesNotFit;
            }
        }
    }
    return Outcome::Done;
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

HostResult Download(IControlTransfer& control, IClock& clock, const FirmwareImage& image, IHostEvents& events) {
    Session session(control, clock, &events);
    HostResult r;
    try {
        size_t nBytes = image.plain.size();
        for (const ImageTarget& t : image.targets)
            for (const ImageElement& e : t.elements) nBytes += e.data.size();
        if ((image.bDfuSe ? nBytes - image.plain.size() : image.plain.size()) == 0)
            throw Stop{Outcome::Refused, "The file holds no firmware to download."};
        session.ReadDescriptors();
        r.device = session.m_device;
        if (session.m_device.bRuntimeMode)
            throw Stop{Outcome::NotFound, "The device is running its application, not DFU; "
                                          "it must be switched to DFU mode first."};
        std::string why;
        if (CheckFit(session.m_device, image, why) != Outcome::Done) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        if (image.bDfuSe) session.DownloadDfuSe(image, r.bReadBack);
        else session.DownloadPlain(image, r.bReadBack);
    } catch (const Stop& stop) {
        r.device = session.m_device;
        return Finish(r, stop);
    }
    r.eOutcome = Outcome::Done;
    r.strMessage = r.bReadBack ? "The firmware was downloaded, read back and found equal."
                               : "The firmware was downloaded.";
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
