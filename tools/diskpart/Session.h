// diskpart's script mode: the focus (selected disk and partition) and what each command does to
// the disk in focus.
#pragma once

#include "tools/diskpart/Script.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace diskpart {

struct Config {
    // Disk number N is drives[N]; an empty entry is a number without a disk.
    std::vector<std::string> drives;
    std::string loopControl = "/dev/loop-control";
    std::vector<std::string> toolDirs = {"/usr/sbin", "/sbin"};
    // Called by shrink after the volume has shrunk and right before the partition table is written;
    // returning false makes that write fail. Lets tests reach the path that grows the volume back.
    std::function<bool()> beforeShrinkWrite;
};

class Session {
  public:
    // Messages go to out in diskpart's manner, one paragraph per command; what the file-system
    // tools said when they failed goes to diag.
    Session(Config config, std::ostream& out, std::ostream& diag);

    // Runs the commands of a script in order and returns diskpart's exit code: 0 when every command
    // succeeded (or failed under noerr) up to exit or the end, otherwise the code of the first
    // failing command, whose failure ends the run. A syntax error always ends it.
    int RunScript(std::string_view text);

    std::optional<std::uint32_t> SelectedDisk() const { return disk_; }
    std::optional<std::uint32_t> SelectedPartition() const { return partition_; }

  private:
    struct Outcome {
        int code = kExitOk;
        std::string message;
    };

    Outcome Execute(const Command& command);
    Outcome SelectDisk(const Command& command);
    Outcome SelectPartition(const Command& command);
    Outcome SetId(const Command& command);
    Outcome SetGptAttributes(const Command& command);
    Outcome Shrink(const Command& command);
    Outcome CreatePrimary();
    Outcome Format(const Command& command);
    Outcome Assign();
    // The focus that the commands acting on the selected partition need: a disk and a partition.
    bool HasPartitionFocus() const;

    Config config_;
    std::ostream& out_;
    std::ostream& diag_;
    std::optional<std::uint32_t> disk_;
    std::string diskPath_;
    std::optional<std::uint32_t> partition_;
};

// diskpart's command line, without the program name: "/s SCRIPT" reads the script file and runs it
// (RunScript's code, or 3 when the file cannot be read); "/?" prints the usage (0). Any other
// command line prints the usage and gives 2: this diskpart has no interactive mode.
int RunCommandLine(const std::vector<std::string>& args, Config config, std::ostream& out,
                   std::ostream& diag);

} // namespace diskpart
