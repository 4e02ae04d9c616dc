// Requests to the device, its status and polls, each wait bounded, and
// cancels heard between requests.
#include "wizard/core/host_session.h"

#include <algorithm>
#include <cstdio>

namespace quenwick::host {
namespace {

std::string LinkMessage(TransferStatus e, const char* what) {
    std::string s;
    switch (e) {
    case TransferStatus::Timeout: s = "The device did not answer in time to "; break;
    case TransferStatus::Damaged: s = "The device's reply was damaged, at "; break;
    case TransferStatus::Gone: s = "The port or device went away, at "; break;
    case TransferStatus::NotTaken:
        return std::string("The device stopped taking data at ") + what +
               ": it no longer reads what is sent to it. Disconnect it, reconnect it and try again.";
    default: s = "The link failed, at "; break;
    }
    return s + what + ". Check the connection and try again.";
}

}  // namespace

std::string Hex4(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(n & 0xFFFF));
    return buf;
}
std::string Hex8(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(n));
    return buf;
}

const char* RequestName(uint8_t bRequest) {
    switch (bRequest) {
    case kDetach: return "DFU_DETACH";
    case kDnload: return "DFU_DNLOAD";
    case kUpload: return "DFU_UPLOAD";
    case kGetStatus: return "DFU_GETSTATUS";
    case kClrStatus: return "DFU_CLRSTATUS";
    case kGetState: return "DFU_GETSTATE";
    case kAbort: return "DFU_ABORT";
    default: return "DFU request";
    }
}

Stop LinkStop(TransferStatus e, const char* what) { return Stop{Outcome::LinkFailed, LinkMessage(e, what), 0, e}; }

void Session::CheckCancel() {
    if (!Cancelled()) return;
    m_bStopping = true;
    // ABORT is allowed in each state a download rests in between requests.
    if (m_state != dfuIDLE) Abort();
    Status st = GetStatus();
    std::string s = "The " + m_strWork + " was cancelled; the device is in dfuIDLE";
    if (st.bState != dfuIDLE) s = "The " + m_strWork + " was cancelled; the device stays in " + StateName(st.bState);
    s += m_bWritten ? ", and its firmware is incomplete until a download finishes." : ", unchanged.";
    throw Stop{Outcome::Cancelled, s};
}

// A cancel heard while a late answer was awaited: the device may still be
// at the work it was asked for, so nothing more is sent to it.
void Session::LateAnswerCancelled(uint8_t bRequest) {
    std::string s = "The " + m_strWork + " was cancelled while the device was late to answer " +
                    RequestName(bRequest) + "; it may still be busy";
    s += m_bWritten ? ", and its firmware is incomplete until a download finishes. Disconnect it, reconnect it and "
                      "download again."
                    : ". Nothing on the device was changed.";
    throw Stop{Outcome::Cancelled, s};
}

Status Session::GetStatus() {
    uint8_t b[6] = {};
    size_t n = 0;
    TransferStatus e = Send(kClassIn, kGetStatus, 0, m_device.nInterface, b, 6, n);
    // WinUSB gives one error for a stall, a transaction error and a device
    // resetting or gone: asked once more, a device that answers was not
    // refusing, and one that does not answer is gone.
    if (e == TransferStatus::Stalled) e = Send(kClassIn, kGetStatus, 0, m_device.nInterface, b, 6, n);
    if (e == TransferStatus::Stalled)
        throw Stop{Outcome::DeviceFailed, "The device refused DFU_GETSTATUS, so its state is unknown."};
    if (e != TransferStatus::Ok) throw LinkStop(e, "DFU_GETSTATUS");
    if (n != 6)
        throw Stop{Outcome::LinkFailed,
                   "The device's status reply was " + std::to_string(n) +
                       " bytes long instead of 6. Check the connection and try again.",
                   0, TransferStatus::Damaged};
    Status st{b[0], static_cast<uint32_t>(b[1] | (b[2] << 8) | (b[3] << 16)), b[4], b[5]};
    if (st.bState > dfuERROR)
        throw Stop{Outcome::LinkFailed,
                   "The device's status names no DFU state (" + std::to_string(st.bState) +
                       "). Check the connection and try again.",
                   0, TransferStatus::Damaged};
    m_state = st.bState;
    m_nPollMs = st.nPollMs;
    m_tStatus = m_clock.NowMs();
    return st;
}

// The status after the last DNLOAD of a download. False for silence: a
// device that goes on to restart may stop answering here (and one that
// detaches itself may go away). Anything damaged stays a link failure.
bool Session::FinalStatus(Status& st) {
    try {
        st = GetStatus();
        return true;
    } catch (const Stop& stop) {
        if (stop.eLink == TransferStatus::Timeout) return false;
        if (stop.eLink == TransferStatus::Gone && m_device.WillDetach() && !m_device.IsManifestationTolerant())
            return false;
        throw;
    }
}

