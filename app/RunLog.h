// The run log for administrators: the debug lines of a run that went past Yes (where the tool
// changes the disk, or may) are also appended to Logs\VkDrumlin.log in the Windows directory, as
// one block per run that begins with the UTC time and ends with the exit code. A run that ends
// before (declined, answered No) leaves no file at all. A log that cannot be written is passed over
// in silence: it never stops or changes the run, and it adds no debug line of its own.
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
// Room a block keeps in the log for its lines to come when it begins: more than the longest block
// can take (some twenty lines of at most 520 UTF-16 units, at most three bytes each in UTF-8).
inline constexpr unsigned long kLogBlockReserveBytes = 64 * 1024;

class RunLog {
  public:
    // Starts keeping the lines of a run in memory; the newest RunLog alive is the one that keeps
    // them. Nothing is written until Begin.
    RunLog();
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // The run goes past Yes: its block is written from the first line on, now and at every Flush.
    void Begin();
    // Appends the lines kept since the last append, once the block has begun. Every append is whole
    // lines, and the first carries the block's header (the time; a log grown above kLogRotateBytes
    // is rotated before it), so a full disk never cuts or joins a line and a block never lacks its
    // header: what could not be appended is kept and tried again at the next one.
    void Flush();
    // Ends a begun block with the exit code, and appends it.
    void Finish(int exitCode);

    // Begin and Flush on the RunLog alive, if there is one. Flush before a long step, so that what
    // led to it is on record should the run never end.
    static void BeginActive();
    static void FlushActive();

  private:
    friend void DebugLine(const char16_t* line);
    // The log's path; empty when the Windows directory is unknown or the path does not fit.
    std::u16string LogPath();
    // Appends the kept lines, then tail, after the block's header if that is not in the log yet.
    void Append(const std::string& tail);

    RunLog* outer_ = nullptr;
    std::vector<std::u16string> pending_;
    bool begun_ = false;         // past Yes: the block is to be written
    bool headerWritten_ = false; // the block's header (and the lines with it) is in the log
    std::string header_;         // the header line, fixed when the block begins
    bool pathTried_ = false;
    std::u16string path_;
};

} // namespace app
