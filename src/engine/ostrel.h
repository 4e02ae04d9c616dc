// The firmware engine library Ostrel.dll: everything about the DFU file format
// and the attached serial ports and USB devices. Pellarin.DLL binds to it at
// load time.
#pragma once

#include "classlib/afx.h"

#ifdef OSTREL_BUILDING
#define OSTREL_API __declspec(dllexport)
#else
#define OSTREL_API __declspec(dllimport)
#endif

class OSTREL_API Ostrel {
public:
    // Once, while the using module starts; there is no closing call.
    static void InitDLL();
    // true when the file is a valid DFU file; the description is left empty when
    // the file carries none.
    static bool IsDFUFileValid(const CString& strPath, CString& strDescription);
    // As above, and the vendor ID, product ID and release number (0xFFFF where
    // the file does not carry one).
    static bool IsDFUFileValid(const CString& strPath, CString& strDescription, unsigned int& nVendorId,
                               unsigned int& nProductId, unsigned int& nRelease);
    // Appends one name per serial port, in natural order (COM2 before COM10).
    static int GetCOMPortNames(CStringList& lstNames);
    // Appends one name per present DFU-class USB device, sorted by name.
    static int GetUSBDeviceNames(CStringList& lstNames);
};
