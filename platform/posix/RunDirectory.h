// Where the Linux programs keep what lives only while they run: the tool's private directory and
// the run directory (the reset tool's instance lock, diskpart's undo journals). One rule for both
// programs, so that the reset tool and the diskpart it starts find the same files. Each directory is
// opened and checked as TrustedDirectory.h says.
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
std::optional<TrustedDirectory> ToolDirectory(bool create, DirectoryRefusal* refusal = nullptr);

// The run directory: $DRUMLIN_RUNDIR (absolute), else ToolDirectory; made (mode 0700, the last
// component only) when missing and create is set. Nothing when it cannot be used; configured then
// says whether the user named it.
std::optional<TrustedDirectory> RunDirectory(bool create, DirectoryRefusal* refusal = nullptr,
                                             bool* configured = nullptr);

} // namespace platform::posix
