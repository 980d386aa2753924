// The process-wide list of the machine's physical drives, in ascending disk number.
#pragma once

#include "per/DriveData.h"
#include "per/DriveDevice.h"

#include <cstdint>
#include <vector>

// Walks the disk numbers 0 to 31 for the manager, opening each drive in turn.
class DriveProbe {
  public:
    DriveProbe() = default;
    ~DriveProbe();
    DriveProbe(const DriveProbe&) = delete;
    DriveProbe& operator=(const DriveProbe&) = delete;

    bool AtEnd() const;
    // The device for the current number when it opened, else null. The caller takes ownership of a
    // device it keeps; Next then forgets it.
    PER::DriveDevice* Current();
    bool TryOpen();
    void Next();
    void ReleaseDevice();

  private:
    PER::DriveDevice* device = nullptr;
    std::uint32_t index = 0;
};

namespace PER {

class DriveManager {
  public:
    // The singleton, created (and the drives enumerated) on first use.
    static DriveManager* Instance();
    // Deletes the singleton, if there is one.
    static void Release();

    virtual ~DriveManager();
    DriveManager(const DriveManager&) = delete;
    DriveManager& operator=(const DriveManager&) = delete;

    // Forgets every drive and enumerates again; always true.
    bool Refresh();
    // Deletes every device (with its partition list and rows) and the probe.
    void Clear();
    // The partition list of the device at position (not a disk number); null when position is at or
    // beyond the number of devices. Valid until the next Refresh, Clear or Release.
    DriveData* GetDriveData(std::uint32_t position) const;
    // Number of drives listed, and the device at a position (null beyond the list).
    std::uint32_t GetDeviceCount() const { return static_cast<std::uint32_t>(devices.size()); }
    DriveDevice* GetDevice(std::uint32_t position) const;

  private:
    DriveManager();

    std::vector<DriveDevice*> devices;
    DriveProbe* probe = nullptr;

    static DriveManager* instance;
};

} // namespace PER
