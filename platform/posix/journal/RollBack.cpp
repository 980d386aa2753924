#include "platform/posix/journal/RollBack.h"

#include "format/JournalFormat.h"
#include "platform/posix/DriveLock.h"
#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/DriveLayout.h"
#include "platform/posix/journal/Journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::posix::journal {

using namespace format::journal;

namespace {

// A killed run's loop devices unbind themselves within moments of its tools' end; a device still
// bound after this is someone else's, or a tool that still runs.
constexpr auto kLoopReleaseWait = std::chrono::seconds(10);
constexpr auto kLoopPoll = std::chrono::milliseconds(50);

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

// Why a step stopped, in the step's own words; Line makes the user's line of it.
struct Stop {
    std::string reason;
    // The reason is a sentence of its own (a drive's or a lock's message), taken into the line as it is.
    bool sentence = false;
    // The lock step: another process holds the drive's lock, so the journal belongs to its run.
    bool busy = false;
};
template <typename T = void> using Step = base::Result<T, Stop>;

Stop Because(std::string reason) {
    return Stop{std::move(reason)};
}
Stop Sentence(std::string sentence) {
    return Stop{std::move(sentence), true};
}

// What the lines name.
struct Names {
    std::string drive;
    std::string runDirectory;
    std::string journal; // the journal's path
    bool completedRun = false;
};

// The one line of a roll back that stopped at step, for why.
std::string Line(const Names& names, RollBackStep step, const Stop& why) {
    const std::string notApplied =
        "DiskPart did not apply the journal " + names.journal + " of " + names.drive + ": ";
    const std::string untouched = " The disk was not touched; the journal is kept.";
    switch (step) {
    case RollBackStep::kFind:
        return "DiskPart did not look for a journal of " + names.drive + " in the run directory " +
               names.runDirectory + ": " + why.reason + ". The disk was not touched.";
    case RollBackStep::kLock:
        if (why.busy) {
            return "DiskPart left the journal " + names.journal + " alone: " + names.drive +
                   " is locked by another program, whose run it belongs to.";
        }
        break;
    case RollBackStep::kOwn:
    case RollBackStep::kLoad:
    case RollBackStep::kIdentify:
    case RollBackStep::kCheck:
        break;
    case RollBackStep::kWaitForLoop:
        return "DiskPart did not roll back " + names.drive + " yet: the loop device " + why.reason +
               " still uses it. The journal " + names.journal + " is kept.";
    case RollBackStep::kReplay:
        return "DiskPart could not finish rolling back " + names.drive + " (" + why.reason +
               "): the journal is kept, and the next start tries again.";
    case RollBackStep::kFlush:
        return "DiskPart rolled back " + names.drive + " but cannot flush it (" + why.reason +
               "): the journal " + names.journal + " is kept.";
    case RollBackStep::kVerify:
        return "DiskPart rolled back " + names.drive + ", but " + why.reason + ": the journal " +
               names.journal + " is kept.";
    case RollBackStep::kRemove:
        if (names.completedRun) {
            return "DiskPart cannot remove the journal " + names.journal +
                   " of a completed run: " + why.reason;
        }
        return "DiskPart rolled back " + names.drive + " but cannot remove its journal " + names.journal +
               ": " + why.reason;
    }
    // Nothing was written: the journal is refused as it is.
    return notApplied + (why.sentence ? why.reason : why.reason + ".") + untouched;
}

// ---- find and lock ----

struct Found {
    bool journal = false;
    bool temporary = false;
    struct stat temporaryStat {};
};

// Only whether there is something to look at: what is there is judged once it is open.
Found Find(int dir, const std::string& name) {
    Found found;
    struct stat st {};
    const std::string temporary = name + ".new";
    found.temporary = fstatat(dir, temporary.c_str(), &found.temporaryStat, AT_SYMLINK_NOFOLLOW) == 0;
    found.journal = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return found;
}

Step<DriveLock> Lock(const std::string& drivePath, int heldLockFd) {
    base::Result<DriveLock, LockFailure> lock = DriveLock::Take(drivePath, heldLockFd);
    if (!lock) {
        Stop why = Sentence(lock.Message());
        why.busy = lock.Reason().problem == LockProblem::kBusy;
        return why;
    }
    return std::move(*lock);
}

// A journal still being made when its run was killed: nothing was changed under it.
void RemoveTemporary(int dir, const std::string& name, const Found& found) {
    if (found.temporary && S_ISREG(found.temporaryStat.st_mode) && found.temporaryStat.st_uid == geteuid()) {
        const std::string temporary = name + ".new";
        unlinkat(dir, temporary.c_str(), 0);
    }
}

// ---- own ----

// The journal, opened once, when it is ours as only a writer of ours makes it; no descriptor when it
// has gone since it was found.
Step<UniqueFd> Own(int dir, const std::string& name) {
    UniqueFd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        if (error == ENOENT) {
            return UniqueFd();
        }
        return Because(error == ELOOP ? std::string("it is a symbolic link")
                                      : "it cannot be opened (" + ErrnoText(error) + ")");
    }
    if (base::Result<> ours = CheckOwnFile(file.Get()); !ours) {
        return Because(ours.Message());
    }
    struct stat st {};
    if (fstat(file.Get(), &st) != 0 || (st.st_mode & 07777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Because(std::string("its mode is ") + mode + ", not 0600");
    }
    return file;
}

// ---- load: the first pass ----

// What the first pass found in the journal on fd; later reads of fd are held to it.
struct Loaded {
    int fd = -1;
    Contents contents;
    bool Complete() const { return contents.slot.state == RunState::kComplete; }
};

Step<Loaded> Load(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return Because("it cannot be looked at (" + ErrnoText(errno) + ")");
    }
    base::Result<Contents> read = ReadJournal(ReaderOf(fd), static_cast<std::uint64_t>(st.st_size));
    if (!read) {
        return Because(read.Message());
    }
    Loaded journal{fd, std::move(*read)};
    if (!journal.Complete() && !journal.contents.recordsProblem.empty()) {
        return Because(journal.contents.recordsProblem);
    }
    return journal;
}

