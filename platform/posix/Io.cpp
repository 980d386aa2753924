#include "platform/posix/Io.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace platform::posix {
namespace {

IoError Stopped(int error, std::size_t done) {
    IoError why{error, ErrnoText(error), done};
    errno = error;
    return why;
}

// The one loop: step(at, left) is one call of read, write, pread or pwrite on the bytes from at on.
// Stops at size bytes, at an error, or when a call gives 0 (the end of a read; a write that cannot
// go on, taken as EIO when zeroIsError).
template <typename Step>
base::Result<std::size_t, IoError> Loop(std::size_t size, bool zeroIsError, const Step& step) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Stopped(errno, done);
        }
        if (n == 0) {
            if (zeroIsError) {
                return Stopped(EIO, done);
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

base::Result<void, IoError> Whole(const base::Result<std::size_t, IoError>& loop) {
    if (!loop) {
        return loop.Reason();
    }
    return {};
}

} // namespace

std::string ErrnoText(int error) {
    return std::strerror(error);
}

base::Result<void, IoError> WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return Whole(
        Loop(size, true, [&](std::size_t at, std::size_t left) { return ::write(fd, bytes + at, left); }));
}

base::Result<void, IoError> PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return Whole(Loop(size, true, [&](std::size_t at, std::size_t left) {
        return ::pwrite(fd, bytes + at, left, static_cast<off_t>(offset + at));
    }));
}

base::Result<std::size_t, IoError> ReadAll(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    return Loop(size, false, [&](std::size_t at, std::size_t left) { return ::read(fd, bytes + at, left); });
}

base::Result<std::size_t, IoError> PreadAll(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    return Loop(size, false, [&](std::size_t at, std::size_t left) {
        return ::pread(fd, bytes + at, left, static_cast<off_t>(offset + at));
    });
}

bool PreadExactly(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    const base::Result<std::size_t, IoError> got = PreadAll(fd, buffer, size, offset);
    if (!got) {
        errno = got.Reason().error;
        return false;
    }
    if (*got != size) {
        errno = EIO;
        return false;
    }
    return true;
}

} // namespace platform::posix
