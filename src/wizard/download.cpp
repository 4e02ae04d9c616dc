#include "wizard/download.h"

#include <windows.h>

#include "wizard/serial_port.h"
#include "wizard/usb_device.h"

namespace quenwick {

std::wstring Widen(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

uint64_t ImageBytes(const FirmwareImage& image) {
    if (!image.bDfuSe) return image.plain.size();
    uint64_t n = 0;
    for (const ImageTarget& t : image.targets)
        for (const ImageElement& e : t.elements) n += e.data.size();
    return n;
}

namespace {

DownloadResult FromHost(const HostResult& host) {
    DownloadResult result{host.eOutcome, Widen(host.strMessage), host.bReadBack, host.eEnd};
    // Nothing on a serial line can restart the device: the person does.
    if (host.eOutcome == Outcome::Done && host.eEnd == DeviceEnd::WaitsForReset)
        result.strMessage += L" Unplug the device and plug it in again to start the new firmware.";
    return result;
}

}  // namespace

DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events) {
    SystemClock clock;
    if (request.eLink == Link::Serial) {
        SerialPort port;
        std::wstring strError;
        if (!port.Open(request.strTarget, strError)) return {Outcome::NotFound, strError};
        link::LinkTransfer transfer(port, clock);
        return FromHost(Download(transfer, clock, image, events));
    }
    if (request.eLink == Link::Usb) {
        WinUsbSystem system;
        return DownloadOverUsb(system, clock, request.strTarget, image, events);
    }
    return {Outcome::Refused, L"No port or device is named."};
}

}  // namespace quenwick
