#include "per/DriveManager.h"

#include "platform/disk_facts.h"

namespace {
// Disk numbers 0 to 31 are tried; 32 marks the end of the walk.
constexpr std::uint32_t kDiskNumbers = platform::kPhysicalDriveCount;
} // namespace

DriveProbe::~DriveProbe() {
    ReleaseDevice();
}

bool DriveProbe::AtEnd() const {
    return index >= kDiskNumbers;
}

PER::DriveDevice* DriveProbe::Current() {
    TryOpen();
    return device;
}

bool DriveProbe::TryOpen() {
    if (device == nullptr) {
        device = new PER::DriveDevice(static_cast<std::int32_t>(index));
    }
    if (device->Open()) {
        return true;
    }
    ReleaseDevice();
    return false;
}

void DriveProbe::Next() {
    if (index < kDiskNumbers) {
        ++index;
    }
    device = nullptr; // handed to the manager's list, or already released
}

void DriveProbe::ReleaseDevice() {
    if (device != nullptr) {
        delete device;
        device = nullptr;
    }
}

namespace PER {

DriveManager* DriveManager::instance = nullptr;

DriveManager* DriveManager::Instance() {
    if (instance == nullptr) {
        instance = new DriveManager();
    }
    return instance;
}

void DriveManager::Release() {
    if (instance != nullptr) {
        delete instance;
    }
    instance = nullptr;
}

DriveManager::DriveManager() {
    Clear();
    Refresh();
}

DriveManager::~DriveManager() {
    Clear();
}

bool DriveManager::Refresh() {
    Clear();
    probe = new DriveProbe();
    while (!probe->AtEnd()) {
        if (DriveDevice* device = probe->Current()) {
            devices.push_back(device);
        }
        probe->Next();
    }
    return true;
}

void DriveManager::Clear() {
    for (DriveDevice* device : devices) {
        delete device;
    }
    devices.clear();
    delete probe;
    probe = nullptr;
}

DriveData* DriveManager::GetDriveData(std::uint32_t position) const {
    DriveDevice* device = GetDevice(position);
    return device ? device->GetDriveData() : nullptr;
}

DriveDevice* DriveManager::GetDevice(std::uint32_t position) const {
    return position < devices.size() ? devices[position] : nullptr;
}

} // namespace PER
