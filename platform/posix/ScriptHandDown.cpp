#include "platform/posix/ScriptHandDown.h"

#include "platform/posix/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform::posix {

base::Result<int> HandedDownScript(const char* value, const std::string& path) {
    const std::string text = value != nullptr ? value : "";
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return base::Fail(std::string(kScriptFdVariable) + " names no descriptor");
    }
    const int fd = std::atoi(text.c_str());
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        return base::Fail(std::string(kScriptFdVariable) + " names no open descriptor");
    }
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    struct stat handed {};
    if (fstat(fd, &handed) != 0 || !S_ISREG(handed.st_mode)) {
        return base::Fail("the script handed down is not a regular file");
    }
    const UniqueFd named(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (!named || fstat(named.Get(), &now) != 0 || now.st_dev != handed.st_dev ||
        now.st_ino != handed.st_ino) {
        return base::Fail(
            "it is no longer the file that the program which started DiskPart wrote and handed down");
    }
    return fd;
}

} // namespace platform::posix
