// The lister's run: its command line read, the listing collected, the table's warnings and the
// drives that could not be listed written on standard error, the listing as a table or as JSON.
#include "tools/list/Lister.h"

#include "base/CommandLine.h"
#include "platform/text.h"
#include "tools/list/CaptureOptions.h"
#include "tools/list/CommandLine.h"
#include "tools/list/JsonListing.h"
#include "tools/list/Listing.h"
#include "tools/list/TextListing.h"

#include <cerrno>
#include <cstring>

namespace lister {

namespace {

void WriteDriveLine(std::int32_t number, const std::string& path, const std::string& what,
                    std::ostream& err) {
    err << "drumlin-list: drive " << number << " (" << platform::Printable(path) << "): " << what << "\n";
}

} // namespace

int RunLister(const std::vector<std::string>& args, platform::DiskApi& disk, DriveNames& names,
              std::ostream& out, std::ostream& err) {
    const base::Result<ListerOptions> options = ReadListerOptions(args);
    if (!options) {
        err << kProgram << ": " << platform::Printable(options.Message()) << "\n"
            << base::cli::TryHelp(kProgram);
        return base::cli::kUsageError;
    }
    switch (options->action) {
    case Action::kHelp:
        WriteHelp(names, out);
        return 0;
    case Action::kVersion:
        out << base::cli::VersionLine(kProgram, DRUMLIN_VERSION);
        return 0;
    case Action::kList:
        break;
    }
    if (options->capture || options->replay) {
        return ListWithCapture(*options, disk, names, out, err);
    }
    return ListDrives(*options, disk, names, out, err);
}

int ListDrives(const ListerOptions& options, platform::DiskApi& disk, DriveNames& names, std::ostream& out,
               std::ostream& err) {
    const Listing listing = CollectListing(disk, names);
    // What the tables hold that Windows lists as it stands: a word to the user, the status unchanged.
    for (const ListedDrive& drive : listing.drives) {
        for (const std::string& warning : drive.warnings) {
            WriteDriveLine(drive.number, drive.path, warning, err);
        }
    }
    for (const MissingDrive& missing : listing.missing) {
        WriteDriveLine(missing.number, missing.path, missing.reason, err);
    }
    if (options.json) {
        WriteJson(listing, out);
    } else {
        WriteTable(listing, out);
    }
    out.flush();
    if (!out) {
        err << "drumlin-list: cannot write the listing: " << std::strerror(errno) << "\n";
        return 1;
    }
    return listing.missing.empty() ? 0 : 1;
}

} // namespace lister
