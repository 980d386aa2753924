#include "ImageFile.h"
#include "format/Crc32.h"
#include "platform/posix/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

namespace {

constexpr std::size_t kSector = 512;

std::uint32_t Read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Read64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Write32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace

void FixGptChecksums(std::uint8_t* image, std::size_t size) {
    if (size < 2 * kSector || std::memcmp(image + kSector, "EFI PART", 8) != 0) {
        return;
    }
    std::uint8_t* header = image + kSector;
    const std::uint64_t entriesLba = Read64(header + 72);
    const std::uint64_t count = Read32(header + 80);
    const std::uint64_t entrySize = Read32(header + 84);
    const std::uint64_t arrayBytes = count * entrySize; // both 32-bit: cannot wrap in 64 bits
    if (entriesLba < size / kSector && arrayBytes <= size - entriesLba * kSector) {
        Write32(header + 88,
                format::Crc32(image + entriesLba * kSector, static_cast<std::size_t>(arrayBytes)));
    }
    const std::uint32_t headerSize = Read32(header + 12);
    if (headerSize >= 92 && headerSize <= kSector) {
        Write32(header + 16, 0);
        Write32(header + 16, format::Crc32(header, headerSize));
    }
}

TempFile::TempFile(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    fd_ = mkstemp(buffer.data()); // O_EXCL: never an existing file or a planted link
    if (fd_ < 0) {
        std::perror("drumlin fuzz: cannot create a temporary file");
        std::abort();
    }
    path_ = buffer.data();
}

TempFile::~TempFile() {
    close(fd_);
    unlink(path_.c_str());
}

const std::string& TempFile::Write(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 || (size > 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
        std::perror("drumlin fuzz: cannot write a temporary file");
        std::abort();
    }
    return path_;
}

const std::string& WriteImage(const std::uint8_t* data, std::size_t size) {
    static TempFile file("drumlin-fuzz-image");
    std::vector<std::uint8_t> image(data, data + size);
    FixGptChecksums(image.data(), image.size());
    return file.Write(image.data(), image.size());
}

} // namespace fuzz
