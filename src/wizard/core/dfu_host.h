// The DFU 1.1 and DfuSe host: reads what a device is, checks that a firmware
// image fits it, downloads the image and reads it back where the device can.
// Platform-free: it speaks to the device only through IControlTransfer and
// waits only through IClock. Every message is an English sentence meant for
// the person at the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wizard/core/control.h"

namespace quenwick {

struct ImageElement {
    uint32_t nAddress = 0;
    std::vector<uint8_t> data;
};
struct ImageTarget {
    uint8_t nAlternate = 0;
    std::string strName;
    std::vector<ImageElement> elements;
};
struct FirmwareImage {  // what the wizard downloads, built from the engine's report
    uint16_t nVendor = 0xFFFF, nProduct = 0xFFFF;  // 0xFFFF matches any
    uint16_t nRelease = 0xFFFF;  // the suffix's bcdDevice; not checked against the device
    bool bDfuSe = false;
    std::vector<uint8_t> plain;        // plain DFU: the file without its suffix
    // Plain DFU: the alternate setting (memory) it goes to; -1 when none was
    // chosen, which a device with one alternate setting needs no choice for.
    int nPlainAlternate = -1;
    std::vector<ImageTarget> targets;  // DfuSe: elements by target, file order
};

// The bytes the image puts on the device: plain DFU, its firmware; DfuSe,
// its elements' data.
uint64_t ImageBytes(const FirmwareImage& image);

// A download that would take more erase commands than this is refused: a
// layout of tiny pages would otherwise keep the wizard for hours.
constexpr size_t kEraseLimit = 65536;

// No more than this is read from a device into one file: the engine takes no
// larger file, so a copy that large could not be put back.
constexpr uint64_t kReadLimit = 256ull * 1024 * 1024;
// A plain device does not say how much memory it has: it ends a reading with
// a short block. One that has not ended it after this much is not giving its
// memory (plain DFU devices hold a few MiB at most), and reading on would
// take hours on a serial line: 8 MiB is 12 minutes at 115,200 baud.
constexpr uint64_t kPlainReadLimit = 8ull * 1024 * 1024;

// The exit codes of the wizard.
enum class Outcome {
    Done = 0,
    Refused = 1,
    NotFound = 2,
    DoesNotFit = 3,
    DeviceFailed = 4,
    LinkFailed = 5,
    ReadBackDiffers = 6,
    Cancelled = 7,
    NotConfirmed = 8,  // written, but the device fell silent where it should have confirmed it
    NotKept = 9,       // what the device holds could not be read or kept; nothing on it was changed
};

// Where a download that went through leaves the device.
enum class DeviceEnd {
    Ready,           // back in dfuIDLE: it confirmed the download
    Restarts,        // it goes on to run the new firmware by itself
    WaitsForReset,   // it waits in dfuMANIFEST-WAIT-RESET for a reset to run it
    StaysInDfuMode,  // nothing told it to start (no target on alternate setting 0)
};

// One run of pages of one alternate setting's memory, from its name
// "@Name/0xSTART/NN*SSSu,...": nPages pages of nPageSize bytes from nStart.
struct MemorySegment {
    uint32_t nStart = 0;
    uint32_t nPages = 0;
    uint32_t nPageSize = 0;
    uint8_t nAccess = 0;  // bit 0 readable, bit 1 erasable, bit 2 writable
    uint64_t End() const { return uint64_t(nStart) + uint64_t(nPages) * nPageSize; }
};
struct AlternateSetting {
    uint8_t nAlternate = 0;
    std::string strName;  // the whole string descriptor (ASCII; others as '?')
    bool bMemoryDescribed = false;  // the name parsed as a memory layout
    std::string strMemoryName;      // the part between '@' and the first '/'
    std::vector<MemorySegment> memory;
};

struct DeviceReport {
    uint16_t nVendor = 0, nProduct = 0, nRelease = 0;
    uint16_t nDfuVersion = 0;     // bcdDFUVersion; 0x011A: DfuSe
    uint16_t nTransferSize = 0;   // wTransferSize
    uint16_t nDetachTimeout = 0;  // wDetachTimeOut, ms
    uint8_t nAttributes = 0;      // bit 0 download, 1 upload, 2 manifestation tolerant, 3 will detach
    uint8_t nInterface = 0;       // the DFU interface's number
    bool bRuntimeMode = false;    // protocol 1: the device runs its application
    std::string strManufacturer, strProduct;
    std::string strSerial;  // its serial number string, empty when it has none
    std::vector<AlternateSetting> alternates;
    std::vector<std::string> alternateNames;  // the same names, for a list box

