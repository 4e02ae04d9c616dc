/*
 * Runs a download, upload or verify against a device on a serial port or over USB, and turns the
 * outcome into a sentence for the person. OpenTarget picks a SerialLink or a UsbLink behind the
 * Target interface; the Run functions open one, call it and shape the DownloadResult. A download
 * goes through DownloadKeeping, which hands the host a FileKeeper so the device's memory is copied
 * to disk before it is erased. RunDownload also wraps the events so each stage lands in a
 * DownloadRecord, which is written out as a log. Uploads read the device into a new, checked file,
 * and replace an existing file only by moving a sibling file over it.
 */
#include "wizard/download.h"

#include <windows.h>

#include <cwchar>

#include "base/text.h"
#include "wizard/backup_store.h"
#include "wizard/page_text.h"
#include "wizard/record.h"
#include "wizard/serial_port.h"
#include "wizard/usb_device.h"

namespace quenwick {

// The host's sentences are UTF-8; the window's, UTF-16.
std::wstring Widen(const std::string& s) { return Utf16(s); }
std::string Narrow(const std::wstring& w) { return Utf8(w); }

namespace {

// Stand-in until the host reports a skipped check itself: compiles with or
// without HostResult::bCheckSkipped (once it is there, a plain assignment).
template <class H>
void TakeCheckSkipped(const H& host, DownloadResult& result) {
    // The requires-expression is checked at compile time: when HostResult has no such member the
    // branch is discarded and the result is left as it was.
    if constexpr (requires { host.bCheckSkipped; }) result.bCheckSkipped = host.bCheckSkipped;
}

// Nothing on a serial line can restart the device: the person does.
DownloadResult FromSerialHost(const HostResult& host) {
    // The host's fields are copied into the result in order, with the UTF-8 message widened. Only
    // a finished download that leaves the device waiting for a reset gets the unplug sentence
    // appended.
    DownloadResult result{host.eOutcome, Widen(host.strMessage), host.bReadBack, host.eEnd, host.bComplete,
                          host.nDeviceStatus, host.bChanged};
    TakeCheckSkipped(host, result);
    if (host.eOutcome == Outcome::Done && host.eEnd == DeviceEnd::WaitsForReset)
        result.strMessage += L" Unplug the device and plug it in again to start the new firmware.";
    return result;
}

// Open must succeed before any other call, since the transfer works through m_port. OpenTarget
// makes sure of this and hands out the link only after Open succeeds.
class SerialLink : public Target {
public:
    bool Open(const std::wstring& strName, std::wstring& strError) { return m_port.Open(strName, strError); }
    HostResult Probe() override { return quenwick::Probe(m_transfer, m_clock); }
    DownloadResult Download(const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper) override {
        return FromSerialHost(quenwick::Download(m_transfer, m_clock, image, events, pKeeper));
    }
    DownloadResult Read(IHostEvents& events, FirmwareImage& memory) override {
        return FromSerialHost(ReadDevice(m_transfer, m_clock, events, memory));
    }
    DownloadResult Verify(const FirmwareImage& image, IHostEvents& events) override {
        return FromSerialHost(quenwick::Verify(m_transfer, m_clock, image, events));
    }

private:
    SystemClock m_clock;
    SerialPort m_port;
    // Declared after m_port and m_clock so both are built before the transfer binds to them;
    // members are constructed in declaration order.
    link::LinkTransfer m_transfer{m_port, m_clock};
};

// Keeps only the device's name, serial number and location, and passes them to each USB call,
// which finds the device itself.
class UsbLink : public Target {
public:
    explicit UsbLink(const UsbTarget& target) : m_target(target) {}
    HostResult Probe() override { return ProbeOverUsb(m_system, m_clock, m_target); }
    DownloadResult Download(const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper) override {
        return DownloadOverUsb(m_system, m_clock, m_target, image, events, pKeeper);
    }
    DownloadResult Read(IHostEvents& events, FirmwareImage& memory) override {
        return ReadOverUsb(m_system, m_clock, m_target, events, memory);
    }
    DownloadResult Verify(const FirmwareImage& image, IHostEvents& events) override {
        return VerifyOverUsb(m_system, m_clock, m_target, image, events);
    }

private:
    SystemClock m_clock;
    WinUsbSystem m_system;
    UsbTarget m_target;
};

// What the sentence of a download says of the copy of what it erased.
void TellOfCopy(const Request& request, const FileKeeper& keeper, DownloadResult& r) {
    const std::wstring& path = keeper.Path();
    if (!path.empty()) {
        // There are three sentences for a kept copy. After success it names the copy and how many
        // are kept. After a failure that changed the device it adds the command line that
        // downloads the copy back. After a failure that changed nothing it only names the copy.
        if (r.eOutcome == Outcome::Done)
            r.strMessage += L" What the device held before is kept in \"" + path + L"\" (the wizard keeps the last " +
                            std::to_wstring(kBackupsKept) + L" copies of each device).";
        else if (r.bChanged)
            r.strMessage += L" What the device held before is kept in \"" + path +
                            L"\". To put it back, download that file: " + DownloadCommandLine(request, path);
        else
            r.strMessage += L" What the device holds is kept in \"" + path + L"\".";
        return;
    }
    // Otherwise nothing was kept because there was nothing to keep (a plain
    // device that gave back nothing), or it could not be.
    if (r.eOutcome == Outcome::NotKept) {
        // A keeper that failed means the disk or the folder refused the copy; otherwise nothing is
        // said of the disk. Unattended runs also learn the switch that skips the copy.
        if (keeper.Failed())
            r.strMessage += L" Make room on the disk or let your account write to that folder, then try again.";
        if (request.bUnattended) r.strMessage += L" To download without keeping a copy, add /nobackup.";
    }
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

// A serial port is opened here, so a wrong name fails before anything is sent. A USB request only
// builds a UsbLink, and finding the device is left to its calls. Link::None leaves the switch and
// is refused with a sentence.
std::unique_ptr<Target> OpenTarget(const Request& request, DownloadResult& failure) {
    switch (request.eLink) {
    case Link::Serial: {
        auto serial = std::make_unique<SerialLink>();
        std::wstring strError;
        if (serial->Open(request.strTarget, strError)) return serial;
        failure = {Outcome::NotFound, strError};
        return nullptr;
    }
    case Link::Usb: return std::make_unique<UsbLink>(UsbTarget{request.strTarget, request.strSerial, request.strLocation});
    case Link::None: break;
    }
    failure = {Outcome::Refused, L"No port or device is named."};
    return nullptr;
}

namespace {

// Passes the download's events on, and notes each stage's start in the record.
class RecordingEvents : public IHostEvents {
public:
    RecordingEvents(IHostEvents& inner, DownloadRecord& record, IClock& clock)
        : m_inner(inner), m_record(record), m_clock(clock) {}
    // Every progress report stamps its stage in the record with the clock's time, then goes on
    // unchanged to the inner handler. Cancellation is asked only of the inner handler.
    void OnProgress(const Progress& p) override {
        m_record.Stage(p.eStage, m_clock.NowMs());
        m_inner.OnProgress(p);
    }
    bool IsCancelled() override { return m_inner.IsCancelled(); }

private:
    IHostEvents& m_inner;
    DownloadRecord& m_record;
    IClock& m_clock;
};

std::wstring Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t s[32];
    // Local time as YYYY-MM-DD HH:MM:SS, 19 characters, well within the 32 of the buffer.
    swprintf(s, 32, L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return s;
}

}  // namespace

namespace {

// The download with what it erases kept first (unless /nobackup): the copy
// named in the result and its sentence.
DownloadResult DownloadKeeping(const Request& request, Target& target, const FirmwareImage& image,
                               IHostEvents& events) {
    // With /nobackup no keeper is passed, so the host keeps nothing. The warning is added only
    // when the download failed after changing the device, the one case where a copy would have
    // mattered.
    if (request.bNoBackup) {
        DownloadResult r = target.Download(image, events, nullptr);
        if (r.eOutcome != Outcome::Done && r.bChanged)
            r.strMessage += L" No copy of what the device held was kept (/nobackup).";
        return r;
    }
    // The file being downloaded may itself be an old copy: it is never pruned.
    FileKeeper keeper(L"", request.strFile);
    // The empty folder lets the keeper choose the backup folder when it first keeps a copy;
    // request.strFile is the name spared from pruning. keeper.Path() stays empty when no copy was
    // written, which TellOfCopy and RunDownload both test.
    DownloadResult r = target.Download(image, events, &keeper);
    r.strBackup = keeper.Path();
    TellOfCopy(request, keeper, r);
    return r;
}

}  // namespace

// The record begins before the target is opened, so a port that cannot be opened still gets a
// record and a log with its failure. The log is written whatever the outcome, and strLogPath holds
// what WriteDownloadLog returns.
DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events,
                           const FileFacts& facts) {
    SystemClock clock;
    DownloadRecord record;
    record.Begin(request.strFile, facts, image,
                 TargetName(request.eLink, request.strTarget, request.strSerial, request.strLocation), Now(),
                 clock.NowMs());
    RecordingEvents recording(events, record, clock);
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    // Without a target, the failure OpenTarget filled in stands as the result and no device is
    // touched.
    DownloadResult result = target ? DownloadKeeping(request, *target, image, recording) : failure;
    if (!result.strBackup.empty()) record.Note(L"Copy of what the device held: " + result.strBackup);
    record.End(result.eOutcome, result.strMessage, result.nDeviceStatus, clock.NowMs());
    result.strRecord = record.Text();
    result.strLogPath = WriteDownloadLog(result.strRecord);
    return result;
}

namespace {

// The device's memory written to strWrite and checked; the sentence names
// strNamed, where it is moved once it is (over the file there, which the
// person agreed to replace).
DownloadResult UploadInto(const Request& request, const std::wstring& strWrite, const std::wstring& strNamed,
                          IHostEvents& events) {
    // Nothing is written when the read fails: its result, sentence and all, is returned as the
    // host made it.
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    if (!target) return failure;
    FirmwareImage memory;
    DownloadResult r = target->Read(events, memory);
    if (r.eOutcome != Outcome::Done) return r;
    std::wstring error;
    // WriteMemoryFile never writes over a file and deletes one that does not read back the same.
    // So after it, strWrite is either whole and checked or absent.
    r.eOutcome = WriteMemoryFile(strWrite, memory, error);
    // Only a separate strWrite is moved: MOVEFILE_REPLACE_EXISTING puts it over the old file in
    // one step. If the move fails, the new file is deleted and the old one stays as it was.
    if (r.eOutcome == Outcome::Done && strWrite != strNamed &&
        !MoveFileExW(strWrite.c_str(), strNamed.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = L"The file " + strNamed + L" could not be replaced (" + SystemText(GetLastError()) + L")";
        DeleteFileW(strWrite.c_str());
        r.eOutcome = Outcome::NotKept;
    }
    if (r.eOutcome == Outcome::NotKept) {
        while (!error.empty() && error.back() == L'.') error.pop_back();
        r.strMessage = error + L", so what the device holds could not be kept; nothing was changed.";
    } else if (r.eOutcome != Outcome::Done) {
        r.strMessage = error;
    } else {
        // The size comes from ImageBytes. A DfuSe image also gets its number of memories: two
        // targets read "in 2 memories", one reads "in 1 memory".
        uint64_t n = ImageBytes(memory);
        r.strMessage = L"What the device holds, " + Bytes(n) +
                       (memory.bDfuSe ? L" in " + std::to_wstring(memory.targets.size()) +
                                            (memory.targets.size() == 1 ? L" memory" : L" memories")
                                      : std::wstring()) +
                       L", is kept in " + Quoted(strNamed) + L". Nothing on the device was changed.";
    }
    return r;
}

bool Exists(const std::wstring& strPath) { return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

DownloadResult RunUpload(const Request& request, IHostEvents& events) {
    // Asked first, so that nothing is read for a file that would not be written.
    if (Exists(request.strFile))
        return {Outcome::Refused, L"The file " + request.strFile +
                                      L" already exists. The wizard never writes over a file: name a new one."};
    return UploadInto(request, request.strFile, request.strFile, events);
}

DownloadResult RunUploadReplacing(const Request& request, IHostEvents& events) {
    // When no file is there, this takes the plain path, whose own check still refuses if a file
    // has appeared meanwhile.
    if (!Exists(request.strFile)) return RunUpload(request, events);
    // The old file stays until the new one is whole and checked.
    std::wstring strNew;
    // Picks the first free name among file.new1 to file.new100. The first pass always sets strNew
    // because it starts empty, and later passes run only while the last name is taken. With all
    // hundred taken it gives up before the device is read.
    for (unsigned i = 1; strNew.empty() || Exists(strNew); ++i) {
        if (i > 100)
            return {Outcome::NotKept, L"No new file could be made beside " + request.strFile +
                                          L", so what the device holds could not be kept; nothing was changed."};
        strNew = request.strFile + L".new" + std::to_wstring(i);
    }
    return UploadInto(request, strNew, request.strFile, events);
}

// Opens the target and checks its memory against the image; no record or log is kept for a verify.
DownloadResult RunVerify(const Request& request, const FirmwareImage& image, IHostEvents& events) {
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    return target ? target->Verify(image, events) : failure;
}

// Builds the command line that downloads strFile to the same port or device, with each value in
// quotes. For USB, the serial number and location are added only when the request had them. A
// serial request for COM3 and x.dfu ends in /serial "COM3" /download "x.dfu".
std::wstring DownloadCommandLine(const Request& request, const std::wstring& strFile) {
    std::wstring s = L"Quenwick.exe ";
    if (request.eLink == Link::Serial) {
        s += L"/serial " + Quoted(request.strTarget);
    } else {
        s += L"/usb " + Quoted(request.strTarget);
        if (!request.strSerial.empty()) s += L" /serialnumber " + Quoted(request.strSerial);
        if (!request.strLocation.empty()) s += L" /location " + Quoted(request.strLocation);
    }
    return s + L" /download " + Quoted(strFile);
}

}  // namespace quenwick
