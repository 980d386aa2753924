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

// A private temporary file of the process, created once with a unique name (never an existing file
// or a planted link), rewritten for every input, removed when the process exits.
class TempFile {
  public:
    explicit TempFile(const char* stem);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Writes data as it is and returns the file's path.
    const std::string& Write(const std::uint8_t* data, std::size_t size);

  private:
    std::string path_;
    int fd_ = -1;
};

// Writes the image (checksums fixed) to the process's temporary image file and returns its path.
const std::string& WriteImage(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
