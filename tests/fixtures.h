// Drives of real PCs, as the fake machine holds them.
#pragma once

#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"

namespace fixtures {

// A GPT system disk of 476,940 MiB: recovery, EFI, reserved, Windows on C:, and a 60,000 MiB
// recovery partition behind a 10 MiB hole.
inline fake::Drive WorkedGptDrive() {
    fake::Drive d;
    d.style = PARTITION_STYLE_GPT;
    d.diskSize = fake::MiB(476940);
    d.diskId = GUID{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    d.entries = {
        fake::GptPart(1, 1000, 1, PER::kMsftRecoveryGuid),
        fake::GptPart(1001, 260, 2, PER::kEfiSystemGuid),
        fake::GptPart(1261, 128, 3, PER::kMsftReservedGuid),
        fake::GptPart(1389, 400000, 4, PER::kBasicDataGuid),
        fake::GptPart(401399, 60000, 5, PER::kMsftRecoveryGuid),
    };
    return d;
}

} // namespace fixtures
