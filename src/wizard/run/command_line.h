// The wizard's command line: the three forms the context menu writes, plus
// /unattended, /serialnumber or /location to choose one of several USB
// devices of the same name, /memory N for a plain device's memory,
// /nobackup, and the two that change nothing on a
// device: /upload (a copy of its memory to a new file) and /verify (compare
// it with a file); read with the same quoting rules the menu writes them with.
#pragma once

#include <string>
#include <vector>

#include "wizard/shared/request.h"

namespace quenwick {

// Reads the arguments after the program's name. On a fault, strError says
// what is wrong in a sentence and the result is false; bUnattended is still
// set when the switch was there, so the fault can be reported the right way.
bool ParseArguments(const std::vector<std::wstring>& args, Request& request, std::wstring& strError);

// Splits a whole command line (program name first) into its arguments the
// way the system does, and drops the program's name.
std::vector<std::wstring> SplitCommandLine(const wchar_t* pszCommandLine);

}  // namespace quenwick
