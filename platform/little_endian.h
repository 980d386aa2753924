// The little-endian helpers live in the format layer (format/LittleEndian.h); this name stays for
// the code that still includes it.
#pragma once

#include "format/LittleEndian.h"

namespace platform {
namespace le = format::le;
} // namespace platform