// Reads record index of the journal again into buffer (its bytes alone) and hands its runs to put;
// false when it cannot be read, or is no longer the record the first pass found there.
bool ReadRecord(const Loaded& journal, std::size_t index, std::vector<std::uint8_t>& buffer,
                const RestorePiece& put) {
    const RecordPlace& place = journal.contents.records[index];
    buffer.resize(static_cast<std::size_t>(place.fileBytes));
    return PreadExactly(journal.fd, buffer.data(), buffer.size(), place.fileOffset) &&
           DecodeRecord(buffer.data(), buffer.size(), place, index, put);
}

// ---- identify ----

struct Drive {
    UniqueFd fd;
    DriveGeometry geometry;
    ReadAt read;
    DriveLayout layout;
};

// The drive, opened for writing only when there is something to write back, and the journal's.
Step<Drive> Identify(const std::string& drivePath, const Loaded& journal) {
    base::Result<UniqueFd> fd = OpenDrive(drivePath, !journal.Complete());
    if (!fd) {
        return Sentence(fd.Message());
    }
    Drive drive;
    drive.fd = std::move(*fd);
    drive.read = ReaderOf(drive.fd.Get());
    const std::optional<DriveGeometry> geometry = GeometryOf(drive.fd.Get());
    std::optional<DriveLayout> layout;
    if (geometry) {
        layout = ReadDriveLayout(drive.read, geometry->sizeBytes, geometry->sectorSize);
    }
    const Header& header = journal.contents.header;
    if (!layout || !(layout->identity == header.identity)) {
        return Because(
            "it was written for another disk (" + DescribeIdentity(header.identity) + ", then " +
            header.drivePath + "), and this one is " +
            (layout ? DescribeIdentity(layout->identity) : std::string("without a readable table")));
    }
    drive.geometry = *geometry;
    drive.layout = std::move(*layout);
    return drive;
}

