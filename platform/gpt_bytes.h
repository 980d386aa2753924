// A GPT's bytes are the format layer's (format/Gpt.h, format/GptCheck.h, format/Crc32.h); this name
// stays for the code that still includes it for the CRC.
#pragma once

#include "format/Crc32.h"

namespace platform::gpt {
using format::Crc32;
} // namespace platform::gpt
