// The GPT partition type GUIDs that the inventory and the reset tool know by name, from the table of
// partition types.
#pragma once

#include "platform/partition_types.h"

namespace PER {

// PARTITION_MSFT_RESERVED_GUID
inline constexpr GUID kMsftReservedGuid = platform::kMsftReservedGuid;
// PARTITION_SYSTEM_GUID
inline constexpr GUID kEfiSystemGuid = platform::kEfiSystemGuid;
// PARTITION_BASIC_DATA_GUID
inline constexpr GUID kBasicDataGuid = platform::kBasicDataGuid;
// PARTITION_MSFT_RECOVERY_GUID
inline constexpr GUID kMsftRecoveryGuid = platform::kMsftRecoveryGuid;

} // namespace PER
