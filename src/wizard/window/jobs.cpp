/*
 * Starts the wizard's background jobs: probing a target, loading the file, listing ports and
 * devices, watching the device tables, and running a download, comparison or save. Each body fills
 * its job's result members and then posts one WM_APP_ message to the window, which reads the
 * result after that message. DownloadJob also shares its progress and result under a mutex, and
 * lets only one WM_APP_PROGRESS wait in the queue. The engine's device listing is serialised
 * through LockDeviceEnumeration.
 */
#include "wizard/window/jobs.h"

#include <cwchar>
#include <memory>

#include "base/text.h"
#include "engine/ostrel_report.h"
#include "usb/device_table_watch.h"
#include "wizard/link/usb_device.h"
#include "wizard/run/download.h"

namespace quenwick {

void ProbeJob::Start() {
    m_thread.Start([this] {
        ProbeResult r;
        DownloadResult failure;
        // On a null return, failure holds the outcome and message that are passed on below.
        std::unique_ptr<quenwick::Target> target = OpenTarget(m_request, failure);
        if (target) {
            r.host = target->Probe();
        } else {
            r.host.eOutcome = failure.eOutcome;
            // Converted because the probe's message is a narrow string.
            r.host.strMessage = Utf8(failure.strMessage);
        }
        // The fit is judged only after a successful probe; otherwise eFit keeps its DoesNotFit
        // default.
        if (r.host.eOutcome == Outcome::Done) r.eFit = CheckFit(r.host.device, *m_image, r.strWhy);
        // Over USB the download switches a device to DFU mode itself; nothing
        // on a serial line can.
        if (r.eFit == Outcome::Done && m_request.eLink == Link::Serial && r.host.device.bRuntimeMode) {
            r.eFit = Outcome::DoesNotFit;
            r.strWhy = "It is running its application, so it cannot take the file until it is in update (DFU) "
                       "mode. Start it in update mode as its maker describes (often by holding a button while "
                       "plugging it in), then press Ask again.";
        }
        // Written before the post, so the window reads a complete result.
        m_result = r;
        PostMessageW(m_hwnd, WM_APP_PROBED, 0, 0);
    });
}

void FileJob::Start() {
    m_thread.Start([this] {
        // A fresh image for each load, so a probe that shares an earlier image keeps it.
        m_result.image = std::make_shared<FirmwareImage>();
        m_result.eOutcome = LoadFirmware(m_request.strFile, *m_result.image, m_result.strError, &m_result.facts);
        // Counted only when neither a serial number nor a location narrows the name; two present
        // devices with that name give 2.
        if (m_request.eLink == Link::Usb && m_request.strSerial.empty() && m_request.strLocation.empty()) {
            WinUsbSystem system;
            for (const UsbCandidate& c : system.ListDfuDevices()) m_result.nSameName += c.strName == m_request.strTarget;
        }
        PostMessageW(m_hwnd, WM_APP_LOADED, 0, 0);
    });
}

namespace {

// The engine's list of one kind, through its C boundary.
std::vector<std::wstring> EngineNames(uint32_t nKind) {
    OstrelNameList list = {};
    std::vector<std::wstring> names;
    // On any other return the list is empty and nothing was filled, so there is nothing to free.
    if (OstrelListNames(nKind, &list) != OSTREL_REPORT_FILLED) return names;
    // The names lie back to back, each ending in a NUL; with nNames 2, "A\0B\0" gives A and B.
    for (const wchar_t* p = list.pszNames; names.size() < list.nNames; p += wcslen(p) + 1) names.emplace_back(p);
    OstrelFreeNameList(&list);  // filled just above
    return names;
}

}  // namespace

void ListJob::Start() {
    m_thread.Start([this] {
        // Serial ports are listed before USB devices.
        for (std::wstring& name : EngineNames(OSTREL_LIST_SERIAL_PORTS))
            m_result.push_back({Link::Serial, std::move(name), L"", L""});
        std::vector<std::wstring> names;
        {
            // The engine enumerates devices too: one enumeration at a time.
            std::unique_lock<std::mutex> turn = LockDeviceEnumeration();
            names = EngineNames(OSTREL_LIST_DFU_DEVICES);
        }
        WinUsbSystem system;
        // TellApart gives each device the serial number or location that sets it apart from others
        // of the same name.
        for (const UsbTarget& t : TellApart(system, names))
            m_result.push_back({Link::Usb, t.strName, t.strSerial, t.strLocation});
        PostMessageW(m_hwnd, WM_APP_LISTED, 0, 0);
    });
}

void DeviceWatchJob::Start() {
    // Without the stop event the thread could never be ended, so none is started.
    if (!m_stop) return;
    m_thread.Start([this] {
        dfu::DeviceTableWatch watch;
        while (watch.Rearm()) {
            const HANDLE waits[] = {m_stop.get(), watch.Event(0), watch.Event(1)};
            const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
            // Index 0 is the stop event the destructor sets; that, or a failed wait, ends the
            // thread.
            if (r != WAIT_OBJECT_0 + 1 && r != WAIT_OBJECT_0 + 2) return;
            PostMessageW(m_hwnd, WM_APP_DEVICES, 0, 0);
        }
    });
}

void DownloadJob::Start() {
    m_thread.Start([this] {
        // Compare and Save pick their own runs; Save uses no image, and any other task downloads.
        DownloadResult result = m_eTask == Task::Compare ? RunVerify(m_request, *m_image, *this)
                                : m_eTask == Task::Save  ? RunUploadReplacing(m_request, *this)
                                                         : RunDownload(m_request, *m_image, *this, m_facts);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_result = result;
        }
        PostMessageW(m_hwnd, WM_APP_DONE, 0, 0);
    });
}

void DownloadJob::OnProgress(const Progress& p) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress = p;
    }
    // One message in the queue at a time: a slow window never floods.
    if (!m_bPosted.exchange(true)) PostMessageW(m_hwnd, WM_APP_PROGRESS, 0, 0);
}

Progress DownloadJob::TakeProgress() {
    // Cleared before the read, as in the window's own job, so later figures post again.
    m_bPosted = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

DownloadResult DownloadJob::Result() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
}

}  // namespace quenwick
