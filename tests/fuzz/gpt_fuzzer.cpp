// The one rule for a sound GPT (format::gpt::ReadCopies, Check, WindowsCopy) on any small disk image.
// The input is one byte of settings, then the image:
//
//   u8 settings: bits 0-1 the sector size (512 << n: 512 to 4096); bit 2 set: both headers' array
//                and header CRCs are written anew first, so that mutated fields reach the rule
//                instead of stopping at a CRC
//   the image's bytes
//
// The reader may ask only for whole sectors inside the image, a few times. The verdict must hold
// together, and a table it calls sound must be one by a second reading of the rule here: both
// headers where they belong and naming each other, entries of 128 x 2^n bytes, the two arrays
// alike, every used entry inside the usable area and none over another; its sgdisk backup must
// read back to the same entries.
#include "FuzzInput.h"

#include "format/Crc32.h"
#include "format/GptCheck.h"
#include "format/LittleEndian.h"
#include "format/SgdiskBackup.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace gpt = format::gpt;
using format::le::Get32;
using format::le::Get64;
using format::le::Put32;

// Writes the header in sector lba's array CRC (when its array lies inside the image) and its CRC
// (when its size is one the reader takes).
void FixChecksums(std::vector<std::uint8_t>& image, std::uint32_t ss, std::uint64_t lba) {
    if ((lba + 1) * ss > image.size()) {
        return;
    }
    std::uint8_t* h = image.data() + lba * ss;
    if (std::memcmp(h, "EFI PART", 8) != 0) {
        return;
    }
    const std::uint64_t bytes = std::uint64_t{Get32(h + 80)} * Get32(h + 84);
    const std::uint64_t at = Get64(h + 72);
    if (at < image.size() / ss && bytes <= image.size() - at * ss) {
        Put32(h + 88, format::Crc32(image.data() + at * ss, static_cast<std::size_t>(bytes)));
    }
    const std::uint32_t size = Get32(h + 12);
    if (size >= gpt::kHeaderBytes && size <= ss) {
        Put32(h + 16, 0);
        Put32(h + 16, format::Crc32(h, size));
    }
}

