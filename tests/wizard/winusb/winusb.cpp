// A test winusb.dll for running the wizard's USB path under Wine, where the
// system's WinUSB is a stub. Each control transfer goes as one request of the
// serial link (docs/serial-link.md) over the file the wizard opened: the
// device path that the test registrar links to the pseudo-terminal of the
// simulated device (tools/dfusim). The answers come back as WinUSB gives them:
//
//   the device stalled        ERROR_GEN_FAILURE
//   no reply in time          ERROR_SEM_TIMEOUT   (the pipe's PIPE_TRANSFER_TIMEOUT, 5 s at first)
//   a damaged reply           ERROR_CRC
//   the line is gone          ERROR_DEVICE_NOT_CONNECTED
//   more than 4,096 bytes     ERROR_INVALID_PARAMETER (WinUSB's own limit for a control transfer)
//
// WinUsb_GetDescriptor and WinUsb_SetCurrentAlternateSetting are sent as the
// standard requests GET_DESCRIPTOR and SET_INTERFACE, which the simulated
// device answers. Only the calls the wizard imports are here (winusb.def).
//
// A test tool: loaded only by tests that set WINEDLLOVERRIDES=winusb=n, from
// build/bin beside the programs; never installed, packaged, or put in system32.
#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "base/own.h"
#include "wizard/core/serial_link.h"

namespace {

using quenwick::SetupPacket;
using quenwick::TransferStatus;

// WinUSB refuses a control transfer whose data stage is longer than this.
constexpr ULONG kMaxControlData = 4096;
// WinUSB's default time limit for a transfer on the default pipe.
constexpr ULONG kDefaultTimeoutMs = 5000;
// A pipe timeout of 0 means "no limit" to WinUSB; a test tool still ends its
// wait, long after any test would have.
constexpr ULONG kNoLimitMs = 120000;
// Read looks at what has arrived this often. An overlapped read on a terminal
// under Wine waits for its whole buffer whatever the line's timeouts (a
// round trip took a second), so only what is there is ever asked for.
constexpr DWORD kReadSliceMs = 1;
// How long a cancelled read or write may take to come back.
constexpr DWORD kCancelMs = 1000;

class Clock : public quenwick::IClock {
public:
    uint64_t NowMs() override {
        LARGE_INTEGER f, t;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t);
        const uint64_t n = static_cast<uint64_t>(t.QuadPart), q = static_cast<uint64_t>(f.QuadPart);
        return n / q * 1000 + n % q * 1000 / q;
    }
    void SleepMs(uint32_t nMs) override { Sleep(nMs); }
};

// The line under the link: the wizard's handle, opened for overlapped I/O as
// WinUSB wants it, so every read and write is overlapped with an event.
class OverlappedLine : public quenwick::link::IByteChannel {
public:
    OverlappedLine(HANDLE hFile, HANDLE hEvent) : m_hFile(hFile), m_hEvent(hEvent) {}

    TransferStatus Write(const uint8_t* p, size_t n, uint32_t nTimeoutMs) override {
        const uint64_t deadline = m_clock.NowMs() + nTimeoutMs;
        while (n > 0) {
            DWORD nDone = 0;
            const uint64_t now = m_clock.NowMs();
            const DWORD nChunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 16));
            const Io e = Complete(WriteFile(m_hFile, p, nChunk, nullptr, Start()),
                                  static_cast<DWORD>(deadline > now ? deadline - now : 0), nDone);
            if (e == Io::Failed) return TransferStatus::Gone;
            p += nDone;
            n -= nDone;
            if (n > 0 && (e == Io::TimedOut || m_clock.NowMs() >= deadline)) return TransferStatus::NotTaken;
        }
        return TransferStatus::Ok;
    }

    bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) override {
        nRead = 0;
        const uint64_t deadline = m_clock.NowMs() + nTimeoutMs;
        for (;;) {
            // Only what has arrived is asked for, so that the read completes at once.
            // A terminal that hung up fails here or at the read: the line is gone.
            DWORD nErrors = 0;
            COMSTAT stat = {};
            if (!ClearCommError(m_hFile, &nErrors, &stat)) return false;
            if (stat.cbInQue > 0) {
                DWORD nGot = 0;
                const DWORD nAsk = static_cast<DWORD>(std::min<size_t>(n, stat.cbInQue));
                const Io e = Complete(ReadFile(m_hFile, p, nAsk, nullptr, Start()), kCancelMs, nGot);
                if (e == Io::Failed) return false;
                nRead = nGot;
                return true;
            }
            if (m_clock.NowMs() >= deadline) return true;
            Sleep(kReadSliceMs);
        }
    }

    void DiscardInput() override { PurgeComm(m_hFile, PURGE_RXCLEAR); }

