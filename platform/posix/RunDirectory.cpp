#include "platform/posix/RunDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool PrivateDirectory(const std::string& path, bool create) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ConfiguredDirectory(const std::string& path, bool create) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ToolDirectoryPath() {
    if (auto runtime = Env("XDG_RUNTIME_DIR"); runtime && (*runtime)[0] == '/') {
        return WithoutTrailingSlashes(*runtime) + "/drumlin";
    }
    if (::geteuid() == 0) {
        return "/run/drumlin";
    }
    return "/tmp/drumlin-" + std::to_string(::geteuid());
}

std::optional<std::string> ToolDirectory(bool create) {
    const std::string path = ToolDirectoryPath();
    if (!PrivateDirectory(path, create)) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> RunDirectory(bool create, bool* configured) {
    auto named = Env("DRUMLIN_RUNDIR");
    if (configured != nullptr) {
        *configured = named.has_value();
    }
    if (named) {
        std::string path = WithoutTrailingSlashes(*named);
        return ConfiguredDirectory(path, create) ? std::optional(path) : std::nullopt;
    }
    return ToolDirectory(create);
}

} // namespace platform::posix
