#include "tools/list/FreeSpace.h"

#include "platform/partition_types.h"
#include "tools/list/RowPlaces.h"

#include <algorithm>
#include <climits>
#include <set>

namespace lister {

namespace {

// A layout with fewer entries holds no extended boot record: the inventory lists a stand-in for the
// logical partitions, and nothing is known of the space inside the container.
constexpr std::size_t kFewestWithLogicals = 8;
constexpr std::size_t kPrimarySlots = 4;

using Span = Occupancy::Span;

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

// An extended container whose chain of boot records breaks off: the last record the layout holds
// links to a record that the layout does not hold (one that could not be read, lacks its signature or
// lies past the records followed) or to one it already holds. Logical partitions past the break may
// hold data that the layout does not show.
struct BrokenChain {
    Span container;
    std::int64_t linkedTo; // the record the chain breaks off at
    bool linksBack;        // linkedTo is a record of the chain itself
};

// The layout's records are groups of four entries behind the primary slots, the chains of the
// containers one after the other in slot order.
std::vector<BrokenChain> BrokenChains(const TableView& table) {
    std::vector<BrokenChain> broken;
    if (table.style != PARTITION_STYLE_MBR || table.entries.size() < kFewestWithLogicals) {
        return broken;
    }
    std::size_t group = kPrimarySlots;
    for (const Span& container : Containers(table)) {
        std::set<std::int64_t> records{container.start};
        while (group + kPrimarySlots <= table.entries.size()) {
            const auto first = table.entries.begin() + static_cast<std::ptrdiff_t>(group);
            group += kPrimarySlots;
            const auto link =
                std::find_if(first, first + kPrimarySlots,
                             [&](const PARTITION_INFORMATION_EX& e) { return IsContainer(table, e); });
            if (link == first + kPrimarySlots) {
                break; // the chain's last record
            }
            const std::int64_t next = link->StartingOffset.QuadPart;
            if (!records.insert(next).second) {
                broken.push_back({container, next, true});
                break;
            }
            if (group + kPrimarySlots > table.entries.size()) {
                broken.push_back({container, next, false});
            }
        }
    }
    return broken;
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
    // Inside a container whose chain breaks off, nothing is known to be free.
    const Occupancy occupancy = OccupancyOf(table);
    std::vector<Span> taken = occupancy.spans;
    taken.insert(taken.end(), occupancy.unknown.begin(), occupancy.unknown.end());
    std::sort(taken.begin(), taken.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::int64_t at = low;
    for (const Span& s : taken) {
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
        const bool passes = gpt ? f.length > kGptFreeThreshold : CylinderGap(f.start, end, cylinderBytes);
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
    occupancy.spans = Occupied(table);
    for (const BrokenChain& b : BrokenChains(table)) {
        occupancy.unknown.push_back(b.container);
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
                                 [](std::int64_t at, const Span& s) { return at < s.end; });
    for (; span != occupancy.spans.end() && span->start < end; ++span) {
        covered += std::min(span->end, end) - std::max(span->start, start);
    }
    if (covered >= end - start) {
        return GapStatus::kOccupied;
    }
    if (std::any_of(occupancy.unknown.begin(), occupancy.unknown.end(),
                    [&](const Span& u) { return u.start < end && start < u.end; })) {
        return GapStatus::kUnknown;
    }
    return covered == 0 ? GapStatus::kFree : GapStatus::kPartlyOccupied;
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
    // A GPT is judged from its own bytes, both copies, by the one rule (format/GptCheck.h).
    if (!table.read || table.style != PARTITION_STYLE_MBR) {
        return warnings;
    }
    const std::int64_t sector = bytesPerSector != 0 ? bytesPerSector : 512;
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
        if (end > diskSize) {
            warnings.push_back(name(e) + " ends past the disk's last sector " +
                               std::to_string(diskSize / sector - 1));
        }
        placed.push_back({start, end, e.PartitionNumber});
    }
    for (const BrokenChain& b : BrokenChains(table)) {
        warnings.push_back("the chain of extended boot records in the extended partition at sector " +
                           std::to_string(b.container.start / sector) +
                           (b.linksBack ? " links back to sector " : " breaks off at sector ") +
                           std::to_string(b.linkedTo / sector) +
                           ": logical partitions past it are not listed, and no space inside the extended "
                           "partition is shown as free");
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
