// Our GPT reader on tables made in memory (format/Gpt builds them, with both CRCs), then
// damaged or reshaped the ways real disks are: entries past the last usable sector or the disk's
// end, out of disk order, empty slots between used ones, damaged primary or backup copies, a disk
// that grew behind its backup, entry arrays of other sizes, 4096-byte sectors.
#include "platform/posix/GptTable.h"

#include "format/Crc32.h"
#include "format/Gpt.h"
#include "platform/format_guid.h"
#include "platform/partition_types.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::posix::GptLayout;
using platform::posix::ReadGptLayout;
namespace gpt = format::gpt;
using platform::FormatGuid;
using platform::WindowsGuid;

constexpr GUID kDiskId = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

GUID Id(std::uint32_t n) {
    return GUID{n, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
}

gpt::Entry Entry(std::uint64_t first, std::uint64_t last, const GUID& type, std::uint32_t id,
                 std::u16string name = u"", std::uint64_t attributes = 0) {
    gpt::Entry e;
    e.type = FormatGuid(type);
    e.id = FormatGuid(Id(id));
    e.firstLba = first;
    e.lastLba = last;
    e.attributes = attributes;
    e.name = std::move(name);
    return e;
}

// A disk image in memory.
struct Image {
    std::uint32_t sectorSize = 512;
    std::vector<std::uint8_t> bytes;

    platform::posix::ReadBytes Reader() const {
        return [this](std::int64_t offset, std::uint8_t* out, std::size_t length) {
            if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size() ||
                length > bytes.size() - static_cast<std::size_t>(offset)) {
                return false;
            }
            std::memcpy(out, bytes.data() + offset, length);
            return true;
        };
    }
    std::optional<GptLayout> Read() const {
        return ReadGptLayout(Reader(), sectorSize, static_cast<std::int64_t>(bytes.size()));
    }
    std::uint8_t* Sector(std::uint64_t lba) { return bytes.data() + lba * sectorSize; }
    std::uint64_t LastLba() const { return bytes.size() / sectorSize - 1; }

    static std::uint32_t Get32(const std::uint8_t* at) {
        std::uint32_t v = 0;
        std::memcpy(&v, at, 4);
        return v;
    }
    static std::uint64_t Get64(const std::uint8_t* at) {
        std::uint64_t v = 0;
        std::memcpy(&v, at, 8);
        return v;
    }
    static void Put32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
    static void Put64(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, 8); }

    // Recomputes the entry array CRC and the header CRC of the header in sector lba, as a tool that
    // writes a table does.
    void Rehash(std::uint64_t lba) {
        std::uint8_t* h = Sector(lba);
        const std::uint64_t arrayBytes = std::uint64_t{Get32(h + 80)} * Get32(h + 84);
        Put32(h + 88, format::Crc32(Sector(Get64(h + 72)), arrayBytes));
        Put32(h + 16, 0);
        Put32(h + 16, format::Crc32(h, Get32(h + 12)));
    }
    // Sets a 64-bit field of both headers and rehashes them.
    void SetHeaderField(std::size_t offset, std::uint64_t primary, std::uint64_t backup) {
        Put64(Sector(1) + offset, primary);
        Put64(Sector(LastLba()) + offset, backup);
        Rehash(1);
        Rehash(LastLba());
    }
};

Image Made(const gpt::Table& table) {
    Image image;
    image.sectorSize = table.sectorSize;
    image.bytes.assign(table.diskSectors * table.sectorSize, 0);
    for (const gpt::Piece& piece : gpt::Build(table)) {
        if (!piece.bytes.empty()) {
            std::memcpy(image.bytes.data() + piece.offset, piece.bytes.data(), piece.bytes.size());
        }
    }
    return image;
}

constexpr std::uint64_t kSectors = 16384;

