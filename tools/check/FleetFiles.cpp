#include "tools/check/FleetFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace checker {
namespace {

namespace fs = std::filesystem;

bool IsJsonName(const fs::path& path) {
    const std::string name = path.filename().string();
    constexpr std::string_view kEnd = ".json";
    return name.size() > kEnd.size() &&
           std::equal(kEnd.begin(), kEnd.end(), name.end() - static_cast<std::ptrdiff_t>(kEnd.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string Why(const std::error_code& ec) {
    return "cannot be read as a folder: " + ec.message();
}

// One entry of a folder: a subfolder to walk, a document to read, a link to name, or nothing.
void Entry(const fs::directory_entry& entry, std::vector<fs::path>& below, const FleetVisitor& visit) {
    std::error_code typeEc;
    const fs::file_status status = entry.symlink_status(typeEc);
    if (typeEc) {
        visit.skip(entry.path().string(), "cannot be looked at: " + typeEc.message());
    } else if (fs::is_symlink(status)) {
        if (IsJsonName(entry.path()) || fs::is_directory(entry.status(typeEc))) {
            visit.skip(entry.path().string(), "a symbolic link, not followed");
        }
    } else if (fs::is_directory(status)) {
        below.push_back(entry.path());
    } else if (IsJsonName(entry.path())) {
        visit.file(entry.path().string());
    }
}

// The folder at root and every folder below it, one open at a time: those still to walk wait as
// names, so that a deep tree costs names, not open descriptors.
void Walk(const std::string& root, const FleetVisitor& visit) {
    std::vector<fs::path> pending = {fs::path(root)};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            visit.skip(folder.string(), Why(ec));
            continue;
        }
        std::vector<fs::path> below;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) {
                break;
            }
            try {
                Entry(*it, below, visit);
            } catch (const std::exception&) {
                // A name the system's code page cannot hold (Windows' narrow names).
                visit.skip(folder.string(), "holds a name that cannot be read");
            }
        }
        if (ec) {
            visit.skip(folder.string(), Why(ec));
        }
        // Walked in the order met: the last pushed is walked first.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
}

void Operand(const std::string& name, const FleetVisitor& visit) {
    std::error_code ec;
    // A folder named by the user is walked even through a link, as find -H does.
    if (fs::is_directory(fs::status(name, ec))) {
        Walk(name, visit);
    } else {
        visit.file(name);
    }
}

// Names from in, each as an operand, without ever holding more than one name.
void Names(std::istream& in, bool nulls, const FleetVisitor& visit) {
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr) {
        return;
    }
    const char end = nulls ? '\0' : '\n';
    std::string name;
    bool tooLong = false;
    bool nul = false;
    std::size_t line = 0;
    const auto done = [&]() {
        ++line;
        if (!nulls && !name.empty() && name.back() == '\r') {
            name.pop_back();
        }
        const std::string where =
            "standard input, " + std::string(nulls ? "name " : "line ") + std::to_string(line);
        if (tooLong) {
            visit.skip(where, "a name longer than " + std::to_string(kMostNameBytes) + " bytes");
        } else if (nul) {
            visit.skip(where, "a name with a NUL byte in it (names separated by NUL bytes are read with -0)");
        } else if (!name.empty()) {
            Operand(name, visit);
        }
        name.clear();
        tooLong = false;
        nul = false;
    };
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        const char ch = static_cast<char>(c);
        if (ch == end) {
            done();
        } else if (ch == '\0') {
            nul = true;
        } else if (name.size() < kMostNameBytes) {
            name.push_back(ch);
        } else {
            tooLong = true;
        }
    }
    if (!name.empty() || tooLong || nul) {
        done();
    }
}

} // namespace

void VisitFleet(const std::vector<std::string>& operands, bool nulls, std::istream& in,
                const FleetVisitor& visit) {
    for (const std::string& operand : operands) {
        if (operand == "-") {
            Names(in, nulls, visit);
        } else {
            Operand(operand, visit);
        }
    }
}

} // namespace checker
