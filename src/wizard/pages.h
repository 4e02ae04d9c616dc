// The wizard's pages: the file, the target, the download and the result, in
// one window with Back, Next and Cancel. Probes and the download run on worker
// threads; the window only shows what they post.
#pragma once

#include <windows.h>

#include <string>

#include "wizard/command_line.h"
#include "wizard/core/dfu_host.h"
#include "wizard/firmware_file.h"

namespace quenwick {

// Shows the pages until the person closes the window. request.strFile empty:
// the first page asks for a file. strRefusal not empty: the file was refused
// and the first page says why. Returns the outcome of the last download
// (Cancelled when none ran to its end, Refused for a refused file).
// facts: what the engine reported of the file, when it was read already.
Outcome ShowWizardPages(HINSTANCE hInstance, const Request& request, FirmwareImage image,
                        const std::wstring& strRefusal, const FileFacts& facts = FileFacts());

}  // namespace quenwick
