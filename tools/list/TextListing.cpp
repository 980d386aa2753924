/*
 * Turns a finished listing into aligned plain text on a stream. WriteTable hands the drives one by
 * one to WriteDrive, which writes the facts about the drive, then its table of rows, then its free
 * space. Both tables are built in two passes: the cells are first made as strings, header
 * included, so that the widest in a column can be measured, and only then padded and written. No
 * state is kept between drives, so column widths can differ from one drive to the next.
 */
#include "tools/list/TextListing.h"

#include "platform/text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <iterator>
#include <vector>

namespace lister {

namespace {

using platform::Printable;

// A byte count for the eye: in the largest unit of 1024 that keeps it at 1 or more, whole or with
// one decimal.
std::string HumanSize(std::int64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 0) {
        // Negating INT64_MIN would overflow, so INT64_MAX takes its place, one byte short; the
        // result reads -8.0 EiB.
        return "-" + HumanSize(bytes == INT64_MIN ? INT64_MAX : -bytes);
    }
    const auto value = static_cast<std::uint64_t>(bytes);
    std::size_t unit = 0;
    std::uint64_t scale = 1;
    // 1023.96 MiB would print as 1024.0 MiB: such a value is shown in the next unit.
    while (unit + 1 < std::size(units) &&
           static_cast<double>(value) / static_cast<double>(scale) >= 1023.95) {
        // 1536 bytes take one step, to a scale of 1024, and come out as 1.5 KiB. The loop stops at
        // EiB, so scale never exceeds 2^60 and cannot overflow.
        scale *= 1024;
        ++unit;
    }
    // Exact multiples print without a decimal: 1 GiB is exact, 1.0 GiB is rounded. Values below 1
    // KiB that stay in bytes end here too, since scale is then 1; 0 gives 0 B.
    if (value % scale == 0) {
        return std::to_string(value / scale) + " " + units[unit];
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(value) / static_cast<double>(scale),
                  units[unit]);
    return text;
}

// Display width of UTF-8 text: one column per code point.
std::size_t Width(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a code point and are skipped, so a two-byte letter such
    // as C3 A9 counts once.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends text padded with spaces to width columns, on the left when right-aligned.
void AppendPadded(std::string& out, const std::string& text, std::size_t width, bool right) {
    const std::size_t used = Width(text);
    // The sizes are unsigned, so a plain subtraction would wrap for text wider than the column.
    // Such text is written in full, without padding.
    const std::size_t fill = width > used ? width - used : 0;
    if (right) {
        out.append(fill, ' ');
    }
    out += text;
    if (!right) {
        out.append(fill, ' ');
    }
}

// The Type cell of a gap row: free space only where no partition covers it.
const char* GapText(GapStatus status) {
    switch (status) {
    case GapStatus::kFree:
        return "(free space)";
    case GapStatus::kPartlyOccupied:
        return "(gap partly over partitions)";
    case GapStatus::kOccupied:
        return "(gap over partitions)";
    case GapStatus::kUnknown:
        break;
    }
    // Also catches a status outside the cases above, so a gap is called free only on kFree.
    return "(gap, not checked)";
}

std::string TypeCell(const ListedRow& row) {
    switch (row.type) {
    case RowType::kGap:
        return GapText(row.gapStatus);
    case RowType::kPlaceholder:
        return "(logical partitions)";
    case RowType::kPartition:
        break;
    }
    return row.partitionTypeName;
}

// The free space below the rows, in disk order, with the threshold it passed.
void WriteFreeSpace(const ListedDrive& drive, std::ostream& out) {
    if (drive.style != PARTITION_STYLE_GPT && drive.style != PARTITION_STYLE_MBR) {
        return;
    }
    const char* rule =
        drive.style == PARTITION_STYLE_GPT ? "more than 2 MiB" : "across two cylinder boundaries or more";
    out << "  Free space where no partition lies (" << rule << "):";
    // Must come before the test for an empty list, or an unread layout would be reported as having
    // no free space.
    if (!drive.freeSpaceKnown) {
        out << " not known, the drive's layout could not be read\n\n";
        return;
    }
    if (drive.freeSpace.empty()) {
        out << " none\n\n";
        return;
    }
    out << "\n";
    std::vector<std::array<std::string, 3>> cells = {{"Start", "Size", ""}};
    for (const FreeStretch& f : drive.freeSpace) {
        cells.push_back({HumanSize(f.start), HumanSize(f.length),
                         f.insideExtended ? "inside an extended partition" : ""});
    }
    std::size_t w[2] = {};
    for (const auto& c : cells) {
        // Starting from the header cells keeps each column at least as wide as its title.
        w[0] = std::max(w[0], Width(c[0]));
        w[1] = std::max(w[1], Width(c[1]));
    }
    std::string text;
    for (const auto& c : cells) {
        text += "  ";
        AppendPadded(text, c[0], w[0] + 2, true);
        text += "  ";
        AppendPadded(text, c[1], w[1], true);
        if (!c[2].empty()) {
            text += "  " + c[2];
        }
        text += '\n';
    }
    out << text << "\n";
}

// The drive's own lines above its rows.
void WriteDriveHead(const ListedDrive& drive, std::ostream& out) {
    out << "Disk " << drive.number << ": " << Printable(drive.path) << "\n";
    out << "  " << drive.styleName << ", " << HumanSize(drive.sizeBytes) << " (" << drive.sizeBytes
        << " bytes)";
    if (drive.sectorSize != 0) {
        out << ", " << drive.sectorSize << "-byte sectors";
    }
    out << "\n";
    const std::string& id = drive.identifier;
    if (drive.style == PARTITION_STYLE_GPT) {
        out << "  Disk GUID " << (id.empty() ? "(none)" : id) << "\n";
    } else if (drive.style == PARTITION_STYLE_MBR) {
        out << "  Disk signature " << (id.empty() ? "(none)" : id) << "\n";
    } else {
        out << "  No partition table\n";
    }
    out << "  " << drive.deviceTypeName << ", bus " << drive.bus << ", "
        << (drive.removable ? "removable" : "not removable") << "\n\n";
}

void WriteDrive(const ListedDrive& drive, std::ostream& out) {
    WriteDriveHead(drive, out);
    // Such a drive ends here, without a table or a free space section.
    if (drive.rows.empty()) {
        out << "  No rows.\n\n";
        return;
    }
    constexpr std::size_t kColumns = 9;
    using Cells = std::array<std::string, kColumns>;
    // Right-aligned: position and number, start and size.
    constexpr bool right[kColumns] = {true, true, false, true, true, false, false, false, false};
    std::vector<Cells> cells = {
        {"###", "Nr", "Kind", "Start", "Size", "Type", "File system", "Label", "Ltr"}};
    for (const ListedRow& row : drive.rows) {
        // A partition number of 0 leaves the cell empty, and a row without a known place shows a
        // question mark rather than a misleading 0 B.
        cells.push_back({std::to_string(row.index),
                         row.partitionNumber ? std::to_string(row.partitionNumber) : "", row.kindName,
                         row.placed ? HumanSize(row.start) : "?", row.placed ? HumanSize(row.length) : "?",
                         TypeCell(row), Printable(row.fileSystem), Printable(row.volumeLabel), row.letter});
    }
    std::size_t w[kColumns] = {};
    for (const Cells& c : cells) {
        for (std::size_t k = 0; k < kColumns; ++k) {
            w[k] = std::max(w[k], Width(c[k]));
        }
    }
    std::string text;
    auto line = [&](const Cells& c) {
        for (std::size_t k = 0; k < kColumns; ++k) {
            text += "  ";
            AppendPadded(text, c[k], w[k], right[k]);
        }
        // Drops the padding after the last filled cell. The search runs over the whole text, but
        // the newline of the line before stops it, so earlier lines stay untouched.
        text.erase(text.find_last_not_of(' ') + 1);
        text += '\n';
    };
    line(cells[0]);
    Cells rule;
    for (std::size_t k = 0; k < kColumns; ++k) {
        // Needs the final widths, so the rule is made after measuring and is not itself one of the
        // cells.
        rule[k] = std::string(w[k], '-');
    }
    line(rule);
    for (std::size_t i = 1; i < cells.size(); ++i) {
        line(cells[i]);
    }
    out << text << "\n";
    WriteFreeSpace(drive, out);
}

} // namespace

void WriteTable(const Listing& listing, std::ostream& out) {
    if (listing.drives.empty()) {
        out << "No drives.\n";
        return;
    }
    for (const ListedDrive& drive : listing.drives) {
        // Each path through WriteDrive ends with an empty line, so no separator is needed between
        // drives.
        WriteDrive(drive, out);
    }
}

} // namespace lister
