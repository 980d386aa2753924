#include "tools/diskpart/LoopDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace diskpart {
namespace {

using platform::posix::ErrnoText;
using platform::posix::UniqueFd;

// Another process may take the device that the control hands out before we bind it.
constexpr int kAttempts = 8;
const char* const kNoLoop = "No loop device is available to reach the partition";

std::string Folder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Kernels before 5.8 know no LOOP_CONFIGURE: bind, then set the range.
int BindLegacy(int loopFd, int backingFd, const loop_info64& info) {
    if (ioctl(loopFd, LOOP_SET_FD, backingFd) != 0) {
        return errno;
    }
    if (ioctl(loopFd, LOOP_SET_STATUS64, &info) != 0) {
        int error = errno;
        ioctl(loopFd, LOOP_CLR_FD, 0);
        return error;
    }
    return 0;
}

} // namespace

Result<std::unique_ptr<LoopDevice>> LoopDevice::Reserve(const std::string& control) {
    UniqueFd controlFd(open(control.c_str(), O_RDWR | O_CLOEXEC));
    if (!controlFd) {
        return Fail(std::string(kNoLoop) + " (" + control + ": " + ErrnoText(errno) + ").");
    }
    int number = ioctl(controlFd.Get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
        return Fail(std::string(kNoLoop) + " (" + ErrnoText(errno) + ").");
    }
    std::string path = Folder(control) + "/loop" + std::to_string(number);
    UniqueFd loopFd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!loopFd) {
        return Fail(std::string(kNoLoop) + " (" + path + ": " + ErrnoText(errno) + ").");
    }
    return std::unique_ptr<LoopDevice>(new LoopDevice(std::move(loopFd), path));
}

Result<void, platform::posix::IoError> LoopDevice::Bind(int backingFd, std::uint64_t offset,
                                                        std::uint64_t size) {
    loop_info64 info{};
    info.lo_offset = offset;
    info.lo_sizelimit = size;
    // Should this process die, the device unbinds itself once its last user closes it.
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backingFd);
    config.info = info;
    int error = ioctl(fd_.Get(), LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
    if (error == EINVAL || error == ENOTTY) {
        error = BindLegacy(fd_.Get(), backingFd, info);
    }
    if (error != 0) {
        return platform::posix::IoError{error, ErrnoText(error)};
    }
    std::uint64_t bytes = 0;
    if (ioctl(fd_.Get(), BLKGETSIZE64, &bytes) != 0 || bytes != size) {
        ioctl(fd_.Get(), LOOP_CLR_FD, 0);
        return platform::posix::IoError{EIO, ErrnoText(EIO)};
    }
    bound_ = true;
    return {};
}

Result<std::unique_ptr<LoopDevice>> LoopDevice::Attach(const std::string& control, int backingFd,
                                                       std::uint64_t offset, std::uint64_t size) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Result<std::unique_ptr<LoopDevice>> loop = Reserve(control);
        if (!loop) {
            return loop;
        }
        const Result<void, platform::posix::IoError> bound = (*loop)->Bind(backingFd, offset, size);
        if (bound) {
            return loop;
        }
        if (bound.Reason().error == EBUSY) {
            continue;
        }
        if (bound.Reason().error == EIO) {
            return Fail("The loop device " + (*loop)->Path() + " does not cover the partition exactly.");
        }
        return Fail(std::string(kNoLoop) + " (" + (*loop)->Path() + ": " + bound.Message() + ").");
    }
    return Fail(std::string(kNoLoop) + " (every free loop device was taken by another process).");
}

LoopDevice::~LoopDevice() {
    if (bound_) {
        fsync(fd_.Get());
        ioctl(fd_.Get(), LOOP_CLR_FD, 0);
    }
}

} // namespace diskpart