    bool IsDfuSe() const { return nDfuVersion == 0x011A; }
    bool CanDownload() const { return (nAttributes & 1) != 0; }
    bool CanUpload() const { return (nAttributes & 2) != 0; }
    bool IsManifestationTolerant() const { return (nAttributes & 4) != 0; }
    bool WillDetach() const { return (nAttributes & 8) != 0; }
};

// Keeping: reading what the device holds before anything is erased (or, for
// a reading of the whole device, all of it).
enum class Stage { Preparing, Erasing, Writing, ReadingBack, Finishing, Keeping };
struct Progress {
    // For the bar: the work done of all to be, in bytes, an erased page
    // counting as kPageWork bytes.
    uint64_t nDone = 0, nTotal = 0;
    // Each stage in its own unit: pages erased, bytes written, bytes read back.
    uint64_t nPagesErased = 0, nPagesToErase = 0;
    uint64_t nWritten = 0, nChecked = 0;
    size_t nTarget = 0, nElement = 0;  // indexes into FirmwareImage::targets / elements
    Stage eStage = Stage::Preparing;
    // Bytes read to be kept, of all to be; a plain device does not say how
    // much it holds, so there the total grows with what arrives.
    uint64_t nKept = 0, nKeepTotal = 0;
};
// An erase weighs on the bar like writing this many bytes: erasing is slow.
constexpr uint64_t kPageWork = 2048;

class IHostEvents : public ICancel {
public:
    virtual void OnProgress(const Progress&) {}
    // Asked between requests, and while a late answer is awaited; true ends
    // the download with ABORT, leaving the device in dfuIDLE. Not heard once
    // the firmware is written whole and the device finishes (nor while it
    // starts the firmware after a skipped check).
    bool IsCancelled() override { return false; }
    // A sentence for the person while the run waits on them (to unplug the
    // device and plug it in again, say).
    virtual void OnNotice(const std::string&) {}
};

struct HostResult {
    Outcome eOutcome = Outcome::Done;
    std::string strMessage;      // a sentence, English
    uint8_t nDeviceStatus = 0;   // bStatus of a failure the device reported
    bool bReadBack = false;      // the image was read back and is equal
    DeviceEnd eEnd = DeviceEnd::Ready;  // for Done
    bool bComplete = false;      // every block of the image was written (whatever came after)
    bool bChanged = false;       // something on the device was erased or written
    bool bKept = false;          // what the download erases was read and kept first
    // The person skipped the read-back of a written image (Cancelled): the
    // device was still finished and started as usual; eEnd says where it is.
    bool bCheckSkipped = false;
    DeviceReport device;
};

// Keeps what a download is about to erase, once it has been read and before
// the first erase. The wizard's Windows side writes it to a file and checks
// the file; the tests keep it in memory.
class IBackupKeeper {
public:
    virtual ~IBackupKeeper() = default;
    // backup: the memory as an image with the device's vendor, product and
    // release (DfuSe: one target per alternate setting, named as its layout,
    // one element per run of adjacent pages; plain: the firmware, and the
    // memory it came from in nPlainAlternate). device: the board it came
    // from. A plain device may give nothing back (an empty image): the keeper
    // says whether the download may go on without a copy. False, with the
    // reason in a sentence, when it could not be kept: nothing is erased.
    virtual bool Keep(const FirmwareImage& backup, const DeviceReport& device, std::string& strWhy) = 0;
};

// Reads the device's descriptors; changes nothing on it.
HostResult Probe(IControlTransfer& control, IClock& clock);

// Whether the image fits a probed device: Done, or DoesNotFit with the reason
// in strWhy (vendor/product, DFU or DfuSe, alternate settings, memory layout,
// elements that overlap, more pages to erase than kEraseLimit).
Outcome CheckFit(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy);

// How many pages a DfuSe download of the image erases on the device (each
// once); 0 for plain DFU or an image that does not fit.
size_t PagesToErase(const DeviceReport& device, const FirmwareImage& image);

// Whether what a download of the image erases can be read from the probed
// device first: false with the reason when the device does not upload or a
// page to be erased is not readable. A device may still refuse on the day;
// then the download stops with NotKept before anything is erased.
bool CanKeep(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy);

// Probes, checks the fit, then downloads (and reads back where the device
// can). With a keeper, what the download erases is read and kept first
// (DfuSe: the pages it erases, whole; plain: all the memory gives); when that
// cannot be done the run ends with NotKept and nothing on the device changed.
// A plain device that gives nothing back is handed to the keeper as an empty
// copy: the download goes on if the keeper takes it, and bKept stays false.
// Without a keeper nothing is read first.
HostResult Download(IControlTransfer& control, IClock& clock, const FirmwareImage& image,
                    IHostEvents& events, IBackupKeeper* pKeeper = nullptr);

// Reads the device's whole readable memory into memory, with its vendor,
// product and release: DfuSe every readable segment of every alternate
// setting (one target per alternate, one element per run of adjacent
// segments); plain all the memory gives (the alternate setting nPlainAlternate,
// or the only one). Changes nothing. NotKept when it cannot be read whole.
HostResult ReadDevice(IControlTransfer& control, IClock& clock, IHostEvents& events, FirmwareImage& memory,
                      int nPlainAlternate = -1);

// Reads the device where the image has data and compares, changing nothing:
// Done when equal, ReadBackDiffers with the first address (plain: byte) that
// differs, DoesNotFit when the device cannot be read there.
HostResult Verify(IControlTransfer& control, IClock& clock, const FirmwareImage& image, IHostEvents& events);

// Sends DFU_DETACH to a device in run-time mode (the USB side then resets it
// unless it will detach itself).
HostResult Detach(IControlTransfer& control, IClock& clock, const DeviceReport& device);

// The DFU status code in words, e.g. "errWRITE (3): the device could not write its memory".
std::string DescribeStatus(uint8_t nStatus);
// The DFU state's name, e.g. "dfuIDLE".
const char* StateName(uint8_t nState);

// Parses an alternate setting's name as a DfuSe memory layout; false when it
// is not one ("@Name/0xSTART/NN*SSSu,...").
bool ParseMemoryLayout(const std::string& strName, AlternateSetting& alternate);

}  // namespace quenwick
