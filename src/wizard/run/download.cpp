/*
 * Does the wizard's work on a device: downloading a file, copying the device's memory into a file,
 * and comparing the device with a file. OpenTarget turns the request into a Target, a serial port
 * or a USB device, whose methods hand each operation to the matching host function. RunDownload
 * wraps the events so that each stage lands in a record, keeps a copy of the device's memory
 * before downloading unless /nobackup is given, adds sentences about that copy, opens or ends the
 * series of unfinished downloads and writes the record to a log. Uploads write to a new file, or
 * to a numbered file beside an existing one that is then moved over it.
 */
#include "wizard/run/download.h"

#include <windows.h>

#include <cwchar>

#include "base/text.h"
#include "wizard/kept/backup_store.h"
#include "wizard/kept/record.h"
#include "wizard/link/serial_port.h"
#include "wizard/link/usb_device.h"
#include "wizard/shared/words.h"

namespace quenwick {

namespace {

// Nothing on a serial line can restart the device: the person does.
DownloadResult FromSerialHost(const HostResult& host) {
    DownloadResult result{host.eOutcome, Utf16(host.strMessage), host.bReadBack, host.eEnd, host.bComplete,
                          host.nDeviceStatus, host.bChanged};
    result.bCheckSkipped = host.bCheckSkipped;
    // Only a finished download whose device waits for a reset gets the sentence asking the person
    // to unplug it.
    if (host.eOutcome == Outcome::Done && host.eEnd == DeviceEnd::WaitsForReset)
        result.strMessage += L" Unplug the device and plug it in again to start the new firmware.";
    return result;
}

// Open must succeed before any other method is called; OpenTarget does this and hands the link out
// only when it succeeds.
class SerialLink : public Target {
public:
    bool Open(const std::wstring& strName, std::wstring& strError) { return m_port.Open(strName, strError); }
    HostResult Probe() override { return quenwick::Probe(m_transfer, m_clock); }
    DownloadResult Download(const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper) override {
        return FromSerialHost(quenwick::Download(m_transfer, m_clock, image, events, pKeeper));
    }
    DownloadResult Read(IHostEvents& events, FirmwareImage& memory, int nPlainAlternate) override {
        return FromSerialHost(ReadDevice(m_transfer, m_clock, events, memory, nPlainAlternate));
    }
    DownloadResult Verify(const FirmwareImage& image, IHostEvents& events) override {
        return FromSerialHost(quenwick::Verify(m_transfer, m_clock, image, events));
    }

private:
    SystemClock m_clock;
    SerialPort m_port;
    // m_port and m_clock are declared above this member, so they are constructed before it; moving
    // the members around would give the transfer objects that are not built yet.
    link::LinkTransfer m_transfer{m_port, m_clock};
};

class UsbLink : public Target {
public:
    // Nothing is opened at construction, so OpenTarget always returns a USB link; a device that
    // cannot be reached shows in the result of whichever operation runs first.
    explicit UsbLink(const UsbTarget& target) : m_target(target) {}
    HostResult Probe() override { return ProbeOverUsb(m_system, m_clock, m_target); }
    DownloadResult Download(const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper) override {
        return DownloadOverUsb(m_system, m_clock, m_target, image, events, pKeeper);
    }
    DownloadResult Read(IHostEvents& events, FirmwareImage& memory, int nPlainAlternate) override {
        return ReadOverUsb(m_system, m_clock, m_target, events, memory, nPlainAlternate);
    }
    DownloadResult Verify(const FirmwareImage& image, IHostEvents& events) override {
        return VerifyOverUsb(m_system, m_clock, m_target, image, events);
    }

private:
    SystemClock m_clock;
    WinUsbSystem m_system;
    UsbTarget m_target;
};

// What the sentence of a download says of the copies: of what the device
// held before the first change of the series (the original), and of what it
// held now when that was half-written by an earlier download.
void TellOfCopy(const Request& request, const FileKeeper& keeper, DownloadResult& r) {
    const std::wstring& path = keeper.Path();
    const bool bSeries = keeper.SeriesWasOpen();
    // With a series open, path is this run's copy of the half-written memory and original is the
    // copy from before the series' first download.
    const std::wstring& original = bSeries ? keeper.Original() : path;
    if (bSeries && !path.empty())
        r.strMessage += L" What the device held at the start, left half-written by an earlier download, is kept in \"" +
                        path + L"\".";
    if (!original.empty()) {
        const std::wstring before = bSeries ? L" What the device held before the first of these downloads is kept in \""
                                            : L" What the device held before is kept in \"";
        // For example, with an open series and a download that fails, the message names the
        // half-written copy, then the original together with the command line that downloads it
        // back.
        if (r.eOutcome == Outcome::Done)
            r.strMessage += before + original + L"\" (the wizard keeps the last " + std::to_wstring(kBackupsKept) +
                            L" copies of each board, and every copy younger than a week).";
        else if (r.bChanged || bSeries)
            r.strMessage += before + original + L"\". To put it back, download that file: " +
                            DownloadCommandLine(request, original, MemoryInCopyName(original));
        else
            r.strMessage += L" What the device holds is kept in \"" + path + L"\".";
        // Returning here keeps the "no copy" sentences below from following a message that names a
        // copy.
        return;
    }
    if (bSeries && (r.bChanged || r.eOutcome == Outcome::Done))
        r.strMessage += L" No copy was kept of what the device held before the first of these downloads changed it.";
    if (keeper.GaveNothing() && r.eOutcome != Outcome::NotKept)
        r.strMessage += L" No copy of what the device held was kept: it gave nothing back when it was read.";
    // Otherwise nothing was kept because it could not be.
    if (r.eOutcome == Outcome::NotKept) {
        if (keeper.Failed())
            r.strMessage += L" Make room on the disk or let your account write to that folder, then try again.";
        if (request.bUnattended) r.strMessage += L" To download without keeping a copy, add /nobackup.";
    }
}

// A download that changed a board and did not finish opens its series, with
// this run's copy as the original unless one is open; one that finished ends it.
void FollowSeries(const FileKeeper& keeper, const DownloadResult& r) {
    // An empty board name means the device was never read, so there is no series to name.
    if (keeper.Board().empty()) return;  // the device was never read
    if (r.eOutcome == Outcome::Done) EndSeries(keeper.Folder(), keeper.Board());
    else if (r.bChanged) OpenSeries(keeper.Folder(), keeper.Board(), keeper.Path());
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

// failure is filled only when nullptr is returned: a port that does not open gives NotFound with
// the port's error, and a request with no link gives Refused.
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
    void OnProgress(const Progress& p) override {
        // Each stage is noted in the record before the event goes on, with the time taken from the
        // clock the record was begun with.
        m_record.Stage(p.eStage, m_clock.NowMs());
        m_inner.OnProgress(p);
    }
    bool IsCancelled() override { return m_inner.IsCancelled(); }
    void OnNotice(const std::string& strSentence) override {
        m_record.Note(Utf16(strSentence));
        m_inner.OnNotice(strSentence);
    }

private:
    IHostEvents& m_inner;
    DownloadRecord& m_record;
    IClock& m_clock;
};

std::wstring Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t s[32];
    // Zero-padded year-month-day hours:minutes:seconds, 19 characters, well inside the 32 of the
    // buffer.
    swprintf(s, 32, L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return s;
}

}  // namespace

namespace {

// The download with what it erases kept first (unless /nobackup): the copy
// named in the result and its sentence.
DownloadResult DownloadKeeping(const Request& request, Target& target, const FirmwareImage& image,
                               IHostEvents& events) {
    if (request.bNoBackup) {
        // With no keeper nothing is saved, and the person is told so only when the device was
        // changed and the download did not finish.
        DownloadResult r = target.Download(image, events, nullptr);
        if (r.eOutcome != Outcome::Done && r.bChanged)
            r.strMessage += L" No copy of what the device held was kept (/nobackup).";
        return r;
    }
    // The file being downloaded may itself be an old copy: it is never pruned.
    FileKeeper keeper(L"", request.strFile);
    // Unattended, no one can be told before the erase that nothing was kept.
    keeper.RequireCopy(request.bUnattended);
    DownloadResult r = target.Download(image, events, &keeper);
    // What was there: the original of an open series, never a half-written copy.
    r.strBackup = keeper.SeriesWasOpen() ? keeper.Original() : keeper.Path();
    TellOfCopy(request, keeper, r);
    FollowSeries(keeper, r);
    return r;
}

}  // namespace

DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events,
                           const FileFacts& facts) {
    // A single clock times the start, every stage and the end, so all the times in the record
    // share one origin.
    SystemClock clock;
    DownloadRecord record;
    record.Begin(request.strFile, facts, image,
                 TargetName(request.eLink, request.strTarget, request.strSerial, request.strLocation), Now(),
                 clock.NowMs());
    RecordingEvents recording(events, record, clock);
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    // A target that cannot be opened still goes through the record and the log below, so a missing
    // port is logged like any download.
    DownloadResult result = target ? DownloadKeeping(request, *target, image, recording) : failure;
    if (!result.strBackup.empty()) record.Note(L"Copy of what the device held: " + result.strBackup);
    record.End(result.eOutcome, result.strMessage, result.nDeviceStatus, clock.NowMs());
    result.strRecord = record.Text();
    // The record's text is kept in the result as well as in the log file, and strLogPath is
    // whatever WriteDownloadLog returns.
    result.strLogPath = WriteDownloadLog(result.strRecord);
    return result;
}