private:
    enum class Io { Done, TimedOut, Failed };

    OVERLAPPED* Start() {
        m_overlapped = OVERLAPPED{};
        m_overlapped.hEvent = m_hEvent;
        ResetEvent(m_hEvent);
        return &m_overlapped;
    }

    // Waits (bounded) for the I/O just started; an I/O still running at the
    // limit is cancelled, and what it moved before that is counted.
    Io Complete(BOOL bStarted, DWORD nWaitMs, DWORD& nDone) {
        nDone = 0;
        if (!bStarted && GetLastError() != ERROR_IO_PENDING) return Io::Failed;
        if (WaitForSingleObject(m_hEvent, nWaitMs) != WAIT_OBJECT_0) {
            CancelIoEx(m_hFile, &m_overlapped);
            // The cancelled I/O must finish before its OVERLAPPED is reused.
            if (WaitForSingleObject(m_hEvent, kCancelMs) != WAIT_OBJECT_0) return Io::Failed;
            GetOverlappedResult(m_hFile, &m_overlapped, &nDone, FALSE);
            return Io::TimedOut;
        }
        if (!GetOverlappedResult(m_hFile, &m_overlapped, &nDone, FALSE)) {
            const DWORD nError = GetLastError();
            return nError == ERROR_OPERATION_ABORTED || nError == ERROR_TIMEOUT || nError == ERROR_SEM_TIMEOUT
                       ? Io::TimedOut
                       : Io::Failed;
        }
        return Io::Done;
    }

    HANDLE m_hFile;
    HANDLE m_hEvent;
    OVERLAPPED m_overlapped = {};
    Clock m_clock;
};

// What WinUsb_Initialize hands out: the caller owns it until WinUsb_Free.
// The file stays the caller's, as with WinUSB.
struct Interface {
    Interface(HANDLE hFile, UniqueHandle event) : event(std::move(event)), line(hFile, this->event.get()) {}
    UniqueHandle event;
    OverlappedLine line;
    Clock clock;
    quenwick::link::LinkTransfer transfer{line, clock};
    ULONG nTimeoutMs = kDefaultTimeoutMs;
    std::mutex busy;  // one control transfer at a time on the default pipe
};

