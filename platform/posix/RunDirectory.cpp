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
    std::optional<TrustedDirectory> dir = TrustedDirectory::Open(*named, false);
    if (!dir || dir->Owner() != ::geteuid() || dir->Mode() != 0700) {
        return std::nullopt;
    }
    return dir;
}

namespace {

std::string DefaultToolDirectory() {
    return ::geteuid() == 0 ? std::string("/run/drumlin") : "/tmp/drumlin-" + std::to_string(::geteuid());
}

} // namespace

std::string ToolDirectoryPath() {
    if (std::optional<TrustedDirectory> runtime = RuntimeDirectory()) {
        return runtime->Path() + "/drumlin";
    }
    return DefaultToolDirectory();
}

std::optional<TrustedDirectory> ToolDirectory(bool create, DirectoryRefusal* refusal) {
    if (std::optional<TrustedDirectory> runtime = RuntimeDirectory()) {
        return runtime->OpenChild("drumlin", create, refusal);
    }
    return TrustedDirectory::Open(DefaultToolDirectory(), create, refusal);
}

std::optional<TrustedDirectory> RunDirectory(bool create, DirectoryRefusal* refusal, bool* configured) {
    const std::optional<std::string> named = Env("DRUMLIN_RUNDIR");
    if (configured != nullptr) {
        *configured = named.has_value();
    }
    if (named) {
        return TrustedDirectory::Open(WithoutTrailingSlashes(*named), create, refusal);
    }
    return ToolDirectory(create, refusal);
}

} // namespace platform::posix
