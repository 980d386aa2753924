#include "app/WindowsRe.h"

#include "app/NewFile.h"
#include "app/WindowsPath.h"
#include "platform/format_guid.h"
#include "platform/text.h"

#include <vector>

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;
constexpr std::size_t kMostPathChars = 260;

std::string Braced(const format::Guid& guid) {
    return platform::ToUtf8(platform::GuidToBracedText(platform::WindowsGuid(guid)));
}

// The file's path for a line: escaped, cut to what Windows allows a path.
std::string PathText(const std::string& path) {
    return platform::Printable(path.size() > kMostPathChars ? path.substr(0, kMostPathChars) : path);
}

} // namespace

WinreFinding LocateWinre(const base::Result<std::string>& file, const DiskSnapshot& snapshot,
                         std::uint64_t partition5Offset, std::u16string_view disk0Id) {
    WinreFinding f;
    if (!file) {
        f.text = "ReAgent.xml " + file.Message();
        return f;
    }
    const base::Result<format::reagent::ReAgent> read = format::reagent::Parse(*file);
    if (!read) {
        f.text = "ReAgent.xml is not read: " + read.Message();
        return f;
    }
    if (!read->location) {
        f.text = "ReAgent.xml has no WinreLocation";
        return f;
    }
    const format::reagent::WinreLocation& loc = *read->location;
    f.location = loc;
    if (loc.path.empty()) {
        f.text = "Windows RE is not in place (ReAgent.xml's WinreLocation has no path)";
        return f;
    }
    const std::string at = "at byte " + std::to_string(loc.offset);
    const std::string listedId = platform::ToUtf8(disk0Id);
    const bool listedGuid = !listedId.empty() && listedId.front() == '{';
    if (loc.guid && !loc.guid->IsZero()) {
        // The table as read for the reset, else the GUID the inventory lists.
        const base::Result<SnapshotTable> table = ReadSnapshotTable(snapshot);
        const std::string disk0 = table        ? Braced(table->header.diskId)
                                  : listedGuid ? listedId
                                               : std::string();
        if (disk0.empty()) {
            f.text = "ReAgent.xml names disk " + Braced(*loc.guid) + ", and disk 0's GUID is not known";
            return f;
        }
        if (!platform::EqualsIgnoringAsciiCase(disk0, Braced(*loc.guid))) {
            f.where = WinreWhere::kElsewhere;
            f.text = at + " of disk " + Braced(*loc.guid) + ", not disk 0 (" + disk0 + ")";
            return f;
        }
    } else if (loc.id != 0) {
        // An MBR disk's signature, as the inventory lists disk 0's (signed, in decimal); a disk 0
        // whose GPT was read for the reset has none.
        const std::string id = std::to_string(static_cast<std::int32_t>(loc.id));
        const bool gptDisk0 = ReadSnapshotTable(snapshot).Ok() || listedGuid;
        if (!gptDisk0 && listedId.empty()) {
            f.text = "ReAgent.xml names the disk of id " + std::to_string(loc.id) +
                     ", and disk 0's id is not known";
            return f;
        }
        if (gptDisk0 || listedId != id) {
            f.where = WinreWhere::kElsewhere;
            f.text = at + " of the disk of id " + std::to_string(loc.id) + ", not disk 0";
            return f;
        }
    }
    f.where = loc.offset == partition5Offset ? WinreWhere::kPartition5 : WinreWhere::kElsewhere;
    f.text = PathText(loc.path) + " " + at + " of disk 0" +
             (f.where == WinreWhere::kPartition5
                  ? std::string()
                  : ", where partition 5 starts at byte " + std::to_string(partition5Offset));
    return f;
}

std::u16string WinreLine(const WinreFinding& f) {
    const std::u16string text =
        platform::FromUtf8(f.where == WinreWhere::kUnknown ? platform::Printable(f.text) : f.text);
    switch (f.where) {
    case WinreWhere::kPartition5:
        return platform::FormatBounded(kLineChars, u"Windows RE is on partition 5 (ReAgent.xml: %s).",
                                       {std::u16string_view(text)});
    case WinreWhere::kElsewhere:
        return platform::FormatBounded(kLineChars,
                                       u"Windows RE is not on partition 5: ReAgent.xml places it %s.",
                                       {std::u16string_view(text)});
    case WinreWhere::kUnknown:
        break;
    }
    return platform::FormatBounded(kLineChars, u"Where Windows RE lives is not known: %s.",
                                   {std::u16string_view(text)});
}

base::Result<std::string> ReadReAgentFile() {
    char16_t path[kPathChars] = {};
    bool placed = InWindowsDirectory(platform::FromUtf8(format::reagent::kPlace[0]).c_str(), FALSE, path);
    for (std::size_t i = 1; placed && i < std::size(format::reagent::kPlace); ++i) {
        placed = AppendToPath(path, platform::FromUtf8(format::reagent::kPlace[i]).c_str());
    }
    if (!placed) {
        return base::Fail("has no path: the Windows directory is not known");
    }
    std::vector<std::uint8_t> bytes;
    DWORD error = 0;
    if (!ReadSmallFile(path, format::reagent::kMostBytes, bytes, &error)) {
        if (bytes.empty() && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
            return base::Fail("is missing");
        }
        return base::Fail("cannot be read (error " + std::to_string(error) + ")");
    }
    return std::string(bytes.begin(), bytes.end());
}

} // namespace app
