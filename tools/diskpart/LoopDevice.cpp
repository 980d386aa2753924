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

std::unique_ptr<LoopDevice> LoopDevice::Attach(const std::string& control, int backingFd,
                                               std::uint64_t offset, std::uint64_t size, std::string& error) {
    const std::string noLoop = "No loop device is available to reach the partition";
    int controlFd = open(control.c_str(), O_RDWR | O_CLOEXEC);
    if (controlFd < 0) {
        error = noLoop + " (" + control + ": " + Errno(errno) + ").";
        return nullptr;
    }
    loop_info64 info{};
    info.lo_offset = offset;
    info.lo_sizelimit = size;
    // Should this process die, the device unbinds itself once its last user closes it.
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int number = ioctl(controlFd, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = noLoop + " (" + Errno(errno) + ").";
            break;
        }
        std::string path = Folder(control) + "/loop" + std::to_string(number);
        int loopFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (loopFd < 0) {
            error = noLoop + " (" + path + ": " + Errno(errno) + ").";
            break;
        }
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backingFd);
        config.info = info;
        int bindError = ioctl(loopFd, LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
        if (bindError == EINVAL || bindError == ENOTTY) {
            bindError = BindLegacy(loopFd, backingFd, info);
        }
        if (bindError == EBUSY) {
            close(loopFd);
            continue;
        }
        if (bindError != 0) {
            close(loopFd);
            error = noLoop + " (" + path + ": " + Errno(bindError) + ").";
            break;
        }
        std::uint64_t bytes = 0;
        if (ioctl(loopFd, BLKGETSIZE64, &bytes) != 0 || bytes != size) {
            ioctl(loopFd, LOOP_CLR_FD, 0);
            close(loopFd);
            error = "The loop device " + path + " does not cover the partition exactly.";
            break;
        }
        close(controlFd);
        return std::unique_ptr<LoopDevice>(new LoopDevice(loopFd, path));
    }
    if (error.empty()) {
        error = noLoop + " (every free loop device was taken by another process).";
    }
    close(controlFd);
    return nullptr;
}

LoopDevice::~LoopDevice() {
    fsync(fd_);
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
}

} // namespace diskpart
