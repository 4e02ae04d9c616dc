/*
 * Turns the wizard's command line into a Request. SplitCommandLine applies the system's quoting
 * rules and drops the program's name, and ParseArguments then walks the arguments once. A switch
 * starts with '/', matches without case and may appear only once; /download, /serial and /usb take
 * the next argument as their value, while /auto and /unattended stand alone. After the walk a file
 * is required, and /auto or /unattended also require a /serial or /usb target.
 */
#include "wizard/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "base/own.h"

namespace quenwick {
namespace {

bool IsSwitch(const std::wstring& arg, const wchar_t* name) {
    // The name must follow the slash in full, without case: "/USB" matches "usb", but "/usbx" and
    // "/" do not.
    return arg.size() > 1 && arg[0] == L'/' && lstrcmpiW(arg.c_str() + 1, name) == 0;
}

// The five switches ParseArguments accepts, used to tell a left-out value from a real one.
bool IsKnownSwitch(const std::wstring& arg) {
    for (const wchar_t* name : {L"download", L"serial", L"usb", L"auto", L"unattended"})
        if (IsSwitch(arg, name)) return true;
    return false;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const wchar_t* pszCommandLine) {
    std::vector<std::wstring> args;
    // Null or empty input gives no arguments without calling the system.
    if (!pszCommandLine || !*pszCommandLine) return args;
    int n = 0;
    // CommandLineToArgvW is the reading the menu quotes its arguments for.
    UniqueHLocal argv(reinterpret_cast<HLOCAL>(CommandLineToArgvW(pszCommandLine, &n)));
    if (!argv) return args;
    wchar_t** p = static_cast<wchar_t**>(argv.get());
    // Index 0 is the program's name, so copying starts at 1.
    for (int i = 1; i < n; ++i) args.emplace_back(p[i]);
    return args;
}

bool ParseArguments(const std::vector<std::wstring>& args, Request& request, std::wstring& strError) {
    // The request is reset first. A first pass sets bUnattended before any fault can return, so
    // the caller knows how to report a fault that comes earlier in the line.
    request = Request();
    for (const std::wstring& a : args)
        if (IsSwitch(a, L"unattended")) request.bUnattended = true;

    // bSeen is indexed by the slots below: 0 download, 1 serial, 2 usb, 3 auto, 4 unattended.
    bool bDownload = false, bSeen[5] = {};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        int slot = IsSwitch(a, L"download") ? 0
                   : IsSwitch(a, L"serial") ? 1
                   : IsSwitch(a, L"usb")    ? 2
                   : IsSwitch(a, L"auto")   ? 3
                   : IsSwitch(a, L"unattended") ? 4
                                                : -1;
        if (slot < 0) {
            // An argument with no leading slash is called not a switch; a slash with an unknown
            // name is called unknown.
            strError = a.empty() || a[0] != L'/'
                           ? L"The argument \"" + a + L"\" is not a switch: the wizard takes /download \"FILE\", "
                             L"/serial \"PORT\" or /usb \"DEVICE\", /auto and /unattended."
                           : L"The switch " + a + L" is unknown: the wizard takes /download \"FILE\", "
                             L"/serial \"PORT\" or /usb \"DEVICE\", /auto and /unattended.";
            return false;
        }
        if (bSeen[slot]) {
            strError = L"The switch " + a + L" is given twice.";
            return false;
        }
        bSeen[slot] = true;
        // Slots 3 and 4 are flags and take no value. Setting bUnattended here repeats what the
        // first pass did.
        if (slot >= 3) {
            (slot == 3 ? request.bAuto : request.bUnattended) = true;
            continue;
        }
        // A value is the next argument, whatever it holds, unless it is one of
        // the wizard's own switches: then the value was left out.
        if (i + 1 >= args.size() || args[i + 1].empty() || IsKnownSwitch(args[i + 1])) {
            strError = L"The switch " + a + (slot == 0   ? L" needs the file to download: /download \"FILE\"."
                                             : slot == 1 ? L" needs the port's name: /serial \"COM5\"."
                                                         : L" needs the device's name: /usb \"DEVICE\".");
            return false;
        }
        // ++i consumes the value so the loop never reads it as a switch. "/download /auto" fails
        // as a left-out value, but "/download /fw.dfu" takes "/fw.dfu" as the file.
        const std::wstring& value = args[++i];
        if (slot == 0) {
            request.strFile = value;
            bDownload = true;
        } else {
            // bSeen already blocks a repeated /serial; this check blocks /serial together with
            // /usb, so at most one target is named.
            if (request.eLink != Link::None) {
                strError = L"Name either /serial or /usb, not both.";
                return false;
            }
            request.eLink = slot == 1 ? Link::Serial : Link::Usb;
            request.strTarget = value;
        }
    }
    if (!bDownload) {
        strError = L"No file is named: start the wizard with /download \"FILE\".";
        return false;
    }
    // Both checks run after the walk, so the switches may come in any order.
    if (request.bAuto && request.eLink == Link::None) {
        strError = L"The switch /auto needs a target: /serial \"PORT\" or /usb \"DEVICE\".";
        return false;
    }
    if (request.bUnattended && request.eLink == Link::None) {
        strError = L"The switch /unattended needs a target, since no one is asked for one: "
                   L"/serial \"PORT\" or /usb \"DEVICE\".";
        return false;
    }
    return true;
}

}  // namespace quenwick
