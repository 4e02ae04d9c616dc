// The one thing the DFU host needs from a transport: USB control transfers,
// one at a time, each with a time limit; and a clock it can wait on.
// Platform-free: the serial link, WinUSB and the tests' devices implement it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenwick {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// Bit 7 of bmRequestType: the data stage goes from the device to the host.
inline bool IsDeviceToHost(const SetupPacket& setup) { return (setup.bmRequestType & 0x80) != 0; }

enum class TransferStatus {
    Ok,       // done; for IN, nDone bytes arrived
    Stalled,  // the device refused the request
    Timeout,  // no answer within the time limit
    Damaged,  // an answer arrived but was not a valid reply
    Gone,     // the port or device is no longer there
    NotTaken, // the device stopped taking the request's bytes
};

class IControlTransfer {  // one request at a time
public:
    virtual ~IControlTransfer() = default;
    // OUT (bit 7 of bmRequestType clear): sends setup.wLength bytes from pData.
    // IN: receives at most setup.wLength bytes into pData; nDone = bytes received.
    // nTimeoutMs: how long to wait for the device's answer.
    // SET_INTERFACE arrives here as the standard request (0x01, 11, wValue =
    // alternate, wIndex = interface); a USB transport may map it onto its own call.
    virtual TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone,
                                    uint32_t nTimeoutMs) = 0;
};

// Steady time: never goes back, and finer than the system tick, so that a
// wait of a few milliseconds is not cut short by rounding.
class IClock {
public:
    virtual ~IClock() = default;
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t nMs) = 0;
};

}  // namespace quenwick
