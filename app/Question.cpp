#include "app/Question.h"

#include "app/RunLog.h"
#include "platform/text.h"
#include "platform/tool_api.h"

#include <cstring>
#include <string>

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;

// Why no user can see this process's windows; empty when one can. A query that fails tells
// nothing, and the question is then asked as it always was.
std::u16string WhyUnseen() {
    auto& tool = platform::Tool();
    const HWINSTA station = tool.GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (station != nullptr &&
        tool.GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
        (flags.dwFlags & WSF_VISIBLE) == 0) {
        return u"its window station is not visible";
    }
    DWORD session = kNoConsoleSession;
    if (tool.ProcessIdToSessionId(tool.GetCurrentProcessId(), &session) && session == 0) {
        return u"it runs in session 0, which has no user's desktop";
    }
    return {};
}

enum class ConsoleUser { kPresent, kNone, kNotActive, kUnknown };

// Whether a user is logged on to the console's session and it is active, that is, at the screen.
ConsoleUser UserOf(DWORD session, DWORD* error) {
    auto& tool = platform::Tool();
    char16_t* name = nullptr;
    DWORD bytes = 0;
    if (!tool.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes)) {
        *error = tool.GetLastError();
        return ConsoleUser::kUnknown;
    }
    // The name is read within the bytes the call gave, whatever they hold.
    const bool named = name != nullptr && bytes >= sizeof(char16_t) && name[0] != 0;
    tool.WTSFreeMemory(name);
    if (!named) {
        return ConsoleUser::kNone;
    }
    char16_t* state = nullptr;
    if (!tool.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSConnectState, &state,
                                          &bytes)) {
        *error = tool.GetLastError();
        return ConsoleUser::kUnknown;
    }
    INT value = -1;
    if (state != nullptr && bytes >= sizeof value) {
        std::memcpy(&value, state, sizeof value);
    }
    tool.WTSFreeMemory(state);
    return value == WTSActive ? ConsoleUser::kPresent : ConsoleUser::kNotActive;
}

DWORD Bytes(const char16_t* text) {
    return static_cast<DWORD>(std::char_traits<char16_t>::length(text) * sizeof(char16_t));
}

} // namespace

int AskTheQuestion(HWND owner, const char16_t* text, const char16_t* caption, UINT style) {
    auto& tool = platform::Tool();
    const std::u16string unseen = WhyUnseen();
    if (unseen.empty()) {
        return tool.MessageBoxW(owner, text, caption, style);
    }
    const DWORD console = tool.WTSGetActiveConsoleSessionId();
    DWORD error = 0;
    const ConsoleUser user = console == kNoConsoleSession ? ConsoleUser::kNone : UserOf(console, &error);
    switch (user) {
    case ConsoleUser::kPresent:
        break;
    case ConsoleUser::kNone:
        DebugLine(u"Not asked: no user is logged on to this PC's console to answer the question.");
        return IDNO;
    case ConsoleUser::kNotActive:
        DebugLine(u"Not asked: the user of this PC's console session is not at the console to answer the "
                  u"question.");
        return IDNO;
    case ConsoleUser::kUnknown:
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not asked: who is logged on to this PC's console cannot be found (error %u).",
            {static_cast<std::uint32_t>(error)}));
        return IDNO;
    }
    DebugLine(platform::FormatBounded(
        kLineChars,
        u"The question goes to the user of console session %u: this program runs where no one sees "
        u"its windows (%s).",
        {static_cast<std::uint32_t>(console), std::u16string_view(unseen)}));
    DWORD response = 0;
    if (!tool.WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, console, caption, Bytes(caption), text, Bytes(text),
                              style, kConsoleAnswerSeconds, &response, TRUE)) {
        const std::uint32_t failed = tool.GetLastError();
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not asked: the question cannot be shown in console session %u (error %u).",
            {static_cast<std::uint32_t>(console), failed}));
        return IDNO;
    }
    if (response == static_cast<DWORD>(IDTIMEOUT)) {
        DebugLine(platform::FormatBounded(
            kLineChars, u"No answer in console session %u within %u seconds: taken as No.",
            {static_cast<std::uint32_t>(console), static_cast<std::uint32_t>(kConsoleAnswerSeconds)}));
        return IDNO;
    }
    return response == static_cast<DWORD>(IDYES) ? IDYES : IDNO;
}

} // namespace app
