#include "platform/fake/FakeTool.h"

#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

// Buffers that the Windows path functions work in: MAX_PATH wide characters.
constexpr std::size_t kMaxPath = 260;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);

std::u16string Text(const char16_t* s) {
    return s ? std::u16string(s) : std::u16string();
}

// Attribute bits of CreateFileW's flagsAndAttributes; the high bits are flags.
constexpr DWORD kAttributeMask = 0x0000FFFFu;

} // namespace

FakeTool::FakeTool() = default;

FakeTool::~FakeTool() {
    for (void* memory : taskMemory) {
        std::free(memory);
    }
    for (void* memory : sessionMemory) {
        std::free(memory);
    }
}

bool FakeTool::Enter(const char* name) {
    if (onCall) {
        onCall(name);
    }
    calls.emplace_back(name);
    if (failCall != 0 && static_cast<int>(calls.size()) == failCall) {
        failedCall = name;
        lastError_ = kInjectedError;
        return true;
    }
    return false;
}

BOOL FakeTool::Fail(DWORD error) {
    lastError_ = error;
    return FALSE;
}

HANDLE FakeTool::NewHandle(Kind kind, std::u16string path) {
    nextHandle_ += 4;
    HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
    handles_[h] = Handle{kind, std::move(path), {}, 0, 0};
    openHandles.insert(h);
    return h;
}

const FakeTool::Handle* FakeTool::Find(HANDLE handle, Kind kind) const {
    auto it = handles_.find(handle);
    return it != handles_.end() && it->second.kind == kind ? &it->second : nullptr;
}

void FakeTool::OutputDebugStringW(const char16_t* text) {
    Enter("OutputDebugStringW");
    debugLines.push_back(Text(text));
}

BOOL FakeTool::InitCommonControlsEx(DWORD size, DWORD classes) {
    bool fail = Enter("InitCommonControlsEx");
    commonControls.emplace_back(size, classes);
    return fail ? FALSE : TRUE;
}

BOOL FakeTool::BaseInitInstance() {
    return Enter("BaseInitInstance") ? FALSE : TRUE;
}

void FakeTool::SetRegistryKey(const char16_t* company) {
    Enter("SetRegistryKey");
    registryKeys.push_back(Text(company));
}

HANDLE FakeTool::CreateMutexW(const char16_t* name) {
    bool fail = Enter("CreateMutexW");
    mutexNames.push_back(Text(name));
    if (fail) {
        return nullptr;
    }
    lastError_ = mutexError;
    return mutexReturnsHandle ? NewHandle(Kind::Mutex) : nullptr;
}

DWORD FakeTool::GetLastError() {
    Enter("GetLastError");
    return lastError_;
}

BOOL FakeTool::CloseHandle(HANDLE handle) {
    bool fail = Enter("CloseHandle");
    ++closeCounts[handle];
    if (handles_.erase(handle) == 0) {
        ++badCloses;
        return Fail(ERROR_INVALID_HANDLE);
    }
    openHandles.erase(handle);
    // An injected failure still releases the handle, as a close that reports an error does.
    return fail ? FALSE : TRUE;
}

std::intptr_t FakeTool::DoModal(platform::DialogHooks& hooks) {
    if (Enter("DoModal")) {
        return -1; // the dialog could not be created; OnInitDialog never runs
    }
    inModal_ = true;
    initDialogResults.push_back(hooks.OnInitDialog());
    inModal_ = false;
    return -1;
}

int FakeTool::ExitInstance() {
    Enter("ExitInstance");
    return quitCodes.empty() ? 0 : quitCodes.back();
}

HICON FakeTool::LoadAppIcon(int resourceId) {
    bool fail = Enter("LoadAppIcon");
    iconIds.push_back(resourceId);
    return fail ? nullptr : reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x1C00 + resourceId));
}

void FakeTool::SetDialogIcon(HICON icon, BOOL bigIcon) {
    Enter("SetDialogIcon");
    dialogIcons.emplace_back(icon, bigIcon);
}

void FakeTool::RemoveDialogMenu() {
    Enter("RemoveDialogMenu");
    ++menuRemovals;
}

int FakeTool::MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    bool fail = Enter("MessageBoxW");
    messageBoxes.push_back({owner, Text(text), Text(caption), type});
    if (whileAsking) {
        whileAsking();
    }
    return fail ? 0 : messageBoxAnswer;
}