namespace {

// The device's memory written to strWrite and checked; the sentence names
// strNamed, where it is moved once it is (over the file there, which the
// person agreed to replace).
DownloadResult UploadInto(const Request& request, const std::wstring& strWrite, const std::wstring& strNamed,
                          IHostEvents& events) {
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    if (!target) return failure;
    FirmwareImage memory;
    DownloadResult r = target->Read(events, memory, request.nMemory);
    // A failed read returns as it is, and no file is written.
    if (r.eOutcome != Outcome::Done) return r;
    std::wstring error;
    // The result of writing the file replaces the Done of the read.
    r.eOutcome = WriteMemoryFile(strWrite, memory, error);
    // When the memory went to a file beside the named one, it is moved over it; if that fails, the
    // new file is deleted and the old one stays.
    if (r.eOutcome == Outcome::Done && strWrite != strNamed && !ReplaceKeeping(strNamed, strWrite, error)) {
        DeleteFileW(strWrite.c_str());
        r.eOutcome = Outcome::NotKept;
    }
    if (r.eOutcome == Outcome::NotKept) {
        while (!error.empty() && error.back() == L'.') error.pop_back();
        r.strMessage = error + L", so what the device holds could not be kept; nothing was changed.";
    } else if (r.eOutcome != Outcome::Done) {
        r.strMessage = error;
    } else {
        uint64_t n = ImageBytes(memory);
        // For a DfuSe image with two targets, the sentence reads "in 2 memories"; a plain image
        // names only its size.
        r.strMessage = L"What the device holds, " + Bytes(n) +
                       (memory.bDfuSe ? L" in " + std::to_wstring(memory.targets.size()) +
                                            (memory.targets.size() == 1 ? L" memory" : L" memories")
                                      : std::wstring()) +
                       L", is kept in " + Quoted(strNamed) + L". Nothing on the device was changed.";
    }
    // Applied to any outcome, so a failed read that left the device in DFU mode still says so.
    SayLeftInDfuMode(r);
    return r;
}

bool Exists(const std::wstring& strPath) { return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

// Does nothing unless the device was left in DFU mode; then it replaces the "nothing was changed"
// sentence with the longer one, or appends the longer one when that sentence is absent.
void SayLeftInDfuMode(DownloadResult& r) {
    if (!r.bLeftInDfuMode) return;
    const std::wstring kUnchanged = L"Nothing on the device was changed.",
                       kLeft = L"Nothing in the device's memory was changed, but it was switched to its update (DFU) "
                               L"mode for this and stays in it: unplug it and plug it in again to run its firmware.";
    size_t at = r.strMessage.find(kUnchanged);
    if (at != std::wstring::npos) r.strMessage.replace(at, kUnchanged.size(), kLeft);
    else r.strMessage += L" " + kLeft;
}

DownloadResult RunUpload(const Request& request, IHostEvents& events) {
    // Asked first, so that nothing is read for a file that would not be written.
    if (Exists(request.strFile))
        return {Outcome::Refused, L"The file " + request.strFile +
                                      L" already exists. The wizard never writes over a file: name a new one."};
    return UploadInto(request, request.strFile, request.strFile, events);
}

DownloadResult RunUploadReplacing(const Request& request, IHostEvents& events) {
    // With no file at that path there is nothing to replace, and the plain upload runs.
    if (!Exists(request.strFile)) return RunUpload(request, events);
    // The old file stays until the new one is whole and checked.
    std::wstring strNew;
    // Tries strFile.new1, .new2 and so on, taking the first name not in use; once .new1 through
    // .new100 all exist, it gives up before reading the device.
    for (unsigned i = 1; strNew.empty() || Exists(strNew); ++i) {
        if (i > 100)
            return {Outcome::NotKept, L"No new file could be made beside " + request.strFile +
                                          L", so what the device holds could not be kept; nothing was changed."};
        strNew = request.strFile + L".new" + std::to_wstring(i);
    }
    return UploadInto(request, strNew, request.strFile, events);
}

// Unlike a download, a comparison opens no record and writes no log.
DownloadResult RunVerify(const Request& request, const FirmwareImage& image, IHostEvents& events) {
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    if (!target) return failure;
    DownloadResult r = target->Verify(image, events);
    SayLeftInDfuMode(r);
    return r;
}

// Any link other than Serial is written as /usb, and /memory appears only for a number of 0 or
// more. For example, serial port "COM5", memory -1 and file "a.bin" give the program's name
// followed by /serial "COM5" /download "a.bin".
std::wstring DownloadCommandLine(const Request& request, const std::wstring& strFile, int nMemory) {
    std::wstring s = L"Quenwick.exe ";
    if (request.eLink == Link::Serial) {
        s += L"/serial " + Quoted(request.strTarget);
    } else {
        s += L"/usb " + Quoted(request.strTarget);
        if (!request.strSerial.empty()) s += L" /serialnumber " + Quoted(request.strSerial);
        if (!request.strLocation.empty()) s += L" /location " + Quoted(request.strLocation);
    }
    if (nMemory >= 0) s += L" /memory " + std::to_wstring(nMemory);
    return s + L" /download " + Quoted(strFile);
}

}  // namespace quenwick
