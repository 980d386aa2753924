// A machine in memory for tests: drives with geometry, style and layout entries, NT links, drive
// roots with their DOS devices, volumes, and injectable failures. It answers as Windows does
// (FALSE plus a last error, ERROR_INSUFFICIENT_BUFFER for a short layout buffer) and records what
// it was asked, so tests can check buffer sizes and that every handle was closed.
#pragma once

#include "platform/disk_facts.h"
#include "platform/model/ModelDisk.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake {

using platform::MiB;

// One entry of the drive layout, in the order the layout lists it.
struct Partition {
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::uint32_t number = 0;
    std::uint8_t mbrType = 0;
    GUID gptType{};
    GUID gptId{};
    std::uint64_t attributes = 0;
    std::u16string name; // GPT partition name, at most 36 characters kept
    bool active = false; // MBR boot indicator
};

struct Drive {
    // The style that the geometry query reports; the layout header carries the same.
    std::int32_t style = PARTITION_STYLE_GPT;
    std::int64_t diskSize = 0;
    DWORD tracksPerCylinder = 255;
    DWORD sectorsPerTrack = 63;
    DWORD bytesPerSector = 512;
    std::vector<Partition> entries;
    // PartitionCount as reported; entries.size() unless set.
    std::optional<DWORD> reportedCount;
    DWORD mbrSignature = 0;
    GUID diskId{};
    UINT driveType = DRIVE_FIXED;
    STORAGE_BUS_TYPE busType = BusTypeSata;
    bool removable = false; // the storage descriptor's RemovableMedia

    // Injected failures.
    bool refuseOpen = false;
    bool failGeometry = false;
    DWORD layoutError = 0;        // when set, every layout query fails with it
    int extraInsufficient = 0;    // ERROR_INSUFFICIENT_BUFFER answers before the real one
    bool layoutFailsFull = false; // a short buffer is filled to the brim and the call still fails
    bool failBusQuery = false;

    // The drive's bytes, as ReadFile serves them: zeros, on a GPT drive the table made from
    // `entries` (slot i holds entry i; tableBytes false leaves it out), then `bytes`, each piece
    // at its byte offset, placed over it.
    bool tableBytes = true;
    std::map<std::int64_t, std::string> bytes;
    std::optional<DWORD> readLimit; // ReadFile gives at most this many bytes per call
};

using Root = platform::model::Root;
using Volume = platform::model::Volume;

struct OpenRecord {
    std::string path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};

class FakeDisk : public platform::model::ModelDisk {
  public:
    FakeDisk();
    ~FakeDisk() override;

    // The machine.
    std::map<std::int32_t, Drive> drives;
    std::map<std::u16string, std::u16string> links; // NT link name -> target
    std::vector<Root> roots;                        // in the order GetLogicalDriveStringsW lists them
    std::map<char16_t, Volume> volumes;             // by drive letter
    // What a partition's own volume root (\\?\GLOBALROOT\Device\HarddiskN\PartitionM\) answers, by
    // disk and partition number, letter or not; a partition without an entry that Mount gave a letter
    // answers with that letter's volume.
    std::map<std::pair<std::int32_t, std::uint32_t>, Volume> partitionVolumes;
    bool ntdllMissing = false;
    std::set<std::string> missingEntryPoints;
    // Answers as a replay of a capture does: the drives are another machine's.
    bool answersFromCapture = false;
    bool AnswersFromCapture() const override { return answersFromCapture; }

    // Injected failure by position: the call whose 1-based number in `calls` equals failCall fails,
    // in the way failKind (0, 1, ...) picks among the ways that call can fail:
    //   CreateFileA            INVALID_HANDLE_VALUE (access denied); a null handle
    //   CloseHandle, NtClose   an error, though the handle is gone, as after a close that reports one
    //   DeviceIoControl        a plain error; ERROR_INSUFFICIENT_BUFFER; ERROR_MORE_DATA with the
    //                          whole buffer reported as returned (the answer cut to it)
    //   GetDriveTypeW          DRIVE_UNKNOWN
    //   GetLogicalDriveStringsW 0; the size it would need, beyond the buffer
    //   QueryDosDeviceW        0 with a plain error; 0 with ERROR_INSUFFICIENT_BUFFER
    //   GetVolumeInformationW  FALSE
    //   LoadLibraryW, GetProcAddress  null
    //   NtOpenSymbolicLinkObject  a failing status
    //   NtQuerySymbolicLinkObject a failing status; STATUS_BUFFER_TOO_SMALL
    //   SetFilePointerEx       an error
    //   ReadFile               an error; a short read (half the bytes asked for)
    // Once the call happened, failedCall names it and failKinds tells how many ways it has.
    // GetLastError cannot fail and is not counted.
    int failCall = 0;
    int failKind = 0;
    std::string failedCall;
    int failKinds = 0;

