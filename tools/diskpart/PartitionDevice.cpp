#include "tools/diskpart/PartitionDevice.h"

#include "platform/posix/Io.h"
#include "tools/diskpart/LoopDevice.h"
#include "tools/diskpart/layer/layer_protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace diskpart {
namespace {

using platform::posix::ErrnoText;
using platform::posix::UniqueFd;

constexpr int kAttempts = 8;

std::vector<std::string> WithDevice(std::vector<std::string> args, const std::string& device) {
    std::replace(args.begin(), args.end(), std::string(kDeviceArgument), device);
    return args;
}

// Moves a descriptor to 3 or above (close-on-exec), so that a child's standard streams never land
// on it.
UniqueFd AboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) {
        return UniqueFd(fd);
    }
    UniqueFd low(fd);
    return UniqueFd(fcntl(low.Get(), F_DUPFD_CLOEXEC, 3));
}

#if defined(__x86_64__)
#define DRUMLIN_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define DRUMLIN_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef DRUMLIN_AUDIT_ARCH
// What the layer cannot see: kernel AIO and io_uring submit writes without a call per write. A tool
// under the journal gets ENOSYS for them (and for any call of another architecture's table), as from
// a kernel without them.
constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
sock_filter kAsyncIoFilterCode[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DRUMLIN_AUDIT_ARCH, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, kNoSys),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __x86_64__
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1), // the x32 table
    BPF_STMT(BPF_RET | BPF_K, kNoSys),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_submit, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, kNoSys),
};
const sock_fprog kAsyncIoFilter = {
    static_cast<unsigned short>(sizeof kAsyncIoFilterCode / sizeof kAsyncIoFilterCode[0]),
    kAsyncIoFilterCode};
const sock_fprog* const kToolFilter = &kAsyncIoFilter;
#else
const sock_fprog* const kToolFilter = nullptr;
#endif

// What the layer asked and was answered during one run of a tool.
struct Conversation {
    bool greeted = false;
    bool retry = false;       // the device was taken by another process before it could be bound
    std::string bindError;    // the device could not be bound
    std::string journalError; // the journal could not save what a write would overwrite
};

} // namespace

