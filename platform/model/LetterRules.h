// Which partitions Windows' mount manager gives drive letters, as a function of the drives alone,
// so that the rules can be tested without disks: walking the drives in number order and each
// drive's partitions in layout order, every partition gets the next volume number, and the next
// free letter from C goes to every partition that may get one (GPT basic data without the hidden
// and no-drive-letter attributes; the MBR types Windows mounts) and holds a file system Windows
// mounts, until Z has been given; Windows Setup's "System Reserved" partition of an MBR PC is passed
// over. Removable drives are walked like the others.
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

// Whether the volume is the system partition that Windows Setup makes on a BIOS/MBR PC, to which
// Windows gives no letter: an NTFS volume labelled "System Reserved" (Setup's label) on an active
// primary partition of an MBR disk (Setup's system partition there is a primary partition marked
// active). What keeps the letter away is Windows' own record, not the partition: Setup leaves the
// system partition without one, and the mount manager gives none to a volume that its database
// records as needing none. Of that, only these marks show on the disk; a partition that lacks any of
// them (labelled otherwise, not active, a logical partition, FAT, on a GPT disk) gets its letter.
// layoutIndex: the entry's place in the layout, whose first four entries are the MBR's primary slots.
bool IsSetupsSystemReserved(PARTITION_STYLE style, const PARTITION_INFORMATION_EX& entry,
                            std::size_t layoutIndex, const Volume& volume);

// drives: index = disk number; null where the number is absent or the drive does not open.
LetterAssignment AssignLetters(const std::vector<const DriveModel*>& drives,
                               const MountableVolumeLookup& probe);

} // namespace platform::model
