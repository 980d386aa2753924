// Crafted GUID partition tables: a PC's five partitions written in the shapes the UEFI rules allow
// (entries of 128, 256 and 512 bytes, 4 to 256 of them, headers longer than 92 bytes, 4096-byte
// sectors), and the same tables damaged the ways real disks are, each with the problems the one rule
// for a sound GPT must name and what our diskpart does with it. The format test judges them in
// memory, the image test runs them through drumlin-list, drumlin-check and diskpart.
#pragma once

#include "format/Crc32.h"
#include "format/Gpt.h"
#include "format/LittleEndian.h"
#include "platform/format_guid.h"
#include "platform/partition_types.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace crafted {

namespace gpt = format::gpt;

constexpr std::uint64_t kMiB = 1048576;

// Sectors of a disk, in memory or in an image file.
class Sectors {
  public:
    virtual ~Sectors() = default;
    virtual std::uint32_t Size() const = 0;
    virtual std::uint64_t Count() const = 0;
    virtual std::vector<std::uint8_t> Get(std::uint64_t lba, std::uint64_t count) = 0;
    virtual void Put(std::uint64_t lba, const std::vector<std::uint8_t>& bytes) = 0;
    std::uint64_t Last() const { return Count() - 1; }
};

// The two copies' headers.
enum class Which { kPrimary, kBackup, kBoth };

inline std::vector<std::uint64_t> HeaderLbas(Sectors& d, Which which) {
    std::vector<std::uint64_t> lbas;
    if (which != Which::kBackup) {
        lbas.push_back(1);
    }
    if (which != Which::kPrimary) {
        lbas.push_back(d.Last());
    }
    return lbas;
}

// Writes the array CRC of the header in lba (over its own count x size at its own entry LBA) and
// then its header CRC, as a tool that wrote the table would.
inline void Rehash(Sectors& d, std::uint64_t lba, bool array = true) {
    using format::le::Get32;
    using format::le::Get64;
    using format::le::Put32;
    std::vector<std::uint8_t> h = d.Get(lba, 1);
    if (array) {
        const std::uint64_t bytes = std::uint64_t{Get32(&h[80])} * Get32(&h[84]);
        const std::uint64_t sectors = (bytes + d.Size() - 1) / d.Size();
        std::vector<std::uint8_t> a = d.Get(Get64(&h[72]), sectors);
        Put32(&h[88], format::Crc32(a.data(), static_cast<std::size_t>(bytes)));
    }
    Put32(&h[16], 0);
    const std::uint32_t size = std::min<std::uint32_t>(Get32(&h[12]), d.Size());
    Put32(&h[16], format::Crc32(h.data(), size));
    d.Put(lba, h);
}

