// drumlin-check --detect: the check as one short line for a deployment system's detection rule.
// Such systems read one line of standard output (one widely used system keeps 2,048 characters of
// it) and an exit status in their own convention: 1 where the fix must run, 0 where it need not.
#pragma once

#include "tools/check/CheckDocument.h"

#include <cstddef>
#include <string>

namespace checker {

// The line's envelope, and the most it holds, its line feed included.
inline constexpr char kDetectFormat[] = "drumlin-check-detect";
inline constexpr int kDetectFormatVersion = 1;
inline constexpr std::size_t kDetectMostBytes = 2048;

// The exit statuses of --detect, in the remediation convention ("1 = needs remediation").
inline constexpr int kDetectWouldReset = 1;
inline constexpr int kDetectWouldNotReset = 0;
inline constexpr int kDetectError = 2;

// text cut so that its JSON string (quotes and escapes included) takes at most mostBytes, at a
// character's boundary, with U+2026 (...) where it was cut; text itself when it fits.
std::string CutForJson(const std::string& text, std::size_t mostBytes);

// The document's decision as one line of compact JSON, ASCII only (other characters as \u escapes),
// at most kDetectMostBytes with its line feed whatever the texts the machine gives (host name,
// reasons that name drive paths): {"format":"drumlin-check-detect","formatVersion":1,"toolVersion",
// "hostname","capture","decision","step","reason","bytesFreed","exitStatus"}.
std::string DetectLine(const CheckDocument& doc, const std::string& toolVersion);

// The exit status --detect gives for a decision ("reset", "decline", anything else an error).
int DetectStatus(const std::string& decision);

} // namespace checker
