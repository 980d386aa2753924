// The undo journal's file (format/JournalFormat.h), in memory: what a writer puts there reads back,
// the commits decide which records are whole, damage is found and named, and the seeds the fuzz
// target starts from (written from the format's description) read as they say.
#include "format/Crc32.h"
#include "format/JournalFormat.h"
#include "format/LittleEndian.h"
#include "journal_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace journal = format::journal;
using journal_bytes::JournalBytes;
using journal_bytes::Pattern;

constexpr std::uint64_t kMiB = 1024 * 1024;

journal::Header SampleHeader() {
    journal::Header h;
    h.identity.sizeBytes = 64 * kMiB;
    h.identity.sectorSize = 512;
    h.identity.style = journal::TableStyle::kGpt;
    for (int i = 0; i < 16; ++i) {
        h.identity.id[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    h.createdUnixTime = 1700000000;
    h.writerPid = 4242;
    h.drivePath = "/dev/sdx";
    h.command = "diskpart";
    h.checks = {{{0, 17408}, 0x12345678}, {{1 * kMiB, 512}, 0x9abcdef0}};
    return h;
}

// The old bytes of one record: a block of zeros, one of 0xFF, one of data, and a short last block.
std::vector<std::uint8_t> MixedOldBytes() {
    std::vector<std::uint8_t> old(3 * journal::kBlockBytes + 100, 0);
    std::fill(old.begin() + journal::kBlockBytes, old.begin() + 2 * journal::kBlockBytes, 0xFF);
    const std::vector<std::uint8_t> data = Pattern(journal::kBlockBytes + 100, 3);
    std::copy(data.begin(), data.end(), old.begin() + 2 * journal::kBlockBytes);
    return old;
}

TEST(JournalFormat, WhatIsWrittenReadsBack) {
    JournalBytes j = JournalBytes::Make(SampleHeader());
    const std::vector<std::uint8_t> old = MixedOldBytes();
    j.Append(journal::EncodeRecord(0, 8 * kMiB, old.data(), old.size()));
    j.PutSlot(1, {2, 1, journal::RunState::kRunning, 7, "SHRINK DESIRED=465920"});
    const auto read = j.Read();
    ASSERT_TRUE(read) << read.Message();
    const journal::Contents& c = *read;
    EXPECT_TRUE(c.header.identity == SampleHeader().identity);
    EXPECT_EQ(c.header.drivePath, "/dev/sdx");
    EXPECT_EQ(c.header.writerPid, 4242u);
    ASSERT_EQ(c.header.checks.size(), 2u);
    EXPECT_EQ(c.header.checks[1].range.offset, 1 * kMiB);
    EXPECT_EQ(c.header.checks[1].crc, 0x9abcdef0u);
    EXPECT_EQ(c.slot.line, 7u);
    EXPECT_EQ(c.slot.text, "SHRINK DESIRED=465920");
    EXPECT_TRUE(c.recordsProblem.empty()) << c.recordsProblem;
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].drive.offset, 8 * kMiB);
    EXPECT_EQ(c.records[0].drive.length, old.size());
    // Uniform blocks are kept as their value: only the data block and the short block are stored.
    EXPECT_LT(c.records[0].fileBytes, 2 * journal::kBlockBytes + 200);

    std::vector<std::uint8_t> restored(old.size(), 0x33);
    const std::uint8_t* record = j.bytes.data() + c.records[0].fileOffset;
    ASSERT_TRUE(journal::DecodeRecord(
        record, c.records[0].fileBytes, c.records[0], 0,
        [&](const journal::ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
            const std::size_t at = range.offset - 8 * kMiB;
            if (data != nullptr) {
                std::memcpy(restored.data() + at, data, range.length);
            } else {
                std::memset(restored.data() + at, fill, range.length);
            }
            return true;
        }));
    EXPECT_TRUE(restored == old);
}

