// The record of a reset under way and what the next start does with it, on the fake machine: its
// bytes as the format has them, its life (written whole before diskpart, removed once partition 5 is
// as it should be, kept when it is not), and the heal at start (put back, already back, changed
// otherwise, and a record that does not read as one, which is never acted on).
#include "app/PendingReset.h"
#include "app/ResetRecord.h"
#include "fake_diskpart.h"
#include "fake_pc.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/gpt_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fake::MiB;
using Lines = std::vector<std::u16string>;

const std::u16string kRecordPath = u"C:\\Windows\\VkDrumlin-disk0.pending";
const std::u16string kBackupName = u"VkDrumlin-disk0-20261216T063005Z.gpt";
const std::u16string kLogPath = u"C:\\Windows\\Logs\\VkDrumlin.log";
const std::u16string kRestorePath = u"C:\\Windows\\VkRestore.txt";
const GUID kFifthId = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
const std::u16string kPutBackLine =
    u"Partition 5 is a basic data partition with attributes 0x8000000000000000, as an interrupted reset left "
    u"it, where the record " +
    kRecordPath + u" has it: it is put back.";
const std::u16string kKept =
    u"; the record is kept, and the table as it was before the reset is in " + kBackupName + u".";

std::string Text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Partition 5 of the PC as the check sees it.
app::ResetRecord PcRecord() {
    app::ResetRecord r;
    r.offset = MiB(101389);
    r.length = MiB(500000);
    r.id = kFifthId;
    r.type = PER::kMsftRecoveryGuid;
    r.attributes = 0x8000000000000001ull;
    r.backupName = kBackupName;
    return r;
}

// The record's bytes for the PC, written out field by field as the format describes them.
std::string PcRecordBytes() {
    std::string b = "VkDrPend";
    const auto put = [&b](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            b += static_cast<char>(v >> (8 * i));
        }
    };
    put(1, 2);
    put(36, 2);
    put(0, 4);
    put(106314072064ull, 8);
    put(524288000000ull, 8);
    b += std::string("\x44\x33\x22\x11\x66\x55\x88\x77\x99\xAA\xBB\xCC\xDD\xEE\xFF\x00", 16);
    b += std::string("\xA4\xBB\x94\xDE\xD1\x06\x40\x4D\xA1\x6A\xBF\xD5\x01\x79\xD6\xAC", 16);
    put(0x8000000000000001ull, 8);
    for (char16_t c : kBackupName) {
        put(c, 2);
    }
    put(0x94B2BFFFu, 4); // CRC-32 of the above, as zlib computes it
    return b;
}

// A byte changed, and the CRC made to fit again, so that the field's own check is what refuses it.
std::string WithCrcFixed(std::string b) {
    const std::size_t at = b.size() - 4;
    const std::uint32_t crc = platform::gpt::Crc32(reinterpret_cast<const std::uint8_t*>(b.data()), at);
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    }
    return b;
}

app::RecordProblem Decode(const std::string& bytes, app::ResetRecord* out = nullptr) {
    app::ResetRecord r;
    const app::RecordProblem p =
        app::DecodeResetRecord(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), r);
    if (out) {
        *out = r;
    }
    return p;
}

