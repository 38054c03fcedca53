// linetool: turns operator commands into text commands for the DSL chip
// driver and shows the answers the driver leaves under /tmp.
#pragma once

#include <cstddef>

namespace linetool {

// The driver's control file and the files it leaves its answers in.
inline constexpr char kDriverFile[] = "/proc/tc3162/tcci_cmd";
inline constexpr char kResultFile[] = "/tmp/linetool_result.txt";
inline constexpr char kDeltResultFile[] = "/tmp/linetool_result_delt.txt";

// Limits of one command's parsed options.
inline constexpr int kMaxOptions = 24;
inline constexpr int kMaxValues = 24;
// The driver command buffer, terminator included.
inline constexpr std::size_t kCmdBufSize = 1024;

// Exit statuses.
enum Status : int {
    kOk = 0,
    kDriverFail = 1,
    kBadCommand = 102,
    kTooManyValues = 103,
    kRefused = 104,
    kTooManyOptions = 105,
};

// What the tool does to the world; main() fills in the real ones, the fuzz
// driver records them.
struct Platform {
    // Writes one command to the driver (one open, write, close).
    // Returns 0, or -1 when the file cannot be opened, -2 when the write fails.
    int (*driver_write)(const char* text, std::size_t len);
    // Runs a fixed command line through the system shell.
    void (*shell)(const char* cmdline);
    // Writes bytes to a descriptor (1 or 2).
    void (*out)(int fd, const char* text, std::size_t len);
    // Removes a file.
    void (*remove)(const char* path);
};

// Runs the tool on argv[1..argc-1]; returns the exit status.
int run(int argc, char* const* argv, const Platform& pf);

} // namespace linetool
