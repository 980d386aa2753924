/*
 * Checks how AssignLetters turns drive models into drive letters and volume numbers, and which
 * partitions NeverMounted keeps from being volumes. GptEntry and MbrEntry make partitions, Drive
 * puts them in a model, and AssignLetters asks a callback what volume a candidate partition holds.
 * Probe, one such callback, labels its answer with disk and partition number, and Letters prints
 * the outcome, so one string comparison covers letter, source and order. Letters and volume
 * numbers are separate results: a partition can go without a letter and still be numbered. One
 * test also asks a FakeDisk, to see that the reserved-partition rule holds when a volume is
 * queried by its root.
 */
#include "platform/model/LetterRules.h"

#include "per/GptTypes.h"
#include "platform/disk_facts.h"
#include "platform/fake/FakeDisk.h"
#include "platform/partition_types.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

using platform::model::AssignLetters;
using platform::model::DriveModel;
using platform::model::LetterAssignment;
using platform::model::Volume;

// Stands for GPT types that get no letter but, unlike the reserved type, are not ruled out by
// NeverMounted.
const GUID kLinuxData = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};

// The partition number also sets the place: number n starts at n MiB and is 1 MiB long, so
// different numbers never overlap, and a test can name a partition by its offset, as Probe::empty
// does.
PARTITION_INFORMATION_EX GptEntry(std::uint32_t number, const GUID& type, std::uint64_t attributes = 0) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_GPT;
    e.StartingOffset.QuadPart = platform::MiB(number);
    e.PartitionLength.QuadPart = platform::MiB(1);
    e.PartitionNumber = number;
    e.Gpt.PartitionType = type;
    e.Gpt.Attributes = attributes;
    return e;
}

// Same placement as GptEntry. Number 0 is for extended containers, which carry no partition
// number.
PARTITION_INFORMATION_EX MbrEntry(std::uint32_t number, std::uint8_t type) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_MBR;
    e.StartingOffset.QuadPart = platform::MiB(number);
    e.PartitionLength.QuadPart = platform::MiB(1);
    e.PartitionNumber = number;
    e.Mbr.PartitionType = type;
    return e;
}

DriveModel Drive(PARTITION_STYLE style, std::vector<PARTITION_INFORMATION_EX> entries,
                 bool removable = false) {
    DriveModel d;
    d.style = style;
    d.entries = std::move(entries);
    d.removable = removable;
    return d;
}

// Every partition probed holds FAT32 labelled with its disk and number, unless listed as empty.
struct Probe {
    // Keyed by disk number and starting offset in bytes, not by partition number; only the
    // presence of a key counts, the bool is not looked at.
    std::map<std::pair<std::int32_t, std::int64_t>, bool> empty;
    // Counts calls, including those answered with nothing. Pass the probe with std::ref, or a copy
    // may do the counting and this stays 0.
    int asked = 0;
    std::optional<Volume> operator()(std::int32_t disk, const PARTITION_INFORMATION_EX& e) {
        ++asked;
        if (empty.count({disk, e.StartingOffset.QuadPart})) {
            return std::nullopt;
        }
        Volume v;
        v.fileSystem = u"FAT32";
        v.label = platform::FromUtf8(std::to_string(disk) + "." + std::to_string(e.PartitionNumber));
        return v;
    }
};

// Lists the roots in the order they were assigned, with a space after each, so expected strings
// end in a space and no letters give an empty string. Every root must have a volume at its
// letter's index (C is 2), since the optional is dereferenced unchecked.
std::string Letters(const LetterAssignment& a) {
    std::string out;
    for (const auto& root : a.roots) {
        const Volume& v = *a.volumes[static_cast<std::size_t>(root.letter - u'A')];
        out += static_cast<char>(root.letter);
        out += "=";
        out += platform::ToUtf8(v.label);
        out += " ";
    }
    return out;
}

