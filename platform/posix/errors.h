// What Windows says for an errno: the one map from Linux's error numbers to Win32 error codes.
#pragma once

#include "platform/win_types.h"

namespace platform::posix {

// The Win32 error that Windows gives for the same condition. Errors without a counterpart that holds
// whatever the call was give otherwise, the caller's choice (a disk read says ERROR_NOT_READY, a
// file operation ERROR_INVALID_FUNCTION).
//
// ENOENT is ERROR_FILE_NOT_FOUND, ENOTDIR is ERROR_PATH_NOT_FOUND: Linux says ENOTDIR when a
// component before the last is not a directory, where Windows says the path was not found; ENOENT
// mostly means the last component is missing, Windows' file not found. ENXIO and ENODEV (a device
// node without its device) are file not found, as opening a drive number that no drive has is on
// Windows.
DWORD Win32Error(int error, DWORD otherwise);

} // namespace platform::posix
