// A partition of the disk as a device for the file-system tools: a loop device bound to its byte
// range. Under the undo journal, the tools run with the journal layer preloaded
// (layer/journal_layer.c): each write they are about to make to the partition waits until the
// journal holds the old bytes it overwrites.
#pragma once

#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/Journal.h"
#include "tools/diskpart/Process.h"
#include "tools/diskpart/Result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace diskpart {

// The journal layer, opened once and checked: diskpart runs as root, so the layer is never one
// named by the environment, only drumlin-journal-layer.so in the folder of the running program, a
// regular file (not a symbolic link) owned by root or by the program's owner, writable by no one
// else, and an ELF file. The tools load it through this descriptor (/proc/self/fd/N), so the file
// checked is the file loaded.
class JournalLayer {
  public:
    static Result<std::unique_ptr<JournalLayer>> Open();
    int Fd() const { return fd_.Get(); }

  private:
    explicit JournalLayer(platform::posix::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::posix::UniqueFd fd_;
};

inline constexpr const char* kLayerFileName = "drumlin-journal-layer.so";

// An argument that stands for the partition's device in the tools' argument lists.
inline constexpr const char* kDeviceArgument = "\x01partition-device";

class PartitionDevice {
  public:
    // size bytes of the disk open as driveFd, from offset. journal and layer: both or neither.
    PartitionDevice(std::string loopControl, int driveFd, std::uint64_t offset, std::uint64_t size,
                    platform::posix::journal::Writer* journal, const JournalLayer* layer)
        : loopControl_(std::move(loopControl)), driveFd_(driveFd), offset_(offset), size_(size),
          journal_(journal), layer_(layer) {}

    // Runs program (see RunProgram) with kDeviceArgument in args standing for the device. A failure
    // when the device cannot be set up, or the journal could not save what a write would overwrite
    // (the tool was refused that write and everything after it).
    Result<ProcessResult> Run(const std::string& program, std::vector<std::string> args,
                              std::vector<std::string> env, std::string_view input) const;

  private:
    Result<ProcessResult> RunJournaled(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, std::string_view input) const;

    std::string loopControl_;
    int driveFd_;
    std::uint64_t offset_;
    std::uint64_t size_;
    platform::posix::journal::Writer* journal_;
    const JournalLayer* layer_;
};

} // namespace diskpart