TEST(ResetRecordFormat, BytesAreTheFormatsAndReadBack) {
    EXPECT_EQ(Text(app::EncodeResetRecord(PcRecord())), PcRecordBytes());
    app::ResetRecord r;
    ASSERT_EQ(Decode(PcRecordBytes(), &r), app::RecordProblem::kNone);
    EXPECT_EQ(r.disk, 0u);
    EXPECT_EQ(r.offset, MiB(101389));
    EXPECT_EQ(r.length, MiB(500000));
    EXPECT_TRUE(platform::SameGuid(r.id, kFifthId));
    EXPECT_TRUE(platform::SameGuid(r.type, PER::kMsftRecoveryGuid));
    EXPECT_EQ(r.attributes, 0x8000000000000001ull);
    EXPECT_EQ(r.backupName, kBackupName);

    // The writer writes nothing the reader would refuse.
    for (const std::u16string& name :
         {std::u16string(u""), std::u16string(u"a\\b"), std::u16string(u"a/b"), std::u16string(u"C:x"),
          std::u16string(u"caf\u00e9"), std::u16string(256, u'x')}) {
        app::ResetRecord bad = PcRecord();
        bad.backupName = name;
        EXPECT_TRUE(app::EncodeResetRecord(bad).empty()) << platform::ToUtf8(name);
    }
    app::ResetRecord longest = PcRecord();
    longest.backupName = std::u16string(255, u'x');
    EXPECT_EQ(app::EncodeResetRecord(longest).size(), app::kRecordMostBytes);
    for (const std::int64_t place : {std::int64_t(0), std::int64_t(-512), std::int64_t(1) << 62}) {
        app::ResetRecord bad = PcRecord();
        bad.offset = place;
        EXPECT_TRUE(app::EncodeResetRecord(bad).empty());
        bad = PcRecord();
        bad.length = place;
        EXPECT_TRUE(app::EncodeResetRecord(bad).empty());
    }
}

TEST(ResetRecordFormat, AnythingButAWholeVerifiedRecordIsRefused) {
    const std::string good = PcRecordBytes();
    // Cut anywhere, or with a byte more: never a record.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_NE(Decode(good.substr(0, n)), app::RecordProblem::kNone) << n;
    }
    EXPECT_EQ(Decode(good + '\0'), app::RecordProblem::kSize);
    // Any single bit flipped.
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string b = good;
        b[i] = static_cast<char>(b[i] ^ 0x10);
        EXPECT_NE(Decode(b), app::RecordProblem::kNone) << "byte " << i;
    }
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        app::RecordProblem problem;
    };
    const Case cases[] = {
        {"another magic", [](std::string& b) { b[0] = 'W'; }, app::RecordProblem::kMagic},
        {"version 2", [](std::string& b) { b[8] = 2; }, app::RecordProblem::kVersion},
        {"version 0", [](std::string& b) { b[8] = 0; }, app::RecordProblem::kVersion},
        {"a name length that is not the file's", [](std::string& b) { b[10] = 35; },
         app::RecordProblem::kSize},
        {"the checksum", [](std::string& b) { b[b.size() - 1] ^= 1; }, app::RecordProblem::kChecksum},
        {"a folder in the name", [](std::string& b) { b = WithCrcFixed(b.replace(72, 2, "\\\0", 2)); },
         app::RecordProblem::kName},
        {"a zero in the name", [](std::string& b) { b = WithCrcFixed(b.replace(74, 2, "\0\0", 2)); },
         app::RecordProblem::kName},
        {"offset 0", [](std::string& b) { b = WithCrcFixed(b.replace(16, 8, std::string(8, '\0'))); },
         app::RecordProblem::kPlace},
        {"a negative length", [](std::string& b) { b = WithCrcFixed(b.replace(31, 1, "\x80", 1)); },
         app::RecordProblem::kPlace},
        {"an offset of 2^62",
         [](std::string& b) { b = WithCrcFixed(b.replace(16, 8, std::string("\0\0\0\0\0\0\0\x40", 8))); },
         app::RecordProblem::kPlace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = good;
        c.change(b);
        app::ResetRecord untouched = PcRecord();
        untouched.backupName = u"kept";
        app::ResetRecord r = untouched;
        EXPECT_EQ(app::DecodeResetRecord(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), r),
                  c.problem);
        EXPECT_EQ(r.backupName, u"kept"); // a refused record fills nothing
    }
    // A name of no units, with the size and CRC made to fit.
    std::string empty = good.substr(0, 72) + "CRC!";
    empty[10] = 0;
    EXPECT_EQ(Decode(WithCrcFixed(empty)), app::RecordProblem::kName);
}

