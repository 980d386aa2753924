#include "app/RunLog.h"

#include "app/WindowsPath.h"

#include "platform/text.h"
#include "platform/tool_api.h"

#include <cstdio>

namespace app {
namespace {

RunLog* active = nullptr;

// 2026-12-16T06:30:05Z
std::u16string IsoTime(const SYSTEMTIME& t) {
    char text[64] = {};
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned(t.wYear), unsigned(t.wMonth),
                  unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond));
    return platform::FromUtf8(text);
}

} // namespace

void DebugLine(const char16_t* line) {
    platform::Tool().OutputDebugStringW(line);
    if (active != nullptr && line != nullptr) {
        active->pending_.emplace_back(line);
    }
}

RunLog::RunLog() : outer_(active) {
    active = this;
}

RunLog::~RunLog() {
    active = outer_;
}

void RunLog::BeginActive() {
    if (active != nullptr) {
        active->Begin();
    }
}

void RunLog::FlushActive() {
    if (active != nullptr) {
        active->Flush();
    }
}

std::u16string RunLog::LogPath() {
    if (pathTried_) {
        return path_;
    }
    pathTried_ = true;
    char16_t path[kPathChars] = {};
    if (!InWindowsDirectory(u"Logs", TRUE, path)) {
        return path_;
    }
    // An existing folder is what we want; any other failure shows below.
    platform::Tool().CreateDirectoryW(path);
    if (!AppendToPath(path, u"VkDrumlin.log")) {
        return path_;
    }
    path_.assign(path, platform::BoundedLength(path, kPathChars));
    return path_;
}

void RunLog::Begin() {
    if (begun_) {
        return;
    }
    begun_ = true;
    SYSTEMTIME now{};
    platform::Tool().GetSystemTime(&now);
    header_ = "== " + platform::ToUtf8(IsoTime(now)) + " VkDrumlin run\n";
    Flush();
}

void RunLog::Flush() {
    Append({});
}

void RunLog::Append(const std::string& tail) {
    if (!begun_) {
        return;
    }
    auto& tool = platform::Tool();
    const std::u16string path = LogPath();
    if (path.empty()) {
        return;
    }
    std::string text;
    if (!headerWritten_) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (tool.GetFileAttributesExW(path.c_str(), &data)) {
            const unsigned long long size =
                (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            if (size > kLogRotateBytes) {
                const std::u16string old = path + u".1";
                if (old.size() < kPathChars) {
                    tool.MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
                }
            }
        }
        text = header_;
    }
    for (const std::u16string& line : pending_) {
        text += platform::ToUtf8(line);
        if (text.empty() || text.back() != '\n') {
            text += '\n';
        }
    }
    text += tail;
    if (text.empty()) {
        return;
    }
    // One append, whole or not at all: on failure the lines stay kept for the next one. The block's
    // first append keeps room for all the rest of it, or lands nothing: a block is whole or absent.
    if (tool.AppendWhole(path.c_str(), text.data(), static_cast<DWORD>(text.size()),
                         headerWritten_ ? 0 : kLogBlockReserveBytes)) {
        headerWritten_ = true;
        pending_.clear();
    }
}

void RunLog::Finish(int exitCode) {
    // The block's last line is not a debug line: it goes to the log alone.
    Append("== exit code " + std::to_string(exitCode) + "\n");
}

} // namespace app
