// A loop device bound to a byte range of a disk: the file-system tools see one partition of a disk
// image (or of a drive) as a device of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace diskpart {

class LoopDevice {
  public:
    // Binds a free loop device of the folder that holds control (normally /dev/loop-control) to
    // size bytes of backingFd from offset. On failure nothing stays bound and error says why.
    static std::unique_ptr<LoopDevice> Attach(const std::string& control, int backingFd, std::uint64_t offset,
                                              std::uint64_t size, std::string& error);
    // Flushes and unbinds the device.
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return path_; }

  private:
    LoopDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

} // namespace diskpart
