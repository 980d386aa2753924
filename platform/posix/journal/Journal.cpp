#include "platform/posix/journal/Journal.h"

#include "platform/posix/Io.h"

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

using namespace format::journal;

namespace {

constexpr std::size_t kMostEscapedBytes = 200;
constexpr std::size_t kKeptEscapedBytes = 150;
std::string Errno(int error) {
    return ErrnoText(error);
}

// Writes all size bytes at offset, errno saying why not.
bool WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return PwriteAll(fd, data, size, offset).Ok();
}

std::string Hex64(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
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

base::Result<UniqueFd> OpenDrive(const std::string& path, bool writable) {
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    UniqueFd fd(open(path.c_str(), flags | O_NOFOLLOW));
    if (!fd && errno == ELOOP) {
        const std::string resolved = CanonicalDrivePath(path);
        if (resolved == path) {
            return base::Fail("The disk " + path +
                              " is a symbolic link to a file; DiskPart opens files only by their own name.");
        }
        fd.Reset(open(resolved.c_str(), flags | O_NOFOLLOW));
    }
    if (!fd) {
        return base::Fail("The disk " + path + " cannot be opened: " + Errno(errno));
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return base::Fail("The disk " + path + " is neither a disk image file nor a block device.");
    }
    if (S_ISBLK(st.st_mode) && writable) {
        // O_EXCL on a block device claims it: the open fails while a partition of it is mounted.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        UniqueFd exclusive(open(self.c_str(), flags | O_EXCL));
        if (!exclusive) {
            return base::Fail("The disk " + path + " is in use (" + Errno(errno) +
                              "): unmount its partitions and try again.");
        }
        return exclusive;
    }
    return fd;
}

base::Result<std::unique_ptr<Writer>> Writer::Create(const std::string& runDir, const std::string& drivePath,
                                                     const std::string& command) {
    const base::Result<TrustedDirectory, DirectoryRefusal> dir = TrustedDirectory::Open(runDir, false);
    if (!dir) {
        return base::Fail("The run directory " + runDir +
                          " cannot be used for the journal: " + dir.Message() + ".");
    }
    return Create(*dir, drivePath, command);
}

base::Result<std::unique_ptr<Writer>>
Writer::Create(const TrustedDirectory& runDir, const std::string& drivePath, const std::string& command) {
    std::unique_ptr<Writer> w(new Writer());
    w->dir_.Reset(fcntl(runDir.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!w->dir_) {
        return base::Fail("The run directory " + runDir.Path() +
                          " cannot be opened for the journal: " + Errno(errno));
    }
    w->name_ = JournalName(drivePath);
    w->path_ = runDir.Path() + "/" + w->name_;
    struct stat st {};
    if (fstatat(w->dir_.Get(), w->name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return base::Fail("The journal " + w->path_ +
                          " of an interrupted run on this disk was not applied. DiskPart "
                          "changes nothing on the disk while it is there.");
    }
    base::Result<UniqueFd> drive = OpenDrive(drivePath, false);
    if (!drive) {
        return drive.Reason();
    }
    w->drive_ = std::move(*drive);
    const std::optional<DriveGeometry> geometry = GeometryOf(w->drive_.Get());
    const ReadAt read = ReaderOf(w->drive_.Get());
    std::optional<DriveLayout> layout;
    if (geometry) {
        layout = ReadDriveLayout(read, geometry->sizeBytes, geometry->sectorSize);
    }
    if (!layout) {
        return base::Fail("The disk " + drivePath +
                          " has no MBR or GPT partition table to make a journal for.");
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
            return base::Fail("The partition table of " + drivePath + " cannot be read for the journal.");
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
        return base::Fail("The journal's header cannot hold this disk's path, command or table.");
    }
    w->headerBytes_ = static_cast<std::uint32_t>(head.size());
    // Made under a name of its own and renamed once durable, so that a journal by the drive's name is
    // always whole. A temporary file left by a run killed at this point is replaced.
    const std::string temporary = w->name_ + ".new";
    unlinkat(w->dir_.Get(), temporary.c_str(), 0);
    w->file_.Reset(
        openat(w->dir_.Get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!w->file_) {
        return base::Fail("The journal " + w->path_ + " cannot be created: " + Errno(errno));
    }
    // Exactly 0600, whatever the umask: a roll back plays back nothing else.
    if (fchmod(w->file_.Get(), 0600) != 0) {
        const std::string why = Errno(errno);
        unlinkat(w->dir_.Get(), temporary.c_str(), 0);
        return base::Fail("The journal " + w->path_ + " cannot be made private: " + why);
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
        const std::string why = Errno(errno);
        unlinkat(w->dir_.Get(), temporary.c_str(), 0);
        return base::Fail("The journal " + w->path_ + " cannot be written: " + why);
    }
    if (fsync(w->dir_.Get()) != 0) {
        const std::string why = Errno(errno);
        unlinkat(w->dir_.Get(), w->name_.c_str(), 0);
        return base::Fail("The run directory " + runDir.Path() + " cannot be flushed: " + why);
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

base::Result<> Writer::Commit(RunState state) {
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
        return base::Fail("The journal " + path_ + " cannot be written: " + Errno(errno));
    }
    ++sequence_;
    return {};
}

base::Result<> Writer::SaveRange(const ByteRange& range) {
    std::vector<std::uint8_t> old(static_cast<std::size_t>(range.length));
    if (!ReadOld(range, old.data())) {
        return base::Fail("The disk's bytes at " + std::to_string(range.offset) +
                          " cannot be read for the journal.");
    }
    const std::vector<std::uint8_t> record = EncodeRecord(records_, range.offset, old.data(), old.size());
    if (!WriteAllAt(file_.Get(), record.data(), record.size(), end_)) {
        return base::Fail("The journal " + path_ + " cannot be written: " + Errno(errno));
    }
    ++records_;
    if (base::Result<> committed = Commit(RunState::kRunning); !committed) {
        return committed;
    }
    end_ += record.size();
    return {};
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

base::Result<ByteRange> Writer::Protect(std::uint64_t offset, std::uint64_t length) {
    if (broken_ || !file_) {
        return base::Fail("The journal " + path_ + " failed earlier; nothing more is written to the disk.");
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
            if (from < to) {
                if (base::Result<> saved = SaveRange({from, to - from}); !saved) {
                    broken_ = true;
                    return saved.Reason();
                }
            }
        }
        handled_[u] = true;
    }
    const std::uint64_t handledEnd = std::min((lastUnit + 1) * kUnitBytes, size);
    return ByteRange{firstUnit * kUnitBytes, std::max(handledEnd, askedEnd) - firstUnit * kUnitBytes};
}

base::Result<> Writer::ProtectTable() {
    for (const ByteRange& area : layout_.tableAreas) {
        if (base::Result<ByteRange> handled = Protect(area.offset, area.length); !handled) {
            return handled.Reason();
        }
    }
    return {};
}

base::Result<> Writer::Complete() {
    if (!file_) {
        return {};
    }
    if (fsync(drive_.Get()) != 0) {
        return base::Fail("The disk cannot be flushed (" + Errno(errno) + "); its journal " + path_ +
                          " stays, and the next start rolls the run back.");
    }
    // The mark tells a start that finds the journal (the removal below not yet durable) that the
    // run ended; should it fail, the removal still says so.
    if (!broken_) {
        (void)Commit(RunState::kComplete);
    }
    if (unlinkat(dir_.Get(), name_.c_str(), 0) != 0) {
        return base::Fail("The journal " + path_ + " cannot be removed: " + Errno(errno));
    }
    file_.Reset();
    if (fsync(dir_.Get()) != 0) {
        return base::Fail("The run directory cannot be flushed after the journal's removal: " + Errno(errno));
    }
    return {};
}

} // namespace platform::posix::journal
