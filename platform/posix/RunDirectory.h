// Where the Linux programs keep what lives only while they run: the tool's private directory and
// the run directory (the reset tool's instance lock, diskpart's undo journals), and where the reset
// tool's Windows directory is. One rule for both programs, so that the reset tool and the diskpart it
// starts find the same files. Each directory is opened and checked as TrustedDirectory.h says.
#pragma once

#include "platform/posix/TrustedDirectory.h"

#include <optional>
#include <string>

namespace platform::posix {

// An environment variable that is set and not empty.
std::optional<std::string> Env(const char* name);

// A path without the slashes at its end ("/" stays "/").
std::string WithoutTrailingSlashes(std::string path);

// $XDG_RUNTIME_DIR when it is the user's own as pam_systemd keeps it: an absolute path to a
// directory that passes the rules, owned by the effective user, mode 0700. Otherwise nothing, and
// the variable counts as unset (as after su without -, where it is still the other user's).
std::optional<TrustedDirectory> RuntimeDirectory();

// Where the tool's private directory is, whether or not it is there and safe to use.
std::string ToolDirectoryPath();

// The tool's private directory: "drumlin" in RuntimeDirectory, else /run/drumlin for root and
// /tmp/drumlin-<uid> for other users; made (mode 0700) when missing and create is set.
base::Result<TrustedDirectory, DirectoryRefusal> ToolDirectory(bool create);

// Whether the user named the run directory ($DRUMLIN_RUNDIR).
bool RunDirectoryConfigured();
// Where the run directory is: $DRUMLIN_RUNDIR, else ToolDirectoryPath.
std::string RunDirectoryPath();
// The run directory: $DRUMLIN_RUNDIR (absolute), else ToolDirectory; made (mode 0700, the last
// component only) when missing and create is set.
base::Result<TrustedDirectory, DirectoryRefusal> RunDirectory(bool create);

// Where the reset tool's Windows directory is: $DRUMLIN_WINDIR, else "windows" in the private
// directory.
std::string WindowsDirectoryPath();
// The Windows directory, made (mode 0700, the last component only) when missing and create is set.
base::Result<TrustedDirectory, DirectoryRefusal> WindowsDirectory(bool create);

} // namespace platform::posix
