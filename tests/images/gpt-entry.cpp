// drumlin-gpt-entry IMAGE SECTOR_BYTES SLOT FIRST_LBA LAST_LBA: sets the first and last sector of
// entry SLOT (0-based) of the GPT in IMAGE, in the primary and the backup entry array, and writes
// both arrays' CRCs and both headers' CRCs anew, as a tool that wrote the table would. For tables
// that sgdisk and sfdisk refuse to write, such as an entry that runs past the last usable sector.
// IMAGE is opened for writing without following a symbolic link and is never created or resized.
#include "format/Crc32.h"
#include "format/Gpt.h"
#include "format/LittleEndian.h"
#include "platform/posix/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace gpt = format::gpt;

bool ReadAt(int fd, std::int64_t offset, std::uint8_t* out, std::size_t size) {
    return pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

bool WriteAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t size) {
    return pwrite(fd, data, size, offset) == static_cast<ssize_t>(size);
}

using format::le::Put32;
using format::le::Put64;

// Rewrites the entry in the array of the header in sector lba, and the CRCs; false with a message
// when the header or the array is not there to rewrite.
bool Patch(int fd, std::uint32_t sectorBytes, std::uint64_t lba, std::uint32_t slot, std::uint64_t first,
           std::uint64_t last, std::uint64_t* alternate) {
    std::vector<std::uint8_t> sector(sectorBytes);
    if (!ReadAt(fd, static_cast<std::int64_t>(lba * sectorBytes), sector.data(), sector.size()) ||
        !gpt::ReadHeader(sector) || gpt::ReadHeader(sector)->myLba != lba) {
        std::fprintf(stderr, "drumlin-gpt-entry: no valid GPT header in sector %llu\n",
                     static_cast<unsigned long long>(lba));
        return false;
    }
    const gpt::Header h = *gpt::ReadHeader(sector);
    if (slot >= h.entryCount || h.entrySize < gpt::kEntryBytes ||
        std::uint64_t{h.entryCount} * h.entrySize > (64u << 20)) {
        std::fprintf(stderr, "drumlin-gpt-entry: the table has no slot %u\n", slot);
        return false;
    }
    std::vector<std::uint8_t> array(std::size_t{h.entryCount} * h.entrySize);
    const auto arrayAt = static_cast<std::int64_t>(h.entryLba * sectorBytes);
    if (!ReadAt(fd, arrayAt, array.data(), array.size())) {
        std::fprintf(stderr, "drumlin-gpt-entry: cannot read the entries: %s\n", std::strerror(errno));
        return false;
    }
    std::uint8_t* entry = array.data() + std::size_t{slot} * h.entrySize;
    Put64(entry + 32, first);
    Put64(entry + 40, last);
    Put32(sector.data() + 88, format::Crc32(array.data(), array.size()));
    Put32(sector.data() + 16, 0);
    Put32(sector.data() + 16, format::Crc32(sector.data(), h.headerSize));
    if (!WriteAt(fd, arrayAt, array.data(), array.size()) ||
        !WriteAt(fd, static_cast<std::int64_t>(lba * sectorBytes), sector.data(), sector.size())) {
        std::fprintf(stderr, "drumlin-gpt-entry: cannot write: %s\n", std::strerror(errno));
        return false;
    }
    *alternate = h.alternateLba;
    return true;
}

bool Number(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == 0 && text[0] != '-';
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t sectorBytes = 0;
    std::uint64_t slot = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (argc != 6 || !Number(argv[2], sectorBytes) || sectorBytes < 512 || sectorBytes > 65536 ||
        !Number(argv[3], slot) || slot > UINT32_MAX || !Number(argv[4], first) || !Number(argv[5], last)) {
        std::fprintf(stderr, "usage: drumlin-gpt-entry IMAGE SECTOR_BYTES SLOT FIRST_LBA LAST_LBA\n");
        return 2;
    }
    const platform::posix::UniqueFd fd(open(argv[1], O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "drumlin-gpt-entry: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const auto ss = static_cast<std::uint32_t>(sectorBytes);
    const auto index = static_cast<std::uint32_t>(slot);
    std::uint64_t backup = 0;
    std::uint64_t primary = 0;
    if (!Patch(fd.Get(), ss, 1, index, first, last, &backup) ||
        !Patch(fd.Get(), ss, backup, index, first, last, &primary)) {
        return 1;
    }
    return 0;
}
