#include "platform/posix/journal/Journal.h"

#include "platform/posix/journal/DriveLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform::posix::journal {
namespace {

constexpr std::size_t kMostEscapedBytes = 200;
constexpr std::size_t kKeptEscapedBytes = 150;
// A killed run's loop devices unbind themselves within moments of its tools' end; a device still
// bound after this is someone else's, or a tool that still runs.
constexpr auto kLoopReleaseWait = std::chrono::seconds(10);
constexpr auto kLoopPoll = std::chrono::milliseconds(50);

std::string Errno(int error) {
    return std::strerror(error);
}

std::string Hex64(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// 1,234,567 for messages.
std::string Grouped(std::uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped;
}

bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Sorted, disjoint ranges covering the same bytes as ranges (empty ones left out).
std::vector<ByteRange> Merged(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : ranges) {
        if (r.length == 0) {
            continue;
        }
        if (!merged.empty() && r.offset <= merged.back().End()) {
            const std::uint64_t end = std::max(merged.back().End(), r.End());
            merged.back().length = end - merged.back().offset;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// The loop device (its path) that is bound to the file behind fd, if any.
std::optional<std::string> LoopUsing(int fd) {
    struct stat drive {};
    if (fstat(fd, &drive) != 0) {
        return std::nullopt;
    }
    DIR* dir = opendir("/sys/block");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0 || name.size() == 4 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos) {
            continue;
        }
        const std::string device = "/dev/" + name;
        const UniqueFd loop(open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        loop_info64 info{};
        if (!loop || ioctl(loop.Get(), LOOP_GET_STATUS64, &info) != 0) {
            continue;
        }
        const bool sameFile = info.lo_device == static_cast<std::uint64_t>(drive.st_dev) &&
                              info.lo_inode == static_cast<std::uint64_t>(drive.st_ino);
        const bool sameDevice =
            S_ISBLK(drive.st_mode) && info.lo_rdevice == static_cast<std::uint64_t>(drive.st_rdev);
        if (sameFile || sameDevice) {
            found = device;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Writes back one run of a record.
bool PutBack(int fd, bool regularFile, const ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
    if (data != nullptr) {
        return WriteAllAt(fd, data, range.length, range.offset);
    }
    // A run of zeros in an image becomes a hole again, as it most likely was.
    if (fill == 0 && regularFile &&
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.offset),
                  static_cast<off_t>(range.length)) == 0) {
        return true;
    }
    const std::vector<std::uint8_t> block(std::min<std::uint64_t>(range.length, 1 << 20), fill);
    for (std::uint64_t done = 0; done < range.length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), range.length - done));
        if (!WriteAllAt(fd, block.data(), n, range.offset + done)) {
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

std::string CanonicalDrivePath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return path;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = path;
    if (resolved != nullptr && stat(resolved, &st) == 0 && S_ISBLK(st.st_mode)) {
        result = resolved;
    }
    std::free(resolved);
    return result;
}

std::string JournalName(const std::string& drivePath) {
    const std::string path = CanonicalDrivePath(drivePath);
    std::string escaped;
    std::size_t i = 0;
    while (i < path.size() && path[i] == '/') {
        ++i;
    }
    for (; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ':' || c == '_' || (c == '.' && !escaped.empty());
        if (c == '/') {
            escaped += '-';
        } else if (plain) {
            escaped += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += hex;
        }
    }
    if (escaped.size() > kMostEscapedBytes) {
        // FNV-1a of the whole path keeps long names apart.
        std::uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : path) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        escaped = escaped.substr(0, kKeptEscapedBytes) + "-" + Hex64(hash);
    }
    return "diskpart-" + escaped + ".journal";
}

UniqueFd OpenDrive(const std::string& path, bool writable, std::string& error) {
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    UniqueFd fd(open(path.c_str(), flags | O_NOFOLLOW));
    if (!fd && errno == ELOOP) {
        const std::string resolved = CanonicalDrivePath(path);
        if (resolved == path) {
            error = "The disk " + path +
                    " is a symbolic link to a file; DiskPart opens files only by their own name.";
            return UniqueFd();
        }
        fd.Reset(open(resolved.c_str(), flags | O_NOFOLLOW));
    }
    if (!fd) {
        error = "The disk " + path + " cannot be opened: " + Errno(errno);
        return UniqueFd();
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = "The disk " + path + " is neither a disk image file nor a block device.";
        return UniqueFd();
    }
    if (S_ISBLK(st.st_mode) && writable) {
        // O_EXCL on a block device claims it: the open fails while a partition of it is mounted.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        UniqueFd exclusive(open(self.c_str(), flags | O_EXCL));
        if (!exclusive) {
            error = "The disk " + path + " is in use (" + Errno(errno) +
                    "): unmount its partitions and try again.";
            return UniqueFd();
        }
        return exclusive;
    }
    return fd;
}

std::unique_ptr<Writer> Writer::Create(const std::string& runDir, const std::string& drivePath,
                                       const std::string& command, std::string& error) {
    std::unique_ptr<Writer> w(new Writer());
    w->dir_.Reset(open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!w->dir_) {
        error = "The run directory " + runDir + " cannot be opened for the journal: " + Errno(errno);
        return nullptr;
    }
    w->name_ = JournalName(drivePath);
    w->path_ = runDir + "/" + w->name_;
    struct stat st {};
    if (fstatat(w->dir_.Get(), w->name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = "The journal " + w->path_ +
                " of an interrupted run on this disk was not applied. DiskPart "
                "changes nothing on the disk while it is there.";
        return nullptr;
    }
    w->drive_ = OpenDrive(drivePath, false, error);
    if (!w->drive_) {
        return nullptr;
    }
    const std::optional<DriveGeometry> geometry = GeometryOf(w->drive_.Get());
    const ReadAt read = ReaderOf(w->drive_.Get());
    std::optional<DriveLayout> layout;
    if (geometry) {
        layout = ReadDriveLayout(read, geometry->sizeBytes, geometry->sectorSize);
    }
    if (!layout) {
        error = "The disk " + drivePath + " has no MBR or GPT partition table to make a journal for.";
        return nullptr;
    }
    w->layout_ = std::move(*layout);
    w->blockDevice_ = geometry->blockDevice;

    Header header;
    header.identity = w->layout_.identity;
    header.unitBytes = kUnitBytes;
    header.createdUnixTime = static_cast<std::int64_t>(std::time(nullptr));
    header.writerPid = static_cast<std::uint32_t>(getpid());
    header.drivePath = drivePath;
    header.command = command;
    std::vector<ByteRange> checked = w->layout_.tableAreas;
    checked.insert(checked.end(), w->layout_.volumeStarts.begin(), w->layout_.volumeStarts.end());
    for (const ByteRange& range : checked) {
        const std::optional<std::uint32_t> crc = RangeCrc(read, range);
        if (!crc) {
            error = "The partition table of " + drivePath + " cannot be read for the journal.";
            return nullptr;
        }
        header.checks.push_back({range, *crc});
    }
    std::vector<ByteRange> held = w->layout_.tableAreas;
    held.insert(held.end(), w->layout_.partitions.begin(), w->layout_.partitions.end());
    w->held_ = Merged(held);
    const std::uint64_t size = w->layout_.identity.sizeBytes;
    w->handled_.assign(static_cast<std::size_t>((size + kUnitBytes - 1) / kUnitBytes), false);

    const std::vector<std::uint8_t> head = EncodeHeader(header);
    if (head.empty()) {
        error = "The journal's header cannot hold this disk's path, command or table.";
        return nullptr;
    }
    w->headerBytes_ = static_cast<std::uint32_t>(head.size());
    // Made under a name of its own and renamed once durable, so that a journal by the drive's name is
    // always whole. A temporary file left by a run killed at this point is replaced.
    const std::string temporary = w->name_ + ".new";
    unlinkat(w->dir_.Get(), temporary.c_str(), 0);
    w->file_.Reset(
        openat(w->dir_.Get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!w->file_) {
        error = "The journal " + w->path_ + " cannot be created: " + Errno(errno);
        return nullptr;
    }
    Slot first;
    first.sequence = 1;
    const std::array<std::uint8_t, kSlotBytes> slot = EncodeSlot(first);
    const std::array<std::uint8_t, kSlotBytes> none{};
    bool made = WriteAllAt(w->file_.Get(), head.data(), head.size(), 0) &&
                WriteAllAt(w->file_.Get(), slot.data(), slot.size(), w->headerBytes_) &&
                WriteAllAt(w->file_.Get(), none.data(), none.size(), w->headerBytes_ + kSlotBytes) &&
                fdatasync(w->file_.Get()) == 0;
    made = made && renameat2(w->dir_.Get(), temporary.c_str(), w->dir_.Get(), w->name_.c_str(),
                             RENAME_NOREPLACE) == 0;
    if (!made) {
        error = "The journal " + w->path_ + " cannot be written: " + Errno(errno);
        unlinkat(w->dir_.Get(), temporary.c_str(), 0);
        return nullptr;
    }
    if (fsync(w->dir_.Get()) != 0) {
        error = "The run directory " + runDir + " cannot be flushed: " + Errno(errno);
        unlinkat(w->dir_.Get(), w->name_.c_str(), 0);
        return nullptr;
    }
    w->sequence_ = 1;
    w->end_ = RecordsStart(w->headerBytes_);
    return w;
}

Writer::~Writer() = default;

void Writer::NoteCommand(std::uint32_t line, const std::string& text) {
    line_ = line;
    text_ = text.substr(0, kMostSlotTextBytes);
}

bool Writer::Commit(RunState state, std::string& error) {
    Slot slot;
    slot.sequence = sequence_ + 1;
    slot.records = records_;
    slot.state = state;
    slot.line = line_;
    slot.text = text_;
    const std::array<std::uint8_t, kSlotBytes> bytes = EncodeSlot(slot);
    // Odd sequences in the first place, even ones in the second: a torn commit leaves the other.
    const std::uint64_t at = headerBytes_ + (slot.sequence % 2 == 1 ? 0 : kSlotBytes);
    if (!WriteAllAt(file_.Get(), bytes.data(), bytes.size(), at) || fdatasync(file_.Get()) != 0) {
        error = "The journal " + path_ + " cannot be written: " + Errno(errno);
        return false;
    }
    ++sequence_;
    return true;
}

bool Writer::SaveRange(const ByteRange& range, std::string& error) {
    std::vector<std::uint8_t> old(static_cast<std::size_t>(range.length));
    if (!ReadOld(range, old.data())) {
        error = "The disk's bytes at " + std::to_string(range.offset) + " cannot be read for the journal.";
        return false;
    }
    const std::vector<std::uint8_t> record = EncodeRecord(records_, range.offset, old.data(), old.size());
    if (!WriteAllAt(file_.Get(), record.data(), record.size(), end_)) {
        error = "The journal " + path_ + " cannot be written: " + Errno(errno);
        return false;
    }
    ++records_;
    if (!Commit(RunState::kRunning, error)) {
        return false;
    }
    end_ += record.size();
    return true;
}

bool Writer::ReadOld(const ByteRange& range, std::uint8_t* buffer) const {
    const ReadAt read = ReaderOf(drive_.Get());
    if (blockDevice_) {
        return read(range.offset, buffer, range.length);
    }
    // In an image, only the data extents are read: the holes (most of a sparse image) are zeros
    // already in the buffer.
    std::uint64_t at = range.offset;
    while (at < range.End()) {
        const off_t data = lseek(drive_.Get(), static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            return errno == ENXIO; // nothing but a hole up to the end of the file
        }
        if (static_cast<std::uint64_t>(data) >= range.End()) {
            return true;
        }
        const off_t hole = lseek(drive_.Get(), data, SEEK_HOLE);
        if (hole < 0) {
            return false;
        }
        const std::uint64_t end = std::min(static_cast<std::uint64_t>(hole), range.End());
        const std::uint64_t from = static_cast<std::uint64_t>(data);
        if (!read(from, buffer + (from - range.offset), static_cast<std::size_t>(end - from))) {
            return false;
        }
        at = end;
    }
    return true;
}

std::optional<ByteRange> Writer::Protect(std::uint64_t offset, std::uint64_t length, std::string& error) {
    if (broken_ || !file_) {
        error = "The journal " + path_ + " failed earlier; nothing more is written to the disk.";
        return std::nullopt;
    }
    const std::uint64_t size = layout_.identity.sizeBytes;
    const std::uint64_t askedEnd = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    if (length == 0 || offset >= size) {
        return ByteRange{offset, askedEnd - offset};
    }
    const std::uint64_t end = std::min(askedEnd, size);
    const std::uint64_t firstUnit = offset / kUnitBytes;
    const std::uint64_t lastUnit = (end - 1) / kUnitBytes;
    for (std::uint64_t u = firstUnit; u <= lastUnit; ++u) {
        if (handled_[u]) {
            continue;
        }
        const ByteRange unit{u * kUnitBytes, std::min(kUnitBytes, size - u * kUnitBytes)};
        for (const ByteRange& h : held_) {
            const std::uint64_t from = std::max(h.offset, unit.offset);
            const std::uint64_t to = std::min(h.End(), unit.End());
            if (from < to && !SaveRange({from, to - from}, error)) {
                broken_ = true;
                return std::nullopt;
            }
        }
        handled_[u] = true;
    }
    const std::uint64_t handledEnd = std::min((lastUnit + 1) * kUnitBytes, size);
    return ByteRange{firstUnit * kUnitBytes, std::max(handledEnd, askedEnd) - firstUnit * kUnitBytes};
}

bool Writer::ProtectTable(std::string& error) {
    for (const ByteRange& area : layout_.tableAreas) {
        if (!Protect(area.offset, area.length, error)) {
            return false;
        }
    }
    return true;
}

bool Writer::Complete(std::string& error) {
    if (!file_) {
        return true;
    }
    if (fsync(drive_.Get()) != 0) {
        error = "The disk cannot be flushed (" + Errno(errno) + "); its journal " + path_ +
                " stays, and the next start rolls the run back.";
        return false;
    }
    // The mark tells a start that finds the journal (the removal below not yet durable) that the
    // run ended; should it fail, the removal still says so.
    std::string ignored;
    if (!broken_) {
        Commit(RunState::kComplete, ignored);
    }
    if (unlinkat(dir_.Get(), name_.c_str(), 0) != 0) {
        error = "The journal " + path_ + " cannot be removed: " + Errno(errno);
        return false;
    }
    file_.Reset();
    if (fsync(dir_.Get()) != 0) {
        error = "The run directory cannot be flushed after the journal's removal: " + Errno(errno);
        return false;
    }
    return true;
}

std::vector<std::string> RecoverDrive(const std::string& drivePath, const std::string& runDir,
                                      int heldLockFd) {
    std::vector<std::string> lines;
    if (runDir.empty()) {
        return lines;
    }
    const UniqueFd dir(open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return lines;
    }
    const std::string name = JournalName(drivePath);
    const std::string journalPath = runDir + "/" + name;
    struct stat st {};
    struct stat temporaryStat {};
    const std::string temporary = name + ".new";
    const bool hasTemporary = fstatat(dir.Get(), temporary.c_str(), &temporaryStat, AT_SYMLINK_NOFOLLOW) == 0;
    const bool hasJournal = fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!hasJournal && !hasTemporary) {
        return lines;
    }
    const std::string notApplied =
        "DiskPart did not apply the journal " + journalPath + " of " + drivePath + ": ";
    const std::string untouched = " The disk was not touched; the journal is kept.";
    if (hasJournal &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        lines.push_back(notApplied + "it is not a regular file of ours that only we may write." + untouched);
        return lines;
    }

    DriveLock lock;
    std::string error;
    switch (DriveLock::Take(drivePath, heldLockFd, lock, error)) {
    case DriveLock::Outcome::kLocked:
        break;
    case DriveLock::Outcome::kBusy:
        if (hasJournal) {
            lines.push_back("DiskPart left the journal " + journalPath + " alone: " + drivePath +
                            " is locked by another program, whose run it belongs to.");
        }
        return lines;
    case DriveLock::Outcome::kFailed:
        if (hasJournal) {
            lines.push_back(notApplied + error + untouched);
        }
        return lines;
    }
    // A journal still being made when its run was killed: nothing was changed under it.
    if (hasTemporary && S_ISREG(temporaryStat.st_mode) && temporaryStat.st_uid == geteuid()) {
        unlinkat(dir.Get(), temporary.c_str(), 0);
    }
    if (!hasJournal) {
        return lines;
    }

    const UniqueFd file(openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat fileStat {};
    if (!file || fstat(file.Get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode)) {
        lines.push_back(notApplied + "it cannot be opened." + untouched);
        return lines;
    }
    const ReadAt readJournal = ReaderOf(file.Get());
    const ReadOutcome read = ReadJournal(readJournal, static_cast<std::uint64_t>(fileStat.st_size));
    if (!read.contents) {
        lines.push_back(notApplied + read.problem + "." + untouched);
        return lines;
    }
    const Contents& journal = *read.contents;
    const bool complete = journal.slot.state == RunState::kComplete;
    if (!complete && !journal.recordsProblem.empty()) {
        lines.push_back(notApplied + journal.recordsProblem + "." + untouched);
        return lines;
    }

    const UniqueFd drive = OpenDrive(drivePath, !complete, error);
    if (!drive) {
        lines.push_back(notApplied + error + untouched);
        return lines;
    }
    const std::optional<DriveGeometry> geometry = GeometryOf(drive.Get());
    const ReadAt readDrive = ReaderOf(drive.Get());
    std::optional<DriveLayout> layout;
    if (geometry) {
        layout = ReadDriveLayout(readDrive, geometry->sizeBytes, geometry->sectorSize);
    }
    if (!layout || !(layout->identity == journal.header.identity)) {
        lines.push_back(
            notApplied + "it was written for another disk (" + DescribeIdentity(journal.header.identity) +
            ", then " + journal.header.drivePath + "), and this one is " +
            (layout ? DescribeIdentity(layout->identity) : std::string("without a readable table")) + "." +
            untouched);
        return lines;
    }

    const auto removeJournal = [&]() {
        if (unlinkat(dir.Get(), name.c_str(), 0) != 0) {
            return false;
        }
        fsync(dir.Get());
        return true;
    };
    if (complete) {
        if (!removeJournal()) {
            lines.push_back("DiskPart cannot remove the journal " + journalPath +
                            " of a completed run: " + Errno(errno));
        } else {
            lines.push_back("DiskPart removed the journal of a completed run on " + drivePath +
                            ": the disk keeps that run's changes.");
        }
        return lines;
    }

    const auto deadline = std::chrono::steady_clock::now() + kLoopReleaseWait;
    std::optional<std::string> loop = LoopUsing(drive.Get());
    while (loop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kLoopPoll);
        loop = LoopUsing(drive.Get());
    }
    if (loop) {
        lines.push_back("DiskPart did not roll back " + drivePath + " yet: the loop device " + *loop +
                        " still uses it. The journal " + journalPath + " is kept.");
        return lines;
    }

    const bool regularFile = !geometry->blockDevice;
    std::uint64_t restored = 0;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = journal.records.size(); i-- > 0;) {
        const RecordPlace& place = journal.records[i];
        bytes.resize(static_cast<std::size_t>(place.fileBytes));
        const bool put =
            readJournal(place.fileOffset, bytes.data(), bytes.size()) &&
            DecodeRecord(bytes.data(), bytes.size(), place, i,
                         [&](const ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
                             return PutBack(drive.Get(), regularFile, range, data, fill);
                         });
        if (!put) {
            lines.push_back("DiskPart could not finish rolling back " + drivePath + " (saved range " +
                            std::to_string(i) + " of the journal " + journalPath +
                            "): the journal is kept, and the next start tries again.");
            return lines;
        }
        restored += place.drive.length;
    }
    if (fsync(drive.Get()) != 0) {
        lines.push_back("DiskPart rolled back " + drivePath + " but cannot flush it (" + Errno(errno) +
                        "): the journal " + journalPath + " is kept.");
        return lines;
    }
    if (geometry->blockDevice) {
        // The kernel's view of the partitions follows the table back; a disk in use keeps the old view.
        ioctl(drive.Get(), BLKRRPART);
    }

    const std::optional<DriveLayout> after =
        ReadDriveLayout(readDrive, geometry->sizeBytes, geometry->sectorSize);
    std::string differs;
    for (const Check& check : journal.header.checks) {
        const std::optional<std::uint32_t> crc = RangeCrc(readDrive, check.range);
        if (!crc || *crc != check.crc) {
            differs =
                "the bytes at " + std::to_string(check.range.offset) + " are not those of before the run";
            break;
        }
    }
    if (differs.empty() && (!after || !(after->identity == journal.header.identity))) {
        differs = "the partition table cannot be read back";
    }
    if (!differs.empty()) {
        lines.push_back("DiskPart rolled back " + drivePath + ", but " + differs + ": the journal " +
                        journalPath + " is kept.");
        return lines;
    }
    if (!removeJournal()) {
        lines.push_back("DiskPart rolled back " + drivePath + " but cannot remove its journal " +
                        journalPath + ": " + Errno(errno));
        return lines;
    }
    std::string where;
    if (journal.slot.line != 0) {
        where = " (its last change saved at line " + std::to_string(journal.slot.line) + ": " +
                journal.slot.text + ")";
    }
    lines.push_back(
        "DiskPart rolled back the interrupted run on " + drivePath + where + ": " +
        std::to_string(journal.records.size()) + " saved ranges (" + Grouped(restored) +
        " bytes) written back; the partition table " +
        (after->tableValid ? "passes its checks" : "is as before (it did not pass its checks then either)") +
        " and every volume's first sector is as before the run.");
    return lines;
}

} // namespace platform::posix::journal
