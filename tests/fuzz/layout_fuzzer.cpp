// The GPT and MBR list builders on whatever a drive answers: the fake machine's disk 0 takes its
// style, size, geometry, layout entries, reported count, failures and volumes from the input, and
// the drive manager lists it. Whatever the answers, nothing may crash or read outside a buffer,
// every row's index must equal its position, the list must match the style the drive reported, and
// every handle must be closed once the manager is gone.
//
// Input, little-endian; bytes past the end read as zero:
//   i32 style (any value)          i64 disk size (any value)
//   u32 tracks per cylinder, sectors per track, bytes per sector (0 and wrapping products included)
//   u32 MBR signature              u8[16] GPT disk GUID
//   u8 flags: 1 geometry fails, 2 a short layout buffer is filled and the call still fails,
//             4 the reported count below replaces the true one, 8 no ntdll, 16 the bus query fails,
//             32 the drive sits on USB
//   u32 reported partition count   u32 permanent layout error (0: none)
//   u8 ERROR_INSUFFICIENT_BUFFER answers before the real one
//   u16 number of the DiskApi call that fails (0: none), u8 how it fails
//   u32 drive type
//   then up to 256 layout entries of 40 bytes:
//     i64 start, i64 length, u32 partition number, u8 MBR type,
//     u8 GPT type (0 reserved, 1 EFI system, 2 basic data, 3 recovery, else the 16 bytes that follow),
//     u8[16] GPT type GUID, u8 drive letter (0: none, else 'A' + n % 26), u8 volume label length
#include "FuzzInput.h"

#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"

#include <cstdint>
#include <string>

namespace {

constexpr std::size_t kMostEntries = 256;
constexpr std::size_t kEntryBytes = 40;

GUID KnownType(std::uint8_t selector, const GUID& raw) {
    switch (selector) {
    case 0:
        return PER::kMsftReservedGuid;
    case 1:
        return PER::kEfiSystemGuid;
    case 2:
        return PER::kBasicDataGuid;
    case 3:
        return PER::kMsftRecoveryGuid;
    default:
        return raw;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    fake::FakeDisk machine;
    fake::Drive drive;
    drive.style = in.Take<std::int32_t>();
    drive.diskSize = in.Take<std::int64_t>();
    drive.tracksPerCylinder = in.Take<std::uint32_t>();
    drive.sectorsPerTrack = in.Take<std::uint32_t>();
    drive.bytesPerSector = in.Take<std::uint32_t>();
    drive.mbrSignature = in.Take<std::uint32_t>();
    in.TakeBytes(&drive.diskId, sizeof drive.diskId);
    const auto flags = in.Take<std::uint8_t>();
    drive.failGeometry = flags & 1;
    drive.layoutFailsFull = flags & 2;
    const auto reportedCount = in.Take<std::uint32_t>();
    if (flags & 4) {
        drive.reportedCount = reportedCount;
    }
    machine.ntdllMissing = flags & 8;
    drive.failBusQuery = flags & 16;
    drive.busType = (flags & 32) ? BusTypeUsb : BusTypeSata;
    drive.layoutError = in.Take<std::uint32_t>();
    // A drive that answers ERROR_INSUFFICIENT_BUFFER forever keeps the layout read growing its
    // buffer up to the 32-bit limit, hours of work by design; runs of that answer that end come
    // through the count below.
    if (drive.layoutError == ERROR_INSUFFICIENT_BUFFER) {
        drive.layoutError = ERROR_INVALID_FUNCTION;
    }
    drive.extraInsufficient = in.Take<std::uint8_t>();
    machine.failCall = in.Take<std::uint16_t>();
    machine.failKind = in.Take<std::uint8_t>() % 3;
    drive.driveType = in.Take<std::uint32_t>();

    while (in.Left() > 0 && drive.entries.size() < kMostEntries) {
        fake::Partition p;
        p.start = in.Take<std::int64_t>();
        p.length = in.Take<std::int64_t>();
        p.number = in.Take<std::uint32_t>();
        p.mbrType = in.Take<std::uint8_t>();
        const auto selector = in.Take<std::uint8_t>();
        GUID raw;
        in.TakeBytes(&raw, sizeof raw);
        p.gptType = KnownType(selector, raw);
        const auto letter = in.Take<std::uint8_t>();
        const auto labelLength = in.Take<std::uint8_t>();
        if (letter != 0) {
            const auto c = static_cast<char16_t>(u'A' + letter % 26);
            machine.Mount(0, p.number, c,
                          {std::u16string(labelLength, static_cast<char16_t>(0xE9 + letter)), u"NTFS"});
        }
        drive.entries.push_back(p);
    }
    static_assert(kEntryBytes == 8 + 8 + 4 + 1 + 1 + 16 + 1 + 1);
    machine.drives[0] = drive;

    {
        platform::ScopedDiskApi use(machine);
        PER::DriveManager* manager = PER::DriveManager::Instance();
        if (PER::DriveData* list = manager->GetDriveData(0)) {
            const std::int32_t expectedStyle =
                drive.style == PARTITION_STYLE_MBR || drive.style == PARTITION_STYLE_GPT
                    ? drive.style
                    : PARTITION_STYLE_RAW;
            FUZZ_REQUIRE(list->GetStyle() == expectedStyle);
            const std::int32_t count = list->GetEntryCount();
            FUZZ_REQUIRE(count >= 0);
            if (expectedStyle == PARTITION_STYLE_RAW) {
                FUZZ_REQUIRE(count == 0);
            }
            for (std::int32_t i = 0; i < count; ++i) {
                const PartitionEntry* row = list->GetEntry(static_cast<std::uint32_t>(i));
                FUZZ_REQUIRE(row != nullptr);
                FUZZ_REQUIRE(row->index == i);
            }
            FUZZ_REQUIRE(list->GetEntry(static_cast<std::uint32_t>(count)) == nullptr);
            const std::int32_t deviceType = list->GetDeviceType();
            FUZZ_REQUIRE(deviceType >= 0 && deviceType <= 7);
            (void)list->GetDiskId();
            (void)list->GetDiskSize();
        }
        PER::DriveManager::Release();
    }
    FUZZ_REQUIRE(machine.openHandles.empty());
    FUZZ_REQUIRE(machine.badCloses == 0);
    return 0;
}
