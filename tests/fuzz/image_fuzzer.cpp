// The Linux backend's reading of partition tables, on whatever a disk image holds: the input is
// the image (GPT checksums recomputed, see ImageFile.h), the backend lists it as disk 0, and the
// drive manager builds its partition list. Whatever the tables say, nothing may crash or read
// outside a buffer, and every row's index must equal its position. A capture of the image, written
// to a file and read back through the bounded reader the programs use, must load, and its replay
// must give the very same partition list: whatever offsets and sizes the image's tables hold, the
// capture's checks refuse none of them and its model adds none up past what it can hold.
#include "FuzzInput.h"
#include "ImageFile.h"

#include "per/DriveManager.h"
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/posix/PosixDisk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the drive manager lists of disk 0, as the inventory's callers see it.
struct Listing {
    bool listed = false;
    std::int32_t style = 0;
    std::int64_t size = 0;
    std::vector<PartitionEntry> rows;
};

Listing ListDisk0(platform::DiskApi& disk, std::size_t imageSize) {
    platform::ScopedDiskApi use(disk);
    PER::DriveManager* manager = PER::DriveManager::Instance();
    FUZZ_REQUIRE(manager->GetDeviceCount() <= 1);
    Listing listing;
    if (PER::DriveData* list = manager->GetDriveData(0)) {
        listing.listed = true;
        listing.style = list->GetStyle();
        FUZZ_REQUIRE(listing.style == PARTITION_STYLE_MBR || listing.style == PARTITION_STYLE_GPT ||
                     listing.style == PARTITION_STYLE_RAW);
        const std::int32_t count = list->GetEntryCount();
        FUZZ_REQUIRE(count >= 0);
        for (std::int32_t i = 0; i < count; ++i) {
            const PartitionEntry* row = list->GetEntry(static_cast<std::uint32_t>(i));
            FUZZ_REQUIRE(row != nullptr && row->index == i);
            listing.rows.push_back(*row);
        }
        FUZZ_REQUIRE(list->GetEntry(static_cast<std::uint32_t>(count)) == nullptr);
        // A raw drive's list holds no drive handle to ask.
        if (listing.style != PARTITION_STYLE_RAW) {
            listing.size = list->GetDiskSize();
            FUZZ_REQUIRE(listing.size == static_cast<std::int64_t>(imageSize));
        }
        (void)list->GetDiskId();
        (void)list->GetDeviceType();
    }
    PER::DriveManager::Release();
    return listing;
}

bool SameRow(const PartitionEntry& a, const PartitionEntry& b) {
    return a.index == b.index && a.partitionNumber == b.partitionNumber && a.sizeMB == b.sizeMB &&
           a.kind == b.kind && a.driveLetter == b.driveLetter && a.typeName == b.typeName &&
           a.label == b.label && std::memcmp(&a.info, &b.info, sizeof a.info) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& image = fuzz::WriteImage(data, size);
    platform::posix::PosixDisk disk(std::vector<std::string>{image});
    const Listing live = ListDisk0(disk, size);

    const platform::capture::Capture capture = platform::capture::TakeCapture(
        disk, 1, [&](std::int32_t) { return image; },
        [](std::int32_t) { return std::optional<std::string>(); });
    const std::string document = platform::capture::ToJson(capture);
    static fuzz::TempFile file("drumlin-fuzz-image-capture");
    const base::Result<platform::capture::Capture> loaded = platform::capture::LoadCapture(
        file.Write(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
    if (!loaded) {
        std::fprintf(stderr, "the image's capture does not load: %s\n", loaded.Message().c_str());
        FUZZ_REQUIRE(false);
    }
    platform::capture::ReplayDisk replay(*loaded);
    const Listing replayed = ListDisk0(replay, size);
    FUZZ_REQUIRE(replayed.listed == live.listed && replayed.style == live.style &&
                 replayed.size == live.size);
    FUZZ_REQUIRE(replayed.rows.size() == live.rows.size());
    for (std::size_t i = 0; i < live.rows.size(); ++i) {
        FUZZ_REQUIRE(SameRow(replayed.rows[i], live.rows[i]));
    }
    return 0;
}
