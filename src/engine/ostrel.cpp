#include "engine/ostrel.h"

// Placeholder until the engine lands: accepts nothing, lists nothing.
void Ostrel::InitDLL() {}
bool Ostrel::IsDFUFileValid(const CString&, CString&) { return false; }
bool Ostrel::IsDFUFileValid(const CString&, CString&, unsigned int&, unsigned int&, unsigned int&) { return false; }
int Ostrel::GetCOMPortNames(CStringList&) { return 0; }
int Ostrel::GetUSBDeviceNames(CStringList&) { return 0; }