DWORD ErrorOf(TransferStatus e) {
    switch (e) {
    case TransferStatus::Ok: return ERROR_SUCCESS;
    case TransferStatus::Stalled: return ERROR_GEN_FAILURE;
    case TransferStatus::Timeout:
    case TransferStatus::NotTaken: return ERROR_SEM_TIMEOUT;  // a device that takes nothing never answers either
    case TransferStatus::Damaged: return ERROR_CRC;
    case TransferStatus::Gone: return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_GEN_FAILURE;
}

BOOL Fail(DWORD nError) {
    SetLastError(nError);
    return FALSE;
}

// One control transfer on the link: the data stage from or into pData, at
// most nLength bytes; nDone is what was moved.
BOOL Transfer(WINUSB_INTERFACE_HANDLE hInterface, const SetupPacket& setup, PUCHAR pData, ULONG nLength,
              PULONG pnDone) {
    if (!hInterface) return Fail(ERROR_INVALID_HANDLE);
    if (pnDone) *pnDone = 0;
    if (setup.wLength > kMaxControlData || nLength > kMaxControlData || nLength < setup.wLength ||
        (setup.wLength && !pData))
        return Fail(ERROR_INVALID_PARAMETER);
    Interface& i = *static_cast<Interface*>(hInterface);
    std::lock_guard<std::mutex> turn(i.busy);
    size_t nDone = 0;
    const TransferStatus e =
        i.transfer.Transfer(setup, pData, nDone,
                            quenwick::ReplyWait{static_cast<uint32_t>(i.nTimeoutMs ? i.nTimeoutMs : kNoLimitMs)});
    if (e != TransferStatus::Ok) return Fail(ErrorOf(e));
    if (pnDone) *pnDone = static_cast<ULONG>(quenwick::IsDeviceToHost(setup) ? nDone : setup.wLength);
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI WinUsb_Initialize(HANDLE hDevice, PWINUSB_INTERFACE_HANDLE phInterface) {
    if (!phInterface) return Fail(ERROR_INVALID_PARAMETER);
    *phInterface = nullptr;
    if (!hDevice || hDevice == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    // The link is a byte stream at 115200 baud, 8N1, no flow control; a file
    // that is not such a line is no device.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(hDevice) != FILE_TYPE_CHAR || !GetCommState(hDevice, &dcb)) return Fail(ERROR_INVALID_FUNCTION);
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // A read returns the bytes that are there, or none after one slice.
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kReadSliceMs;
    if (!SetCommState(hDevice, &dcb) || !SetCommTimeouts(hDevice, &timeouts)) return Fail(GetLastError());
    PurgeComm(hDevice, PURGE_RXCLEAR | PURGE_TXCLEAR);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Fail(GetLastError());
    Interface* p = new (std::nothrow) Interface(hDevice, std::move(event));
    if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *phInterface = p;  // the caller's until WinUsb_Free
    return TRUE;
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE hInterface) {
    if (!hInterface) return Fail(ERROR_INVALID_HANDLE);
    delete static_cast<Interface*>(hInterface);  // handed out by WinUsb_Initialize
    return TRUE;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE hInterface, UCHAR nPipe, ULONG nPolicy, ULONG nLength,
                                 PVOID pValue) {
    if (!hInterface) return Fail(ERROR_INVALID_HANDLE);
    if (nPolicy != PIPE_TRANSFER_TIMEOUT) return TRUE;  // the others change nothing on a link
    if (nLength != sizeof(ULONG) || !pValue) return Fail(ERROR_INVALID_PARAMETER);
    // Only the default pipe carries control transfers; the link has no other.
    if (nPipe != 0) return Fail(ERROR_INVALID_PARAMETER);
    Interface& i = *static_cast<Interface*>(hInterface);
    std::lock_guard<std::mutex> turn(i.busy);
    i.nTimeoutMs = *static_cast<const ULONG*>(pValue);
    return TRUE;
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE hInterface, WINUSB_SETUP_PACKET packet, PUCHAR pBuffer,
                                   ULONG nLength, PULONG pnDone, LPOVERLAPPED pOverlapped) {
    // The wizard waits for each transfer; an asynchronous one is not made here.
    if (pOverlapped) return Fail(ERROR_NOT_SUPPORTED);
    SetupPacket setup;
    setup.bmRequestType = packet.RequestType;
    setup.bRequest = packet.Request;
    setup.wValue = packet.Value;
    setup.wIndex = packet.Index;
    setup.wLength = packet.Length;
    return Transfer(hInterface, setup, pBuffer, nLength, pnDone);
}

BOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE hInterface, UCHAR nType, UCHAR nIndex, USHORT nLanguage,
                                 PUCHAR pBuffer, ULONG nLength, PULONG pnDone) {
    SetupPacket setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = 6;
    setup.wValue = static_cast<uint16_t>(nType << 8 | nIndex);
    setup.wIndex = nLanguage;
    setup.wLength = static_cast<uint16_t>(std::min<ULONG>(nLength, 0xFFFF));
    return Transfer(hInterface, setup, pBuffer, nLength, pnDone);
}

BOOL WINAPI WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE hInterface, UCHAR nSetting) {
    SetupPacket setup;  // to the first interface, the one WinUsb_Initialize's handle stands for
    setup.bmRequestType = 0x01;
    setup.bRequest = 11;
    setup.wValue = nSetting;
    return Transfer(hInterface, setup, nullptr, 0, nullptr);
}

}  // extern "C"
