#include "tools/list/CommandLine.h"

namespace lister {

namespace {

const char* const kHelp =
    "Lists every drive as the disk inventory sees it on Windows, with what the lister finds on the\n"
    "drive itself: number and path; partition style, size, logical sector size; the disk GUID (GPT)\n"
    "or disk signature (MBR); device type, bus and whether the medium is removable. Then one row per\n"
    "partition or unallocated gap, in the inventory's order:\n"
    "\n"
    "  ###          the row's position in the inventory's list (gap rows count)\n"
    "  Nr           the partition number Windows gives the partition (none for gaps)\n"
    "  Kind         the inventory's kind: Primary, Extended, Logical, Reserved, EfiSystem, Unused\n"
    "  Start, Size  where the row lies on the disk and how large it is (KiB, MiB, GiB, TiB of 1024)\n"
    "  Type         the partition type's name, or its GUID or MBR type byte when unknown;\n"
    "               (free space) for a gap that no partition covers, (gap over partitions) or\n"
    "               (gap partly over partitions) for one that partitions listed elsewhere cover\n"
    "               (the inventory compares each partition only with the one listed before it),\n"
    "               (logical partitions) for the stand-in of an extended partition whose logical\n"
    "               partitions the drive did not report\n"
    "  File system  the file system found on the partition, with or without a drive letter\n"
    "  Label        its volume label\n"
    "  Ltr          the drive letter Windows gives the partition\n"
    "\n"
    "Below the rows, the free space: the stretches in disk order where no partition of the table\n"
    "lies (on GPT inside the table's usable area), longer than the inventory's gap threshold: more\n"
    "than 2 MiB on GPT, across two cylinder boundaries or more on MBR. A partition that ends past the\n"
    "last usable sector or the disk's end, or overlaps another, is listed as it stands and reported\n"
    "on standard error, without changing the exit status; so is every other flaw of a GPT that\n"
    "drumlin-check refuses (a copy that fails its CRC, copies at odds, entry sizes UEFI does not\n"
    "allow, ...).\n"
    "\n"
    "  --json     one JSON document instead of the table, with every field of the inventory and of\n"
    "             the lister (sizes and places in bytes, GPT names, partition GUIDs, attributes)\n"
    "  --capture FILE  also write what the drives answered into FILE, a new file, to be replayed\n"
    "             anywhere (it holds partition tables, names and labels, no file contents), and list\n"
    "             the drives as the capture replays them\n"
    "  --replay FILE   list the drives of a capture instead of this machine's\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n";

const char* const kExitStatus =
    "\n"
    "Exit status: 0 when every named drive was listed, 1 when one could not be, 2 on bad usage.\n";

} // namespace

const char* const kUsage = "Usage: drumlin-list [--json] [--capture FILE | --replay FILE]\n"
                           "       drumlin-list --help | --version\n";

base::Result<CaptureOptions> ReadCaptureOptions(const std::vector<std::string>& args) {
    CaptureOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<std::string>* target = a == "--capture"  ? &options.capture
                                             : a == "--replay" ? &options.replay
                                                               : nullptr;
        if (target == nullptr) {
            options.rest.push_back(a);
            continue;
        }
        if (target->has_value() || i + 1 == args.size() || args[i + 1].empty()) {
            return base::Fail(a + " takes one file name, once");
        }
        *target = args[++i];
    }
    if (options.capture && options.replay) {
        return base::Fail("--capture and --replay do not go together");
    }
    return options;
}

base::Result<ListerOptions> ReadListerOptions(const std::vector<std::string>& args) {
    ListerOptions options;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--help" || arg == "-h") {
            options.action = Action::kHelp;
            return options;
        } else if (arg == "--version") {
            options.action = Action::kVersion;
            return options;
        } else {
            return base::Fail("unknown argument '" + arg + "'");
        }
    }
    return options;
}

void WriteHelp(const DriveNames& names, std::ostream& out) {
    out << kUsage << "\n" << kHelp << names.Help() << kExitStatus;
}

} // namespace lister
