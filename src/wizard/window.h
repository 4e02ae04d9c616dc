// The wizard's window: the file, the target, a progress bar and the result.
// The download runs on a worker thread; the window only shows what it posts.
#pragma once

#include <windows.h>

#include "wizard/command_line.h"
#include "wizard/core/dfu_host.h"

namespace quenwick {

// Shows the window until the person closes it; the outcome of the download
// (Cancelled when none ran to its end).
Outcome ShowWizardWindow(HINSTANCE hInstance, const Request& request, const FirmwareImage& image);

}  // namespace quenwick
