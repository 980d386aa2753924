// Which partitions Windows' mount manager gives drive letters, as a function of the drives alone,
// so that the rules can be tested without disks: walking the drives in number order and each
// drive's partitions in layout order, every partition gets the next volume number, and the next
// free letter from C goes to every partition that may get one (GPT basic data without the hidden
// and no-drive-letter attributes; the MBR types Windows mounts) and holds a file system Windows
// mounts, until Z has been given. Removable drives are walked like the others.
#pragma once

#include "platform/model/DriveModel.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform::model {

// The volume on a partition of a drive, when it holds a file system Windows mounts (NTFS, FAT,
// FAT32, exFAT); nullopt otherwise. Asked only where the answer decides a letter.
using MountableVolumeLookup =
    std::function<std::optional<Volume>(std::int32_t disk, const PARTITION_INFORMATION_EX& entry)>;

struct LetterAssignment {
    // K of \Device\HarddiskVolumeK of each disk's partition number n at index n - 1.
    std::vector<std::vector<std::uint32_t>> volumeOfNumber;
    // The roots in letter order, each with its volume's device as DOS device.
    std::vector<Root> roots;
    // The volume behind each letter A to Z; nullopt where no partition has the letter.
    std::array<std::optional<Volume>, 26> volumes;
};

// Whether Windows may give the partition of this layout entry a letter, by its type and attributes.
bool MayGetLetter(PARTITION_STYLE style, const PARTITION_INFORMATION_EX& entry);

// Whether Windows never mounts a volume on the partition of this layout entry, whatever its sectors
// hold: the Microsoft reserved partition. It gets no letter, and its own volume root answers as a
// partition without a file system.
bool NeverMounted(PARTITION_STYLE style, const PARTITION_INFORMATION_EX& entry);

// drives: index = disk number; null where the number is absent or the drive does not open.
LetterAssignment AssignLetters(const std::vector<const DriveModel*>& drives,
                               const MountableVolumeLookup& probe);

} // namespace platform::model