// An 8 MiB disk (16384 sectors of 512 bytes; usable 34 to 16350) whose table is out of disk order,
// the way upgrades and dual-boot installs leave it: slot 0 near the end, an empty slot, a lower slot
// added later in front, a recovery partition 30 sectors past the last usable sector, one past the
// disk's end, one whose last sector lies before its first.
gpt::Table OutOfOrderTable(std::uint32_t sectorSize = 512, std::uint64_t sectors = kSectors) {
    gpt::Table t;
    t.sectorSize = sectorSize;
    t.diskSectors = sectors;
    t.diskId = FormatGuid(kDiskId);
    const std::uint64_t lastUsable = sectors - 1 - gpt::EntryArraySectors(128, sectorSize) - 1;
    t.entries = {
        Entry(sectors / 2, sectors / 2 + 2047, platform::kBasicDataGuid, 1, u"Windows", 0),
        {}, // an empty slot: not listed, not numbered
        Entry(2048, 4095, platform::kEfiSystemGuid, 3, u"EFI system partition"),
        Entry(lastUsable - 4000, lastUsable + 30, platform::kMsftRecoveryGuid, 4, u"Recovery",
              0x8000000000000001ull),
        Entry(sectors - 100, sectors + 5000, platform::kBasicDataGuid, 5, u"past the end"),
        Entry(9000, 8999 - 10, platform::kBasicDataGuid, 6, u"backwards"),
    };
    return t;
}

TEST(GptTable, EveryUsedSlotIsListedInSlotOrderAsItStands) {
    for (const std::uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const std::uint64_t sectors = sectorSize == 512 ? kSectors : kSectors / 4;
        const gpt::Table table = OutOfOrderTable(sectorSize, sectors);
        const Image image = Made(table);
        const std::optional<GptLayout> layout = image.Read();
        ASSERT_TRUE(layout.has_value());
        EXPECT_FALSE(layout->fromBackup);
        EXPECT_TRUE(platform::SameGuid(layout->diskId, kDiskId));
        const std::uint64_t arraySectors = gpt::EntryArraySectors(128, sectorSize);
        EXPECT_EQ(layout->firstUsableLba, 2 + arraySectors);
        EXPECT_EQ(layout->lastUsableLba, sectors - 2 - arraySectors);
        EXPECT_EQ(layout->slots, 128u);
        const std::vector<std::size_t> slots = {0, 2, 3, 4, 5};
        ASSERT_EQ(layout->entries.size(), slots.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            SCOPED_TRACE("slot " + std::to_string(slots[i]));
            const gpt::Entry& slot = table.entries[slots[i]];
            const PARTITION_INFORMATION_EX& e = layout->entries[i];
            EXPECT_EQ(e.PartitionStyle, PARTITION_STYLE_GPT);
            EXPECT_EQ(e.PartitionNumber, i + 1);
            EXPECT_EQ(e.StartingOffset.QuadPart, static_cast<std::int64_t>(slot.firstLba * sectorSize));
            const std::int64_t length =
                slot.lastLba < slot.firstLba
                    ? 0
                    : static_cast<std::int64_t>((slot.lastLba - slot.firstLba + 1) * sectorSize);
            EXPECT_EQ(e.PartitionLength.QuadPart, length);
            EXPECT_TRUE(platform::SameGuid(e.Gpt.PartitionType, WindowsGuid(slot.type)));
            EXPECT_TRUE(platform::SameGuid(e.Gpt.PartitionId, WindowsGuid(slot.id)));
            EXPECT_EQ(e.Gpt.Attributes, slot.attributes);
            const auto* name = reinterpret_cast<const char16_t*>(e.Gpt.Name);
            EXPECT_EQ(std::u16string(name, platform::BoundedLength(name, std::size(e.Gpt.Name))), slot.name);
        }
    }
}

