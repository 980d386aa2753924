#include "platform/partition_types.h"

#include "platform/text.h"

#include <algorithm>
#include <array>

namespace platform {
namespace {

constexpr PartitionType Gpt(GUID guid, const char* name, TypeKind kind) {
    PartitionType t;
    t.gpt = true;
    t.guid = guid;
    t.name = name;
    t.kind = kind;
    return t;
}

constexpr PartitionType Mbr(std::uint8_t byte, const char* name, TypeKind kind) {
    PartitionType t;
    t.mbr = byte;
    t.name = name;
    t.kind = kind;
    return t;
}

constexpr PartitionType Lettered(PartitionType t) {
    t.windowsLetter = true;
    return t;
}

constexpr PartitionType NoShrink(PartitionType t) {
    t.diskpartRefusesShrink = true;
    return t;
}

constexpr PartitionType NotAsNewId(PartitionType t) {
    t.diskpartRefusesAsNewId = true;
    return t;
}

constexpr PartitionType NoRetype(PartitionType t) {
    t.diskpartRefusesRetype = true;
    return t;
}

using K = TypeKind;

// Names as util-linux's fdisk gives them, so that our listing reads like sfdisk's.
constexpr std::array kTypes = {
    // Windows
    Lettered(Gpt(kBasicDataGuid, "Microsoft basic data", K::Data)),
    NoShrink(Gpt(kEfiSystemGuid, "EFI System", K::EfiSystem)),
    NoRetype(NotAsNewId(Gpt(kMsftReservedGuid, "Microsoft reserved", K::MsftReserved))),
    NoShrink(Gpt(kMsftRecoveryGuid, "Windows recovery environment", K::Recovery)),
    NotAsNewId(Gpt({0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}},
                   "Microsoft LDM metadata", K::Metadata)),
    NotAsNewId(Gpt({0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}},
                   "Microsoft LDM data", K::Data)),
    NotAsNewId(Gpt({0xDB97DBA9, 0x0840, 0x4BAE, {0x97, 0xF0, 0xFF, 0xB9, 0xA3, 0x27, 0xC7, 0xE1}},
                   "Microsoft cluster metadata", K::Metadata)),
    Gpt({0xE75CAF8F, 0xF680, 0x4CEE, {0xAF, 0xA3, 0xB0, 0x01, 0xE5, 0x6E, 0xFC, 0x2D}},
        "Microsoft Storage Spaces", K::Data),
    Gpt({0x21686148, 0x6449, 0x6E6F, {0x74, 0x4E, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49}}, "BIOS boot",
        K::Metadata),
    Gpt({0x024DEE41, 0x33E7, 0x11D3, {0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F}},
        "MBR partition scheme", K::Metadata),
    // Linux
    Gpt({0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}}, "Linux filesystem",
        K::Data),
    Gpt({0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}}, "Linux swap",
        K::Swap),
    Gpt({0xE6D6D379, 0xF507, 0x44C2, {0xA2, 0x3C, 0x23, 0x8F, 0x2A, 0x3D, 0xF9, 0x28}}, "Linux LVM",
        K::Metadata),
    Gpt({0xA19D880F, 0x05FC, 0x4D3B, {0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E}}, "Linux RAID",
        K::Metadata),
    Gpt({0x4F68BCE3, 0xE8CD, 0x4DB1, {0x96, 0xE7, 0xFB, 0xCA, 0xF9, 0x84, 0xB7, 0x09}}, "Linux root (x86-64)",
        K::Data),
    Gpt({0x44479540, 0xF297, 0x41B2, {0x9A, 0xF7, 0xD1, 0x31, 0xD5, 0xF0, 0x45, 0x8A}}, "Linux root (x86)",
        K::Data),
    Gpt({0xB921B045, 0x1DF0, 0x41C3, {0xAF, 0x44, 0x4C, 0x6F, 0x28, 0x0D, 0x3F, 0xAE}}, "Linux root (ARM-64)",
        K::Data),
    Gpt({0x933AC7E1, 0x2EB4, 0x4F13, {0xB8, 0x44, 0x0E, 0x14, 0xE2, 0xAE, 0xF9, 0x15}}, "Linux home",
        K::Data),
    Gpt({0x3B8F8425, 0x20E0, 0x4F3B, {0x90, 0x7F, 0x1A, 0x25, 0xA7, 0x6F, 0x98, 0xE8}}, "Linux server data",
        K::Data),
    Gpt({0xBC13C2FF, 0x59E6, 0x4262, {0xA3, 0x52, 0xB2, 0x75, 0xFD, 0x6F, 0x71, 0x72}}, "Linux extended boot",
        K::Data),
    Gpt({0xCA7D7CCB, 0x63ED, 0x4C53, {0x86, 0x1C, 0x17, 0x42, 0x53, 0x60, 0x59, 0xCC}}, "Linux LUKS",
        K::Data),
    Gpt({0x69DAD710, 0x2CE4, 0x4E3C, {0xB1, 0x6C, 0x21, 0xA1, 0xD4, 0x9A, 0xBE, 0xD3}}, "Linux root (ARM)",
        K::Data),
    Gpt({0x8484680C, 0x9521, 0x48C6, {0x9C, 0x11, 0xB0, 0x72, 0x06, 0x56, 0xF6, 0x9E}}, "Linux /usr (x86-64)",
        K::Data),
    Gpt({0x4D21B016, 0xB534, 0x45C2, {0xA9, 0xFB, 0x5C, 0x16, 0xE0, 0x91, 0xFD, 0x2D}}, "Linux variable data",
        K::Data),
    Gpt({0x7EC6F557, 0x3BC5, 0x4ACA, {0xB2, 0x93, 0x16, 0xEF, 0x5D, 0xF6, 0x39, 0xD1}},
        "Linux temporary data", K::Data),
    Gpt({0x8DA63339, 0x0007, 0x60C0, {0xC4, 0x36, 0x08, 0x3A, 0xC8, 0x23, 0x09, 0x08}}, "Linux reserved",
        K::Metadata),
    // BSD
    Gpt({0x83BD6B9D, 0x7F41, 0x11DC, {0xBE, 0x0B, 0x00, 0x15, 0x60, 0xB8, 0x4F, 0x0F}}, "FreeBSD boot",
        K::Metadata),
    Gpt({0x516E7CB4, 0x6ECF, 0x11D6, {0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD data",
        K::Data),
    Gpt({0x516E7CB5, 0x6ECF, 0x11D6, {0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD swap",
        K::Swap),
    Gpt({0x516E7CB6, 0x6ECF, 0x11D6, {0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD UFS",
        K::Data),
    Gpt({0x516E7CBA, 0x6ECF, 0x11D6, {0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD ZFS",
        K::Data),
    Gpt({0x516E7CB8, 0x6ECF, 0x11D6, {0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD Vinum",
        K::Metadata),
    Gpt({0x824CC7A0, 0x36A8, 0x11E3, {0x89, 0x0A, 0x95, 0x25, 0x19, 0xAD, 0x3F, 0x61}}, "OpenBSD data",
        K::Data),
    Gpt({0x49F48D5A, 0xB10E, 0x11DC, {0xB9, 0x9B, 0x00, 0x19, 0xD1, 0x87, 0x96, 0x48}}, "NetBSD FFS",
        K::Data),
    Gpt({0x49F48D32, 0xB10E, 0x11DC, {0xB9, 0x9B, 0x00, 0x19, 0xD1, 0x87, 0x96, 0x48}}, "NetBSD swap",
        K::Swap),
    Gpt({0x49F48DAA, 0xB10E, 0x11DC, {0xB9, 0x9B, 0x00, 0x19, 0xD1, 0x87, 0x96, 0x48}}, "NetBSD RAID",
        K::Metadata),
    // Apple
    Gpt({0x48465300, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Apple HFS/HFS+",
        K::Data),
    Gpt({0x7C3457EF, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Apple APFS",
        K::Data),

    // MBR, in byte order
    Lettered(Mbr(0x01, "FAT12", K::Data)),
    Lettered(Mbr(0x04, "FAT16 <32M", K::Data)),
    Mbr(0x05, "Extended", K::Container),
    Lettered(Mbr(kMbrFat16, "FAT16", K::Data)),
    Lettered(Mbr(kMbrNtfs, "HPFS/NTFS/exFAT", K::Data)),
    Lettered(Mbr(0x0B, "W95 FAT32", K::Data)),
    Lettered(Mbr(0x0C, "W95 FAT32 (LBA)", K::Data)),
    Lettered(Mbr(0x0E, "W95 FAT16 (LBA)", K::Data)),
    Mbr(0x0F, "W95 Ext'd (LBA)", K::Container),
    Mbr(0x11, "Hidden FAT12", K::Hidden),
    NoShrink(Mbr(0x12, "Compaq diagnostics", K::Recovery)),
    Mbr(0x14, "Hidden FAT16 <32M", K::Hidden),
    Mbr(0x16, "Hidden FAT16", K::Hidden),
    Mbr(0x17, "Hidden HPFS/NTFS", K::Hidden),
    Mbr(0x1B, "Hidden W95 FAT32", K::Hidden),
    Mbr(0x1C, "Hidden W95 FAT32 (LBA)", K::Hidden),
    Mbr(0x1E, "Hidden W95 FAT16 (LBA)", K::Hidden),
    NoShrink(Mbr(0x27, "Hidden NTFS WinRE", K::Recovery)),
    NotAsNewId(Mbr(0x42, "SFS", K::Metadata)),
    Mbr(0x81, "Minix / old Linux", K::Data),
    Mbr(0x82, "Linux swap / Solaris", K::Swap),
    Mbr(0x83, "Linux", K::Data),
    NoShrink(Mbr(0x84, "OS/2 hidden or Intel hibernation", K::Recovery)),
    Mbr(0x85, "Linux extended", K::Metadata),
    Mbr(0x86, "NTFS volume set", K::Metadata),
    Mbr(0x87, "NTFS volume set", K::Metadata),
    Mbr(0x88, "Linux plaintext", K::Metadata),
    Mbr(0x8E, "Linux LVM", K::Metadata),
    Mbr(0x9F, "BSD/OS", K::Data),
    NoShrink(Mbr(0xA0, "IBM Thinkpad hibernation", K::Recovery)),
    Mbr(0xA5, "FreeBSD", K::Data),
    Mbr(0xA6, "OpenBSD", K::Data),
    Mbr(0xA7, "NeXTSTEP", K::Data),
    Mbr(0xA8, "Darwin UFS", K::Data),
    Mbr(0xA9, "NetBSD", K::Data),
    Mbr(0xAB, "Darwin boot", K::Metadata),
    Mbr(0xAF, "HFS / HFS+", K::Data),
    Mbr(0xBE, "Solaris boot", K::Metadata),
    Mbr(0xBF, "Solaris", K::Data),
    Mbr(0xDA, "Non-FS data", K::Data),
    NoShrink(Mbr(0xDE, "Dell Utility", K::Recovery)),
    Mbr(0xEE, "GPT", K::Metadata),
    NoShrink(Mbr(0xEF, "EFI (FAT-12/16/32)", K::EfiSystem)),
    Mbr(0xFB, "VMware VMFS", K::Data),
    Mbr(0xFC, "VMware VMKCORE", K::Metadata),
    Mbr(0xFD, "Linux raid autodetect", K::Metadata),
    NoShrink(Mbr(0xFE, "LANstep", K::Recovery)),
};

} // namespace

std::span<const PartitionType> PartitionTypes() {
    return kTypes;
}

const PartitionType* FindGptType(const GUID& type) {
    for (const PartitionType& t : kTypes) {
        if (t.gpt && SameGuid(t.guid, type)) {
            return &t;
        }
    }
    return nullptr;
}

const PartitionType* FindMbrType(std::uint8_t type) {
    for (const PartitionType& t : kTypes) {
        if (!t.gpt && t.mbr == type) {
            return &t;
        }
    }
    return nullptr;
}

bool IsMbrContainer(std::uint8_t type) {
    const PartitionType* t = FindMbrType(type);
    return t != nullptr && t->kind == TypeKind::Container;
}

} // namespace platform
