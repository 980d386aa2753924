// PosixTool's handles and what it says on the error stream; the paths its parts share.
#include "platform/posix/PosixTool.h"

#include "platform/posix/Io.h"
#include "platform/posix/PosixToolParts.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <errno.h>

namespace platform::posix {

std::optional<std::string> NativePath(const char16_t* path) {
    if (!path) {
        return std::nullopt;
    }
    std::u16string_view wide(path, platform::BoundedLength(path, 4096));
    std::string narrow = platform::ToUtf8(wide);
    if (platform::FromUtf8(narrow) != wide) {
        return std::nullopt;
    }
    return narrow;
}

std::optional<std::u16string> WidePath(const std::string& path) {
    std::u16string wide = platform::FromUtf8(path);
    if (platform::ToUtf8(wide) != path) {
        return std::nullopt;
    }
    return wide;
}

bool CopyToPathBuffer(const std::u16string& text, char16_t* buffer) {
    if (text.size() >= kMaxPath) {
        return false;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return true;
}

PosixTool::PosixTool(Streams streams) : streams_(streams) {}

PosixTool::~PosixTool() = default;

HANDLE PosixTool::Add(Entry entry) {
    nextHandle_ += 4;
    HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
    handles_.emplace(h, std::move(entry));
    return h;
}

PosixTool::Entry* PosixTool::Find(HANDLE handle, Kind kind) {
    auto it = handles_.find(handle);
    return it != handles_.end() && it->second.kind == kind ? &it->second : nullptr;
}

BOOL PosixTool::Fail(DWORD error) {
    lastError_ = error;
    return FALSE;
}

BOOL PosixTool::FailErrno(int error) {
    // Files are only written here: an I/O error, a full disk or quota is a failed write.
    bool writeFault = error == EIO || error == ENOSPC || error == EDQUOT;
    return Fail(Win32Error(error, writeFault ? ERROR_WRITE_FAULT : ERROR_INVALID_FUNCTION));
}

DWORD PosixTool::GetLastError() {
    return lastError_;
}

BOOL PosixTool::CloseHandle(HANDLE handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Entry entry = std::move(it->second);
    handles_.erase(it);
    if (entry.kind == Kind::Process) {
        Reap(entry, false); // an ended child leaves no zombie behind
    }
    if (entry.fd.Close() != 0 && errno != EINTR) {
        return FailErrno(errno);
    }
    return TRUE;
}

void PosixTool::Say(const std::string& text) {
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    (void)WriteAll(streams_.err, line.data(), line.size());
}

void PosixTool::SayOnce(const std::string& text) {
    if (said_.insert(text).second) {
        Say(text);
    }
}

void PosixTool::OutputDebugStringW(const char16_t* text) {
    std::u16string_view line = text ? std::u16string_view(text) : std::u16string_view();
    // A text may bring its own line end (one of the tool's lines does, as Windows' debug stream
    // shows it): that is the line's end. Every other control, a line feed within the text included,
    // is shown escaped, so that one call stays one line whatever a label from a disk holds.
    if (!line.empty() && line.back() == u'\n') {
        line.remove_suffix(1);
    }
    const std::string out = platform::Printable(line) + "\n";
    (void)WriteAll(streams_.err, out.data(), out.size());
}

} // namespace platform::posix
