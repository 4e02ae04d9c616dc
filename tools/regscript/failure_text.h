// What regscript tells the person when a script does not apply: why, what
// the failed pass left behind, and what to do.
#pragma once

#include <windows.h>

#include <string>

#include "base/text.h"  // SystemText
#include "registration/script_text.h"

// One sentence (with one more line for each change left, after an undo that
// could not finish) for the failure hr of applying pszFile in the given pass.
std::wstring ApplyFailureText(const wchar_t* pszFile, HRESULT hr, BOOL bRegister, const CRegistryScript& script);