// The rule's facts of a sound table, read again from the copies' own bytes.
void RequireSound(const gpt::Copies& c, const gpt::Verdict& v) {
    const std::uint64_t last = c.sectors - 1;
    FUZZ_REQUIRE(v.from == gpt::Copy::kPrimary);
    FUZZ_REQUIRE(c.primary.header && c.backup.header);
    const gpt::Header& p = *c.primary.header;
    const gpt::Header& b = *c.backup.header;
    FUZZ_REQUIRE(c.primary.lba == 1 && p.myLba == 1 && p.alternateLba == last);
    FUZZ_REQUIRE(c.backup.lba == last && b.myLba == last && b.alternateLba == 1);
    FUZZ_REQUIRE(p.entrySize >= 128 && (p.entrySize & (p.entrySize - 1)) == 0 && p.entryCount > 0);
    FUZZ_REQUIRE(p.diskId == b.diskId && p.firstUsableLba == b.firstUsableLba &&
                 p.lastUsableLba == b.lastUsableLba && p.entryCount == b.entryCount &&
                 p.entrySize == b.entrySize);
    FUZZ_REQUIRE(c.primary.array == c.backup.array);
    FUZZ_REQUIRE(format::Crc32(c.primary.array) == p.entryArrayCrc);
    const std::uint64_t arraySectors = (p.ArrayBytes() + c.sectorSize - 1) / c.sectorSize;
    FUZZ_REQUIRE(p.entryLba >= 2 && p.entryLba + arraySectors <= p.firstUsableLba);
    FUZZ_REQUIRE(p.firstUsableLba <= p.lastUsableLba && p.lastUsableLba < b.entryLba);
    FUZZ_REQUIRE(b.entryLba + arraySectors <= last);
    for (std::size_t i = 0; i < v.used.size(); ++i) {
        const gpt::Entry& e = v.used[i].entry;
        FUZZ_REQUIRE(v.used[i].number == i + 1 && (i == 0 || v.used[i].index > v.used[i - 1].index));
        FUZZ_REQUIRE(!e.type.IsZero());
        FUZZ_REQUIRE(e.firstLba <= e.lastLba && e.firstLba >= p.firstUsableLba &&
                     e.lastLba <= p.lastUsableLba);
        for (std::size_t k = 0; k < i; ++k) {
            const gpt::Entry& o = v.used[k].entry;
            FUZZ_REQUIRE(e.lastLba < o.firstLba || o.lastLba < e.firstLba);
        }
    }
    const std::vector<std::uint8_t> file =
        format::sgdisk::WriteBackup(c.mbr, c.primary.sector, c.backup.sector, c.primary.array);
    const base::Result<format::sgdisk::Backup> backup = format::sgdisk::ReadBackup(file);
    FUZZ_REQUIRE(backup.Ok() && backup->used.size() == v.used.size());
    for (std::size_t i = 0; i < v.used.size(); ++i) {
        FUZZ_REQUIRE(backup->used[i].index == v.used[i].index &&
                     backup->used[i].entry.firstLba == v.used[i].entry.firstLba &&
                     backup->used[i].entry.lastLba == v.used[i].entry.lastLba);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t settings = in.Take<std::uint8_t>();
    const std::uint32_t ss = 512u << (settings & 3);
    std::vector<std::uint8_t> image(in.Left());
    in.TakeBytes(image.data(), image.size());
    if ((settings & 4) != 0 && image.size() >= ss) {
        FixChecksums(image, ss, 1);
        FixChecksums(image, ss, image.size() / ss - 1);
    }

    int reads = 0;
    const auto readerOf = [&](std::uint32_t unit) -> format::ReadAt {
        return [&, unit](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            FUZZ_REQUIRE(offset % unit == 0 && length % unit == 0 && length > 0);
            FUZZ_REQUIRE(offset <= image.size() && length <= image.size() - offset);
            ++reads;
            std::memcpy(buffer, image.data() + offset, length);
            return true;
        };
    };
    const format::ReadAt read = readerOf(ss);
    const base::Result<gpt::Copies> copies = gpt::ReadCopies(read, ss, image.size());
    if (!copies) {
        FUZZ_REQUIRE(image.size() / ss < 3 && reads == 0);
        return 0;
    }
    FUZZ_REQUIRE(reads <= 7);
    const gpt::Verdict v = gpt::Check(*copies);
    FUZZ_REQUIRE(v.Sound() == v.problems.empty());
    FUZZ_REQUIRE(gpt::ProblemNames(gpt::Check(*copies).problems) == gpt::ProblemNames(v.problems));
    for (const gpt::Finding& f : v.problems) {
        FUZZ_REQUIRE(std::strcmp(gpt::Identifier(f.problem), "unknown") != 0);
        FUZZ_REQUIRE(!gpt::Describe(f).empty());
    }
    // The table as read is the copy Windows lists; without one, no entry is judged.
    const gpt::CopyRead* windows = gpt::WindowsCopy(*copies);
    FUZZ_REQUIRE((windows != nullptr) == v.from.has_value());
    if (windows == nullptr) {
        FUZZ_REQUIRE(v.used.empty());
    } else {
        FUZZ_REQUIRE(windows->header && windows->arrayCrcMatches && windows->header->entrySize >= 128);
        FUZZ_REQUIRE(gpt::UsedSlots(*windows).size() == v.used.size());
    }
    if (v.Sound()) {
        RequireSound(*copies, v);
    }
    if (v.MendableFrom()) {
        FUZZ_REQUIRE(!v.Sound() && v.from == *v.MendableFrom());
    }
    // The sector size of an image is one of the two a file may hold.
    const std::uint32_t imageSector = gpt::ImageSectorBytes(readerOf(512), image.size());
    FUZZ_REQUIRE(imageSector == 512 || imageSector == 4096);
    return 0;
}
