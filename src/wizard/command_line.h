// The wizard's command line: the three forms the context menu writes, plus
// /unattended, /serialnumber or /location to choose one of several USB
// devices of the same name, /memory N for a plain device's memory,
// /nobackup, and the two that change nothing on a
// device: /upload (a copy of its memory to a new file) and /verify (compare
// it with a file); read with the same quoting rules the menu writes them with.
#pragma once

#include <string>
#include <vector>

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

// Reads the arguments after the program's name. On a fault, strError says
// what is wrong in a sentence and the result is false; bUnattended is still
// set when the switch was there, so the fault can be reported the right way.
bool ParseArguments(const std::vector<std::wstring>& args, Request& request, std::wstring& strError);

// Splits a whole command line (program name first) into its arguments the
// way the system does, and drops the program's name.
std::vector<std::wstring> SplitCommandLine(const wchar_t* pszCommandLine);

}  // namespace quenwick
