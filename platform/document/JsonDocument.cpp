#include "platform/document/JsonDocument.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>

namespace platform::document {

namespace {

// The room a file that gave no size starts with, and the most one read asks for.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMostReadBytes = 16 * 1024 * 1024;

std::string Not(const Limits& limits) {
    return std::string("not a ") + limits.kind + ": ";
}

std::string TooLarge(const Limits& limits, const std::string& size) {
    return std::string("too large for a ") + limits.kind + " (" + size + " bytes; a " + limits.kind +
           " has at most " + std::to_string(limits.mostBytes) + ")";
}

#ifdef _WIN32

// The opened file, once it is known to be a file on a disk (not a pipe, a console, a device or a
// directory), and its size.
class File {
  public:
    ~File() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    // The file's size, once it is open.
    base::Result<std::uint64_t> Open(const std::string& path) {
        // The device namespace names drives and volumes, which read like files.
        if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
            return base::Fail("not a regular file but a device");
        }
        // Backup semantics, so that a directory opens and is named as one.
        handle_ = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            return base::Fail("cannot be read (error " + std::to_string(::GetLastError()) + ")");
        }
        const DWORD type = ::GetFileType(handle_);
        BY_HANDLE_FILE_INFORMATION info{};
        if (type == FILE_TYPE_PIPE) {
            return base::Fail("not a regular file but a pipe");
        }
        if (type != FILE_TYPE_DISK) {
            return base::Fail("not a regular file but a character device");
        }
        if (!::GetFileInformationByHandle(handle_, &info)) {
            return base::Fail("cannot be read (error " + std::to_string(::GetLastError()) + ")");
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return base::Fail("not a regular file but a directory");
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            return base::Fail("not a regular file but a device");
        }
        return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
    // Up to n bytes into out: how many (0 at the end).
    base::Result<std::size_t> Read(char* out, std::size_t n) {
        DWORD got = 0;
        if (!::ReadFile(handle_, out, static_cast<DWORD>(std::min(n, kMostReadBytes)), &got, nullptr)) {
            return base::Fail("cannot be read (error " + std::to_string(::GetLastError()) + ")");
        }
        return static_cast<std::size_t>(got);
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

#else

const char* TypeName(mode_t mode) {
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "no regular file";
}

class File {
  public:
    base::Result<std::uint64_t> Open(const std::string& path) {
        // The name is looked at first, so that a device named by mistake is not even opened (opening
        // some acts: a watchdog starts counting, a tape rewinds); what is read is what the descriptor
        // says, whatever the name pointed at before.
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            return base::Fail(std::string("not a regular file but ") + TypeName(named.st_mode));
        }
        // Without waiting: a FIFO opens at once, with no writer, and is then refused.
        fd_.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd_ || ::fstat(fd_.Get(), &opened) != 0) {
            return base::Fail("cannot be read: " + posix::ErrnoText(errno));
        }
        if (!S_ISREG(opened.st_mode)) {
            return base::Fail(std::string("not a regular file but ") + TypeName(opened.st_mode));
        }
        return static_cast<std::uint64_t>(opened.st_size);
    }
    // Up to n bytes into out: how many (fewer only at the end).
    base::Result<std::size_t> Read(char* out, std::size_t n) {
        const base::Result<std::size_t, posix::IoError> got =
            posix::ReadAll(fd_.Get(), out, std::min(n, kMostReadBytes));
        if (!got) {
            return base::Fail("cannot be read: " + got.Message());
        }
        return *got;
    }

  private:
    posix::UniqueFd fd_;
};

#endif

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Measures text without building anything: how deep its arrays and objects go and how many values
// they hold (each array and object, and each value after a comma), counted outside strings; where
// the outermost array or object ends (npos when the text has none, or it does not end). False, with
// the reason, as soon as a limit is passed or a NUL byte is met: JSON readers take a NUL for the end
// of the text, so that whatever follows one would go unread.
// The end, or the reason.
base::Result<std::size_t> Measure(std::string_view text, const Limits& limits) {
    std::size_t depth = 0;
    std::size_t values = 0;
    bool inString = false;
    bool escaped = false;
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0; i < text.size() && end == std::string_view::npos; ++i) {
        const char c = text[i];
        if (c == '\0') {
            return base::Fail("not JSON (a NUL byte at byte " + std::to_string(i) + ")");
        }
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limits.mostDepth) {
                return base::Fail(Not(limits) + "nested more than " + std::to_string(limits.mostDepth) +
                                  " levels deep");
            }
            [[fallthrough]];
        case ',':
            if (++values > limits.mostValues) {
                return base::Fail(Not(limits) + "more than " + std::to_string(limits.mostValues) + " values");
            }
            break;
        case ']':
        case '}':
            if (depth > 0 && --depth == 0) {
                end = i + 1;
            }
            break;
        default:
            break;
        }
    }
    if (end == std::string_view::npos) {
        return end;
    }
    for (std::size_t i = end; i < text.size(); ++i) {
        if (!IsJsonSpace(text[i])) {
            return base::Fail(std::string("goes on past the end of its JSON value: ") +
                              (text[i] == '\0' ? "a NUL byte" : "more text") + " at byte " +
                              std::to_string(i));
        }
    }
    return end;
}

// The parser's reason, without its code and without the text it read last (which may be long, and
// is the document's, not ours).
std::string Reason(const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    const std::size_t at = what.find("parse error at ");
    if (at != std::string::npos) {
        what.erase(0, at + std::string_view("parse error at ").size());
    }
    const std::size_t read = what.find("; last read:");
    if (read != std::string::npos) {
        what.erase(read);
    }
    return what;
}

} // namespace

base::Result<std::string> ReadFile(const std::string& path, const Limits& limits) {
    File file;
    const base::Result<std::uint64_t> size = file.Open(path);
    if (!size) {
        return size.Reason();
    }
    if (*size > limits.mostBytes) {
        return base::Fail(TooLarge(limits, std::to_string(*size)));
    }
    // Room for the size the file had, and one byte more to see it grow past the limit; a file that
    // grows (or a file system that gives no size) gets more room as it is read, up to the limit.
    std::string text(static_cast<std::size_t>(*size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (have > limits.mostBytes) {
                return base::Fail(TooLarge(limits, "more than " + std::to_string(limits.mostBytes)));
            }
            text.resize(std::min(std::max(2 * have, kChunkBytes), limits.mostBytes + 1));
        }
        const base::Result<std::size_t> got = file.Read(text.data() + have, text.size() - have);
        if (!got) {
            return got.Reason();
        }
        if (*got == 0) {
            break;
        }
        have += *got;
    }
    text.resize(have);
    return text;
}

base::Result<nlohmann::json> Parse(std::string_view text, const Limits& limits) {
    if (text.size() > limits.mostBytes) {
        return base::Fail(TooLarge(limits, std::to_string(text.size())));
    }
    if (const base::Result<std::size_t> measured = Measure(text, limits); !measured) {
        return measured.Reason();
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        return base::Fail("not JSON (" + Reason(e) + ")");
    } catch (const nlohmann::json::exception&) {
        // The one other refusal of the parser: a number whose value no double holds (1e999).
        return base::Fail("not JSON (a number too large to be read)");
    }
}

base::Result<nlohmann::json> Load(const std::string& path, const Limits& limits) {
    const base::Result<std::string> text = ReadFile(path, limits);
    if (!text) {
        return text.Reason();
    }
    return Parse(*text, limits);
}

} // namespace platform::document
