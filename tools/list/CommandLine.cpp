#include "tools/list/CommandLine.h"

#include "base/CommandLine.h"

namespace lister {

namespace {

const char* const kUsage =
    "\n"
    "Usage:\n"
    " drumlin-list [options]\n"
    "\n"
    "Lists every drive as the disk inventory sees it on Windows, with what the lister finds on the\n"
    "drive itself.\n";

const char* const kHelp =
    "\n"
    "Options:\n"
    " -J, --json            one JSON document (format \"drumlin-list\") instead of the table\n"
    "     --capture <file>  also write what the drives answered into <file>, a new file, to be\n"
    "                       replayed anywhere (partition tables, names and labels, no file contents),\n"
    "                       and list the drives as the capture replays them\n"
    "     --replay <file>   list the drives of a capture instead of this machine's\n"
    "\n"
    " -h, --help            display this help\n"
    " -V, --version         display version\n"
    "\n"
    "Each drive: number and path; partition style, size, logical sector size; the disk GUID (GPT) or\n"
    "disk signature (MBR); device type, bus and whether the medium is removable. Then one row per\n"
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
    "\n";

const char* const kTail =
    "\n"
    "Exit status: 0 when every named drive was listed, 1 when one could not be (or the listing or\n"
    "the capture could not be written), 2 on bad usage or a capture that cannot be read.\n"
    "\n"
    "For more details see drumlin-list(1).\n";

enum Id { kJson, kCapture, kReplay, kHelpId, kVersionId };

const std::vector<base::cli::Option> kOptions = {
    {kJson, "json", 'J'},
    {kCapture, "capture", 0, true},
    {kReplay, "replay", 0, true},
    {kHelpId, "help", 'h', false, true},
    {kVersionId, "version", 'V', false, true},
};

} // namespace

base::Result<ListerOptions> ReadListerOptions(const std::vector<std::string>& args) {
    const base::Result<base::cli::Parsed> parsed = base::cli::Parse(args, kOptions);
    if (!parsed) {
        return base::Fail(parsed.Message());
    }
    ListerOptions options;
    for (const auto& [id, value] : parsed->options) {
        switch (id) {
        case kHelpId:
            options.action = Action::kHelp;
            return options;
        case kVersionId:
            options.action = Action::kVersion;
            return options;
        case kJson:
            options.json = true;
            break;
        default: {
            std::optional<std::string>& file = id == kCapture ? options.capture : options.replay;
            const std::string name = id == kCapture ? "--capture" : "--replay";
            if (file) {
                return base::Fail("option '" + name + "' is given twice");
            }
            if (value.empty()) {
                return base::Fail("option '" + name + "' requires a file name");
            }
            file = value;
        }
        }
    }
    if (!parsed->operands.empty()) {
        return base::Fail("unexpected argument '" + parsed->operands.front() + "'");
    }
    if (options.capture && options.replay) {
        return base::Fail("options '--capture' and '--replay' do not go together");
    }
    return options;
}

void WriteHelp(const DriveNames& names, std::ostream& out) {
    out << kUsage << kHelp << names.Help() << kTail;
}

} // namespace lister
