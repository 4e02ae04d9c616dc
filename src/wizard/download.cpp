#include "wizard/download.h"

#include <windows.h>

#include <cwchar>

#include "base/text.h"
#include "wizard/record.h"
#include "wizard/serial_port.h"
#include "wizard/usb_device.h"

namespace quenwick {

// The host's sentences are UTF-8; the window's, UTF-16.
std::wstring Widen(const std::string& s) { return Utf16(s); }
std::string Narrow(const std::wstring& w) { return Utf8(w); }

uint64_t ImageBytes(const FirmwareImage& image) {
    if (!image.bDfuSe) return image.plain.size();
    uint64_t n = 0;
    for (const ImageTarget& t : image.targets)
        for (const ImageElement& e : t.elements) n += e.data.size();
    return n;
}

namespace {

// Nothing on a serial line can restart the device: the person does.
DownloadResult FromSerialHost(const HostResult& host) {
    DownloadResult result{host.eOutcome, Widen(host.strMessage), host.bReadBack, host.eEnd, host.bComplete,
                          host.nDeviceStatus};
    if (host.eOutcome == Outcome::Done && host.eEnd == DeviceEnd::WaitsForReset)
        result.strMessage += L" Unplug the device and plug it in again to start the new firmware.";
    return result;
}

class SerialLink : public Target {
public:
    bool Open(const std::wstring& strName, std::wstring& strError) { return m_port.Open(strName, strError); }
    HostResult Probe() override { return quenwick::Probe(m_transfer, m_clock); }
    DownloadResult Download(const FirmwareImage& image, IHostEvents& events) override {
        return FromSerialHost(quenwick::Download(m_transfer, m_clock, image, events));
    }

private:
    SystemClock m_clock;
    SerialPort m_port;
    link::LinkTransfer m_transfer{m_port, m_clock};
};

class UsbLink : public Target {
public:
    explicit UsbLink(const UsbTarget& target) : m_target(target) {}
    HostResult Probe() override { return ProbeOverUsb(m_system, m_clock, m_target); }
    DownloadResult Download(const FirmwareImage& image, IHostEvents& events) override {
        return DownloadOverUsb(m_system, m_clock, m_target, image, events);
    }

private:
    SystemClock m_clock;
    WinUsbSystem m_system;
    UsbTarget m_target;
};

}  // namespace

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
        m_record.Stage(p.eStage, m_clock.NowMs());
        m_inner.OnProgress(p);
    }
    bool IsCancelled() override { return m_inner.IsCancelled(); }

private:
    IHostEvents& m_inner;
    DownloadRecord& m_record;
    IClock& m_clock;
};

std::wstring Describe(const Request& r) {
    if (r.eLink == Link::Serial) return r.strTarget + L" (serial port)";
    std::wstring s = r.strTarget + L" (USB";
    if (!r.strSerial.empty()) s += L", serial number " + r.strSerial;
    if (!r.strLocation.empty()) s += L", at " + r.strLocation;
    return s + L")";
}

std::wstring Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t s[32];
    swprintf(s, 32, L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return s;
}

}  // namespace

DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events,
                           const FileFacts& facts) {
    SystemClock clock;
    DownloadRecord record;
    record.Begin(request.strFile, facts, image, Describe(request), Now(), clock.NowMs());
    RecordingEvents recording(events, record, clock);
    DownloadResult failure;
    std::unique_ptr<Target> target = OpenTarget(request, failure);
    DownloadResult result = target ? target->Download(image, recording) : failure;
    record.End(result.eOutcome, result.strMessage, result.nDeviceStatus, clock.NowMs());
    result.strRecord = record.Text();
    result.strLogPath = WriteDownloadLog(result.strRecord);
    return result;
}

}  // namespace quenwick
