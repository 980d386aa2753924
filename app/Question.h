// The question, asked where someone can answer it. Deployment systems start programs as SYSTEM in
// session 0, whose windows no user sees: a message box there waits until the deployment system gives
// up on the program. So the tool first asks whether its own windows can be seen; where they cannot,
// it asks the user of the PC's console through the terminal services, with a time-out, and where no
// user is logged on to the console it asks no one.
#pragma once

#include "platform/win_types.h"

namespace app {

// How long the user of the console has to answer before the question counts as No: five minutes.
// Long enough to notice a box that appears over one's work, read two lines and decide; short enough
// for a program that a deployment system runs unattended, whose limits start at ten minutes
// (Group Policy's scripts) and an hour (Intune's Win32 apps), with the reset itself still to come.
inline constexpr DWORD kConsoleAnswerSeconds = 300;

// WTSGetActiveConsoleSessionId while no session is attached to the console.
inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFFu;

// Asks the Yes/No question and returns IDYES only when the user chose Yes. Where this process's
// window station is visible and its session is not 0, exactly MessageBoxW(owner, text, caption,
// style), with no line of its own. Otherwise it asks the user logged on to the console's session with
// WTSSendMessageW (the same caption, text and style, waiting at most kConsoleAnswerSeconds), and
// writes a line saying so; a time-out, a failed call or any answer but Yes is No, and a console
// without a logged-on user makes it write one line and ask nothing.
int AskTheQuestion(HWND owner, const char16_t* text, const char16_t* caption, UINT style);

} // namespace app