TEST(LetterRules, WhichPartitionsGetLetters) {
    using platform::kGptAttributeHidden;
    using platform::kGptAttributeNoDriveLetter;
    struct Case {
        const char* what;
        PARTITION_STYLE style;
        PARTITION_INFORMATION_EX entry;
        bool letter;
    } const cases[] = {
        {"GPT basic data", PARTITION_STYLE_GPT, GptEntry(1, PER::kBasicDataGuid), true},
        {"GPT basic data, hidden", PARTITION_STYLE_GPT, GptEntry(1, PER::kBasicDataGuid, kGptAttributeHidden),
         false},
        {"GPT basic data, no letter", PARTITION_STYLE_GPT,
         GptEntry(1, PER::kBasicDataGuid, kGptAttributeNoDriveLetter), false},
        {"GPT basic data, read-only", PARTITION_STYLE_GPT,
         GptEntry(1, PER::kBasicDataGuid, platform::kGptAttributeReadOnly), true},
        {"GPT recovery", PARTITION_STYLE_GPT, GptEntry(1, PER::kMsftRecoveryGuid), false},
        {"GPT EFI system", PARTITION_STYLE_GPT, GptEntry(1, PER::kEfiSystemGuid), false},
        {"GPT reserved", PARTITION_STYLE_GPT, GptEntry(1, PER::kMsftReservedGuid), false},
        {"GPT Linux data", PARTITION_STYLE_GPT, GptEntry(1, kLinuxData), false},
        {"MBR NTFS 0x07", PARTITION_STYLE_MBR, MbrEntry(1, 0x07), true},
        {"MBR FAT32 LBA 0x0C", PARTITION_STYLE_MBR, MbrEntry(1, 0x0C), true},
        {"MBR FAT12 0x01", PARTITION_STYLE_MBR, MbrEntry(1, 0x01), true},
        {"MBR hidden NTFS 0x17", PARTITION_STYLE_MBR, MbrEntry(1, 0x17), false},
        {"MBR WinRE 0x27", PARTITION_STYLE_MBR, MbrEntry(1, 0x27), false},
        {"MBR Linux 0x83", PARTITION_STYLE_MBR, MbrEntry(1, 0x83), false},
        {"MBR EFI 0xEF", PARTITION_STYLE_MBR, MbrEntry(1, 0xEF), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveModel d = Drive(c.style, {c.entry});
        Probe probe;
        const LetterAssignment a = AssignLetters({&d}, std::ref(probe));
        // The only partition is number 1 on disk 0, so a granted letter can only be C, with the
        // label 0.1.
        EXPECT_EQ(Letters(a), c.letter ? "C=0.1 " : "");
        // A partition that may not get a letter is never probed.
        EXPECT_EQ(probe.asked, c.letter ? 1 : 0);
        // Every numbered partition has a volume, letter or not.
        ASSERT_EQ(a.volumeOfNumber.size(), 1u);
        // Volume numbers start at 1.
        EXPECT_EQ(a.volumeOfNumber[0], std::vector<std::uint32_t>{1});
    }
}

// Windows never mounts a reserved partition, whatever it holds: no letter, and its own volume root
// answers as a partition without a file system, on every backend that answers from models.
TEST(LetterRules, AReservedPartitionNeverHasAVolume) {
    EXPECT_TRUE(platform::model::NeverMounted(PARTITION_STYLE_GPT, GptEntry(1, PER::kMsftReservedGuid)));
    for (const GUID& type : {PER::kBasicDataGuid, PER::kEfiSystemGuid, PER::kMsftRecoveryGuid, kLinuxData}) {
        EXPECT_FALSE(platform::model::NeverMounted(PARTITION_STYLE_GPT, GptEntry(1, type)));
    }
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int byte = 0; byte < 256; ++byte) {
        EXPECT_FALSE(
            platform::model::NeverMounted(PARTITION_STYLE_MBR, MbrEntry(1, static_cast<std::uint8_t>(byte))));
    }

    fake::FakeDisk disk;
    fake::Drive d;
    d.diskSize = platform::MiB(100);
    d.entries = {fake::GptPart(1, 16, 1, PER::kMsftReservedGuid),
                 fake::GptPart(17, 16, 2, PER::kBasicDataGuid)};
    disk.drives[0] = d;
    // The reserved partition is given an NTFS volume on purpose: the query below must fail because
    // of the partition's type, not because nothing is there. Partition 2, set up the same way,
    // shows that such a query otherwise succeeds.
    disk.partitionVolumes[{0, 1}] = {u"Stray", u"NTFS"};
    disk.partitionVolumes[{0, 2}] = {u"Data", u"NTFS"};
    char16_t label[64] = {};
    char16_t fileSystem[64] = {};
    EXPECT_FALSE(disk.GetVolumeInformationW(platform::PartitionVolumeRoot(0, 1).c_str(), label, 64, nullptr,
                                            nullptr, nullptr, fileSystem, 64));
    EXPECT_EQ(disk.GetLastError(), 1005u); // ERROR_UNRECOGNIZED_VOLUME
    ASSERT_TRUE(disk.GetVolumeInformationW(platform::PartitionVolumeRoot(0, 2).c_str(), label, 64, nullptr,
                                           nullptr, nullptr, fileSystem, 64));
    EXPECT_EQ(std::u16string(fileSystem), u"NTFS");
}

