// The Linux backend's reading of partition tables, on whatever a disk image holds: the input is
// the image (GPT checksums recomputed, see ImageFile.h), the backend lists it as disk 0, and the
// drive manager builds its partition list. Whatever the tables say, nothing may crash or read
// outside a buffer, and every row's index must equal its position.
#include "FuzzInput.h"
#include "ImageFile.h"

#include "per/DriveManager.h"
#include "platform/posix/PosixDisk.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& image = fuzz::WriteImage(data, size);
    platform::posix::PosixDisk disk(std::vector<std::string>{image});
    platform::ScopedDiskApi use(disk);
    PER::DriveManager* manager = PER::DriveManager::Instance();
    FUZZ_REQUIRE(manager->GetDeviceCount() <= 1);
    if (PER::DriveData* list = manager->GetDriveData(0)) {
        const std::int32_t style = list->GetStyle();
        FUZZ_REQUIRE(style == PARTITION_STYLE_MBR || style == PARTITION_STYLE_GPT ||
                     style == PARTITION_STYLE_RAW);
        const std::int32_t count = list->GetEntryCount();
        FUZZ_REQUIRE(count >= 0);
        for (std::int32_t i = 0; i < count; ++i) {
            const PartitionEntry* row = list->GetEntry(static_cast<std::uint32_t>(i));
            FUZZ_REQUIRE(row != nullptr && row->index == i);
        }
        FUZZ_REQUIRE(list->GetEntry(static_cast<std::uint32_t>(count)) == nullptr);
        // A raw drive's list holds no drive handle to ask.
        if (style != PARTITION_STYLE_RAW) {
            FUZZ_REQUIRE(list->GetDiskSize() == static_cast<std::int64_t>(size));
        }
        (void)list->GetDiskId();
        (void)list->GetDeviceType();
    }
    PER::DriveManager::Release();
    return 0;
}
