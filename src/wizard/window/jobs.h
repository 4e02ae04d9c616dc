// The wizard's two background jobs: asking a port or device what it is, and
// the download. Each runs on its own thread, reaches its target through
// OpenTarget (as the unattended path does), and posts to the window when it
// has something to show; the window reads the figures then.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/own.h"
#include "wizard/core/dfu_host.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/shared/request.h"

namespace quenwick {

constexpr UINT WM_APP_PROGRESS = WM_APP + 1;  // the download has new figures
constexpr UINT WM_APP_DONE = WM_APP + 2;      // the download has ended
constexpr UINT WM_APP_PROBED = WM_APP + 3;    // a probe has ended
constexpr UINT WM_APP_LISTED = WM_APP + 5;    // the lists of ports and devices are made
constexpr UINT WM_APP_LOADED = WM_APP + 6;    // the file has been read
constexpr UINT WM_APP_DEVICES = WM_APP + 8;   // the device tables changed

// A job's worker thread, joined when it is destroyed. Each job declares it as
// its last member, so that it is destroyed first: the thread is joined
// before any member it uses is gone. Not copied, so neither is a job.
class JobThread {
public:
    JobThread() = default;
    ~JobThread() { Join(); }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    template <class F>
    void Start(F body) {
        Join();
        m_thread = std::thread(std::move(body));
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

// One probe of one target: what the device is and whether the image fits
// it. Nothing on the device is changed.
struct ProbeResult {
    HostResult host;
    Outcome eFit = Outcome::DoesNotFit;
    std::string strWhy;
};

class ProbeJob {
public:
    ProbeJob(HWND hwnd, const Request& request, std::shared_ptr<const FirmwareImage> image)
        : m_hwnd(hwnd), m_request(request), m_image(std::move(image)) {}
    void Start();
    void Join() { m_thread.Join(); }
    // Read after WM_APP_PROBED, once the thread has ended.
    const ProbeResult& Result() const { return m_result; }
    // The image the fit was judged against.
    const FirmwareImage* Image() const { return m_image.get(); }
    // Whether it asks the port or device the request now names.
    bool Asks(const Request& r) const {
        return m_request.eLink == r.eLink && m_request.strTarget == r.strTarget &&
               m_request.strSerial == r.strSerial && m_request.strLocation == r.strLocation;
    }

private:
    HWND m_hwnd;
    Request m_request;
    std::shared_ptr<const FirmwareImage> m_image;  // its own share: the window may take another file
    ProbeResult m_result;
    JobThread m_thread;  // last: joined before the members above are gone
};

// The download, or a comparison of the device with the file, or a save of
// what it holds into request.strFile (which the person may have chosen to
// replace). The window tells it to stop through the cancel flag.
class DownloadJob : public IHostEvents {
public:
    DownloadJob(HWND hwnd, const Request& request, std::shared_ptr<const FirmwareImage> image, const FileFacts& facts,
                Task eTask = Task::Download)
        : m_hwnd(hwnd), m_request(request), m_image(std::move(image)), m_facts(facts), m_eTask(eTask) {}
    void Start();
    void Join() { m_thread.Join(); }
    void Cancel() { m_bCancel = true; }
    bool IsCancelled() override { return m_bCancel; }
    void OnProgress(const Progress& p) override;
    Progress TakeProgress();
    DownloadResult Result();

private:
    HWND m_hwnd;
    Request m_request;
    std::shared_ptr<const FirmwareImage> m_image;
    FileFacts m_facts;
    Task m_eTask;
    std::mutex m_mutex;
    Progress m_progress;
    DownloadResult m_result;
    std::atomic<bool> m_bCancel{false}, m_bPosted{false};
    JobThread m_thread;  // last: joined before the members above are gone
};

// The file read and judged by the engine on a worker (up to 256 MiB), and,
// for a USB device named without its serial number or location, how many
// present devices share its name.
struct FileResult {
    Outcome eOutcome = Outcome::Refused;
    std::shared_ptr<FirmwareImage> image;
    FileFacts facts;
    std::wstring strError;
    size_t nSameName = 0;
};

class FileJob {
public:
    FileJob(HWND hwnd, const Request& request) : m_hwnd(hwnd), m_request(request) {}
    void Start();
    void Join() { m_thread.Join(); }
    // Read after WM_APP_LOADED, once the thread has ended.
    FileResult& Result() { return m_result; }

private:
    HWND m_hwnd;
    Request m_request;
    FileResult m_result;
    JobThread m_thread;  // last: joined before the members above are gone
};

// A port or device present, as the device page lists it. Devices that share
// a name carry their serial number or location.
struct TargetChoice {
    Link eLink;
    std::wstring strName;
    std::wstring strSerial, strLocation;
};

// The engine's lists of serial ports and DFU devices, on a worker: the
// system's device lists can take seconds, and come in bursts.
class ListJob {
public:
    explicit ListJob(HWND hwnd) : m_hwnd(hwnd) {}
    void Start();
    void Join() { m_thread.Join(); }
    // Read after WM_APP_LISTED, once the thread has ended.
    const std::vector<TargetChoice>& Result() const { return m_result; }

private:
    HWND m_hwnd;
    std::vector<TargetChoice> m_result;
    JobThread m_thread;  // last: joined before the members above are gone
};

// Tells the window of devices coming and going (WM_APP_DEVICES, taken as
// WM_DEVICECHANGE's DBT_DEVNODES_CHANGED) from the registry's device tables,
// where the system sends no message of its own (Wine, for a device a program
// registers). On Windows both come, and the window lists once per burst anyway. Ends when
// destroyed, or at once when the tables cannot be watched.
class DeviceWatchJob {
public:
    explicit DeviceWatchJob(HWND hwnd) : m_hwnd(hwnd), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~DeviceWatchJob() {
        if (m_stop) SetEvent(m_stop.get());
    }
    void Start();

private:
    HWND m_hwnd;
    UniqueHandle m_stop;
    JobThread m_thread;  // last: joined (after the stop above) before the members above are gone
};

}  // namespace quenwick
