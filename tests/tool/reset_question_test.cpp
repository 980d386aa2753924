// Where the question is asked, on the fake machine: on the tool's own desktop as it always was when
// someone can see it; of the user at the PC's console when the tool runs where no one sees its
// windows (an invisible window station, session 0), with a time-out that counts as No; of no one,
// with one line, when nobody is logged on to the console.
#include "fake_diskpart.h"
#include "fake_pc.h"
#include "per/DriveManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::u16string>;

const std::u16string kText =
    u"This update will release reserved hard disk space, would you like to continue?";
const std::u16string kCaption = u"Orlenza";
constexpr UINT kStyle = MB_YESNO | MB_ICONQUESTION | MB_TOPMOST;

std::vector<std::string> SessionCalls(const fake::FakeTool& tool) {
    std::vector<std::string> found;
    for (const std::string& call : tool.calls) {
        if (call.rfind("WTS", 0) == 0) {
            found.push_back(call);
        }
    }
    return found;
}

// Seen by its user, the question is the message box as it always was: the same call, the same
// lines, and no question about sessions to the terminal services.
TEST(Question, OnAVisibleDesktopIsTheMessageBoxAsAlways) {
    struct Case {
        const char* what;
        std::function<void(fake::FakeTool&)> set;
    };
    const Case cases[] = {{"a visible window station in session 1", [](fake::FakeTool&) {}},
                          {"station and session cannot be told", [](fake::FakeTool& t) {
                               t.windowStationQueryFails = true;
                               t.sessionQueryFails = true;
                           }}};
    for (const Case& c : cases) {
        for (const int answer : {IDYES, IDNO}) {
            SCOPED_TRACE(std::string(c.what) + (answer == IDYES ? ", Yes" : ", No"));
            fixtures::FakePc run;
            c.set(run.tool);
            run.tool.messageBoxAnswer = answer;
            run.DiskpartDoes();
            run.Run();
            ASSERT_EQ(run.tool.messageBoxes.size(), 1u);
            EXPECT_EQ(run.tool.messageBoxes[0].owner, fake::FakeTool::DialogHandle());
            EXPECT_EQ(run.tool.messageBoxes[0].text, kText);
            EXPECT_EQ(run.tool.messageBoxes[0].caption, kCaption);
            EXPECT_EQ(run.tool.messageBoxes[0].type, 0x00040024u);
            EXPECT_TRUE(SessionCalls(run.tool).empty());
            const Lines tail = fixtures::From(run.tool.debugLines, u"try show");
            ASSERT_FALSE(tail.empty());
            if (answer == IDYES) {
                EXPECT_EQ(tail[1], u"before reset");
                EXPECT_EQ(run.tool.runs.size(), 1u);
            } else {
                EXPECT_EQ(tail, Lines{u"try show"});
                EXPECT_TRUE(run.tool.runs.empty());
            }
        }
    }
}

