// The lines of a diskpart script, read into commands. Only the commands and parameters that this
// diskpart carries out are known; every other word is a syntax error, as an unknown command is
// for diskpart itself.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diskpart {

// diskpart's documented exit codes.
enum ExitCode : int {
    kExitOk = 0,
    kExitFatal = 1,
    kExitBadParameters = 2,
    kExitScriptUnreadable = 3,
    kExitServiceFailed = 4,
    kExitSyntax = 5,
};

enum class Verb {
    kNone, // blank line or rem comment: nothing to do
    kSelectDisk,
    kSelectPartition,
    kSetId,
    kGptAttributes,
    kShrink,
    kCreatePrimary,
    kFormat,
    kAssign,
    kExit,
};

// The partition type of "set id": a GUID for GPT disks, a type byte for MBR disks.
struct PartitionId {
    bool isGuid = false;
    GUID guid{};
    std::uint8_t byte = 0;
};

struct Command {
    Verb verb = Verb::kNone;
    bool noerr = false;
    bool hasNumber = false;       // select: a number was given
    std::uint32_t number = 0;     // select disk / select partition
    PartitionId id;               // set id
    std::uint64_t attributes = 0; // gpt attributes
    std::uint64_t desiredMB = 0;  // shrink desired
    bool quick = false;           // format
    std::string label;            // format, without its quotes
};

// One line read. code is kExitOk for a usable command, kExitSyntax for a line that is not a
// command of this diskpart (unknown words, a missing or repeated parameter), kExitBadParameters
// for a known parameter whose value is malformed. message says what is wrong.
// A selection whose number is malformed keeps its verb.
struct ParsedLine {
    Command command;
    int code = kExitOk;
    std::string message;
};

ParsedLine ParseLine(std::string_view line);

// Splits a script into its lines: at LF, dropping one CR before it. The last line needs no line end.
std::vector<std::string_view> SplitLines(std::string_view text);

} // namespace diskpart
