#include "app/DrumlinApp.h"

#include "app/DrumlinDlg.h"
#include "platform/tool_api.h"

CDrumlinApp theApp;

BOOL CDrumlinApp::InitInstance() {
    platform::ToolApi& tool = platform::Tool();
    tool.InitCommonControlsEx(8, ICC_WIN95_CLASSES);
    tool.BaseInitInstance();
    tool.SetRegistryKey(u"Local AppWizard-Generated Applications");

    // The handle stays open until the process ends, so that it marks the whole run.
    HANDLE mutex = tool.CreateMutexW(app::kInstanceMutexName);
    const DWORD error = tool.GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        if (mutex != nullptr) {
            tool.CloseHandle(mutex);
        }
        return FALSE;
    }

    CDrumlinDlg dlg(nullptr);
    tool.DoModal(dlg);
    return FALSE;
}