// ---- wait for loop devices ----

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

Step<> WaitForLoop(const Drive& drive) {
    const auto deadline = std::chrono::steady_clock::now() + kLoopReleaseWait;
    std::optional<std::string> loop = LoopUsing(drive.fd.Get());
    while (loop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kLoopPoll);
        loop = LoopUsing(drive.fd.Get());
    }
    if (loop) {
        return Because(*loop);
    }
    return {};
}

// ---- check: the rest of the first pass ----

// The drive as the roll back would leave it: its bytes now, with every record put back over them
// from the last to the first, as the replay writes them. The records are read again from the
// journal, one at a time, and held to what the first pass found.
class Restored {
  public:
    Restored(const Loaded& journal, const ReadAt& drive) : journal_(journal), drive_(drive) {}

    ReadAt Reader() {
        return [this](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            return Read(offset, buffer, length);
        };
    }

  private:
    bool Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        if (!drive_(offset, buffer, length)) {
            return false;
        }
        const std::uint64_t end = offset + length;
        const std::vector<RecordPlace>& records = journal_.contents.records;
        for (std::size_t i = records.size(); i-- > 0;) {
            if (records[i].drive.End() <= offset || records[i].drive.offset >= end) {
                continue;
            }
            const bool read = ReadRecord(
                journal_, i, record_,
                [&](const ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
                    const std::uint64_t from = std::max(range.offset, offset);
                    const std::uint64_t to = std::min(range.End(), end);
                    if (from < to) {
                        if (data != nullptr) {
                            std::memcpy(buffer + (from - offset), data + (from - range.offset), to - from);
                        } else {
                            std::memset(buffer + (from - offset), fill, to - from);
                        }
                    }
                    return true;
                });
            if (!read) {
                return false;
            }
        }
        return true;
    }

    const Loaded& journal_;
    const ReadAt& drive_;
    std::vector<std::uint8_t> record_;
};

// Whether range lies inside one of areas (sorted, disjoint).
bool Covered(const std::vector<ByteRange>& areas, const ByteRange& range) {
    for (const ByteRange& area : areas) {
        if (range.offset >= area.offset && range.End() <= area.End()) {
            return true;
        }
    }
    return false;
}

// Where each saved range goes, and what the drive would read once they are all back.
Step<> CheckRestored(const Loaded& journal, const Drive& drive) {
    Restored restored(journal, drive.read);
    const ReadAt view = restored.Reader();
    const Header& header = journal.contents.header;
    const std::optional<DriveLayout> before =
        ReadDriveLayout(view, drive.geometry.sizeBytes, drive.geometry.sectorSize);
    const bool named = header.version >= 2;
    std::vector<ByteRange> areas;
    if (named) {
        for (const Area& area : header.areas) {
            areas.push_back(area.range);
        }
    } else if (before) {
        areas = before->tableAreas;
        areas.insert(areas.end(), before->partitions.begin(), before->partitions.end());
    }
    areas = Merged(std::move(areas));
    std::uint64_t saved = 0;
    for (std::size_t i = 0; i < journal.contents.records.size(); ++i) {
        const ByteRange& range = journal.contents.records[i].drive;
        if (!Covered(areas, range)) {
            return Because("its saved range " + std::to_string(i) + " (bytes " +
                           std::to_string(range.offset) + " to " + std::to_string(range.End()) +
                           " of the disk) lies outside the partition table and the partitions " +
                           (named ? "its header names" : "of the table it restores"));
        }
        saved += range.length;
    }
    // A writer saves each byte of the areas at most once: a journal that holds more is no run's.
    std::uint64_t room = 0;
    for (const ByteRange& area : areas) {
        room += area.length;
    }
    if (saved > room) {
        return Because("its saved ranges hold " + Grouped(saved) + " bytes, more than the " + Grouped(room) +
                       " bytes of the partition table and the partitions " +
                       (named ? "its header names" : "of the table it restores"));
    }
    if (!before || !(before->identity == header.identity)) {
        return Because("the partition table it would restore cannot be read as this disk's");
    }
    for (const format::journal::Check& check : header.checks) {
        const std::optional<std::uint32_t> crc = RangeCrc(view, check.range);
        if (!crc || *crc != check.crc) {
            return Because("rolled back, the bytes at " + std::to_string(check.range.offset) +
                           " would not be those of before the run");
        }
    }
    return {};
}

