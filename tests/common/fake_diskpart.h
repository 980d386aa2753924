// diskpart on the fake machine: what it does to disk 0 with the reset script, step by step, and
// with the put-back script, so that the check after the reset sees a disk that diskpart changed,
// left half-done, or did not touch.
#pragma once

#include "fixtures.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"
#include "platform/fake/FakeTool.h"
#include "platform/text.h"

#include <cstdlib>
#include <string>

namespace fixtures {

// The steps of the reset script, in its order.
enum ResetStep {
    kNothing = 0,
    kRetyped,      // lines 3-4: basic data, attributes 0x8000000000000000
    kShrunk,       // line 7: 465,920 MiB smaller
    kAttributes,   // line 10: attributes 0x8000000000000001
    kRecoveryType, // line 11: the recovery type again
    kCreated,      // line 13: a new partition 6 in the freed space
    kFormatted,    // line 14: NTFS on it
    kAssigned,     // line 15: a drive letter, label "Data"
};

struct FakeDiskpart {
    fake::FakeDisk* machine = nullptr;
    ResetStep resetSteps = kAssigned; // how far the reset script gets
    DWORD resetExit = 0;              // its exit code when it stops early
    bool putBackWorks = true;

    DWORD operator()(const fake::ProcessRun& run) const {
        const std::u16string prefix = u"diskpart /s ";
        const std::u16string path = run.commandLine.substr(prefix.size());
        const auto script = run.files.find(path);
        if (script == run.files.end()) {
            return 3;
        }
        fake::Drive& d = machine->drives.at(0);
        fake::Partition* p5 = nullptr;
        for (fake::Partition& p : d.entries) {
            if (p.number == 5) {
                p5 = &p;
            }
        }
        if (p5 == nullptr) {
            return 2;
        }
        const std::string& text = script->second.bytes;
        if (text.find("SHRINK") == std::string::npos) {
            if (!putBackWorks) {
                return 4;
            }
            const std::size_t at = text.find("GPT ATTRIBUTES=0x");
            p5->gptType = PER::kMsftRecoveryGuid;
            p5->attributes = std::strtoull(text.c_str() + at + 17, nullptr, 16);
            return 0;
        }
        const std::int64_t freed = fake::MiB(465920);
        if (resetSteps >= kRetyped) {
            p5->gptType = PER::kBasicDataGuid;
            p5->attributes = 0x8000000000000000ull;
        }
        if (resetSteps >= kShrunk) {
            p5->length -= freed;
        }
        if (resetSteps >= kAttributes) {
            p5->attributes = 0x8000000000000001ull;
        }
        if (resetSteps >= kRecoveryType) {
            p5->gptType = PER::kMsftRecoveryGuid;
        }
        // Pushing a partition may move the entries: p5 is not used below.
        const std::int64_t freedStart = p5->start + p5->length;
        if (resetSteps >= kCreated) {
            d.entries.push_back(fake::GptPart(freedStart / fake::MiB(1), 465920, 6, PER::kBasicDataGuid));
        }
        if (resetSteps >= kFormatted) {
            d.bytes[freedStart] = NtfsBootSector(freed);
        }
        if (resetSteps >= kAssigned) {
            machine->Mount(0, 6, u'D', {u"Data", u"NTFS"});
        }
        return resetSteps >= kAssigned ? 0 : resetExit;
    }
};

} // namespace fixtures
