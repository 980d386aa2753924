// Drives of real PCs, as the fake machine holds them.
#pragma once

#include "per/DriveData.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fixtures {

// A GPT system disk of 476,940 MiB: recovery, EFI, reserved, Windows on C:, and a 60,000 MiB
// recovery partition behind a 10 MiB hole.
inline fake::Drive WorkedGptDrive() {
    fake::Drive d;
    d.style = PARTITION_STYLE_GPT;
    d.diskSize = fake::MiB(476940);
    d.diskId = GUID{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    d.entries = {
        fake::GptPart(1, 1000, 1, PER::kMsftRecoveryGuid),
        fake::GptPart(1001, 260, 2, PER::kEfiSystemGuid),
        fake::GptPart(1261, 128, 3, PER::kMsftReservedGuid),
        fake::GptPart(1389, 400000, 4, PER::kBasicDataGuid),
        fake::GptPart(401399, 60000, 5, PER::kMsftRecoveryGuid),
    };
    return d;
}

// An MBR disk of 1,000 MiB whose cylinders are exactly 1 MiB (64 tracks, 32 sectors, 512 bytes):
// two primaries, an extended container from 300 to 900 MiB with one logical partition in each of
// its two extended boot records, and free space at its end and behind it. Twelve entries, so that
// the layout takes three attempts.
inline fake::Drive WorkedMbrDrive() {
    fake::Drive d;
    d.style = PARTITION_STYLE_MBR;
    d.diskSize = fake::MiB(1000);
    d.tracksPerCylinder = 64;
    d.sectorsPerTrack = 32;
    d.bytesPerSector = 512;
    d.mbrSignature = 0x12345678;
    d.entries = {
        fake::MbrPart(1, 99, 1, 0x07),    // slot 0
        fake::MbrPart(300, 600, 0, 0x0F), // slot 1: the extended container
        fake::MbrPart(101, 149, 2, 0x0B), // slot 2
        fake::Partition{},                // slot 3: empty
        fake::MbrPart(301, 199, 5, 0x07), // first extended boot record: its logical partition
        fake::MbrPart(650, 150, 0, 0x05), // and its link to the next record
        fake::Partition{},
        fake::Partition{},
        fake::MbrPart(651, 149, 6, 0x07), // second record (its link is left out)
        fake::Partition{},
        fake::Partition{},
        fake::Partition{},
    };
    return d;
}

// The first sector of an NTFS volume of volumeBytes, as mkntfs writes it for 512-byte sectors and
// 4 KiB clusters: the OEM name, the BIOS parameter block with the volume's sectors (one fewer than
// the partition: the last holds the boot sector's copy), the MFT and its mirror, the end marker.
inline std::string NtfsBootSector(std::int64_t volumeBytes) {
    std::string s(512, '\0');
    s.replace(0, 3, "\xEB\x52\x90");
    s.replace(3, 8, "NTFS    ");
    s[11] = 0x00; // 512 bytes per sector
    s[12] = 0x02;
    s[13] = 8; // sectors per cluster
    s[21] = static_cast<char>(0xF8);
    const std::uint64_t sectors = static_cast<std::uint64_t>(volumeBytes) / 512 - 1;
    for (int i = 0; i < 8; ++i) {
        s[0x28 + i] = static_cast<char>(sectors >> (8 * i));
    }
    s[0x32] = 0x04; // $MFT at cluster 0x40000
    s[0x38] = 0x02; // $MFTMirr at cluster 2
    s[510] = 0x55;
    s[511] = static_cast<char>(0xAA);
    return s;
}

// The PC the reset tool is made for: recovery 1000 MiB, EFI 260, reserved 128, Windows 100,000,
// and a recovery partition of recoveryMiB holding NTFS as the fifth row (partition 5), then 4 MiB of
// free space.
inline fake::Drive ResetPc(std::int64_t recoveryMiB) {
    fake::Drive d;
    d.diskSize = fake::MiB(1 + 1000 + 260 + 128 + 100000 + recoveryMiB + 4);
    d.entries = {
        fake::GptPart(1, 1000, 1, PER::kMsftRecoveryGuid),
        fake::GptPart(1001, 260, 2, PER::kEfiSystemGuid),
        fake::GptPart(1261, 128, 3, PER::kMsftReservedGuid),
        fake::GptPart(1389, 100000, 4, PER::kBasicDataGuid),
        fake::GptPart(101389, recoveryMiB, 5, PER::kMsftRecoveryGuid),
    };
    // Recovery partitions are required and get no drive letter; the big one holds NTFS.
    d.entries[0].attributes = 0x8000000000000001ull;
    d.entries[4].attributes = 0x8000000000000001ull;
    d.bytes[fake::MiB(101389)] = NtfsBootSector(fake::MiB(recoveryMiB));
    return d;
}

// One expected row of a partition list.
struct Row {
    std::int32_t kind;
    std::uint32_t number;
    std::int64_t sizeMB;
    const char16_t* typeName;
};

// Checks the whole list: row count, and per row its index, kind, number, size and type name.
inline void ExpectRows(const PER::DriveData& list, const std::vector<Row>& expected) {
    ASSERT_EQ(list.GetEntryCount(), static_cast<std::int32_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PartitionEntry* row = list.GetEntry(static_cast<std::uint32_t>(i));
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(row->index, static_cast<std::int32_t>(i));
        EXPECT_EQ(row->kind, expected[i].kind);
        EXPECT_EQ(row->partitionNumber, expected[i].number);
        EXPECT_EQ(row->sizeMB, expected[i].sizeMB);
        EXPECT_EQ(row->typeName, expected[i].typeName);
    }
}

} // namespace fixtures
