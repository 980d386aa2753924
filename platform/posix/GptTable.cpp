#include "platform/posix/GptTable.h"

#include "platform/gpt_bytes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace platform::posix {

namespace {

constexpr std::uint32_t kMinSectorBytes = 512;
constexpr std::uint32_t kMaxSectorBytes = 65536;
constexpr std::uint64_t kPrimaryLba = 1;

// Bytes of `sectors` sectors; INT64_MAX when they do not fit (such an entry is listed, never read).
std::int64_t SectorBytes(std::uint64_t sectors, std::uint32_t sectorBytes) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(sectors, std::uint64_t{sectorBytes}, &bytes) || bytes > INT64_MAX) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(bytes);
}

class Reader {
  public:
    Reader(const ReadBytes& read, std::uint32_t sectorBytes, std::uint64_t lastLba)
        : read_(read), sectorBytes_(sectorBytes), lastLba_(lastLba) {}

    // The header in sector lba when it checks out.
    std::optional<gpt::Header> HeaderAt(std::uint64_t lba) const {
        if (lba > lastLba_) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> sector(sectorBytes_);
        gpt::Header h;
        if (!read_(static_cast<std::int64_t>(lba * sectorBytes_), sector.data(), sector.size()) ||
            gpt::ReadHeader(sector.data(), sectorBytes_, h) != gpt::HeaderProblem::kNone) {
            return std::nullopt;
        }
        const bool usableAreaSound = h.firstUsableLba <= h.lastUsableLba && h.lastUsableLba <= lastLba_ &&
                                     !(h.firstUsableLba < lba && lba < h.lastUsableLba);
        if (h.myLba != lba || !usableAreaSound || h.entrySize < gpt::kEntryBytes) {
            return std::nullopt;
        }
        return h;
    }

    // The header's entry array when it lies inside the disk and its CRC matches.
    std::optional<std::vector<std::uint8_t>> ArrayOf(const gpt::Header& h) const {
        // Both factors are 32-bit: the product cannot wrap.
        const std::uint64_t bytes = std::uint64_t{h.entryCount} * h.entrySize;
        if (bytes > gpt::kMostEntryArrayBytes || h.entryLba > lastLba_ ||
            bytes > (lastLba_ + 1 - h.entryLba) * sectorBytes_) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> array(static_cast<std::size_t>(bytes));
        if ((bytes != 0 &&
             !read_(static_cast<std::int64_t>(h.entryLba * sectorBytes_), array.data(), array.size())) ||
            gpt::Crc32(array.data(), array.size()) != h.entryArrayCrc) {
            return std::nullopt;
        }
        return array;
    }

  private:
    const ReadBytes& read_;
    std::uint32_t sectorBytes_;
    std::uint64_t lastLba_;
};

GptLayout LayoutOf(const gpt::Header& h, const std::vector<std::uint8_t>& array, std::uint32_t sectorBytes,
                   bool fromBackup) {
    GptLayout layout;
    layout.diskId = h.diskId;
    layout.fromBackup = fromBackup;
    layout.firstUsableLba = h.firstUsableLba;
    layout.lastUsableLba = h.lastUsableLba;
    layout.slots = h.entryCount;
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
        const gpt::Entry slot = gpt::ReadEntry(array.data() + std::size_t{i} * h.entrySize);
        if (gpt::IsUnused(slot)) {
            continue;
        }
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_GPT;
        // Windows numbers the used entries 1, 2, 3, ... in slot order.
        e.PartitionNumber = static_cast<DWORD>(layout.entries.size() + 1);
        e.StartingOffset.QuadPart = SectorBytes(slot.firstLba, sectorBytes);
        e.PartitionLength.QuadPart =
            slot.lastLba < slot.firstLba ? 0 : SectorBytes(slot.lastLba - slot.firstLba + 1, sectorBytes);
        e.Gpt.PartitionType = slot.type;
        e.Gpt.PartitionId = slot.id;
        e.Gpt.Attributes = slot.attributes;
        std::copy_n(slot.name.begin(), std::min(slot.name.size(), std::size(e.Gpt.Name)), e.Gpt.Name);
        layout.entries.push_back(e);
    }
    return layout;
}

} // namespace

bool HasProtectiveMbr(const ReadBytes& read) {
    std::array<std::uint8_t, 512> mbr{};
    if (!read(0, mbr.data(), mbr.size()) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return false;
    }
    for (std::size_t slot = 0; slot < 4; ++slot) {
        if (mbr[446 + 16 * slot + 4] == 0xEE) {
            return true;
        }
    }
    return false;
}

std::optional<GptLayout> ReadGptLayout(const ReadBytes& read, std::uint32_t sectorBytes,
                                       std::int64_t diskBytes) {
    if (sectorBytes < kMinSectorBytes || sectorBytes > kMaxSectorBytes || diskBytes <= 0) {
        return std::nullopt;
    }
    const std::uint64_t sectors = static_cast<std::uint64_t>(diskBytes) / sectorBytes;
    if (sectors < 3) { // the protective MBR, a header and a sector of entries at the least
        return std::nullopt;
    }
    const Reader reader(read, sectorBytes, sectors - 1);
    const std::optional<gpt::Header> primary = reader.HeaderAt(kPrimaryLba);
    if (primary) {
        if (std::optional<std::vector<std::uint8_t>> array = reader.ArrayOf(*primary)) {
            return LayoutOf(*primary, *array, sectorBytes, false);
        }
    }
    // The backup: at the disk's end, or where a primary whose own array failed its check says it is
    // (a disk that has grown since the table was written).
    std::vector<std::uint64_t> backups = {sectors - 1};
    if (primary && primary->alternateLba != sectors - 1 && primary->alternateLba != kPrimaryLba) {
        backups.push_back(primary->alternateLba);
    }
    for (const std::uint64_t lba : backups) {
        const std::optional<gpt::Header> backup = reader.HeaderAt(lba);
        if (!backup) {
            continue;
        }
        if (std::optional<std::vector<std::uint8_t>> array = reader.ArrayOf(*backup)) {
            return LayoutOf(*backup, *array, sectorBytes, true);
        }
    }
    return std::nullopt;
}

std::uint32_t ImageSectorBytes(const ReadBytes& read, std::int64_t diskBytes) {
    constexpr std::uint32_t kSmall = 512;
    constexpr std::uint32_t kLarge = 4096;
    if (HasProtectiveMbr(read) && !ReadGptLayout(read, kSmall, diskBytes) &&
        ReadGptLayout(read, kLarge, diskBytes)) {
        return kLarge;
    }
    return kSmall;
}

} // namespace platform::posix
