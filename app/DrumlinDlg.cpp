#include "app/DrumlinDlg.h"

#include "app/BeforeReset.h"
#include "app/BootSector.h"
#include "app/DiskpartScript.h"
#include "app/DriveSectors.h"
#include "app/RunLog.h"
#include "app/TableBackup.h"
#include "per/DriveManager.h"
#include "platform/disk_api.h"
#include "platform/text.h"

#include <cstring>

namespace {

constexpr std::size_t kLineChars = 520;

void Debug(const std::u16string& line) {
    app::DebugLine(line);
}

} // namespace

CDrumlinDlg::CDrumlinDlg(HWND) {
    m_hIcon = platform::Tool().LoadAppIcon(kIconResource);
}

CDrumlinDlg::~CDrumlinDlg() {
    PER::DriveManager::Release();
}

BOOL CDrumlinDlg::OnInitDialog() {
    // The lines of a run that goes past Yes also go to the administrators' log.
    app::RunLog log;
    platform::ToolApi& tool = platform::Tool();
    tool.SetDialogIcon(m_hIcon, TRUE);
    tool.SetDialogIcon(m_hIcon, FALSE);
    tool.RemoveDialogMenu();
    OnBnClickedOk();
    tool.Sleep(500);
    tool.PostQuitMessage(app::kQuitCode);
    log.Finish(app::kQuitCode);
    return TRUE;
}

void CDrumlinDlg::OnBnClickedOk() {
    int ready = 0;
    try {
        ready = CheckRecoveryPartition();
    } catch (HRESULT) {
        // The line is written; a type that cannot be read is no reason to touch the disk.
        ready = 0;
    }
    if (ready == 0) {
        return;
    }
    Debug(u"try show");
    platform::ToolApi& tool = platform::Tool();
    const int answer =
        tool.MessageBoxW(tool.DialogWindow(),
                         u"This update will release reserved hard disk space, would you like to continue?",
                         u"Orlenza", MB_YESNO | MB_ICONQUESTION | MB_TOPMOST);
    if (answer == IDYES) {
        // From here on the tool may change the disk: the run goes on record, from its first line.
        app::RunLog::BeginActive();
        Debug(u"before reset");
        // The drives are read afresh from here on: the rows the check borrowed go, and with them
        // every drive handle of the inventory.
        m_pDriveData = nullptr;
        m_pEntry = nullptr;
        PER::DriveManager::Instance()->Clear();
        {
            // Held until the check after diskpart and any put-back are done.
            app::DriveHold hold(app::kDiskZeroPath);
            if (app::ReadyForDiskpart(m_before, hold)) {
                app::RunLog::FlushActive();
                RunDiskpartScript();
                app::CheckAfterReset(m_before);
            }
        }
        Debug(u"after reset");
    }
}