// ---- replay: the second pass ----

// Writes back one run of a record.
bool PutBack(int fd, bool regularFile, const ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
    if (data != nullptr) {
        return PwriteAll(fd, data, range.length, range.offset).Ok();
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
        if (!PwriteAll(fd, block.data(), n, range.offset + done)) {
            return false;
        }
        done += n;
    }
    return true;
}

// Every record written back, from the last to the first: how many bytes. Each record is read again
// and must be the one the first pass checked (its place, size and CRC): the journal is ours and
// cannot be written by anyone the disk itself is not open to, so a record that differs now is one
// that went bad in between, and the roll back stops at it, before its bytes go anywhere.
Step<std::uint64_t> Replay(const Names& names, const Loaded& journal, const Drive& drive) {
    const bool regularFile = !drive.geometry.blockDevice;
    std::vector<std::uint8_t> buffer;
    std::uint64_t restored = 0;
    for (std::size_t i = journal.contents.records.size(); i-- > 0;) {
        bool written = true;
        const bool replayed = ReadRecord(
            journal, i, buffer, [&](const ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
                written = PutBack(drive.fd.Get(), regularFile, range, data, fill);
                return written;
            });
        const std::string record = "saved range " + std::to_string(i) + " of the journal " + names.journal;
        if (!written) {
            return Because(record);
        }
        if (!replayed) {
            return Because(record + ", which changed since it was checked");
        }
        restored += journal.contents.records[i].drive.length;
    }
    return restored;
}

Step<> Flush(const Drive& drive) {
    if (fsync(drive.fd.Get()) != 0) {
        return Because(ErrnoText(errno));
    }
    if (drive.geometry.blockDevice) {
        // The kernel's view of the partitions follows the table back; a disk in use keeps the old view.
        ioctl(drive.fd.Get(), BLKRRPART);
    }
    return {};
}

// ---- verify ----

// The drive itself as the journal recorded it: whether its table passes its checks.
Step<bool> Verify(const Loaded& journal, const Drive& drive) {
    const std::optional<DriveLayout> after =
        ReadDriveLayout(drive.read, drive.geometry.sizeBytes, drive.geometry.sectorSize);
    for (const format::journal::Check& check : journal.contents.header.checks) {
        const std::optional<std::uint32_t> crc = RangeCrc(drive.read, check.range);
        if (!crc || *crc != check.crc) {
            return Because("the bytes at " + std::to_string(check.range.offset) +
                           " are not those of before the run");
        }
    }
    if (!after || !(after->identity == journal.contents.header.identity)) {
        return Because("the partition table cannot be read back");
    }
    return after->tableValid;
}

// ---- remove ----

Step<> Remove(int dir, const std::string& name) {
    if (unlinkat(dir, name.c_str(), 0) != 0) {
        return Because(ErrnoText(errno));
    }
    fsync(dir);
    return {};
}

} // namespace

