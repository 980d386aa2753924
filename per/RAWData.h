// The partition list of a drive with neither an MBR nor a GPT partition table: always empty.
#pragma once

#include "per/DriveData.h"

namespace PER {

class RAWData : public DriveData {
  public:
    RAWData() = default;
    ~RAWData() override = default;

    bool ReadLayout() override { return true; }
    std::u16string GetDiskId() override { return {}; }
    std::int32_t GetStyle() override { return PARTITION_STYLE_RAW; }
};

} // namespace PER