HWND FakeTool::DialogWindow() {
    Enter("DialogWindow");
    return inModal_ ? DialogHandle() : nullptr;
}

void FakeTool::Sleep(DWORD milliseconds) {
    Enter("Sleep");
    sleeps.push_back(milliseconds);
    tickCount += milliseconds;
}

void FakeTool::PostQuitMessage(int code) {
    Enter("PostQuitMessage");
    quitCodes.push_back(code);
}

HWINSTA FakeTool::GetProcessWindowStation() {
    Enter("GetProcessWindowStation");
    return reinterpret_cast<HWINSTA>(static_cast<std::uintptr_t>(0x5A7));
}

BOOL FakeTool::GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length,
                                         DWORD* lengthNeeded) {
    const bool fail = Enter("GetUserObjectInformationW");
    if (lengthNeeded) {
        *lengthNeeded = sizeof(USEROBJECTFLAGS);
    }
    if (fail || windowStationQueryFails) {
        return Fail(fail ? kInjectedError : ERROR_ACCESS_DENIED);
    }
    if (object != reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5A7)) || index != UOI_FLAGS) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (length < sizeof(USEROBJECTFLAGS)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    USEROBJECTFLAGS flags{};
    flags.dwFlags = windowStationVisible ? WSF_VISIBLE : 0;
    std::memcpy(info, &flags, sizeof flags);
    return TRUE;
}

DWORD FakeTool::GetCurrentProcessId() {
    Enter("GetCurrentProcessId");
    return processId;
}

BOOL FakeTool::ProcessIdToSessionId(DWORD pid, DWORD* session) {
    const bool fail = Enter("ProcessIdToSessionId");
    if (fail || sessionQueryFails) {
        return Fail(fail ? kInjectedError : ERROR_ACCESS_DENIED);
    }
    if (pid != processId) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *session = sessionId;
    return TRUE;
}

DWORD FakeTool::WTSGetActiveConsoleSessionId() {
    Enter("WTSGetActiveConsoleSessionId");
    return consoleSession;
}

