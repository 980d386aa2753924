#include "tools/list/FreeSpace.h"

#include "platform/partition_types.h"

#include <algorithm>
#include <climits>

namespace lister {

namespace {

// A layout with fewer entries holds no extended boot record: the inventory lists a stand-in for the
// logical partitions, and nothing is known of the space inside the container.
constexpr std::size_t kFewestWithLogicals = 8;
constexpr std::size_t kPrimarySlots = 4;

struct Span {
    std::int64_t start;
    std::int64_t end;
};

// start + length without wrapping: a place past what 64 bits hold ends at INT64_MAX.
std::int64_t EndOf(std::int64_t start, std::int64_t length) {
    return start > INT64_MAX - length ? INT64_MAX : start + length;
}

bool IsContainer(const TableView& table, const PARTITION_INFORMATION_EX& e) {
    return table.style == PARTITION_STYLE_MBR && platform::IsMbrContainer(e.Mbr.PartitionType);
}

// Whether the entry is a partition that holds data: every GPT entry; an MBR entry that is neither an
// empty slot nor a container (or a link to the next extended boot record, which has a container's type).
bool IsPartition(const TableView& table, const PARTITION_INFORMATION_EX& e) {
    if (table.style == PARTITION_STYLE_GPT) {
        return true;
    }
    return table.style == PARTITION_STYLE_MBR && e.Mbr.PartitionType != 0 && !IsContainer(table, e);
}

// The MBR's extended containers: the primary slots of a container type.
std::vector<Span> Containers(const TableView& table) {
    std::vector<Span> containers;
    for (std::size_t i = 0; i < table.entries.size() && i < kPrimarySlots; ++i) {
        const PARTITION_INFORMATION_EX& e = table.entries[i];
        if (IsContainer(table, e) && e.PartitionLength.QuadPart > 0 && e.StartingOffset.QuadPart >= 0) {
            containers.push_back(
                {e.StartingOffset.QuadPart, EndOf(e.StartingOffset.QuadPart, e.PartitionLength.QuadPart)});
        }
    }
    return containers;
}

// What the table's partitions cover, merged, in disk order.
std::vector<Span> Occupied(const TableView& table) {
    std::vector<Span> spans;
    for (const PARTITION_INFORMATION_EX& e : table.entries) {
        const std::int64_t start = std::max<std::int64_t>(e.StartingOffset.QuadPart, 0);
        const std::int64_t length = e.PartitionLength.QuadPart;
        if (length > 0 && e.StartingOffset.QuadPart < INT64_MAX && IsPartition(table, e)) {
            spans.push_back({start, EndOf(e.StartingOffset.QuadPart, length)});
        }
    }
    if (table.entries.size() < kFewestWithLogicals) {
        const std::vector<Span> containers = Containers(table);
        spans.insert(spans.end(), containers.begin(), containers.end());
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (s.end <= s.start) {
            continue;
        }
        if (!merged.empty() && s.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

// The inventory's MBR gap test: from end to start lie at least two cylinder boundaries.
bool SpansTwoCylinderBoundaries(std::int64_t end, std::int64_t start, std::int64_t cylinder) {
    return cylinder > 0 && start / cylinder - end / cylinder - 1 > 0;
}

} // namespace

std::vector<FreeStretch> FindFreeSpace(const TableView& table, std::int64_t diskSize,
                                       std::int64_t cylinderBytes) {
    std::vector<FreeStretch> free;
    if (!table.read || diskSize <= 0 ||
        (table.style != PARTITION_STYLE_GPT && table.style != PARTITION_STYLE_MBR)) {
        return free;
    }
    const bool gpt = table.style == PARTITION_STYLE_GPT;
    const std::int64_t low = gpt ? std::clamp<std::int64_t>(table.usableStart, 0, diskSize) : 0;
    const std::int64_t high =
        gpt ? std::clamp<std::int64_t>(
                  EndOf(table.usableStart, std::max<std::int64_t>(table.usableLength, 0)), 0, diskSize)
            : diskSize;
    // Edges that free space does not cross: those of the MBR's extended containers.
    std::vector<std::int64_t> edges;
    const std::vector<Span> containers = gpt ? std::vector<Span>{} : Containers(table);
    for (const Span& c : containers) {
        edges.push_back(c.start);
        edges.push_back(c.end);
    }
    std::sort(edges.begin(), edges.end());
    auto add = [&](std::int64_t from, std::int64_t to) {
        std::int64_t at = from;
        for (const std::int64_t edge : edges) {
            if (edge > at && edge < to) {
                free.push_back({at, edge - at, false});
                at = edge;
            }
        }
        if (at < to) {
            free.push_back({at, to - at, false});
        }
    };
    std::int64_t at = low;
    for (const Span& s : Occupied(table)) {
        if (s.end <= at) {
            continue;
        }
        if (s.start >= high) {
            break;
        }
        if (s.start > at) {
            add(at, s.start);
        }
        at = s.end;
    }
    if (at < high) {
        add(at, high);
    }
    std::vector<FreeStretch> kept;
    for (FreeStretch& f : free) {
        const std::int64_t end = f.start + f.length;
        const bool passes =
            gpt ? f.length > kGptFreeThreshold : SpansTwoCylinderBoundaries(f.start, end, cylinderBytes);
        if (!passes) {
            continue;
        }
        f.insideExtended = std::any_of(containers.begin(), containers.end(),
                                       [&](const Span& c) { return f.start >= c.start && end <= c.end; });
        kept.push_back(f);
    }
    return kept;
}

Occupancy OccupancyOf(const TableView& table) {
    Occupancy occupancy;
    occupancy.read = table.read;
    for (const Span& s : Occupied(table)) {
        occupancy.spans.push_back({s.start, s.end});
    }
    return occupancy;
}

GapStatus StatusOfGap(const Occupancy& occupancy, std::int64_t start, std::int64_t length, bool placed) {
    if (!occupancy.read || !placed) {
        return GapStatus::kUnknown;
    }
    const std::int64_t end = EndOf(start, std::max<std::int64_t>(length, 0));
    std::int64_t covered = 0;
    // The spans are apart and in order: begin at the first that ends after the row starts.
    auto span = std::upper_bound(occupancy.spans.begin(), occupancy.spans.end(), start,
                                 [](std::int64_t at, const Occupancy::Span& s) { return at < s.end; });
    for (; span != occupancy.spans.end() && span->start < end; ++span) {
        covered += std::min(span->end, end) - std::max(span->start, start);
    }
    if (covered == 0) {
        return GapStatus::kFree;
    }
    return covered >= end - start ? GapStatus::kOccupied : GapStatus::kPartlyOccupied;
}

const char* GapStatusName(GapStatus status) {
    switch (status) {
    case GapStatus::kFree:
        return "free";
    case GapStatus::kPartlyOccupied:
        return "partly occupied";
    case GapStatus::kOccupied:
        return "occupied";
    case GapStatus::kUnknown:
        break;
    }
    return "unknown";
}

std::vector<std::string> TableWarnings(const TableView& table, std::int64_t diskSize, DWORD bytesPerSector) {
    std::vector<std::string> warnings;
    if (!table.read) {
        return warnings;
    }
    const std::int64_t sector = bytesPerSector != 0 ? bytesPerSector : 512;
    const bool gpt = table.style == PARTITION_STYLE_GPT;
    const std::int64_t usableEnd = EndOf(table.usableStart, std::max<std::int64_t>(table.usableLength, 0));
    auto name = [](const PARTITION_INFORMATION_EX& e) {
        return "partition " + std::to_string(e.PartitionNumber);
    };
    struct Placed {
        std::int64_t start;
        std::int64_t end;
        DWORD number;
    };
    std::vector<Placed> placed;
    for (const PARTITION_INFORMATION_EX& e : table.entries) {
        if (!IsPartition(table, e) || e.PartitionNumber == 0) {
            continue;
        }
        const std::int64_t start = e.StartingOffset.QuadPart;
        const std::int64_t length = e.PartitionLength.QuadPart;
        if (length <= 0) {
            warnings.push_back(name(e) + " has a length of " + std::to_string(length) + " bytes");
            continue;
        }
        const std::int64_t end = EndOf(start, length);
        if (gpt && start < table.usableStart) {
            warnings.push_back(name(e) + " starts before the first usable sector " +
                               std::to_string(table.usableStart / sector));
        }
        if (end > diskSize) {
            warnings.push_back(name(e) + " ends past the disk's last sector " +
                               std::to_string(diskSize / sector - 1));
        } else if (gpt && end > usableEnd) {
            warnings.push_back(name(e) + " ends past the last usable sector " +
                               std::to_string(usableEnd / sector - 1));
        }
        placed.push_back({start, end, e.PartitionNumber});
    }
    // One sentence per partition that starts inside one that starts before it (the one reaching
    // furthest), however many it overlaps.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.start < b.start; });
    const Placed* furthest = nullptr;
    for (const Placed& p : placed) {
        if (furthest != nullptr && p.start < furthest->end) {
            warnings.push_back("partition " + std::to_string(p.number) + " overlaps partition " +
                               std::to_string(furthest->number));
        }
        if (furthest == nullptr || p.end > furthest->end) {
            furthest = &p;
        }
    }
    return warnings;
}

} // namespace lister
