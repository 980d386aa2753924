#include "tools/diskpart/Volume.h"

#include "tools/diskpart/Process.h"

#include <blkid/blkid.h>

#include <optional>

namespace diskpart {
namespace {

// The tools get a fixed environment of their own: English messages that the parsing below reads,
// UTF-8 for labels, and nothing else of ours.
const std::vector<std::string> kToolEnvironment = {"LC_ALL=C.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The number that follows marker in text, as ntfsresize prints it ("... at 85245952 bytes").
std::optional<std::uint64_t> NumberAfter(const std::string& text, const std::string& marker) {
    std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t i = at + marker.size();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return value;
}

// The lines of a tool's output that say what went wrong.
std::string ErrorLines(const std::string& output) {
    std::string picked;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = output.substr(start, end - start);
        if (line.find("rror") != std::string::npos || line.find("chkdsk") != std::string::npos) {
            picked += (picked.empty() ? "" : " ") + line;
        }
        start = end + 1;
    }
    return picked;
}

} // namespace

std::string ProbeFileSystem(int fd, std::uint64_t offset, std::uint64_t size) {
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return "?";
    }
    std::string type = "?";
    if (blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(offset),
                               static_cast<blkid_loff_t>(size)) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(probe, 0);
        int rc = blkid_do_safeprobe(probe);
        const char* value = nullptr;
        if (rc == 1) {
            type.clear();
        } else if (rc == 0 && blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 &&
                   value != nullptr) {
            type = value;
        }
    }
    blkid_free_probe(probe);
    return type;
}

std::string NtfsToolNotFound(const std::string& tool, const std::vector<std::string>& dirs) {
    std::string where;
    for (const std::string& dir : dirs) {
        where += (where.empty() ? "" : ", ") + dir;
    }
    return tool + " (ntfs-3g) was not found: DiskPart runs it only from " +
           (where.empty() ? "no folder" : where) + ", as a program owned by root that no one else may write.";
}

Result<std::string> NtfsTools::Run(const char* tool, const std::vector<std::string>& args,
                                   const std::string& input) const {
    std::string program = FindSystemTool(tool, dirs_);
    if (program.empty()) {
        return Fail(NtfsToolNotFound(tool, dirs_));
    }
    Result<ProcessResult> ran = device_.Run(program, args, kToolEnvironment, input);
    if (!ran) {
        lastOutput_.clear();
        return Fail(ran.Message());
    }
    ProcessResult& result = *ran;
    lastOutput_ = result.output;
    if (!result.started) {
        return Fail("Cannot start " + program + ".");
    }
    if (!result.exited || result.exitCode != 0) {
        std::string reason = ErrorLines(result.output);
        return Fail(program + " failed" +
                    (result.exited ? " with code " + std::to_string(result.exitCode) : "") +
                    (reason.empty() ? "." : ": " + reason));
    }
    return std::move(result.output);
}

Result<NtfsLimits> NtfsTools::Limits() const {
    Result<std::string> output = Run("ntfsresize", {"--info", "--no-progress-bar", kDeviceArgument}, "");
    if (!output) {
        return Fail(output.Message());
    }
    std::optional<std::uint64_t> volume = NumberAfter(*output, "Current volume size: ");
    std::optional<std::uint64_t> smallest = NumberAfter(*output, "You might resize at ");
    if (!volume || !smallest) {
        return Fail("ntfsresize did not report how far the volume can shrink.");
    }
    NtfsLimits limits;
    limits.volumeBytes = *volume;
    limits.smallestBytes = *smallest;
    return limits;
}

Result<> NtfsTools::Resize(std::uint64_t bytes, bool force) const {
    std::vector<std::string> args = {"--no-progress-bar", "--size", std::to_string(bytes)};
    if (force) {
        args.push_back("--force");
    }
    args.push_back(kDeviceArgument);
    // ntfsresize asks before it writes; the answer is given up front.
    Result<std::string> output = Run("ntfsresize", args, "y\n");
    return output ? Result<>() : Fail(output.Message());
}

Result<> NtfsTools::Format(std::uint64_t startSector, std::uint64_t sectorSize, const std::string& label,
                           bool quick) const {
    // The geometry that Windows records on fixed disks; the loop device has none of its own.
    std::vector<std::string> args = {"--partition-start",
                                     std::to_string(startSector),
                                     "--sector-size",
                                     std::to_string(sectorSize),
                                     "--heads",
                                     "255",
                                     "--sectors-per-track",
                                     "63",
                                     "--label",
                                     label};
    if (quick) {
        args.push_back("--quick");
    }
    args.push_back(kDeviceArgument);
    Result<std::string> output = Run("mkntfs", args, "");
    return output ? Result<>() : Fail(output.Message());
}

} // namespace diskpart