// Sets a header field (4 or 8 bytes at offset) in each header named, and writes the header CRCs.
inline void SetHeader(Sectors& d, Which which, std::size_t offset, std::uint64_t value, std::size_t width = 8,
                      bool rehash = true) {
    for (std::uint64_t lba : HeaderLbas(d, which)) {
        std::vector<std::uint8_t> h = d.Get(lba, 1);
        for (std::size_t i = 0; i < width; ++i) {
            h[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        d.Put(lba, h);
        if (rehash) {
            Rehash(d, lba, false);
        }
    }
}

// Changes the entry in slot of each copy named, then writes both CRCs of that copy.
inline void EditEntry(Sectors& d, Which which, std::uint32_t slot,
                      const std::function<void(std::uint8_t* entry)>& edit) {
    using format::le::Get32;
    using format::le::Get64;
    for (std::uint64_t lba : HeaderLbas(d, which)) {
        const std::vector<std::uint8_t> h = d.Get(lba, 1);
        const std::uint64_t size = Get32(&h[84]);
        const std::uint64_t at = std::uint64_t{slot} * size;
        const std::uint64_t first = Get64(&h[72]) + at / d.Size();
        std::vector<std::uint8_t> sectors = d.Get(first, 1);
        edit(sectors.data() + at % d.Size());
        d.Put(first, sectors);
        Rehash(d, lba);
    }
}

inline void SetPlace(Sectors& d, Which which, std::uint32_t slot, std::uint64_t first, std::uint64_t last) {
    EditEntry(d, which, slot, [&](std::uint8_t* e) {
        format::le::Put64(e + 32, first);
        format::le::Put64(e + 40, last);
    });
}

// A byte of the header's reserved field (20 to 23) flipped: the header fails its CRC, nothing else.
inline void SpoilHeaderCrc(Sectors& d, Which which) {
    for (std::uint64_t lba : HeaderLbas(d, which)) {
        std::vector<std::uint8_t> h = d.Get(lba, 1);
        h[20] ^= 0x5A;
        d.Put(lba, h);
    }
}

// A byte of slot 0's name flipped in the copy's array: the array fails its CRC.
inline void SpoilArrayCrc(Sectors& d, Which which) {
    for (std::uint64_t lba : HeaderLbas(d, which)) {
        const std::vector<std::uint8_t> h = d.Get(lba, 1);
        const std::uint64_t first = format::le::Get64(&h[72]);
        std::vector<std::uint8_t> a = d.Get(first, 1);
        a[100] ^= 0x5A;
        d.Put(first, a);
    }
}

struct Part {
    std::uint64_t startMiB;
    std::uint64_t sizeMiB;
    GUID type;
    const char16_t* name;
    std::uint64_t attributes;
};

// The reset tool's PC: a recovery partition, EFI, reserved, Windows and the big recovery partition
// 5 of 500,000 MiB, which ends well before the disk does.
inline std::vector<Part> PcParts() {
    return {{1, 1000, platform::kMsftRecoveryGuid, u"Basic data partition", 0x8000000000000001ull},
            {1001, 260, platform::kEfiSystemGuid, u"EFI system partition", 0},
            {1261, 128, platform::kMsftReservedGuid, u"Microsoft reserved partition", 0},
            {1389, 400000, platform::kBasicDataGuid, u"Basic data partition", 0},
            {401389, 500000, platform::kMsftRecoveryGuid, u"Basic data partition", 0x8000000000000001ull}};
}

// The same in a disk of 64 MiB, for tables judged in memory.
inline std::vector<Part> SmallParts() {
    return {{1, 10, platform::kMsftRecoveryGuid, u"Recovery", 0x8000000000000001ull},
            {11, 5, platform::kEfiSystemGuid, u"EFI system partition", 0},
            {16, 4, platform::kMsftReservedGuid, u"Microsoft reserved partition", 0},
            {20, 20, platform::kBasicDataGuid, u"Basic data partition", 0},
            {40, 20, platform::kMsftRecoveryGuid, u"Recovery", 0x8000000000000001ull}};
}

struct Shape {
    std::uint32_t sectorSize = 512;
    std::uint32_t entryCount = 128;
    std::uint32_t entrySize = 128;
    std::uint32_t headerSize = 92;
    std::size_t parts = 5; // the first this many of the PC's partitions
};

// The table of a shape over the partitions given, on a disk of `sectors` sectors.
inline gpt::Table TableOf(const Shape& shape, const std::vector<Part>& parts, std::uint64_t sectors) {
    gpt::Table t;
    t.sectorSize = shape.sectorSize;
    t.diskSectors = sectors;
    t.diskId =
        platform::FormatGuid({0x6C9F0D4E, 0xF0EE, 0x824C, {0x84, 0x0E, 0xFC, 0x97, 0xFC, 0x2B, 0x12, 0x3D}});
    t.entryCount = shape.entryCount;
    t.entrySize = shape.entrySize;
    t.headerSize = shape.headerSize;
    const std::uint64_t perMiB = kMiB / shape.sectorSize;
    for (std::size_t i = 0; i < shape.parts && i < parts.size(); ++i) {
        gpt::Entry e;
        e.type = platform::FormatGuid(parts[i].type);
        e.id = platform::FormatGuid({0x10000000u + static_cast<std::uint32_t>(i),
                                     0x2222,
                                     0x3333,
                                     {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}});
        e.firstLba = parts[i].startMiB * perMiB;
        e.lastLba = (parts[i].startMiB + parts[i].sizeMiB) * perMiB - 1;
        e.attributes = parts[i].attributes;
        e.name = parts[i].name;
        t.entries.push_back(e);
    }
    return t;
}

// What diskpart does with a table that has problems: refuse it, or write both copies whole from one.
enum class Diskpart { kWrites, kRefuses, kMendsFromPrimary, kMendsFromBackup };

struct Case {
    const char* name;
    Shape shape;
    // Damage done after the table is written: the partitions are in MiB of the case's part list.
    std::function<void(Sectors&, const std::vector<Part>&)> spoil;
    // The problems the rule names, as format::gpt::ProblemNames writes them; empty: sound.
    std::string problems;
    Diskpart diskpart = Diskpart::kWrites;
};

inline std::uint64_t Lba(const Sectors& d, std::uint64_t mib) {
    return mib * kMiB / d.Size();
}

// Every class of flaw the rule names, and the sound shapes.
inline std::vector<Case> Cases() {
    using D = Diskpart;
    const auto none = [](Sectors&, const std::vector<Part>&) {};
    std::vector<Case> cases = {
        // Sound, in the shapes the UEFI rules allow.
        {"standard: 128 entries of 128 bytes", {}, none, "", D::kWrites},
        {"entries of 256 bytes", {512, 128, 256}, none, "", D::kWrites},
        {"entries of 512 bytes", {512, 128, 512}, none, "", D::kWrites},
        {"56 entries", {512, 56}, none, "", D::kWrites},
        {"256 entries", {512, 256}, none, "", D::kWrites},
        {"4 entries holding 4 partitions", {512, 4, 128, 92, 4}, none, "", D::kWrites},
        {"a header of 200 bytes, zeros behind its fields", {512, 128, 128, 200}, none, "", D::kWrites},
        {"a header as long as its sector", {512, 128, 128, 512}, none, "", D::kWrites},
        {"4096-byte sectors", {4096}, none, "", D::kWrites},
        {"4096-byte sectors, 256-byte entries and a header of 4096 bytes",
         {4096, 128, 256, 4096},
         none,
         "",
         D::kWrites},
        // One copy damaged: the other is whole, and a write of both from it mends the table.
        {"the backup header fails its CRC",
         {},
         [](Sectors& d, auto&) { SpoilHeaderCrc(d, Which::kBackup); },
         "headerCrc in the backup",
         D::kMendsFromPrimary},
        {"the primary header fails its CRC",
         {},
         [](Sectors& d, auto&) { SpoilHeaderCrc(d, Which::kPrimary); },
         "headerCrc in the primary",
         D::kMendsFromBackup},
        {"the primary entry array fails its CRC",
         {},
         [](Sectors& d, auto&) { SpoilArrayCrc(d, Which::kPrimary); },
         "arrayCrc in the primary",
         D::kMendsFromBackup},
        {"the backup entry array fails its CRC",
         {},
         [](Sectors& d, auto&) { SpoilArrayCrc(d, Which::kBackup); },
         "arrayCrc in the backup",
         D::kMendsFromPrimary},
        {"the copies disagree on partition 5's type",
         {},
         [](Sectors& d, auto&) {
             EditEntry(d, Which::kBackup, 4, [](std::uint8_t* e) {
                 format::PutGuid(e, platform::FormatGuid(platform::kBasicDataGuid));
             });
         },
         "entriesDisagree",
         D::kMendsFromPrimary},
        {"the primary header has no signature",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kPrimary, 0, 0x5452415020494646ull, 8, false); },
         "signature in the primary",
         D::kMendsFromBackup},
        {"the backup header is gone",
         {},
         [](Sectors& d, auto&) { d.Put(d.Last(), std::vector<std::uint8_t>(d.Size(), 0)); },
         "signature in the backup",
         D::kMendsFromPrimary},
        {"the primary header gives a size of 91 bytes",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kPrimary, 12, 91, 4); },
         "headerSize in the primary",
         D::kMendsFromBackup},
        {"the backup header gives a size above its sector",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kBackup, 12, 600, 4, false); },
         "headerSize in the backup",
         D::kMendsFromPrimary},
        {"the primary header names another sector as its own",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kPrimary, 24, 7); },
         "ownPlace in the primary",
         D::kMendsFromBackup},
        // Flaws of the table itself, or of the copy that is read: refused, nothing changed.
        {"entries of 136 bytes",
         {512, 128, 136},
         none,
         "entrySize in the primary, entrySize in the backup",
         D::kRefuses},
        {"partition 4 ends 1 MiB inside partition 5 in both copies",
         {},
         [](Sectors& d, const std::vector<Part>& p) {
             SetPlace(d, Which::kBoth, 3, Lba(d, p[3].startMiB), Lba(d, p[4].startMiB + 1) - 1);
         },
         "entriesOverlap",
         D::kRefuses},
        {"partition 5 ends 30 sectors past the last usable sector",
         {},
         [](Sectors& d, const std::vector<Part>& p) {
             const std::uint64_t lastUsable = format::le::Get64(&d.Get(1, 1)[48]);
             SetPlace(d, Which::kBoth, 4, Lba(d, p[4].startMiB), lastUsable + 30);
         },
         "entryPastUsable",
         D::kRefuses},
        {"partition 1 starts before the first usable sector",
         {},
         [](Sectors& d, const std::vector<Part>& p) {
             SetPlace(d, Which::kBoth, 0, 20, Lba(d, p[0].startMiB + p[0].sizeMiB) - 1);
         },
         "entryBeforeUsable",
         D::kRefuses},
        {"a sixth partition ends before it starts",
         {},
         [](Sectors& d, const std::vector<Part>& p) {
             EditEntry(d, Which::kBoth, 5, [&](std::uint8_t* e) {
                 format::PutGuid(e, platform::FormatGuid(platform::kBasicDataGuid));
                 format::PutGuid(e + 16, platform::FormatGuid({0x66666666, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}));
                 const std::uint64_t after = Lba(d, p[4].startMiB + p[4].sizeMiB);
                 format::le::Put64(e + 32, after + 100);
                 format::le::Put64(e + 40, after + 99);
             });
         },
         "entryReversed",
         D::kRefuses},
        {"a sixth partition runs past the disk's end",
         {},
         [](Sectors& d, const std::vector<Part>& p) {
             EditEntry(d, Which::kBoth, 5, [&](std::uint8_t* e) {
                 format::PutGuid(e, platform::FormatGuid(platform::kBasicDataGuid));
                 format::PutGuid(e + 16, platform::FormatGuid({0x66666666, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}));
                 format::le::Put64(e + 32, Lba(d, p[4].startMiB + p[4].sizeMiB));
                 format::le::Put64(e + 40, d.Last() + 2048);
             });
         },
         "entryPastUsable, entryPastDisk",
         D::kRefuses},
        {"the primary places the backup in another sector",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kPrimary, 32, d.Last() - 1); },
         "otherPlace in the primary, signature in the backup",
         D::kRefuses},
        {"the backup names another sector as the primary's",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kBackup, 32, 2); },
         "otherPlace in the backup",
         D::kRefuses},
        {"the usable area ends inside the backup table",
         {},
         [](Sectors& d, auto&) {
             const std::uint64_t lastUsable = format::le::Get64(&d.Get(1, 1)[48]);
             SetHeader(d, Which::kBoth, 48, lastUsable + 1);
         },
         "usableEnd in the primary, usableEnd in the backup, arrayPlace in the backup",
         D::kRefuses},
        {"the usable area starts inside the primary table",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kBoth, 40, 20); },
         "usableStart in the primary, arrayPlace in the primary, usableStart in the backup",
         D::kRefuses},
        {"the usable area ends before it starts",
         {},
         [](Sectors& d, auto&) {
             SetHeader(d, Which::kBoth, 40, d.Last() - 100);
             SetHeader(d, Which::kBoth, 48, 40);
         },
         "usableReversed in the primary, usableReversed in the backup",
         D::kRefuses},
        {"the headers disagree on the disk GUID",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kBackup, 56, 0x0123456789ABCDEFull); },
         "headersDisagree",
         D::kRefuses},
        {"the headers disagree on the usable area",
         {},
         [](Sectors& d, auto&) {
             const std::uint64_t lastUsable = format::le::Get64(&d.Get(1, 1)[48]);
             SetHeader(d, Which::kBackup, 48, lastUsable - 8);
         },
         "headersDisagree",
         D::kRefuses},
        {"no partition entries",
         {512, 0, 128, 92, 0},
         none,
         "noEntries in the primary, noEntries in the backup",
         D::kRefuses},
        {"the primary's entries lie past the disk's end",
         {},
         [](Sectors& d, auto&) { SetHeader(d, Which::kPrimary, 72, d.Count() + 1); },
         "arrayOutsideDisk in the primary",
         D::kMendsFromBackup},
    };
    return cases;
}

} // namespace crafted
