// The wizard's download over a pseudo-terminal against dfusim, against the
// same requests sent bare: the host's own cost on a line that does not slow
// to the baud rate.
//   quenwick_pty_bench download PORT FILE RECORD  downloads FILE, writes the
//       requests it sent to RECORD, prints "download MS REQUESTS"
//   quenwick_pty_bench bare PORT RECORD           sends the recorded requests
//       one by one, each awaiting its reply, prints "bare MS REQUESTS"
//   quenwick_pty_bench keep PORT FILE yes|no      the wizard's whole download of
//       FILE, with the copy of what it erases kept first (yes) or not
//       (/nobackup), prints "keep|nokeep MS"
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "wizard/link/serial_port.h"
#include "wizard/run/download.h"
#include "wizard/shared/firmware_file.h"

using namespace quenwick;
using bench::Now;

namespace {

struct Recorded {
    SetupPacket setup;
    std::vector<uint8_t> data;
};

// Passes each request on and keeps a copy of it.
class RecordingTransfer : public IControlTransfer {
public:
    explicit RecordingTransfer(IControlTransfer& inner) : m_inner(inner) {}
    TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, const ReplyWait& wait) override {
        Recorded r{setup, {}};
        if (!IsDeviceToHost(setup) && pData) r.data.assign(pData, pData + setup.wLength);
        requests.push_back(std::move(r));
        return m_inner.Transfer(setup, pData, nDone, wait);
    }
    std::vector<Recorded> requests;

private:
    IControlTransfer& m_inner;
};

bool Open(const wchar_t* port, SerialPort& serial) {
    std::wstring error;
    if (serial.Open(port, error)) return true;
    fwprintf(stderr, L"%ls\n", error.c_str());
    return false;
}

}  // namespace

// The download as the unattended wizard runs it, the copy kept or not.
int Keep(const wchar_t* port, const wchar_t* file, bool bKeep) {
    FirmwareImage image;
    std::wstring error;
    if (LoadFirmware(file, image, error) != Outcome::Done) return 1;
    Request request;
    request.eLink = Link::Serial;
    request.strTarget = port;
    request.strFile = file;
    request.bUnattended = true;
    request.bNoBackup = !bKeep;
    IHostEvents events;
    double t0 = Now();
    DownloadResult r = RunDownload(request, image, events);
    double ms = (Now() - t0) * 1000;
    if (r.eOutcome != Outcome::Done || (bKeep && r.strBackup.empty())) {
        fwprintf(stderr, L"download failed: %ls\n", r.strMessage.c_str());
        return 1;
    }
    printf("%s %.1f\n", bKeep ? "keep" : "nokeep", ms);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"keep" && argc >= 5) return Keep(argv[2], argv[3], std::wstring(argv[4]) == L"yes");
    SerialPort serial;
    SystemClock clock;
    if (!Open(argv[2], serial)) return 1;
    link::LinkTransfer link(serial, clock);

    if (mode == L"download" && argc >= 5) {
        FirmwareImage image;
        std::wstring error;
        if (LoadFirmware(argv[3], image, error) != Outcome::Done) return 1;
        RecordingTransfer recorder(link);
        IHostEvents events;
        double t0 = Now();
        HostResult r = Download(recorder, clock, image, events);
        double ms = (Now() - t0) * 1000;
        if (r.eOutcome != Outcome::Done) {
            fprintf(stderr, "download failed: %s\n", r.strMessage.c_str());
            return 1;
        }
        FILE* f = _wfopen(argv[4], L"wb");
        if (!f) return 1;
        for (const Recorded& q : recorder.requests) {
            fwrite(&q.setup, sizeof q.setup, 1, f);
            if (!q.data.empty()) fwrite(q.data.data(), 1, q.data.size(), f);
        }
        fclose(f);
        printf("download %.1f %zu\n", ms, recorder.requests.size());
        return 0;
    }
    if (mode == L"bare") {
        std::vector<Recorded> requests;
        FILE* f = _wfopen(argv[3], L"rb");
        if (!f) return 1;
        Recorded q;
        while (fread(&q.setup, sizeof q.setup, 1, f) == 1) {
            q.data.assign(IsDeviceToHost(q.setup) ? 0 : q.setup.wLength, 0);
            if (!q.data.empty() && fread(q.data.data(), 1, q.data.size(), f) != q.data.size()) break;
            requests.push_back(q);
        }
        fclose(f);
        std::vector<uint8_t> buffer(0x10000);
        double t0 = Now();
        for (Recorded& r : requests) {
            size_t nDone = 0;
            uint8_t* p = IsDeviceToHost(r.setup) ? buffer.data() : r.data.data();
            if (link.Transfer(r.setup, p, nDone, ReplyWait{2000}) == TransferStatus::Timeout) {
                fprintf(stderr, "bare: no reply\n");
                return 1;
            }
        }
        printf("bare %.1f %zu\n", (Now() - t0) * 1000, requests.size());
        return 0;
    }
    return 2;
}