// A damaged copy is passed over for the other one, as Windows and libblkid do; only when neither
// checks out is there no table.
TEST(GptTable, DamagedCopiesAndTheBackup) {
    const gpt::Table table = OutOfOrderTable();
    struct Case {
        const char* what;
        void (*spoil)(Image&);
        bool found;
        bool fromBackup;
    };
    const Case cases[] = {
        {"intact", [](Image&) {}, true, false},
        {"primary header's CRC", [](Image& i) { i.Sector(1)[20] ^= 1; }, true, true},
        {"primary header's signature", [](Image& i) { i.Sector(1)[0] = 'X'; }, true, true},
        {"primary entry array", [](Image& i) { i.Sector(2)[40] ^= 1; }, true, true},
        {"primary header names another sector as its own",
         [](Image& i) {
             Image::Put64(i.Sector(1) + 24, 7);
             i.Rehash(1);
         },
         true, true},
        {"primary entries smaller than 128 bytes",
         [](Image& i) {
             Image::Put32(i.Sector(1) + 84, 64);
             i.Rehash(1);
         },
         true, true},
        {"backup damaged, primary intact", [](Image& i) { i.Sector(i.LastLba())[20] ^= 1; }, true, false},
        {"both headers damaged",
         [](Image& i) {
             i.Sector(1)[20] ^= 1;
             i.Sector(i.LastLba())[20] ^= 1;
         },
         false, false},
        {"both entry arrays damaged",
         [](Image& i) {
             i.Sector(2)[40] ^= 1;
             i.Sector(i.LastLba() - 32)[40] ^= 1;
         },
         false, false},
        // A disk cut short: its backup is gone and the usable area runs past the new end.
        {"truncated", [](Image& i) { i.bytes.resize(i.bytes.size() / 4); }, false, false},
        {"usable area in reverse",
         [](Image& i) {
             i.SetHeaderField(40, kSectors - 100, kSectors - 100);
             i.SetHeaderField(48, 34, 34);
         },
         false, false},
        {"usable area past the disk's end", [](Image& i) { i.SetHeaderField(48, kSectors, kSectors); }, false,
         false},
        // A disk that grew: the backup stays where the table was written, behind it only zeros. With the
        // primary array damaged, the backup is found where the primary header says.
        {"grown disk, primary array damaged",
         [](Image& i) {
             i.bytes.resize(i.bytes.size() * 2, 0);
             i.Sector(2)[40] ^= 1;
         },
         true, true},
        {"grown disk, primary intact", [](Image& i) { i.bytes.resize(i.bytes.size() * 2, 0); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = Made(table);
        c.spoil(image);
        const std::optional<GptLayout> layout = image.Read();
        ASSERT_EQ(layout.has_value(), c.found);
        if (layout) {
            EXPECT_EQ(layout->fromBackup, c.fromBackup);
            ASSERT_EQ(layout->entries.size(), 5u);
            EXPECT_EQ(layout->entries[0].StartingOffset.QuadPart,
                      static_cast<std::int64_t>(kSectors / 2 * 512));
            EXPECT_EQ(layout->entries[3].PartitionLength.QuadPart, (5000 + 100 + 1) * 512);
        }
    }
}

// Headers may state other entry counts and sizes than Windows' 128 of 128 bytes: entries are found at
// the stated stride, and a size below 128 bytes or an array beyond the bound is not taken.
TEST(GptTable, EntryArraysOfOtherShapes) {
    struct Case {
        const char* what;
        std::uint32_t count;
        std::uint32_t size;
        std::size_t used; // slots filled from the start
        bool found;
    };
    const Case cases[] = {
        {"standard", 128, 128, 3, true},
        {"256-byte entries", 64, 256, 3, true},
        {"512-byte entries", 16, 512, 3, true},
        {"four entries", 4, 128, 3, true},
        {"no entries", 0, 128, 0, true},
        {"many entries", 1024, 128, 3, true},
        {"an array above the bound", 32769, 128, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gpt::Table table;
        table.diskSectors = 2 * kSectors; // room for the largest arrays
        table.entryCount = c.count;
        table.entrySize = c.size;
        for (std::size_t i = 0; i < c.used; ++i) {
            table.entries.push_back(Entry(2048 + 2048 * i, 4095 + 2048 * i, platform::kBasicDataGuid,
                                          static_cast<std::uint32_t>(i + 1), u"part"));
        }
        const Image image = Made(table);
        ASSERT_FALSE(image.bytes.empty());
        const std::optional<GptLayout> layout = image.Read();
        ASSERT_EQ(layout.has_value(), c.found);
        if (layout) {
            EXPECT_EQ(layout->slots, c.count);
            ASSERT_EQ(layout->entries.size(), c.used);
            for (std::size_t i = 0; i < c.used; ++i) {
                EXPECT_EQ(layout->entries[i].StartingOffset.QuadPart,
                          static_cast<std::int64_t>((2048 + 2048 * i) * 512));
                EXPECT_TRUE(platform::SameGuid(layout->entries[i].Gpt.PartitionId,
                                               Id(static_cast<std::uint32_t>(i + 1))));
            }
        }
    }
}

TEST(GptTable, SectorSizesAndDiskSizesItRefuses) {
    const Image image = Made(OutOfOrderTable());
    for (const std::uint32_t sectorSize : {0u, 256u, 131072u}) {
        EXPECT_FALSE(ReadGptLayout(image.Reader(), sectorSize, static_cast<std::int64_t>(image.bytes.size())))
            << sectorSize;
    }
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-512}, std::int64_t{1024}}) {
        EXPECT_FALSE(ReadGptLayout(image.Reader(), 512, size)) << size;
    }
    // The same table read with the wrong sector size is not a table.
    EXPECT_FALSE(ReadGptLayout(image.Reader(), 4096, static_cast<std::int64_t>(image.bytes.size())));
}

