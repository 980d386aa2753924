#include "platform/posix/DrivePaths.h"

#include "platform/posix/UniqueFd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::vector<std::string> SplitList(const char* list) {
    std::vector<std::string> paths;
    std::string current;
    for (const char* p = list; *p != '\0'; ++p) {
        if (*p == ':') {
            paths.push_back(current);
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    // "a:" names one drive and leaves number 1 absent; "" names none.
    if (!current.empty() || !paths.empty()) {
        paths.push_back(current);
    }
    return paths;
}

bool StartsWith(const std::string& name, const char* prefix) {
    return name.compare(0, std::strlen(prefix), prefix) == 0;
}

// Kinds of block device that are never a Windows physical drive.
bool ExcludedByName(const std::string& name) {
    static const char* const kPrefixes[] = {"loop", "ram", "zram", "dm-", "md", "sr"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](const char* prefix) { return StartsWith(name, prefix); });
}

bool HasEntry(int dirFd, const std::string& relativePath) {
    struct stat st {};
    return fstatat(dirFd, relativePath.c_str(), &st, 0) == 0;
}

// SCSI peripheral type 5 is an optical drive, whatever its name.
bool IsOptical(int dirFd, const std::string& name) {
    UniqueFd fd(openat(dirFd, (name + "/device/type").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    char text[8] = {};
    ssize_t n = read(fd.Get(), text, sizeof text - 1);
    return n > 0 && std::atoi(text) == 5;
}

} // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        bool digitA = a[i] >= '0' && a[i] <= '9';
        bool digitB = b[j] >= '0' && b[j] <= '9';
        if (digitA && digitB) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && a[endA] >= '0' && a[endA] <= '9') {
                ++endA;
            }
            while (endB < b.size() && b[endB] >= '0' && b[endB] <= '9') {
                ++endB;
            }
            // Compare by value without converting: skip leading zeros, then the longer run is larger.
            std::size_t startA = i;
            std::size_t startB = j;
            while (startA + 1 < endA && a[startA] == '0') {
                ++startA;
            }
            while (startB + 1 < endB && b[startB] == '0') {
                ++startB;
            }
            if (endA - startA != endB - startB) {
                return endA - startA < endB - startB;
            }
            int c = a.compare(startA, endA - startA, b, startB, endB - startB);
            if (c != 0) {
                return c < 0;
            }
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            }
            ++i;
            ++j;
        }
    }
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    return a < b;
}

std::vector<std::string> DrivePaths(const char* driveList, const std::string& sysClassBlock) {
    if (driveList != nullptr) {
        return SplitList(driveList);
    }
    std::vector<std::string> names;
    UniqueFd dirFd(open(sysClassBlock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        return {};
    }
    // The scan reads through a copy of the descriptor, which the stream owns once it exists.
    UniqueFd scanFd(dup(dirFd.Get()));
    DirPtr dir(scanFd ? fdopendir(scanFd.Get()) : nullptr);
    if (!dir) {
        return {};
    }
    scanFd.Release();
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || ExcludedByName(name)) {
            continue;
        }
        // Partitions carry a "partition" attribute; whole disks do not.
        if (HasEntry(dirFd.Get(), name + "/partition") || IsOptical(dirFd.Get(), name)) {
            continue;
        }
        names.push_back(name);
    }
    dir.reset();
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) {
        paths.push_back("/dev/" + name);
    }
    return paths;
}

std::vector<std::string> DrivePaths() {
    return DrivePaths(std::getenv("DRUMLIN_DRIVES"), "/sys/class/block");
}

} // namespace platform::posix
