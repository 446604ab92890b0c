// Runs the installer under ptrace and stops it at the entry of chosen system
// calls, to do something there (remove a file, kill the program) at a moment
// that is the same every time, unlike a second process racing it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace syscall_trace
{

// A system call the program is about to make.
struct call {
    std::string name;               // "open", "write", "fsync", "rename", "unlink", "mkdir", "close", ... or "other"
    std::vector<std::string> paths; // its path arguments, as the program passed them
};

enum class verdict {
    go_on,  // stop at the next call too
    let_go, // make this call and run on untraced
    kill,   // SIGKILL now, before the call is made
};

struct outcome {
    bool traced = false; // false: tracing is not available here, nothing ran
    bool killed = false;
    int exit_code = -1; // when not killed
    std::string output;
};

// Runs the installer (first argument argv0) in dir, asking decide at the
// entry of every system call it makes after it started.
outcome run(const std::string& dir, const std::string& argv0, const std::function<verdict(const call&)>& decide);

} // namespace syscall_trace
