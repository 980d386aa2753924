// What the commands of a script will need, worked out from the parsed script before the first of
// them runs: which disk each may write, and which file-system tool it starts. diskpart checks all of
// it before the first change of a run, so that a run that could not finish changes nothing, instead
// of stopping half-way with its first commands done.
#pragma once

#include "tools/diskpart/Script.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diskpart {

// One line of a script, parsed.
struct ScriptLine {
    std::uint32_t number = 0; // from 1
    std::string text;
    ParsedLine parsed;
};

// Splits a script into its lines and parses each; reads nothing but the text.
std::vector<ScriptLine> ParseScript(std::string_view text);

// The programs a command may start, each on a loop device bound to the partition and, under the
// journal, with the journal layer preloaded.
enum class Tool { kNone, kNtfsresize, kMkntfs };

const char* ToolName(Tool tool);

struct CommandNeeds {
    const ScriptLine* line = nullptr;
    std::optional<std::uint32_t> writesDisk; // the disk the command may write
    Tool tool = Tool::kNone;
};

// What the plan asks of the disks as they stand before the run, read-only.
struct DiskFacts {
    // Whether "select disk N" finds a disk.
    std::function<bool(std::uint32_t disk)> diskExists;
    // Whether "select partition N" finds partition N in the table of the disk; true when the table
    // cannot be read (the selection fails then, but the plan does not count on it).
    std::function<bool(std::uint32_t disk, std::uint32_t partition)> partitionExists;
    // Whether "shrink desired=MB" on partition P of disk D as it stands would start ntfsresize: P
    // exists, is large enough to give MB, and holds NTFS. True whenever that cannot be told.
    std::function<bool(std::uint32_t disk, std::uint32_t partition, std::uint64_t desiredMB)>
        shrinkStartsTool;
};

// The commands of the script that may run, in order, each that may write a disk or start a tool,
// with what it needs. The run is followed as diskpart will carry it out: it ends at exit, at a syntax
// error, and at any command without noerr that is sure to fail (a disk or partition that "select"
// cannot find, a command without the disk or partition it acts on); the focus moves as each command
// moves it. A command whose failure depends on more than that is taken to succeed, so that nothing
// the run may use is left out. A shrink starts ntfsresize only on a partition that holds NTFS; it is
// taken to where an earlier command of the run made a partition on the disk (numbers may move) or
// formatted the selected one.
std::vector<CommandNeeds> PlanRun(const std::vector<ScriptLine>& lines, const DiskFacts& facts);

} // namespace diskpart