// pc as an interrupted reset left it, its record beside it: partition 5 retyped by the script's lines
// 3 and 4, the question to be answered so.
void LeftByAnInterruptedReset(fixtures::FakePc& pc, int answer) {
    fake::Partition& fifth = pc.machine.drives[0].entries[4];
    fifth.gptId = kFifthId;
    fifth.gptType = PER::kBasicDataGuid;
    fifth.attributes = 0x8000000000000000ull;
    pc.tool.files[kRecordPath] = {PcRecordBytes(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
    pc.tool.messageBoxAnswer = answer;
    pc.DiskpartDoes();
}

class ResetRecordRun : public ::testing::Test {
  protected:
    ResetRecordRun() { run.machine.drives[0].entries[4].gptId = kFifthId; }

    // The record as a start finds it, hidden and system as the tool writes it.
    void PlaceRecord(const std::string& bytes,
                     DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) {
        run.tool.files[kRecordPath] = {bytes, attributes};
    }
    fake::Partition& Fifth() { return run.machine.drives[0].entries[4]; }
    // Partition 5 as the reset's lines 3 and 4 leave it.
    void Retyped() {
        Fifth().gptType = PER::kBasicDataGuid;
        Fifth().attributes = 0x8000000000000000ull;
    }

    fixtures::FakePc run;
};

// Written before diskpart starts, whole and flushed, created anew, hidden and system, beside the
// backup whose name it carries; and gone once the reset is complete.
TEST_F(ResetRecordRun, WrittenBeforeDiskpartAndRemovedAfterACompleteReset) {
    run.DiskpartDoes();
    run.Run();
    ASSERT_EQ(run.tool.runs.size(), 1u);
    const auto seen = run.tool.runs[0].files.find(kRecordPath);
    ASSERT_NE(seen, run.tool.runs[0].files.end()) << "diskpart started without the record";
    EXPECT_EQ(seen->second.bytes, PcRecordBytes());
    EXPECT_EQ(seen->second.attributes, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const auto open = std::find_if(run.tool.opens.begin(), run.tool.opens.end(),
                                   [](const fake::FileOpen& o) { return o.path == kRecordPath; });
    ASSERT_NE(open, run.tool.opens.end());
    EXPECT_EQ(open->disposition, CREATE_NEW);
    EXPECT_TRUE(open->flags & FILE_FLAG_OPEN_REPARSE_POINT);
    // Its bytes flushed, then its name, all before diskpart started.
    const auto at = [&](const char* call) {
        return std::find(run.tool.calls.begin(), run.tool.calls.end(), call) - run.tool.calls.begin();
    };
    EXPECT_EQ(run.tool.durableNames, Lines{kRecordPath});
    EXPECT_LT(at("MakeNameDurable"), at("CreateProcessW"));
    EXPECT_NE(std::find(run.tool.debugLines.begin(), run.tool.debugLines.end(),
                        u"Reset recorded in " + kRecordPath +
                            u", so that a start after an interrupted reset can put partition 5 back."),
              run.tool.debugLines.end());
    EXPECT_EQ(run.tool.files.count(kRecordPath), 0u);
    EXPECT_EQ(run.tool.debugLines.back(), u"after reset");
}

// Removed when partition 5 is as it should be after diskpart; kept when it is not.
TEST_F(ResetRecordRun, KeptOnlyWhilePartitionFiveIsNotAsItShouldBe) {
    struct Case {
        const char* what;
        fixtures::ResetStep steps;
        bool putBackWorks;
        bool kept;
    };
    const Case cases[] = {
        {"diskpart changed nothing", fixtures::kNothing, true, false},
        {"stopped after the retype, put back", fixtures::kRetyped, true, false},
        {"stopped after the shrink, put back", fixtures::kShrunk, true, false},
        {"stopped before the new partition", fixtures::kRecoveryType, true, false},
        {"stopped after the retype, the put-back failed", fixtures::kRetyped, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fresh.machine.drives[0].entries[4].gptId = kFifthId;
        fresh.DiskpartDoes({.resetSteps = c.steps, .resetExit = 4, .putBackWorks = c.putBackWorks});
        fresh.Run();
        ASSERT_GE(fresh.tool.runs.size(), 1u);
        EXPECT_EQ(fresh.tool.files.count(kRecordPath), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(fresh.tool.files.at(kRecordPath).bytes, PcRecordBytes());
        }
    }
    // A partition at partition 5's place under another number is not put back: the record stays.
    fixtures::FakePc other;
    other.machine.drives[0].entries[4].gptId = kFifthId;
    other.tool.program = [&other](const fake::ProcessRun&) -> DWORD {
        fake::Partition& p5 = other.machine.drives[0].entries[4];
        p5.gptType = PER::kBasicDataGuid;
        p5.number = 7;
        return 4;
    };
    other.Run();
    EXPECT_EQ(other.tool.files.count(kRecordPath), 1u);
}

// No record, no diskpart: one line says why, and nothing of it is left.
TEST_F(ResetRecordRun, NoDiskpartWithoutTheRecord) {
    struct Case {
        const char* what;
        std::function<void(fake::FakeTool&)> set;
        std::u16string line;
        bool leavesFile; // what held the name before is still there
    };
    const auto onRecord = [](fake::FakeTool& t, std::function<void(fake::FakeTool&)> knob) {
        // The record's file is the second the run creates, after the backup.
        t.onCall = [&t, knob, creates = 0](const std::string& call) mutable {
            if (call == "CreateFileW" && ++creates == 2) {
                knob(t);
            }
        };
    };
    const Case cases[] = {
        {"a record of an earlier run is there",
         [](fake::FakeTool& t) {
             t.files[kRecordPath] = {"earlier", FILE_ATTRIBUTE_HIDDEN};
         },
         u"Not run: the record of the reset " + kRecordPath + u" cannot be created (error 80).", true},
        {"a link at its name",
         [](fake::FakeTool& t) {
             t.files[kRecordPath] = {"", FILE_ATTRIBUTE_REPARSE_POINT};
         },
         u"Not run: the record of the reset " + kRecordPath + u" cannot be created (error 80).", true},
        {"a short write",
         [&](fake::FakeTool& t) { onRecord(t, [](fake::FakeTool& k) { k.writeLimit = 100; }); },
         u"Not run: the record of the reset " + kRecordPath + u" cannot be written and flushed in full.",
         false},
        {"a failed flush",
         [&](fake::FakeTool& t) { onRecord(t, [](fake::FakeTool& k) { k.flushFails = true; }); },
         u"Not run: the record of the reset " + kRecordPath + u" cannot be written and flushed in full.",
         false},
        {"its name not made durable", [](fake::FakeTool& t) { t.durableNameFails = true; },
         u"Not run: the record of the reset " + kRecordPath + u" cannot be written and flushed in full.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fresh.DiskpartDoes();
        c.set(fresh.tool);
        const std::string before =
            fresh.tool.files.count(kRecordPath) ? fresh.tool.files[kRecordPath].bytes : "";
        fresh.Run();
        EXPECT_TRUE(fresh.tool.runs.empty());
        EXPECT_EQ(fixtures::From(fresh.tool.debugLines, c.line), (Lines{c.line, u"after reset"}));
        EXPECT_EQ(fresh.tool.files.count(kRecordPath), c.leavesFile ? 1u : 0u);
        if (c.leavesFile) {
            EXPECT_EQ(fresh.tool.files.at(kRecordPath).bytes, before);
        }
        EXPECT_EQ(fresh.tool.openHandles.size(), 1u);
    }
}

// At start, partition 5 as an interrupted reset left it: put back before the check, on record in
// the log, whatever the answer to the question; the 15 s count from this start.
TEST_F(ResetRecordRun, AStartHealsWhatAnInterruptedResetLeft) {
    for (const int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer == IDYES ? "then Yes" : "then No");
        fixtures::FakePc fresh;
        LeftByAnInterruptedReset(fresh, answer);
        fresh.Run();

        const Lines heal = {kPutBackLine,
                            u"Putting back partition 5: type de94bba4-06d1-4d40-a16a-bfd50179d6ac, "
                            u"attributes 0x8000000000000001.",
                            u"Waiting 15000 ms before diskpart runs: a diskpart stopped before this start "
                            u"may have ended just "
                            u"before it, and diskpart needs 15000 ms between two runs.",
                            u"Put back: diskpart successful",
                            u"Put back: partition 5 is a recovery partition with attributes "
                            u"0x8000000000000001 again, 500000 MiB.",
                            u"Device Type = 3 (3 = HDD), \nStyle = 1 (0-MBR, 1-GPT, 2-RAW"};
        Lines first = fresh.tool.debugLines;
        first.resize(std::min(first.size(), heal.size()));
        EXPECT_EQ(first, heal);
        ASSERT_GE(fresh.tool.runs.size(), 1u);
        const fake::ProcessRun& putBack = fresh.tool.runs[0];
        EXPECT_EQ(putBack.commandLine, u"diskpart /s " + kRestorePath);
        EXPECT_EQ(putBack.files.at(kRestorePath).bytes, "sel disk 0\r\nsel part 5\r\n"
                                                        "set id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\n"
                                                        "GPT ATTRIBUTES=0x8000000000000001\r\nexit\r\n");
        EXPECT_EQ(putBack.heldDrives, std::vector<std::string>{"\\\\.\\PhysicalDrive0"});
        // The question was asked after, on the disk as it is again.
        EXPECT_EQ(fresh.tool.messageBoxes.size(), 1u);
        // On record: the log's block begins with the heal.
        ASSERT_EQ(fresh.tool.files.count(kLogPath), 1u);
        const std::string log = fresh.tool.files.at(kLogPath).bytes;
        EXPECT_EQ(log.find(platform::ToUtf8(kPutBackLine)), log.find('\n') + 1) << log;
        EXPECT_NE(log.find("== exit code 18\n"), std::string::npos);
        if (answer == IDYES) {
            // The reset went on and its diskpart kept the pause after the put-back's; its own
            // record came and went.
            ASSERT_EQ(fresh.tool.runs.size(), 2u);
            EXPECT_EQ(fresh.tool.sleeps, (std::vector<DWORD>{15000, 15000, 500}));
            EXPECT_NE(fresh.tool.debugLines.end()[-2].find(u"Reset complete: "), std::u16string::npos);
        } else {
            EXPECT_EQ(fresh.tool.runs.size(), 1u);
            EXPECT_EQ(fresh.tool.sleeps, (std::vector<DWORD>{15000, 500}));
            EXPECT_EQ(fresh.tool.debugLines.back(), u"try show");
        }
        EXPECT_EQ(fresh.tool.files.count(kRecordPath), 0u);
        const fake::Partition& p5 = fresh.machine.drives[0].entries[4];
        EXPECT_TRUE(platform::SameGuid(p5.gptType, PER::kMsftRecoveryGuid));
        EXPECT_EQ(p5.attributes, 0x8000000000000001ull);
        EXPECT_EQ(fresh.tool.openHandles.size(), 1u);
        EXPECT_TRUE(fresh.machine.openHandles.empty());
    }
}

// Drives replayed from a capture are another machine's: a record is never judged on them, so no
// put-back runs on this machine's disk 0 (whatever the capture's partition 5 looks like), the record
// is kept, and the check then stops as on any replay.
TEST_F(ResetRecordRun, ReplayedDrivesAreNeverHealed) {
    for (const int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer == IDYES ? "then Yes" : "then No");
        fixtures::FakePc replay;
        LeftByAnInterruptedReset(replay, answer);
        replay.machine.answersFromCapture = true;
        replay.Run();

        ASSERT_FALSE(replay.tool.debugLines.empty());
        EXPECT_EQ(replay.tool.debugLines[0],
                  u"Not put back: the drives are replayed from a capture, so the record " + kRecordPath +
                      u" is not judged on them; it is kept.");
        EXPECT_TRUE(replay.tool.runs.empty());
        EXPECT_TRUE(replay.tool.messageBoxes.empty());
        EXPECT_EQ(replay.tool.files.count(kRecordPath), 1u);
        EXPECT_EQ(replay.tool.files.count(kLogPath), 0u);
        EXPECT_EQ(replay.tool.sleeps, std::vector<DWORD>{500}); // the end's pause alone: no diskpart pacing
        const fake::Partition& p5 = replay.machine.drives[0].entries[4];
        EXPECT_TRUE(platform::SameGuid(p5.gptType, PER::kBasicDataGuid));
        EXPECT_EQ(p5.attributes, 0x8000000000000000ull);
    }
}

// Partition 5 already back, as the record has it: the record goes, nothing runs.
TEST_F(ResetRecordRun, AlreadyBackJustRemovesTheRecord) {
    PlaceRecord(PcRecordBytes());
    run.tool.messageBoxAnswer = IDNO;
    run.Run();
    ASSERT_FALSE(run.tool.debugLines.empty());
    EXPECT_EQ(run.tool.debugLines[0],
              u"Partition 5 is a recovery partition with the attributes 0x8000000000000001 "
              u"it had before the reset that " +
                  kRecordPath + u" records: the record is removed.");
    EXPECT_EQ(run.tool.files.count(kRecordPath), 0u);
    EXPECT_TRUE(run.tool.runs.empty());
    EXPECT_EQ(run.tool.debugLines.back(), u"try show");
    EXPECT_EQ(run.tool.files.count(kLogPath), 0u); // nothing changed on the disk: no log
}

// A disk that changed otherwise is left alone, and the record kept, with one line saying why.
TEST_F(ResetRecordRun, ADiskChangedOtherwiseIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(fake::Drive&, app::ResetRecord&)> set;
        std::u16string why;
    };
    const Case cases[] = {
        {"partition 5 starts elsewhere", [](fake::Drive&, app::ResetRecord& r) { r.offset += MiB(1); },
         u"partition 5 starts elsewhere"},
        {"partition 5 has another size", [](fake::Drive&, app::ResetRecord& r) { r.length -= MiB(465920); },
         u"partition 5 has another size"},
        {"partition 5 has another unique GUID", [](fake::Drive&, app::ResetRecord& r) { r.id.Data1 ^= 1; },
         u"partition 5 has another unique GUID"},
        {"basic data with the script's later attributes",
         [](fake::Drive& d, app::ResetRecord&) {
             d.entries[4].gptType = PER::kBasicDataGuid;
             d.entries[4].attributes = 0x8000000000000001ull;
         },
         u"partition 5 has type ebd0a0a2-b9e5-4433-87c0-68b6b72699c7 and attributes 0x8000000000000001, "
         u"neither "
         u"the reset's retype nor what the record has"},
        {"recovery with the retype's attributes",
         [](fake::Drive& d, app::ResetRecord&) { d.entries[4].attributes = 0x8000000000000000ull; },
         u"partition 5 has type de94bba4-06d1-4d40-a16a-bfd50179d6ac and attributes 0x8000000000000000, "
         u"neither "
         u"the reset's retype nor what the record has"},
        {"no partition 5",
         [](fake::Drive& d, app::ResetRecord&) {
             d.entries.resize(4);
             d.diskSize = MiB(101389);
         },
         u"it has no partition 5"},
        {"an MBR disk", [](fake::Drive& d, app::ResetRecord&) { d = fixtures::WorkedMbrDrive(); },
         u"partition 5 is not a GPT partition"},
        {"no disk 0", [](fake::Drive& d, app::ResetRecord&) { d.refuseOpen = true; },
         u"disk 0 is not listed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::Drive& d = fresh.machine.drives[0];
        d.entries[4].gptId = kFifthId;
        app::ResetRecord r = PcRecord();
        c.set(d, r);
        const std::string bytes = Text(app::EncodeResetRecord(r));
        fresh.tool.files[kRecordPath] = {bytes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
        fresh.tool.messageBoxAnswer = IDNO;
        fresh.DiskpartDoes();
        fresh.Run();
        ASSERT_FALSE(fresh.tool.debugLines.empty());
        EXPECT_EQ(fresh.tool.debugLines[0], u"Not put back: disk 0 is not as the record " + kRecordPath +
                                                u" has it (" + c.why + u")" + kKept);
        EXPECT_GE(fresh.tool.debugLines.size(), 2u); // the check follows, as always
        EXPECT_TRUE(fresh.tool.runs.empty());
        ASSERT_EQ(fresh.tool.files.count(kRecordPath), 1u);
        EXPECT_EQ(fresh.tool.files.at(kRecordPath).bytes, bytes);
    }
}

// A record that does not read as one is reported and kept, and never acted on: partition 5, left
// as the retype leaves it, is not put back.
TEST_F(ResetRecordRun, ARecordThatDoesNotReadIsNeverActedOn) {
    const std::string good = PcRecordBytes();
    std::string flipped = good;
    flipped[20] ^= 0x01;
    std::string v2 = good;
    v2[8] = 2;
    const std::u16string notRecord =
        u"Not put back: " + kRecordPath + u" does not read as the record of a reset (";
    struct Case {
        const char* what;
        std::function<void(fake::FakeTool&)> set;
        std::u16string line;
    };
    const Case cases[] = {
        {"its checksum",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {flipped, FILE_ATTRIBUTE_HIDDEN};
         },
         notRecord + u"its checksum does not verify); it is kept."},
        {"cut short",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {good.substr(0, 100), FILE_ATTRIBUTE_HIDDEN};
         },
         notRecord + u"its size is not a record's); it is kept."},
        {"empty",
         [](fake::FakeTool& t) {
             t.files[kRecordPath] = {"", FILE_ATTRIBUTE_HIDDEN};
         },
         notRecord + u"its size is not a record's); it is kept."},
        {"larger than any record",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {good + std::string(app::kRecordMostBytes, 'x'), FILE_ATTRIBUTE_HIDDEN};
         },
         notRecord + u"its size is not a record's); it is kept."},
        {"another file",
         [](fake::FakeTool& t) {
             t.files[kRecordPath] = {"hello, world", 0};
         },
         notRecord + u"its size is not a record's); it is kept."},
        {"a later version",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {v2, FILE_ATTRIBUTE_HIDDEN};
         },
         notRecord + u"its version is not one this tool reads); it is kept."},
        {"a link",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {good, FILE_ATTRIBUTE_REPARSE_POINT};
         },
         u"Not put back: " + kRecordPath +
             u" is not a plain file, so it is not read as the record of a reset; it "
             u"is kept."},
        {"a folder", [](fake::FakeTool& t) { t.directories.insert(kRecordPath); },
         u"Not put back: " + kRecordPath +
             u" is not a plain file, so it is not read as the record of a reset; it "
             u"is kept."},
        {"unreadable",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {good, FILE_ATTRIBUTE_HIDDEN};
             t.readFails = true;
         },
         u"Not put back: the record of a reset " + kRecordPath + u" cannot be read (error 30); it is kept."},
        {"of another disk",
         [&](fake::FakeTool& t) {
             app::ResetRecord r = PcRecord();
             r.disk = 1;
             t.files[kRecordPath] = {Text(app::EncodeResetRecord(r)), FILE_ATTRIBUTE_HIDDEN};
         },
         u"Not put back: the record " + kRecordPath +
             u" is of disk 1, and the reset changes disk 0 only; it is "
             u"kept."},
        {"disk 0 held by another program",
         [&](fake::FakeTool& t) {
             t.files[kRecordPath] = {good, FILE_ATTRIBUTE_HIDDEN};
             t.holdDriveError = ERROR_LOCK_VIOLATION;
         },
         u"Not put back: disk 0 is held by another program that changes disks; the record " + kRecordPath +
             u" is kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fresh.machine.drives[0].entries[4].gptId = kFifthId;
        fresh.machine.drives[0].entries[4].gptType = PER::kBasicDataGuid;
        fresh.machine.drives[0].entries[4].attributes = 0x8000000000000000ull;
        c.set(fresh.tool);
        const bool folder = fresh.tool.directories.count(kRecordPath) != 0;
        const std::string before = folder ? "" : fresh.tool.files.at(kRecordPath).bytes;
        fresh.DiskpartDoes();
        fresh.Run();
        ASSERT_FALSE(fresh.tool.debugLines.empty());
        EXPECT_EQ(fresh.tool.debugLines[0], c.line);
        // The check goes on as always, and declines the basic data partition.
        EXPECT_EQ(fresh.tool.debugLines.back(), u"Partition 5 is not hidden or size correct.");
        EXPECT_TRUE(fresh.tool.runs.empty());
        if (!folder) {
            ASSERT_EQ(fresh.tool.files.count(kRecordPath), 1u);
            EXPECT_EQ(fresh.tool.files.at(kRecordPath).bytes, before);
        }
        EXPECT_TRUE(platform::SameGuid(fresh.machine.drives[0].entries[4].gptType, PER::kBasicDataGuid));
        EXPECT_EQ(fresh.tool.openHandles.size(), 1u);
    }
}

