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

using platform::posix::UniqueFd;

// Another process may take the device that the control hands out before we bind it.
constexpr int kAttempts = 8;

std::string Errno(int error) {
    return std::strerror(error);
}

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

Result<std::unique_ptr<LoopDevice>> LoopDevice::Attach(const std::string& control, int backingFd,
                                                       std::uint64_t offset, std::uint64_t size) {
    const std::string noLoop = "No loop device is available to reach the partition";
    UniqueFd controlFd(open(control.c_str(), O_RDWR | O_CLOEXEC));
    if (!controlFd) {
        return Fail(noLoop + " (" + control + ": " + Errno(errno) + ").");
    }
    loop_info64 info{};
    info.lo_offset = offset;
    info.lo_sizelimit = size;
    // Should this process die, the device unbinds itself once its last user closes it.
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int number = ioctl(controlFd.Get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            return Fail(noLoop + " (" + Errno(errno) + ").");
        }
        std::string path = Folder(control) + "/loop" + std::to_string(number);
        UniqueFd loopFd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!loopFd) {
            return Fail(noLoop + " (" + path + ": " + Errno(errno) + ").");
        }
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backingFd);
        config.info = info;
        int bindError = ioctl(loopFd.Get(), LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
        if (bindError == EINVAL || bindError == ENOTTY) {
            bindError = BindLegacy(loopFd.Get(), backingFd, info);
        }
        if (bindError == EBUSY) {
            continue;
        }
        if (bindError != 0) {
            return Fail(noLoop + " (" + path + ": " + Errno(bindError) + ").");
        }
        std::uint64_t bytes = 0;
        if (ioctl(loopFd.Get(), BLKGETSIZE64, &bytes) != 0 || bytes != size) {
            ioctl(loopFd.Get(), LOOP_CLR_FD, 0);
            return Fail("The loop device " + path + " does not cover the partition exactly.");
        }
        return std::unique_ptr<LoopDevice>(new LoopDevice(std::move(loopFd), path));
    }
    return Fail(noLoop + " (every free loop device was taken by another process).");
}

LoopDevice::~LoopDevice() {
    fsync(fd_.Get());
    ioctl(fd_.Get(), LOOP_CLR_FD, 0);
}

} // namespace diskpart
