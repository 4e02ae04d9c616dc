#include "wizard/pages.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ostrel.h"
#include "engine/ostrel_report.h"
#include "wizard/download.h"
#include "wizard/firmware_file.h"
#include "wizard/serial_port.h"
#include "wizard/usb_device.h"

namespace quenwick {
namespace {

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";
constexpr wchar_t kClass[] = L"QuenwickWizard";
constexpr UINT WM_APP_PROGRESS = WM_APP + 1;  // the download has new figures
constexpr UINT WM_APP_DONE = WM_APP + 2;      // the download has ended
constexpr UINT WM_APP_PROBED = WM_APP + 3;    // a probe has ended
constexpr UINT WM_APP_BROWSE = WM_APP + 4;    // ask for a file once the window shows

// The status line and the Cancel button keep fixed numbers: what drives the
// window from outside (the tests, the pictures) finds them by these.
enum {
    IDC_STATUS = 103,
    IDC_CLOSE = 105,
    IDC_BACK = 106,
    IDC_NEXT = 107,
    IDC_HEADING = 110,
    IDC_FILE_PATH,
    IDC_BROWSE,
    IDC_FILE_INFO,
    IDC_LIST_LABEL,
    IDC_TARGET_LIST,
    IDC_REFRESH,
    IDC_TARGET_INFO,
    IDC_PROGRESS,
    IDC_WHERE,
    IDC_TIME_LEFT,
    IDC_ADVICE,
};

enum class Page { File, Target, Download, Result };

std::wstring Hex4(unsigned n) {
    wchar_t s[16];
    swprintf(s, 16, L"0x%04X", n & 0xFFFF);
    return s;
}
std::wstring Hex8(uint32_t n) {
    wchar_t s[16];
    swprintf(s, 16, L"0x%08X", n);
    return s;
}
std::wstring Bcd(uint16_t n) {
    wchar_t s[16];
    swprintf(s, 16, L"%x.%02x", n >> 8, n & 0xFF);
    return s;
}
// 1234567 -> "1,234,567"
std::wstring Grouped(uint64_t n) {
    std::wstring s = std::to_wstring(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), L",");
    return s;
}
std::wstring Bytes(uint64_t n) { return Grouped(n) + (n == 1 ? L" byte" : L" bytes"); }
std::wstring Size(uint64_t n) {
    if (n && n % (1024 * 1024) == 0) return std::to_wstring(n / (1024 * 1024)) + L" MiB";
    if (n && n % 1024 == 0) return std::to_wstring(n / 1024) + L" KiB";
    return Bytes(n);
}

std::wstring FileName(const std::wstring& path) {
    size_t n = path.find_last_of(L"\\/");
    return n == std::wstring::npos ? path : path.substr(n + 1);
}

// The file page's text: what the engine reports about a file it accepted.
std::wstring DescribeFile(const std::wstring& strPath, const FirmwareImage& image) {
    OstrelFileReport r = {};
    r.cbSize = sizeof r;
    std::wstring s = L"Name:\t" + FileName(strPath) + L"\r\n";
    if (OstrelReadFileReport(strPath.c_str(), &r) == OSTREL_REPORT_FILLED) {
        if (r.nVerdict == OSTREL_VERDICT_VALID) {
            s += L"Size:\t" + Bytes(r.nFileSize) + L"\r\n";
            auto id = [](uint16_t n) { return n == 0xFFFF ? std::wstring(L"any") : Hex4(n); };
            s += L"Vendor:\t" + id(r.nVendor) + L"\r\nProduct:\t" + id(r.nProduct) + L"\r\nRelease:\t" +
                 (r.nRelease == 0xFFFF ? std::wstring(L"any") : Bcd(r.nRelease)) + L"\r\n";
            s += L"Description:\t" +
                 (r.pszDescription && *r.pszDescription ? std::wstring(r.pszDescription) : std::wstring(L"(none)")) +
                 L"\r\n";
        }
        OstrelFreeFileReport(&r);  // the report the engine filled just above
    }
    if (!image.bDfuSe) {
        s += L"Firmware:\tplain DFU, " + Bytes(image.plain.size()) + L"\r\n";
        return s;
    }
    s += L"Firmware:\tDfuSe image, " + std::to_wstring(image.targets.size()) +
         (image.targets.size() == 1 ? L" target, " : L" targets, ") + Bytes(ImageBytes(image)) + L"\r\n";
    for (size_t t = 0; t < image.targets.size(); ++t) {
        const ImageTarget& target = image.targets[t];
        s += L"\r\nTarget " + std::to_wstring(t + 1) + L" \"" + Widen(target.strName) + L"\" (alternate setting " +
             std::to_wstring(target.nAlternate) + L"):\r\n";
        for (size_t e = 0; e < target.elements.size(); ++e) {
            const ImageElement& el = target.elements[e];
            s += L"    element " + std::to_wstring(e + 1) + L": " + Bytes(el.data.size()) + L" at " + Hex8(el.nAddress) +
                 L"\r\n";
        }
    }
    return s;
}

std::wstring AccessText(uint8_t n) {
    std::wstring s;
    if (n & 1) s += L"readable";
    if (n & 2) s += s.empty() ? L"erasable" : L", erasable";
    if (n & 4) s += s.empty() ? L"writable" : L", writable";
    return s.empty() ? L"no access" : s;
}

// The target page's text for a probed device.
std::wstring DescribeDevice(const DeviceReport& d) {
    std::wstring s = L"Found:\tvendor " + Hex4(d.nVendor) + L", product " + Hex4(d.nProduct);
    if (!d.strManufacturer.empty() || !d.strProduct.empty())
        s += L" (" + Widen(d.strManufacturer) + (d.strManufacturer.empty() ? L"" : L" ") + Widen(d.strProduct) + L")";
    s += L"\r\nDFU:\tversion " + Bcd(d.nDfuVersion) + (d.IsDfuSe() ? L" (DfuSe)" : L"") + L", transfer size " +
         Bytes(d.nTransferSize) + (d.bRuntimeMode ? L", running its application" : L", in DFU mode") + L"\r\n";
    s += std::wstring(L"Can:\t") + (d.CanDownload() ? L"download" : L"no download") +
         (d.CanUpload() ? L", read back" : L", no read-back") + L"\r\n";
    for (const AlternateSetting& a : d.alternates) {
        s += L"Memory " + std::to_wstring(a.nAlternate) + L":\t";
        if (!a.bMemoryDescribed) {
            s += L"\"" + Widen(a.strName) + L"\"\r\n";
            continue;
        }
        s += Widen(a.strMemoryName) + L"\r\n";
        for (const MemorySegment& m : a.memory)
            s += L"\t" + std::to_wstring(m.nPages) + L" x " + Size(m.nPageSize) + L" at " + Hex8(m.nStart) + L", " +
                 AccessText(m.nAccess) + L"\r\n";
    }
    return s;
}

// What a person can do after each outcome.
std::wstring Advice(Outcome e) {
    switch (e) {
    case Outcome::Done: return L"The device has the new firmware. Press Finish to close the wizard.";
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
        return L"The device is left waiting in DFU mode without the new firmware. Press Back and download again "
               L"to finish.";
    }
    return L"";
}

// The download on its own thread. The window reads its figures when told,
// and tells it to stop through the cancel flag.
class DownloadJob : public IHostEvents {
public:
    DownloadJob(HWND hwnd, const Request& request, const FirmwareImage& image)
        : m_hwnd(hwnd), m_request(request), m_image(image) {}
    ~DownloadJob() { Join(); }
    void Start() {
        m_thread = std::thread([this] {
            DownloadResult result = RunDownload(m_request, m_image, *this);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_result = result;
            }
            PostMessageW(m_hwnd, WM_APP_DONE, 0, 0);
        });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    void Cancel() { m_bCancel = true; }
    bool IsCancelled() override { return m_bCancel; }
    void OnProgress(const Progress& p) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_progress = p;
        }
        // One message in the queue at a time: a slow window never floods.
        if (!m_bPosted.exchange(true)) PostMessageW(m_hwnd, WM_APP_PROGRESS, 0, 0);
    }
    Progress TakeProgress() {
        m_bPosted = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }
    DownloadResult Result() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result;
    }

