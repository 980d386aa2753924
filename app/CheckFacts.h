// The facts the reset's checks report, written once: each with its key for programs (the check's
// JSON document) and its words for people (the report), so that rewording a label never renames a
// field, and each with the kind of value it holds, so that a number is written as a number.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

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
    kVolumeStateUnknown,
    kDirty,
    kBadClusters,
    kSectorBytes,
    kProblems,
};

// What a fact holds: an integer, a number with a fraction, yes or no, a text, or none (a figure
// that does not exist, such as the highest cluster in use of an empty bitmap).
enum class FactType { kInteger, kNumber, kYesNo, kText, kNone };
struct NoValue {};

struct FactKind {
    FactId id;
    const char* key;  // the document's key: "sizeMiB"
    const char* name; // the report's words: "size MiB"
};

// The table's row of `id`.
const FactKind& KindOf(FactId id);
// The fact whose document key is `key`; nothing when no fact has it.
const FactKind* FindFactKey(const std::string& key);

// A fact and its value: the member its type names holds it. (Plain members rather than a variant:
// GCC 12 at -O3 takes a variant's string in a list of facts for uninitialized.)
struct Fact {
    Fact(FactId id, std::int64_t n) : id(id), type(FactType::kInteger), integer(n) {}
    Fact(FactId id, double d) : id(id), type(FactType::kNumber), number(d) {}
    Fact(FactId id, bool yes) : id(id), type(FactType::kYesNo), yes(yes) {}
    Fact(FactId id, std::string t) : id(id), type(FactType::kText), text(std::move(t)) {}
    Fact(FactId id, const char* t) : id(id), type(FactType::kText), text(t) {}
    Fact(FactId id, NoValue) : id(id), type(FactType::kNone) {}
    FactId id;
    FactType type;
    std::int64_t integer = 0;
    double number = 0;
    bool yes = false;
    std::string text;

    const char* Key() const { return KindOf(id).key; }
    const char* Name() const { return KindOf(id).name; }
    // The value for people: integers in decimal, a fraction to two decimals (as the tool writes
    // the size in GB), "yes" or "no", the text itself, "none".
    std::string Text() const;
};

} // namespace app
