// The reset tool's application object: single-instance start-up and the hidden dialog's run.
#pragma once

#include "platform/win_types.h"

class CDrumlinApp {
  public:
    CDrumlinApp() = default;
    virtual ~CDrumlinApp() = default;
    CDrumlinApp(const CDrumlinApp&) = delete;
    CDrumlinApp& operator=(const CDrumlinApp&) = delete;

    // Runs the whole tool once and always returns FALSE, so that the platform goes straight to its
    // exit: the process exit code is then the quit code the dialog posted (18), or 0 when another
    // instance was running and no dialog ran.
    virtual BOOL InitInstance();
};

extern CDrumlinApp theApp;

namespace app {
// Name of the named mutex that marks a running instance across processes.
inline constexpr char16_t kInstanceMutexName[] = u"VkDrumlin_2013_Extension5199";
} // namespace app