private:
    HWND m_hwnd;
    Request m_request;
    const FirmwareImage& m_image;
    std::thread m_thread;
    std::mutex m_mutex;
    Progress m_progress;
    DownloadResult m_result;
    std::atomic<bool> m_bCancel{false}, m_bPosted{false};
};

// One probe of one target on its own thread: what the device is and whether
// the image fits it. Nothing on the device is changed.
struct ProbeResult {
    HostResult host;
    Outcome eFit = Outcome::DoesNotFit;
    std::string strWhy;
};

class ProbeJob {
public:
    ProbeJob(HWND hwnd, const Request& request, const FirmwareImage& image)
        : m_hwnd(hwnd), m_eLink(request.eLink), m_target{request.strTarget, request.strSerial, request.strLocation},
          m_image(image) {}
    ~ProbeJob() { Join(); }
    void Start() {
        m_thread = std::thread([this] {
            SystemClock clock;
            ProbeResult r;
            if (m_eLink == Link::Serial) {
                SerialPort port;
                std::wstring strError;
                if (!port.Open(m_target.strName, strError)) {
                    r.host.eOutcome = Outcome::NotFound;
                    r.host.strMessage = Narrow(strError);
                } else {
                    link::LinkTransfer transfer(port, clock);
                    r.host = Probe(transfer, clock);
                }
            } else {
                WinUsbSystem system;
                r.host = ProbeOverUsb(system, clock, m_target);
            }
            if (r.host.eOutcome == Outcome::Done) r.eFit = CheckFit(r.host.device, m_image, r.strWhy);
            m_result = r;
            PostMessageW(m_hwnd, WM_APP_PROBED, 0, 0);
        });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Read after WM_APP_PROBED, once the thread has ended.
    const ProbeResult& Result() const { return m_result; }
    // Whether it asks the target the request now names.
    bool Asks(const Request& r) const {
        return m_eLink == r.eLink && m_target.strName == r.strTarget && m_target.strSerial == r.strSerial &&
               m_target.strLocation == r.strLocation;
    }

private:
    static std::string Narrow(const std::wstring& w) {
        int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
        return s;
    }
    HWND m_hwnd;
    Link m_eLink;
    UsbTarget m_target;  // a serial port's name in strName alone
    const FirmwareImage& m_image;
    std::thread m_thread;
    ProbeResult m_result;
};

struct Choice {
    Link eLink;
    std::wstring strName;
    std::wstring strSerial, strLocation;  // set for USB devices that share their name
};

struct State {
    Request request;       // the target filled in once chosen
    bool bTargetGiven = false;
    bool bAskFile = false;  // started without a file
    FirmwareImage image;
    bool bFileOk = false;
    std::wstring strRefusal;
    Page ePage = Page::File;
    std::vector<Choice> choices;
    std::unique_ptr<ProbeJob> probe;
    bool bProbing = false;
    bool bFits = false;  // the last probe says the chosen target takes the file
    std::unique_ptr<DownloadJob> job;
    bool bRunning = false, bClosing = false, bAsked = false;
    Outcome eOutcome = Outcome::Cancelled;
    uint64_t nStartMs = 0, nStartBytes = 0;
    int nDpi = 96;
    HFONT hFont = nullptr, hBold = nullptr;
};

int Scale(const State& s, int n) { return MulDiv(n, s.nDpi, 96); }

HWND Item(HWND hwnd, int id) { return GetDlgItem(hwnd, id); }
void SetText(HWND hwnd, int id, const std::wstring& text) { SetDlgItemTextW(hwnd, id, text.c_str()); }
void Enable(HWND hwnd, int id, bool b) { EnableWindow(Item(hwnd, id), b ? TRUE : FALSE); }

// Places a control in 96-DPI units, scaled to the display.
void Place(HWND hwnd, const State& s, int id, int x, int y, int w, int h) {
    MoveWindow(Item(hwnd, id), Scale(s, x), Scale(s, y), Scale(s, w), Scale(s, h), FALSE);
}

HWND AddControl(HWND parent, State& s, const wchar_t* pszClass, const wchar_t* pszText, DWORD style, DWORD exStyle,
                int id, HFONT hFont) {
    HWND c = CreateWindowExW(exStyle, pszClass, pszText, WS_CHILD | style, 0, 0, 10, 10, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(hFont ? hFont : s.hFont), FALSE);
    return c;
}

constexpr int kPageControls[] = {IDC_FILE_PATH, IDC_BROWSE,   IDC_FILE_INFO, IDC_LIST_LABEL, IDC_TARGET_LIST,
                                 IDC_REFRESH,   IDC_TARGET_INFO, IDC_STATUS, IDC_PROGRESS,   IDC_WHERE,
                                 IDC_TIME_LEFT, IDC_ADVICE};

// "COM5 (serial port)", "Halvik Marivex (USB)", "Halvik Marivex (USB: serial
// number A1, at Port_#0001.Hub_#0002)" for one of several of that name.
std::wstring ChoiceText(Link eLink, const std::wstring& strName, const std::wstring& strSerial,
                        const std::wstring& strLocation) {
    if (eLink == Link::Serial) return strName + L" (serial port)";
    if (strSerial.empty() && strLocation.empty()) return strName + L" (USB)";
    UsbCandidate c;
    c.strSerial = strSerial;
    c.strLocation = strLocation;
    return strName + L" (USB: " + DescribeIdentity(c) + L")";
}

std::wstring TargetName(const State& s) {
    return ChoiceText(s.request.eLink, s.request.strTarget, s.request.strSerial, s.request.strLocation);
}

void UpdateButtons(HWND hwnd, State& s) {
    switch (s.ePage) {
    case Page::File:
        Enable(hwnd, IDC_BACK, false);
        Enable(hwnd, IDC_NEXT, s.bFileOk);
        SetText(hwnd, IDC_NEXT, L"&Next >");
        SetText(hwnd, IDC_CLOSE, s.bFileOk ? L"Cancel" : L"Close");
        break;
    case Page::Target:
        Enable(hwnd, IDC_BACK, true);
        Enable(hwnd, IDC_NEXT, s.bFits && !s.bProbing);
        SetText(hwnd, IDC_NEXT, L"&Download");
        SetText(hwnd, IDC_CLOSE, L"Cancel");
        Enable(hwnd, IDC_REFRESH, true);
        break;
    case Page::Download:
        Enable(hwnd, IDC_BACK, false);
        Enable(hwnd, IDC_NEXT, false);
        SetText(hwnd, IDC_CLOSE, L"Cancel");
        break;
    case Page::Result:
        Enable(hwnd, IDC_BACK, s.eOutcome != Outcome::Done);
        Enable(hwnd, IDC_NEXT, false);
        SetText(hwnd, IDC_CLOSE, L"Finish");
        break;
    }
    // The default button is the one that moves on.
    HWND next = Item(hwnd, IDC_NEXT), close = Item(hwnd, IDC_CLOSE);
    bool bNext = IsWindowEnabled(next) != FALSE;
    SendMessageW(next, BM_SETSTYLE, bNext ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    SendMessageW(close, BM_SETSTYLE, bNext ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON, TRUE);
}

void ShowPage(HWND hwnd, State& s, Page e) {
    s.ePage = e;
    for (int id : kPageControls) ShowWindow(Item(hwnd, id), SW_HIDE);
    auto show = [&](int id, int x, int y, int w, int h) {
        Place(hwnd, s, id, x, y, w, h);
        ShowWindow(Item(hwnd, id), SW_SHOW);
    };
    switch (e) {
    case Page::File:
        SetText(hwnd, IDC_HEADING, L"The firmware file");
        if (s.bAskFile) {
            show(IDC_FILE_PATH, 16, 46, 396, 24);
            show(IDC_BROWSE, 420, 45, 88, 26);
            show(IDC_FILE_INFO, 16, 80, 492, 220);
        } else {
            show(IDC_FILE_INFO, 16, 46, 492, 254);
        }
        break;
    case Page::Target:
        SetText(hwnd, IDC_HEADING, L"The device to download to");
        if (s.bTargetGiven) {
            show(IDC_TARGET_INFO, 16, 46, 492, 216);
            show(IDC_REFRESH, 400, 270, 108, 26);
            SetText(hwnd, IDC_REFRESH, L"&Ask again");
        } else {
            show(IDC_LIST_LABEL, 16, 46, 380, 18);
            show(IDC_TARGET_LIST, 16, 66, 380, 90);
            show(IDC_REFRESH, 404, 65, 104, 26);
            SetText(hwnd, IDC_REFRESH, L"&Refresh");
            show(IDC_TARGET_INFO, 16, 164, 492, 136);
        }
        break;
    case Page::Download:
        SetText(hwnd, IDC_HEADING, L"Downloading to " + TargetName(s));
        show(IDC_STATUS, 16, 46, 492, 20);
        show(IDC_PROGRESS, 16, 72, 492, 20);
        show(IDC_WHERE, 16, 102, 492, 40);
        show(IDC_TIME_LEFT, 16, 146, 492, 20);
        break;
    case Page::Result:
        SetText(hwnd, IDC_HEADING, s.eOutcome == Outcome::Done ? L"The download is complete" : L"The download failed");
        show(IDC_STATUS, 16, 46, 492, 60);
        show(IDC_ADVICE, 16, 112, 492, 60);
        break;
    }
    UpdateButtons(hwnd, s);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Starts a probe of the chosen target, unless one runs: then the choice is
// probed when that one ends.
void StartProbe(HWND hwnd, State& s) {
    if (s.bProbing || s.request.eLink == Link::None) return;
    s.bFits = false;
    s.bProbing = true;
    SetText(hwnd, IDC_TARGET_INFO, L"Asking " + TargetName(s) + L" what it is...");
    s.probe = std::make_unique<ProbeJob>(hwnd, s.request, s.image);
    s.probe->Start();
    UpdateButtons(hwnd, s);
}

// How many present USB devices have this name (the wizard's own view).
size_t CountNamed(const std::wstring& strName) {
    WinUsbSystem system;
    size_t n = 0;
    for (const UsbCandidate& c : system.ListDfuDevices()) n += c.strName == strName;
    return n;
}

// The engine's lists of ports and devices, the choice kept where it still is.
void RefreshChoices(HWND hwnd, State& s) {
    HWND list = Item(hwnd, IDC_TARGET_LIST);
    std::vector<Choice> choices;
    CStringList ports, devices;
    Ostrel::GetCOMPortNames(ports);
    Ostrel::GetUSBDeviceNames(devices);
    for (POSITION pos = ports.GetHeadPosition(); pos;) choices.push_back({Link::Serial, ports.GetNext(pos).GetString()});
    std::vector<std::wstring> names;
    for (POSITION pos = devices.GetHeadPosition(); pos;) names.emplace_back(devices.GetNext(pos).GetString());
    WinUsbSystem system;
    for (const UsbTarget& t : TellApart(system, names))
        choices.push_back({Link::Usb, t.strName, t.strSerial, t.strLocation});
    s.choices = choices;
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    int nSelect = -1;
    for (size_t i = 0; i < choices.size(); ++i) {
        const Choice& c = choices[i];
        std::wstring text = ChoiceText(c.eLink, c.strName, c.strSerial, c.strLocation);
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (c.eLink == s.request.eLink && c.strName == s.request.strTarget && c.strSerial == s.request.strSerial &&
            c.strLocation == s.request.strLocation)
            nSelect = static_cast<int>(i);
    }
    if (nSelect >= 0) {
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(nSelect), 0);
    } else if (s.request.eLink != Link::None) {
        // The chosen one has gone.
        s.request.eLink = Link::None;
        s.request.strTarget.clear();
        s.request.strSerial.clear();
        s.request.strLocation.clear();
        s.bFits = false;
        if (!s.bProbing) SetText(hwnd, IDC_TARGET_INFO, L"");
    }
    if (choices.empty())
        SetText(hwnd, IDC_TARGET_INFO,
                L"No serial port and no DFU device is present. Plug the device in; the list follows by itself, or "
                L"press Refresh.");
    else if (s.request.eLink == Link::None && !s.bProbing)
        SetText(hwnd, IDC_TARGET_INFO, L"Choose a port or device: the wizard asks it what it is before anything "
                                       L"is changed.");
    UpdateButtons(hwnd, s);
}

void EnterTarget(HWND hwnd, State& s) {
    ShowPage(hwnd, s, Page::Target);
    if (s.bTargetGiven) {
        if (!s.bFits) StartProbe(hwnd, s);
    } else {
        RefreshChoices(hwnd, s);
    }
    SetFocus(Item(hwnd, s.bTargetGiven ? IDC_NEXT : IDC_TARGET_LIST));
}

void StartDownload(HWND hwnd, State& s) {
    s.job = std::make_unique<DownloadJob>(hwnd, s.request, s.image);
    s.bRunning = true;
    s.bAsked = false;
    s.nStartMs = 0;
    ShowPage(hwnd, s, Page::Download);
    SetText(hwnd, IDC_STATUS, L"Starting...");
    SetText(hwnd, IDC_WHERE, L"");
    SetText(hwnd, IDC_TIME_LEFT, L"");
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    SetFocus(Item(hwnd, IDC_CLOSE));
    s.job->Start();
}

// Asked once per download: whether to stop it.
bool ConfirmStop(HWND hwnd, State& s) {
    if (s.bAsked) return true;
    int answer = MessageBoxW(hwnd,
                             L"Stop the download? The device is left waiting in DFU mode without the new firmware; "
                             L"download again to finish.",
                             kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (answer != IDYES) return false;
    s.bAsked = true;
    return true;
}

void LoadFile(HWND hwnd, State& s, const std::wstring& strPath) {
    s.request.strFile = strPath;
    SetText(hwnd, IDC_FILE_PATH, strPath);
    std::wstring strError;
    s.bFits = false;
    s.bFileOk = LoadFirmware(strPath, s.image, strError) == Outcome::Done;
    SetText(hwnd, IDC_FILE_INFO,
            s.bFileOk ? DescribeFile(strPath, s.image)
                      : L"The file " + FileName(strPath) + L" cannot be downloaded.\r\n\r\n" + strError +
                            (s.bAskFile ? L"\r\n\r\nChoose another file with Browse." : L""));
    UpdateButtons(hwnd, s);
}

void Browse(HWND hwnd, State& s) {
    wchar_t szFile[MAX_PATH] = {};
    if (!s.request.strFile.empty()) lstrcpynW(szFile, s.request.strFile.c_str(), MAX_PATH);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd;
    ofn.lpstrFilter = L"DFU firmware files (*.dfu)\0*.dfu\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = szFile;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrTitle = L"Choose the firmware file";
    ofn.lpstrDefExt = L"dfu";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
    if (GetOpenFileNameW(&ofn)) LoadFile(hwnd, s, szFile);
    else if (!s.bFileOk) SetText(hwnd, IDC_FILE_INFO, L"Choose the firmware file (.dfu) to download with Browse.");
    SetFocus(Item(hwnd, s.bFileOk ? IDC_NEXT : IDC_BROWSE));
}

void OnProgress(HWND hwnd, State& s) {
    Progress p = s.job->TakeProgress();
    if (p.nTotal)
        SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(p.nDone * 1000 / p.nTotal), 0);
    const wchar_t* pszStage = L"Preparing";
    switch (p.eStage) {
    case Stage::Preparing: break;
    case Stage::Erasing: pszStage = L"Erasing"; break;
    case Stage::Writing: pszStage = L"Writing"; break;
    case Stage::ReadingBack: pszStage = L"Reading back"; break;
    case Stage::Finishing: pszStage = L"Finishing"; break;
    }
    // The bar counts the read-back too; the words count the image's bytes of
    // the stage under way.
    const uint64_t nImage = ImageBytes(s.image);
    uint64_t nShown = p.nDone < nImage ? p.nDone : nImage;
    if (p.eStage == Stage::ReadingBack && p.nDone >= nImage) nShown = p.nDone - nImage;
    SetText(hwnd, IDC_STATUS, pszStage + (L": " + Grouped(nShown)) + L" of " + Bytes(nImage));
    if (s.image.bDfuSe && p.nTarget < s.image.targets.size()) {
        const ImageTarget& t = s.image.targets[p.nTarget];
        std::wstring where = L"Target " + std::to_wstring(p.nTarget + 1) + L" of " +
                             std::to_wstring(s.image.targets.size()) + L", \"" + Widen(t.strName) + L"\"";
        if (p.nElement < t.elements.size())
            where += L": element " + std::to_wstring(p.nElement + 1) + L" of " + std::to_wstring(t.elements.size()) +
                     L", " + Bytes(t.elements[p.nElement].data.size()) + L" at " + Hex8(t.elements[p.nElement].nAddress);
        SetText(hwnd, IDC_WHERE, where);
    } else {
        SetText(hwnd, IDC_WHERE, L"Firmware: " + Bytes(s.image.plain.size()) + L" from " + FileName(s.request.strFile));
    }
    // The time left from the pace since the first bytes went.
    uint64_t now = GetTickCount64();
    if (!s.nStartMs && p.nDone) {
        s.nStartMs = now;
        s.nStartBytes = p.nDone;
    } else if (s.nStartMs && now - s.nStartMs >= 500 && p.nDone > s.nStartBytes && p.nTotal >= p.nDone) {
        uint64_t nLeft = (p.nTotal - p.nDone) * (now - s.nStartMs) / (p.nDone - s.nStartBytes) / 1000;
        SetText(hwnd, IDC_TIME_LEFT, nLeft < 1      ? std::wstring(L"Less than a second left")
                                     : nLeft < 90   ? L"About " + std::to_wstring(nLeft) + L" seconds left"
                                                    : L"About " + std::to_wstring((nLeft + 30) / 60) + L" minutes left");
    }
}

void OnDone(HWND hwnd, State& s) {
    s.job->Join();
    DownloadResult r = s.job->Result();
    s.bRunning = false;
    s.eOutcome = r.eOutcome;
    if (s.bClosing) {
        DestroyWindow(hwnd);
        return;
    }
    s.bFits = false;  // the device is asked again before another download
    ShowPage(hwnd, s, Page::Result);
    SetText(hwnd, IDC_STATUS, r.strMessage);
    SetText(hwnd, IDC_ADVICE, Advice(r.eOutcome));
    SetFocus(Item(hwnd, IDC_CLOSE));
}

void OnProbed(HWND hwnd, State& s) {
    s.probe->Join();
    s.bProbing = false;
    if (s.bClosing) {
        DestroyWindow(hwnd);
        return;
    }
    // The choice moved on while this one was asked: ask the new one.
    if (!s.probe->Asks(s.request)) {
        if (s.request.eLink != Link::None) StartProbe(hwnd, s);
        else UpdateButtons(hwnd, s);
        return;
    }
    const ProbeResult& r = s.probe->Result();
    std::wstring text;
    if (r.host.eOutcome != Outcome::Done) {
        text = (r.host.eOutcome == Outcome::NotFound ? TargetName(s) + L" cannot be used."
                                                     : L"Nothing usable answered on " + TargetName(s) + L".") +
               L"\r\n" + Widen(r.host.strMessage) + L"\r\nCheck the device and the cable, then press " +
               (s.bTargetGiven ? L"Ask again." : L"Refresh.");
    } else {
        text = DescribeDevice(r.host.device) + L"\r\n";
        s.bFits = r.eFit == Outcome::Done;
        text += s.bFits ? std::wstring(L"It takes this file: press Download to write it.")
                        : L"It does not take this file: " + Widen(r.strWhy) + L" Nothing on it was changed.";
    }
    SetText(hwnd, IDC_TARGET_INFO, text);
    UpdateButtons(hwnd, s);
}

void Create(HWND hwnd, State& s) {
    HDC hdc = GetDC(hwnd);
    s.nDpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 96;
    if (hdc) ReleaseDC(hwnd, hdc);
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        s.hFont = CreateFontIndirectW(&metrics.lfMessageFont);
        LOGFONTW bold = metrics.lfMessageFont;
        bold.lfWeight = FW_BOLD;
        bold.lfHeight = bold.lfHeight * 5 / 4;
        s.hBold = CreateFontIndirectW(&bold);
    }
    const DWORD text = SS_LEFT | SS_NOPREFIX;
    const DWORD info = ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP;
    AddControl(hwnd, s, L"STATIC", L"", text | WS_VISIBLE, 0, IDC_HEADING, s.hBold);
    AddControl(hwnd, s, L"EDIT", L"", ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP, WS_EX_CLIENTEDGE, IDC_FILE_PATH, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Browse...", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_BROWSE, nullptr);
    AddControl(hwnd, s, L"EDIT", L"", info, WS_EX_CLIENTEDGE, IDC_FILE_INFO, nullptr);
    AddControl(hwnd, s, L"STATIC", L"&Ports and devices present now:", SS_LEFT, 0, IDC_LIST_LABEL, nullptr);
    AddControl(hwnd, s, L"LISTBOX", L"", LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE,
               IDC_TARGET_LIST, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Refresh", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_REFRESH, nullptr);
    AddControl(hwnd, s, L"EDIT", L"", info, WS_EX_CLIENTEDGE, IDC_TARGET_INFO, nullptr);
    // One tab stop past the longest label, so that the values line up.
    UINT nTab = 64;  // dialog units
    SendDlgItemMessageW(hwnd, IDC_FILE_INFO, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&nTab));
    SendDlgItemMessageW(hwnd, IDC_TARGET_INFO, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&nTab));
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_STATUS, nullptr);
    HWND bar = AddControl(hwnd, s, PROGRESS_CLASSW, L"", 0, 0, IDC_PROGRESS, nullptr);
    SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_WHERE, nullptr);
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_TIME_LEFT, nullptr);
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_ADVICE, nullptr);
    AddControl(hwnd, s, L"STATIC", L"", SS_ETCHEDHORZ | WS_VISIBLE, 0, 0xFFFF, nullptr);
    MoveWindow(GetDlgItem(hwnd, 0xFFFF), Scale(s, 16), Scale(s, 306), Scale(s, 492), 2, FALSE);
    AddControl(hwnd, s, L"BUTTON", L"< &Back", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, IDC_BACK, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Next >", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, IDC_NEXT, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, IDC_CLOSE, nullptr);
    Place(hwnd, s, IDC_HEADING, 16, 12, 492, 26);
    Place(hwnd, s, IDC_BACK, 228, 318, 88, 26);
    Place(hwnd, s, IDC_NEXT, 318, 318, 92, 26);
    Place(hwnd, s, IDC_CLOSE, 420, 318, 88, 26);
}

