// The tool's dialog. It is never shown: its initialisation runs the reset flow once, then quits.
#pragma once

#include "app/AfterReset.h"
#include "per/DriveData.h"
#include "per/PartitionEntry.h"
#include "platform/tool_api.h"

#include <string>

class CDrumlinDlg : public platform::DialogHooks {
  public:
    enum { IDD = 102 };
    static constexpr int kIconResource = 132;
    static constexpr int kOkButton = 1001;

    explicit CDrumlinDlg(HWND parent = nullptr);
    // Releases the drive manager, and with it every drive the check looked at.
    ~CDrumlinDlg() override;
    CDrumlinDlg(const CDrumlinDlg&) = delete;
    CDrumlinDlg& operator=(const CDrumlinDlg&) = delete;

    // Runs the flow, pauses 500 ms and posts the quit code 18. Always TRUE.
    BOOL OnInitDialog() override;
    // The reset flow: the check, the question, and on Yes the diskpart run.
    void OnBnClickedOk() override;
    HICON DialogIcon() override { return m_hIcon; }

    // 1 when the first listed drive's fifth row is a recovery partition the script can safely
    // shrink; 0 otherwise. Throws the HRESULT when the type GUID cannot be turned to text.
    int CheckRecoveryPartition();
    // The GUID as 36 characters without braces; on failure writes "GUID change error" and throws
    // the conversion's HRESULT.
    std::u16string GuidToString(const GUID& guid);
    // Writes and runs the reset script; 1 once diskpart was attempted.
    int RunDiskpartScript();

    // Window handlers the platform's dialog host calls.
    // After the default processing: strip every request to show the window.
    void OnWindowPosChanging(UINT* flags) override;
    HICON OnQueryDragIcon() override { return m_hIcon; }

    HICON m_hIcon = nullptr;
    PER::DriveData* m_pDriveData = nullptr;
    PartitionEntry* m_pEntry = nullptr;
    // Disk 0 as the check saw it, for the check after diskpart and the put-back.
    app::DiskSeen m_before;
};

namespace app {
inline constexpr int kQuitCode = 18;
} // namespace app
