// diskpart's script mode: the focus (selected disk and partition) and what each command does to
// the disk in focus.
#pragma once

#include "platform/posix/DriveLock.h"
#include "platform/posix/TrustedDirectory.h"
#include "platform/posix/journal/Journal.h"
#include "tools/diskpart/PartitionDevice.h"
#include "tools/diskpart/Preflight.h"
#include "tools/diskpart/Result.h"
#include "tools/diskpart/Script.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace diskpart {

class PartitionTable;

struct Config {
    // Disk number N is drives[N]; an empty entry is a number without a disk.
    std::vector<std::string> drives;
    std::string loopControl = "/dev/loop-control";
    std::vector<std::string> toolDirs = {"/usr/sbin", "/sbin"};
    // Called by shrink after the volume has shrunk and right before the partition table is written;
    // returning false makes that write fail. Lets tests reach the path that grows the volume back.
    std::function<bool()> beforeShrinkWrite;
    // Where the undo journals live; empty: the run directory (DRUMLIN_RUNDIR, else the private
    // directory), made when first needed.
    std::string runDir;
    // That directory once opened (platform/posix/TrustedDirectory.h), kept for the whole run.
    std::shared_ptr<const platform::posix::TrustedDirectory> runDirectory;
    // What started the run, for the journal's header ("diskpart /s SCRIPT").
    std::string command = "diskpart";
    // Descriptors of drives whose lock the parent holds (DRUMLIN_HELD_DRIVE_FDS).
    std::vector<int> heldDriveFds;
    // DRUMLIN_SCRIPT_FD, when the program that wrote the script handed it down: the script is then
    // read from that descriptor, and only while the script's path still names that file.
    std::optional<std::string> handedDownScript;
    // Whether changes go through the undo journal. Always, but for the benchmark that measures what
    // the journal costs.
    bool journal = true;
};

// How a run changes a drive: taken at the first command of the run that may write to the drive,
// held until the run ends. Every write of the run to the drive goes through the journal.
struct DriveChange {
    platform::posix::DriveLock lock;
    std::unique_ptr<platform::posix::journal::Writer> journal; // null when the journal is off
};

class Session {
  public:
    // Messages go to out in diskpart's manner, one paragraph per command; what the file-system
    // tools said when they failed goes to diag.
    Session(Config config, std::ostream& out, std::ostream& diag);

    // Runs the commands of a script in order and returns diskpart's exit code: 0 when every command
    // succeeded (or failed under noerr) up to exit or the end, otherwise the code of the first
    // failing command, whose failure ends the run. A syntax error always ends it. However it ends,
    // the run is complete then: what its commands changed stays, every drive it changed is flushed
    // and its journal removed (should that fail, the code is 4).
    //
    // Before the first command, the pre-flight: what the commands that may run without noerr will
    // need (see PlanRun) is checked, the drives they may write are locked and their journals made. A
    // run that lacks any of it is refused with 4 before its first command, and changes nothing. A
    // command under noerr is checked when it runs, as before: should it fail then, the run goes on.
    int RunScript(std::string_view text);

    std::optional<std::uint32_t> SelectedDisk() const { return disk_; }
    std::optional<std::uint32_t> SelectedPartition() const { return partition_; }

  private:
    struct Outcome {
        int code = kExitOk;
        std::string message;
    };

    // Checks what the commands of the run need, and takes the changes of the drives they may write.
    Outcome Preflight(const std::vector<ScriptLine>& lines);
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

    // Whether disk number n names a disk image file or a block device.
    bool DiskExists(std::uint32_t n) const;
    // The change of the drive at path: its lock taken and its journal made, by the pre-flight or at
    // the first command that may write to it. The reason when another program holds the lock or the
    // journal cannot be made; nothing is written then.
    Result<DriveChange*> BeginChange(const std::string& path);
    // Writes the table's change (when it could be made), after the journal has saved the table.
    Result<> WriteTable(DriveChange& change, PartitionTable& table, Result<> edit);
    // The partition's byte range as a device for the tools, under the change's journal.
    Result<PartitionDevice> DeviceFor(DriveChange& change, int driveFd, std::uint64_t offset,
                                      std::uint64_t size);
    // Ends the run on every drive it changed; false (messages written) when a journal could not be
    // completed.
    bool FinishRun();

    Config config_;
    std::ostream& out_;
    std::ostream& diag_;
    std::optional<std::uint32_t> disk_;
    std::string diskPath_;
    std::optional<std::uint32_t> partition_;
    std::map<std::string, DriveChange> changes_; // by the drive's path
    std::unique_ptr<JournalLayer> layer_;
    std::uint32_t line_ = 0;
    std::string lineText_;
};

// diskpart's command line, without the program name, read before anything is opened: nothing when
// it is "/s SCRIPT" (the "/s" in any letter case), which is a run; otherwise its exit status, having
// answered it: "/?", "-h" or "--help" print the usage on out (0), "-V" or "--version" the version
// (0); anything else names the argument on diag, in the manner of getopt, with "Try 'diskpart
// --help' for more information." (2, diskpart's code for bad parameters): this diskpart has no
// interactive mode.
std::optional<int> AnswerCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& diag);

// diskpart's run: a command line AnswerCommandLine answers is answered so; "/s SCRIPT" reads the
// script file and runs it (RunScript's code, or 3 when the file cannot be read). Before a script is
// read, every drive of config.drives that has a journal in the run directory is rolled back (see
// platform/posix/journal/RollBack.h), one line each on out. A script handed down
// (config.handedDownScript) that SCRIPT no longer names is refused (3) before anything else is done.
int RunCommandLine(const std::vector<std::string>& args, Config config, std::ostream& out,
                   std::ostream& diag);

} // namespace diskpart
