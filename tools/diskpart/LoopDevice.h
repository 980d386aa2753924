// A loop device bound to a byte range of a disk: the file-system tools see one partition of a disk
// image (or of a drive) as a device of its own.
#pragma once

#include "platform/posix/UniqueFd.h"
#include "tools/diskpart/Result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace diskpart {

class LoopDevice {
  public:
    // Binds a free loop device of the folder that holds control (normally /dev/loop-control) to
    // size bytes of backingFd from offset. On failure nothing stays bound.
    static Result<std::unique_ptr<LoopDevice>> Attach(const std::string& control, int backingFd,
                                                      std::uint64_t offset, std::uint64_t size);
    // Flushes and unbinds the device.
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return path_; }

  private:
    LoopDevice(platform::posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    platform::posix::UniqueFd fd_;
    std::string path_;
};

} // namespace diskpart