// Where no one sees the tool's windows, the user at the console is asked instead, with the same
// caption, text and buttons, for at most five minutes; only Yes is Yes.
TEST(Question, UnseenGoesToTheConsoleUserWithATimeOut) {
    struct Where {
        const char* what;
        std::function<void(fake::FakeTool&)> set;
        std::u16string why;
    };
    const Where places[] = {
        {"an invisible window station", [](fake::FakeTool& t) { t.windowStationVisible = false; },
         u"its window station is not visible"},
        {"session 0", [](fake::FakeTool& t) { t.sessionId = 0; },
         u"it runs in session 0, which has no user's desktop"},
        {"session 0 on an invisible station",
         [](fake::FakeTool& t) {
             t.sessionId = 0;
             t.windowStationVisible = false;
         },
         u"its window station is not visible"},
    };
    struct Answer {
        DWORD response;
        bool runs;
        std::u16string line; // after the asking line; empty: none
    };
    const Answer answers[] = {
        {IDYES, true, u""},
        {IDNO, false, u""},
        {IDTIMEOUT, false, u"No answer in console session 3 within 300 seconds: taken as No."},
        {1, false, u""}, // IDOK: anything else the box could answer
    };
    for (const Where& where : places) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(where.what) + ", response " + std::to_string(a.response));
            fixtures::FakePc run;
            where.set(run.tool);
            run.tool.consoleSession = 3;
            run.tool.sessionMessageResponse = a.response;
            run.DiskpartDoes();
            run.Run();
            EXPECT_TRUE(run.tool.messageBoxes.empty());
            ASSERT_EQ(run.tool.sessionMessages.size(), 1u);
            const fake::SessionMessage& m = run.tool.sessionMessages[0];
            EXPECT_EQ(m.server, WTS_CURRENT_SERVER_HANDLE);
            EXPECT_EQ(m.session, 3u);
            EXPECT_EQ(m.title, kCaption);
            EXPECT_EQ(m.titleLength, kCaption.size() * 2); // bytes, without the terminator
            EXPECT_EQ(m.message, kText);
            EXPECT_EQ(m.messageLength, kText.size() * 2);
            EXPECT_EQ(m.style, 0x00040024u);
            EXPECT_EQ(m.timeout, 300u);
            EXPECT_EQ(m.wait, TRUE);
            // The user's name and that the session is active, each buffer given back.
            EXPECT_EQ(run.tool.sessionQueries, (std::vector<std::pair<DWORD, WTS_INFO_CLASS>>{
                                                   {3, WTSUserName}, {3, WTSConnectState}}));
            EXPECT_TRUE(run.tool.sessionMemory.empty());
            EXPECT_EQ(run.tool.badFrees, 0);

            Lines expected = {
                u"try show",
                u"The question goes to the user of console session 3: this program runs where no "
                u"one sees its windows (" +
                    where.why + u")."};
            if (!a.line.empty()) {
                expected.push_back(a.line);
            }
            if (a.runs) {
                expected.push_back(u"before reset");
            }
            Lines tail = fixtures::From(run.tool.debugLines, u"try show");
            tail.resize(std::min(tail.size(), expected.size()));
            EXPECT_EQ(tail, expected);
            EXPECT_EQ(run.tool.runs.size(), a.runs ? 1u : 0u);
            if (!a.runs) {
                EXPECT_EQ(run.tool.debugLines.back(), expected.back());
                EXPECT_TRUE(run.tool.files.empty()); // never past the question: not even the log
            }
        }
    }
}

// Nobody to answer: one line, nothing asked, nothing run.
TEST(Question, NoUserAtTheConsoleIsAskedNothing) {
    const std::u16string nobody =
        u"Not asked: no user is logged on to this PC's console to answer the question.";
    struct Case {
        const char* what;
        std::function<void(fake::FakeTool&)> set;
        std::u16string line;
        std::size_t queries;
    };
    const Case cases[] = {
        {"no session at the console", [](fake::FakeTool& t) { t.consoleSession = 0xFFFFFFFFu; }, nobody, 0},
        {"the console at the logon screen", [](fake::FakeTool& t) { t.consoleUser = u""; }, nobody, 1},
        {"the console's session not active", [](fake::FakeTool& t) { t.consoleState = WTSConnected; },
         u"Not asked: the user of this PC's console session is not at the console to answer the question.",
         2},
        {"the session cannot be asked about", [](fake::FakeTool& t) { t.sessionInformationFails = true; },
         u"Not asked: who is logged on to this PC's console cannot be found (error 5).", 1},
        {"the message cannot be sent", [](fake::FakeTool& t) { t.sessionMessageFails = true; },
         u"Not asked: the question cannot be shown in console session 1 (error 2).", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc run;
        run.tool.sessionId = 0;
        run.tool.sessionMessageResponse = IDYES; // whoever would answer would say Yes
        c.set(run.tool);
        run.DiskpartDoes();
        const int code = run.Run();
        EXPECT_TRUE(run.tool.messageBoxes.empty());
        EXPECT_EQ(run.tool.sessionMessages.size(),
                  c.line.find(u"cannot be shown") != std::u16string::npos ? 1u : 0u);
        EXPECT_EQ(run.tool.sessionQueries.size(), c.queries);
        EXPECT_TRUE(run.tool.sessionMemory.empty());
        ASSERT_FALSE(run.tool.debugLines.empty());
        EXPECT_EQ(run.tool.debugLines.back(), c.line);
        EXPECT_TRUE(run.tool.runs.empty());
        EXPECT_TRUE(run.tool.files.empty());
        EXPECT_EQ(code, 18);
    }
}

} // namespace
