#include "per/PartitionEntry.h"

const char* PartitionKindName(std::int32_t kind) {
    switch (kind) {
    case Primary:
        return "Primary";
    case Extended:
        return "Extended";
    case Logical:
        return "Logical";
    case Reserved:
        return "Reserved";
    case EfiSystem:
        return "EfiSystem";
    case Unused:
        return "Unused";
    default:
        return "Unknown";
    }
}
