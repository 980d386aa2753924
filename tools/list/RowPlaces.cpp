#include "tools/list/RowPlaces.h"

#include "per/Arith.h"

#include <cstring>
#include <optional>

namespace lister {

namespace {

bool IsZero(const PARTITION_INFORMATION_EX& info) {
    static const PARTITION_INFORMATION_EX zero = [] {
        PARTITION_INFORMATION_EX z;
        std::memset(&z, 0, sizeof z);
        return z;
    }();
    return std::memcmp(&info, &zero, sizeof info) == 0;
}

std::int64_t StartOf(const PartitionEntry& row) {
    return row.info.StartingOffset.QuadPart;
}

std::int64_t EndOf(const PartitionEntry& row) {
    return PER::AddWrap(row.info.StartingOffset.QuadPart, row.info.PartitionLength.QuadPart);
}

struct Stretch {
    std::int64_t start;
    std::int64_t end;
};

// The stretches an MBR list makes gap rows of, in the order it makes them: the list walks its
// primaries in offset order; a container's row comes before the free space in front of it, then its
// logical partitions (each raised to the container's start), then the free space behind the last one.
std::vector<Stretch> MbrGaps(const std::vector<const PartitionEntry*>& rows, std::int64_t diskSize,
                             std::int64_t cylinder, std::vector<RowPlace>& places) {
    std::vector<Stretch> gaps;
    auto test = [&](std::int64_t end, std::int64_t start) {
        if (CylinderGap(end, start, cylinder)) {
            gaps.push_back({end, start});
        }
    };
    std::int64_t end = 0;
    std::optional<Stretch> container; // while its logical partitions are being listed
    auto closeContainer = [&] {
        if (container) {
            test(end, container->end);
            end = container->end;
            container.reset();
        }
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PartitionEntry& row = *rows[i];
        if (IsGapRow(row)) {
            continue;
        }
        if (row.kind == Logical && IsZero(row.info)) {
            // The placeholder stands for the whole container; no free space is looked for inside it.
            if (container) {
                places[i] = RowPlace{container->start, PER::SubWrap(container->end, container->start)};
                end = container->end;
                container.reset();
            }
            places[i].placeholder = true;
            continue;
        }
        if (row.kind == Logical && container) {
            const std::int64_t start = StartOf(row) < container->start ? container->start : StartOf(row);
            test(end, start);
            end = PER::AddWrap(start, row.info.PartitionLength.QuadPart);
            continue;
        }
        closeContainer();
        if (row.kind == Extended) {
            test(end, StartOf(row));
            container = Stretch{StartOf(row), EndOf(row)};
            end = container->start;
            continue;
        }
        test(end, StartOf(row));
        end = EndOf(row);
    }
    closeContainer();
    test(end, diskSize);
    return gaps;
}

} // namespace

bool CylinderGap(std::int64_t end, std::int64_t start, std::int64_t cylinder) {
    return cylinder != 0 && PER::SubWrap(PER::SubWrap(start / cylinder, end / cylinder), 1) > 0;
}

bool IsGapRow(const PartitionEntry& row) {
    return row.kind == Unused && IsZero(row.info);
}

std::vector<RowPlace> PlaceRows(const std::vector<const PartitionEntry*>& rows, std::int32_t style,
                                std::int64_t diskSize, std::int64_t cylinderBytes) {
    std::vector<RowPlace> places(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        places[i].start = StartOf(*rows[i]);
        places[i].length = rows[i]->info.PartitionLength.QuadPart;
        places[i].gap = IsGapRow(*rows[i]);
    }
    if (style == PARTITION_STYLE_GPT) {
        // Between the rows listed before and after it, the start of the disk and its end standing in.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!places[i].gap) {
                continue;
            }
            std::int64_t start = 0;
            for (std::size_t k = i; k-- > 0;) {
                if (!places[k].gap) {
                    start = EndOf(*rows[k]);
                    break;
                }
            }
            std::int64_t end = diskSize;
            for (std::size_t k = i + 1; k < rows.size(); ++k) {
                if (!places[k].gap) {
                    end = StartOf(*rows[k]);
                    break;
                }
            }
            places[i].start = start;
            places[i].length = PER::SubWrap(end, start);
        }
        return places;
    }
    if (style == PARTITION_STYLE_MBR) {
        const std::vector<Stretch> gaps = MbrGaps(rows, diskSize, cylinderBytes, places);
        std::size_t gapRows = 0;
        for (const RowPlace& place : places) {
            gapRows += place.gap ? 1 : 0;
        }
        std::size_t next = 0;
        for (RowPlace& place : places) {
            if (!place.gap) {
                continue;
            }
            if (gapRows != gaps.size()) {
                place.placed = false;
                continue;
            }
            place.start = gaps[next].start;
            place.length = PER::SubWrap(gaps[next].end, gaps[next].start);
            ++next;
        }
    }
    return places;
}

} // namespace lister
