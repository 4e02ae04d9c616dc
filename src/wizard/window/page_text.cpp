/*
 * Builds the text of each wizard page from the file facts, device report, progress or result it is
 * given, as wide strings with CRLF line breaks and a tab between label and value. The helpers in
 * the unnamed namespaces format numbers (four- and eight-digit hex, BCD releases, page sizes) and
 * phrases for the public functions. DescribeDevice is the first part of both FitText and
 * SaveFitText, and ShareOfTheWhole adds the bar's share to DescribeProgress. Advice and
 * ResultHeading choose their words by task first and by outcome second.
 */
#include "wizard/window/page_text.h"

#include <algorithm>
#include <cwchar>

#include "base/text.h"
#include "wizard/shared/words.h"

namespace quenwick {
namespace {

// Masks to the low 16 bits before formatting, so a wider value such as 0x12345 is shown from
// 0x2345.
std::wstring Hex4(unsigned n) { return HexText(n & 0xFFFF, 4); }
std::wstring Hex8(uint32_t n) { return HexText(n, 8); }
// The high byte in hex, a dot, then the low byte as two hex digits: 0x0210 gives "2.10" and 0x011A
// gives "1.1a". The longest result, "ff.ff", fits the 16-character buffer.
std::wstring Bcd(uint16_t n) {
    wchar_t s[16];
    swprintf(s, 16, L"%x.%02x", n >> 8, n & 0xFF);
    return s;
}
// Page sizes as the device gives them: whole KiB or MiB where they are.
std::wstring Size(uint64_t n) {
    // The n && test sends zero to Bytes rather than "0 MiB". MiB is tried first, so 1048576 gives
    // "1 MiB", not "1024 KiB". 2048 gives "2 KiB", and 1536, which is not whole KiB, goes to
    // Bytes.
    if (n && n % (1024 * 1024) == 0) return std::to_wstring(n / (1024 * 1024)) + L" MiB";
    if (n && n % 1024 == 0) return std::to_wstring(n / 1024) + L" KiB";
    return Bytes(n);
}

}  // namespace

std::wstring FileName(const std::wstring& path) {
    // Cuts at the last backslash or slash. A path with neither is returned whole, and a path
    // ending in a separator gives an empty name.
    size_t n = path.find_last_of(L"\\/");
    return n == std::wstring::npos ? path : path.substr(n + 1);
}

// The file page's text: what the engine reports about a file it accepted.
std::wstring DescribeFile(const std::wstring& strPath, const FileFacts& facts, const FirmwareImage& image) {
    std::wstring s = L"Name:\t" + FileName(strPath) + L"\r\n";
    // Size, identifiers, release and description appear only when the facts are known; otherwise
    // the name is followed directly by the firmware line.
    if (facts.bKnown) {
        s += L"Size:\t" + Bytes(facts.nFileSize) + L"\r\n";
        // 0xFFFF in the vendor, product or release field is shown as "any" instead of a number.
        auto id = [](uint16_t n) { return n == 0xFFFF ? std::wstring(L"any") : Hex4(n); };
        s += L"Vendor:\t" + id(facts.nVendor) + L"\r\nProduct:\t" + id(facts.nProduct) + L"\r\nRelease:\t" +
             (facts.nRelease == 0xFFFF ? std::wstring(L"any") : Bcd(facts.nRelease)) + L"\r\n";
        s += L"Description:\t" + (facts.strDescription.empty() ? std::wstring(L"(none)") : facts.strDescription) +
             L"\r\n";
    }
    // A plain image is one line with its byte count and ends the text; only DfuSe images list
    // targets and elements.
    if (!image.bDfuSe) {
        s += L"Firmware:\tplain DFU, " + Bytes(image.plain.size()) + L"\r\n";
        return s;
    }
    // "target" is singular only for exactly one; zero targets reads "0 targets". The byte total
    // comes from ImageBytes over the whole image.
    s += L"Firmware:\tDfuSe image, " + std::to_wstring(image.targets.size()) +
         (image.targets.size() == 1 ? L" target, " : L" targets, ") + Bytes(ImageBytes(image)) + L"\r\n";
    for (size_t t = 0; t < image.targets.size(); ++t) {
        const ImageTarget& target = image.targets[t];
        // Targets are numbered from 1 for reading, while the alternate setting is shown as the
        // image stores it.
        s += L"\r\nTarget " + std::to_wstring(t + 1) + L" \"" + Utf16(target.strName) + L"\" (alternate setting " +
             std::to_wstring(target.nAlternate) + L"):\r\n";
        for (size_t e = 0; e < target.elements.size(); ++e) {
            const ImageElement& el = target.elements[e];
            // Elements are numbered from 1 within their target, with the start address as eight
            // hex digits.
            s += L"    element " + std::to_wstring(e + 1) + L": " + Bytes(el.data.size()) + L" at " + Hex8(el.nAddress) +
                 L"\r\n";
        }
    }
    return s;
}

namespace {

// Bits 1, 2 and 4 give readable, erasable and writable, always in that order and joined by commas:
// 5 gives "readable, writable". Other bits are ignored, and a value with none of the three gives
// "no access".
std::wstring AccessText(uint8_t n) {
    std::wstring s;
    if (n & 1) s += L"readable";
    if (n & 2) s += s.empty() ? L"erasable" : L", erasable";
    if (n & 4) s += s.empty() ? L"writable" : L", writable";
    return s.empty() ? L"no access" : s;
}

}  // namespace

std::wstring DescribeDevice(const DeviceReport& d) {
    // The parenthesised names appear only when at least one is present; with only a product name
    // the text reads "(Product)".
    std::wstring s = L"Found:\tvendor " + Hex4(d.nVendor) + L", product " + Hex4(d.nProduct);
    if (!d.strManufacturer.empty() || !d.strProduct.empty())
        s += L" (" + Utf16(d.strManufacturer) + (d.strManufacturer.empty() ? L"" : L" ") + Utf16(d.strProduct) + L")";
    s += L"\r\nRelease:\t" + Bcd(d.nRelease) + L"\r\nState:\t" +
         (d.bRuntimeMode ? L"running its application" : L"ready for an update") + L"\r\n";
    s += std::wstring(L"It can:\t") + (d.CanDownload() ? L"take new firmware" : L"not take new firmware") +
         (d.CanUpload() ? L", give its memory back to be checked" : L", not give its memory back") + L"\r\n";
    // An alternate without a memory description shows only its quoted name. A described one shows
    // its memory name and then one line per segment, such as "4 x 16 KiB at 08000000, readable,
    // erasable, writable".
    for (const AlternateSetting& a : d.alternates) {
        s += L"Memory " + std::to_wstring(a.nAlternate) + L":\t";
        if (!a.bMemoryDescribed) {
            s += L"\"" + Utf16(a.strName) + L"\"\r\n";
            continue;
        }
        s += Utf16(a.strMemoryName) + L"\r\n";
        for (const MemorySegment& m : a.memory)
            s += L"\t" + std::to_wstring(m.nPages) + L" x " + Size(m.nPageSize) + L" at " + Hex8(m.nStart) + L", " +
                 AccessText(m.nAccess) + L"\r\n";
    }
    // The protocol's own terms, for whoever needs them, after the rest.
    s += L"\r\nDetails:\r\nDFU:\tversion " + Bcd(d.nDfuVersion) + (d.IsDfuSe() ? L" (DfuSe)" : L"") +
         L", transfer size " + Bytes(d.nTransferSize) + L", attributes " + Hex4(d.nAttributes).substr(4) +
         (d.IsManifestationTolerant() ? L" (manifestation tolerant)" : L"") + L", interface " +
         std::to_wstring(d.nInterface) + L"\r\n";
    return s;
}

// What a person can do after a download that went through: never more than
// what was seen.
namespace {

// Used only for a download that ended Done. WaitsForReset and StaysInDfuMode share the restart
// sentence; every other end gets only the Finish step.
std::wstring DoneAdvice(const DownloadResult& r) {
    switch (r.eEnd) {
    case DeviceEnd::WaitsForReset:
    case DeviceEnd::StaysInDfuMode:
        return L"The device does not run the new firmware until it is restarted (see above). Press Finish to "
               L"close the wizard.";
    default:
        // The sentence above says what was written and whether it was read
        // back: the advice gives only the next step, not that again.
        return L"Press Finish to close the wizard.";
    }
}

// After a comparison or a save, which change nothing on the device: what
// to do next.
std::wstring ReadOnlyNextStep(const DownloadResult& r, Task eTask) {
    // For a comparison, ReadBackDiffers means the device holds something other than the file, so
    // the next step is to download it. NotFound and LinkFailed share the connection check, and
    // Refused asks for another file name.
    switch (r.eOutcome) {
    case Outcome::Done:
        return eTask == Task::Save ? L"Downloading the saved file puts back what the device holds now. Press "
                                     L"Finish to close the wizard."
                                   : L"Press Finish to close the wizard, or Back to choose the device again.";
    case Outcome::ReadBackDiffers: return L"Press Back and Download to write the file to it.";
    case Outcome::NotFound:
    case Outcome::LinkFailed:
        return L"Check that the device is plugged in and in update (DFU) mode, and the cable and the port; then "
               L"press Back and try again.";
    case Outcome::Refused: return L"Press Back and choose another file name.";
    default: return L"Press Back to try again.";
    }
}

}  // namespace

// The checks run in order: any task other than Download, then a skipped check, then the outcome.
// For example, a Compare ending ReadBackDiffers with bLeftInDfuMode false gives "Nothing on the
// device was changed. Press Back and Download to write the file to it."
std::wstring Advice(const DownloadResult& r, Task eTask) {
    // A board switched to DFU mode for a reading was changed in that: the
    // result says so and how to restart it.
    if (eTask != Task::Download)
        return (r.bLeftInDfuMode ? L"" : L"Nothing on the device was changed. ") + ReadOnlyNextStep(r, eTask);
    // The person skipped the check: written, and nothing more is known.
    if (r.bCheckSkipped) {
        // These are the same two ends that DoneAdvice treats as needing a restart.
        const bool bStays = r.eEnd == DeviceEnd::WaitsForReset || r.eEnd == DeviceEnd::StaysInDfuMode;
        return std::wstring(L"The firmware was written, but the check was skipped, so it is not known to be good. ") +
               (bStays ? L"The device stays in update (DFU) mode until it is restarted: unplug it and plug it in "
                         L"again. "
                       : L"") +
               L"Press Finish to close the wizard, or Back to compare the device with the file.";
    }
    // Every case in this switch returns its own sentence. Done goes to DoneAdvice, which depends
    // on how the device ends.
    switch (r.eOutcome) {
    case Outcome::Done: return DoneAdvice(r);
    case Outcome::Refused: return L"Choose a valid DFU file made for the device.";
    case Outcome::NotFound:
        return L"Check that the device is plugged in and that no other program uses the port, then press Back "
               L"and try again.";
    case Outcome::DoesNotFit:
        return L"Nothing on the device was changed. Use the firmware file made for this device.";
    case Outcome::DeviceFailed:
        return L"The device is waiting in DFU mode. Press Back and download again; if it fails again, the device "
               L"may need service from its maker.";
    case Outcome::LinkFailed:
        return L"Check the cable and the port, then press Back and download again. The device keeps waiting in "
               L"DFU mode.";
    case Outcome::ReadBackDiffers:
        return L"The device's memory does not hold the file. Press Back and download again; if it differs again, "
               L"the device may need service from its maker.";
    case Outcome::Cancelled:
        // bComplete tells apart a stop after every block was written from a stop partway, which
        // leaves the device without the new firmware.
        if (r.bComplete)
            return L"The firmware was written, but it was not checked. Press Finish to close the wizard, or Back "
                   L"to download again and let the check run.";
        return L"The device is left waiting in DFU mode without the new firmware. Press Back and download again "
               L"to finish.";
    case Outcome::NotKept:
        return L"Nothing on the device was changed. Free some disk space or check the folder of copies, then press "
               L"Back and download again; or go on without a copy from the device page.";
    case Outcome::NotConfirmed:
        return L"The firmware was written, but the device did not confirm it, so it is not known to be good. "
               L"Disconnect the device and reconnect it, then check that it runs the new firmware; if it does not, "
               L"press Back and download again.";
    }
    // Reached only for an outcome that no case above names; the page then shows no advice.
    return L"";
}

namespace {

// What a download of the image would change on the device.
std::wstring ChangeText(const DeviceReport& device, const FirmwareImage& image) {
    // A plain image goes to its nPlainAlternate when that is 0 or more. Otherwise it goes to the
    // device's first alternate, or to memory 0 when the device lists none.
    if (!image.bDfuSe) {
        int nAlt = image.nPlainAlternate >= 0 ? image.nPlainAlternate
                   : device.alternates.empty() ? 0 : device.alternates.front().nAlternate;
        return L"It will write " + Bytes(image.plain.size()) + L" to memory " + std::to_wstring(nAlt) +
               L", in place of its firmware.";
    }
    // The page count comes from PagesToErase for this device and image; "page" is singular only
    // for exactly one.
    size_t nPages = PagesToErase(device, image);
    return L"It will erase " + Grouped(nPages) + (nPages == 1 ? L" page" : L" pages") + L" and write " +
           Bytes(ImageBytes(image)) + L" in " + std::to_wstring(image.targets.size()) +
           (image.targets.size() == 1 ? L" memory." : L" memories.");
}

}  // namespace

std::wstring FitText(const DeviceReport& device, const FileFacts& facts, const FirmwareImage& image, Outcome eFit,
                     const std::string& strWhy) {
    // The device description always comes first, whether or not the device takes the file.
    std::wstring s = DescribeDevice(device) + L"\r\n";
    // The release the file is for beside the device's, and a word when it is older.
    if (facts.bKnown && facts.nRelease != 0xFFFF) {
        s += L"The file is release " + Bcd(facts.nRelease) + L"; the device reports release " + Bcd(device.nRelease) +
             L".";
        // Compares the raw BCD values as numbers, which orders releases correctly: 0x0109 ("1.09")
        // is less than 0x0110 ("1.10").
        if (facts.nRelease < device.nRelease) s += L" Warning: the file is older than what the device has.";
        s += L"\r\n";
    }
    // Any fit other than Done ends the text with strWhy, converted to UTF-16, and no change text.
    if (eFit != Outcome::Done)
        return s + L"It does not take this file: " + Utf16(strWhy) + L" Nothing on it was changed.";
    // Compare is suggested only when the device can upload, because a comparison reads the
    // device's memory back.
    return s + ChangeText(device, image) + L"\r\nIt takes this file: press Download to write it" +
           (device.CanUpload() ? L", or Compare to see whether it holds it already." : L".");
}

std::wstring ProbeFailedText(const std::wstring& strTargetName, const HostResult& probe, bool bTargetGiven) {
    // NotFound means the named target itself cannot be used; any other failure means something was
    // there but nothing usable answered. The final button named is "Ask again." for a target given
    // in advance and "Refresh." otherwise.
    return (probe.eOutcome == Outcome::NotFound ? strTargetName + L" cannot be used."
                                                : L"Nothing usable answered on " + strTargetName + L".") +
           L"\r\n" + Utf16(probe.strMessage) +
           L"\r\nCheck that the cable is plugged in at both ends, that this is the device's port, and that the "
           L"device is in update (DFU) mode; then press " +
           (bTargetGiven ? L"Ask again." : L"Refresh.");
}

namespace {

// The bar counts erasing, writing and checking together (an erased page
// weighing as kPageWork bytes), while the words count the stage at hand: so
// the words say what the bar measures and how far it stands.
std::wstring ShareOfTheWhole(const Progress& p, uint64_t nImage) {
    // A zero total returns no share, which also keeps the division below from dividing by zero.
    if (!p.nTotal) return L"";
    const bool bErase = p.nPagesToErase > 0;
    // Checking is inferred from the total: it is counted when nTotal exceeds the image bytes plus
    // the erase weight. For example, a 1000-byte image with no pages to erase and nTotal 2000
    // gives "writing and checking".
    const bool bCheck = p.nTotal > nImage + p.nPagesToErase * kPageWork;
    if (!bErase && !bCheck) return L"";  // the bar is the writing alone
    const wchar_t* pszParts = !bErase  ? L"writing and checking"
                              : bCheck ? L"erasing, writing and checking"
                                       : L"erasing and writing";
    // nDone is capped at nTotal so the percentage never exceeds 100; 500 of 2000 gives " (25% of
    // ...)".
    return L" (" + std::to_wstring(std::min(p.nDone, p.nTotal) * 100 / p.nTotal) + L"% of " + pszParts + L")";
}

}  // namespace

ProgressText DescribeProgress(const Progress& p, const FirmwareImage& image, const std::wstring& strFile) {
    // Each stage counted in its own unit; finishing has no count to give.
    const uint64_t nImage = ImageBytes(image);
    // The share is computed once from the whole-job counters and appended only to the erasing,
    // writing and checking lines.
    const std::wstring strShare = ShareOfTheWhole(p, nImage);
    ProgressText t;
    switch (p.eStage) {
    case Stage::Preparing: t.strStatus = L"Preparing..."; break;
    case Stage::Keeping:
        // The total is named only when it is known to exceed what was kept so far; otherwise the
        // count is followed by " bytes".
        t.strStatus = L"Keeping a copy of what the device holds: " + Grouped(p.nKept) +
                      (p.nKeepTotal > p.nKept ? L" of " + Bytes(p.nKeepTotal) : std::wstring(L" bytes"));
        break;
    case Stage::Erasing:
        t.strStatus = L"Erasing: page " + Grouped(p.nPagesErased) + L" of " + Grouped(p.nPagesToErase) + strShare;
        break;
    case Stage::Writing: t.strStatus = L"Writing: " + Grouped(p.nWritten) + L" of " + Bytes(nImage) + strShare; break;
    case Stage::ReadingBack:
        t.strStatus = L"Checking: " + Grouped(p.nChecked) + L" of " + Bytes(nImage) + strShare;
        break;
    case Stage::Finishing:
        t.strStatus = L"Finishing: the device stores and starts the firmware. This can take a while.";
        break;
    }
    // Target and element lines are used only for a DfuSe image with the target index in range; in
    // every other case the plain line with the file name is used.
    if (image.bDfuSe && p.nTarget < image.targets.size()) {
        const ImageTarget& target = image.targets[p.nTarget];
        t.strWhere = L"Target " + std::to_wstring(p.nTarget + 1) + L" of " + std::to_wstring(image.targets.size()) +
                     L", \"" + Utf16(target.strName) + L"\"";
        // The element part is added only when its index is within the current target.
        if (p.nElement < target.elements.size())
            t.strWhere += L": element " + std::to_wstring(p.nElement + 1) + L" of " +
                          std::to_wstring(target.elements.size()) + L", " +
                          Bytes(target.elements[p.nElement].data.size()) + L" at " +
                          Hex8(target.elements[p.nElement].nAddress);
    } else {
        t.strWhere = L"Firmware: " + Bytes(image.plain.size()) + L" from " + FileName(strFile);
    }
    return t;
}

std::wstring SaveFitText(const DeviceReport& device, Link eLink, bool& bCan) {
    // bCan is set before any text is chosen. It is false when the device cannot upload, or over a
    // serial link while the device runs its application. The three returns below follow those two
    // cases and success.
    bCan = device.CanUpload() && !(eLink == Link::Serial && device.bRuntimeMode);
    std::wstring s = DescribeDevice(device) + L"\r\n";
    if (!device.CanUpload())
        return s + L"It cannot give back what it holds (it does not support reading its memory), so nothing can "
                   L"be saved from it.";
    if (!bCan)
        return s + L"It is running its application, so it cannot give what it holds until it is in update (DFU) "
                   L"mode. Start it in update mode as its maker describes, then press Ask again.";
    return s + L"It can give what it holds: press Save to choose a new file for it. Nothing on the device is "
               L"changed.";
}

std::wstring JobHeading(Task eTask, const std::wstring& strTargetName) {
    switch (eTask) {
    case Task::Compare: return L"Comparing " + strTargetName + L" with the file...";
    case Task::Save: return L"Saving what " + strTargetName + L" holds...";
    // Any task other than Compare and Save, Download included, gets the download heading.
    default: return L"Downloading to " + strTargetName + L"...";
    }
}

ProgressText DescribeSaveProgress(const Progress& p, const std::wstring& strFile) {
    ProgressText t;
    // Every stage other than Preparing is shown as reading, counted with the same kept counters as
    // the download's Keeping stage.
    t.strStatus = p.eStage == Stage::Preparing ? std::wstring(L"Preparing...")
                  : L"Reading: " + Grouped(p.nKept) +
                        (p.nKeepTotal > p.nKept ? L" of " + Bytes(p.nKeepTotal) : std::wstring(L" bytes"));
    t.strWhere = L"Into " + FileName(strFile);
    return t;
}

std::wstring TimeLeftText(uint64_t nSeconds) {
    // Under 90 seconds the count is shown in seconds. From 90 it is rounded to the nearest minute:
    // 90 and 149 give 2 minutes, and 150 gives 3.
    if (nSeconds < 1) return L"Less than a second left";
    if (nSeconds == 1) return L"About 1 second left";
    if (nSeconds < 90) return L"About " + std::to_wstring(nSeconds) + L" seconds left";
    return L"About " + std::to_wstring((nSeconds + 30) / 60) + L" minutes left";
}

std::wstring ResultHeading(Outcome e, Task eTask, bool bCheckSkipped) {
    // A skipped check takes precedence only for a download; the other tasks then choose their
    // heading by outcome alone.
    if (bCheckSkipped && eTask == Task::Download) return L"Written, not checked";
    if (eTask == Task::Compare) {
        switch (e) {
        case Outcome::Done: return L"The device holds this file";
        case Outcome::ReadBackDiffers: return L"The device does not hold this file";
        case Outcome::Cancelled: return L"The comparison was cancelled";
        default: return L"The comparison failed";
        }
    }
    if (eTask == Task::Save) {
        switch (e) {
        case Outcome::Done: return L"What the device holds is saved";
        case Outcome::Cancelled: return L"The save was cancelled";
        default: return L"What the device holds could not be saved";
        }
    }
    switch (e) {
    case Outcome::Done: return L"The download is complete";
    case Outcome::Cancelled: return L"The download was cancelled";
    default: return L"The download failed";
    }
}

}  // namespace quenwick
