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

DownloadResult FromHost(const HostResult& host, const std::wstring& strTarget, const FirmwareImage& image) {
    DownloadResult result;
    result.eOutcome = host.eOutcome;
    result.bReadBack = host.bReadBack;
    result.strMessage = Widen(host.strMessage);
    if (host.eOutcome == Outcome::Done && result.strMessage.empty())
        result.strMessage = L"Downloaded " + std::to_wstring(ImageBytes(image)) + L" bytes to " + strTarget +
                            (host.bReadBack ? L"; read back and equal." : L".");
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
        return FromHost(Download(transfer, clock, image, events), request.strTarget, image);
    }
    if (request.eLink == Link::Usb) {
        WinUsbSystem system;
        return DownloadOverUsb(system, clock, UsbTarget{request.strTarget, request.strSerial, request.strLocation},
                               image, events);
    }
    return {Outcome::Refused, L"No port or device is named."};
}

}  // namespace quenwick