// A file does not tell its sector size: an image of a drive with 4096-byte sectors is known by its
// GPT, which checks out only with them.
TEST(GptTable, SectorSizeOfAnImage) {
    const Image small = Made(OutOfOrderTable(512, kSectors));
    const Image large = Made(OutOfOrderTable(4096, kSectors / 4));
    auto sizeOf = [](const Image& i) {
        return platform::posix::ImageSectorBytes(i.Reader(), static_cast<std::int64_t>(i.bytes.size()));
    };
    EXPECT_EQ(sizeOf(small), 512u);
    EXPECT_EQ(sizeOf(large), 4096u);
    // Both copies of a 4096-byte table damaged: nothing says 4096.
    Image broken = large;
    broken.Sector(1)[20] ^= 1;
    broken.Sector(broken.LastLba())[20] ^= 1;
    EXPECT_EQ(sizeOf(broken), 512u);
    // Without a protective MBR, no GPT is looked for.
    Image unprotected = large;
    unprotected.bytes[446 + 4] = 0x07;
    EXPECT_EQ(sizeOf(unprotected), 512u);
}

TEST(GptTable, ProtectiveMbr) {
    const Image gpt = Made(OutOfOrderTable());
    EXPECT_TRUE(platform::posix::HasProtectiveMbr(gpt.Reader()));
    struct Case {
        const char* what;
        std::size_t slot; // where the 0xEE goes
        bool signature;
        bool expected;
    };
    const Case cases[] = {
        {"0xEE in slot 1", 0, true, true},
        {"0xEE in slot 4 (a hybrid MBR)", 3, true, true},
        {"no signature", 0, false, false},
    };
    for (const Case& c : cases) {
        Image image;
        image.bytes.assign(4096, 0);
        image.bytes[446 + 16 * c.slot + 4] = 0xEE;
        image.bytes[510] = c.signature ? 0x55 : 0;
        image.bytes[511] = c.signature ? 0xAA : 0;
        EXPECT_EQ(platform::posix::HasProtectiveMbr(image.Reader()), c.expected) << c.what;
    }
    Image mbr;
    mbr.bytes.assign(4096, 0);
    mbr.bytes[446 + 4] = 0x07;
    mbr.bytes[510] = 0x55;
    mbr.bytes[511] = 0xAA;
    EXPECT_FALSE(platform::posix::HasProtectiveMbr(mbr.Reader()));
    Image tiny;
    tiny.bytes.assign(100, 0);
    EXPECT_FALSE(platform::posix::HasProtectiveMbr(tiny.Reader()));
}

} // namespace
