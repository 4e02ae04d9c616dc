// What the wizard's layers all speak of: a request (the link, the port or
// device, the file and what to do with it, from the command line or the
// window) and how a run of it ended. Types only: the command line is read in
// run/command_line.h, and the run is run/download.h.
#pragma once

#include <cstdint>
#include <string>

#include "wizard/core/dfu_host.h"

namespace quenwick {

enum class Link { None, Serial, Usb };

// What the run does with the device and the file.
enum class Action {
    Download,  // /download: the file to the device
    Upload,    // /upload: the device's memory to a new file
    Verify,    // /verify: the device compared with the file
};

struct Request {
    Link eLink = Link::None;
    std::wstring strTarget;  // the port or device name, as given
    std::wstring strSerial;    // /serialnumber: the USB device's serial number, empty when not given
    std::wstring strLocation;  // /location: where the USB device is plugged in, empty when not given
    std::wstring strFile;      // the file of the action
    Action eAction = Action::Download;
    bool bAuto = false;        // start the download at once
    bool bUnattended = false;  // no window, no question; the exit code tells
    bool bNoBackup = false;    // /nobackup: nothing is read and kept before the download erases
    // /memory N: the plain device's memory (alternate setting) the action
    // goes to or reads; -1 when not given (a device with one needs none).
    int nMemory = -1;
};

// What the window's job does with the device: write the file, compare the
// device with it, or save what the device holds into a new file. Only a
// download changes the device.
enum class Task { Download, Compare, Save };

struct DownloadResult {
    Outcome eOutcome = Outcome::Done;
    std::wstring strMessage;  // a sentence for the person
    bool bReadBack = false;   // read back and equal
    DeviceEnd eEnd = DeviceEnd::Ready;  // for Done: where the device is left
    bool bComplete = false;             // every block was written, whatever came after
    uint8_t nDeviceStatus = 0;          // the status of a failure the device reported
    bool bChanged = false;              // something on the device was erased or written
    bool bCheckSkipped = false;         // the read-back was skipped at the person's word: written, not checked
    std::wstring strBackup;             // the copy of what the download erased; empty when none was kept
    std::wstring strRecord;             // the record of the download, plain text
    std::wstring strLogPath;            // where the record was kept, if it could be
    // A reading or comparison over USB switched the board from its firmware
    // to DFU mode for it: its memory is unchanged, but it no longer runs.
    bool bLeftInDfuMode = false;
};

}  // namespace quenwick
