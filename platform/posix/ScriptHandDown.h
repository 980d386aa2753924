// The script a program hands down to the diskpart it starts: the very file it wrote, as an open
// descriptor, so that diskpart carries out what was written whatever has happened to the file's name
// since. The descriptor is inherited and its number named in DRUMLIN_SCRIPT_FD; the command line
// still names the script's path ("diskpart /s PATH"), and diskpart checks that the path names that
// same file still. A diskpart started by hand, without the variable, reads what its user named.
#pragma once

#include "base/Result.h"

#include <string>

namespace platform::posix {

inline constexpr const char* kScriptFdVariable = "DRUMLIN_SCRIPT_FD";

// The descriptor that value (DRUMLIN_SCRIPT_FD) names, marked close-on-exec so that our own children
// do not inherit it, when it is an open regular file and path names that same file now (opened
// without following a link: same device and inode). Otherwise why not, in a few words.
base::Result<int> HandedDownScript(const char* value, const std::string& path);

} // namespace platform::posix
