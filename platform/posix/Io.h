// Reading and writing a descriptor whole, written once for every Linux part of the system (as
// util-linux's include/all-io.h is for its programs): a call cut short by a signal or by the kernel
// handing over fewer bytes than asked is taken up where it stopped, so no caller writes that loop
// again, and none forgets EINTR.
#pragma once

#include "base/Result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::posix {

// Why a read or a write stopped: errno and its text, and how many bytes had gone through by then.
// errno is left saying the same, for callers that map it further.
struct IoError {
    int error = 0;
    std::string message;
    std::size_t done = 0;
};

// errno as text ("No such file or directory" for ENOENT).
std::string ErrnoText(int error);

// Writes all size bytes at data to fd. A write that writes nothing (a full device answering 0)
// fails with EIO rather than looping.
base::Result<void, IoError> WriteAll(int fd, const void* data, std::size_t size);
// The same at offset (pwrite), the file offset left alone.
base::Result<void, IoError> PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Reads into buffer until size bytes are read or the file ends: how many were read (fewer than size
// only at the end of the file).
base::Result<std::size_t, IoError> ReadAll(int fd, void* buffer, std::size_t size);
// The same at offset (pread), the file offset left alone.
base::Result<std::size_t, IoError> PreadAll(int fd, void* buffer, std::size_t size, std::uint64_t offset);
// Exactly size bytes at offset: false (errno set, EIO at the end of the file) unless every one was
// read. For readers that have nothing to say but whether the bytes are there.
bool PreadExactly(int fd, void* buffer, std::size_t size, std::uint64_t offset);

} // namespace platform::posix
