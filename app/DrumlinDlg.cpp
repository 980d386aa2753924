#include "app/DrumlinDlg.h"

#include "app/BeforeReset.h"
#include "app/DiskpartScript.h"
#include "app/PendingReset.h"
#include "app/Question.h"
#include "app/ResetCheck.h"
#include "app/RunLog.h"
#include "app/WindowsRe.h"
#include "per/DriveManager.h"
#include "platform/text.h"

namespace {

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
    // Runs of diskpart keep the pause diskpart needs between two of them.
    app::DiskpartPacing pacing;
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
    // Asked where someone can see it: on this desktop as always, else of the console's user.
    const int answer =
        app::AskTheQuestion(tool.DialogWindow(),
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
                // Said, not acted on: whether the partition the script retypes is Windows RE's.
                Debug(app::WinreLine(app::LocateWinre(app::ReadReAgentFile(), m_before.snapshot,
                                                      static_cast<std::uint64_t>(m_before.target.offset))));
                app::RunLog::FlushActive();
                RunDiskpartScript();
                // A diskpart that did not end its run leaves the disk as it was before the run.
                app::RollBackInterruptedChange(&hold);
                app::CheckAfterReset(m_before, &hold);
            }
        }
        Debug(u"after reset");
    }
}

int CDrumlinDlg::CheckRecoveryPartition() {
    // A run of our diskpart that never ended (killed, or the power lost) left its undo journal: the
    // disk is put back as it was before that run, before anything is looked at.
    app::RollBackInterruptedChange(nullptr);
    // A reset cut off where nothing rolls it back (Windows' diskpart undoes nothing) left its record:
    // partition 5 is put back from it before anything is looked at.
    app::HealInterruptedReset();
    app::DecisionHooks hooks;
    hooks.line = [](const std::u16string& line) { Debug(line); };
    hooks.guidText = [this](const GUID& guid) { return GuidToString(guid); };
    app::ResetDecision decision;
    try {
        app::DecideReset(hooks, decision);
    } catch (...) {
        m_pDriveData = decision.drive;
        m_pEntry = decision.entry;
        throw;
    }
    m_pDriveData = decision.drive;
    m_pEntry = decision.entry;
    if (!decision.ready) {
        return 0;
    }
    m_before = app::Remember(*m_pDriveData, *m_pEntry, std::move(decision.snapshot));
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
