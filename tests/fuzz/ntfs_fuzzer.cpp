// The NTFS allocation-bitmap reader (format::ntfs::ReadUsage) and the volume state reader
// (format::ntfs::ReadVolumeState: the dirty flag, the bad clusters) on any partition. The input describes
// one:
//
//   u64 partition bytes (modulo 256 MiB + 1), u8 read unit (2^(value % 13) bytes: 1 to 4096),
//   u8 the read that fails (1-based; 0: none), u64 bytes the shrink gives,
//   then pieces up to the end: u64 offset, u32 length, that many bytes (cut at the input's end).
//
// The partition is zeros where no piece lies, later pieces over earlier ones. The reader must ask
// only for whole units inside the partition, at most kMostPerRead at a time; its count of
// bytes read must be what it asked for and stay within the bound its header gives; a volume read in
// full must be self-consistent (used <= total, highest < total, ...); the read unit must not change
// the outcome; and the shrink rule must agree with the figures. The state reader likewise: whole units
// inside the partition, its count what it asked, within the boot sector and two records, the same
// outcome whatever the unit, figures that hold together.
#include "FuzzInput.h"

#include "format/NtfsUsage.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace ntfs = format::ntfs;

constexpr std::uint64_t kMostPartition = 256ull << 20;

struct Piece {
    std::uint64_t offset;
    const std::uint8_t* bytes;
    std::uint32_t length;
};

struct Partition {
    std::uint64_t bytes = 0;
    std::vector<Piece> pieces;
};

struct Outcome {
    ntfs::UsageRead usage{ntfs::Refused{}};
    std::uint64_t asked = 0;
    ntfs::StateRead state{ntfs::Refused{}};
    std::uint64_t stateAsked = 0;
};

// Reads of p in units of unit, the failAt-th failing, each counted into asked.
ntfs::PartitionRead Reads(const Partition& p, std::uint32_t unit, int failAt, std::uint64_t& asked,
                          int& reads) {
    return [&p, unit, failAt, &asked, &reads](std::uint64_t at, std::uint32_t bytes,
                                              std::vector<std::uint8_t>& out) {
        FUZZ_REQUIRE(bytes > 0 && bytes <= ntfs::kMostPerRead);
        FUZZ_REQUIRE(at % unit == 0 && bytes % unit == 0);
        FUZZ_REQUIRE(at <= p.bytes && bytes <= p.bytes - at);
        asked += bytes;
        if (++reads == failAt) {
            return false;
        }
        out.assign(bytes, 0);
        for (const Piece& piece : p.pieces) {
            const std::uint64_t from = piece.offset > at ? piece.offset : at;
            const std::uint64_t pieceEnd = piece.offset + piece.length; // offsets are below 2^32 + 2^28
            const std::uint64_t to = pieceEnd < at + bytes ? pieceEnd : at + bytes;
            if (from < to) {
                std::memcpy(out.data() + (from - at), piece.bytes + (from - piece.offset), to - from);
            }
        }
        return true;
    };
}

Outcome Read(const Partition& p, std::uint32_t unit, int failAt) {
    Outcome o;
    int reads = 0;
    o.usage = ntfs::ReadUsage(Reads(p, unit, failAt, o.asked, reads), p.bytes, unit);
    int stateReads = 0;
    o.state = ntfs::ReadVolumeState(Reads(p, unit, failAt, o.stateAsked, stateReads), p.bytes, unit);
    return o;
}

void CheckState(const Outcome& o, std::uint32_t unit) {
    const std::uint64_t read = o.state.Ok() ? o.state->bytesRead : o.state.Reason().sofar.bytesRead;
    FUZZ_REQUIRE(read == o.stateAsked);
    // The boot sector and records 3 and 8, each widened to whole units.
    const std::uint64_t record =
        o.state.Ok() ? o.state->mftRecordBytes : o.state.Reason().sofar.mftRecordBytes;
    FUZZ_REQUIRE(read <= (unit > 512 ? unit : 512) + 2 * (record + 2ull * unit));
    if (!o.state.Ok()) {
        FUZZ_REQUIRE(o.state.Reason().refusal != ntfs::Refusal::kNone);
        FUZZ_REQUIRE(!o.state.Message().empty());
        return;
    }
    FUZZ_REQUIRE(o.state->dirty == ((o.state->volumeFlags & ntfs::kVolumeDirty) != 0));
    FUZZ_REQUIRE(o.state->badClusters <= ntfs::kMostClusters);
}