BOOL FakeTool::WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass,
                                           char16_t** buffer, DWORD* bytesReturned) {
    const bool fail = Enter("WTSQuerySessionInformationW");
    sessionQueries.emplace_back(session, infoClass);
    *buffer = nullptr;
    *bytesReturned = 0;
    if (fail || sessionInformationFails) {
        return Fail(fail ? kInjectedError : ERROR_ACCESS_DENIED);
    }
    if (server != WTS_CURRENT_SERVER_HANDLE || session != consoleSession) {
        return Fail(ERROR_FILE_NOT_FOUND); // no such session
    }
    std::string bytes;
    if (infoClass == WTSUserName) {
        const std::u16string name = consoleUser + u'\0';
        bytes.assign(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(char16_t));
    } else if (infoClass == WTSConnectState) {
        const INT state = consoleState;
        bytes.assign(reinterpret_cast<const char*>(&state), sizeof state);
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    void* memory = std::malloc(bytes.size());
    if (memory == nullptr) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(memory, bytes.data(), bytes.size());
    sessionMemory.insert(memory);
    *buffer = static_cast<char16_t*>(memory);
    *bytesReturned = static_cast<DWORD>(bytes.size());
    return TRUE;
}

void FakeTool::WTSFreeMemory(void* memory) {
    Enter("WTSFreeMemory");
    if (sessionMemory.erase(memory) == 0) {
        ++badFrees;
        return;
    }
    std::free(memory);
}

BOOL FakeTool::WTSSendMessageW(HANDLE server, DWORD session, const char16_t* title, DWORD titleLength,
                               const char16_t* message, DWORD messageLength, DWORD style, DWORD timeout,
                               DWORD* response, BOOL wait) {
    const bool fail = Enter("WTSSendMessageW");
    const auto text = [](const char16_t* s, DWORD bytes) {
        return s ? std::u16string(s, bytes / sizeof(char16_t)) : std::u16string();
    };
    sessionMessages.push_back({server, session, text(title, titleLength), titleLength,
                               text(message, messageLength), messageLength, style, timeout, wait});
    if (fail || sessionMessageFails) {
        return Fail(fail ? kInjectedError : ERROR_FILE_NOT_FOUND);
    }
    if (whileAsking) {
        whileAsking();
    }
    *response = sessionMessageResponse;
    return TRUE;
}

ULONGLONG FakeTool::GetTickCount64() {
    Enter("GetTickCount64");
    tickReadings.push_back(tickCount);
    return tickCount;
}

DWORD FakeTool::MillisecondsBetweenDiskpartRuns() {
    Enter("MillisecondsBetweenDiskpartRuns");
    return diskpartPause;
}

HRESULT FakeTool::StringFromCLSID(const GUID& guid, char16_t** text) {
    bool fail = Enter("StringFromCLSID");
    *text = nullptr;
    if (fail) {
        return kOutOfMemory;
    }
    if (stringFromClsidResult < 0) {
        return stringFromClsidResult;
    }
    char16_t* buffer = platform::MallocCopy(platform::GuidToBracedText(guid));
    if (!buffer) {
        return kOutOfMemory;
    }
    taskMemory.insert(buffer);
    *text = buffer;
    return 0;
}

void FakeTool::CoTaskMemFree(void* memory) {
    Enter("CoTaskMemFree");
    if (!memory) {
        return;
    }
    if (taskMemory.erase(memory) == 0) {
        ++badFrees;
        return;
    }
    std::free(memory);
}

BOOL FakeTool::SHGetSpecialFolderPathW(HWND, char16_t* path, int csidl, BOOL create) {
    bool fail = Enter("SHGetSpecialFolderPathW");
    folderIds.push_back(csidl);
    folderCreateFlags.push_back(create);
    if (fail) {
        return FALSE;
    }
    if (csidl != CSIDL_WINDOWS || windowsDirectory.empty() || windowsDirectory.size() >= kMaxPath) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    std::copy(windowsDirectory.begin(), windowsDirectory.end(), path);
    path[windowsDirectory.size()] = 0;
    return TRUE;
}

char16_t* FakeTool::PathAddBackslashW(char16_t* path) {
    if (Enter("PathAddBackslashW")) {
        return nullptr;
    }
    return platform::AddPathSeparator(path, kMaxPath, u'\\');
}

BOOL FakeTool::PathAppendW(char16_t* path, const char16_t* more) {
    if (Enter("PathAppendW")) {
        return FALSE;
    }
    std::optional<std::u16string> joined = platform::JoinPath(path, kMaxPath, Text(more), u'\\');
    if (!joined) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (joined->size() >= kMaxPath) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(joined->begin(), joined->end(), path);
    path[joined->size()] = 0;
    return TRUE;
}

UINT FakeTool::GetSystemDirectoryW(char16_t* buffer, UINT size) {
    if (Enter("GetSystemDirectoryW")) {
        return 0;
    }
    if (systemDirectory.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (size <= systemDirectory.size()) {
        return static_cast<UINT>(systemDirectory.size() + 1);
    }
    std::copy(systemDirectory.begin(), systemDirectory.end(), buffer);
    buffer[systemDirectory.size()] = 0;
    return static_cast<UINT>(systemDirectory.size());
}

BOOL FakeTool::SetFileAttributesW(const char16_t* path, DWORD attributes) {
    bool fail = Enter("SetFileAttributesW");
    attributeChanges.push_back(Text(path));
    attributeValues.push_back(attributes);
    if (fail) {
        return FALSE;
    }
    auto it = files.find(Text(path));
    if (it == files.end()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    it->second.attributes = attributes;
    return TRUE;
}

BOOL FakeTool::DeleteFileW(const char16_t* path) {
    bool fail = Enter("DeleteFileW");
    std::u16string name = Text(path);
    deletes.push_back(name);
    if (fail) {
        return FALSE;
    }
    if (deleteFails) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    auto it = files.find(name);
    if (it == files.end()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    // Windows refuses to delete a read-only file, and one that is still open without delete sharing.
    bool open = std::any_of(handles_.begin(), handles_.end(), [&](const auto& h) {
        return h.second.kind == Kind::File && h.second.path == name;
    });
    if ((it->second.attributes & FILE_ATTRIBUTE_READONLY) || open) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    files.erase(it);
    return TRUE;
}

HANDLE FakeTool::CreateFileW(const char16_t* path, DWORD desiredAccess, DWORD shareMode,
                             DWORD creationDisposition, DWORD flagsAndAttributes) {
    bool fail = Enter("CreateFileW");
    std::u16string name = Text(path);
    opens.push_back({name, desiredAccess, shareMode, creationDisposition, flagsAndAttributes});
    if (fail) {
        return INVALID_HANDLE_VALUE;
    }
    if (createFileFails) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (name.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto it = files.find(name);
    if (creationDisposition == CREATE_ALWAYS) {
        if (it != files.end() && (it->second.attributes & FILE_ATTRIBUTE_READONLY)) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        DWORD attributes = flagsAndAttributes & kAttributeMask;
        files[name] = File{{}, attributes ? attributes : FILE_ATTRIBUTE_NORMAL};
    } else if (creationDisposition == CREATE_NEW) {
        if (it != files.end() || directories.count(name)) {
            Fail(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        DWORD attributes = flagsAndAttributes & kAttributeMask;
        files[name] = File{{}, attributes ? attributes : FILE_ATTRIBUTE_NORMAL};
    } else if (creationDisposition == OPEN_EXISTING) {
        if (it == files.end()) {
            Fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    lastError_ = ERROR_SUCCESS;
    return NewHandle(Kind::File, name);
}

BOOL FakeTool::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
    bool fail = Enter("WriteFile");
    writeSizes.push_back(bytesToWrite);
    if (bytesWritten) {
        *bytesWritten = 0;
    }
    const Handle* h = Find(file, Kind::File);
    if (!h) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (fail) {
        return FALSE;
    }
    if (writeFails) {
        return Fail(ERROR_WRITE_FAULT);
    }
    DWORD n = writeLimit ? std::min(bytesToWrite, *writeLimit) : bytesToWrite;
    files[h->path].bytes.append(static_cast<const char*>(buffer), n);
    if (bytesWritten) {
        *bytesWritten = n;
    }
    return TRUE;
}

BOOL FakeTool::FlushFileBuffers(HANDLE file) {
    bool fail = Enter("FlushFileBuffers");
    if (!Find(file, Kind::File)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (fail) {
        return FALSE;
    }
    return flushFails ? Fail(ERROR_WRITE_FAULT) : TRUE;
}

BOOL FakeTool::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    const bool fail = Enter("ReadFile");
    if (bytesRead) {
        *bytesRead = 0;
    }
    auto it = handles_.find(file);
    if (it == handles_.end() || it->second.kind != Kind::File) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (fail || readFails) {
        return Fail(fail ? kInjectedError : ERROR_READ_FAULT);
    }
    const std::string& bytes = files[it->second.path].bytes;
    const std::size_t at = std::min(it->second.read, bytes.size());
    const std::size_t n = std::min<std::size_t>(bytesToRead, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    it->second.read = at + n;
    if (bytesRead) {
        *bytesRead = static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL FakeTool::MakeNameDurable(const char16_t* path) {
    const bool fail = Enter("MakeNameDurable");
    durableNames.push_back(Text(path));
    if (fail || durableNameFails) {
        return Fail(fail ? kInjectedError : ERROR_WRITE_FAULT);
    }
    return TRUE;
}

BOOL FakeTool::CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD creationFlags,
                              PROCESS_INFORMATION* processInformation) {
    bool fail = Enter("CreateProcessW");
    if (fail) {
        return FALSE;
    }
    if (createProcessFails) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    std::u16string line = Text(commandLine);
    // CreateProcessW may write into the command line (it cuts it after the program word while it
    // looks the program up, then mends it), so a caller must hand over writable memory.
    if (commandLine && !line.empty()) {
        volatile char16_t* writable = commandLine;
        writable[0] = 0;
        writable[0] = line[0];
    }
    runs.push_back({Text(applicationName), line, creationFlags, files, HeldDrives()});
    const DWORD code = program ? program(runs.back()) : exitCode;
    *processInformation = PROCESS_INFORMATION{};
    processInformation->hProcess = NewHandle(Kind::Process);
    handles_[processInformation->hProcess].exitCode = code;
    processInformation->hThread = NewHandle(Kind::Thread);
    processInformation->dwProcessId = static_cast<DWORD>(1000 + runs.size());
    processInformation->dwThreadId = static_cast<DWORD>(2000 + runs.size());
    lastError_ = ERROR_SUCCESS;
    return TRUE;
}

DWORD FakeTool::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    bool fail = Enter("WaitForSingleObject");
    waitTimeouts.push_back(milliseconds);
    if (!Find(handle, Kind::Process)) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (fail) {
        return WAIT_FAILED;
    }
    if (waitResult == WAIT_FAILED) {
        Fail(ERROR_INVALID_HANDLE);
    }
    return waitResult;
}

BOOL FakeTool::GetExitCodeProcess(HANDLE process, DWORD* code) {
    bool fail = Enter("GetExitCodeProcess");
    if (!Find(process, Kind::Process)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (fail) {
        return FALSE;
    }
    if (exitCodeFails) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    *code = Find(process, Kind::Process)->exitCode;
    return TRUE;
}

void FakeTool::GetSystemTime(SYSTEMTIME* time) {
    Enter("GetSystemTime");
    *time = systemTime;
}

BOOL FakeTool::CreateDirectoryW(const char16_t* path) {
    if (Enter("CreateDirectoryW")) {
        return FALSE;
    }
    if (createDirectoryFails) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const std::u16string name = Text(path);
    if (files.count(name) || !directories.insert(name).second) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    return TRUE;
}

BOOL FakeTool::GetFileAttributesExW(const char16_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (Enter("GetFileAttributesExW")) {
        return FALSE;
    }
    const std::u16string name = Text(path);
    *data = WIN32_FILE_ATTRIBUTE_DATA{};
    if (directories.count(name)) {
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        return TRUE;
    }
    auto it = files.find(name);
    if (it == files.end()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    data->dwFileAttributes = it->second.attributes;
    const std::uint64_t size = it->second.bytes.size();
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL FakeTool::MoveFileExW(const char16_t* existingName, const char16_t* newName, DWORD flags) {
    if (Enter("MoveFileExW")) {
        return FALSE;
    }
    moves.emplace_back(Text(existingName), Text(newName));
    if (moveFails) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    auto from = files.find(Text(existingName));
    if (from == files.end()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (files.count(Text(newName)) && !(flags & MOVEFILE_REPLACE_EXISTING)) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    File moved = from->second;
    files.erase(from);
    files[Text(newName)] = moved;
    return TRUE;
}

BOOL FakeTool::AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) {
    const std::u16string name = Text(path);
    appendPaths.push_back(name);
    if (Enter("AppendWhole")) {
        return FALSE;
    }
    if (appendFails || directories.count(name)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    auto it = files.find(name);
    if (it != files.end() && (it->second.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return Fail(ERROR_ACCESS_DENIED); // a link is never written through
    }
    if (it == files.end()) {
        it = files.emplace(name, File{{}, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}).first;
    }
    if (appendSpace) {
        const std::size_t fromReserve = std::min<std::size_t>(size, appendReserved_);
        if (*appendSpace < size - fromReserve + reserveBytes) {
            return Fail(ERROR_DISK_FULL);
        }
        appendReserved_ -= fromReserve;
        *appendSpace -= size - fromReserve + reserveBytes;
        appendReserved_ += reserveBytes;
    }
    it->second.bytes.append(static_cast<const char*>(bytes), size);
    return TRUE;
}

HANDLE FakeTool::HoldDrive(const char* drivePath) {
    if (Enter("HoldDrive")) {
        Fail(kInjectedError);
        return INVALID_HANDLE_VALUE;
    }
    if (holdDriveError != ERROR_SUCCESS) {
        Fail(holdDriveError);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = drivePath ? drivePath : "";
    for (const std::string& held : HeldDrives()) {
        if (held == path) {
            Fail(ERROR_LOCK_VIOLATION); // a hold is not taken twice, not even by its holder
            return INVALID_HANDLE_VALUE;
        }
    }
    heldDrivePaths.push_back(path);
    HANDLE h = NewHandle(Kind::DriveLock);
    handles_[h].drive = path;
    lastError_ = ERROR_SUCCESS;
    return h;
}

std::vector<std::u16string> FakeTool::RollBackInterruptedDiskpart(const char* drivePath, HANDLE heldDrive) {
    Enter("RollBackInterruptedDiskpart");
    const std::string path = drivePath ? drivePath : "";
    const bool held = heldDrive != nullptr && Find(heldDrive, Kind::DriveLock) != nullptr;
    rollBacks.emplace_back(path, held);
    if (onRollBack) {
        onRollBack(path, held);
    }
    return rollBackLines;
}

std::vector<std::string> FakeTool::HeldDrives() const {
    std::vector<std::string> held;
    for (const auto& [handle, entry] : handles_) {
        if (entry.kind == Kind::DriveLock) {
            held.push_back(entry.drive);
        }
    }
    return held;
}

} // namespace fake
