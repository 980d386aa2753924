// A hook DLL that Windows (or Wine) loads into every GUI process while the end-to-end driver holds
// its global message hooks. Inside the watched process it counts what the windows were asked and
// whether any of them became visible.
#include "tests/win32/window_watch.h"

namespace {

window_watch::Counters* Shared() {
    static window_watch::Counters* counters = [] {
        HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, window_watch::kSharedName);
        if (mapping == nullptr) {
            return static_cast<window_watch::Counters*>(nullptr);
        }
        // The view stays for the life of the process; the mapping handle is not needed after it.
        void* view =
            ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(window_watch::Counters));
        ::CloseHandle(mapping);
        return static_cast<window_watch::Counters*>(view);
    }();
    return counters;
}

window_watch::Counters* Watched() {
    window_watch::Counters* counters = Shared();
    return counters != nullptr && counters->watchedProcessId == ::GetCurrentProcessId() ? counters : nullptr;
}

} // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK WatchBefore(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        if (window_watch::Counters* counters = Watched()) {
            const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
            if (message->message == WM_WINDOWPOSCHANGING &&
                (reinterpret_cast<const WINDOWPOS*>(message->lParam)->flags & SWP_SHOWWINDOW) != 0) {
                ::InterlockedIncrement(&counters->showRequests);
            }
        }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

extern "C" __declspec(dllexport) LRESULT CALLBACK WatchAfter(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        if (window_watch::Counters* counters = Watched()) {
            const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
            ::InterlockedIncrement(&counters->messages);
            if (message->message == WM_INITDIALOG) {
                ::InterlockedIncrement(&counters->initDialogs);
            }
            if (::GetAncestor(message->hwnd, GA_ROOT) == message->hwnd && ::IsWindowVisible(message->hwnd)) {
                ::InterlockedIncrement(&counters->visibleAfter);
            }
        }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}
