// The facts the reset's checks report, written once: each with its key for programs (the check's
// JSON document) and its words for people (the report), so that rewording a label never renames a
// field, and each with the kind of value it holds, so that a number is written as a number.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace app {

enum class FactId {
    kDiskNumber,
    kDeviceType,
    kPartitionStyle,
    kRows,
    kRow,
    kPartitionNumber,
    kType,
    kLabel,
    kSizeMiB,
    kSizeGB,
    kShrinkMiB,
    kReplayedFromCapture,
    kHolds,
    kSpaceInUseUnknown,
    kClusterBytes,
    kClusters,
    kClustersInUse,
    kBytesInUse,
    kHighestClusterInUse,
    kClustersKept,
    kDataToMove,
    kSectorBytes,
    kProblems,
};

// What a fact holds: an integer, a number with a fraction, yes or no, a text, or none (a figure
// that does not exist, such as the highest cluster in use of an empty bitmap).
struct NoValue {
    bool operator==(const NoValue&) const = default;
};
using FactValue = std::variant<std::int64_t, double, bool, std::string, NoValue>;

struct FactKind {
    FactId id;
    const char* key;  // the document's key: "sizeMiB"
    const char* name; // the report's words: "size MiB"
};

// The table's row of `id`.
const FactKind& KindOf(FactId id);
// The fact whose document key is `key`; nothing when no fact has it.
const FactKind* FindFactKey(const std::string& key);

struct Fact {
    Fact(FactId id, std::int64_t number) : id(id), value(number) {}
    Fact(FactId id, double number) : id(id), value(number) {}
    Fact(FactId id, bool yes) : id(id), value(yes) {}
    Fact(FactId id, std::string text) : id(id), value(std::move(text)) {}
    Fact(FactId id, const char* text) : id(id), value(std::string(text)) {}
    Fact(FactId id, NoValue none) : id(id), value(none) {}
    FactId id;
    FactValue value;

    const char* Key() const { return KindOf(id).key; }
    const char* Name() const { return KindOf(id).name; }
    // The value for people: integers in decimal, a fraction to two decimals (as the tool writes
    // the size in GB), "yes" or "no", the text itself, "none".
    std::string Text() const;
};

} // namespace app
