// Reading: the read-back of a download, the copy of what it erases, a
// reading of the whole device and a comparison with a file.
#include "wizard/core/host_session.h"

#include <algorithm>

namespace quenwick::host {

// How a reason for not keeping ends: the words the person reads, whatever the reason.
std::string NotKeptMessage(std::string strReason) {
    while (!strReason.empty() && (strReason.back() == '.' || strReason.back() == ' ')) strReason.pop_back();
    return strReason + ", so what the device holds could not be kept; nothing was changed.";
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

}  // namespace quenwick::host
