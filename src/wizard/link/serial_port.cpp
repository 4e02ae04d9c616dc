#include "wizard/link/serial_port.h"

#include <windows.h>

#include <cwctype>

#include "wizard/shared/system_text.h"

namespace quenwick {
namespace {

// How long one ReadFile waits; Read loops on it until its own time limit.
// Kept short because Wine's serial driver waits out the whole constant even
// when bytes arrive sooner: at 20 ms a request/reply round trip took ~24 ms,
// at 1 ms about 2 ms (Windows returns at the first byte either way).
constexpr DWORD kReadSliceMs = 1;
constexpr DWORD kWriteSliceMs = 100;

bool IsComN(const std::wstring& s) {
    if (s.size() < 4 || s.size() > 6 || _wcsnicmp(s.c_str(), L"COM", 3) != 0 || s[3] == L'0') return false;
    for (size_t i = 3; i < s.size(); ++i)
        if (!iswdigit(s[i])) return false;
    return true;
}

}  // namespace

bool IsSerialPortName(const std::wstring& strName) {
    if (IsComN(strName)) return true;
    if (strName.empty() || strName.find_first_of(L"\\/:") != std::wstring::npos) return false;
    UniqueHKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS)
        return false;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256], data[256] = {};
        DWORD nName = 256, nData = sizeof data - sizeof(wchar_t), type = 0;
        LONG rc = RegEnumValueW(key.get(), i, name, &nName, nullptr, &type, reinterpret_cast<BYTE*>(data), &nData);
        if (rc == ERROR_NO_MORE_ITEMS) return false;
        if (rc == ERROR_SUCCESS && type == REG_SZ && lstrcmpiW(data, strName.c_str()) == 0) return true;
    }
}

bool TakeDeviceLock(const std::wstring& strKind, const std::wstring& strName, UniqueHandle& lock) {
    // The object's name allows no backslash after its namespace.
    std::wstring name = L"Local\\Quenwick " + strKind + L" ";
    for (wchar_t c : strName) name += c == L'\\' ? L'#' : static_cast<wchar_t>(towupper(c));
    SetLastError(ERROR_SUCCESS);  // a new lock need not clear an earlier error
    lock.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!lock || GetLastError() != ERROR_ALREADY_EXISTS) return true;
    lock.reset();
    return false;
}

bool SerialPort::Open(const std::wstring& strName, std::wstring& strError) {
    if (!IsSerialPortName(strName)) {
        strError = L"\"" + strName + L"\" is not the name of a serial port (COM1, COM2, ...).";
        return false;
    }
    // Taken before the port is opened and held while it is: two wizards
    // writing one device at once leave it erased with neither file.
    if (!TakeDeviceLock(L"port", strName, m_lock)) {
        strError = L"The serial port " + strName + L" is in use by another download. Nothing was sent to it; let "
                   L"that download finish, then try again.";
        return false;
    }
    m_port.reset(CreateFileW((L"\\\\.\\" + strName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_port) {
        DWORD nError = GetLastError();
        strError = nError == ERROR_FILE_NOT_FOUND || nError == ERROR_PATH_NOT_FOUND
                       ? L"There is no serial port " + strName + L"."
                   : nError == ERROR_ACCESS_DENIED || nError == ERROR_SHARING_VIOLATION
                       ? L"The serial port " + strName + L" is in use by another program."
                       : L"The serial port " + strName + L" cannot be opened: " + SystemText(nError) + L".";
        return false;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(m_port.get()) != FILE_TYPE_CHAR || !GetCommState(m_port.get(), &dcb)) {
        m_port.reset();
        strError = L"\"" + strName + L"\" is not a serial port.";
        return false;
    }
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
    // A write waits one slice at most; Write loops on it until its own limit.
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteSliceMs;
    if (!SetCommState(m_port.get(), &dcb) || !SetCommTimeouts(m_port.get(), &timeouts)) {
        DWORD nError = GetLastError();
        m_port.reset();
        strError = L"The serial port " + strName + L" cannot be set to 115200 baud, 8N1: " + SystemText(nError) + L".";
        return false;
    }
    PurgeComm(m_port.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

void SerialPort::DiscardInput() { PurgeComm(m_port.get(), PURGE_RXCLEAR); }

TransferStatus SerialPort::Write(const uint8_t* p, size_t n, uint32_t nTimeoutMs) {
    SystemClock clock;
    const uint64_t deadline = clock.NowMs() + nTimeoutMs;
    while (n > 0) {
        DWORD nWritten = 0;
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 16));
        if (!WriteFile(m_port.get(), p, nChunk, &nWritten, nullptr)) {
            DWORD nError = GetLastError();
            if (nError != ERROR_TIMEOUT && nError != ERROR_SEM_TIMEOUT) return TransferStatus::Gone;
        }
        p += nWritten;
        n -= nWritten;
        // A line that takes nothing within its time has a device that stopped reading.
        if (n > 0 && clock.NowMs() >= deadline) return TransferStatus::NotTaken;
    }
    return TransferStatus::Ok;
}

bool SerialPort::Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) {
    nRead = 0;
    SystemClock clock;
    const uint64_t deadline = clock.NowMs() + nTimeoutMs;
    for (;;) {
        DWORD nGot = 0;
        if (!ReadFile(m_port.get(), p, static_cast<DWORD>(std::min<size_t>(n, 1u << 16)), &nGot, nullptr)) return false;
        if (nGot > 0 || clock.NowMs() >= deadline) {
            nRead = nGot;
            return true;
        }
    }
}

// The performance counter, not the tick count: a tick of 15.6 ms would let a
// poll of a few milliseconds end early.
uint64_t SystemClock::NowMs() {
    static const uint64_t nFrequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    uint64_t n = static_cast<uint64_t>(t.QuadPart);
    return n / nFrequency * 1000 + n % nFrequency * 1000 / nFrequency;
}

// Sleep may wake a little early on a coarse tick; the callers check the time again.
void SystemClock::SleepMs(uint32_t nMs) { Sleep(nMs); }

}  // namespace quenwick