// A heal whose put-back fails keeps the record for the next start, which tries again.
TEST_F(ResetRecordRun, AFailedHealKeepsTheRecordAndTheNextStartTriesAgain) {
    Retyped();
    PlaceRecord(PcRecordBytes());
    run.tool.messageBoxAnswer = IDNO;
    run.DiskpartDoes({.resetSteps = fixtures::kAssigned, .resetExit = 0, .putBackWorks = false});
    run.Run();
    ASSERT_GE(run.tool.debugLines.size(), 7u);
    EXPECT_EQ(run.tool.debugLines[3], u"Put back: diskpart error because 4");
    EXPECT_EQ(run.tool.debugLines[4],
              u"Put back failed: partition 5 has type ebd0a0a2-b9e5-4433-87c0-68b6b72699c7, "
              u"attributes 0x8000000000000000.");
    EXPECT_EQ(run.tool.debugLines[5], u"The record " + kRecordPath + u" is kept for the next start.");
    EXPECT_EQ(run.tool.files.at(kRecordPath).bytes, PcRecordBytes());

    // The next start, with a diskpart that works.
    run.DiskpartDoes();
    const std::size_t firstLines = run.tool.debugLines.size();
    run.Run();
    EXPECT_EQ(run.tool.debugLines[firstLines], kPutBackLine);
    EXPECT_EQ(run.tool.files.count(kRecordPath), 0u);
    EXPECT_TRUE(platform::SameGuid(Fifth().gptType, PER::kMsftRecoveryGuid));
    EXPECT_EQ(Fifth().attributes, 0x8000000000000001ull);
}

// The record's whole life on one machine: a reset cut off after the retype (the tool itself gone
// with the power), then the next start heals, asks, and the reset goes through.
TEST_F(ResetRecordRun, CutOffAfterTheRetypeThenHealedThenReset) {
    run.tool.program = [this](const fake::ProcessRun&) -> DWORD {
        Retyped();
        throw std::runtime_error("the power goes");
    };
    EXPECT_THROW(run.Run(), std::runtime_error);
    PER::DriveManager::Release();
    EXPECT_EQ(run.tool.files.at(kRecordPath).bytes, PcRecordBytes());

    fixtures::FakePc next;
    next.machine.drives = run.machine.drives;
    next.tool.files = run.tool.files;
    next.tool.systemTime.wMinute += 1; // a later start: its backup has a name of its own
    next.DiskpartDoes();
    next.Run();
    EXPECT_EQ(next.tool.debugLines[0], kPutBackLine);
    EXPECT_EQ(next.tool.runs.size(), 2u);
    EXPECT_NE(next.tool.debugLines.end()[-2].find(u"Reset complete: "), std::u16string::npos);
    EXPECT_EQ(next.tool.files.count(kRecordPath), 0u);
}

} // namespace
