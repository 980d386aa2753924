// The run log for administrators: every debug line of a run is also appended to
// Logs\VkDrumlin.log in the Windows directory, as one block per run that begins with the UTC time
// and ends with the exit code. A log that cannot be written is passed over in silence: it never
// stops or changes the run, and it adds no debug line of its own.
#pragma once

#include <string>
#include <vector>

namespace app {

// Writes one debug line, and keeps it for the run log while one is open.
void DebugLine(const char16_t* line);
inline void DebugLine(const std::u16string& line) {
    DebugLine(line.c_str());
}

// Above this size the log is renamed VkDrumlin.log.1 (replacing an older one) before a new block
// begins, so the log and its one predecessor stay small.
inline constexpr unsigned long long kLogRotateBytes = 1024 * 1024;

class RunLog {
  public:
    // Starts keeping the lines of a run; the newest RunLog alive is the one that keeps them.
    RunLog();
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Appends the lines kept so far. The first append of a run begins the block with the time and
    // rotates a log grown above kLogRotateBytes.
    void Flush();
    // Ends the block with the exit code, and appends it.
    void Finish(int exitCode);

    // Flush on the RunLog alive, if there is one: before a long step, so that what led to it is on
    // record should the run never end.
    static void FlushActive();

  private:
    friend void DebugLine(const char16_t* line);
    // The log's path; empty when the Windows directory is unknown or the path does not fit.
    std::u16string LogPath();
    // Appends the kept lines, then tail, beginning the block first if it has not begun.
    void Append(const std::string& tail);

    RunLog* outer_ = nullptr;
    std::vector<std::u16string> pending_;
    bool begun_ = false;
    bool pathTried_ = false;
    std::u16string path_;
};

} // namespace app
