// What the parts of PosixTool (PosixTool*.cpp) share: paths between the tool's wide text and the
// system's bytes. Not for use outside them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform::posix {

// The buffers of Windows' path calls, terminator included.
inline constexpr std::size_t kMaxPath = 260;

// A path from the wide text the tool passes; nothing when it is missing or cannot be said in UTF-8
// without change.
std::optional<std::string> NativePath(const char16_t* path);

// A path as the wide text the tool works with; nothing when it is not valid UTF-8, since a
// replaced character would name another file.
std::optional<std::u16string> WidePath(const std::string& path);

// Copies text into a buffer of kMaxPath; false (buffer untouched) when it does not fit.
bool CopyToPathBuffer(const std::u16string& text, char16_t* buffer);

} // namespace platform::posix
