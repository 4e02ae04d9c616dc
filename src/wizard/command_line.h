// The wizard's command line: the three forms the context menu writes, plus
// /unattended, and /serialnumber or /location to choose one of several USB
// devices of the same name; read with the same quoting rules the menu writes
// them with.
#pragma once

#include <string>
#include <vector>

namespace quenwick {

enum class Link { None, Serial, Usb };

struct Request {
    Link eLink = Link::None;
    std::wstring strTarget;  // the port or device name, as given
    std::wstring strSerial;    // /serialnumber: the USB device's serial number, empty when not given
    std::wstring strLocation;  // /location: where the USB device is plugged in, empty when not given
    std::wstring strFile;
    bool bAuto = false;        // start the download at once
    bool bUnattended = false;  // no window, no question; the exit code tells
};

// Reads the arguments after the program's name. On a fault, strError says
// what is wrong in a sentence and the result is false; bUnattended is still
// set when the switch was there, so the fault can be reported the right way.
bool ParseArguments(const std::vector<std::wstring>& args, Request& request, std::wstring& strError);

// Splits a whole command line (program name first) into its arguments the
// way the system does, and drops the program's name.
std::vector<std::wstring> SplitCommandLine(const wchar_t* pszCommandLine);

}  // namespace quenwick
