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
    struct Writer {
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(double d) const {
            char text[64] = {};
            std::snprintf(text, sizeof text, "%0.2f", d);
            return text;
        }
        std::string operator()(bool yes) const { return yes ? "yes" : "no"; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(NoValue) const { return "none"; }
    };
    return std::visit(Writer{}, value);
}

} // namespace app
