// Reading a JSON document that someone else wrote (a capture from another PC, a drumlin-check
// document from a fleet) as one bounded step: the file must be a regular file, no larger than any
// such document can be, nested no deeper and holding no more values than one can, and nothing may
// follow the document but white space. Whatever the file holds, reading it costs memory in
// proportion to what is read, within the limits, and never waits on a writer.
#pragma once

#include "base/Result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::document {

// What a kind of document holds at most. A file beyond any of these is no such document.
struct Limits {
    const char* kind;       // what the document is, in the reasons: "capture", "drumlin-check document"
    std::size_t mostBytes;  // the file's size
    std::size_t mostDepth;  // arrays and objects inside one another, the outermost counted
    std::size_t mostValues; // arrays, objects and the items and members inside them, all levels together
};

// The file at path, read whole when it is a regular file within limits.mostBytes: its bytes, or the
// reason (for a user to read, after the file's name). A FIFO, a directory, a device or a socket is
// refused before a byte of it is read; the file is opened without waiting for a writer and without
// becoming a controlling terminal.
base::Result<std::string> ReadFile(const std::string& path, const Limits& limits);

// text as one JSON document within limits: the value, or the reason. The shape is measured before
// anything is built, so that a document nested too deep or holding too many values costs no memory;
// anything after the value but white space (a NUL byte and more text, a second value) is refused;
// text that is not UTF-8 is refused as JSON refuses it.
base::Result<nlohmann::json> Parse(std::string_view text, const Limits& limits);

// ReadFile, then Parse.
base::Result<nlohmann::json> Load(const std::string& path, const Limits& limits);

} // namespace platform::document
