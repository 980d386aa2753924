// sgdisk's table backup (format::sgdisk::ReadBackup, WriteBackup), on any file: it is refused with
// a reason, or read into entries that all lie inside the file, in slot order, numbered as Windows
// numbers them; and the file written anew from its own four pieces is the same file and reads the
// same.
#include "FuzzInput.h"

#include "format/SgdiskBackup.h"

#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sgdisk = format::sgdisk;
    const std::span<const std::uint8_t> file(data, size);
    const base::Result<sgdisk::Backup> backup = sgdisk::ReadBackup(file);
    if (!backup) {
        FUZZ_REQUIRE(!backup.Message().empty());
        return 0;
    }
    FUZZ_REQUIRE(size >= 3 * sgdisk::kRecordBytes && backup->mbr.size() == sgdisk::kRecordBytes);
    const std::uint64_t arrayBytes = size - 3 * sgdisk::kRecordBytes;
    for (std::size_t i = 0; i < backup->used.size(); ++i) {
        const auto& slot = backup->used[i];
        FUZZ_REQUIRE(slot.number == i + 1 && (i == 0 || slot.index > backup->used[i - 1].index));
        FUZZ_REQUIRE(std::uint64_t{slot.index} * backup->primary.entrySize + 128 <= arrayBytes);
        FUZZ_REQUIRE(slot.index < backup->primary.entryCount && !slot.entry.type.IsZero());
    }
    const std::vector<std::uint8_t> again = sgdisk::WriteBackup(file.subspan(0, 512), file.subspan(512, 512),
                                                                file.subspan(1024, 512), file.subspan(1536));
    FUZZ_REQUIRE(again.size() == size && std::equal(again.begin(), again.end(), data));
    const base::Result<sgdisk::Backup> reread = sgdisk::ReadBackup(again);
    FUZZ_REQUIRE(reread.Ok() && reread->used.size() == backup->used.size());
    return 0;
}
