// The programs that read a document someone else wrote, as processes: drumlin-list --replay,
// drumlin-check --replay and --summary, vkdrumlin with DRUMLIN_REPLAY. Whatever the file is (a FIFO
// with no writer, a folder, a device, a file larger, deeper or longer than any document, text that
// is no UTF-8), each refuses it with one line that names it, the exit status it gives for a document
// that does not load, and nothing on standard output that claims a result; none waits. Under a small
// address-space limit (prlimit, util-linux's) the refusal is as clean, and the largest capture a
// machine could make still lists.
#include "per/GptTypes.h"
#include "platform/capture/Capture.h"
#include "platform/fake/FakeDisk.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr std::size_t kMiB = 1024 * 1024;
// The bounds the programs read within: a capture, a drumlin-check document.
constexpr std::size_t kMostCaptureBytes = 128 * kMiB;
constexpr std::size_t kMostCheckDocumentBytes = kMiB;

struct Ran {
    bool ended = false; // before the time-out; otherwise killed
    int status = -1;    // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs argv[0] with argv and exactly env, standard input from /dev/null, for at most `seconds`; with
// addressSpace, under prlimit --as. Started directly, never through a shell.
Ran Spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
          std::optional<std::size_t> addressSpace = std::nullopt, int seconds = 30) {
    if (addressSpace) {
        argv.insert(argv.begin(), {kPrlimit, "--as=" + std::to_string(*addressSpace), "--"});
    }
    int out[2];
    int err[2];
    Ran ran;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return ran;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << argv[0] << " did not start";
        return ran;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&ran.out, &ran.err};
    int open = 2;
    ran.ended = true;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ran.ended = false;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
                if (n > 0) {
                    texts[k]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open;
                }
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One way in for a document: the program, how it is told the file, and what it does with one that
// does not load.
struct EntryPoint {
    const char* name;
    bool checkDocument; // reads drumlin-check documents, not captures
    int goodStatus;     // on the document of the PC of tests/win32/captures
    int refusedStatus;
    const char* program;
    std::function<std::vector<std::string>(const std::string& file)> args;
    bool byEnvironment;  // DRUMLIN_REPLAY
    const char* skipped; // what follows the reason on its line
};

const std::vector<EntryPoint>& EntryPoints() {
    static const std::vector<EntryPoint> points = {
        {"drumlin-list --replay", false, 0, 2, "drumlin-list",
         [](const std::string& f) {
             return std::vector<std::string>{"--replay", f};
         },
         false, ""},
        {"drumlin-check --replay", false, 0, 2, "drumlin-check",
         [](const std::string& f) {
             return std::vector<std::string>{"--replay", f};
         },
         false, ""},
        {"drumlin-check --summary", true, 0, 2, "drumlin-check",
         [](const std::string& f) {
             return std::vector<std::string>{"--summary", f};
         },
         false, ", skipped"},
        // The reset tool checks the replayed drives, declines and quits as its dialog does.
        {"vkdrumlin DRUMLIN_REPLAY", false, 18, 2, "vkdrumlin",
         [](const std::string&) { return std::vector<std::string>{}; }, true, ""},
    };
    return points;
}

class DocumentPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sub : {"windows", "run", "sys"}) {
            fs::create_directory(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::owner_all);
        }
    }

    std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }
    // A file of `size` bytes: head, then piece again and again, written a MiB at a time.
    std::string Fill(const std::string& name, std::size_t size, const std::string& head,
                     const std::string& piece) {
        const fs::path path = dir_ / name;
        std::ofstream file(path, std::ios::binary);
        file << head;
        std::string block;
        while (block.size() < kMiB) {
            block += piece;
        }
        for (std::size_t left = size - head.size(); left > 0;) {
            const std::size_t n = std::min(left, block.size());
            file.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return path.string();
    }

    Ran RunEntry(const EntryPoint& entry, const std::string& file,
                 std::optional<std::size_t> addressSpace = std::nullopt) {
        std::vector<std::string> argv = {std::string(DRUMLIN_BIN_DIR) + "/" + entry.program};
        const std::vector<std::string> args = entry.args(file);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DRUMLIN_WINDIR=" + (dir_ / "windows").string(),
                                        "DRUMLIN_SYSDIR=" + (dir_ / "sys").string(),
                                        "DRUMLIN_RUNDIR=" + (dir_ / "run").string(),
                                        // No drive of this machine, should a capture not load.
                                        "DRUMLIN_DRIVES=" + (dir_ / "no-such-image").string()};
        if (entry.byEnvironment) {
            env.push_back("DRUMLIN_REPLAY=" + file);
        }
        return Spawn(argv, env, addressSpace);
    }

    // The run refused file with one line naming it and giving reason, the entry's status, and
    // nothing on standard output that tells of a result.
    static void ExpectRefused(const EntryPoint& entry, const Ran& ran, const std::string& file,
                              const std::string& reason) {
        ASSERT_TRUE(ran.ended) << "still running after 30 s: killed";
        EXPECT_EQ(ran.status, entry.refusedStatus) << ran.err;
        const std::string prefix = std::string(entry.program) + ": " + file + ": ";
        EXPECT_EQ(ran.err.rfind(prefix, 0), 0u) << ran.err;
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
        EXPECT_NE(ran.err.find(reason), std::string::npos) << ran.err;
        EXPECT_TRUE(ran.err.ends_with(std::string(entry.skipped) + "\n")) << ran.err;
        if (entry.checkDocument) {
            EXPECT_EQ(ran.out.rfind("PCs: 0 (1 file skipped)\n", 0), 0u) << ran.out;
        } else {
            EXPECT_EQ(ran.out, "");
        }
    }

    static std::string Source(const std::string& path) {
        return std::string(DRUMLIN_SOURCE_DIR) + "/" + path;
    }
    static std::string Good(bool checkDocument) {
        return ReadText(
            Source(checkDocument ? "tests/win32/captures/pc.check.json" : "tests/win32/captures/pc.json"));
    }

    testing_support::TempFolder dir_{"drumlin-documents"};
};

// Every kind of file that is no document, through every way in.
TEST_F(DocumentPrograms, WhatIsNoDocumentIsRefusedWithOneLineAndNeverWaitedOn) {
    using namespace std::string_literals;
    struct Input {
        const char* name;
        std::function<std::string(bool checkDocument)> make; // the file's path
        std::function<std::string(bool checkDocument)> reason;
    };
    const auto same = [](const char* reason) { return [reason](bool) { return std::string(reason); }; };
    const std::vector<Input> inputs = {
        {"a FIFO without a writer",
         [&](bool) {
             const std::string path = (dir_ / "fifo.json").string();
             unlink(path.c_str());
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         same("not a regular file but a FIFO")},
        {"a folder", [&](bool) { return (dir_ / "windows").string(); },
         same("not a regular file but a directory")},
        {"a device that never ends", [](bool) { return std::string("/dev/zero"); },
         same("not a regular file but a character device")},
        {"a file one byte larger than any document",
         [&](bool check) {
             const std::string path = (dir_ / "large.json").string();
             std::ofstream(path, std::ios::binary) << "[";
             EXPECT_EQ(truncate(path.c_str(), (check ? kMostCheckDocumentBytes : kMostCaptureBytes) + 1), 0);
             return path;
         },
         [](bool check) {
             return check ? "too large for a drumlin-check document (1048577 bytes"s
                          : "too large for a capture (134217729 bytes"s;
         }},
        {"nesting 4 KiB deep", [&](bool) { return Write("deep.json", std::string(4096, '[')); },
         [](bool check) {
             return (check ? "not a drumlin-check document"s : "not a capture"s) +
                    ": nested more than 32 levels deep";
         }},
        {"a second document after it", [&](bool check) { return Write("second.json", Good(check) + "{}"); },
         same("goes on past the end of its JSON value: more text at byte")},
        {"a NUL and more after it",
         [&](bool check) { return Write("trailing-nul.json", Good(check) + "\0{\"a\": 1}"s); },
         same("goes on past the end of its JSON value: a NUL byte at byte")},
        {"text that is no UTF-8 in a string",
         [&](bool check) {
             std::string text = Good(check);
             const std::string format = check ? "\"drumlin-check\"" : "\"drumlin-capture\"";
             text.replace(text.find(format), format.size(), "\"drumlin-\xff\"");
             return Write("not-utf8.json", text);
         },
         same("invalid string: ill-formed UTF-8 byte")},
    };
    for (const EntryPoint& entry : EntryPoints()) {
        SCOPED_TRACE(entry.name);
        // The document itself loads: the refusals below are the file's, not the harness's.
        const Ran good = RunEntry(entry, Write("good.json", Good(entry.checkDocument)));
        ASSERT_TRUE(good.ended);
        EXPECT_EQ(good.status, entry.goodStatus) << good.err;
        EXPECT_EQ(good.err.find("good.json"), std::string::npos) << good.err;
        for (const Input& input : inputs) {
            SCOPED_TRACE(input.name);
            // --summary walks a folder it is given (check_fleet_test.cpp holds it to that).
            if (entry.checkDocument && std::string(input.name) == "a folder") {
                continue;
            }
            const std::string file = input.make(entry.checkDocument);
            ExpectRefused(entry, RunEntry(entry, file), file, input.reason(entry.checkDocument));
        }
    }
}

// The largest capture a machine could make: 32 drives of 128 partitions each, 4096-byte sectors,
// every partition's boot sector kept.
std::string LargestCapture() {
    fake::FakeDisk disk;
    for (std::int32_t n = 0; n < 32; ++n) {
        fake::Drive& d = disk.drives[n];
        d.bytesPerSector = 4096;
        d.diskSize = fake::MiB(4 * 1024 * 1024);
        for (std::uint32_t k = 0; k < 128; ++k) {
            fake::Partition p = fake::GptPart(1 + k * 1000, 1000, k + 1, PER::kBasicDataGuid);
            p.name = u"thirty-six characters of a GPT name";
            d.entries.push_back(p);
            disk.partitionVolumes[{n, k + 1}] = {u"thirty-two characters of a label", u"NTFS", 1234, false};
        }
    }
    return platform::capture::ToJson(platform::capture::TakeCapture(
        disk, 32, [](std::int32_t n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); },
        [](std::int32_t) { return std::optional<std::string>(); }));
}