// Waits out the bwPollTimeout of the last status before the next GETSTATUS,
// within the busy limits: the time that really passed since the spell began
// (late replies included), and the number of polls.
void Session::WaitPoll(BusyWait& wait) {
    uint64_t now = m_clock.NowMs();
    if (++wait.nPolls > kBusyPollLimit || now + m_nPollMs - wait.tStart > kBusyLimitMs)
        throw Stop{Outcome::LinkFailed, "The device stayed busy (" + std::string(StateName(m_state)) + ") for more than " +
                                            std::to_string(kBusyLimitMs / 1000) +
                                            " seconds. Disconnect it, reconnect it and try again."};
    // A millisecond more than asked: the clock counts whole milliseconds.
    uint64_t due = m_tStatus + m_nPollMs + (m_nPollMs ? 1 : 0);
    while (now < due) {
        m_clock.SleepMs(static_cast<uint32_t>(due - now));
        uint64_t later = m_clock.NowMs();
        if (later <= now) break;  // a clock that does not move: do not spin
        now = later;
    }
}

void Session::DeviceError(const Status& st) {
    std::string s = st.bStatus ? "The device reported " + DescribeStatus(st.bStatus) + "."
                               : std::string("The device went to dfuERROR without naming a failure.");
    // A failure of the device's own kind is described by its string iString.
    if (st.bStatus == 11 && st.iString) {
        try {
            std::string text = GetString(st.iString, m_nLangId);
            if (!text.empty()) s += " It says: \"" + text + "\".";
        } catch (const Stop&) {
            s += " Its own description of the failure could not be read.";
        }
    }
    // Clears the error so the device is back in dfuIDLE for another attempt.
    if (st.bState == dfuERROR) {
        try {
            ClearStatus();
        } catch (const Stop&) {
            s += " The error could not be cleared: disconnect the device and reconnect it before trying again.";
        }
    }
    throw Stop{Outcome::DeviceFailed, s, st.bStatus};
}

void Session::ClearStatus() {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, kClrStatus, 0, m_device.nInterface, nullptr, 0, n);
    if (e != TransferStatus::Ok && e != TransferStatus::Stalled) throw LinkStop(e, "DFU_CLRSTATUS");
    m_state = dfuIDLE;
}

// A request the device refused: DFU puts it in dfuERROR; its status tells why.
void Session::Refused(uint8_t bRequest) {
    Status st = GetStatus();
    if (st.bStatus != 0) {
        std::string s = std::string("The device refused ") + RequestName(bRequest) + " and reported " +
                        DescribeStatus(st.bStatus) + ".";
        if (st.bState == dfuERROR) ClearStatus();
        throw Stop{Outcome::DeviceFailed, s, st.bStatus};
    }
    if (st.bState == dfuERROR) ClearStatus();
    throw Stop{Outcome::DeviceFailed, std::string("The device refused ") + RequestName(bRequest) + " in state " +
                                          StateName(st.bState) + "."};
}

// Silence where a device that is manifestation tolerant should have answered.
void Session::Unconfirmed(const char* pszAfter) {
    throw Stop{Outcome::NotConfirmed,
               std::string("The firmware was written, but the device did not confirm it: it fell silent after ") +
                   pszAfter +
                   ", where it should have answered. Disconnect it and reconnect it, then check that it runs the "
                   "new firmware; if it does not, download the file again."};
}

void Session::ClassOut(uint8_t bRequest, uint16_t wValue, const uint8_t* pData, uint16_t wLength) {
    size_t n = 0;
    TransferStatus e = Send(kClassOut, bRequest, wValue, m_device.nInterface, const_cast<uint8_t*>(pData), wLength, n);
    if (e == TransferStatus::Stalled) Refused(bRequest);
    if (e != TransferStatus::Ok) throw LinkStop(e, RequestName(bRequest));
}

size_t Session::Upload(uint16_t wValue, uint8_t* pData, uint16_t wLength) {
    size_t n = 0;
    TransferStatus e = Send(kClassIn, kUpload, wValue, m_device.nInterface, pData, wLength, n);
    if (e == TransferStatus::Stalled) Refused(kUpload);
    if (e != TransferStatus::Ok) throw LinkStop(e, "DFU_UPLOAD");
    n = std::min<size_t>(n, wLength);
    m_state = n < wLength ? dfuIDLE : dfuUPLOAD_IDLE;
    return n;
}

void Session::Abort() {
    ClassOut(kAbort, 0, nullptr, 0);
    m_state = dfuIDLE;
}

void Session::SetInterface(uint8_t nAlternate) {
    size_t n = 0;
    TransferStatus e = Send(0x01, 11, nAlternate, m_device.nInterface, nullptr, 0, n);
    if (e == TransferStatus::Stalled) {
        GetStatus();  // a device that no longer answers did not refuse: it is gone
        throw Stop{m_bWritten ? Outcome::DeviceFailed : Outcome::DoesNotFit,
                   "The device refused to select its alternate setting " + std::to_string(nAlternate) + "."};
    }
    if (e != TransferStatus::Ok) throw LinkStop(e, "SET_INTERFACE");
    m_nAlternate = nAlternate;
}

