#include "tools/diskpart/Session.h"

#include "base/CommandLine.h"
#include "platform/disk_facts.h"
#include "platform/partition_types.h"
#include "platform/posix/Io.h"
#include "platform/posix/RunDirectory.h"
#include "platform/posix/ScriptHandDown.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/RollBack.h"
#include "platform/text.h"
#include "tools/diskpart/LoopDevice.h"
#include "tools/diskpart/PartitionTable.h"
#include "tools/diskpart/Process.h"
#include "tools/diskpart/ShrinkRule.h"
#include "tools/diskpart/Volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DRUMLIN_VERSION
#define DRUMLIN_VERSION "unknown"
#endif

namespace diskpart {
namespace {

using platform::posix::UniqueFd;
namespace journal = platform::posix::journal;

const char* const kNoPartition = "There is no partition selected.\nPlease select a partition and try again.";
const char* const kTooBig = "The specified shrink size is too big and will cause the volume to be smaller "
                            "than the minimum volume size.";

// A service failure: the command was well formed and had its object, but could not be done.
std::string Failed(const std::string& reason) {
    return "DiskPart has encountered an error: " + reason;
}

// A reason as a sentence of its own, so that another can follow it.
std::string Sentence(std::string reason) {
    if (!reason.empty() && reason.back() != '.') {
        reason += '.';
    }
    return reason;
}

// A command that failed before it changed anything. Said of the command alone: the commands of the
// run before it may have changed the disk.
std::string ChangedNothing(const std::string& reason) {
    return Failed(Sentence(reason) + " The command changed nothing.");
}

// The sectors that shrink desired=MB gives on a disk with these sectors.
std::uint64_t ShrinkSectors(std::uint64_t desiredMB, std::uint64_t sectorSize) {
    return desiredMB * (platform::kBytesPerMiB / sectorSize);
}

// The selected disk and its table, opened for one command.
struct OpenTable {
    std::unique_ptr<DiskFile> disk;
    std::unique_ptr<PartitionTable> table;
};

// The disk at path and its table, for writing unless only looked at.
Result<OpenTable> OpenDiskTable(const std::string& path, bool writable = true) {
    Result<std::unique_ptr<DiskFile>> disk = DiskFile::Open(path, writable);
    if (!disk) {
        return Fail(disk.Message());
    }
    Result<std::unique_ptr<PartitionTable>> table = PartitionTable::Open(**disk);
    if (!table) {
        return Fail(table.Message());
    }
    return OpenTable{std::move(*disk), std::move(*table)};
}

// The disk at path opened for editing and partition `number` found in its table; the message of
// the service failure to report when either cannot be done.
struct OpenPartition {
    OpenTable open;
    PartitionInfo partition;
};

Result<OpenPartition> OpenForPartition(const std::string& path, std::uint32_t number) {
    Result<OpenTable> open = OpenDiskTable(path);
    if (!open) {
        return Fail(Failed(open.Message()));
    }
    std::optional<PartitionInfo> partition = open->table->FindByNumber(number);
    if (!partition) {
        return Fail(Failed("The selected partition no longer exists."));
    }
    return OpenPartition{std::move(*open), *partition};
}

// Whether this process could open the disk at path for writing, and why not. Asked without so
// opening it: udev looks at a whole disk again after it was open for writing.
Result<> CheckWritable(const std::string& path) {
    const std::string resolved = journal::CanonicalDrivePath(path);
    struct stat st {};
    if (lstat(resolved.c_str(), &st) != 0) {
        return Fail("The disk " + path + " cannot be opened: " + platform::posix::ErrnoText(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return Fail("The disk " + path +
                    " is a symbolic link to a file; DiskPart opens files only by their own name.");
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        return Fail("The disk " + path + " is neither a disk image file nor a block device.");
    }
    // The effective user and its capabilities, as an open would be judged; a read-only file system
    // and an immutable file are refused too.
    if (faccessat(AT_FDCWD, resolved.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        return Fail("The disk " + path +
                    " cannot be opened for writing: " + platform::posix::ErrnoText(errno) + ".");
    }
    if (S_ISBLK(st.st_mode)) {
        // Claimed as the writing open claims it, but read-only: the claim fails while a partition of
        // the disk is mounted.
        const UniqueFd claimed(open(resolved.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOFOLLOW));
        if (!claimed) {
            return Fail("The disk " + path + " is in use (" + platform::posix::ErrnoText(errno) +
                        "): unmount its partitions and try again.");
        }
    }
    return {};
}

// Whether "shrink desired=MB" on partition `number` of the disk at path, as it stands, would run
// ntfsresize: the partition holds NTFS and can give that much. True when the disk cannot be read.
bool ShrinkStartsTool(const std::string& path, std::uint32_t number, std::uint64_t desiredMB) {
    Result<OpenTable> open = OpenDiskTable(path, false);
    if (!open) {
        return true;
    }
    std::optional<PartitionInfo> p = open->table->FindByNumber(number);
    if (!p) {
        return false; // the selection fails
    }
    const std::uint64_t sectorSize = open->table->SectorSize();
    if (ShrinkSectors(desiredMB, sectorSize) >= p->sectors) {
        return false; // refused as too big before any tool
    }
    return ClassifyForShrink(open->disk->Fd(), p->start * sectorSize, p->sectors * sectorSize).kind ==
           ShrinkTarget::kNtfs;
}

// Whether partition `number` is in the table of the disk at path; true when the table cannot be read.
bool PartitionExists(const std::string& path, std::uint32_t number) {
    Result<OpenTable> open = OpenDiskTable(path, false);
    return !open || open->table->FindByNumber(number).has_value();
}

const char* const kUsage =
    "\n"
    "Usage: diskpart /s <script>\n"
    "\n"
    "Runs the diskpart commands of the file <script> on the disks numbered by DRUMLIN_DRIVES (or,\n"
    "when it is unset, on the machine's whole-disk block devices), as Microsoft DiskPart runs a\n"
    "script, every change through an undo journal; interrupted runs are rolled back at the next start.\n"
    "\n"
    "Arguments:\n"
    " /s <script>      run the commands of <script>, one a line\n"
    " /?, -h, --help   display this help\n"
    " -V, --version    display version\n"
    "\n"
    "Exit status: 0 no error, 1 fatal exception, 2 bad parameters, 3 the script cannot be opened,\n"
    "4 a service failed, 5 syntax error or no fitting object in focus.\n"
    "\n"
    "For more details see diskpart(8).\n";

// The whole script: from handedDown (the descriptor of the file its writer handed down) when it is
// not -1, else from the file at path. errno's text when it cannot be opened or read, or is not a
// regular file.
Result<std::string> ReadScript(const std::string& path, int handedDown) {
    UniqueFd own;
    if (handedDown < 0) {
        own.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!own) {
            return Fail(platform::posix::ErrnoText(errno));
        }
    }
    const int fd = handedDown >= 0 ? handedDown : own.Get();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return Fail("not a regular file");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const base::Result<std::size_t, platform::posix::IoError> got =
            platform::posix::PreadAll(fd, buffer, sizeof buffer, text.size());
        if (!got) {
            return Fail(got.Message());
        }
        text.append(buffer, *got);
        if (*got < sizeof buffer) {
            break;
        }
    }
    return text;
}

// The table's entry for the partition's type; null for a type the table does not know.
const platform::PartitionType* TypeOf(const PartitionTable& table, const PartitionInfo& p) {
    return table.Style() == TableStyle::kGpt ? platform::FindGptType(p.gptType)
                                             : platform::FindMbrType(p.mbrType);
}

} // namespace

std::optional<int> AnswerCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& diag) {
    const std::string first = args.empty() ? std::string() : args[0];
    if (first == "/?" || first == "-h" || first == "--help") {
        out << kUsage;
        return kExitOk;
    }
    if (first == "-V" || first == "--version") {
        out << base::cli::VersionLine("diskpart", DRUMLIN_VERSION);
        return kExitOk;
    }
    std::string problem;
    if (args.empty()) {
        problem = "option '/s' is required";
    } else if (!platform::EqualsIgnoringAsciiCase(first, "/s")) {
        problem = first.size() > 1 && first[0] == '-'   ? "unrecognized option '" + first + "'"
                  : first.size() > 1 && first[0] == '/' ? "unrecognized argument '" + first + "'"
                                                        : "unexpected argument '" + first + "'";
    } else if (args.size() == 1) {
        problem = "option '" + first + "' requires an argument";
    } else if (args.size() > 2) {
        problem = "unexpected argument '" + args[2] + "'";
    } else {
        return std::nullopt;
    }
    diag << "diskpart: " << platform::Printable(problem) << "\n" << base::cli::TryHelp("diskpart");
    return kExitBadParameters;
}

int RunCommandLine(const std::vector<std::string>& args, Config config, std::ostream& out,
                   std::ostream& diag) {
    if (const std::optional<int> answered = AnswerCommandLine(args, out, diag)) {
        return *answered;
    }
    out << "DiskPart (drumlin) for Linux\n\n";
    // The script its writer handed down is the one carried out, and only while its name still names
    // it: a file put in its place meanwhile is refused before anything is done.
    int handedDown = -1;
    if (config.handedDownScript) {
        const Result<int> handed =
            platform::posix::HandedDownScript(config.handedDownScript->c_str(), args[1]);
        if (!handed) {
            out << "DiskPart was unable to open the script file " << args[1] << ": " << handed.Message()
                << ".\n";
            return kExitScriptUnreadable;
        }
        handedDown = *handed;
    }
    // A journal left by a run that never ended is rolled back before anything else looks at the disk.
    base::Result<platform::posix::TrustedDirectory, platform::posix::DirectoryRefusal> runDir =
        !config.runDir.empty() ? platform::posix::TrustedDirectory::Open(config.runDir, false)
                               : platform::posix::RunDirectory(false);
    bool recovered = false;
    if (runDir) {
        config.runDirectory = std::make_shared<const platform::posix::TrustedDirectory>(std::move(*runDir));
    } else if (!runDir.Reason().missing) {
        out << "DiskPart did not look for journals of interrupted runs: the run directory cannot be used ("
            << runDir.Message() << ").\n";
        recovered = true;
    }
    for (const std::string& drive : config.drives) {
        if (drive.empty() || !config.runDirectory) {
            continue;
        }
        const base::Result<std::string, journal::RollBackFailure> rolledBack = journal::RecoverDrive(
            drive, *config.runDirectory, platform::posix::HeldFdFor(drive, config.heldDriveFds));
        const std::string& line = rolledBack ? *rolledBack : rolledBack.Message();
        if (!line.empty()) {
            out << line << "\n";
            recovered = true;
        }
    }
    if (recovered) {
        out << "\n";
    }
    Result<std::string> text = ReadScript(args[1], handedDown);
    if (!text) {
        out << "DiskPart was unable to open the script file " << args[1] << ": " << text.Message() << "\n";
        return kExitScriptUnreadable;
    }
    config.command = "diskpart /s " + args[1];
    Session session(std::move(config), out, diag);
    return session.RunScript(*text);
}

Session::Session(Config config, std::ostream& out, std::ostream& diag)
    : config_(std::move(config)), out_(out), diag_(diag) {}

int Session::RunScript(std::string_view text) {
    const std::vector<ScriptLine> lines = ParseScript(text);
    const int code = [&] {
        if (Outcome preflight = Preflight(lines); preflight.code != kExitOk) {
            out_ << preflight.message << "\n\n";
            return preflight.code;
        }
        for (const ScriptLine& line : lines) {
            line_ = line.number;
            lineText_ = line.text;
            for (auto& [path, change] : changes_) {
                if (change.journal) {
                    change.journal->NoteCommand(line_, lineText_);
                }
            }
            const ParsedLine& parsed = line.parsed;
            Outcome outcome;
            if (parsed.code != kExitOk) {
                outcome = {parsed.code, parsed.message};
                // A selection that fails leaves nothing in focus, however it fails, so that no later
                // command acts on what was selected before.
                if (parsed.command.verb == Verb::kSelectDisk) {
                    disk_.reset();
                    diskPath_.clear();
                    partition_.reset();
                } else if (parsed.command.verb == Verb::kSelectPartition) {
                    partition_.reset();
                }
            } else if (parsed.command.verb == Verb::kExit) {
                break;
            } else if (parsed.command.verb != Verb::kNone) {
                outcome = Execute(parsed.command);
            }
            if (!outcome.message.empty()) {
                out_ << outcome.message << "\n\n";
            }
            // noerr lets the script go on after a failed command, never after a syntax error.
            if (outcome.code != kExitOk && (parsed.code == kExitSyntax || !parsed.command.noerr)) {
                return outcome.code;
            }
        }
        return static_cast<int>(kExitOk);
    }();
    const bool finished = FinishRun();
    if (code == kExitOk && finished) {
        out_ << "Leaving DiskPart...\n";
    }
    out_.flush();
    return finished ? code : (code != kExitOk ? code : static_cast<int>(kExitServiceFailed));
}

Session::Outcome Session::Preflight(const std::vector<ScriptLine>& lines) {
    DiskFacts facts;
    facts.diskExists = [this](std::uint32_t n) { return DiskExists(n); };
    facts.partitionExists = [this](std::uint32_t n, std::uint32_t partition) {
        return PartitionExists(config_.drives[n], partition);
    };
    facts.shrinkStartsTool = [this](std::uint32_t n, std::uint32_t partition, std::uint64_t desiredMB) {
        return ShrinkStartsTool(config_.drives[n], partition, desiredMB);
    };
    // What is missing, each once, with the first line that needs it.
    struct Missing {
        std::string reason;
        const ScriptLine* line;
    };
    std::vector<Missing> missing;
    const auto note = [&missing](std::string reason, const ScriptLine* line) {
        if (std::none_of(missing.begin(), missing.end(),
                         [&](const Missing& m) { return m.reason == reason; })) {
            missing.push_back({std::move(reason), line});
        }
    };
    // The drives the run may write, in the order it comes to them, with the first line that may.
    std::vector<std::pair<std::string, const ScriptLine*>> written;
    const ScriptLine* firstTool = nullptr;
    for (const CommandNeeds& need : PlanRun(lines, facts)) {
        // A command under noerr may fail without ending the run: what it needs is checked when it
        // runs, and should it be missing then, the command fails, changing nothing, and the run goes
        // on, as with any other failure under noerr.
        if (need.line->parsed.command.noerr) {
            continue;
        }
        if (need.writesDisk) {
            const std::string& path = config_.drives[*need.writesDisk];
            if (std::none_of(written.begin(), written.end(),
                             [&](const auto& w) { return w.first == path; })) {
                written.emplace_back(path, need.line);
                if (const Result<> writable = CheckWritable(path); !writable) {
                    note(writable.Message(), need.line);
                }
            }
        }
        if (need.tool != Tool::kNone) {
            firstTool = firstTool != nullptr ? firstTool : need.line;
            if (FindSystemTool(ToolName(need.tool), config_.toolDirs).empty()) {
                note(NtfsToolNotFound(ToolName(need.tool), config_.toolDirs), need.line);
            }
        }
    }
    if (firstTool != nullptr) {
        if (config_.journal && !layer_) {
            Result<std::unique_ptr<JournalLayer>> layer = JournalLayer::Open();
            if (layer) {
                layer_ = std::move(*layer);
            } else {
                note(layer.Message(), firstTool);
            }
        }
        // A free loop device, opened and given back: nothing is bound to a drive.
        if (Result<std::unique_ptr<LoopDevice>> loop = LoopDevice::Reserve(config_.loopControl); !loop) {
            note(loop.Message(), firstTool);
        }
    }
    // Only with everything else at hand are the drives locked and their journals made.
    for (std::size_t i = 0; missing.empty() && i < written.size(); ++i) {
        if (Result<DriveChange*> change = BeginChange(written[i].first); !change) {
            note(change.Message(), written[i].second);
        }
    }
    if (missing.empty()) {
        return {};
    }
    std::string message;
    for (const Missing& m : missing) {
        message += Failed(Sentence(m.reason) + " Nothing was changed.") + "\nLine " +
                   std::to_string(m.line->number) +
                   " of the script needs it: " + platform::Printable(m.line->text) + "\n\n";
    }
    message += "DiskPart carried out none of the script's commands: before the first of them it checks that "
               "everything they need is there.";
    return {kExitServiceFailed, message};
}

bool Session::DiskExists(std::uint32_t n) const {
    struct stat st {};
    return n < config_.drives.size() && !config_.drives[n].empty() &&
           stat(config_.drives[n].c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

Result<DriveChange*> Session::BeginChange(const std::string& path) {
    auto found = changes_.find(path);
    if (found != changes_.end()) {
        return &found->second;
    }
    DriveChange change;
    base::Result<platform::posix::DriveLock, platform::posix::LockFailure> lock =
        platform::posix::DriveLock::Take(path, platform::posix::HeldFdFor(path, config_.heldDriveFds));
    if (!lock) {
        return Fail(lock.Message());
    }
    change.lock = std::move(*lock);
    if (config_.journal) {
        if (!config_.runDirectory) {
            const bool named = !config_.runDir.empty() || platform::posix::RunDirectoryConfigured();
            base::Result<platform::posix::TrustedDirectory, platform::posix::DirectoryRefusal> dir =
                !config_.runDir.empty() ? platform::posix::TrustedDirectory::Open(config_.runDir, true)
                                        : platform::posix::RunDirectory(true);
            if (!dir) {
                return Fail((named ? "The run directory DRUMLIN_RUNDIR cannot be used for the journal: "
                                   : "DiskPart's private directory cannot be used for the journal: ") +
                            dir.Message() + ".");
            }
            config_.runDirectory = std::make_shared<const platform::posix::TrustedDirectory>(std::move(*dir));
        }
        Result<std::unique_ptr<journal::Writer>> writer =
            journal::Writer::Create(*config_.runDirectory, path, config_.command);
        if (!writer) {
            return writer.Reason();
        }
        change.journal = std::move(*writer);
        change.journal->NoteCommand(line_, lineText_);
    }
    return &changes_.emplace(path, std::move(change)).first->second;
}

Result<> Session::WriteTable(DriveChange& change, PartitionTable& table, Result<> edit) {
    if (!edit) {
        return edit;
    }
    if (change.journal) {
        if (Result<> saved = change.journal->ProtectTable(); !saved) {
            return saved;
        }
    }
    Result<> written = table.Write();
    if (written && !table.Mending().empty()) {
        diag_ << table.Mending() << "\n";
    }
    return written;
}

Result<PartitionDevice> Session::DeviceFor(DriveChange& change, int driveFd, std::uint64_t offset,
                                           std::uint64_t size) {
    if (change.journal && !layer_) {
        Result<std::unique_ptr<JournalLayer>> layer = JournalLayer::Open();
        if (!layer) {
            return Fail(layer.Message());
        }
        layer_ = std::move(*layer);
    }
    return PartitionDevice(config_.loopControl, driveFd, offset, size, change.journal.get(),
                           change.journal ? layer_.get() : nullptr);
}

bool Session::FinishRun() {
    bool finished = true;
    for (auto& [path, change] : changes_) {
        if (!change.journal) {
            continue;
        }
        if (const Result<> completed = change.journal->Complete(); !completed) {
            out_ << Failed(completed.Message()) << "\n\n";
            finished = false;
        }
    }
    changes_.clear();
    return finished;
}

Session::Outcome Session::Execute(const Command& command) {
    switch (command.verb) {
    case Verb::kSelectDisk:
        return SelectDisk(command);
    case Verb::kSelectPartition:
        return SelectPartition(command);
    case Verb::kSetId:
        return SetId(command);
    case Verb::kGptAttributes:
        return SetGptAttributes(command);
    case Verb::kShrink:
        return Shrink(command);
    case Verb::kCreatePrimary:
        return CreatePrimary();
    case Verb::kFormat:
        return Format(command);
    case Verb::kAssign:
        return Assign();
    default:
        return {};
    }
}

Session::Outcome Session::SelectDisk(const Command& command) {
    if (!command.hasNumber) {
        if (!disk_) {
            return {kExitOk, "There is no disk selected."};
        }
        return {kExitOk, "Disk " + std::to_string(*disk_) + " is now the selected disk."};
    }
    // A failed selection leaves nothing in focus, so that no later command acts on the disk before.
    disk_.reset();
    diskPath_.clear();
    partition_.reset();
    const std::uint32_t n = command.number;
    if (!DiskExists(n)) {
        return {kExitBadParameters, "The disk you specified is not valid.\n\nThere is no disk selected."};
    }
    disk_ = n;
    diskPath_ = config_.drives[n];
    return {kExitOk, "Disk " + std::to_string(n) + " is now the selected disk."};
}

Session::Outcome Session::SelectPartition(const Command& command) {
    if (!disk_) {
        return {kExitSyntax,
                "There is no disk selected to set the partition.\nPlease select a disk and try again."};
    }
    if (!command.hasNumber) {
        if (!partition_) {
            return {kExitOk, "There is no partition selected."};
        }
        return {kExitOk, "Partition " + std::to_string(*partition_) + " is now the selected partition."};
    }
    partition_.reset();
    Result<OpenTable> open = OpenDiskTable(diskPath_, false);
    if (!open) {
        return {kExitServiceFailed, Failed(open.Message())};
    }
    if (!open->table->FindByNumber(command.number)) {
        return {kExitBadParameters, "The partition you specified is not valid.\nPlease choose a valid "
                                    "partition.\n\nThere is no partition selected."};
    }
    partition_ = command.number;
    return {kExitOk, "Partition " + std::to_string(command.number) + " is now the selected partition."};
}

bool Session::HasPartitionFocus() const {
    return disk_ && partition_;
}

Session::Outcome Session::SetId(const Command& command) {
    if (!HasPartitionFocus()) {
        return {kExitSyntax, kNoPartition};
    }
    Result<DriveChange*> change = BeginChange(diskPath_);
    if (!change) {
        return {kExitServiceFailed, ChangedNothing(change.Message())};
    }
    Result<OpenPartition> opened = OpenForPartition(diskPath_, *partition_);
    if (!opened) {
        return {kExitServiceFailed, opened.Message()};
    }
    PartitionTable& table = *opened->open.table;
    const PartitionInfo& p = opened->partition;
    bool gpt = table.Style() == TableStyle::kGpt;
    if (gpt != command.id.isGuid) {
        return {kExitBadParameters,
                gpt ? "The specified type is not in the correct format: a GPT disk takes a GUID."
                    : "The specified type is not in the correct format: an MBR disk takes a "
                      "type byte in hexadecimal."};
    }
    if (const platform::PartitionType* type = TypeOf(table, p); type && type->diskpartRefusesRetype) {
        return {kExitSyntax, "The type of a Microsoft Reserved partition cannot be changed."};
    }
    const Result<> set = WriteTable(**change, table,
                                    gpt ? table.SetGptType(p.slot, command.id.guid)
                                        : table.SetMbrType(p.slot, command.id.byte));
    if (!set) {
        return {kExitServiceFailed, Failed(set.Message())};
    }
    return {kExitOk, "DiskPart successfully set the partition ID."};
}

Session::Outcome Session::SetGptAttributes(const Command& command) {
    if (!HasPartitionFocus()) {
        return {kExitSyntax, kNoPartition};
    }
    Result<DriveChange*> change = BeginChange(diskPath_);
    if (!change) {
        return {kExitServiceFailed, ChangedNothing(change.Message())};
    }
    Result<OpenTable> open = OpenDiskTable(diskPath_);
    if (!open) {
        return {kExitServiceFailed, Failed(open.Message())};
    }
    PartitionTable& table = *open->table;
    if (table.Style() != TableStyle::kGpt) {
        return {kExitSyntax,
                "The selected disk is not a GPT disk: GPT attributes apply to GPT partitions only."};
    }
    std::optional<PartitionInfo> p = table.FindByNumber(*partition_);
    if (!p) {
        return {kExitServiceFailed, Failed("The selected partition no longer exists.")};
    }
    const Result<> set = WriteTable(**change, table, table.SetGptAttributes(p->slot, command.attributes));
    if (!set) {
        return {kExitServiceFailed, Failed(set.Message())};
    }
    return {kExitOk, "DiskPart successfully assigned the attributes to the selected GPT partition."};
}

Session::Outcome Session::Shrink(const Command& command) {
    if (!HasPartitionFocus()) {
        return {kExitSyntax, kNoPartition};
    }
    Result<DriveChange*> change = BeginChange(diskPath_);
    if (!change) {
        return {kExitServiceFailed, ChangedNothing(change.Message())};
    }
    Result<OpenPartition> opened = OpenForPartition(diskPath_, *partition_);
    if (!opened) {
        return {kExitServiceFailed, opened.Message()};
    }
    DiskFile& disk = *opened->open.disk;
    PartitionTable& table = *opened->open.table;
    const PartitionInfo& p = opened->partition;
    if (const platform::PartitionType* type = TypeOf(table, p); type && type->diskpartRefusesShrink) {
        return {kExitSyntax, "The selected partition cannot be shrunk: shrink does not work on EFI system, "
                             "recovery or OEM partitions."};
    }
    std::uint64_t sectorSize = table.SectorSize();
    std::uint64_t giveSectors = ShrinkSectors(command.desiredMB, sectorSize);
    if (giveSectors >= p.sectors) {
        return {kExitServiceFailed, Failed(kTooBig)};
    }
    std::uint64_t oldBytes = p.sectors * sectorSize;
    std::uint64_t newSectors = p.sectors - giveSectors;
    std::uint64_t newBytes = newSectors * sectorSize;

    const ShrinkTarget target = ClassifyForShrink(disk.Fd(), p.start * sectorSize, oldBytes);
    if (target.kind == ShrinkTarget::kRefused) {
        return {kExitServiceFailed, Failed("The volume cannot be shrunk because its file system (" +
                                           target.found + ") does not support it.")};
    }
    const bool ntfs = target.kind == ShrinkTarget::kNtfs;
    // The table change is made (in memory) before the volume is touched, so that the volume shrinks
    // only when the table is known to take the new size.
    if (Result<> resized = table.Resize(p.slot, newSectors); !resized) {
        return {kExitServiceFailed, Failed(resized.Message())};
    }

    std::optional<PartitionDevice> device;
    std::optional<NtfsTools> tools;
    if (ntfs) {
        Result<PartitionDevice> made = DeviceFor(**change, disk.Fd(), p.start * sectorSize, oldBytes);
        if (!made) {
            return {kExitServiceFailed, ChangedNothing(made.Message())};
        }
        device.emplace(std::move(*made));
        tools.emplace(config_.toolDirs, *device);
        Result<NtfsLimits> limits = tools->Limits();
        if (!limits) {
            diag_ << tools->LastOutput();
            return {kExitServiceFailed, ChangedNothing(limits.Message())};
        }
        if (newBytes < limits->smallestBytes) {
            return {kExitServiceFailed, Failed(kTooBig)};
        }
        if (Result<> shrunk = tools->Resize(newBytes, false); !shrunk) {
            diag_ << tools->LastOutput();
            return {kExitServiceFailed, Failed(shrunk.Message())};
        }
    }

    Result<> written = Fail("The partition table cannot be written.");
    if (!config_.beforeShrinkWrite || config_.beforeShrinkWrite()) {
        written = WriteTable(**change, table, Result<>());
    }
    if (!written) {
        std::string error = written.Message();
        if (tools) {
            if (Result<> grown = tools->Resize(oldBytes, true); !grown) {
                diag_ << tools->LastOutput();
                return {kExitServiceFailed,
                        Failed(error + " The volume has been shrunk to " + std::to_string(newBytes) +
                               " bytes and could not be grown back (" + grown.Message() +
                               "); the partition keeps its size.")};
            }
            error += " The volume has been grown back to fill its partition.";
        }
        return {kExitServiceFailed, Failed(error)};
    }
    return {kExitOk,
            "DiskPart successfully shrunk the volume by: " + std::to_string(command.desiredMB) + " MB"};
}

Session::Outcome Session::CreatePrimary() {
    if (!disk_) {
        return {kExitSyntax, "There is no disk selected.\nPlease select a disk and try again."};
    }
    Result<DriveChange*> change = BeginChange(diskPath_);
    if (!change) {
        return {kExitServiceFailed, ChangedNothing(change.Message())};
    }
    Result<OpenTable> open = OpenDiskTable(diskPath_);
    if (!open) {
        return {kExitServiceFailed, Failed(open.Message())};
    }
    PartitionTable& table = *open->table;
    std::optional<Extent> extent = table.LargestFreeExtent();
    if (!extent) {
        return {kExitServiceFailed,
                Failed("There is not enough usable free space on the disk to create a partition.")};
    }
    Result<std::size_t> slot = table.AddPrimary(*extent);
    if (!slot) {
        return {kExitServiceFailed, Failed(slot.Message())};
    }
    if (Result<> written = WriteTable(**change, table, Result<>()); !written) {
        return {kExitServiceFailed, Failed(written.Message())};
    }
    std::optional<PartitionInfo> created = table.FindBySlot(*slot);
    partition_ = created ? std::optional<std::uint32_t>(created->number) : std::nullopt;
    return {kExitOk, "DiskPart succeeded in creating the specified partition."};
}

Session::Outcome Session::Format(const Command& command) {
    if (!HasPartitionFocus()) {
        return {kExitSyntax, "There is no volume selected.\nPlease select a volume and try again."};
    }
    Result<DriveChange*> change = BeginChange(diskPath_);
    if (!change) {
        return {kExitServiceFailed, ChangedNothing(change.Message())};
    }
    Result<OpenPartition> opened = OpenForPartition(diskPath_, *partition_);
    if (!opened) {
        return {kExitServiceFailed, opened.Message()};
    }
    DiskFile& disk = *opened->open.disk;
    PartitionTable& table = *opened->open.table;
    const PartitionInfo& p = opened->partition;
    std::uint64_t sectorSize = table.SectorSize();
    {
        Result<PartitionDevice> device =
            DeviceFor(**change, disk.Fd(), p.start * sectorSize, p.sectors * sectorSize);
        if (!device) {
            return {kExitServiceFailed, ChangedNothing(device.Message())};
        }
        NtfsTools tools(config_.toolDirs, *device);
        if (Result<> formatted = tools.Format(p.start, sectorSize, command.label, command.quick);
            !formatted) {
            diag_ << tools.LastOutput();
            return {kExitServiceFailed, Failed(formatted.Message())};
        }
    }
    if (table.Style() == TableStyle::kMbr && p.mbrType != platform::kMbrNtfs) {
        const Result<> set = WriteTable(**change, table, table.SetMbrType(p.slot, platform::kMbrNtfs));
        if (!set) {
            return {kExitServiceFailed,
                    Failed("The volume was formatted, but its partition type could not be set to "
                           "0x07: " +
                           set.Message())};
        }
    }
    return {kExitOk, "  100 percent completed\n\nDiskPart successfully formatted the volume."};
}

Session::Outcome Session::Assign() {
    if (!HasPartitionFocus()) {
        return {kExitSyntax, "There is no volume selected.\nPlease select a volume and try again."};
    }
    // Linux has no drive letters: there is nothing to assign, and nothing to refuse.
    return {kExitOk, "DiskPart successfully assigned the drive letter or mount point."};
}

} // namespace diskpart
