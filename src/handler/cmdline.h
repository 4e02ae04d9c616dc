// Quoting of the wizard's arguments.
#pragma once

#include "classlib/afx.h"

// The text to put between the two double quotes of one argument so that
// CommandLineToArgvW and the C runtime both read it back as exactly pszArg:
// a double quote becomes \" and the backslashes just before a double quote or
// at the end are doubled. Other text is kept as it is, so a name without
// double quotes or trailing backslashes comes out unchanged. The name ends at
// its first NUL, as it does when it is formatted into a command line.
CString EscapeQuotedArgument(const wchar_t* pszArg);
