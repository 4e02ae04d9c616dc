// winusb_probe PATH STEP...: opens PATH as the wizard opens a device path
// (overlapped), hands it to winusb.dll's WinUsb_Initialize and makes the
// steps, printing one line each: "ok N" and the bytes read in hexadecimal,
// or "error CODE" (GetLastError), then " in T ms" when the step took 50 ms
// or more (T rounded to the nearest hundred). The test WinUSB's answers are read
// this way, against the simulated device behind the path.
//
//   desc TYPE INDEX LENGTH          WinUsb_GetDescriptor
//   in RT REQ VALUE INDEX LENGTH    WinUsb_ControlTransfer, device to host (numbers in hexadecimal)
//   out RT REQ VALUE INDEX LENGTH   WinUsb_ControlTransfer, host to device, LENGTH zero bytes
//   alt N                           WinUsb_SetCurrentAlternateSetting
//   timeout MS                      WinUsb_SetPipePolicy PIPE_TRANSFER_TIMEOUT on the default pipe
//
// Exit status: 0 when every step ran (whatever it answered), 1 when the path
// or WinUSB could not be opened, 2 for a bad command line.
#include <windows.h>
#include <winusb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/own.h"

namespace {

unsigned long Number(const wchar_t* s, int base) { return wcstoul(s, nullptr, base); }

// The performance counter: the tick count's steps would blur a limit of a few hundred ms.
uint64_t NowMs() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<uint64_t>(t.QuadPart) * 1000 / static_cast<uint64_t>(f.QuadPart);
}

void Print(BOOL bOk, const std::vector<UCHAR>& data, ULONG nDone, uint64_t tookMs) {
    std::string line;
    char part[32];
    if (bOk) {
        std::snprintf(part, sizeof part, "ok %lu", nDone);
        line = part;
        for (ULONG i = 0; i < nDone && i < data.size() && i < 32; ++i) {
            std::snprintf(part, sizeof part, " %02x", data[i]);
            line += part;
        }
    } else {
        std::snprintf(part, sizeof part, "error %lu", GetLastError());
        line = part;
    }
    if (tookMs >= 50) {
        std::snprintf(part, sizeof part, " in %llu ms", static_cast<unsigned long long>((tookMs + 50) / 100 * 100));
        line += part;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: winusb_probe PATH STEP...\n");
        return 2;
    }
    UniqueHandle file(CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!file) {
        std::printf("open: error %lu\n", GetLastError());
        return 1;
    }
    WINUSB_INTERFACE_HANDLE hUsb = nullptr;
    if (!WinUsb_Initialize(file.get(), &hUsb)) {
        std::printf("initialize: error %lu\n", GetLastError());
        return 1;
    }
    int nStatus = 0;
    for (int i = 2; i < argc && nStatus == 0;) {
        const std::wstring step = argv[i++];
        const int nArgs = step == L"desc" ? 3 : step == L"in" || step == L"out" ? 5 : step == L"alt" || step == L"timeout" ? 1 : -1;
        if (nArgs < 0 || i + nArgs > argc) {
            std::fprintf(stderr, "winusb_probe: bad step %ls\n", step.c_str());
            nStatus = 2;
            break;
        }
        wchar_t** a = argv + i;
        i += nArgs;
        std::vector<UCHAR> data;
        ULONG nDone = 0;
        BOOL bOk = FALSE;
        const uint64_t t0 = NowMs();
        if (step == L"desc") {
            data.resize(Number(a[2], 10));
            bOk = WinUsb_GetDescriptor(hUsb, static_cast<UCHAR>(Number(a[0], 10)), static_cast<UCHAR>(Number(a[1], 10)),
                                       0, data.data(), static_cast<ULONG>(data.size()), &nDone);
        } else if (step == L"in" || step == L"out") {
            WINUSB_SETUP_PACKET setup = {static_cast<UCHAR>(Number(a[0], 16)), static_cast<UCHAR>(Number(a[1], 16)),
                                         static_cast<USHORT>(Number(a[2], 16)), static_cast<USHORT>(Number(a[3], 16)),
                                         static_cast<USHORT>(Number(a[4], 16))};
            data.resize(setup.Length);
            bOk = WinUsb_ControlTransfer(hUsb, setup, data.data(), setup.Length, &nDone, nullptr);
        } else if (step == L"alt") {
            bOk = WinUsb_SetCurrentAlternateSetting(hUsb, static_cast<UCHAR>(Number(a[0], 10)));
        } else {
            ULONG nMs = Number(a[0], 10);
            bOk = WinUsb_SetPipePolicy(hUsb, 0, PIPE_TRANSFER_TIMEOUT, sizeof nMs, &nMs);
        }
        Print(bOk, data, nDone, NowMs() - t0);
    }
    WinUsb_Free(hUsb);  // handed out by WinUsb_Initialize above
    return nStatus;
}
