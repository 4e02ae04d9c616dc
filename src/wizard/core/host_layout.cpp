// What the device is (its descriptors and memory layout) and whether a file
// fits it, before anything on it changes.
#include "wizard/core/host_session.h"

#include <algorithm>
#include <map>

namespace quenwick::host {

// Sends a standard GET_DESCRIPTOR request and returns what came back. A stall on an optional
// descriptor (bRequired false) gives an empty vector; a stall on a required one ends the run with
// DoesNotFit; any other failed transfer ends it through LinkStop.
std::vector<uint8_t> Session::GetDescriptor(uint8_t type, uint8_t index, uint16_t langid, uint16_t wLength,
                                            bool bRequired) {
    // The buffer is exactly wLength bytes, so no answer can hold more than was asked for.
    std::vector<uint8_t> buffer(wLength);
    size_t n = 0;
    // 0x80 is device-to-host, standard, to the device; request 6 is GET_DESCRIPTOR. wValue carries
    // the type in its high byte and the index in its low one: the configuration descriptor 0 is
    // 0x0200. wIndex carries the language ID, which only string descriptors use.
    TransferStatus e = Send(0x80, 6, static_cast<uint16_t>((type << 8) | index), langid, buffer.data(), wLength, n);
    // Strings and the language list may be missing; these callers treat a stall as "none".
    if (e == TransferStatus::Stalled && !bRequired) return {};
    if (e == TransferStatus::Stalled)
        throw Stop{Outcome::DoesNotFit, "The device refused to give its " +
                                            std::string(type == 1 ? "device" : "configuration") +
                                            " descriptor, so it cannot be identified as a DFU device."};
    if (e != TransferStatus::Ok) throw LinkStop(e, "a descriptor request");
    // Trims to the bytes actually received; the min keeps a reported length above wLength from
    // growing the buffer.
    buffer.resize(std::min(n, buffer.size()));
    return buffer;
}

// Reads a string descriptor and turns its UTF-16LE code units into ASCII. Index 0 means the device
// has no such string, so nothing is asked for.
std::string Session::GetString(uint8_t index, uint16_t langid) {
    if (index == 0) return {};
    std::vector<uint8_t> d = GetDescriptor(3, index, langid, 255, false);
    // Anything shorter than a header, or not of type 3 (string), is read as no string.
    if (d.size() < 2 || d[1] != 3) return {};
    // The text ends at the smaller of the bytes received and the descriptor's own bLength.
    size_t n = std::min<size_t>(d.size(), d[0]);
    std::string s;
    // Stops before a lone trailing byte: with bLength 7, units at 2 and 4 are read and byte 6 is
    // dropped.
    for (size_t i = 2; i + 1 < n; i += 2) {
        unsigned c = d[i] | (d[i + 1] << 8);
        // Each unit outside printable ASCII becomes one '?', so a character that needs a surrogate
        // pair shows as two.
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return s;
}

// The DFU interface's alternate settings (number, name's string index) and
// its functional descriptor: the class descriptor that follows that
// interface's descriptor before the next interface begins. A class
// descriptor of another interface (a HID descriptor is also 0x21) is not it.
void Session::WalkConfiguration(const std::vector<uint8_t>& cfg, std::vector<std::pair<uint8_t, uint8_t>>& alts) {
    // bFound: a DFU interface was seen; bInDfu: the descriptors now being walked belong to that
    // interface; bFunctional: its functional descriptor was already taken, so only the first one
    // counts.
    bool bFound = false, bInDfu = false, bFunctional = false;
    // Needs at least bLength and bDescriptorType to be present before reading them.
    for (size_t i = 0; i + 2 <= cfg.size();) {
        uint8_t len = cfg[i], type = cfg[i + 1];
        // A bLength under 2 would never advance, and one that runs past the buffer cannot be read;
        // either ends the walk, keeping what was found so far.
        if (len < 2 || i + len > cfg.size()) break;
        if (type == 4) {
            // Each interface descriptor, DFU or not, closes the one before, so a 0x21 class
            // descriptor after another interface is never taken as DFU's.
            bInDfu = false;
            if (len >= 9) {
                uint8_t cls = cfg[i + 5], sub = cfg[i + 6], proto = cfg[i + 7];
                // Class 0xFE with subclass 1 is DFU; protocol 1 is run-time mode and 2 is DFU
                // mode.
                bool bDfu = cls == 0xFE && sub == 1 && (proto == 1 || proto == 2);
                // The first DFU interface found is the one used; its other
                // alternate settings follow it.
                if (bDfu && (!bFound || cfg[i + 2] == m_device.nInterface)) {
                    bFound = bInDfu = true;
                    m_device.nInterface = cfg[i + 2];
                    m_device.bRuntimeMode = proto == 1;
                    // Keeps bAlternateSetting with iInterface, the string index of its name, for
                    // ReadDescriptors to fetch.
                    alts.push_back({cfg[i + 3], cfg[i + 8]});
                }
            }
        } else if (type == 0x21 && len >= 7 && bInDfu && !bFunctional) {
            bFunctional = true;
            m_device.nAttributes = cfg[i + 2];
            // wDetachTimeOut and wTransferSize are little-endian 16-bit fields.
            m_device.nDetachTimeout = static_cast<uint16_t>(cfg[i + 3] | (cfg[i + 4] << 8));
            m_device.nTransferSize = static_cast<uint16_t>(cfg[i + 5] | (cfg[i + 6] << 8));
            // A descriptor shorter than 9 bytes carries no bcdDFUVersion; it is taken as 0x0100,
            // plain DFU.
            m_device.nDfuVersion = len >= 9 ? static_cast<uint16_t>(cfg[i + 7] | (cfg[i + 8] << 8)) : 0x0100;
        }
        i += len;
    }
    // Both checks come only after the whole configuration is walked, since the functional
    // descriptor may follow several alternate settings.
    if (!bFound) throw Stop{Outcome::DoesNotFit, "The device has no DFU interface."};
    if (!bFunctional) throw Stop{Outcome::DoesNotFit, "The device's DFU interface has no DFU functional descriptor."};
}

// Fills m_device in order: the device descriptor, the configuration (its 9-byte header first, to
// learn its full length), the language, then the manufacturer, product, serial and
// alternate-setting names. WalkConfiguration must run before the strings, as it yields the name
// indexes.
void Session::ReadDescriptors() {
    std::vector<uint8_t> dev = GetDescriptor(1, 0, 0, 18, true);
    if (dev.size() < 18 || dev[1] != 1)
        throw Stop{Outcome::DoesNotFit, "The device's device descriptor is malformed, so it cannot be identified."};
    // idVendor, idProduct and bcdDevice sit at offsets 8, 10 and 12, each little-endian.
    m_device.nVendor = static_cast<uint16_t>(dev[8] | (dev[9] << 8));
    m_device.nProduct = static_cast<uint16_t>(dev[10] | (dev[11] << 8));
    m_device.nRelease = static_cast<uint16_t>(dev[12] | (dev[13] << 8));

    std::vector<uint8_t> head = GetDescriptor(2, 0, 0, 9, true);
    if (head.size() < 9 || head[1] != 2)
        throw Stop{Outcome::DoesNotFit, "The device's configuration descriptor is malformed, so it cannot be identified."};
    // wTotalLength: the configuration with all its interface and class descriptors, e.g. 0x0029
    // asks for 41 bytes next.
    uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
    // A total of 9 or less means the header is all there is; WalkConfiguration then finds no
    // interface and refuses.
    std::vector<uint8_t> cfg = total > 9 ? GetDescriptor(2, 0, 0, total, true) : head;
    std::vector<std::pair<uint8_t, uint8_t>> alts;
    WalkConfiguration(cfg, alts);

    // US English is used when the device gives no language list.
    uint16_t langid = 0x0409;
    std::vector<uint8_t> langs = GetDescriptor(3, 0, 0, 255, false);
    // String descriptor 0 lists language IDs; the first is used for every string.
    if (langs.size() >= 4 && langs[1] == 3) langid = static_cast<uint16_t>(langs[2] | (langs[3] << 8));
    m_nLangId = langid;
    // iManufacturer, iProduct and iSerialNumber are at offsets 14, 15 and 16; an index of 0 gives
    // an empty string.
    m_device.strManufacturer = GetString(dev[14], langid);
    m_device.strProduct = GetString(dev[15], langid);
    m_device.strSerial = GetString(dev[16], langid);
    for (const auto& [nAlternate, iName] : alts) {
        AlternateSetting alt;
        alt.nAlternate = nAlternate;
        alt.strName = GetString(iName, langid);
        // The result is not needed: a name that is no layout leaves bMemoryDescribed false and
        // memory empty.
        ParseMemoryLayout(alt.strName, alt);
        // alternateNames is filled in step with alternates, so both have the same order and
        // length.
        m_device.alternateNames.push_back(alt.strName);
        m_device.alternates.push_back(std::move(alt));
    }
}

// The first segment, in layout order, whose half-open range [nStart, End()) holds pos; null in a
// gap or past the memory.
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
                  std::string& strWhy, size_t nLimit) {
    // end is 64-bit, so an element reaching past 4 GiB is not wrapped to a small address.
    uint64_t pos = address, end = uint64_t(address) + n;
    while (pos < end) {
        const MemorySegment* seg = SegmentAt(alt, pos);
        if (!seg) {
            strWhy = "its byte at " + Hex8(static_cast<uint32_t>(pos)) + " lies outside the memory the device describes";
            return false;
        }
        // Rounds pos down to its page's start: with a segment at 0x08000000 of 0x800-byte pages,
        // pos 0x08001234 gives 0x08001000.
        uint64_t page = seg->nStart + (pos - seg->nStart) / seg->nPageSize * seg->nPageSize;
        // Access bit 1 (erasable) and bit 2 (writable) must both be set; readability is not needed
        // to download.
        if ((seg->nAccess & 6) != 6) {
            strWhy = "the page at " + Hex8(static_cast<uint32_t>(page)) + " is not erasable and writable";
            return false;
        }
        // Checked before each push, so pages never holds more than nLimit entries.
        if (pages.size() >= nLimit) {
            strWhy = "it would take more than " + std::to_string(nLimit) + " erase commands";
            return false;
        }
        pages.push_back(static_cast<uint32_t>(page));
        // Continues at the next page, which may lie in the following segment or in a gap.
        pos = page + seg->nPageSize;
    }
    return true;
}

// The first alternate setting with that number, or null.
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
        // A gap in the layout or a segment without bit 0 (readable) ends the scan at that byte.
        if (!seg || !(seg->nAccess & 1)) return pos;
        // Access is given per segment, so the rest of this segment is skipped at once; pos may
        // pass end, and end is still returned.
        pos = seg->End();
    }
    return end;
}

