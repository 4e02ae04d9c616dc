// The wizard's pages: the file, the target, the download and the result, in
// one window with Back, Next and Cancel. Probes and the download run on worker
// threads; the window only shows what they post.
#pragma once

#include <windows.h>

#include <string>

#include "wizard/core/dfu_host.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/shared/request.h"

namespace quenwick {

// Shows the pages until the person closes the window. request.strFile empty:
// the first page asks for a file; otherwise the window reads it (and says
// why when it refuses it). Returns the outcome of the last download
// (Cancelled when none ran to its end, Refused for a refused file never
// replaced by a good one).
Outcome ShowWizardPages(HINSTANCE hInstance, const Request& request);

}  // namespace quenwick