void Check(const Outcome& o, std::uint32_t unit) {
    FUZZ_REQUIRE(ntfs::BytesRead(o.usage) == o.asked);
    const ntfs::Usage& u = o.usage.Ok() ? *o.usage : o.usage.Reason().sofar;
    // The boot sector, record 6, and the bitmap's bytes run by run, each widened to whole units.
    const std::uint64_t most = (unit > 512 ? unit : 512) + (u.mftRecordBytes + 2ull * unit) +
                               ((u.totalClusters + 7) / 8 + 2ull * unit * u.bitmapRuns);
    FUZZ_REQUIRE(u.bytesRead <= most);
    FUZZ_REQUIRE(u.bitmapRuns <= ntfs::kMostBitmapRuns);
    if (!o.usage.Ok()) {
        // A refusal says why in words, knows no clusters in use, and never comes for a volume read
        // in full.
        FUZZ_REQUIRE(o.usage.Reason().refusal != ntfs::Refusal::kNone);
        FUZZ_REQUIRE(o.usage.Message() == ntfs::Describe(o.usage.Reason().refusal));
        FUZZ_REQUIRE(u.usedClusters == 0 && !u.highestUsed);
        return;
    }
    FUZZ_REQUIRE(std::has_single_bit(u.clusterBytes) && u.clusterBytes <= ntfs::kMostClusterBytes);
    FUZZ_REQUIRE(u.clusterBytes >= u.bytesPerSector);
    FUZZ_REQUIRE(u.totalClusters > 0 && u.totalClusters <= ntfs::kMostClusters);
    FUZZ_REQUIRE(u.usedClusters <= u.totalClusters);
    FUZZ_REQUIRE((u.usedClusters == 0) == !u.highestUsed);
    if (u.highestUsed) {
        FUZZ_REQUIRE(*u.highestUsed < u.totalClusters);
        FUZZ_REQUIRE(u.usedClusters <= *u.highestUsed + 1);
    }
    FUZZ_REQUIRE(u.bitmapResident == (u.bitmapRuns == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Partition p;
    p.bytes = in.Take<std::uint64_t>() % (kMostPartition + 1);
    const std::uint32_t unit = 1u << (in.Take<std::uint8_t>() % 13);
    const int failAt = in.Take<std::uint8_t>();
    const std::uint64_t give = in.Take<std::uint64_t>();
    while (in.Left() > 0) {
        const std::uint64_t offset = in.Take<std::uint64_t>() % (kMostPartition + 1);
        std::uint32_t length = in.Take<std::uint32_t>();
        if (length > in.Left()) {
            length = static_cast<std::uint32_t>(in.Left());
        }
        p.pieces.push_back({offset, data + (size - in.Left()), length});
        for (std::uint32_t i = 0; i < length; ++i) {
            in.Take<std::uint8_t>();
        }
    }

    const Outcome o = Read(p, unit, failAt);
    Check(o, unit);
    CheckState(o, unit);
    if (failAt == 0 && p.bytes % 4096 == 0) {
        // Reads widened to other units see the same bytes, so they must tell the same.
        for (std::uint32_t other : {1u, 4096u}) {
            const Outcome again = Read(p, other, 0);
            Check(again, other);
            CheckState(again, other);
            FUZZ_REQUIRE(ntfs::RefusalOf(again.state) == ntfs::RefusalOf(o.state));
            if (o.state.Ok()) {
                FUZZ_REQUIRE(again.state->volumeFlags == o.state->volumeFlags &&
                             again.state->badClusters == o.state->badClusters);
            }
            FUZZ_REQUIRE(ntfs::RefusalOf(again.usage) == ntfs::RefusalOf(o.usage));
            if (o.usage.Ok()) {
                const ntfs::Usage& a = *again.usage;
                const ntfs::Usage& b = *o.usage;
                FUZZ_REQUIRE(a.usedClusters == b.usedClusters && a.highestUsed == b.highestUsed &&
                             a.totalClusters == b.totalClusters && a.clusterBytes == b.clusterBytes &&
                             a.bitmapRuns == b.bitmapRuns);
            }
        }
    }

    const ntfs::ShrinkRoom room = ntfs::RoomAfterShrink(o.usage, p.bytes, give);
    if (!o.usage.Ok()) {
        FUZZ_REQUIRE(room.keptClusters == 0 && !room.fits && !room.mustMove);
        return 0;
    }
    const ntfs::Usage& u = *o.usage;
    FUZZ_REQUIRE(room.keptClusters <= u.totalClusters);
    FUZZ_REQUIRE(room.keptClusters * u.clusterBytes <= (give < p.bytes ? p.bytes - give : 0));
    FUZZ_REQUIRE(room.fits == (u.usedClusters <= room.keptClusters));
    FUZZ_REQUIRE(room.mustMove == (u.highestUsed && *u.highestUsed >= room.keptClusters));
    FUZZ_REQUIRE(room.fits || room.mustMove);
    return 0;
}
