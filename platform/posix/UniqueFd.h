// One owner for a file descriptor: it is closed exactly once, when its owner goes, unless it was
// handed on with Release.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace platform::posix {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes fd; a negative value (a failed open) owns nothing.
    explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes what it holds (errno left as it was) and takes fd instead.
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd < 0 ? -1 : fd;
    }
    // Hands the descriptor to the caller, who closes it.
    int Release() { return std::exchange(fd_, -1); }
    // Closes now and tells how that went, for callers that report a failed close: 0, or -1 with
    // errno set. The descriptor is gone either way (Linux never leaves it open after close).
    int Close() {
        if (fd_ < 0) {
            return 0;
        }
        return ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

} // namespace platform::posix
