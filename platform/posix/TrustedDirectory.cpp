#include "platform/posix/TrustedDirectory.h"

#include "platform/posix/Io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

namespace {

// As the kernel's own bound on the links of one lookup.
constexpr int kMostLinks = 40;

std::string Join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The components of a path, "" and "." left out, in front of rest.
void PushFront(std::deque<std::string>& rest, const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

} // namespace

// One walk: the directories opened so far, from where it began to where it stands.
class DirectoryWalk {
  public:
    struct Level {
        UniqueFd fd;
        std::string path;
        struct stat st {};
        bool shared = false; // others may write to it: a parent only
    };

    DirectoryWalk() = default;

    bool Start(UniqueFd fd, const std::string& path) {
        Level level;
        level.fd = std::move(fd);
        level.path = path;
        if (!level.fd || fstat(level.fd.Get(), &level.st) != 0) {
            return Refuse(path + ": " + ErrnoText(errno));
        }
        if (!Check(level, false)) {
            return false;
        }
        levels_.push_back(std::move(level));
        return true;
    }

    bool StartAtRoot() {
        levels_.clear();
        return Start(UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "/");
    }

    base::Result<TrustedDirectory, DirectoryRefusal> Walk(std::deque<std::string> rest, bool create,
                                                          const std::string& named) {
        int links = 0;
        while (!rest.empty()) {
            const std::string name = rest.front();
            rest.pop_front();
            if (name == "..") {
                if (!Up()) {
                    return refusal_;
                }
                continue;
            }
            const Level& top = levels_.back();
            const std::string path = Join(top.path, name);
            Level next;
            next.path = path;
            next.fd.Reset(
                openat(top.fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.fd && errno == ENOENT && create && rest.empty()) {
                if (mkdirat(top.fd.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                    Refuse(path + " cannot be made: " + ErrnoText(errno));
                    return refusal_;
                }
                next.fd.Reset(
                    openat(top.fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next.fd) {
                const int error = errno;
                struct stat st {};
                if ((error == ELOOP || error == ENOTDIR) &&
                    fstatat(top.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    // Only someone the directory trusts can have placed the link; where it leads is
                    // walked by the same rules.
                    if (top.shared) {
                        Refuse(path + " is a symbolic link in a directory others may write to");
                        return refusal_;
                    }
                    std::string target;
                    if (++links > kMostLinks || !ReadLink(top.fd.Get(), name, target)) {
                        Refuse(path + " is a symbolic link that leads nowhere usable");
                        return refusal_;
                    }
                    if (target[0] == '/' && !StartAtRoot()) {
                        return refusal_;
                    }
                    PushFront(rest, target);
                    continue;
                }
                if (error == ENOENT) {
                    refusal_.missing = true;
                    Refuse(path + " does not exist");
                } else if (error == ENOTDIR) {
                    Refuse(path + " is not a directory");
                } else {
                    Refuse(path + ": " + ErrnoText(error));
                }
                return refusal_;
            }
            if (fstat(next.fd.Get(), &next.st) != 0) {
                Refuse(path + ": " + ErrnoText(errno));
                return refusal_;
            }
            if (!Check(next, top.shared)) {
                return refusal_;
            }
            levels_.push_back(std::move(next));
        }
        Level& last = levels_.back();
        if (last.shared) {
            Refuse(last.path + " is writable by others");
            return refusal_;
        }
        return TrustedDirectory(std::move(last.fd), named, last.st.st_uid, last.st.st_mode & 07777);
    }

    // Why the walk stopped.
    const DirectoryRefusal& Refusal() const { return refusal_; }

  private:
    bool Refuse(const std::string& why) {
        refusal_.message = why;
        return false;
    }

    // A directory just opened, under a parent that others may write to or not.
    bool Check(Level& level, bool parentShared) {
        const uid_t me = geteuid();
        const struct stat& st = level.st;
        if (!S_ISDIR(st.st_mode)) {
            return Refuse(level.path + " is not a directory");
        }
        // What root owns is safe from everyone else even in a directory that others may write to:
        // the sticky bit keeps them from renaming or removing it.
        if (st.st_uid != me && st.st_uid != 0) {
            return Refuse(level.path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0 &&
                !parentShared) {
                level.shared = true;
                return true;
            }
            return Refuse(level.path + ((st.st_mode & S_IWOTH) != 0 ? " is writable by others"
                                                                    : " is writable by its group"));
        }
        return true;
    }

    // "..": back to the directory the walk came from; above where it began, the parent is opened
    // and checked as any other directory.
    bool Up() {
        if (levels_.size() > 1) {
            levels_.pop_back();
            return true;
        }
        Level& top = levels_.back();
        if (top.path == "/") {
            return true;
        }
        Level parent;
        parent.path = Parent(top.path);
        parent.fd.Reset(openat(top.fd.Get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent.fd || fstat(parent.fd.Get(), &parent.st) != 0) {
            return Refuse(parent.path + ": " + ErrnoText(errno));
        }
        if (!Check(parent, false)) {
            return false;
        }
        levels_.back() = std::move(parent);
        return true;
    }

    static bool ReadLink(int dirFd, const std::string& name, std::string& target) {
        std::vector<char> buffer(PATH_MAX);
        const ssize_t n = readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
            return false;
        }
        target.assign(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }

    DirectoryRefusal refusal_;
    std::vector<Level> levels_;
};

base::Result<TrustedDirectory, DirectoryRefusal> TrustedDirectory::Open(const std::string& path,
                                                                        bool create) {
    if (path.empty() || path[0] != '/') {
        return DirectoryRefusal{(path.empty() ? std::string("an empty path") : path) +
                                " is not an absolute path"};
    }
    std::string named = path;
    while (named.size() > 1 && named.back() == '/') {
        named.pop_back();
    }
    DirectoryWalk walk;
    if (!walk.StartAtRoot()) {
        return walk.Refusal();
    }
    std::deque<std::string> rest;
    PushFront(rest, named);
    return walk.Walk(std::move(rest), create, named);
}

base::Result<TrustedDirectory, DirectoryRefusal> TrustedDirectory::OpenChild(const std::string& name,
                                                                             bool create) const {
    const std::string path = Join(path_, name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return DirectoryRefusal{path + " is not a name in " + path_};
    }
    DirectoryWalk walk;
    if (!walk.Start(UniqueFd(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0)), path_)) {
        return walk.Refusal();
    }
    return walk.Walk({name}, create, path);
}

namespace {

// The rules every file opened in a trusted directory is held to, on its descriptor: a regular file,
// owned by the effective user (or root, when rootMayOwn), writable by neither group nor others; of
// one name when oneName. Its status into st.
base::Result<> CheckFile(int fd, bool oneName, bool rootMayOwn, struct stat& st) {
    if (fstat(fd, &st) != 0) {
        return base::Fail("it cannot be looked at: " + ErrnoText(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::Fail("it is not a regular file");
    }
    if (oneName && st.st_nlink != 1) {
        return base::Fail("it has " + std::to_string(st.st_nlink) + " names");
    }
    if (st.st_uid != geteuid() && !(rootMayOwn && st.st_uid == 0)) {
        return base::Fail("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return base::Fail("others may write to it");
    }
    return {};
}

} // namespace

base::Result<> CheckOwnFile(int fd) {
    struct stat st {};
    return CheckFile(fd, true, false, st);
}

base::Result<> CheckProgramFile(int fd) {
    struct stat st {};
    if (base::Result<> file = CheckFile(fd, false, true, st); !file) {
        return file;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return base::Fail("it is not executable");
    }
    return {};
}

} // namespace platform::posix
