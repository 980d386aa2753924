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
    DirectoryRefusal refusal;
    const std::optional<TrustedDirectory> dir = TrustedDirectory::Open(runDir, false, &refusal);
    if (!dir) {
        error = "The run directory " + runDir + " cannot be used for the journal: " + refusal.why + ".";
        return nullptr;
    }
    return Create(*dir, drivePath, command, error);
}

std::unique_ptr<Writer> Writer::Create(const TrustedDirectory& runDir, const std::string& drivePath,
                                       const std::string& command, std::string& error) {
    std::unique_ptr<Writer> w(new Writer());
    w->dir_.Reset(fcntl(runDir.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!w->dir_) {
        error = "The run directory " + runDir.Path() + " cannot be opened for the journal: " + Errno(errno);
        return nullptr;
    }
    w->name_ = JournalName(drivePath);
    w->path_ = runDir.Path() + "/" + w->name_;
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
    // What a roll back may write: nothing outside these is ever saved.
    for (const ByteRange& range : w->layout_.tableAreas) {
        if (range.length != 0) {
            header.areas.push_back({range, AreaKind::kTable});
        }
    }
    for (const ByteRange& range : w->layout_.partitions) {
        if (range.length != 0) {
            header.areas.push_back({range, AreaKind::kPartition});
        }
    }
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
    // Exactly 0600, whatever the umask: a roll back plays back nothing else.
    if (fchmod(w->file_.Get(), 0600) != 0) {
        error = "The journal " + w->path_ + " cannot be made private: " + Errno(errno);
        unlinkat(w->dir_.Get(), temporary.c_str(), 0);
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
        error = "The run directory " + runDir.Path() + " cannot be flushed: " + Errno(errno);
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

namespace {

// One run of a record's blocks: where it goes back on the drive, and its stored bytes (in the
// journal read into memory) or the one value all of them take.
struct Piece {
    ByteRange range;
    const std::uint8_t* data = nullptr;
    std::uint8_t fill = 0;
    std::size_t record = 0;
};

ReadAt MemoryReader(const std::vector<std::uint8_t>& bytes) {
    return [&bytes](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return false;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return true;
    };
}

// The whole file behind fd, size bytes as fstat gave them, and not one more.
bool ReadWhole(int fd, std::uint64_t size, std::vector<std::uint8_t>& bytes) {
    bytes.resize(static_cast<std::size_t>(size));
    if (!ReaderOf(fd)(0, bytes.data(), bytes.size())) {
        return false;
    }
    std::uint8_t more = 0;
    ssize_t n = 0;
    do {
        n = pread(fd, &more, 1, static_cast<off_t>(size));
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

// Empty when the journal on fd is ours as only a writer of ours makes it; else why not.
std::string UntrustedJournal(int fd) {
    std::string why = UntrustedFile(fd);
    struct stat st {};
    if (why.empty() && (fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0600)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("its mode is ") + mode + ", not 0600";
    }
    return why;
}

// Whether range lies inside one of areas (sorted, disjoint).
bool Covered(const std::vector<ByteRange>& areas, const ByteRange& range) {
    for (const ByteRange& area : areas) {
        if (range.offset >= area.offset && range.End() <= area.End()) {
            return true;
        }
    }
    return false;
}

// The drive as the roll back would leave it: its bytes now, with the pieces put back from the last
// record to the first, as the roll back writes them.
ReadAt RestoredView(const ReadAt& drive, const std::vector<Piece>& pieces) {
    return [&drive, &pieces](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        if (!drive(offset, buffer, length)) {
            return false;
        }
        const std::uint64_t end = offset + length;
        for (std::size_t i = pieces.size(); i-- > 0;) {
            const Piece& p = pieces[i];
            const std::uint64_t from = std::max(p.range.offset, offset);
            const std::uint64_t to = std::min(p.range.End(), end);
            if (from >= to) {
                continue;
            }
            if (p.data != nullptr) {
                std::memcpy(buffer + (from - offset), p.data + (from - p.range.offset), to - from);
            } else {
                std::memset(buffer + (from - offset), p.fill, to - from);
            }
        }
        return true;
    };
}

} // namespace

std::vector<std::string> RecoverDrive(const std::string& drivePath, const std::string& runDir,
                                      int heldLockFd) {
    if (runDir.empty()) {
        return {};
    }
    DirectoryRefusal refusal;
    const std::optional<TrustedDirectory> dir = TrustedDirectory::Open(runDir, false, &refusal);
    if (!dir) {
        if (refusal.missing) {
            return {};
        }
        return {"DiskPart did not look for a journal of " + drivePath + " in the run directory " + runDir +
                ": " + refusal.why + ". The disk was not touched."};
    }
    return RecoverDrive(drivePath, *dir, heldLockFd);
}

std::vector<std::string> RecoverDrive(const std::string& drivePath, const TrustedDirectory& runDir,
                                      int heldLockFd) {
    std::vector<std::string> lines;
    const int dir = runDir.Fd();
    const std::string name = JournalName(drivePath);
    const std::string journalPath = runDir.Path() + "/" + name;
    // Only whether there is something to look at: what is there is judged once it is open.
    struct stat st {};
    struct stat temporaryStat {};
    const std::string temporary = name + ".new";
    const bool hasTemporary = fstatat(dir, temporary.c_str(), &temporaryStat, AT_SYMLINK_NOFOLLOW) == 0;
    const bool hasJournal = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!hasJournal && !hasTemporary) {
        return lines;
    }
    const std::string notApplied =
        "DiskPart did not apply the journal " + journalPath + " of " + drivePath + ": ";
    const std::string untouched = " The disk was not touched; the journal is kept.";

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
        unlinkat(dir, temporary.c_str(), 0);
    }
    if (!hasJournal) {
        return lines;
    }

    // Opened once; from here on only this descriptor, and then only the bytes read from it, count.
    const UniqueFd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) {
            return lines;
        }
        lines.push_back(notApplied +
                        (errno == ELOOP ? std::string("it is a symbolic link")
                                        : "it cannot be opened (" + Errno(errno) + ")") +
                        "." + untouched);
        return lines;
    }
    if (const std::string why = UntrustedJournal(file.Get()); !why.empty()) {
        lines.push_back(notApplied + why + "." + untouched);
        return lines;
    }
    struct stat fileStat {};
    fstat(file.Get(), &fileStat);
    const auto fileSize = static_cast<std::uint64_t>(fileStat.st_size);
    if (fileSize > kMostJournalBytes) {
        lines.push_back(notApplied + "it holds " + Grouped(fileSize) + " bytes, more than the " +
                        Grouped(kMostJournalBytes) + " a roll back reads." + untouched);
        return lines;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadWhole(file.Get(), fileSize, bytes)) {
        lines.push_back(notApplied + "it cannot be read whole." + untouched);
        return lines;
    }
    const ReadOutcome read = ReadJournal(MemoryReader(bytes), fileSize);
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
        if (unlinkat(dir, name.c_str(), 0) != 0) {
            return false;
        }
        fsync(dir);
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

    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < journal.records.size(); ++i) {
        const RecordPlace& place = journal.records[i];
        const bool decoded =
            DecodeRecord(bytes.data() + place.fileOffset, static_cast<std::size_t>(place.fileBytes), place, i,
                         [&](const ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
                             pieces.push_back({range, data, fill, i});
                             return true;
                         });
        if (!decoded) {
            lines.push_back(notApplied + "its saved range " + std::to_string(i) + " does not decode." +
                            untouched);
            return lines;
        }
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

    // Everything is checked before the first byte goes back: where each saved range goes, and what
    // the drive would read once they are all back.
    const ReadAt restored = RestoredView(readDrive, pieces);
    const std::optional<DriveLayout> before =
        ReadDriveLayout(restored, geometry->sizeBytes, geometry->sectorSize);
    const bool named = journal.header.version >= 2;
    std::vector<ByteRange> areas;
    if (named) {
        for (const Area& area : journal.header.areas) {
            areas.push_back(area.range);
        }
    } else if (before) {
        areas = before->tableAreas;
        areas.insert(areas.end(), before->partitions.begin(), before->partitions.end());
    }
    areas = Merged(std::move(areas));
    for (std::size_t i = 0; i < journal.records.size(); ++i) {
        const ByteRange& range = journal.records[i].drive;
        if (!Covered(areas, range)) {
            lines.push_back(notApplied + "its saved range " + std::to_string(i) + " (bytes " +
                            std::to_string(range.offset) + " to " + std::to_string(range.End()) +
                            " of the disk) lies outside the partition table and the partitions " +
                            (named ? "its header names" : "of the table it restores") + "." + untouched);
            return lines;
        }
    }
    if (!before || !(before->identity == journal.header.identity)) {
        lines.push_back(notApplied + "the partition table it would restore cannot be read as this disk's." +
                        untouched);
        return lines;
    }
    for (const Check& check : journal.header.checks) {
        const std::optional<std::uint32_t> crc = RangeCrc(restored, check.range);
        if (!crc || *crc != check.crc) {
            lines.push_back(notApplied + "rolled back, the bytes at " + std::to_string(check.range.offset) +
                            " would not be those of before the run." + untouched);
            return lines;
        }
    }

    const bool regularFile = !geometry->blockDevice;
    for (std::size_t i = pieces.size(); i-- > 0;) {
        const Piece& p = pieces[i];
        if (!PutBack(drive.Get(), regularFile, p.range, p.data, p.fill)) {
            lines.push_back("DiskPart could not finish rolling back " + drivePath + " (saved range " +
                            std::to_string(p.record) + " of the journal " + journalPath +
                            "): the journal is kept, and the next start tries again.");
            return lines;
        }
    }
    std::uint64_t restoredBytes = 0;
    for (const RecordPlace& place : journal.records) {
        restoredBytes += place.drive.length;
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
        std::to_string(journal.records.size()) + " saved ranges (" + Grouped(restoredBytes) +
        " bytes) written back; the partition table " +
        (after->tableValid ? "passes its checks" : "is as before (it did not pass its checks then either)") +
        " and every volume's first sector is as before the run.");
    return lines;
}

} // namespace platform::posix::journal
