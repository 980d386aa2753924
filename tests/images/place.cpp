// drumlin-place SOURCE TARGET OFFSET: writes the data of SOURCE into the existing file TARGET at
// byte OFFSET, skipping SOURCE's holes, so that a file system made in a sparse file of a
// partition's size lands in a sparse disk image without reading or writing the empty space.
// TARGET is never created, truncated, extended or reached through a symbolic link.
#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "drumlin-place: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

bool CopyRange(int in, int out, off_t from, off_t to, off_t offset) {
    std::vector<char> buffer(1 << 20);
    while (from < to) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
        const auto got = platform::posix::PreadAll(in, buffer.data(), want, static_cast<std::uint64_t>(from));
        if (!got || *got == 0 ||
            !platform::posix::PwriteAll(out, buffer.data(), *got,
                                        static_cast<std::uint64_t>(offset + from))) {
            return false;
        }
        from += static_cast<off_t>(*got);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: drumlin-place SOURCE TARGET OFFSET\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const long long offset = std::strtoll(argv[3], &end, 10);
    if (errno != 0 || *end != '\0' || offset < 0) {
        std::fprintf(stderr, "drumlin-place: bad offset %s\n", argv[3]);
        return 2;
    }
    const platform::posix::UniqueFd input(open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!input) {
        return Fail(argv[1]);
    }
    platform::posix::UniqueFd output(open(argv[2], O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!output) {
        return Fail(argv[2]);
    }
    struct stat source {};
    struct stat target {};
    if (fstat(input.Get(), &source) != 0 || fstat(output.Get(), &target) != 0) {
        return Fail("stat");
    }
    if (!S_ISREG(target.st_mode) || offset + source.st_size > target.st_size) {
        std::fprintf(stderr, "drumlin-place: %s does not fit into %s at %lld\n", argv[1], argv[2], offset);
        return 1;
    }
    off_t data = 0;
    while (data < source.st_size) {
        data = lseek(input.Get(), data, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break; // only a hole is left
            }
            return Fail("seek");
        }
        off_t hole = lseek(input.Get(), data, SEEK_HOLE);
        if (hole < 0) {
            return Fail("seek");
        }
        if (!CopyRange(input.Get(), output.Get(), data, hole, static_cast<off_t>(offset))) {
            return Fail("copy");
        }
        data = hole;
    }
    if (output.Close() != 0) {
        return Fail(argv[2]);
    }
    return 0;
}
