#include "platform/posix/GptTable.h"

#include "format/GptCheck.h"
#include "format/Mbr.h"
#include "platform/format_guid.h"

#include <algorithm>
#include <array>
#include <climits>

namespace platform::posix {

namespace {

// Bytes of `sectors` sectors; INT64_MAX when they do not fit (such an entry is listed, never read).
std::int64_t SectorBytes(std::uint64_t sectors, std::uint32_t sectorBytes) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(sectors, std::uint64_t{sectorBytes}, &bytes) || bytes > INT64_MAX) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(bytes);
}

format::ReadAt At(const ReadBytes& read) {
    return [&read](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
               read(static_cast<std::int64_t>(offset), buffer, length);
    };
}

} // namespace

bool HasProtectiveMbr(const ReadBytes& read) {
    std::array<std::uint8_t, 512> mbr{};
    return read(0, mbr.data(), mbr.size()) && format::mbr::IsProtective(mbr);
}

std::optional<GptLayout> ReadGptLayout(const ReadBytes& read, std::uint32_t sectorBytes,
                                       std::int64_t diskBytes) {
    if (diskBytes <= 0) {
        return std::nullopt;
    }
    namespace gpt = format::gpt;
    const base::Result<gpt::Copies> copies = gpt::ReadCopies(
        At(read), sectorBytes, static_cast<std::uint64_t>(diskBytes), gpt::Reading::kWindowsView);
    if (!copies) {
        return std::nullopt;
    }
    const gpt::CopyRead* taken = gpt::WindowsCopy(*copies);
    if (taken == nullptr) {
        return std::nullopt;
    }
    const gpt::Header& h = *taken->header;
    GptLayout layout;
    layout.diskId = WindowsGuid(h.diskId);
    layout.fromBackup = taken != &copies->primary;
    layout.firstUsableLba = h.firstUsableLba;
    layout.lastUsableLba = h.lastUsableLba;
    layout.slots = h.entryCount;
    for (const gpt::Slot& slot : gpt::UsedSlots(*taken)) {
        const gpt::Entry& s = slot.entry;
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_GPT;
        e.PartitionNumber = slot.number;
        e.StartingOffset.QuadPart = SectorBytes(s.firstLba, sectorBytes);
        e.PartitionLength.QuadPart =
            s.lastLba < s.firstLba ? 0 : SectorBytes(s.lastLba - s.firstLba + 1, sectorBytes);
        e.Gpt.PartitionType = WindowsGuid(s.type);
        e.Gpt.PartitionId = WindowsGuid(s.id);
        e.Gpt.Attributes = s.attributes;
        std::copy_n(s.name.begin(), std::min(s.name.size(), std::size(e.Gpt.Name)), e.Gpt.Name);
        layout.entries.push_back(e);
    }
    return layout;
}

std::uint32_t ImageSectorBytes(const ReadBytes& read, std::int64_t diskBytes) {
    return diskBytes > 0 ? format::gpt::ImageSectorBytes(At(read), static_cast<std::uint64_t>(diskBytes))
                         : 512;
}

} // namespace platform::posix
