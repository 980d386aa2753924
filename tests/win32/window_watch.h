// What the window watch (a hook DLL) records about the windows of one watched process, in a named
// shared memory block that the end-to-end driver creates before the process starts.
#pragma once

#include <windows.h>

namespace window_watch {

inline constexpr wchar_t kSharedName[] = L"Local\\drumlin-e2e-window-watch";

struct Counters {
    DWORD watchedProcessId; // set by the driver; the hooks count only messages of this process
    LONG messages;          // messages its windows received
    LONG initDialogs;       // WM_INITDIALOG among them
    LONG showRequests;      // WM_WINDOWPOSCHANGING that arrived carrying SWP_SHOWWINDOW
    LONG visibleAfter;      // messages after which the receiving top-level window was visible
};

// The two hook procedures the DLL exports, for WH_CALLWNDPROC and WH_CALLWNDPROCRET.
inline constexpr char kBeforeProc[] = "WatchBefore";
inline constexpr char kAfterProc[] = "WatchAfter";

} // namespace window_watch
