// char16_t and wchar_t are both UTF-16 code units on Windows; the seam speaks char16_t, the SDK
// wchar_t. These casts are the only bridge between the two.
#pragma once

#include "platform/win_types.h"

namespace platform::win32 {

inline const wchar_t* Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* Wide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
inline const char16_t* Utf16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* Utf16(wchar_t* text) {
    return reinterpret_cast<char16_t*>(text);
}

} // namespace platform::win32
