// The partition list of a GPT drive: one row per layout entry in layout order, plus a gap row for
// every stretch of more than 2 MiB between two listed partitions and after the last one.
#pragma once

#include "per/DriveData.h"

#include <cstdint>
#include <vector>

namespace PER {

class GPTData : public DriveData {
  public:
    // Reads the layout and builds the rows at once; handle stays owned by the caller.
    GPTData(std::int32_t diskNumber, HANDLE handle);
    ~GPTData() override = default;

    bool ReadLayout() override;
    // The disk GUID as StringFromCLSID writes it, braces included.
    std::u16string GetDiskId() override;
    std::int32_t GetStyle() override { return PARTITION_STYLE_GPT; }

  private:
    void BuildEntries(const std::vector<std::uint8_t>& buffer);
    void ClassifyEntry(PartitionEntry& row);
    PartitionEntry* MakePartitionRow(const PARTITION_INFORMATION_EX& entry);
    void AppendGap(std::int64_t bytes);

    GUID diskId{};
    std::uint32_t partitionCount = 0;
};

} // namespace PER
