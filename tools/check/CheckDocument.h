// The drumlin-check document: what the check decided on one PC, as one type that drumlin-check
// writes and the summary (and whatever reads a fleet's documents next) reads back, so that no key
// is typed twice. Version 2 is written; versions 1 and 2 are read.
#pragma once

#include "app/CheckFacts.h"
#include "base/Result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace checker {

// The document's name and version in its "format" and "formatVersion" fields. Version 1 named its
// facts after their display words and wrote some numbers as texts; version 2 gives the facts keys
// of their own (app/CheckFacts.h) and numbers as numbers.
inline constexpr char kFormat[] = "drumlin-check";
inline constexpr int kFormatVersion = 2;
inline constexpr int kOldestFormatVersion = 1;

// The first listed drive, as the decision found it.
struct DocumentDisk {
    std::int32_t diskNumber = 0;
    std::string style; // "MBR", "GPT", "RAW"
    std::int64_t sizeBytes = 0;
    std::int32_t rowCount = 0;
};

struct DocumentCheck {
    std::string id;   // "fiveRows", ...
    std::string name; // for people
    bool passed = false;
    std::vector<app::Fact> facts; // read back from version 2 documents only
};

struct DocumentPartition {
    std::uint32_t number = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// Where Windows RE lives, as the machine's ReAgent.xml says, against partition 5 of disk 0.
struct DocumentWinre {
    std::string location; // "partition5", "elsewhere", "unknown"
    std::string text;     // where, or why not known
    std::optional<std::string> path;
    std::optional<std::uint64_t> diskId;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> diskGuid;
};

// A partition style's name as the document writes it (PARTITION_STYLE_*): "MBR", "GPT", and "RAW"
// for anything else.
const char* StyleName(std::int64_t style);

struct CheckDocument {
    int formatVersion = kFormatVersion; // as read; written as kFormatVersion
    std::string hostname;
    std::optional<std::string> capture; // the capture's file name with --replay
    std::optional<DocumentDisk> disk;
    std::vector<DocumentCheck> checks;
    std::string decision; // "reset", "decline", "error"
    bool wouldAsk = false;
    std::string reason;
    int exitStatus = 0;
    std::vector<std::string> toolLines;
    // As diskpart would leave disk 0 after a Yes: partition 5 and the new partition.
    std::optional<DocumentPartition> partition5;
    std::optional<DocumentPartition> newPartition;
    // With them, every free extent diskpart could take, in disk order, and the one the other
    // documented rule would take when it is not the new partition's (tools/check/Prediction.h).
    // Written, not read back: the summary needs neither.
    std::vector<DocumentPartition> freeExtents; // number 0
    std::optional<DocumentPartition> otherChoice;
    // Once the check found partition 5 (written, not read back).
    std::optional<DocumentWinre> windowsRe;
    std::uint64_t bytesFreed = 0;
    std::uint64_t bytesRead = 0;

    // The step that decided: the first check that did not pass; none when every check passed.
    const DocumentCheck* DecidingCheck() const;
};

// The document as JSON, in its fields' order.
nlohmann::ordered_json ToJson(const CheckDocument& doc);
// The document written as drumlin-check prints it: two spaces of indent, a line feed at the end;
// bytes of a name that are not UTF-8 become U+FFFD.
std::string WriteDocument(const CheckDocument& doc);

// A drumlin-check document of version 1 or 2, from its JSON; why not, for a user to read, when it is
// none. What every version holds must be there (machine.hostname, the checks with their ids, names
// and whether they passed, verdict.decision and verdict.reason, bytesFreed); the other fields are
// taken when they are there, and must then be of their type.
base::Result<CheckDocument> ReadDocument(const nlohmann::json& json);
// The document in the file at path, read within the bounds of any such document
// (platform/document): a regular file, at most 1 MiB, 32 levels, 100,000 values.
base::Result<CheckDocument> LoadDocument(const std::string& path);

} // namespace checker
