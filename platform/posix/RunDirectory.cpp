#include "platform/posix/RunDirectory.h"

#include <cstdlib>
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

std::optional<TrustedDirectory> RuntimeDirectory() {
    const std::optional<std::string> named = Env("XDG_RUNTIME_DIR");
    if (!named || (*named)[0] != '/') {
        return std::nullopt;
    }
    base::Result<TrustedDirectory, DirectoryRefusal> dir = TrustedDirectory::Open(*named, false);
    if (!dir || dir->Owner() != ::geteuid() || dir->Mode() != 0700) {
        return std::nullopt;
    }
    return std::move(*dir);
}

namespace {

std::string DefaultToolDirectory() {
    return ::geteuid() == 0 ? std::string("/run/drumlin") : "/tmp/drumlin-" + std::to_string(::geteuid());
}

// The Windows directory's name in the private directory, when DRUMLIN_WINDIR is not set.
constexpr char kWindowsName[] = "windows";

} // namespace

std::string ToolDirectoryPath() {
    if (std::optional<TrustedDirectory> runtime = RuntimeDirectory()) {
        return runtime->Path() + "/drumlin";
    }
    return DefaultToolDirectory();
}

base::Result<TrustedDirectory, DirectoryRefusal> ToolDirectory(bool create) {
    if (std::optional<TrustedDirectory> runtime = RuntimeDirectory()) {
        return runtime->OpenChild("drumlin", create);
    }
    return TrustedDirectory::Open(DefaultToolDirectory(), create);
}

bool RunDirectoryConfigured() {
    return Env("DRUMLIN_RUNDIR").has_value();
}

std::string RunDirectoryPath() {
    const std::optional<std::string> named = Env("DRUMLIN_RUNDIR");
    return named ? WithoutTrailingSlashes(*named) : ToolDirectoryPath();
}

base::Result<TrustedDirectory, DirectoryRefusal> RunDirectory(bool create) {
    if (const std::optional<std::string> named = Env("DRUMLIN_RUNDIR")) {
        return TrustedDirectory::Open(WithoutTrailingSlashes(*named), create);
    }
    return ToolDirectory(create);
}

std::string WindowsDirectoryPath() {
    const std::optional<std::string> named = Env("DRUMLIN_WINDIR");
    return named ? WithoutTrailingSlashes(*named) : ToolDirectoryPath() + "/" + kWindowsName;
}

base::Result<TrustedDirectory, DirectoryRefusal> WindowsDirectory(bool create) {
    if (const std::optional<std::string> named = Env("DRUMLIN_WINDIR")) {
        return TrustedDirectory::Open(WithoutTrailingSlashes(*named), create);
    }
    base::Result<TrustedDirectory, DirectoryRefusal> tool = ToolDirectory(create);
    if (!tool) {
        return tool;
    }
    return tool->OpenChild(kWindowsName, create);
}

} // namespace platform::posix
