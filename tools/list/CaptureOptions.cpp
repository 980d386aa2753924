#include "tools/list/CaptureOptions.h"

#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/text.h"
#include "tools/list/Lister.h"

#include <optional>

namespace lister {

namespace {

class ReplayDriveNames final : public DriveNames {
  public:
    explicit ReplayDriveNames(platform::capture::ReplayDisk& disk) : disk_(disk) {}
    std::int32_t DiskCount() override { return disk_.DiskCount(); }
    std::string PathOf(std::int32_t disk) override { return disk_.PathOf(disk); }
    std::optional<std::string> OpenFailure(std::int32_t disk) override {
        if (disk_.PathOf(disk).empty()) {
            return std::nullopt;
        }
        return disk_.OpenProblem(disk);
    }
    const char* Help() const override { return "Drives: those of the capture.\n"; }

  private:
    platform::capture::ReplayDisk& disk_;
};

int Replay(const platform::capture::Capture& capture, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
    platform::capture::ReplayDisk replay(capture);
    ReplayDriveNames names(replay);
    return RunLister(args, replay, names, out, err);
}

} // namespace

int RunListerWithCaptures(const std::vector<std::string>& args, platform::DiskApi& disk, DriveNames& names,
                          std::ostream& out, std::ostream& err) {
    std::vector<std::string> rest;
    std::optional<std::string> capturePath;
    std::optional<std::string> replayPath;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<std::string>* target = a == "--capture"  ? &capturePath
                                             : a == "--replay" ? &replayPath
                                                               : nullptr;
        if (target == nullptr) {
            rest.push_back(a);
            continue;
        }
        if (target->has_value() || i + 1 == args.size() || args[i + 1].empty()) {
            err << "drumlin-list: " << a << " takes one file name, once\n";
            return 2;
        }
        *target = args[++i];
    }
    if (capturePath && replayPath) {
        err << "drumlin-list: --capture and --replay do not go together\n";
        return 2;
    }
    if (replayPath) {
        const base::Result<platform::capture::Capture> capture = platform::capture::LoadCapture(*replayPath);
        if (!capture) {
            err << "drumlin-list: " << platform::Printable(*replayPath) << ": "
                << platform::Printable(capture.Message()) << "\n";
            return 1;
        }
        return Replay(*capture, rest, out, err);
    }
    if (capturePath) {
        const platform::capture::Capture capture = platform::capture::TakeCapture(
            disk, names.DiskCount(), [&](std::int32_t n) { return names.PathOf(n); },
            [&](std::int32_t n) { return names.OpenFailure(n); });
        if (const base::Result<> written =
                platform::capture::WriteNewFile(*capturePath, platform::capture::ToJson(capture));
            !written) {
            err << "drumlin-list: " << platform::Printable(*capturePath) << ": " << written.Message() << "\n";
            return 1;
        }
        return Replay(capture, rest, out, err);
    }
    return RunLister(rest, disk, names, out, err);
}

} // namespace lister
