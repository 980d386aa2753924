// Where the Linux programs keep what lives only while they run: the tool's private directory and
// the run directory (the reset tool's instance lock, diskpart's undo journals). One rule for both
// programs, so that the reset tool and the diskpart it starts find the same files.
#pragma once

#include <optional>
#include <string>

namespace platform::posix {

// An environment variable that is set and not empty.
std::optional<std::string> Env(const char* name);

// A path without the slashes at its end ("/" stays "/").
std::string WithoutTrailingSlashes(std::string path);

// A directory of our own: created with mode 0700 if missing and create is set, and used only while
// it is a real directory (not a symbolic link) owned by the effective user that group and others
// cannot write. Anyone else could otherwise plant a link or a file in it before us.
bool PrivateDirectory(const std::string& path, bool create);

// A directory the user named: absolute, created with mode 0700 if missing and create is set, and a
// directory (which may be reached through a symbolic link: the user named it).
bool ConfiguredDirectory(const std::string& path, bool create);

// Where the tool's private directory is, whether or not it is there and safe to use.
std::string ToolDirectoryPath();

// The tool's private directory: $XDG_RUNTIME_DIR/drumlin (an absolute XDG_RUNTIME_DIR), else
// /run/drumlin for root and /tmp/drumlin-<uid> for other users, under PrivateDirectory's rules.
std::optional<std::string> ToolDirectory(bool create);

// The run directory: $DRUMLIN_RUNDIR (trailing slashes dropped) under ConfiguredDirectory's rules,
// else ToolDirectory. Nothing when it cannot be used; configured then says whether the user named
// it (an unusable named directory is the user's to mend, an unsafe private one is not).
std::optional<std::string> RunDirectory(bool create, bool* configured = nullptr);

} // namespace platform::posix
