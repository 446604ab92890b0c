// Runs the installer under ptrace and stops it at the entry of chosen system
// calls, to do something there (remove a file, kill the program) at a moment
// that is the same every time, unlike a second process racing it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace syscall_trace
{

// A system call the program is about to make.
struct call {
    std::string name;               // "open", "write", "fsync", "fdatasync", "rename", "unlink", "mkdir", "close", ...
                                    // or "other"
    std::vector<std::string> paths; // its path arguments, as the program passed them
    long long fd = -1;              // the descriptor it acts on (write, fsync, fdatasync, fchmod, close), else -1
};

// A system call the program made, as it completed.
struct completed_call {
    call made;
    long long result = 0; // what it returned: a descriptor, a count, or -errno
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

struct recording {
    outcome ran;
    std::vector<completed_call> calls; // in the order they completed
};

// Runs the installer, or the program at program_path when it is not empty,
// in dir to its end and records every system call it makes after it started,
// with its result. environment is set in the program's environment first.
recording record(const std::string& dir, const std::string& argv0, const std::string& program_path = {},
                 const std::vector<std::pair<std::string, std::string>>& environment = {});

// Whether the tests may run where tracing is refused, and then skip: only in
// a build for an emulator without ptrace (QUARNEL_TRACE_OPTIONAL, set by the
// aarch64 preset). Everywhere else a refusal is a failure, so the tests that
// trace cannot silently stop proving anything.
bool refusal_allowed();

} // namespace syscall_trace
