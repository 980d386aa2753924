// vkdrumlin: the reset tool on Linux, over the machine's drives (or the images that DRUMLIN_DRIVES
// names, or the drives of a capture that DRUMLIN_REPLAY names, on which it never acts). Its run
// reads no command line: -h/--help and -V/--version are answered, anything else is refused, and
// none of them touches a drive or a file. Its exit code is the one the dialog's quit carried, or 2
// when the command line or the capture cannot be read.
#include "app/DrumlinApp.h"
#include "base/CommandLine.h"
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/posix/PosixDisk.h"
#include "platform/posix/PosixTool.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef DRUMLIN_VERSION
#define DRUMLIN_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "vkdrumlin";

constexpr char kUsage[] =
    "\n"
    "Usage:\n"
    " vkdrumlin\n"
    "\n"
    "The reset tool: checks that the fifth partition of the first drive is the oversized recovery\n"
    "partition it is made for, asks on the terminal, and on Yes has diskpart shrink it by 465920 MiB\n"
    "and make a new NTFS partition \"Data\" of the space, with a backup of the table and a check\n"
    "after. Its run takes no arguments; its places come from the environment (DRUMLIN_DRIVES,\n"
    "DRUMLIN_WINDIR, DRUMLIN_SYSDIR, DRUMLIN_RUNDIR, DRUMLIN_REPLAY).\n"
    "\n"
    "Options:\n"
    " -h, --help     display this help\n"
    " -V, --version  display version\n"
    "\n"
    "Exit status: 18 after a run, whatever it decided; 0 when another instance runs or the run\n"
    "directory cannot be used; 2 on bad usage or a capture (DRUMLIN_REPLAY) that cannot be read.\n"
    "\n"
    "For more details see vkdrumlin(8).\n";

enum OptionId { kHelpId, kVersionId };

int Run(platform::DiskApi& disk) {
    platform::posix::PosixTool tool;
    platform::ScopedDiskApi useDisk(disk);
    platform::ScopedToolApi useTool(tool);
    theApp.InitInstance();
    return tool.ExitInstance();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty()) {
        const base::Result<base::cli::Parsed> parsed = base::cli::Parse(
            args, {{kHelpId, "help", 'h', false, true}, {kVersionId, "version", 'V', false, true}});
        std::string problem = parsed ? std::string() : parsed.Message();
        if (parsed && parsed->Has(kHelpId)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (parsed && parsed->Has(kVersionId)) {
            std::fputs(base::cli::VersionLine(kProgram, DRUMLIN_VERSION).c_str(), stdout);
            return 0;
        }
        if (parsed) {
            problem = "unexpected argument '" + args.front() + "'";
        }
        std::fprintf(stderr, "%s: %s\n%s", kProgram, platform::Printable(problem).c_str(),
                     base::cli::TryHelp(kProgram).c_str());
        return base::cli::kUsageError;
    }
    const char* replay = std::getenv("DRUMLIN_REPLAY");
    if (replay == nullptr || *replay == 0) {
        platform::posix::PosixDisk disk;
        return Run(disk);
    }
    const base::Result<platform::capture::Capture> capture = platform::capture::LoadCapture(replay);
    if (!capture) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, platform::Printable(replay).c_str(),
                     platform::Printable(capture.Message()).c_str());
        return 2;
    }
    platform::capture::ReplayDisk disk(*capture);
    return Run(disk);
}