    // Gives partition `number` of `disk` the drive letter `letter` with volume `volume`: an NT link,
    // a drive root whose DOS device is the link's target, and the volume behind the root.
    void Mount(std::int32_t disk, std::uint32_t number, char16_t letter, Volume volume);

    // What was asked. `calls` holds every DiskApi and ntdll call by name, in order.
    std::vector<std::string> calls;
    std::vector<OpenRecord> opens;
    std::vector<DWORD> layoutBufferSizes;
    std::vector<DWORD> geometryBufferSizes;
    struct StorageQuery {
        DWORD inSize = 0;
        DWORD outSize = 0;
        DWORD sizeField = 0; // STORAGE_DEVICE_DESCRIPTOR::Size as the caller set it
        std::int32_t propertyId = -1;
        std::int32_t queryType = -1;
    };
    std::vector<StorageQuery> storageQueries;
    std::vector<std::u16string> driveTypePaths;
    std::vector<std::u16string> volumeRoots;
    std::vector<std::u16string> linkNames;
    int loadLibraryCalls = 0;
    // Handles (drives and NT links) open now, and every close, counted per handle.
    std::set<HANDLE> openHandles;
    std::map<HANDLE, int> closeCounts;
    int badCloses = 0;

    // platform::DiskApi
    HANDLE CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                       DWORD flagsAndAttributes) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                         void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) override;
    UINT GetDriveTypeW(const char16_t* rootPath) override;
    DWORD GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) override;
    DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) override;
    BOOL GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                               DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                               char16_t* fileSystemName, DWORD fileSystemNameSize) override;
    HMODULE LoadLibraryW(const char16_t* fileName) override;
    FARPROC GetProcAddress(HMODULE module, const char* procName) override;
    BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                          DWORD moveMethod) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) override;
    // Every ReadFile on a drive: its position and length.
    std::vector<std::pair<std::int64_t, DWORD>> reads;

    // The ntdll entry points that GetProcAddress hands out; they act on the installed FakeDisk.
    NTSTATUS OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) override;
    NTSTATUS QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) override;
    NTSTATUS CloseLink(HANDLE link) override;
    // Attributes and access of the last NtOpenSymbolicLinkObject call.
    ULONG lastLinkObjectLength = 0;
    ULONG lastLinkAttributes = 0;
    ACCESS_MASK lastLinkAccess = 0;

  protected:
    const platform::model::DriveModel* DriveAt(std::int32_t number) override;
    std::span<const Root> Roots() override { return roots; }
    const Volume* VolumeAt(char16_t letter) override;
    bool ExtraLink(std::u16string_view name, bool ignoreCase, std::u16string& target) override;
    const Volume* PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) override;
    // The drive's bytes: its GPT as its table builds it and its `bytes`, zeros elsewhere; cut short by
    // readLimit and by a read chosen to fail halfway.
    std::optional<DWORD> ReadDrive(std::int32_t disk, const platform::model::DriveModel& drive,
                                   std::int64_t offset, std::uint8_t* out, DWORD size, DWORD& error) override;

  private:
    // Counts and logs the call; true when it is the one chosen to fail. kinds: its ways of failing.
    bool Inject(const char* name, int kinds);
    // The answer with the drive's own knobs (failures, recorded sizes) applied.
    BOOL DeviceAnswer(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                      void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned);

    // The model of each drive as the test has set it now.
    std::map<std::int32_t, platform::model::DriveModel> models_;
    bool halveRead_ = false; // the read under way was chosen to fail halfway
};

// Layout entries that read like a partition table.
Partition GptPart(std::int64_t startMiB, std::int64_t lengthMiB, std::uint32_t number, const GUID& type);
Partition MbrPart(std::int64_t startMiB, std::int64_t lengthMiB, std::uint32_t number, std::uint8_t type);

} // namespace fake
