// The lister's work: the drives of the installed disk backend as the disk inventory lists them on
// Windows, every drive with its partition rows and unallocated gaps, as a table or as JSON.
#include "tools/list/Lister.h"

#include "per/DriveData.h"
#include "per/DriveManager.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lister {

namespace {

constexpr std::int32_t kDrivesTried = 32; // the inventory tries \\.\PhysicalDrive0 to 31

const char* const kUsage = "Usage: drumlin-list [--json]\n"
                           "       drumlin-list --help | --version\n";

const char* const kHelp =
    "Lists every drive as the disk inventory sees it on Windows: number, path, partition style,\n"
    "device type, size and identifier, then one row per partition or unallocated gap (index,\n"
    "partition number, kind, size in MiB, drive letter, type name, label).\n"
    "\n"
    "  --json     one JSON document instead of the table\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n";

const char* const kExitStatus =
    "\n"
    "Exit status: 0 when every named drive was listed, 1 when one could not be, 2 on bad usage.\n";

const char* StyleName(std::int32_t style) {
    switch (style) {
    case PARTITION_STYLE_MBR:
        return "MBR";
    case PARTITION_STYLE_GPT:
        return "GPT";
    case PARTITION_STYLE_RAW:
        return "RAW";
    default:
        return "unknown";
    }
}

const char* DeviceTypeName(std::int32_t type) {
    static const char* const names[] = {"unknown", "no root", "removable", "fixed disk",
                                        "remote",  "CD-ROM",  "RAM disk",  "fixed disk on USB"};
    return type >= 0 && type < 8 ? names[type] : "unknown";
}

// The row's letter alone: the volume lookup leaves ":\" behind it (or alone when there is none).
std::string Letter(const PartitionEntry& row) {
    if (!row.driveLetter.empty() && row.driveLetter[0] >= u'A' && row.driveLetter[0] <= u'Z') {
        return std::string(1, static_cast<char>(row.driveLetter[0]));
    }
    return {};
}

// Lower case, no braces: the way sfdisk and blkid print type GUIDs.
void AppendGuid(std::string& text, const GUID& g) {
    static const char hex[] = "0123456789abcdef";
    char out[36];
    char* at = out;
    auto put = [&](std::uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            *at++ = hex[(value >> shift) & 0xF];
        }
    };
    put(g.Data1, 8);
    *at++ = '-';
    put(g.Data2, 4);
    *at++ = '-';
    put(g.Data3, 4);
    *at++ = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            *at++ = '-';
        }
        put(g.Data4[i], 2);
    }
    text.append(out, sizeof out);
}

struct Drive {
    std::int32_t number = 0;
    std::string path;
    PER::DriveData* data = nullptr;
};

// The JSON document is written field by field rather than built as a tree: a machine with thousands
// of partitions must list in about the time its tables take to read, and a tree of thousands of
// small objects costs several times that. Texts that hold anything but printable ASCII without
// quotes or backslashes go through the JSON library, which escapes them and replaces bad UTF-8.
class JsonOut {
  public:
    std::string text;

    explicit JsonOut(std::ostream& out) : out_(out) {}

    // Hands what is written so far to the output once it has grown, so the document never sits in
    // memory whole.
    void Drain(bool always = false) {
        if (always || text.size() >= 64 * 1024) {
            out_.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }

    // Keys are literals, so their length is known without measuring them row after row.
    template <std::size_t N> JsonOut& Key(const char (&key)[N]) {
        if (first_) {
            text += '"';
        } else {
            text.append(", \"", 3);
        }
        text.append(key, N - 1);
        text.append("\": ", 3);
        first_ = false;
        return *this;
    }
    // UTF-16 text: printable ASCII straight in, anything else through UTF-8 and the library.
    JsonOut& Text(const std::u16string& value) {
        const std::size_t start = text.size();
        text.resize(start + value.size() + 2);
        char* at = text.data() + start;
        *at++ = '"';
        for (char16_t c : value) {
            if (c < 0x20 || c >= 0x7F || c == u'"' || c == u'\\') {
                text.resize(start);
                return Text(platform::ToUtf8(value));
            }
            *at++ = static_cast<char>(c);
        }
        *at = '"';
        return *this;
    }
    JsonOut& Guid(const GUID& guid) {
        text += '"';
        AppendGuid(text, guid);
        text += '"';
        return *this;
    }
    JsonOut& Text(std::string_view value) {
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F &&
                   c != '"' && c != '\\';
        });
        if (plain) {
            text += '"';
            text += value;
            text += '"';
        } else {
            text += nlohmann::json(std::string(value))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        return *this;
    }
    template <typename Number> JsonOut& Integer(Number value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(digits, end);
        return *this;
    }
    // Starts an object; Key then begins its first member without a comma.
    void Open(const char* prefix) {
        text += prefix;
        text += '{';
        first_ = true;
    }

