#include "tools/diskpart/Session.h"

#include "platform/text.h"
#include "tools/diskpart/LoopDevice.h"
#include "tools/diskpart/PartitionTable.h"
#include "tools/diskpart/ShrinkRule.h"
#include "tools/diskpart/Volume.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace diskpart {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Partitions that diskpart's shrink does not work on: EFI system and recovery partitions, and on
// MBR disks the OEM partitions that diskpart recognises.
constexpr GUID kEfiSystemType = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr GUID kRecoveryType = {0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
constexpr GUID kMsftReservedType = {
    0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
constexpr std::array<std::uint8_t, 7> kNoShrinkMbrTypes = {0xEF, 0x27, 0x12, 0x84, 0xDE, 0xFE, 0xA0};
// The type Windows gives an MBR partition that it formats with NTFS.
constexpr std::uint8_t kMbrNtfsType = 0x07;

const char* const kNoPartition = "There is no partition selected.\nPlease select a partition and try again.";
const char* const kTooBig = "The specified shrink size is too big and will cause the volume to be smaller "
                            "than the minimum volume size.";

// A service failure: the command was well formed and had its object, but could not be done.
std::string Failed(const std::string& reason) {
    return "DiskPart has encountered an error: " + reason;
}

// The selected disk and its table, opened for one command.
struct OpenTable {
    std::unique_ptr<DiskFile> disk;
    std::unique_ptr<PartitionTable> table;
};

bool OpenForEdit(const std::string& path, OpenTable& open, std::string& error) {
    open.disk = DiskFile::Open(path, true, error);
    if (!open.disk) {
        return false;
    }
    open.table = PartitionTable::Open(*open.disk, error);
    return open.table != nullptr;
}

// Opens the table of the disk at path for editing and finds partition `number` in it; the message
// of the service failure to report when either cannot be done.
std::optional<std::string> OpenPartition(const std::string& path, std::uint32_t number, OpenTable& open,
                                         std::optional<PartitionInfo>& partition) {
    std::string error;
    if (!OpenForEdit(path, open, error)) {
        return Failed(error);
    }
    partition = open.table->FindByNumber(number);
    if (!partition) {
        return Failed("The selected partition no longer exists.");
    }
    return std::nullopt;
}

const char* const kUsage =
    "Usage: diskpart /s SCRIPT\n"
    "Runs the diskpart commands of the file SCRIPT on the disks numbered by DRUMLIN_DRIVES\n"
    "(or, when it is unset, on the machine's whole-disk block devices).\n";

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// The whole script file; false (with errno's text) when it cannot be opened or read, or is not a
// regular file.
bool ReadScript(const std::string& path, std::string& text, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a regular file";
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

} // namespace

int RunCommandLine(const std::vector<std::string>& args, Config config, std::ostream& out,
                   std::ostream& diag) {
    if (args.size() == 1 && args[0] == "/?") {
        out << kUsage;
        return kExitOk;
    }
    if (args.size() != 2 || !EqualsNoCase(args[0], "/s")) {
        diag << kUsage;
        return kExitBadParameters;
    }
    std::string text;
    std::string error;
    if (!ReadScript(args[1], text, error)) {
        out << "DiskPart was unable to open the script file " << args[1] << ": " << error << "\n";
        return kExitScriptUnreadable;
    }
    out << "DiskPart (drumlin) for Linux\n\n";
    Session session(std::move(config), out, diag);
    return session.RunScript(text);
}

Session::Session(Config config, std::ostream& out, std::ostream& diag)
    : config_(std::move(config)), out_(out), diag_(diag) {}

int Session::RunScript(std::string_view text) {
    for (std::string_view line : SplitLines(text)) {
        ParsedLine parsed = ParseLine(line);
        Outcome outcome;
        if (parsed.code != kExitOk) {
            outcome = {parsed.code, parsed.message};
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
            out_.flush();
            return outcome.code;
        }
    }
    out_ << "Leaving DiskPart...\n";
    out_.flush();
    return kExitOk;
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
    std::uint32_t n = command.number;
    struct stat st {};
    if (n >= config_.drives.size() || config_.drives[n].empty() ||
        stat(config_.drives[n].c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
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
    std::string error;
    std::unique_ptr<DiskFile> disk = DiskFile::Open(diskPath_, false, error);
    std::unique_ptr<PartitionTable> table = disk ? PartitionTable::Open(*disk, error) : nullptr;
    if (!table) {
        return {kExitServiceFailed, Failed(error)};
    }
    if (!table->FindByNumber(command.number)) {
        return {kExitBadParameters, "The partition you specified is not valid.\nPlease choose a valid "
                                    "partition.\n\nThere is no partition selected."};
    }
    partition_ = command.number;
    return {kExitOk, "Partition " + std::to_string(command.number) + " is now the selected partition."};
}

std::optional<Session::Outcome> Session::RequirePartition() const {
    if (!disk_ || !partition_) {
        return Outcome{kExitSyntax, kNoPartition};
    }
    return std::nullopt;
}

Session::Outcome Session::SetId(const Command& command) {
    if (auto refused = RequirePartition()) {
        return *refused;
    }
    OpenTable open;
    std::optional<PartitionInfo> p;
    if (auto failure = OpenPartition(diskPath_, *partition_, open, p)) {
        return {kExitServiceFailed, *failure};
    }
    std::string error;
    bool gpt = open.table->Style() == TableStyle::kGpt;
    if (gpt != command.id.isGuid) {
        return {kExitBadParameters,
                gpt ? "The specified type is not in the correct format: a GPT disk takes a GUID."
                    : "The specified type is not in the correct format: an MBR disk takes a "
                      "type byte in hexadecimal."};
    }
    if (gpt && platform::SameGuid(p->gptType, kMsftReservedType)) {
        return {kExitSyntax, "The type of a Microsoft Reserved partition cannot be changed."};
    }
    bool set = gpt ? open.table->SetGptType(p->slot, command.id.guid, error)
                   : open.table->SetMbrType(p->slot, command.id.byte, error);
    if (!set || !open.table->Write(error)) {
        return {kExitServiceFailed, Failed(error)};
    }
    return {kExitOk, "DiskPart successfully set the partition ID."};
}

Session::Outcome Session::SetGptAttributes(const Command& command) {
    if (auto refused = RequirePartition()) {
        return *refused;
    }
    OpenTable open;
    std::string error;
    if (!OpenForEdit(diskPath_, open, error)) {
        return {kExitServiceFailed, Failed(error)};
    }
    if (open.table->Style() != TableStyle::kGpt) {
        return {kExitSyntax,
                "The selected disk is not a GPT disk: GPT attributes apply to GPT partitions only."};
    }
    std::optional<PartitionInfo> p = open.table->FindByNumber(*partition_);
    if (!p) {
        return {kExitServiceFailed, Failed("The selected partition no longer exists.")};
    }
    if (!open.table->SetGptAttributes(p->slot, command.attributes, error) || !open.table->Write(error)) {
        return {kExitServiceFailed, Failed(error)};
    }
    return {kExitOk, "DiskPart successfully assigned the attributes to the selected GPT partition."};
}

Session::Outcome Session::Shrink(const Command& command) {
    if (auto refused = RequirePartition()) {
        return *refused;
    }
    OpenTable open;
    std::optional<PartitionInfo> p;
    if (auto failure = OpenPartition(diskPath_, *partition_, open, p)) {
        return {kExitServiceFailed, *failure};
    }
    std::string error;
    bool gpt = open.table->Style() == TableStyle::kGpt;
    bool refusedType = false;
    if (gpt) {
        refusedType =
            platform::SameGuid(p->gptType, kEfiSystemType) || platform::SameGuid(p->gptType, kRecoveryType);
    } else {
        for (std::uint8_t t : kNoShrinkMbrTypes) {
            refusedType = refusedType || p->mbrType == t;
        }
    }
    if (refusedType) {
        return {kExitSyntax, "The selected partition cannot be shrunk: shrink does not work on EFI system, "
                             "recovery or OEM partitions."};
    }
    std::uint64_t sectorSize = open.table->SectorSize();
    std::uint64_t giveSectors = command.desiredMB * (kMiB / sectorSize);
    if (giveSectors >= p->sectors) {
        return {kExitServiceFailed, Failed(kTooBig)};
    }
    std::uint64_t oldBytes = p->sectors * sectorSize;
    std::uint64_t newSectors = p->sectors - giveSectors;
    std::uint64_t newBytes = newSectors * sectorSize;

    const ShrinkTarget target = ClassifyForShrink(open.disk->Fd(), p->start * sectorSize, oldBytes);
    if (target.kind == ShrinkTarget::kRefused) {
        return {kExitServiceFailed, Failed("The volume cannot be shrunk because its file system (" +
                                           target.found + ") does not support it.")};
    }
    const std::string fileSystem = target.kind == ShrinkTarget::kNtfs ? "ntfs" : "";
    // The table change is made (in memory) before the volume is touched, so that the volume shrinks
    // only when the table is known to take the new size.
    if (!open.table->Resize(p->slot, newSectors, error)) {
        return {kExitServiceFailed, Failed(error)};
    }

    NtfsTools tools(config_.toolDirs);
    std::unique_ptr<LoopDevice> loop;
    if (fileSystem == "ntfs") {
        loop =
            LoopDevice::Attach(config_.loopControl, open.disk->Fd(), p->start * sectorSize, oldBytes, error);
        if (!loop) {
            return {kExitServiceFailed, Failed(error + " Nothing was changed.")};
        }
        NtfsLimits limits;
        if (!tools.Limits(loop->Path(), limits, error)) {
            diag_ << tools.LastOutput();
            return {kExitServiceFailed, Failed(error + " Nothing was changed.")};
        }
        if (newBytes < limits.smallestBytes) {
            return {kExitServiceFailed, Failed(kTooBig)};
        }
        if (!tools.Resize(loop->Path(), newBytes, false, error)) {
            diag_ << tools.LastOutput();
            return {kExitServiceFailed, Failed(error)};
        }
    }

    bool writable = !config_.beforeShrinkWrite || config_.beforeShrinkWrite();
    if (!writable || !open.table->Write(error)) {
        if (!writable) {
            error = "The partition table cannot be written.";
        }
        if (loop) {
            std::string growError;
            if (!tools.Resize(loop->Path(), oldBytes, true, growError)) {
                diag_ << tools.LastOutput();
                return {kExitServiceFailed,
                        Failed(error + " The volume has been shrunk to " + std::to_string(newBytes) +
                               " bytes and could not be grown back (" + growError +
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
    OpenTable open;
    std::string error;
    if (!OpenForEdit(diskPath_, open, error)) {
        return {kExitServiceFailed, Failed(error)};
    }
    std::optional<Extent> extent = open.table->LargestFreeExtent();
    if (!extent) {
        return {kExitServiceFailed,
                Failed("There is not enough usable free space on the disk to create a partition.")};
    }
    std::optional<std::size_t> slot = open.table->AddPrimary(*extent, error);
    if (!slot || !open.table->Write(error)) {
        return {kExitServiceFailed, Failed(error)};
    }
    std::optional<PartitionInfo> created = open.table->FindBySlot(*slot);
    partition_ = created ? std::optional<std::uint32_t>(created->number) : std::nullopt;
    return {kExitOk, "DiskPart succeeded in creating the specified partition."};
}

Session::Outcome Session::Format(const Command& command) {
    if (auto refused = RequirePartition()) {
        return {refused->code, "There is no volume selected.\nPlease select a volume and try again."};
    }
    OpenTable open;
    std::optional<PartitionInfo> p;
    if (auto failure = OpenPartition(diskPath_, *partition_, open, p)) {
        return {kExitServiceFailed, *failure};
    }
    std::string error;
    std::uint64_t sectorSize = open.table->SectorSize();
    {
        std::unique_ptr<LoopDevice> loop = LoopDevice::Attach(
            config_.loopControl, open.disk->Fd(), p->start * sectorSize, p->sectors * sectorSize, error);
        if (!loop) {
            return {kExitServiceFailed, Failed(error + " Nothing was changed.")};
        }
        NtfsTools tools(config_.toolDirs);
        if (!tools.Format(loop->Path(), p->start, sectorSize, command.label, command.quick, error)) {
            diag_ << tools.LastOutput();
            return {kExitServiceFailed, Failed(error)};
        }
    }
    if (open.table->Style() == TableStyle::kMbr && p->mbrType != kMbrNtfsType) {
        if (!open.table->SetMbrType(p->slot, kMbrNtfsType, error) || !open.table->Write(error)) {
            return {kExitServiceFailed,
                    Failed("The volume was formatted, but its partition type could not be set to "
                           "0x07: " +
                           error)};
        }
    }
    return {kExitOk, "  100 percent completed\n\nDiskPart successfully formatted the volume."};
}

Session::Outcome Session::Assign() {
    if (!disk_ || !partition_) {
        return {kExitSyntax, "There is no volume selected.\nPlease select a volume and try again."};
    }
    // Linux has no drive letters: there is nothing to assign, and nothing to refuse.
    return {kExitOk, "DiskPart successfully assigned the drive letter or mount point."};
}

} // namespace diskpart
