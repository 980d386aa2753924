// The disk queries answered from a capture, as the captured machine answered them: every byte
// answer as it was given, the drive roots, DOS devices, NT links and volumes as they were.
#pragma once

#include "platform/capture/Capture.h"
#include "platform/model/ModelDisk.h"

#include <map>
#include <string>

namespace platform::capture {

class ReplayDisk final : public model::ModelDisk {
  public:
    explicit ReplayDisk(const Capture& capture);

    bool AnswersFromCapture() const override { return true; }

    // The captured user's name of a drive, and why it did not open ("" when it did or is absent).
    std::string PathOf(std::int32_t disk) const;
    std::string OpenProblem(std::int32_t disk) const;
    std::int32_t DiskCount() const { return diskCount_; }

  protected:
    const model::DriveModel* DriveAt(std::int32_t number) override;
    std::span<const model::Root> Roots() override { return roots_; }
    const model::Volume* VolumeAt(char16_t letter) override;
    bool ExtraLink(std::u16string_view name, bool ignoreCase, std::u16string& target) override;
    const model::Volume* PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) override;

  private:
    std::int32_t diskCount_ = 0;
    std::map<std::int32_t, model::DriveModel> drives_;
    std::map<std::int32_t, std::pair<std::string, std::string>> names_; // path, open problem
    std::vector<model::Root> roots_;
    std::map<char16_t, model::Volume> volumes_;
    // What each partition's own volume root answered: its volume, or the error (empty volume).
    std::map<std::pair<std::int32_t, std::uint32_t>, std::pair<DWORD, model::Volume>> partitionVolumes_;
    std::vector<std::pair<std::u16string, std::u16string>> links_; // NT link name, target
};

} // namespace platform::capture