// On a BIOS/MBR PC, Windows Setup's system partition ("System Reserved", NTFS, active primary) has no
// letter: Windows after it is C:, a data partition D:. Without any one of those marks, the partition
// gets its letter; GPT disks are not affected. The partition is a volume all the same.
TEST(LetterRules, SetupsSystemReservedPartitionOfAnMbrPcHasNoLetter) {
    const auto ntfs = [](const char16_t* label) { return Volume{label, u"NTFS", 0, false}; };
    // Works on a copy and returns it. For MBR entries only: Mbr and Gpt share storage in this
    // structure.
    const auto active = [](PARTITION_INFORMATION_EX e) {
        e.Mbr.BootIndicator = true;
        return e;
    };
    // Partition 1 is the one in question; 2 holds Windows, 3 data.
    struct Case {
        const char* what;
        PARTITION_STYLE style;
        // The first four entries are the primary slots, and later ones come from extended boot
        // records. In the logical case partition 1 therefore sits at index 4, behind 2 and 3, and
        // gets its letter after them.
        std::vector<PARTITION_INFORMATION_EX> entries;
        Volume first;
        const char* letters;
    } const cases[] = {
        {"Setup's MBR PC",
         PARTITION_STYLE_MBR,
         {active(MbrEntry(1, 0x07)), MbrEntry(2, 0x07), MbrEntry(3, 0x07), {}},
         ntfs(u"System Reserved"),
         "C=Windows D=Data "},
        {"labelled otherwise",
         PARTITION_STYLE_MBR,
         {active(MbrEntry(1, 0x07)), MbrEntry(2, 0x07), MbrEntry(3, 0x07), {}},
         ntfs(u"System"),
         "C=System D=Windows E=Data "},
        {"not active",
         PARTITION_STYLE_MBR,
         {MbrEntry(1, 0x07), active(MbrEntry(2, 0x07)), MbrEntry(3, 0x07), {}},
         ntfs(u"System Reserved"),
         "C=System Reserved D=Windows E=Data "},
        {"FAT32",
         PARTITION_STYLE_MBR,
         {active(MbrEntry(1, 0x0C)), MbrEntry(2, 0x07), MbrEntry(3, 0x07), {}},
         Volume{u"System Reserved", u"FAT32", 0, false},
         "C=System Reserved D=Windows E=Data "},
        {"a logical partition",
         PARTITION_STYLE_MBR,
         {MbrEntry(0, 0x0F), MbrEntry(2, 0x07), MbrEntry(3, 0x07), {}, active(MbrEntry(1, 0x07)), {}, {}, {}},
         ntfs(u"System Reserved"),
         "C=Windows D=Data E=System Reserved "},
        {"a GPT disk",
         PARTITION_STYLE_GPT,
         {GptEntry(1, PER::kBasicDataGuid), GptEntry(2, PER::kBasicDataGuid),
          GptEntry(3, PER::kBasicDataGuid)},
         ntfs(u"System Reserved"),
         "C=System Reserved D=Windows E=Data "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveModel d = Drive(c.style, c.entries);
        // Keyed by partition number, so a partition keeps its label wherever its slot lies. Asking
        // about a container or an empty slot, both number 0, would make at() throw and fail the
        // test.
        const std::map<std::uint32_t, Volume> volumes = {
            {1, c.first}, {2, ntfs(u"Windows")}, {3, ntfs(u"Data")}};
        const LetterAssignment a = AssignLetters(
            {&d}, [&](std::int32_t, const PARTITION_INFORMATION_EX& e) -> std::optional<Volume> {
                return volumes.at(e.PartitionNumber);
            });
        EXPECT_EQ(Letters(a), c.letters);
        ASSERT_EQ(a.volumeOfNumber.size(), 1u);
        // Containers and empty slots are not counted, so each case has three, whatever the length
        // of its entry list.
        ASSERT_EQ(a.volumeOfNumber[0].size(), 3u);
        EXPECT_NE(a.volumeOfNumber[0][0], 0u) << "partition 1 has no volume";
    }
}

TEST(LetterRules, DrivesInNumberOrderPartitionsInLayoutOrderAndOnlyWithAFileSystem) {
    // Disk 0 MBR: slots out of offset order, a container and a link carry no number. Disk 1 absent.
    // Disk 2 removable GPT whose second partition holds nothing Windows mounts.
    PARTITION_INFORMATION_EX container = MbrEntry(0, 0x0F);
    DriveModel mbr =
        Drive(PARTITION_STYLE_MBR, {MbrEntry(2, 0x07), container, MbrEntry(1, 0x0B), {}, MbrEntry(3, 0x07)});
    DriveModel gpt = Drive(PARTITION_STYLE_GPT,
                           {GptEntry(1, PER::kBasicDataGuid), GptEntry(2, PER::kBasicDataGuid),
                            GptEntry(3, PER::kBasicDataGuid)},
                           true);
    Probe probe;
    // The offset of partition 2 on disk 2.
    probe.empty[{2, platform::MiB(2)}] = true;
    // The position in this list is the disk number; nullptr keeps place 1 for the absent disk, so
    // the GPT drive stays disk 2.
    const LetterAssignment a = AssignLetters({&mbr, nullptr, &gpt}, std::ref(probe));
    EXPECT_EQ(Letters(a), "C=0.2 D=0.1 E=0.3 F=2.1 G=2.3 ");
    // Indexed by partition number minus one, while volumes are numbered in layout order: partition
    // 2 comes first and is volume 1, so index 1 holds 1 and index 0 holds 2.
    EXPECT_EQ(a.volumeOfNumber[0], (std::vector<std::uint32_t>{2, 1, 3}));
    EXPECT_TRUE(a.volumeOfNumber[1].empty());
    // Numbering runs on across disks. Partition 2 gets volume 5 although nothing on it mounts,
    // whereas the letters close the gap: F is partition 1, G partition 3.
    EXPECT_EQ(a.volumeOfNumber[2], (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_EQ(a.roots[3].dosTarget, u"\\Device\\HarddiskVolume4");
    EXPECT_FALSE(a.volumes[static_cast<std::size_t>(u'C' - u'A')]->removable);
    // Probe never sets this flag, so it has to come from the drive model.
    EXPECT_TRUE(a.volumes[static_cast<std::size_t>(u'F' - u'A')]->removable);
    EXPECT_FALSE(a.volumes[static_cast<std::size_t>(u'A' - u'A')].has_value());
}

TEST(LetterRules, LettersRunOutAtZAndLaterPartitionsAreNotProbed) {
    std::vector<PARTITION_INFORMATION_EX> entries;
    for (std::uint32_t n = 1; n <= 30; ++n) {
        entries.push_back(GptEntry(n, PER::kBasicDataGuid));
    }
    DriveModel d = Drive(PARTITION_STYLE_GPT, entries);
    DriveModel unopened = Drive(PARTITION_STYLE_GPT, entries);
    // The entries stay filled in, so it is the open error alone that must keep this drive from
    // getting letters or volumes.
    unopened.openError = ERROR_ACCESS_DENIED;
    Probe probe;
    const LetterAssignment a = AssignLetters({&unopened, &d}, std::ref(probe));
    ASSERT_EQ(a.roots.size(), 24u);
    EXPECT_EQ(a.roots.front().letter, u'C');
    EXPECT_EQ(a.roots.back().letter, u'Z');
    // Index 25 is Z. Disk 0 uses up no letters, so C to Z go to partitions 1 to 24 of disk 1.
    EXPECT_EQ(platform::ToUtf8(a.volumes[25]->label), "1.24");
    EXPECT_EQ(probe.asked, 24);
    // Partitions 25 to 30 get no letter and are not probed, yet they still have volume numbers.
    EXPECT_EQ(a.volumeOfNumber[1].size(), 30u);
    EXPECT_TRUE(a.volumeOfNumber[0].empty()) << "a drive that does not open has no volumes";
}

} // namespace
