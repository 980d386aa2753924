#include "app/CheckFacts.h"

#include <cstdio>
#include <iterator>

namespace app {
namespace {

// In the order of FactId.
constexpr FactKind kKinds[] = {
    {FactId::kDiskNumber, "diskNumber", "disk number"},
    {FactId::kDeviceType, "deviceType", "device type"},
    {FactId::kPartitionStyle, "partitionStyle", "partition style"},
    {FactId::kRows, "rows", "rows"},
    {FactId::kRow, "row", "row"},
    {FactId::kPartitionNumber, "partitionNumber", "partition number"},
    {FactId::kType, "type", "type"},
    {FactId::kLabel, "label", "label"},
    {FactId::kSizeMiB, "sizeMiB", "size MiB"},
    {FactId::kSizeGB, "sizeGB", "size GB"},
    {FactId::kShrinkMiB, "shrinkMiB", "shrink MiB"},
    {FactId::kReplayedFromCapture, "replayedFromCapture", "replayed from a capture"},
    {FactId::kHolds, "holds", "holds"},
    {FactId::kSpaceInUseUnknown, "spaceInUseUnknown", "space in use not known:"},
    {FactId::kClusterBytes, "clusterBytes", "cluster bytes"},
    {FactId::kClusters, "clusters", "clusters"},
    {FactId::kClustersInUse, "clustersInUse", "clusters in use"},
    {FactId::kBytesInUse, "bytesInUse", "bytes in use"},
    {FactId::kHighestClusterInUse, "highestClusterInUse", "highest cluster in use"},
    {FactId::kClustersKept, "clustersKept", "clusters kept"},
    {FactId::kDataToMove, "dataToMove", "data to move"},
    {FactId::kVolumeStateUnknown, "volumeStateUnknown", "state not known:"},
    {FactId::kDirty, "dirty", "marked for a check"},
    {FactId::kBadClusters, "badClusters", "bad clusters"},
    {FactId::kSectorBytes, "sectorBytes", "sector bytes"},
    {FactId::kProblems, "problems", "problems"},
};

constexpr bool InOrder() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (static_cast<std::size_t>(kKinds[i].id) != i) {
            return false;
        }
    }
    return true;
}
static_assert(InOrder(), "kKinds lists the facts in the order of FactId");
static_assert(std::size(kKinds) == static_cast<std::size_t>(FactId::kProblems) + 1, "every fact has a row");

} // namespace

const FactKind& KindOf(FactId id) {
    return kKinds[static_cast<std::size_t>(id)];
}

const FactKind* FindFactKey(const std::string& key) {
    for (const FactKind& kind : kKinds) {
        if (key == kind.key) {
            return &kind;
        }
    }
    return nullptr;
}

std::string Fact::Text() const {
    switch (type) {
    case FactType::kInteger:
        return std::to_string(integer);
    case FactType::kNumber: {
        char shown[64] = {};
        std::snprintf(shown, sizeof shown, "%0.2f", number);
        return shown;
    }
    case FactType::kYesNo:
        return yes ? "yes" : "no";
    case FactType::kText:
        return text;
    case FactType::kNone:
        break;
    }
    return "none";
}

} // namespace app
