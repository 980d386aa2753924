// The tool's files that must never replace or follow what holds their name: the table backup and the
// record of a reset under way; and the small files it reads back (the record, ReAgent.xml).
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace app {

enum class NewFile {
    kWritten,    // the whole file is there, flushed
    kNotCreated, // the name is taken (by a file, a link, a folder) or the folder refuses a new file
    kNotWritten, // it could not be written and flushed in full, and is gone again
};

// Writes bytes into path as a new file (CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT: never a file
// that exists, never through a link), hidden and system, and flushes it; with durableName its name
// is made to outlast a power loss too (ToolApi::MakeNameDurable). A file made here and not written
// and flushed in full is deleted again. *error receives the last error of a creation that failed.
NewFile WriteNewFile(const char16_t* path, const std::vector<std::uint8_t>& bytes, bool durableName,
                     std::uint32_t* error);

// Reads at most mostBytes + 1 bytes of the file at path (so that a larger file shows as such),
// opened for reading without following a link (FILE_FLAG_OPEN_REPARSE_POINT). False, with
// *error, when it cannot be opened or read; bytes then holds what was read.
bool ReadSmallFile(const char16_t* path, std::size_t mostBytes, std::vector<std::uint8_t>& bytes,
                   DWORD* error);

} // namespace app