// True when no byte of the range is unreadable; an empty range is always readable.
bool Readable(const AlternateSetting& alt, uint64_t address, uint64_t n) {
    return FirstUnreadable(alt, address, n) == address + n;
}

// Adds [start, start + size) to runs, joining it to the last run when it
// follows it in the same memory.
void AddToRuns(std::vector<MemoryRun>& runs, uint8_t nAlternate, uint32_t nStart, uint64_t nSize) {
    // Only a run that starts exactly where the last ends, in the same alternate, is joined: {1,
    // 0x08000000, 0x800} and then 0x08000800 of 0x800 become one run of 0x1000. Callers add in
    // ascending order so neighbours meet.
    if (!runs.empty() && runs.back().nAlternate == nAlternate &&
        uint64_t(runs.back().nStart) + runs.back().nSize == nStart)
        runs.back().nSize += nSize;
    else
        runs.push_back({nAlternate, nStart, nSize});
}

// The pages a download of the image erases (as CheckFit passed them), whole,
// by alternate setting and address, adjacent ones joined.
std::vector<MemoryRun> ErasedRuns(const DeviceReport& device, const FirmwareImage& image) {
    // The map holds each page once however many elements touch it, and keeps them sorted by
    // alternate and then address, the order AddToRuns joins in.
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> pages;  // (alternate, start) -> size
    for (const ImageTarget& t : image.targets) {
        const AlternateSetting* alt = FindAlternate(device, t.nAlternate);
        if (!alt) continue;
        for (const ImageElement& e : t.elements) {
            std::vector<uint32_t> starts;
            std::string why;
            TouchedPages(*alt, e.nAddress, e.data.size(), starts, why);
            // Each start came from a segment, so SegmentAt finds it again; the page's size makes
            // the whole page part of the run.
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
    // Sorting pointers gives runs by alternate number whatever order the configuration listed them
    // in.
    std::sort(alts.begin(), alts.end(), [](auto* a, auto* b) { return a->nAlternate < b->nAlternate; });
    std::vector<MemoryRun> runs;
    for (const AlternateSetting* a : alts) {
        std::vector<MemorySegment> segs;
        for (const MemorySegment& m : a->memory)
            if (m.nAccess & 1) segs.push_back(m);
        // Sorted by start so reach can skip bytes named twice.
        std::sort(segs.begin(), segs.end(), [](auto& x, auto& y) { return x.nStart < y.nStart; });
        uint64_t reach = 0;  // a layout may name a range twice: each byte is read once
        for (const MemorySegment& m : segs) {
            // Starts past what earlier segments covered: after [0x0, 0x1000), a segment [0x800,
            // 0x1800) adds only 0x800 bytes from 0x1000.
            uint64_t from = std::max<uint64_t>(m.nStart, reach);
            // A segment lying wholly inside earlier ones adds nothing.
            if (from >= m.End()) continue;
            AddToRuns(runs, a->nAlternate, static_cast<uint32_t>(from), m.End() - from);
            reach = m.End();
        }
    }
    return runs;
}

// Runs of memory to be read into one file: no more than a file holds.
bool CheckRunsFit(const std::vector<MemoryRun>& runs, std::string& strWhy) {
    // Totals the bytes and counts the distinct alternates; the limits are kReadLimit and 255
    // targets.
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

std::string DescribeDevice(const DeviceReport& d) {
    return "vendor " + Hex4(d.nVendor) + ", product " + Hex4(d.nProduct);
}

// E.g. alternate 0 named Flash gives: target 0 ("Flash").
std::string TargetName(const ImageTarget& t) {
    return "target " + std::to_string(t.nAlternate) + (t.strName.empty() ? "" : " (\"" + t.strName + "\")");
}

namespace {

std::string VendorProductMismatch(const DeviceReport& device, const FirmwareImage& image) {
    std::string s = "The file is for vendor " + Hex4(image.nVendor) + ", product " + Hex4(image.nProduct) +
                    ", but the device is " + DescribeDevice(device) + ".";
    // The hint is added only when the file's product is 0x0000 and the device's is not; the first
    // two characters of Hex4's text are dropped for dfu-suffix's arguments.
    if (image.nProduct == 0x0000 && device.nProduct != 0x0000)
        s += " A product ID of 0x0000 usually means that the file's maker did not set it. If the file is meant for "
             "this device, set it with dfu-suffix: dfu-suffix --delete FILE, then dfu-suffix --vid " +
             Hex4(device.nVendor).substr(2) + " --pid " + Hex4(device.nProduct).substr(2) + " --add FILE.";
    return s;
}

// What a download and a comparison both need: the IDs, a transfer size, and
// the same kind of DFU in the file and the device.
bool CheckKind(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    // 0xFFFF in the file matches any device value, separately for vendor and product.
    if ((image.nVendor != 0xFFFF && image.nVendor != device.nVendor) ||
        (image.nProduct != 0xFFFF && image.nProduct != device.nProduct)) {
        strWhy = VendorProductMismatch(device, image);
        return false;
    }
    if (device.nTransferSize == 0) {
        strWhy = "The device gives a transfer size of 0 bytes, so nothing can be sent to it.";
        return false;
    }
    // The device is DfuSe when its bcdDFUVersion is 0x011A; the file must be of the same kind.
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
        // A missing alternate and one whose name gave no layout are refused alike; the sentence
        // says which.
        if (!alt || !alt->bMemoryDescribed) {
            strWhy = "The device " + std::string(alt ? "does not describe the memory of" : "has no") +
                     " alternate setting " + std::to_string(t.nAlternate) + ", so the file's " + TargetName(t) +
                     " cannot be compared with it.";
            return false;
        }
        for (const ImageElement& e : t.elements) {
            uint64_t at = FirstUnreadable(*alt, e.nAddress, e.data.size());
            // The element is wholly readable when the first unreadable byte is its end; an empty
            // element passes.
            if (at == e.nAddress + uint64_t(e.data.size())) continue;
            strWhy = "The device cannot give back its memory at " + Hex8(static_cast<uint32_t>(at)) +
                     ", where the file's element at " + Hex8(e.nAddress) + " (" + TargetName(t) +
                     ") has data, so it cannot be compared there.";
            return false;
        }
    }
    return true;
}

}  // namespace

// A plain download goes to one memory: the one chosen, or the only one.
bool CheckPlainAlternate(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    // A chosen number above 0xFF is refused before the cast, which would otherwise turn 256 into
    // alternate 0.
    if (image.nPlainAlternate >= 0) {
        if (image.nPlainAlternate <= 0xFF && FindAlternate(device, static_cast<uint8_t>(image.nPlainAlternate)))
            return true;
        strWhy = "The device has no memory numbered " + std::to_string(image.nPlainAlternate) + " (alternate setting).";
        return false;
    }
    // With no alternates or one, the download needs no choice.
    if (device.alternates.size() <= 1) return true;
    strWhy = "The device has " + std::to_string(device.alternates.size()) + " memories to write to:";
    for (size_t i = 0; i < device.alternates.size(); ++i) {
        const AlternateSetting& a = device.alternates[i];
        // Lists each memory, e.g. ` 0 "Flash", 1 "Option Bytes"`.
        strWhy += (i ? ", " : " ") + std::to_string(a.nAlternate) + " \"" + a.strName + "\"";
    }
    strWhy += ". Choose the one this file is for; nothing is written until one is chosen.";
    return false;
}

// Whether the device can be compared with the image: Done, or DoesNotFit
// with the reason.
Outcome CheckReadFit(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    // Cleared so a Done result always comes with an empty strWhy.
    strWhy.clear();
    if (!CheckKind(device, image, strWhy)) return Outcome::DoesNotFit;
    if (!device.CanUpload()) {
        strWhy = "The device cannot give its memory back (it does not upload), so it cannot be compared with the file.";
        return Outcome::DoesNotFit;
    }
    // A DfuSe file is checked element by element; a plain one only needs its memory settled.
    bool bFits = image.bDfuSe ? CheckReadableLayout(device, image, strWhy) : CheckPlainAlternate(device, image, strWhy);
    return bFits ? Outcome::Done : Outcome::DoesNotFit;
}

}  // namespace quenwick::host

namespace quenwick {

using namespace host;

// Example: "@Internal Flash  /0x08000000/04*016Kg,01*064Kg" gives the name "Internal Flash" and
// two segments: 4 pages of 16384 bytes from 0x08000000, then 1 page of 65536 bytes from
// 0x08010000, both with access 7.
bool ParseMemoryLayout(const std::string& s, AlternateSetting& alt) {
    // Reset first, so a false result always leaves alt with no layout.
    alt.bMemoryDescribed = false;
    alt.memory.clear();
    alt.strMemoryName.clear();
    if (s.empty() || s[0] != '@') return false;
    size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    // The name runs from after '@' to the first '/', trailing spaces cut.
    std::string name = s.substr(1, slash - 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::vector<MemorySegment> memory;
    size_t i = slash;
    // Reads digits at i in the base, advancing i; false when there are none or the value passes 32
    // bits.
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
    // Each '/' opens an address block; a name may hold several, each with its own start.
    while (i < s.size() && s[i] == '/') {
        ++i;
        if (s.compare(i, 2, "0x") != 0 && s.compare(i, 2, "0X") != 0) return false;
        i += 2;
        uint64_t start = 0;
        if (!digits(start, 16) || i >= s.size() || s[i] != '/') return false;
        ++i;
        // pos is where the next segment of this block starts: segments follow one another without
        // gaps.
        uint64_t pos = start;
        for (;;) {
            uint64_t count = 0, size = 0;
            if (!digits(count, 10) || i >= s.size() || s[i] != '*') return false;
            ++i;
            if (!digits(size, 10) || i >= s.size()) return false;
            char unit = s[i];
            // An optional unit: K and M multiply the size, ' ' and B are bytes. Without one, the
            // next character is taken as the kind at once, as in "4*128a".
            if (unit == 'K') size *= 1024, ++i;
            else if (unit == 'M') size *= 1024 * 1024, ++i;
            else if (unit == ' ' || unit == 'B') ++i;
            if (i >= s.size()) return false;
            char kind = s[i];
            // Kinds a to g, case folded, map to access bits 1 to 7: a readable, b erasable, c
            // both, up to g readable, erasable and writable.
            if (kind >= 'A' && kind <= 'G') kind = static_cast<char>(kind - 'A' + 'a');
            if (kind < 'a' || kind > 'g') return false;
            ++i;
            // Zero counts or sizes are refused, and a block must end by 4 GiB. Count and size are
            // each under 2^32, so count * size cannot overflow 64 bits.
            if (count == 0 || size == 0 || size > 0xFFFFFFFFull || pos + count * size > 0x100000000ull) return false;
            memory.push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(count), static_cast<uint32_t>(size),
                              static_cast<uint8_t>(kind - 'a' + 1)});
            pos += count * size;
            // A comma adds another segment to the same block.
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
    }
    while (i < s.size() && s[i] == ' ') ++i;
    // Only trailing spaces may follow; anything else, or no segment at all, leaves alt cleared.
    if (i != s.size() || memory.empty()) return false;
    alt.strMemoryName = name;
    alt.memory = std::move(memory);
    alt.bMemoryDescribed = true;
    return true;
}

namespace {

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
    // Comparing each start with the furthest end so far catches an overlap with any earlier span:
    // [0,100), [10,20), [50,60) report 50 against [0,100).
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
        // A new alternate starts its own reach.
        if (!pReach || pReach->nAlternate != s.nAlternate || s.nEnd > pReach->nEnd) pReach = &s;
    }
    return true;
}

// Each target has a described memory its elements fit, and the pages to
// erase (each once) stay within kEraseLimit.
bool CheckDfuSeLayout(const DeviceReport& device, const FirmwareImage& image, std::string& strWhy) {
    // A page touched by several elements is counted once, so the limit applies to distinct erases.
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

// Checked in order: IDs, transfer size and kind, the download bit, then DfuSe overlaps before
// layout (so a layout error is not reported for an overlapping file), or plain the memory choice.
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

// Counts distinct pages as CheckDfuSeLayout does, but any failure gives 0. An alternate with no
// described memory has no segments, so a non-empty element there also gives 0.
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
    // A plain device keeps whatever it gives back, so there is no layout to check.
    if (!image.bDfuSe) return true;
    std::vector<MemoryRun> runs = ErasedRuns(device, image);
    for (const MemoryRun& run : runs) {
        // ErasedRuns makes runs only for alternates it found, so the pointer is never null here.
        const AlternateSetting& alt = *FindAlternate(device, run.nAlternate);
        uint64_t at = FirstUnreadable(alt, run.nStart, run.nSize);
        if (at == run.nStart + run.nSize) continue;
        strWhy = "The device cannot give back its memory \"" + alt.strMemoryName + "\" (alternate setting " +
                 std::to_string(run.nAlternate) + ") at " + Hex8(static_cast<uint32_t>(at)) +
                 ", which the download erases.";
        return false;
    }
    // The run totals must also fit one file, or the copy could not be put back.
    if (!CheckRunsFit(runs, strWhy)) {
        strWhy += ".";
        return false;
    }
    return true;
}

// Plain counts the firmware without its suffix; DfuSe sums element data only, with no prefix or
// element headers.
uint64_t ImageBytes(const FirmwareImage& image) {
    if (!image.bDfuSe) return image.plain.size();
    uint64_t n = 0;
    for (const ImageTarget& t : image.targets)
        for (const ImageElement& e : t.elements) n += e.data.size();
    return n;
}

}  // namespace quenwick
