// The paths of the tool's files in the Windows directory (the script, the table backups, the record
// of a reset under way, the log), built one way: the directory as the system gives it, a separator,
// the name, within Windows' 260 characters.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

namespace app {

// Wide characters, terminator included, of every path the tool builds (Windows' MAX_PATH).
inline constexpr std::size_t kPathChars = 260;

// Appends name to the path in path (PathAppendW) and keeps the buffer terminated. False when the
// result does not fit: the buffer then holds what it held before, which is not the path asked for.
bool AppendToPath(char16_t (&path)[kPathChars], const char16_t* name);

// The path of name in the Windows directory, into path: the directory (SHGetSpecialFolderPathW with
// CSIDL_WINDOWS, made when create is set), a separator (PathAddBackslashW), the name (AppendToPath).
// False when the Windows directory is unknown or the name does not fit after it; the buffer is then
// no path to use (a failed append leaves the bare directory in it).
bool InWindowsDirectory(const char16_t* name, BOOL create, char16_t (&path)[kPathChars]);

} // namespace app