// The documents that made the programs take gigabytes are refused within a small address space, as
// cleanly as above; the largest real capture still lists within the same.
TEST_F(DocumentPrograms, HostileDocumentsAreRefusedWithinASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can hold it";
#endif
    if (access(kPrlimit, X_OK) != 0) {
        GTEST_SKIP() << "no " << kPrlimit;
    }
    constexpr std::size_t kAddressSpace = 192 * kMiB;
    const std::string deep64 = Fill("deep-64MiB.json", 64 * kMiB, "", "[");
    const std::string deep16 = Fill("deep-16MiB.json", 16 * kMiB, "", "[");
    // 60 MiB of numbers in a list, 31 million values: not deep, but large for what it holds.
    const std::string many = Fill("many-values.json", 60 * kMiB,
                                  "{\"format\": \"drumlin-capture\", \"version\": 1, \"x\": [", "0,");
    for (const EntryPoint& entry : EntryPoints()) {
        SCOPED_TRACE(entry.name);
        if (entry.checkDocument) {
            ExpectRefused(entry, RunEntry(entry, deep16, 64 * kMiB), deep16,
                          "too large for a drumlin-check document (16777216 bytes");
            continue;
        }
        ExpectRefused(entry, RunEntry(entry, deep64, kAddressSpace), deep64,
                      "not a capture: nested more than 32 levels deep");
        ExpectRefused(entry, RunEntry(entry, many, kAddressSpace), many,
                      "not a capture: more than 1000000 values");
    }
    const std::string largest = Write("largest.json", LargestCapture());
    EXPECT_GT(fs::file_size(largest), 38u * 1000 * 1000);
    const Ran listed = RunEntry(EntryPoints()[0], largest, kAddressSpace);
    ASSERT_TRUE(listed.ended);
    EXPECT_EQ(listed.status, 0) << listed.err.substr(0, 2000);
    EXPECT_NE(listed.out.find("Disk 31: \\\\.\\PhysicalDrive31"), std::string::npos);
}

} // namespace
