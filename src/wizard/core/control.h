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
    Cancelled, // the person stopped the wait for a late answer
};

// Asked while a late answer is awaited.
class ICancel {
public:
    virtual ~ICancel() = default;
    virtual bool IsCancelled() = 0;
};

// How long a transfer waits for the device's answer: nDueMs is when a device
// that keeps its word has answered; a device that does its work inside the
// request (an erase inside GETSTATUS) may answer later, so it is waited for
// nLateMs more, and during that part a cancel (pCancel) ends the wait at once.
struct ReplyWait {
    uint32_t nDueMs = 1000;
    uint32_t nLateMs = 0;
    ICancel* pCancel = nullptr;
    uint32_t TotalMs() const { return nDueMs + nLateMs; }
};

class IControlTransfer {  // one request at a time
public:
    virtual ~IControlTransfer() = default;
    // OUT (bit 7 of bmRequestType clear): sends setup.wLength bytes from pData.
    // IN: receives at most setup.wLength bytes into pData; nDone = bytes received.
    // wait: how long to wait for the device's answer (a transport that
    // cannot hear a cancel while it waits waits wait.TotalMs()).
    // SET_INTERFACE arrives here as the standard request (0x01, 11, wValue =
    // alternate, wIndex = interface); a USB transport may map it onto its own call.
    virtual TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone,
                                    const ReplyWait& wait) = 0;
    // The most data one transfer carries (WinUSB: 4,096 bytes); blocks are
    // never longer, whatever wTransferSize the device names.
    virtual size_t MaxDataStage() const { return 0xFFFF; }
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