// Version 2 names the areas the run could change; version 1, which has none, is still read and
// written when asked; a version this reader does not know, or an area it cannot place, is refused.
TEST(JournalFormat, TheAreasAndTheVersions) {
    journal::Header h = SampleHeader();
    h.areas = {{{0, 17408}, journal::AreaKind::kTable},
               {{1 * kMiB, 16 * kMiB}, journal::AreaKind::kPartition},
               {{64 * kMiB - 16896, 16896}, journal::AreaKind::kTable}};
    JournalBytes two = JournalBytes::Make(h);
    two.PutSlot(0, {1, 0, journal::RunState::kRunning, 0, ""});
    auto read = two.Read();
    ASSERT_TRUE(read) << read.Message();
    EXPECT_EQ(read->header.version, 2u);
    ASSERT_EQ(read->header.areas.size(), 3u);
    EXPECT_EQ(read->header.areas[1].range, (journal::ByteRange{1 * kMiB, 16 * kMiB}));
    EXPECT_EQ(read->header.areas[1].kind, journal::AreaKind::kPartition);
    EXPECT_EQ(read->header.areas[2].kind, journal::AreaKind::kTable);

    h.version = 1;
    JournalBytes one = JournalBytes::Make(h);
    one.PutSlot(0, {1, 0, journal::RunState::kRunning, 0, ""});
    read = one.Read();
    ASSERT_TRUE(read) << read.Message();
    EXPECT_EQ(read->header.version, 1u);
    EXPECT_TRUE(read->header.areas.empty());
    EXPECT_EQ(read->header.checks.size(), 2u);

    h.version = 3;
    EXPECT_TRUE(journal::EncodeHeader(h).empty());

    // Damaged areas, with the header's checksum made good again: refused with the reason.
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        const char* problem;
    };
    const std::size_t firstArea = 96 + h.drivePath.size() + h.command.size() + 2 * 16;
    const Case cases[] = {
        {"a version from the future", 8, 3, "it is a journal of version 3, which this DiskPart cannot read"},
        {"an area of no known kind", firstArea + 16, 7, "an area of its header is of no known kind"},
        {"an area past the drive", firstArea + 8 * 3 + 8 + 4, 1,
         "an area of its header lies outside the drive"},
        {"more areas than the header holds", 88, 1000,
         "its header's texts, checks and areas do not fit in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalBytes j = two;
        format::le::Put32(&j.bytes[c.at], c.value);
        format::le::Put32(&j.bytes[16], 0);
        std::vector<std::uint8_t> head(j.bytes.begin(), j.bytes.begin() + j.headerBytes);
        format::le::Put32(&j.bytes[16], format::Crc32(head.data(), head.size()));
        const auto damaged = j.Read();
        ASSERT_FALSE(damaged);
        EXPECT_EQ(damaged.Message(), c.problem);
    }
}

