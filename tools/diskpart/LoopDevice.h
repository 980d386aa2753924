// A loop device bound to a byte range of a disk: the file-system tools see one partition of a disk
// image (or of a drive) as a device of its own.
#pragma once

#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"
#include "tools/diskpart/Result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace diskpart {

class LoopDevice {
  public:
    // A free loop device of the folder that holds control (normally /dev/loop-control), opened but
    // not bound yet: a tool given its path sees an empty device until Bind.
    static Result<std::unique_ptr<LoopDevice>> Reserve(const std::string& control);
    // Reserves and binds a free device to size bytes of backingFd from offset, trying the next free
    // one when another process takes it first. On failure nothing stays bound.
    static Result<std::unique_ptr<LoopDevice>> Attach(const std::string& control, int backingFd,
                                                      std::uint64_t offset, std::uint64_t size);
    // Binds this device to size bytes of backingFd from offset. Why not, by its errno: EBUSY when
    // another process bound it first, EIO when the bound device does not cover exactly that range.
    // The device unbinds itself once its last user closes it, so a killed diskpart leaves none
    // behind.
    Result<void, platform::posix::IoError> Bind(int backingFd, std::uint64_t offset, std::uint64_t size);
    // Flushes and unbinds the device when bound.
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return path_; }
    int Fd() const { return fd_.Get(); }
    bool Bound() const { return bound_; }

  private:
    LoopDevice(platform::posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    platform::posix::UniqueFd fd_;
    std::string path_;
    bool bound_ = false;
};

} // namespace diskpart