  private:
    std::ostream& out_;
    bool first_ = true;
};

void WriteDriveJson(JsonOut& out, const Drive& drive) {
    PER::DriveData& data = *drive.data;
    const std::int32_t style = data.GetStyle();
    out.Open("    ");
    out.Key("diskNumber").Integer(drive.number);
    out.Key("path").Text(drive.path);
    out.Key("style").Integer(style);
    out.Key("deviceType").Integer(data.GetDeviceType());
    out.Key("diskSize").Integer(data.GetDiskSize());
    out.Key("diskId").Text(data.GetDiskId());
    out.Key("rows").text += "[";
    for (std::int32_t i = 0; i < data.GetEntryCount(); ++i) {
        const PartitionEntry& row = *data.GetEntry(static_cast<std::uint32_t>(i));
        out.Open(i == 0 ? "\n      " : ",\n      ");
        out.Key("index").Integer(row.index);
        out.Key("partitionNumber").Integer(row.partitionNumber);
        out.Key("sizeMB").Integer(row.sizeMB);
        out.Key("kind").Integer(row.kind);
        out.Key("kindName").Text(PartitionKindName(row.kind));
        out.Key("driveLetter").Text(Letter(row));
        out.Key("typeName").Text(row.typeName);
        out.Key("label").Text(row.label);
        out.Key("startingOffset").Integer(row.info.StartingOffset.QuadPart);
        out.Key("partitionLength").Integer(row.info.PartitionLength.QuadPart);
        out.Key("mbrType").Integer(style == PARTITION_STYLE_MBR ? row.info.Mbr.PartitionType : 0);
        if (style == PARTITION_STYLE_GPT) {
            out.Key("gptType").Guid(row.info.Gpt.PartitionType);
        } else {
            out.Key("gptType").Text(std::string_view());
        }
        out.text += '}';
        out.Drain();
    }
    out.text += data.GetEntryCount() > 0 ? "\n    ]}" : "]}";
}

// Display width of UTF-8 text: one column per code point.
std::size_t Width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Pad(const std::string& text, std::size_t width, bool right = false) {
    const std::string fill(width > Width(text) ? width - Width(text) : 0, ' ');
    return right ? fill + text : text + fill;
}

// Text for the terminal: labels come from the disks, and a control character in one (an escape
// sequence that clears the screen or moves the cursor) must not act on the terminal. Control
// characters become '?', bytes that are not UTF-8 become U+FFFD.
std::string Printable(std::u16string text) {
    for (char16_t& c : text) {
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            c = u'?';
        }
    }
    return platform::ToUtf8(text);
}

std::string Printable(const std::string& text) {
    return Printable(platform::FromUtf8(text));
}