// Selects an alternate setting (memory) from dfuIDLE, the only state that allows it.
void Session::Select(uint8_t nAlternate) {
    CheckCancel();
    if (m_state != dfuIDLE) Abort();
    SetInterface(nAlternate);
}

// Brings the device to dfuIDLE from whatever state an earlier run left it in.
void Session::Normalise() {
    Status st = GetStatus();
    BusyWait wait{m_clock.NowMs()};
    for (int round = 0; round < 8; ++round) {
        switch (st.bState) {
        case dfuIDLE:
            return;
        case dfuERROR:
            ClearStatus();
            break;
        case dfuDNLOAD_IDLE:
        case dfuUPLOAD_IDLE:
            Abort();
            break;
        case dfuDNLOAD_SYNC:
        case dfuMANIFEST_SYNC:
            break;  // GETSTATUS moves these on
        case dfuDNBUSY:
        case dfuMANIFEST:
            WaitPoll(wait);
            --round;
            break;
        case dfuMANIFEST_WAIT_RESET:
            throw Stop{Outcome::DeviceFailed, "The device is waiting to be reset after an earlier download. "
                                              "Disconnect it, reconnect it and try again."};
        default:  // appIDLE, appDETACH
            throw Stop{Outcome::NotFound, "The device is running its application, not DFU; "
                                          "it must be switched to DFU mode first."};
        }
        st = GetStatus();
    }
    throw Stop{Outcome::DeviceFailed, std::string("The device could not be brought to dfuIDLE; it stays in ") +
                                          StateName(st.bState) + "."};
}

// After a DNLOAD: GETSTATUS, and again after each bwPollTimeout while the
// device is busy, until it is ready for the next block. Cancel is heard
// here too: ABORT is not allowed while the device is busy, so it is given a
// little while to finish the block (the caller then aborts), and otherwise
// the run stops with the device's state said.
void Session::WaitForIdleAfterDownload() {
    m_state = dfuDNLOAD_SYNC;
    BusyWait wait{m_clock.NowMs()};
    uint64_t tCancel = 0;
    for (;;) {
        Status st = GetStatus();
        if (st.bStatus != 0 || st.bState == dfuERROR) DeviceError(st);
        if (st.bState == dfuDNLOAD_IDLE) return;
        if (st.bState != dfuDNBUSY && st.bState != dfuDNLOAD_SYNC)
            throw Stop{Outcome::DeviceFailed, std::string("The device went to ") + StateName(st.bState) +
                                                  " in the middle of the download."};
        uint64_t now = m_clock.NowMs();
        if (!tCancel && Cancelled()) tCancel = now;
        if (tCancel && now - tCancel >= kCancelGraceMs)
            throw Stop{Outcome::Cancelled,
                       std::string("The download was cancelled while the device was still busy (") +
                           StateName(st.bState) +
                           "), so it could not be stopped cleanly; its firmware is incomplete. Disconnect it, "
                           "reconnect it and download again."};
        WaitPoll(wait);
    }
}

void Session::DfuSeCommand(uint8_t command, uint32_t address) {
    if (m_state == dfuUPLOAD_IDLE) Abort();
    uint8_t b[5] = {command, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    ClassOut(kDnload, 0, b, 5);
    WaitForIdleAfterDownload();
}

void Session::Detach() {
    ClassOut(kDetach, m_device.nDetachTimeout, nullptr, 0);
}

}  // namespace quenwick::host

namespace quenwick {

using namespace host;

const char* StateName(uint8_t nState) {
    static const char* const names[] = {"appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY",
                                        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                        "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR"};
    return nState < sizeof names / sizeof names[0] ? names[nState] : "an unknown state";
}

std::string DescribeStatus(uint8_t nStatus) {
    static const char* const words[][2] = {
        {"OK", "no error"},
        {"errTARGET", "the file is not meant for this device"},
        {"errFILE", "the file failed the device's own check"},
        {"errWRITE", "the device could not write its memory"},
        {"errERASE", "the device could not erase its memory"},
        {"errCHECK_ERASED", "the device found memory not erased where it was to write"},
        {"errPROG", "the device could not program its memory"},
        {"errVERIFY", "the programmed memory failed the device's verification"},
        {"errADDRESS", "an address lies outside the device's memory"},
        {"errNOTDONE", "the device did not receive all of the firmware"},
        {"errFIRMWARE", "the device's firmware is corrupt and it cannot leave DFU mode"},
        {"errVENDOR", "a failure of the device's own kind"},
        {"errUSBR", "the device saw an unexpected USB reset"},
        {"errPOR", "the device saw an unexpected power-on reset"},
        {"errUNKNOWN", "the device failed without knowing why"},
        {"errSTALLEDPKT", "the device refused a request it did not expect"},
    };
    if (nStatus < sizeof words / sizeof words[0])
        return std::string(words[nStatus][0]) + " (" + std::to_string(nStatus) + "): " + words[nStatus][1];
    return "an unknown status (" + std::to_string(nStatus) + ")";
}

}  // namespace quenwick
