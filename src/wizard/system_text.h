// The system's text for an error code, without its closing full stop and line
// break, so that it reads inside the wizard's own sentences.
#pragma once

#include <windows.h>

#include <string>

namespace quenwick {

std::wstring SystemText(DWORD nError);

}  // namespace quenwick
