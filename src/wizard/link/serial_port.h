// The serial link's line: a COM port opened as \\.\COMn, 115200 baud, 8 data
// bits, no parity, one stop bit, no flow control.
#pragma once

#include <string>

#include "base/own.h"
#include "wizard/core/serial_link.h"

namespace quenwick {

class SerialPort : public link::IByteChannel {
public:
    // Opens and sets up the port. On failure, strError says why in a sentence.
    bool Open(const std::wstring& strName, std::wstring& strError);
    TransferStatus Write(const uint8_t* p, size_t n, uint32_t nTimeoutMs) override;
    void DiscardInput() override;
    bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) override;

private:
    UniqueHandle m_lock;  // the port's download lock, held while it is open
    UniqueHandle m_port;
};

// Takes the named lock that keeps a second wizard off a port or device for
// as long as the first holds it (Windows refuses a second open of a serial
// port, Wine does not, and a USB device can be opened twice on both). The
// name is compared without regard to case. False when another wizard holds
// it; a lock the system cannot make keeps nobody off.
bool TakeDeviceLock(const std::wstring& strKind, const std::wstring& strName, UniqueHandle& lock);

// Whether a name may be opened as a port: COMn, or a name the system lists
// under HARDWARE\DEVICEMAP\SERIALCOMM. Anything else under \\.\ could be a
// disk or another device the link must never write to.
bool IsSerialPortName(const std::wstring& strName);

// The wizard's clock: the performance counter and Sleep.
class SystemClock : public IClock {
public:
    uint64_t NowMs() override;
    void SleepMs(uint32_t nMs) override;
};

}  // namespace quenwick
