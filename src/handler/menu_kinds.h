// The kinds of download command in a .dfu file's context menu, one row each,
// in menu order. QueryContextMenu walks the rows; a new kind is a new row (and
// its strings in the string table).
#pragma once

#include <windows.h>

#include "resources/resource_ids.h"

// Where a kind's items come from.
enum class MenuNameSource {
    None,         // exactly one item, which names no port or device
    SerialPorts,  // one item per name of the engine's GetCOMPortNames, in its order
    UsbDevices,   // one item per name of the engine's GetUSBDeviceNames, in its order
};

struct MenuKind {
    MenuNameSource source;
    // Menu text: no argument, or the name. Help text: the display name, then
    // the name where there is one.
    UINT nMenuTextId;
    UINT nHelpTextId;
    // The wizard's switch that takes the name; null for the kind without names.
    // The command line is "wizard" [switch "name"] /download "file" [/auto]:
    // a command that names a port or device also asks the wizard to go ahead.
    const wchar_t* pszSwitch;
};

inline constexpr MenuKind kMenuKinds[] = {
    {MenuNameSource::None, IDS_MENU_PLAIN, IDS_HELP_PLAIN, nullptr},
    {MenuNameSource::SerialPorts, IDS_MENU_SERIAL, IDS_HELP_SERIAL, L"/serial"},
    {MenuNameSource::UsbDevices, IDS_MENU_USB, IDS_HELP_USB, L"/usb"},
};
