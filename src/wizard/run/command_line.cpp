/*
 * Turns the wizard's arguments into a Request. SplitCommandLine breaks a raw command line with the
 * system's quoting rules and drops the program's name. ParseArguments then walks the list once
 * against the switch table, filling the request and marking each slot as seen. A switch with a
 * value consumes the next argument, and the first unknown, repeated or valueless switch stops the
 * walk with a sentence in strError. Once every argument is read, CheckTogether applies the rules
 * that span several switches: exactly one action, and a named target wherever no one will be asked
 * for one.
 */
#include "wizard/run/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <cwctype>

#include "base/own.h"

namespace quenwick {
namespace {

// The switches, in the order of their slots below; those with a value take
// the next argument and say what it is when it is missing.
struct SwitchRow {
    const wchar_t* pszName;
    const wchar_t* pszNeeds;  // null: the switch takes no value
};
// Each row's index must equal its Slot below; the static_assert checks only that the counts agree,
// so a row moved without its enum entry would pair the wrong name with a slot.
constexpr SwitchRow kSwitches[] = {
    {L"download", L" needs the file to download: /download \"FILE\"."},
    {L"serial", L" needs the port's name: /serial \"COM5\"."},
    {L"usb", L" needs the device's name: /usb \"DEVICE\"."},
    {L"auto", nullptr},
    {L"unattended", nullptr},
    {L"serialnumber", L" needs the USB device's serial number: /serialnumber \"SERIAL\"."},
    {L"location", L" needs where the USB device is plugged in: /location \"Port_#0001.Hub_#0002\"."},
    {L"upload", L" needs the new file to write the device's memory to: /upload \"FILE\"."},
    {L"verify", L" needs the file to compare the device with: /verify \"FILE\"."},
    {L"nobackup", nullptr},
    {L"memory", L" needs the number of the device's memory (its alternate setting): /memory 1."},
};
enum Slot {
    kDownload, kSerial, kUsb, kAuto, kUnattended, kSerialNumber, kLocation, kUpload, kVerify, kNoBackup, kMemory, kSlots
};
static_assert(sizeof kSwitches / sizeof kSwitches[0] == kSlots);

constexpr wchar_t kTakes[] = L"the wizard takes /download \"FILE\", /upload \"FILE\" or /verify \"FILE\", /serial \"PORT\" "
                             L"or /usb \"DEVICE\" (with /serialnumber \"SERIAL\" or /location \"LOCATION\"), /memory N, "
                             L"/auto, /unattended and /nobackup.";

// The match ignores case, so "/USB" finds the usb row; a lone "/" or text without the leading
// slash never matches.
bool IsSwitch(const std::wstring& arg, const wchar_t* name) {
    return arg.size() > 1 && arg[0] == L'/' && lstrcmpiW(arg.c_str() + 1, name) == 0;
}

// The index returned is both the row in kSwitches and its Slot; -1 means the argument names no
// switch of the wizard.
int SlotOf(const std::wstring& arg) {
    for (int i = 0; i < kSlots; ++i)
        if (IsSwitch(arg, kSwitches[i].pszName)) return i;
    return -1;
}

// What the switches say together, once each was read.
bool CheckTogether(const Request& request, const bool (&bSeen)[kSlots], std::wstring& strError) {
    // Each bool adds as 0 or 1, so /download together with /verify counts 2 and is refused below.
    const int nActions = bSeen[kDownload] + bSeen[kUpload] + bSeen[kVerify];
    if (nActions == 0) {
        strError = L"No file is named: start the wizard with /download \"FILE\".";
        return false;
    }
    if (nActions > 1) {
        strError = L"Name one of /download, /upload and /verify: the wizard does one of them at a time.";
        return false;
    }
    // Reading and comparing run without the pages: they need a device named.
    if (request.eAction != Action::Download && request.eLink == Link::None) {
        strError = std::wstring(L"The switch /") + (request.eAction == Action::Upload ? L"upload" : L"verify") +
                   L" needs a target: /serial \"PORT\" or /usb \"DEVICE\".";
        return false;
    }
    if (request.bNoBackup && request.eAction != Action::Download) {
        strError = L"The switch /nobackup goes with /download: /upload and /verify change nothing on the device.";
        return false;
    }
    if (request.bAuto && request.eLink == Link::None) {
        strError = L"The switch /auto needs a target: /serial \"PORT\" or /usb \"DEVICE\".";
        return false;
    }
    if (request.bUnattended && request.eLink == Link::None) {
        strError = L"The switch /unattended needs a target, since no one is asked for one: "
                   L"/serial \"PORT\" or /usb \"DEVICE\".";
        return false;
    }
    // The serial number and the location tell USB devices of one name apart.
    for (int slot : {kSerialNumber, kLocation})
        if (bSeen[slot] && request.eLink != Link::Usb) {
            // The row's name makes the sentence read "/serialnumber" or "/location", whichever was
            // given.
            strError = std::wstring(L"The switch /") + kSwitches[slot].pszName +
                       L" chooses among USB devices of one name: it needs /usb \"DEVICE\".";
            return false;
        }
    return true;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const wchar_t* pszCommandLine) {
    std::vector<std::wstring> args;
    // A null or empty line gives an empty list without asking the system to split anything.
    if (!pszCommandLine || !*pszCommandLine) return args;
    int n = 0;
    // CommandLineToArgvW is the reading the menu quotes its arguments for.
    UniqueHLocal argv(reinterpret_cast<HLOCAL>(CommandLineToArgvW(pszCommandLine, &n)));
    if (!argv) return args;
    wchar_t** p = static_cast<wchar_t**>(argv.get());
    // Entry 0 is the program's name; each later string is copied out while argv still holds the
    // array they point into.
    for (int i = 1; i < n; ++i) args.emplace_back(p[i]);
    return args;
}

bool ParseArguments(const std::vector<std::wstring>& args, Request& request, std::wstring& strError) {
    // The request is reset, so nothing from an earlier parse survives into this one.
    request = Request();
    // /unattended is looked for before any fault can stop the walk, so even a refusal of an
    // earlier argument leaves bUnattended set.
    for (const std::wstring& a : args)
        if (IsSwitch(a, L"unattended")) request.bUnattended = true;

    // The seen flags serve both the "given twice" check and CheckTogether; /download and /upload
    // are different slots, so that pair is caught there, not here.
    bool bSeen[kSlots] = {};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        const int slot = SlotOf(a);
        if (slot < 0) {
            // Text without a leading slash is called "not a switch"; a slash with an unknown name
            // is called "unknown".
            strError = a.empty() || a[0] != L'/' ? L"The argument \"" + a + L"\" is not a switch: " + kTakes
                                                 : L"The switch " + a + L" is unknown: " + kTakes;
            return false;
        }
        if (bSeen[slot]) {
            strError = L"The switch " + a + L" is given twice.";
            return false;
        }
        bSeen[slot] = true;
        if (!kSwitches[slot].pszNeeds) {
            (slot == kAuto ? request.bAuto : slot == kNoBackup ? request.bNoBackup : request.bUnattended) = true;
            continue;
        }
        // A value is the next argument, whatever it holds, unless it is one of
        // the wizard's own switches: then the value was left out.
        if (i + 1 >= args.size() || args[i + 1].empty() || SlotOf(args[i + 1]) >= 0) {
            // For example, "/serial /usb X" is read as /serial with its value left out, and so is
            // an empty string after the switch.
            strError = L"The switch " + a + kSwitches[slot].pszNeeds;
            return false;
        }
        // Advancing i here makes the loop skip the value and go on to the next switch.
        const std::wstring& value = args[++i];
        switch (slot) {
        case kDownload:
        case kUpload:
        case kVerify:
            request.strFile = value;
            // The three actions share strFile; the one actually given is recorded in eAction.
            request.eAction = slot == kUpload ? Action::Upload : slot == kVerify ? Action::Verify : Action::Download;
            break;
        case kSerialNumber: request.strSerial = value; break;
        case kMemory: {
            // A plain device's memories are its alternate settings, 0 to 255.
            wchar_t* end = nullptr;
            unsigned long n = wcstoul(value.c_str(), &end, 10);
            // wcstoul would accept leading blanks and a sign, so the first character must be a
            // digit; *end rejects trailing text such as "5x", and 256 or more is refused. "007" is
            // read as 7.
            if (value.empty() || !iswdigit(value[0]) || *end || n > 255) {
                strError = L"The switch /memory takes a number from 0 to 255, not \"" + value + L"\".";
                return false;
            }
            request.nMemory = static_cast<int>(n);
            break;
        }
        case kLocation: request.strLocation = value; break;
        // Only /serial and /usb reach this branch, since every other switch with a value has its
        // own case.
        default:
            // A repeat of the same switch was refused earlier, so this refuses /serial together
            // with /usb.
            if (request.eLink != Link::None) {
                strError = L"Name either /serial or /usb, not both.";
                return false;
            }
            request.eLink = slot == kSerial ? Link::Serial : Link::Usb;
            request.strTarget = value;
        }
    }
    // Reached only when every argument was read without a fault.
    return CheckTogether(request, bSeen, strError);
}

}  // namespace quenwick