base::Result<std::string, RollBackFailure> RecoverDrive(const std::string& drivePath,
                                                        const std::string& runDir, int heldLockFd,
                                                        const RollBackPauses& pauses) {
    if (runDir.empty()) {
        return std::string();
    }
    const base::Result<TrustedDirectory, DirectoryRefusal> dir = TrustedDirectory::Open(runDir, false);
    if (!dir) {
        if (dir.Reason().missing) {
            return std::string();
        }
        const Names names{drivePath, runDir, runDir + "/" + JournalName(drivePath)};
        return RollBackFailure{RollBackStep::kFind, Line(names, RollBackStep::kFind, Because(dir.Message()))};
    }
    return RecoverDrive(drivePath, *dir, heldLockFd, pauses);
}

base::Result<std::string, RollBackFailure> RecoverDrive(const std::string& drivePath,
                                                        const TrustedDirectory& runDir, int heldLockFd,
                                                        const RollBackPauses& pauses) {
    const int dir = runDir.Fd();
    const std::string name = JournalName(drivePath);
    Names names{drivePath, runDir.Path(), runDir.Path() + "/" + name};
    const auto stopped = [&names](RollBackStep step, const Stop& why) {
        return RollBackFailure{step, Line(names, step, why)};
    };

    const Found found = Find(dir, name);
    if (!found.journal && !found.temporary) {
        return std::string();
    }
    const Step<DriveLock> lock = Lock(drivePath, heldLockFd);
    if (!lock) {
        // A temporary journal alone is nothing to say anything about.
        if (!found.journal) {
            return std::string();
        }
        return stopped(RollBackStep::kLock, lock.Reason());
    }
    RemoveTemporary(dir, name, found);
    if (!found.journal) {
        return std::string();
    }

    const Step<UniqueFd> file = Own(dir, name);
    if (!file) {
        return stopped(RollBackStep::kOwn, file.Reason());
    }
    if (!*file) {
        return std::string();
    }
    const Step<Loaded> journal = Load(file->Get());
    if (!journal) {
        return stopped(RollBackStep::kLoad, journal.Reason());
    }
    const Step<Drive> drive = Identify(drivePath, *journal);
    if (!drive) {
        return stopped(RollBackStep::kIdentify, drive.Reason());
    }
    if (journal->Complete()) {
        names.completedRun = true;
        if (const Step<> removed = Remove(dir, name); !removed) {
            return stopped(RollBackStep::kRemove, removed.Reason());
        }
        return "DiskPart removed the journal of a completed run on " + drivePath +
               ": the disk keeps that run's changes.";
    }
    if (const Step<> released = WaitForLoop(*drive); !released) {
        return stopped(RollBackStep::kWaitForLoop, released.Reason());
    }
    if (const Step<> fits = CheckRestored(*journal, *drive); !fits) {
        return stopped(RollBackStep::kCheck, fits.Reason());
    }

    if (pauses.betweenPasses) {
        pauses.betweenPasses();
    }
    const Step<std::uint64_t> restored = Replay(names, *journal, *drive);
    if (!restored) {
        return stopped(RollBackStep::kReplay, restored.Reason());
    }
    if (const Step<> flushed = Flush(*drive); !flushed) {
        return stopped(RollBackStep::kFlush, flushed.Reason());
    }
    const Step<bool> tableValid = Verify(*journal, *drive);
    if (!tableValid) {
        return stopped(RollBackStep::kVerify, tableValid.Reason());
    }
    if (const Step<> removed = Remove(dir, name); !removed) {
        return stopped(RollBackStep::kRemove, removed.Reason());
    }
    const Slot& slot = journal->contents.slot;
    const std::string where = slot.line != 0 ? " (its last change saved at line " +
                                                   std::to_string(slot.line) + ": " + slot.text + ")"
                                             : std::string();
    return "DiskPart rolled back the interrupted run on " + drivePath + where + ": " +
           std::to_string(journal->contents.records.size()) + " saved ranges (" + Grouped(*restored) +
           " bytes) written back; the partition table " +
           (*tableValid ? "passes its checks" : "is as before (it did not pass its checks then either)") +
           " and every volume's first sector is as before the run.";
}

} // namespace platform::posix::journal
