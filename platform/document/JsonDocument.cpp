#include "platform/document/JsonDocument.h"

#ifdef _WIN32
#include <windows.h>
#else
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
    bool Open(const std::string& path, std::uint64_t& size, std::string& problem) {
        // The device namespace names drives and volumes, which read like files.
        if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
            problem = "not a regular file but a device";
            return false;
        }
        // Backup semantics, so that a directory opens and is named as one.
        handle_ = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            problem = "cannot be read (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
        const DWORD type = ::GetFileType(handle_);
        BY_HANDLE_FILE_INFORMATION info{};
        if (type == FILE_TYPE_PIPE) {
            problem = "not a regular file but a pipe";
        } else if (type != FILE_TYPE_DISK) {
            problem = "not a regular file but a character device";
        } else if (!::GetFileInformationByHandle(handle_, &info)) {
            problem = "cannot be read (error " + std::to_string(::GetLastError()) + ")";
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            problem = "not a regular file but a directory";
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            problem = "not a regular file but a device";
        } else {
            size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
            return true;
        }
        return false;
    }
    // Up to n bytes into out: how many (0 at the end), or -1 with the reason in problem.
    long long Read(char* out, std::size_t n, std::string& problem) {
        DWORD got = 0;
        if (!::ReadFile(handle_, out, static_cast<DWORD>(std::min(n, kMostReadBytes)), &got, nullptr)) {
            problem = "cannot be read (error " + std::to_string(::GetLastError()) + ")";
            return -1;
        }
        return got;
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
    bool Open(const std::string& path, std::uint64_t& size, std::string& problem) {
        // The name is looked at first, so that a device named by mistake is not even opened (opening
        // some acts: a watchdog starts counting, a tape rewinds); what is read is what the descriptor
        // says, whatever the name pointed at before.
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            problem = std::string("not a regular file but ") + TypeName(named.st_mode);
            return false;
        }
        // Without waiting: a FIFO opens at once, with no writer, and is then refused.
        fd_.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd_ || ::fstat(fd_.Get(), &opened) != 0) {
            problem = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(opened.st_mode)) {
            problem = std::string("not a regular file but ") + TypeName(opened.st_mode);
            return false;
        }
        size = static_cast<std::uint64_t>(opened.st_size);
        return true;
    }
    long long Read(char* out, std::size_t n, std::string& problem) {
        for (;;) {
            const ssize_t got = ::read(fd_.Get(), out, std::min(n, kMostReadBytes));
            if (got >= 0) {
                return got;
            }
            if (errno != EINTR) {
                problem = std::string("cannot be read: ") + std::strerror(errno);
                return -1;
            }
        }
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
bool Measure(std::string_view text, const Limits& limits, std::size_t& end, std::string& problem) {
    std::size_t depth = 0;
    std::size_t values = 0;
    bool inString = false;
    bool escaped = false;
    end = std::string_view::npos;
    for (std::size_t i = 0; i < text.size() && end == std::string_view::npos; ++i) {
        const char c = text[i];
        if (c == '\0') {
            problem = "not JSON (a NUL byte at byte " + std::to_string(i) + ")";
            return false;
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
                problem =
                    Not(limits) + "nested more than " + std::to_string(limits.mostDepth) + " levels deep";
                return false;
            }
            [[fallthrough]];
        case ',':
            if (++values > limits.mostValues) {
                problem = Not(limits) + "more than " + std::to_string(limits.mostValues) + " values";
                return false;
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
        return true;
    }
    for (std::size_t i = end; i < text.size(); ++i) {
        if (!IsJsonSpace(text[i])) {
            problem = std::string("goes on past the end of its JSON value: ") +
                      (text[i] == '\0' ? "a NUL byte" : "more text") + " at byte " + std::to_string(i);
            return false;
        }
    }
    return true;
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

std::optional<std::string> ReadFile(const std::string& path, const Limits& limits, std::string& problem) {
    File file;
    std::uint64_t size = 0;
    if (!file.Open(path, size, problem)) {
        return std::nullopt;
    }
    if (size > limits.mostBytes) {
        problem = TooLarge(limits, std::to_string(size));
        return std::nullopt;
    }
    // Room for the size the file had, and one byte more to see it grow past the limit; a file that
    // grows (or a file system that gives no size) gets more room as it is read, up to the limit.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (have > limits.mostBytes) {
                problem = TooLarge(limits, "more than " + std::to_string(limits.mostBytes));
                return std::nullopt;
            }
            text.resize(std::min(std::max(2 * have, kChunkBytes), limits.mostBytes + 1));
        }
        const long long got = file.Read(text.data() + have, text.size() - have, problem);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    return text;
}

std::optional<nlohmann::json> Parse(std::string_view text, const Limits& limits, std::string& problem) {
    if (text.size() > limits.mostBytes) {
        problem = TooLarge(limits, std::to_string(text.size()));
        return std::nullopt;
    }
    std::size_t end = 0;
    if (!Measure(text, limits, end, problem)) {
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        problem = "not JSON (" + Reason(e) + ")";
    } catch (const nlohmann::json::exception&) {
        // The one other refusal of the parser: a number whose value no double holds (1e999).
        problem = "not JSON (a number too large to be read)";
    }
    return std::nullopt;
}

std::optional<nlohmann::json> Load(const std::string& path, const Limits& limits, std::string& problem) {
    const std::optional<std::string> text = ReadFile(path, limits, problem);
    if (!text) {
        return std::nullopt;
    }
    return Parse(*text, limits, problem);
}

} // namespace platform::document
