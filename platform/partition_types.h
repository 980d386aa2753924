// Every partition type the system knows, once: the GPT type GUID or the MBR type byte, the name a
// lister shows, and what Windows and diskpart do with a partition of that type. Rooms that need a
// type fact ask this table instead of keeping their own list of GUIDs or bytes.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <span>

namespace platform {

enum class TypeKind {
    Data,         // holds a file system of some system
    EfiSystem,    // the EFI system partition
    MsftReserved, // the Microsoft reserved partition
    Recovery,     // a recovery or vendor tools partition
    Container,    // an MBR extended partition, which Windows follows to its logical partitions
    Metadata,     // volume-manager or cluster metadata, boot code, protective entries
    Swap,
    Hidden, // a data type hidden from Windows by its type
};

struct PartitionType {
    bool gpt = false;     // the GUID identifies it; otherwise the MBR byte does
    GUID guid{};          // GPT type GUID
    std::uint8_t mbr = 0; // MBR type byte
    const char* name = "";
    TypeKind kind = TypeKind::Data;
    // Windows' mount manager gives a partition of this type a drive letter when it holds a file
    // system Windows mounts (and, on GPT, the attributes do not hide it).
    bool windowsLetter = false;
    // diskpart's shrink refuses a partition of this type.
    bool diskpartRefusesShrink = false;
    // diskpart's "set id" refuses this type as the new type.
    bool diskpartRefusesAsNewId = false;
    // diskpart's "set id" refuses to retype a partition of this type.
    bool diskpartRefusesRetype = false;
};

// The types that code names; the table holds the same values.
// PARTITION_BASIC_DATA_GUID
inline constexpr GUID kBasicDataGuid = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
// PARTITION_SYSTEM_GUID
inline constexpr GUID kEfiSystemGuid = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
// PARTITION_MSFT_RESERVED_GUID
inline constexpr GUID kMsftReservedGuid = {
    0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
// PARTITION_MSFT_RECOVERY_GUID
inline constexpr GUID kMsftRecoveryGuid = {
    0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
// FAT16: the type diskpart gives a primary partition that it creates on an MBR disk.
inline constexpr std::uint8_t kMbrFat16 = 0x06;
// HPFS/NTFS/exFAT: the type Windows gives an MBR partition that it formats with NTFS.
inline constexpr std::uint8_t kMbrNtfs = 0x07;

// The whole table, GPT types first, then MBR types in byte order.
std::span<const PartitionType> PartitionTypes();
// The entry of a GPT type GUID or an MBR type byte; null when the table does not know it (the MBR
// byte 0, an empty slot, is not a type).
const PartitionType* FindGptType(const GUID& type);
const PartitionType* FindMbrType(std::uint8_t type);

// The MBR types whose partition Windows reads as the extended container of logical partitions.
// Linux's 0x85 is not one of them.
bool IsMbrContainer(std::uint8_t type);

// GPT attribute bits (the 64-bit field of a partition entry).
inline constexpr std::uint64_t kGptAttributeRequired = 1ull << 0;       // platform required
inline constexpr std::uint64_t kGptAttributeNoBlockIo = 1ull << 1;      // EFI: no block I/O protocol
inline constexpr std::uint64_t kGptAttributeLegacyBoot = 1ull << 2;     // legacy BIOS bootable
inline constexpr std::uint64_t kGptAttributeReadOnly = 1ull << 60;      // basic data: read-only
inline constexpr std::uint64_t kGptAttributeShadowCopy = 1ull << 61;    // basic data: shadow copy
inline constexpr std::uint64_t kGptAttributeHidden = 1ull << 62;        // basic data: hidden
inline constexpr std::uint64_t kGptAttributeNoDriveLetter = 1ull << 63; // basic data: no letter

} // namespace platform