int CDrumlinDlg::CheckRecoveryPartition() {
    PER::DriveManager::Instance()->Refresh();
    m_pDriveData = PER::DriveManager::Instance()->GetDriveData(0);
    if (m_pDriveData == nullptr) {
        Debug(u"No physical drive is listed, nothing to check.");
        return 0;
    }

    const std::int32_t deviceType = m_pDriveData->GetDeviceType();
    const std::int32_t style = m_pDriveData->QueryStyle();
    Debug(platform::FormatBounded(
        kLineChars, u"Device Type = %d (3 = HDD), \nStyle = %d (0-MBR, 1-GPT, 2-RAW", {deviceType, style}));

    if (m_pDriveData->GetEntryCount() < 5) {
        Debug(u"Disk 0 has less than 5 partition, need to modify.");
        return 0;
    }
    Debug(u"Disk 0 has more than 5 partition");

    m_pEntry = m_pDriveData->GetEntry(4);
    GUID type;
    std::memcpy(&type, &m_pEntry->info.Gpt.PartitionType, sizeof type);
    const std::u16string guidText = GuidToString(type);
    const double sizeGB = static_cast<double>(m_pEntry->sizeMB) / 1024.0;

    Debug(platform::FormatBounded(
        kLineChars, u"Index = %d, \nLabelName = %s, \nSize = %0.2f GB, \nPartition GUID = %s",
        {m_pEntry->index, std::u16string_view(m_pEntry->label), sizeGB, std::u16string_view(guidText)}));
    Debug(platform::FormatBounded(
        kLineChars, u"DeviceGUID = %s,\nHiddenGUID = %s",
        {std::u16string_view(guidText), std::u16string_view(app::kRecoveryGuidText)}));

    if (!platform::EqualsIgnoringAsciiCase(guidText, app::kRecoveryGuidText) || !(sizeGB >= 50.0)) {
        Debug(u"Partition 5 is not hidden or size correct.");
        return 0;
    }
    Debug(u"Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.");

    // The script changes diskpart's partition 5 of disk 0, whatever the check looked at: go on only
    // when the examined row is that very partition.
    if (m_pDriveData->DiskNumber() != 0 || m_pEntry->partitionNumber != 5) {
        Debug(platform::FormatBounded(kLineChars,
                                      u"Not changed: the examined row is partition %u of disk %d, the script "
                                      u"would change partition 5 of disk 0.",
                                      {m_pEntry->partitionNumber, m_pDriveData->DiskNumber()}));
        return 0;
    }
    // diskpart retypes the partition before it shrinks it; a shrink that cannot succeed would leave
    // the recovery partition retyped as a data partition.
    if (m_pEntry->sizeMB <= app::kShrinkMB) {
        const std::u16string size = platform::FromUtf8(std::to_string(m_pEntry->sizeMB));
        Debug(platform::FormatBounded(kLineChars,
                                      u"Not changed: partition 5 has %s MB, it cannot give 465920 MB.",
                                      {std::u16string_view(size)}));
        return 0;
    }
    // Drives replayed from a capture belong to another machine: diskpart would act on this one's.
    if (platform::Disk().AnswersFromCapture()) {
        Debug(u"Not changed: the drives are replayed from a capture, diskpart is not run.");
        return 0;
    }
    // diskpart shrinks NTFS volumes and volumes it finds no file system on; on anything else its
    // shrink cuts off the end of the partition, whatever is there. Only a whole NTFS volume that
    // fits its partition goes on.
    app::VolumeFound volume;
    app::DiskSnapshot snapshot;
    {
        app::DriveSectors drive(0);
        volume = app::ExamineVolumeAt(drive, m_pEntry->info.StartingOffset.QuadPart,
                                      m_pEntry->info.PartitionLength.QuadPart);
        if (volume.kind == app::VolumeKind::kNtfs) {
            // What the drive itself holds, for the re-check after the question.
            snapshot = app::ReadDiskSnapshot(drive, m_pEntry->info.StartingOffset.QuadPart);
        }
    }
    if (volume.kind != app::VolumeKind::kNtfs) {
        Debug(platform::FormatBounded(kLineChars,
                                      u"Not changed: partition 5 holds %s, the reset needs an NTFS volume.",
                                      {std::u16string_view(app::Describe(volume))}));
        return 0;
    }
    m_before = app::Remember(*m_pDriveData, *m_pEntry, std::move(snapshot));
    return 1;
}

std::u16string CDrumlinDlg::GuidToString(const GUID& guid) {
    platform::ToolApi& tool = platform::Tool();
    char16_t* text = nullptr;
    const HRESULT hr = tool.StringFromCLSID(guid, &text);
    if (hr < 0) {
        Debug(u"GUID change error");
        throw hr;
    }
    // StringFromCLSID gives 38 characters; never read further, whatever the buffer holds.
    std::u16string copy = text ? std::u16string(text, platform::BoundedLength(text, 39)) : std::u16string();
    tool.CoTaskMemFree(text);
    if (copy.size() < 2) {
        return {};
    }
    return copy.substr(1, copy.size() - 2);
}

int CDrumlinDlg::RunDiskpartScript() {
    return app::RunDiskpartScript();
}

void CDrumlinDlg::OnWindowPosChanging(UINT* flags) {
    *flags &= ~platform::kSwpShowWindow;
}