void PrintTable(const Drive& drive, std::ostream& out) {
    PER::DriveData& data = *drive.data;
    const std::int32_t type = data.GetDeviceType();
    const std::int64_t size = data.GetDiskSize();
    out << "Disk " << drive.number << ": " << Printable(drive.path) << "\n";
    out << "  Style " << StyleName(data.GetStyle()) << ", device type " << type << " ("
        << DeviceTypeName(type) << "), " << size << " bytes (" << size / 1048576 << " MiB)\n";
    const std::string id = platform::ToUtf8(data.GetDiskId());
    out << "  Disk ID " << (id.empty() ? "(none)" : id) << "\n\n";
    if (data.GetEntryCount() == 0) {
        out << "  No rows.\n\n";
        return;
    }
    struct Cells {
        std::string index, number, kind, size, letter, typeName, label;
    };
    std::vector<Cells> cells = {{"###", "Partition", "Kind", "Size (MiB)", "Ltr", "Type", "Label"}};
    for (std::int32_t i = 0; i < data.GetEntryCount(); ++i) {
        const PartitionEntry& row = *data.GetEntry(static_cast<std::uint32_t>(i));
        cells.push_back({std::to_string(row.index),
                         row.partitionNumber ? std::to_string(row.partitionNumber) : "",
                         PartitionKindName(row.kind), std::to_string(row.sizeMB), Letter(row),
                         Printable(row.typeName), Printable(row.label)});
    }
    std::size_t w[7] = {};
    for (const Cells& c : cells) {
        const std::string* fields[] = {&c.index,  &c.number,   &c.kind, &c.size,
                                       &c.letter, &c.typeName, &c.label};
        for (int k = 0; k < 7; ++k) {
            w[k] = std::max(w[k], Width(*fields[k]));
        }
    }
    auto line = [&](const Cells& c) {
        std::string text = "  " + Pad(c.index, w[0], true) + "  " + Pad(c.number, w[1], true) + "  " +
                           Pad(c.kind, w[2]) + "  " + Pad(c.size, w[3], true) + "  " + Pad(c.letter, w[4]) +
                           "  " + Pad(c.typeName, w[5]) + "  " + c.label;
        text.erase(text.find_last_not_of(' ') + 1);
        out << text << "\n";
    };
    line(cells[0]);
    line({std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), std::string(w[3], '-'),
          std::string(w[4], '-'), std::string(w[5], '-'), std::string(w[6], '-')});
    for (std::size_t i = 1; i < cells.size(); ++i) {
        line(cells[i]);
    }
    out << "\n";
}

} // namespace

int RunLister(const std::vector<std::string>& args, platform::DiskApi& disk, DriveNames& names,
              std::ostream& out, std::ostream& err) {
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            out << kUsage << "\n" << kHelp << names.Help() << kExitStatus;
            return 0;
        } else if (arg == "--version") {
            out << "drumlin-list " << DRUMLIN_VERSION << "\n";
            return 0;
        } else {
            err << "drumlin-list: unknown argument '" << arg << "'\n" << kUsage;
            return 2;
        }
    }

    platform::ScopedDiskApi use(disk);
    // The inventory keeps the ntdll module it looked up; it belongs to this run's backend.
    PER::DriveManager* manager = PER::DriveManager::Instance();

    std::vector<Drive> drives;
    std::vector<bool> listed(static_cast<std::size_t>(std::max(names.DiskCount(), 0)), false);
    for (std::uint32_t position = 0; position < manager->GetDeviceCount(); ++position) {
        const PER::DriveDevice* device = manager->GetDevice(position);
        Drive drive{device->DiskNumber(), names.PathOf(device->DiskNumber()),
                    manager->GetDriveData(position)};
        if (drive.data == nullptr) {
            continue;
        }
        if (static_cast<std::size_t>(drive.number) < listed.size()) {
            listed[static_cast<std::size_t>(drive.number)] = true;
        }
        drives.push_back(drive);
    }

    // Every named drive that is missing from the list gets a reason.
    int status = 0;
    for (std::int32_t n = 0; n < names.DiskCount(); ++n) {
        const std::string path = names.PathOf(n);
        if (path.empty() || listed[static_cast<std::size_t>(n)]) {
            continue;
        }
        std::string reason = "only drives 0 to 31 are listed";
        if (n < kDrivesTried) {
            const std::optional<std::string> failure = names.OpenFailure(n);
            if (!failure) {
                continue; // no such drive
            }
            reason = *failure;
        }
        if (reason.empty()) {
            reason = "it cannot be read as a disk";
        }
        err << "drumlin-list: drive " << n << " (" << Printable(path) << "): " << reason << "\n";
        status = 1;
    }

    if (json) {
        JsonOut document(out);
        document.text = "{\"drives\": [";
        for (std::size_t i = 0; i < drives.size(); ++i) {
            document.text += i == 0 ? "\n" : ",\n";
            WriteDriveJson(document, drives[i]);
        }
        document.text += drives.empty() ? "]}\n" : "\n]}\n";
        document.Drain(true);
    } else if (drives.empty()) {
        out << "No drives.\n";
    } else {
        for (const Drive& drive : drives) {
            PrintTable(drive, out);
        }
    }
    PER::DriveManager::Release();
    out.flush();
    if (!out) {
        err << "drumlin-list: cannot write the listing: " << std::strerror(errno) << "\n";
        return 1;
    }
    return status;
}

} // namespace lister
