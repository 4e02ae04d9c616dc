// A data object such as the shell hands to IShellExtInit::Initialize: a drop
// list of files (DROPFILES, wide names) in global memory.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <string>
#include <vector>

// Offers the files under clipboard format cf (CF_HDROP as the shell does; any
// other format makes a data object that has no drop list to give).
HRESULT MakeDropDataObject(const std::vector<std::wstring>& files, IDataObject** ppDataObject,
                           CLIPFORMAT cf = CF_HDROP);