// The commits and the records: a journal holds at least every record but the newest that its
// latest valid commit counts, or it must not be applied.
TEST(JournalFormat, TheCommitsDecideWhatIsWhole) {
    const std::vector<std::uint8_t> old = Pattern(8192, 1);
    std::vector<std::vector<std::uint8_t>> records;
    for (std::uint64_t i = 0; i < 4; ++i) {
        records.push_back(journal::EncodeRecord(i, (i + 1) * kMiB, old.data(), old.size()));
    }
    struct Case {
        const char* what;
        int whole;       // records appended whole
        bool tornTail;   // half of the next record after them
        std::uint64_t a; // records counted by the commit in the first place (0: none written)
        std::uint64_t b; // ... in the second place
        bool badA;       // the first place's commit damaged
        bool ok;
        std::size_t applied;
    };
    const Case cases[] = {
        {"every record committed", 4, false, 3, 4, false, true, 4},
        {"the newest record torn before its commit counted it", 3, true, 3, 4, false, true, 3},
        {"the newest record whole, its commit torn", 4, false, 3, 4, true, true, 4},
        {"the newest record missing", 3, false, 3, 4, false, true, 3},
        {"two records missing: truncated", 2, false, 3, 4, false, false, 2},
        {"a commit that counts past the records", 1, false, 3, 0, false, false, 1},
        {"only the first commit", 0, false, 1, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalBytes j = JournalBytes::Make(SampleHeader());
        if (c.a != 0) {
            j.PutSlot(0, {c.a == 1 ? 1u : 3u, c.a, journal::RunState::kRunning, 1, ""});
        }
        if (c.b != 0) {
            j.PutSlot(1, {4, c.b, journal::RunState::kRunning, 1, ""});
        }
        if (c.badA) {
            // The newer commit torn: the older one counts.
            j.PutSlot(1, {4, c.b, journal::RunState::kRunning, 1, ""});
            j.bytes[j.headerBytes + journal::kSlotBytes + 20] ^= 0x01;
        }
        for (int i = 0; i < c.whole; ++i) {
            j.Append(records[i]);
        }
        if (c.tornTail) {
            const auto& next = records[c.whole];
            j.bytes.insert(j.bytes.end(), next.begin(), next.begin() + next.size() / 2);
        }
        const auto read = j.Read();
        ASSERT_TRUE(read) << read.Message();
        EXPECT_EQ(read->recordsProblem.empty(), c.ok) << read->recordsProblem;
        EXPECT_EQ(read->records.size(), c.applied);
    }
}

TEST(JournalFormat, DamageIsFoundNeverApplied) {
    JournalBytes good = JournalBytes::Make(SampleHeader());
    const std::vector<std::uint8_t> old = Pattern(8192, 9);
    good.PutSlot(0, {1, 2, journal::RunState::kRunning, 1, ""});
    good.Append(journal::EncodeRecord(0, 1 * kMiB, old.data(), old.size()));
    good.Append(journal::EncodeRecord(1, 2 * kMiB, old.data(), old.size()));
    ASSERT_TRUE(good.Read());
    ASSERT_TRUE(good.Read()->recordsProblem.empty());
    struct Case {
        const char* what;
        std::size_t at; // byte to flip (from the end when above the size)
        bool contents;  // the header still reads
    };
    const std::size_t firstRecord = journal::RecordsStart(good.headerBytes);
    const Case cases[] = {
        {"the magic", 0, false},
        {"the header's drive size", 24, false},
        {"the header's path", 90, false},
        {"both commits", 0, false},
        {"the first record's offset", firstRecord + 17, true},
        {"the first record's stored byte", firstRecord + 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalBytes j = good;
        if (std::string(c.what) == "both commits") {
            j.bytes[j.headerBytes + 40] ^= 0x80;
            j.bytes[j.headerBytes + journal::kSlotBytes + 8] ^= 0x80; // the empty place stays invalid
        } else {
            j.bytes[c.at] ^= 0x40;
        }
        const auto read = j.Read();
        ASSERT_EQ(read.Ok(), c.contents) << (read ? std::string("it reads") : read.Message());
        if (read) {
            // The first record fails: the second cannot be reached, and two are counted.
            EXPECT_FALSE(read->recordsProblem.empty());
        } else {
            EXPECT_FALSE(read.Message().empty());
        }
    }
    // Truncated anywhere before the commits' end: refused as such.
    for (std::size_t size : {std::size_t(10), std::size_t(good.headerBytes - 1), firstRecord - 1}) {
        JournalBytes j = good;
        j.bytes.resize(size);
        EXPECT_FALSE(j.Read()) << size;
    }
}

// The fuzz target's seeds are written by tests/fuzz/make_seeds.py from the format's description, in
// Python: what they hold must read the same here.
TEST(JournalFormat, JournalsWrittenFromTheDescriptionRead) {
    struct Case {
        const char* seed;
        bool contents;
        journal::TableStyle style;
        journal::RunState state;
        std::size_t records;
        bool whole;
        std::uint32_t line;
    };
    const Case cases[] = {
        {"gpt-stopped-in-the-shrink", true, journal::TableStyle::kGpt, journal::RunState::kRunning, 2, true,
         7},
        {"gpt-completed", true, journal::TableStyle::kGpt, journal::RunState::kComplete, 3, true, 16},
        {"gpt-torn-last-record", true, journal::TableStyle::kGpt, journal::RunState::kRunning, 1, true, 7},
        {"gpt-cut-short", false, journal::TableStyle::kGpt, journal::RunState::kRunning, 0, false, 0},
        {"mbr-one-record", true, journal::TableStyle::kMbr, journal::RunState::kRunning, 1, true, 3},
        {"gpt-v2-stopped-in-the-shrink", true, journal::TableStyle::kGpt, journal::RunState::kRunning, 2,
         true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        JournalBytes j;
        std::ifstream in(std::string(DRUMLIN_SOURCE_DIR) + "/tests/fuzz/corpus/journal/" + c.seed,
                         std::ios::binary);
        j.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(j.bytes.empty());
        const auto read = j.Read();
        ASSERT_EQ(read.Ok(), c.contents) << (read ? std::string("it reads") : read.Message());
        if (!read) {
            continue;
        }
        EXPECT_EQ(read->header.identity.style, c.style);
        EXPECT_EQ(read->slot.state, c.state);
        EXPECT_EQ(read->slot.line, c.line);
        EXPECT_EQ(read->records.size(), c.records);
        EXPECT_EQ(read->recordsProblem.empty(), c.whole) << read->recordsProblem;
    }
}

} // namespace