Result<std::unique_ptr<JournalLayer>> JournalLayer::Open() {
    const std::string cannot = "DiskPart's journal layer cannot be used: ";
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    struct stat program {};
    if (n <= 0 || stat("/proc/self/exe", &program) != 0) {
        return Fail(cannot + "the running program cannot be found.");
    }
    std::string folder(self, static_cast<std::size_t>(n));
    folder.erase(folder.rfind('/') + 1);
    const std::string path = folder + kLayerFileName;
    UniqueFd fd(AboveStandardStreams(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (!fd) {
        return Fail(cannot + path + ": " + ErrnoText(errno) + ".");
    }
    struct stat st {};
    unsigned char magic[4] = {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != program.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        pread(fd.Get(), magic, sizeof magic, 0) != 4 ||
        std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    4) != 0) {
        return Fail(cannot + path +
                    " is not an ELF file owned by root or by the program's owner that only its owner "
                    "may write.");
    }
    return std::unique_ptr<JournalLayer>(new JournalLayer(std::move(fd)));
}

Result<ProcessResult> PartitionDevice::Run(const std::string& program, std::vector<std::string> args,
                                           std::vector<std::string> env, std::string_view input) const {
    if (journal_ != nullptr && layer_ != nullptr) {
        return RunJournaled(program, args, env, input);
    }
    Result<std::unique_ptr<LoopDevice>> loop = LoopDevice::Attach(loopControl_, driveFd_, offset_, size_);
    if (!loop) {
        return Fail(loop.Message());
    }
    return RunProgram(program, WithDevice(std::move(args), (*loop)->Path()), env, input);
}

Result<ProcessResult> PartitionDevice::RunJournaled(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    std::string_view input) const {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Result<std::unique_ptr<LoopDevice>> reserved = LoopDevice::Reserve(loopControl_);
        if (!reserved) {
            return Fail(reserved.Message());
        }
        LoopDevice& loop = **reserved;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            return Fail("The journal layer's socket cannot be made: " + ErrnoText(errno));
        }
        UniqueFd ours(AboveStandardStreams(pair[0]));
        UniqueFd theirs(AboveStandardStreams(pair[1]));
        if (!ours || !theirs) {
            return Fail("The journal layer's socket cannot be made: " + ErrnoText(errno));
        }
        std::vector<std::string> layerEnv = env;
        layerEnv.push_back("LD_PRELOAD=/proc/self/fd/" + std::to_string(layer_->Fd()));
        layerEnv.push_back(std::string(DRUMLIN_LAYER_SOCKET_VARIABLE) + "=" + std::to_string(theirs.Get()));
        layerEnv.push_back(std::string(DRUMLIN_LAYER_LIBRARY_VARIABLE) + "=" + std::to_string(layer_->Fd()));

        Conversation talk;
        ChildLink link;
        link.give.push_back(std::move(theirs));
        link.keep.push_back(layer_->Fd());
        link.filter = kToolFilter;
        link.serveFd = ours.Get();
        link.serve = [&](int fd) {
            drumlin_layer_request request{};
            ssize_t got;
            do {
                got = recv(fd, &request, sizeof request, 0);
            } while (got < 0 && errno == EINTR);
            if (got != static_cast<ssize_t>(sizeof request)) {
                return false; // the tool is gone, or spoke out of turn: it gets no answer
            }
            drumlin_layer_reply reply{};
            if (request.type == DRUMLIN_LAYER_HELLO && !talk.greeted) {
                const Result<void, platform::posix::IoError> bound = loop.Bind(driveFd_, offset_, size_);
                struct stat st {};
                if (bound && fstat(loop.Fd(), &st) == 0) {
                    talk.greeted = true;
                    reply.device = st.st_rdev;
                    reply.size = size_;
                } else if (!bound && bound.Reason().error == EBUSY) {
                    talk.retry = true;
                    reply.status = EAGAIN;
                } else {
                    talk.bindError =
                        "The loop device " + loop.Path() +
                        " cannot be bound to the partition: " + (bound ? ErrnoText(errno) : bound.Message());
                    reply.status = EIO;
                }
            } else if (request.type == DRUMLIN_LAYER_WRITE && talk.greeted && request.offset < size_) {
                const std::uint64_t length = std::min(request.length, size_ - request.offset);
                const base::Result<platform::posix::journal::ByteRange> handled =
                    journal_->Protect(offset_ + request.offset, length);
                if (handled) {
                    reply.from = std::max(handled->offset, offset_) - offset_;
                    reply.to = std::min(handled->End(), offset_ + size_) - offset_;
                } else {
                    talk.journalError = handled.Message();
                    reply.status = EIO;
                }
            } else if (request.type == DRUMLIN_LAYER_WRITE && talk.greeted) {
                reply.from = request.offset;
                reply.to = request.offset + std::min(request.length, UINT64_MAX - request.offset);
            } else {
                reply.status = EPROTO;
            }
            return send(fd, &reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
        };
        ProcessResult result =
            RunProgram(program, WithDevice(args, loop.Path()), layerEnv, input, std::move(link));
        reserved->reset(); // flushes and unbinds the device before the command goes on
        if (talk.retry) {
            continue;
        }
        if (!talk.journalError.empty()) {
            return Fail(talk.journalError + " The tool was stopped before it overwrote anything unsaved.");
        }
        if (!talk.bindError.empty()) {
            return Fail(talk.bindError);
        }
        if (result.started && !talk.greeted) {
            return Fail(program +
                        " ran without DiskPart's journal layer, which did not load; the partition's "
                        "device was never bound, so it changed nothing.");
        }
        return result;
    }
    return Fail(
        "No loop device is available to reach the partition (every free loop device was taken by another "
        "process).");
}

} // namespace diskpart
