// Notice of devices arriving, leaving or changing, read from the registry's
// device tables: a device that comes or goes rewrites its instance's keys
// under Enum (Enum\USB, which a system without USB devices may not have yet),
// or its interface's (Linked, under DeviceClasses). Shared by
// the engine, which keeps its device list while nothing changed, and the
// wizard's window, whose list follows the devices where the system sends no
// WM_DEVICECHANGE (Wine, for devices registered by a program).
//
// A spurious notice only costs a listing; a watch that cannot be set says so,
// so that a caller never keeps a list it cannot vouch for.
#pragma once

#include <windows.h>

#include "base/own.h"

namespace dfu {

class DeviceTableWatch {
public:
    static constexpr int kTables = 2;

    // True while nothing changed since the last Rearm that returned true.
    bool Unchanged() const {
        for (const Watch& w : m_watches)
            if (!w.bArmed || WaitForSingleObject(w.event.get(), 0) != WAIT_TIMEOUT) return false;
        return true;
    }

    // Sets each watch that fired (or was never set) again; false when one
    // cannot be set. Set it before listing, so that a change made while the
    // listing runs is noticed.
    bool Rearm() {
        static const wchar_t* const kKeys[kTables] = {L"SYSTEM\\CurrentControlSet\\Enum",
                                                      L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses"};
        bool bAll = true;
        for (int i = 0; i < kTables; ++i) {
            Watch& w = m_watches[i];
            if (w.bArmed && WaitForSingleObject(w.event.get(), 0) == WAIT_TIMEOUT) continue;
            w.bArmed = false;
            if (!w.key && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeys[i], 0, KEY_NOTIFY, w.key.put()) != ERROR_SUCCESS) {
                bAll = false;
                continue;
            }
            if (!w.event) w.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!w.event) {
                bAll = false;
                continue;
            }
            ResetEvent(w.event.get());
            const DWORD nFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
            // The shell calls from threads that come and go: the watch must
            // outlive the one that set it. Systems before Windows 8 refuse
            // the flag and signal the event when that thread ends instead,
            // which only costs a listing.
            LONG r = RegNotifyChangeKeyValue(w.key.get(), TRUE, nFilter | REG_NOTIFY_THREAD_AGNOSTIC, w.event.get(),
                                             TRUE);
            if (r != ERROR_SUCCESS) r = RegNotifyChangeKeyValue(w.key.get(), TRUE, nFilter, w.event.get(), TRUE);
            w.bArmed = r == ERROR_SUCCESS;
            bAll = bAll && w.bArmed;
        }
        return bAll;
    }

    // The events that a change signals (valid after a Rearm that returned true).
    HANDLE Event(int i) const { return m_watches[i].event.get(); }

private:
    struct Watch {
        UniqueHKey key;
        UniqueHandle event;
        bool bArmed = false;
    };
    Watch m_watches[kTables];
};

}  // namespace dfu
