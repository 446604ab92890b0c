// Runs the installer under ptrace and makes chosen system calls fail: the
// call is not made, and the program sees the error number it is given, as if
// the system had refused it. Every call from the program's first request for
// the working folder to its end is listed, so that a clean run tells which
// calls a run with faults can fail.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace syscall_fault
{

// A system call the program is about to make.
struct call {
    std::string name;               // "openat", "write", "fsync", "renameat", "getdents64", ... or "#<number>"
    std::vector<std::string> paths; // its path arguments, as the program passed them
    long fd = -1;                   // its first argument when that is a descriptor, else -1
    int open_flags = -1;            // an open's flags, else -1
};

struct outcome {
    bool traced = false; // false: tracing (or failing calls) is not available here, nothing ran
    int exit_code = -1;  // 128 + signal when the program died of one
    std::string output;
    std::vector<call> calls; // every call from the first getcwd on, made or failed
};

// Runs the installer (first argument argv0) in dir. From the program's first
// getcwd on, fail is asked at the entry of every call with the call and its
// index among those calls (0 for the getcwd); a nonzero answer is the error
// number the call fails with, without being made.
outcome run(const std::string& dir, const std::string& argv0,
            const std::function<int(const call&, std::size_t index)>& fail);

} // namespace syscall_fault
