#include "platform/model/LetterRules.h"

#include "platform/partition_types.h"
#include "platform/text.h"

namespace platform::model {

bool NeverMounted(PARTITION_STYLE style, const PARTITION_INFORMATION_EX& entry) {
    if (style != PARTITION_STYLE_GPT) {
        return false;
    }
    const PartitionType* type = FindGptType(entry.Gpt.PartitionType);
    return type != nullptr && type->kind == TypeKind::MsftReserved;
}

bool MayGetLetter(PARTITION_STYLE style, const PARTITION_INFORMATION_EX& entry) {
    if (NeverMounted(style, entry)) {
        return false;
    }
    if (style == PARTITION_STYLE_GPT) {
        const PartitionType* type = FindGptType(entry.Gpt.PartitionType);
        return type != nullptr && type->windowsLetter &&
               (entry.Gpt.Attributes & (kGptAttributeHidden | kGptAttributeNoDriveLetter)) == 0;
    }
    if (style == PARTITION_STYLE_MBR) {
        const PartitionType* type = FindMbrType(entry.Mbr.PartitionType);
        return type != nullptr && type->windowsLetter;
    }
    return false;
}

bool IsSetupsSystemReserved(PARTITION_STYLE style, const PARTITION_INFORMATION_EX& entry,
                            std::size_t layoutIndex, const Volume& volume) {
    constexpr std::size_t kPrimarySlots = 4;
    return style == PARTITION_STYLE_MBR && layoutIndex < kPrimarySlots && entry.Mbr.BootIndicator &&
           volume.fileSystem == u"NTFS" && volume.label == u"System Reserved";
}

LetterAssignment AssignLetters(const std::vector<const DriveModel*>& drives,
                               const MountableVolumeLookup& probe) {
    LetterAssignment result;
    result.volumeOfNumber.resize(drives.size());
    std::uint32_t volume = 0;
    char16_t nextLetter = u'C';
    for (std::size_t n = 0; n < drives.size(); ++n) {
        const DriveModel* d = drives[n];
        if (d == nullptr || d->openError != ERROR_SUCCESS) {
            continue;
        }
        std::vector<std::uint32_t>& numbers = result.volumeOfNumber[n];
        for (std::size_t index = 0; index < d->entries.size(); ++index) {
            const PARTITION_INFORMATION_EX& entry = d->entries[index];
            // Windows numbers partitions 1, 2, 3, ... in layout order; no number lies past the entries.
            if (entry.PartitionNumber == 0 || entry.PartitionNumber > d->entries.size()) {
                continue;
            }
            if (numbers.size() < entry.PartitionNumber) {
                numbers.resize(entry.PartitionNumber, 0);
            }
            numbers[entry.PartitionNumber - 1] = ++volume;
            // A file system is asked for only where it decides a letter: the partition may get one
            // and letters are left.
            if (nextLetter > u'Z' || !MayGetLetter(d->style, entry)) {
                continue;
            }
            std::optional<Volume> found = probe(static_cast<std::int32_t>(n), entry);
            if (!found || found->fileSystem.empty() ||
                IsSetupsSystemReserved(d->style, entry, index, *found)) {
                continue;
            }
            found->removable = d->removable;
            result.roots.push_back(
                {nextLetter, FormatBounded(64, u"\\Device\\HarddiskVolume%u", {volume}), false});
            result.volumes[static_cast<std::size_t>(nextLetter - u'A')] = std::move(*found);
            ++nextLetter;
        }
    }
    return result;
}

} // namespace platform::model
