#include "tools/list/CaptureOptions.h"

#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/text.h"
#include "tools/list/CommandLine.h"
#include "tools/list/Lister.h"

#include <optional>

namespace lister {

namespace {

int Replay(const platform::capture::Capture& capture, const ListerOptions& options, std::ostream& out,
           std::ostream& err) {
    platform::capture::ReplayDisk replay(capture);
    ReplayDriveNames names(replay);
    return ListDrives(options, replay, names, out, err);
}

} // namespace

std::int32_t ReplayDriveNames::DiskCount() {
    return disk_.DiskCount();
}

std::string ReplayDriveNames::PathOf(std::int32_t disk) {
    return disk_.PathOf(disk);
}

base::Result<DrivePresence> ReplayDriveNames::Probe(std::int32_t disk) {
    if (disk_.PathOf(disk).empty()) {
        return DrivePresence::kAbsent;
    }
    return ProbeFromReason(disk_.OpenProblem(disk));
}

const char* ReplayDriveNames::Help() const {
    return "Drives: those of the capture.\n";
}

std::optional<std::string> OpenFailureForCapture(DriveNames& names, std::int32_t disk) {
    const base::Result<DrivePresence> presence = names.Probe(disk);
    if (!presence) {
        return presence.Message();
    }
    return *presence == DrivePresence::kAbsent ? std::nullopt : std::optional<std::string>("");
}

int ListWithCapture(const ListerOptions& options, platform::DiskApi& disk, DriveNames& names,
                    std::ostream& out, std::ostream& err) {
    if (options.replay) {
        const base::Result<platform::capture::Capture> capture =
            platform::capture::LoadCapture(*options.replay);
        if (!capture) {
            err << kProgram << ": " << platform::Printable(*options.replay) << ": "
                << platform::Printable(capture.Message()) << "\n";
            return 2;
        }
        return Replay(*capture, options, out, err);
    }
    const platform::capture::Capture capture = platform::capture::TakeCapture(
        disk, names.DiskCount(), [&](std::int32_t n) { return names.PathOf(n); },
        [&](std::int32_t n) { return OpenFailureForCapture(names, n); });
    if (const base::Result<> written =
            platform::capture::WriteNewFile(*options.capture, platform::capture::ToJson(capture));
        !written) {
        err << kProgram << ": " << platform::Printable(*options.capture) << ": " << written.Message() << "\n";
        return 1;
    }
    return Replay(capture, options, out, err);
}

} // namespace lister
