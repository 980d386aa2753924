// The disk image that an image fuzzer hands to the Linux backend: one private temporary file per
// process, rewritten for every input. A GPT in the input gets its header and entry-array checksums
// recomputed first, so that mutated entries reach the table reader instead of being turned away by
// libblkid's checksum test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Recomputes the checksums of a GPT header at byte 512 ("EFI PART") and of its entry array, when
// the array lies within the image. Anything else is left as it is.
void FixGptChecksums(std::uint8_t* image, std::size_t size);

// Writes the image (checksums fixed) to the process's temporary file and returns its path. The
// file is created once, with a unique name, and removed when the process exits.
const std::string& WriteImage(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