// The person picked a port or device in the list: it is asked what it is.
void OnChoose(HWND hwnd, State& s) {
    LRESULT i = SendDlgItemMessageW(hwnd, IDC_TARGET_LIST, LB_GETCURSEL, 0, 0);
    if (i < 0 || static_cast<size_t>(i) >= s.choices.size()) return;
    const Choice& c = s.choices[static_cast<size_t>(i)];
    s.request.eLink = c.eLink;
    s.request.strTarget = c.strName;
    s.request.strSerial = c.strSerial;
    s.request.strLocation = c.strLocation;
    s.bFits = false;
    if (s.bProbing) {
        SetText(hwnd, IDC_TARGET_INFO, L"Asking " + TargetName(s) + L" what it is...");
        UpdateButtons(hwnd, s);
    } else {
        StartProbe(hwnd, s);
    }
}

// The buttons and the list; false for what the window's default handles.
bool OnCommand(HWND hwnd, State& s, WPARAM wParam) {
    switch (LOWORD(wParam)) {
    case IDC_BROWSE:
        if (s.ePage == Page::File) Browse(hwnd, s);
        return true;
    case IDC_REFRESH:
        if (s.ePage != Page::Target) return true;
        if (s.bTargetGiven) StartProbe(hwnd, s);
        else RefreshChoices(hwnd, s);
        return true;
    case IDC_TARGET_LIST:
        if (HIWORD(wParam) == LBN_SELCHANGE && s.ePage == Page::Target) OnChoose(hwnd, s);
        return true;
    case IDC_BACK:
        if (!IsWindowEnabled(Item(hwnd, IDC_BACK))) return true;
        if (s.ePage == Page::Target) ShowPage(hwnd, s, Page::File);
        else if (s.ePage == Page::Result) EnterTarget(hwnd, s);
        return true;
    case IDC_NEXT:
        if (!IsWindowEnabled(Item(hwnd, IDC_NEXT))) return true;
        if (s.ePage == Page::File) EnterTarget(hwnd, s);
        else if (s.ePage == Page::Target && s.bFits && !s.bProbing) StartDownload(hwnd, s);
        return true;
    case IDC_CLOSE:
    case IDCANCEL:
        if (s.bRunning) {
            // The worker aborts; the window stays to show how it ended.
            // The download may have ended while the question was open.
            if (!ConfirmStop(hwnd, s) || !s.bRunning) return true;
            s.job->Cancel();
            SetText(hwnd, IDC_STATUS, L"Stopping...");
            return true;
        }
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return true;
    }
    return false;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* s = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        break;
    }
    case WM_CREATE:
        Create(hwnd, *s);
        return 0;
    case WM_COMMAND:
        if (OnCommand(hwnd, *s, wParam)) return 0;
        break;
    case DM_GETDEFID:
        // Enter presses the button that moves on, or else the one that closes.
        return MAKELRESULT(IsWindowEnabled(Item(hwnd, IDC_NEXT)) ? IDC_NEXT : IDC_CLOSE, DC_HASDEFID);
    case WM_APP_BROWSE:
        Browse(hwnd, *s);
        return 0;
    case WM_APP_PROGRESS:
        if (s->job && s->bRunning) OnProgress(hwnd, *s);
        return 0;
    case WM_APP_DONE:
        OnDone(hwnd, *s);
        return 0;
    case WM_APP_PROBED:
        OnProbed(hwnd, *s);
        return 0;
    case WM_DEVICECHANGE:
        // A port or device arrived or left: the list follows.
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE || wParam == DBT_DEVNODES_CHANGED) &&
            s->ePage == Page::Target && !s->bTargetGiven)
            RefreshChoices(hwnd, *s);
        return TRUE;
    case WM_CTLCOLORSTATIC:
        // The read-only boxes read as text, not as disabled fields.
        if (reinterpret_cast<HWND>(lParam) == Item(hwnd, IDC_FILE_INFO) ||
            reinterpret_cast<HWND>(lParam) == Item(hwnd, IDC_TARGET_INFO)) {
            SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    case WM_CLOSE:
        if (s->bRunning) {
            // Stopped cleanly: the worker aborts, and the window goes when it has.
            if (!ConfirmStop(hwnd, *s)) return 0;
            if (!s->bRunning) {
                // It ended while the question was open: nothing left to stop.
                DestroyWindow(hwnd);
                return 0;
            }
            s->bClosing = true;
            s->job->Cancel();
            SetText(hwnd, IDC_STATUS, L"Stopping...");
            return 0;
        }
        if (s->bProbing) {
            // A probe changes nothing and ends within its time limit.
            s->bClosing = true;
            return 0;
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        // The fonts made in Create, owned by this window.
        if (s->hFont) DeleteObject(s->hFont);
        if (s->hBold) DeleteObject(s->hBold);
        s->hFont = s->hBold = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

Outcome ShowWizardPages(HINSTANCE hInstance, const Request& request, FirmwareImage image,
                        const std::wstring& strRefusal) {
    SetProcessDPIAware();
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    Ostrel::InitDLL();
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);

    State state;
    state.request = request;
    state.bTargetGiven = request.eLink != Link::None;
    // A USB device whose name others share, named without its serial number
    // or location: the person chooses among them in the list.
    const bool bShared = request.eLink == Link::Usb && request.strSerial.empty() && request.strLocation.empty() &&
                         CountNamed(request.strTarget) > 1;
    if (bShared) state.bTargetGiven = false;
    state.bAskFile = request.strFile.empty();
    state.image = std::move(image);  // up to 256 MiB: never copied
    state.bFileOk = !state.bAskFile && strRefusal.empty();
    state.strRefusal = strRefusal;

    HDC hdc = GetDC(nullptr);
    int nDpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 96;
    if (hdc) ReleaseDC(nullptr, hdc);
    RECT rc = {0, 0, MulDiv(524, nDpi, 96), MulDiv(356, nDpi, 96)};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    AdjustWindowRectEx(&rc, style, FALSE, WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT);
    HWND hwnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kClass, kTitle, style, CW_USEDEFAULT,
                                CW_USEDEFAULT, rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, hInstance, &state);
    if (!hwnd) return Outcome::Cancelled;

    if (request.bAuto && state.bTargetGiven && state.bFileOk) {
        // Started from a port's or device's command: straight to the download.
        SetText(hwnd, IDC_FILE_INFO, DescribeFile(request.strFile, state.image));
        StartDownload(hwnd, state);
    } else {
        ShowPage(hwnd, state, Page::File);
        if (state.bAskFile) {
            SetText(hwnd, IDC_FILE_INFO, L"Choose the firmware file (.dfu) to download with Browse.");
            PostMessageW(hwnd, WM_APP_BROWSE, 0, 0);
        } else if (state.bFileOk) {
            SetText(hwnd, IDC_FILE_INFO, DescribeFile(request.strFile, state.image));
            if (bShared) {
                EnterTarget(hwnd, state);
                SetText(hwnd, IDC_TARGET_INFO, L"Several devices are named \"" + request.strTarget +
                                                   L"\": choose the one to download to by its serial number or "
                                                   L"where it is plugged in.");
            }
        } else {
            SetText(hwnd, IDC_FILE_INFO, L"The file " + FileName(request.strFile) + L" cannot be downloaded.\r\n\r\n" +
                                             strRefusal);
        }
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetFocus(Item(hwnd, state.ePage == Page::Download ? IDC_CLOSE
                        : state.ePage == Page::Target ? IDC_TARGET_LIST
                        : state.bAskFile              ? IDC_BROWSE
                        : state.bFileOk               ? IDC_NEXT
                                                      : IDC_CLOSE));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (state.job) state.job->Join();
    if (state.probe) state.probe->Join();
    if (!state.bAskFile && !strRefusal.empty()) return Outcome::Refused;
    return state.eOutcome;
}

}  // namespace quenwick
