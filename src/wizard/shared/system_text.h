// The system's text for an error code, without its closing full stop and line
// break, so that it reads inside the wizard's own sentences: base/text.h's,
// named in the wizard's namespace for the files that include this header.
#pragma once

#include "base/text.h"

namespace quenwick {

using ::SystemText;

}  // namespace quenwick
