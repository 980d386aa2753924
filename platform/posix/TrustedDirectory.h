// A directory that the Linux programs write into, or read back from, as root: opened once, from "/"
// component by component, and checked on each descriptor, so that nobody but the user the program
// runs as (or root) can have put anything in it, or in the way to it. Files in it are then reached
// with openat from the descriptor, never by a path that could be walked again.
//
// The rules, checked with fstat on the descriptor of each component as it is opened
// (O_DIRECTORY | O_NOFOLLOW):
// - owned by the effective user or root, and writable by neither group nor others;
// - except a directory that others may write to, sticky and owned by root (/tmp): it is passed
//   through as a parent only, and the component in it must be owned by the effective user or root
//   (the sticky bit keeps others from renaming or removing it);
// - a symbolic link is followed only where the directory holding it passes the rules (so that only
//   a trusted user can have placed it), and what it points to is walked by the same rules: /var/run
//   -> /run works, a link in /tmp does not;
// - ".." goes back to the directory the walk came from.
// The last component is made with mode 0700 when asked and missing (mkdirat).
#pragma once

#include "base/Result.h"
#include "platform/posix/UniqueFd.h"

#include <string>
#include <sys/types.h>

namespace platform::posix {

// Why a directory was not opened.
struct DirectoryRefusal {
    // One sentence that names the directory at fault and why: "/srv/shared/run is writable by
    // others", "/tmp/x belongs to another user (uid 1000)", "/srv/gone does not exist".
    std::string message;
    // A component does not exist (and was not to be made): nothing can have been left in it.
    bool missing = false;
};

class TrustedDirectory {
  public:
    // Opens the absolute path by the rules above, making its last component when create is set.
    // The refusal when any component fails them.
    static base::Result<TrustedDirectory, DirectoryRefusal> Open(const std::string& path, bool create);

    // The directory of that one name (no slash, not "." or "..") inside this one, by the same rules.
    base::Result<TrustedDirectory, DirectoryRefusal> OpenChild(const std::string& name, bool create) const;

    TrustedDirectory(TrustedDirectory&&) noexcept = default;
    TrustedDirectory& operator=(TrustedDirectory&&) noexcept = default;

    int Fd() const { return fd_.Get(); }
    // The path as it was named (trailing slashes dropped), for messages and for the file names
    // built on it.
    const std::string& Path() const { return path_; }
    // Owner and permission bits as found when it was opened.
    uid_t Owner() const { return owner_; }
    mode_t Mode() const { return mode_; }

  private:
    TrustedDirectory(UniqueFd fd, std::string path, uid_t owner, mode_t mode)
        : fd_(std::move(fd)), path_(std::move(path)), owner_(owner), mode_(mode) {}
    friend class DirectoryWalk;

    UniqueFd fd_;
    std::string path_;
    uid_t owner_ = 0;
    mode_t mode_ = 0;
};

// The checks of a file opened (O_NOFOLLOW) in a trusted directory, on its descriptor: a regular
// file of one name owned by the effective user, writable by neither group nor others. Otherwise why
// not ("it is not a regular file", "it has 2 names", ...).
base::Result<> CheckOwnFile(int fd);

// The checks of a program file opened (O_NOFOLLOW) in a trusted directory, before it is started: a
// regular file, owned by root or the effective user, writable by neither group nor others, that may
// be executed. Otherwise why not ("others may write to it", "it is not executable", ...).
base::Result<> CheckProgramFile(int fd);

} // namespace platform::posix
