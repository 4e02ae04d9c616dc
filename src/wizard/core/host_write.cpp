// Writing: the pages erased, the blocks sent where the device puts them, and
// the end of a download (manifestation, or leaving DFU mode).
#include "wizard/core/host_session.h"

#include <algorithm>

namespace quenwick::host {
namespace {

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

}  // namespace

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

}  // namespace quenwick::host
