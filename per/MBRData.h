// The partition list of an MBR drive: the primary slots in offset order, the extended container
// with the logical partitions inside it, and gap rows for free space that spans whole cylinders.
#pragma once

#include "per/DriveData.h"

#include <cstdint>
#include <vector>

namespace PER {

class MBRData : public DriveData {
  public:
    // Reads the layout and builds the rows at once; handle stays owned by the caller.
    MBRData(std::int32_t diskNumber, HANDLE handle);
    ~MBRData() override = default;

    // True when the layout was read, also when the geometry could not be and no rows were built.
    bool ReadLayout() override;
    // The disk signature as signed decimal text ("-2" for 0xFFFFFFFE).
    std::u16string GetDiskId() override;
    std::int32_t GetStyle() override { return PARTITION_STYLE_MBR; }

  private:
    void BuildEntries(const std::vector<std::uint8_t>& buffer);
    bool QueryGeometry();

    // Bytes per cylinder as the geometry gives them; 0 when a geometry value is 0 or the product
    // wraps to 0.
    std::int64_t CylinderBytes() const;
    // Whether the free space from end to start spans at least two cylinder boundaries; never with
    // a cylinder size of 0.
    static bool GapBetween(std::int64_t end, std::int64_t start, std::int64_t cylinder);
    void AppendGap(std::int64_t end, std::int64_t start);
    // A partition or container row, after its letter (when asked) and volume lookups.
    void AppendPartition(const PARTITION_INFORMATION_EX& entry, std::int32_t kind, bool lookUpLetter);
    void AppendContainerPlaceholder(const PARTITION_INFORMATION_EX& container);

    std::uint32_t signature = 0;
    std::uint32_t partitionCount = 0;
    std::uint32_t tracksPerCylinder = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t bytesPerSector = 0;
};

} // namespace PER
