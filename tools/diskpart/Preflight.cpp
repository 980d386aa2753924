#include "tools/diskpart/Preflight.h"

#include <set>
#include <utility>

namespace diskpart {

std::vector<ScriptLine> ParseScript(std::string_view text) {
    std::vector<ScriptLine> lines;
    std::uint32_t number = 0;
    for (std::string_view line : SplitLines(text)) {
        lines.push_back({++number, std::string(line), ParseLine(line)});
    }
    return lines;
}

const char* ToolName(Tool tool) {
    switch (tool) {
    case Tool::kNtfsresize:
        return "ntfsresize";
    case Tool::kMkntfs:
        return "mkntfs";
    default:
        return "";
    }
}

std::vector<CommandNeeds> PlanRun(const std::vector<ScriptLine>& lines, const DiskFacts& facts) {
    std::vector<CommandNeeds> needs;
    std::optional<std::uint32_t> disk;
    bool hasPartition = false;
    // The selected partition's number; none while the focus is on the partition that "create
    // partition" made, whose number is not known before it runs.
    // (Not a std::optional: GCC 12 at -O3 takes its value for uninitialized where it is never read.)
    struct {
        bool known = false;
        std::uint32_t number = 0;
    } partition;
    std::set<std::uint32_t> partitionsMade;                      // disks
    std::set<std::pair<std::uint32_t, std::uint32_t>> formatted; // (disk, partition)
    const auto dropFocus = [&] {
        disk.reset();
        hasPartition = false;
        partition = {};
    };
    for (const ScriptLine& line : lines) {
        const ParsedLine& parsed = line.parsed;
        const Command& command = parsed.command;
        if (parsed.code == kExitSyntax) {
            break;
        }
        bool fails = false;
        if (parsed.code != kExitOk) {
            // A malformed value fails the command; a selection that fails drops its focus.
            fails = true;
            if (command.verb == Verb::kSelectDisk) {
                dropFocus();
            } else if (command.verb == Verb::kSelectPartition) {
                hasPartition = false;
                partition = {};
            }
        } else {
            const bool partitionFocus = disk && hasPartition;
            switch (command.verb) {
            case Verb::kExit:
                return needs;
            case Verb::kSelectDisk:
                if (command.hasNumber) {
                    dropFocus();
                    if (facts.diskExists(command.number)) {
                        disk = command.number;
                    } else {
                        fails = true;
                    }
                }
                break;
            case Verb::kSelectPartition:
                if (!disk) {
                    fails = true;
                } else if (command.hasNumber) {
                    hasPartition = false;
                    partition = {};
                    // Once the run has made a partition, the disk's numbers are not known ahead.
                    if (partitionsMade.count(*disk) != 0 || facts.partitionExists(*disk, command.number)) {
                        hasPartition = true;
                        partition = {true, command.number};
                    } else {
                        fails = true;
                    }
                }
                break;
            case Verb::kSetId:
            case Verb::kGptAttributes:
                if (partitionFocus) {
                    needs.push_back({&line, disk, Tool::kNone});
                }
                fails = !partitionFocus;
                break;
            case Verb::kShrink:
                if (partitionFocus) {
                    const bool ntfs = !partition.known || partitionsMade.count(*disk) != 0 ||
                                      formatted.count({*disk, partition.number}) != 0 ||
                                      facts.shrinkStartsTool(*disk, partition.number, command.desiredMB);
                    needs.push_back({&line, disk, ntfs ? Tool::kNtfsresize : Tool::kNone});
                }
                fails = !partitionFocus;
                break;
            case Verb::kCreatePrimary:
                if (disk) {
                    needs.push_back({&line, disk, Tool::kNone});
                    partitionsMade.insert(*disk);
                    hasPartition = true;
                    partition = {};
                }
                fails = !disk;
                break;
            case Verb::kFormat:
                if (partitionFocus) {
                    needs.push_back({&line, disk, Tool::kMkntfs});
                    if (partition.known) {
                        formatted.insert({*disk, partition.number});
                    }
                }
                fails = !partitionFocus;
                break;
            case Verb::kAssign:
                fails = !partitionFocus;
                break;
            case Verb::kNone:
                break;
            }
        }
        if (fails && !command.noerr) {
            break;
        }
    }
    return needs;
}

} // namespace diskpart
